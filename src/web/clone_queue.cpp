/*
 * Serves the clone's approval queue, its web-search requests and manual sends as JSON routes under
 * one project, all registered through a single admin gate. Handlers receive the project id the
 * route was opened with and pass it to each store or agent call, so an item id from the path is
 * looked up within that project. Reading and editing go to clone_db, while approving, rejecting,
 * deleting and sending go to clone_agent. A handler turns the outcome into a status: 400 for bad
 * input, 404 for a missing item, 502 when the gateway refuses a send.
 */
#include "web/clone_queue.h"

#include <nlohmann/json.hpp>

#include "clone/queue.h"
#include "core/text.h"
#include "store/clone.h"
#include "store/clone_queue.h"
#include "store/instances.h"
#include "web/json.h"
#include "web/router.h"

namespace crm_app {

using nlohmann::json;
using web::json_error;
using web::json_response;
using web::Request;
using web::Response;

namespace {

// More ids than this in one bulk action is no operator's selection (a page shows 200).
constexpr size_t k_max_bulk_ids = 500;
// How many of the conversation's messages an item shows.
constexpr size_t k_context_messages = 6;

// The text of a field sent as a string; none when absent, null or of another kind.
std::optional<std::string> string_field(const json& body, const char* key) {
  // find on a json value that is not an object gives end(), so a body that is a list or a bare
  // value counts as having no field.
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The ids of a bulk request whose text form is made only of decimal digits ("3" and 3,
// not "x" or -1), once each, in order.
std::vector<long long> digit_ids(const json& ids) {
  std::vector<long long> out;
  for (const auto& v : ids) {
    // dump writes an integer as plain decimal, so 3 and "3" take the same path. -1 becomes "-1"
    // and fails on the minus sign, while 3.0 is no integer and becomes empty.
    std::string t = v.is_string() ? v.get<std::string>() : v.is_number_integer() ? v.dump() : "";
    // Eighteen digits always fit a long long, whose largest value has nineteen, so stoll below
    // cannot throw. An unfit entry is skipped and the rest of the request still runs.
    if (t.empty() || t.size() > 18 || t.find_first_not_of("0123456789") != std::string::npos) continue;
    long long id = std::stoll(t);
    // Duplicates are compared after parsing, so "007" and 7 count as one id. The linear search
    // stays cheap because bulk caps the list first.
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

// The gateway's answer is nested as JSON when it parses, else passed on as a plain string, so the
// page gets a detail either way.
Response send_failed(const std::string& answer_json) {
  json detail;
  if (!core::parse_json(answer_json, detail)) detail = answer_json;
  return json_response({{"error", "Falha ao enviar via Evolution API"}, {"detail", detail}}, 502);
}

Response list_queue(Request& req, long long pid, const json&) {
  // The two numbers are refused when they are not whole, but out-of-range ones are adjusted
  // further down: limit 0 becomes 1, 1000 becomes 200, and offset -5 becomes 0.
  const auto limit = web::query_number(req, "limit", 50);
  if (!limit) return json_error(web::not_whole("limit"), 400);
  const auto offset = web::query_number(req, "offset", 0);
  if (!offset) return json_error(web::not_whole("offset"), 400);
  clone_db::QueueFilter f;
  const std::string status = core::trim(req.query_value("status"));
  // A blank status leaves the filter's own default in place, whereas instance and contact are
  // assigned even when empty.
  if (!status.empty()) f.status = status;
  f.instance = core::trim(req.query_value("instance"));
  f.contact_digits = core::digits_only(req.query_value("contact"));
  f.limit = std::clamp<long long>(*limit, 1, 200);
  f.offset = std::max<long long>(*offset, 0);
  json page = clone_db::queue_page(pid, f);
  // The adjusted values are sent back, not the ones asked for, so the page can work out its next
  // offset from what was really applied.
  page["limit"] = f.limit;
  page["offset"] = f.offset;
  // The numbers whose live streams bring new items to the page.
  json names = json::array();
  for (const auto& link : instances::of_project(pid)) names.push_back(link.instance_name);
  page["instances"] = std::move(names);
  return json_response(page);
}

Response approve_item(Request& req, long long pid, const json&) {
  const json body = web::body_json(req);
  auto text = string_field(body, "text");
  // An empty text means the same as no text at all. A text of blanks is not reset here and reaches
  // approve_queue_item as given.
  if (text && text->empty()) text.reset();
  const auto r = clone_agent::approve_queue_item(pid, req.path_id("qid"), text);
  using O = clone_agent::Approval::Outcome;
  // An item that was already sent answers ok with ja_enviada, so a repeated click is no error.
  // Only sent leaves the switch and reaches the plain ok below.
  switch (r.outcome) {
    case O::missing: return json_error("não encontrado", 404);
    case O::empty_text: return json_error("texto vazio", 400);
    case O::already_sent: return json_response({{"ok", true}, {"ja_enviada", true}});
    case O::send_failed: return send_failed(r.answer_json);
    case O::sent: break;
  }
  return json_response({{"ok", true}});
}

Response bulk(Request& req, long long pid, const json&) {
  const json body = web::body_json(req);
  const std::string action = core::text_of(core::member(body, "action"));
  // The action is checked against the three words first, because the choice of kind below treats
  // whatever is not approve or reject as a removal.
  if (action != "approve" && action != "reject" && action != "delete")
    return json_error("action deve ser approve, reject ou delete", 400);
  const json& ids = core::member(body, "ids");
  if (!ids.is_array() || ids.empty()) return json_error("ids obrigatório", 400);
  // The cap counts the raw entries, before digit_ids drops repeats: 501 copies of one id are
  // refused too.
  if (ids.size() > k_max_bulk_ids)
    return json_error("ids: no máximo " + std::to_string(k_max_bulk_ids) + " itens por vez", 400);
  const auto kind = action == "approve"  ? clone_agent::BulkAction::approve
                    : action == "reject" ? clone_agent::BulkAction::reject
                                         : clone_agent::BulkAction::remove;
  const auto r = clone_agent::bulk_queue(pid, kind, digit_ids(ids));
  return json_response({{"ok", true}, {"processed", r.processed}, {"failed", r.failed}});
}

Response manual_send(Request& req, long long pid, const json&) {
  const json body = web::body_json(req);
  const std::string instance = core::trim(core::text_field(body, "instance_name"));
  if (instance.empty()) return json_error("instance_name obrigatório", 400);
  const std::string phone = core::digits_only(core::text_field(body, "phone"));
  if (phone.empty()) return json_error("phone obrigatório", 400);
  const std::string text = core::trim(core::text_field(body, "text"));
  if (text.empty()) return json_error("text obrigatório", 400);
  if (phone.size() > 15) return json_error("phone inválido", 400);
  // An admin of one company must never send from another company's number.
  if (!instances::is_linked(pid, instance)) return json_error("sem acesso a esta instância", 403);
  // The context message is optional and goes on untrimmed; a value that is not a string counts as
  // absent.
  const auto d = clone_agent::manual_send(pid, instance, phone, text, string_field(body, "context_message"));
  if (!d.ok) return send_failed(d.answer_json);
  return json_response({{"ok", true}});
}

}  // namespace

void register_clone_queue_routes() {
  using web::Gate;
  const web::ProjectRefusal refusal{"sem acesso", ""};
  // Captures by reference are fine here because admin is called only while this function runs. The
  // handlers themselves capture nothing and can outlive it.
  auto admin = [&](const char* method, const char* path, web::ProjectHandler h) {
    web::project_route(method, path, Gate::admin, std::move(h), refusal);
  };

  admin("GET", "/api/projects/{pid}/clone/queue", list_queue);
  admin("GET", "/api/projects/{pid}/clone/queue/{qid}", [](Request& req, long long pid, const json&) {
    json row = clone_db::queue_row(pid, req.path_id("qid"));
    if (row.is_null()) return json_error("não encontrado", 404);
    return json_response(row);
  });
  // The conversation's last stored messages, shown beside the item.
  admin("GET", "/api/projects/{pid}/clone/queue/{qid}/conversa", [](Request& req, long long pid, const json&) {
    // The phone comes from the project's own item, never from the request, so the route cannot be
    // asked for an arbitrary conversation.
    auto item = clone_db::queue_item(pid, req.path_id("qid"));
    if (!item) return json_error("não encontrado", 404);
    json messages = json::array();
    if (auto stored = clone_db::lead_history(pid, item->phone)) {
      // With 10 stored messages it starts at index 4 and shows 4 to 9; with 3 it starts at 0. The
      // comparison comes first because a size_t subtraction below zero would wrap to a huge index.
      const size_t from = stored->size() > k_context_messages ? stored->size() - k_context_messages : 0;
      for (size_t i = from; i < stored->size(); ++i)
        messages.push_back({{"body", (*stored)[i].body}, {"from_me", (*stored)[i].from_me}, {"time", (*stored)[i].time}});
    }
    return json_response({{"messages", std::move(messages)}});
  });
  admin("PATCH", "/api/projects/{pid}/clone/queue/{qid}", [](Request& req, long long pid, const json&) {
    const std::string text = core::trim(core::text_field(web::body_json(req), "generated_response"));
    if (text.empty()) return json_error("generated_response obrigatório", 400);
    // One false covers both an unknown item and one no longer pending, hence the shared message.
    if (!clone_db::edit_pending(pid, req.path_id("qid"), text))
      return json_error("não encontrado ou já processado", 404);
    return json_response({{"ok", true}});
  });
  admin("DELETE", "/api/projects/{pid}/clone/queue/{qid}", [](Request& req, long long pid, const json&) {
    // The answer is ok whatever the deletion found, so deleting the same item twice looks the same
    // to the page.
    clone_agent::delete_queue_item(pid, req.path_id("qid"));
    return json_response({{"ok", true}});
  });
  admin("POST", "/api/projects/{pid}/clone/queue/{qid}/approve", approve_item);
  admin("POST", "/api/projects/{pid}/clone/queue/{qid}/reject", [](Request& req, long long pid, const json&) {
    const std::string correction = core::text_field(web::body_json(req), "correction");
    if (!clone_agent::reject_queue_item(pid, req.path_id("qid"), correction)) return json_error("não encontrado", 404);
    return json_response({{"ok", true}});
  });
  // No other POST route here ends right after one segment below queue, so "bulk" does not compete
  // with a {qid} pattern of the same method.
  admin("POST", "/api/projects/{pid}/clone/queue/bulk", bulk);

  admin("GET", "/api/projects/{pid}/clone/searches", [](Request&, long long pid, const json&) {
    return json_response({{"items", clone_db::search_requests(pid)}});
  });
  admin("POST", "/api/projects/{pid}/clone/searches/{sid}/approve", [](Request& req, long long pid, const json&) {
    // A search that is already claimed answers ok with ja_aprovada, as a repeated approval of a
    // queue item does.
    switch (clone_agent::approve_search(pid, req.path_id("sid"))) {
      case clone_db::SearchClaim::missing: return json_error("não encontrado", 404);
      case clone_db::SearchClaim::busy: return json_response({{"ok", true}, {"ja_aprovada", true}});
      case clone_db::SearchClaim::started: break;
    }
    return json_response({{"ok", true}});
  });
  admin("POST", "/api/projects/{pid}/clone/searches/{sid}/reject", [](Request& req, long long pid, const json&) {
    clone_db::reject_search(pid, req.path_id("sid"));
    return json_response({{"ok", true}});
  });

  admin("POST", "/api/projects/{pid}/clone/send", manual_send);
}

}  // namespace crm_app
