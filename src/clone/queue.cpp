#include "clone/queue.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "clone/llm.h"
#include "clone/orchestration.h"
#include "clone/web_search.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "core/work_queue.h"
#include "store/clone.h"
#include "whatsapp/evo.h"
#include "whatsapp/live.h"
#include "whatsapp/own_sends.h"

namespace clone_agent {

using nlohmann::json;

namespace {

// The reply as the open conversation shows it at once (its echo adds nothing).
void show_sent(const std::string& instance, const Delivery& d, const std::string& text) {
  // On the number's ordered fan-out, with the customer's messages.
  whatsapp::_broadcast_later(instance, {{"type", "message"},
                                        {"phone", d.jid.substr(0, d.jid.find('@'))},
                                        {"dir", "out"},
                                        {"body", text},
                                        {"msg_type", "conversation"},
                                        {"msg_id", d.msg_id},
                                        {"received_at", core::utc_iso_now()}});
}

// The send of an item already taken, and its record: the log row and the lead's touch once
// the gateway took it, the item's old status back when it did not.
Delivery send_claimed(const clone_db::QueueItem& item, const std::string& prior, const std::string& text) {
  Delivery d = deliver(item.instance, item.phone, text);
  if (!d.ok) {
    clone_db::release_claim(item.id, prior);
    core::log("[clone/queue] envio do item " + std::to_string(item.id) + " falhou: " +
              core::utf8_truncate(d.answer_json, 200));
    return d;
  }
  // A text edited in the approval is still the clone's reply, not a correction.
  try {
    clone_db::record_sent_reply(item.project_id, item.instance, item.phone, item.message_in, text, item.intimacy,
                                d.msg_id, core::local_sql_now());
  } catch (const std::exception& e) {
    // It went out and the item is "sent": a failed row must not make anyone send it again.
    core::log(std::string("[clone/queue] enviado, registro não gravado: ") + e.what());
  }
  show_sent(item.instance, d, text);
  return d;
}

}  // namespace

void tell_queue_pages(const std::string& instance, long long project_id) {
  if (instance.empty()) return;
  json event = {{"type", "clone_pending"}, {"project_id", project_id}};
  try {
    event["pending"] = clone_db::pending_count(project_id);
  } catch (const std::exception& e) {
    core::log(std::string("[clone/queue] contagem da fila não lida: ") + e.what());
  }
  // Behind the reply it follows, on the number's ordered fan-out.
  whatsapp::_broadcast_later(instance, event);
}

Delivery deliver(const std::string& instance, const std::string& phone, const std::string& text) {
  Delivery d;
  d.jid = _br_jid(instance, phone);
  const uint64_t ticket = whatsapp::own_send_expect(instance, d.jid, text);
  const json body = {{"number", d.jid}, {"text", text}};
  auto [answer, status] = whatsapp::_evo("POST", "/message/sendText/" + whatsapp::_seg(instance), &body);
  const auto sent = whatsapp::read_send_answer(answer, status);
  d.ok = sent.ok;
  d.reached = !whatsapp::_evo_unreachable(answer, status);
  d.msg_id = sent.msg_id;
  d.answer_json = answer.dump(-1, ' ', false, json::error_handler_t::replace);
  // A refused send's expectation expires unmatched.
  if (d.ok) whatsapp::own_send_sent(ticket, d.msg_id);
  return d;
}

Approval approve_queue_item(long long project_id, long long item_id, const std::optional<std::string>& text) {
  using O = Approval::Outcome;
  auto item = clone_db::queue_item(project_id, item_id);
  if (!item) return {O::missing, ""};
  const std::string to_send = core::trim(text ? *text : item->proposal);
  if (to_send.empty()) return {O::empty_text, ""};
  auto claim = clone_db::claim_for_send(project_id, item_id);
  if (claim.outcome == clone_db::Claim::Outcome::missing) return {O::missing, ""};
  if (claim.outcome == clone_db::Claim::Outcome::already_sent) return {O::already_sent, ""};
  Delivery d = send_claimed(*item, claim.prior, to_send);
  tell_queue_pages(item->instance, project_id);
  if (!d.ok) return {O::send_failed, d.answer_json};
  return {O::sent, ""};
}

bool reject_queue_item(long long project_id, long long item_id, const std::string& correction) {
  auto item = clone_db::queue_item(project_id, item_id);
  if (!item || !clone_db::reject_queue_item(project_id, item_id, core::trim(correction))) return false;
  tell_queue_pages(item->instance, project_id);
  return true;
}

bool delete_queue_item(long long project_id, long long item_id) {
  auto item = clone_db::queue_item(project_id, item_id);
  if (!item || !clone_db::delete_queue_item(project_id, item_id)) return false;
  tell_queue_pages(item->instance, project_id);
  return true;
}

BulkResult bulk_queue(long long project_id, BulkAction action, const std::vector<long long>& item_ids) {
  BulkResult r;
  std::vector<std::string> told;
  bool unreachable = false;
  for (long long id : item_ids) {
    auto item = clone_db::queue_item(project_id, id);
    if (!item) continue;
    if (std::find(told.begin(), told.end(), item->instance) == told.end()) told.push_back(item->instance);
    if (action == BulkAction::reject) {
      if (clone_db::reject_queue_item(project_id, id, "")) ++r.processed;
      continue;
    }
    if (action == BulkAction::remove) {
      if (clone_db::delete_queue_item(project_id, id)) ++r.processed;
      continue;
    }
    const std::string text = core::trim(item->proposal);
    if (text.empty()) continue;
    if (unreachable) {
      ++r.failed;
      continue;
    }
    auto claim = clone_db::claim_for_send(project_id, id);
    if (claim.outcome != clone_db::Claim::Outcome::claimed) continue;
    Delivery d = send_claimed(*item, claim.prior, text);
    if (d.ok) {
      ++r.processed;
    } else {
      ++r.failed;
      // A gateway that does not answer would cost every item left its whole time-out.
      unreachable = !d.reached;
    }
  }
  for (const auto& instance : told) tell_queue_pages(instance, project_id);
  return r;
}

std::optional<SearchAnswer> execute_approved_search(long long project_id, const std::string& instance,
                                                    long long search_id) {
  try {
    auto request = clone_db::search_request(search_id);
    auto cfg = clone_db::find_config(project_id, instance);
    if (!request || !cfg) return std::nullopt;
    SearchAnswer out;
    out.results = web_search(request->query, 4, tavily_key_for(project_id));
    const std::string persona = cfg->persona_name.empty() ? std::string("Responsável") : cfg->persona_name;
    const std::vector<LlmMessage> messages = {
        {"system", "Você é " + persona +
                       ". Com base nos resultados abaixo, responda à mensagem do contato de forma natural, como se você"
                       " soubesse a resposta. Seja conciso (WhatsApp).\n\nResultados:\n" +
                       out.results},
        {"user", "Mensagem original: " + request->context + "\n\nResponda como " + persona + ":"}};
    auto answer = llm_call({cfg->llm_provider, cfg->llm_model, cfg->llm_api_key, cfg->llm_api_keys}, messages, 300, 0.75);
    if (!answer) core::log("[clone/search] erro: " + answer.error());
    else if (answer.value()) out.answer = core::trim(*answer.value());
    return out;
  } catch (const std::exception& e) {
    core::log(std::string("[clone/search] erro: ") + e.what());
    return std::nullopt;
  }
}

namespace {

// The approved search's job. The customer gets the model's answer or nothing: never the raw
// results, never "no results".
void search_once(long long project_id, long long search_id, const std::optional<clone_db::SearchRequest>& request) {
  try {
    auto found = request ? execute_approved_search(project_id, request->instance, search_id) : std::nullopt;
    if (!found) {
      core::log("[clone/search] pedido " + std::to_string(search_id) + " sem pedido ou configuração do clone");
      clone_db::settle_search(search_id, "pending", "");
      return;
    }
    if (found->answer.empty()) {
      clone_db::settle_search(search_id, "pending", found->results);
      return;
    }
    // Rejected while it was being searched: the operator changed their mind.
    if (!clone_db::search_still_approved(search_id)) {
      clone_db::settle_search(search_id, "pending", found->answer);
      return;
    }
    const json body = {{"number", _br_jid(request->instance, request->phone)}, {"text", found->answer}};
    auto [answer, status] = whatsapp::_evo("POST", "/message/sendText/" + whatsapp::_seg(request->instance), &body);
    if (!whatsapp::read_send_answer(answer, status).ok) {
      core::log("[clone/search] erro: envio recusado (" + std::to_string(status) + ")");
      clone_db::settle_search(search_id, "pending", found->results);
      return;
    }
    clone_db::settle_search(search_id, "done", found->answer);
  } catch (const std::exception& e) {
    core::log(std::string("[clone/search] erro: ") + e.what());
    try {
      clone_db::settle_search(search_id, "pending", "");
    } catch (const std::exception&) {
    }
  }
}

// The open pages of the number re-read their search requests once one settles.
void run_approved_search(long long project_id, long long search_id) {
  std::optional<clone_db::SearchRequest> request;
  try {
    request = clone_db::search_request(search_id);
  } catch (const std::exception& e) {
    core::log(std::string("[clone/search] erro: ") + e.what());
  }
  search_once(project_id, search_id, request);
  if (request) whatsapp::_broadcast_later(request->instance, {{"type", "clone_search"}, {"project_id", project_id}});
}

}  // namespace

clone_db::SearchClaim approve_search(long long project_id, long long search_id) {
  const auto claim = clone_db::claim_search(project_id, search_id);
  if (claim != clone_db::SearchClaim::started) return claim;
  if (!core::spawn("clone/search", [project_id, search_id] { run_approved_search(project_id, search_id); }))
    clone_db::settle_search(search_id, "pending", "");
  return claim;
}

Delivery manual_send(long long project_id, const std::string& instance, const std::string& phone, const std::string& text,
                     const std::optional<std::string>& context) {
  Delivery d = deliver(instance, phone, text);
  if (!d.ok) return d;
  try {
    clone_db::record_manual_send(project_id, instance, phone, context, text, d.msg_id, core::local_sql_now());
  } catch (const std::exception& e) {
    // It went out: the operator must not send it again because a row failed.
    core::log(std::string("[clone/send] enviado, registro não gravado: ") + e.what());
  }
  show_sent(instance, d, text);
  tell_queue_pages(instance, project_id);
  return d;
}

}  // namespace clone_agent
