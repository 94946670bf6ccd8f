/*
 * Serves the live event streams, the inbox and the stored conversations. Each handler works out
 * what the viewer may see, from a project, an instance check or a message scope, and passes that
 * to the store or the stream, which does the reading. Streams are handed over as callbacks that
 * open once the answer is under way. Opening a conversation is the one read with an effect
 * outside: it can send read receipts to WhatsApp.
 */
#include "web/live_routes.h"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/text.h"
#include "store/messages.h"
#include "web/auth.h"
#include "web/json.h"
#include "web/page.h"
#include "web/router.h"
#include "whatsapp/evo.h"
#include "whatsapp/live.h"

namespace crm_app {

using nlohmann::json;
using web::json_error;
using web::json_response;
using web::Request;
using web::Response;

namespace {
// "Minhas conversas" (?mine=1): the signed-in user as the leads' owner.
std::optional<long long> owner_filter(const Request& req) {
  // An empty result means no filter at all. A request for "mine" without a valid user id gives -1
  // instead, an id no owner has, so it doesn't widen to everyone's leads.
  if (req.query_value("mine") != "1") return std::nullopt;
  const long long uid = req.session->get_int("user_id");
  return uid > 0 ? uid : -1;
}
}  // namespace

// Routes across projects ask for an administrator. Those open to any signed-in user narrow the
// access themselves, by instance, by project or by message scope; keep that step when adding one.
void register_live_routes() {
  using web::Gate;
  const web::ProjectRefusal refusal{"sem acesso", ""};

  web::route("GET", "/stream/instance/{instance}", Gate::login, [](Request& req) {
    const std::string instance = req.path_params["instance"];
    if (!crm_app::_check_instance_access(crm_app::viewer_of(req), instance)) return json_error("sem acesso", 403);
    // The callback holds its own copy of the name, since it must not depend on the request still
    // being there.
    return Response::stream([instance](web::StreamPtr s) { whatsapp::open_live_stream(instance, std::move(s)); });
  });

  web::route("GET", "/stream/messages", Gate::admin, [](Request& req) {
    // The mark and the scope are taken while the request is at hand and copied into the callback,
    // which then needs nothing from `req`.
    const db::StreamMark mark = db::stream_mark();
    const db::MessageScope scope = message_scope(viewer_of(req));
    return Response::stream(
        [mark, scope](web::StreamPtr s) { whatsapp::open_message_stream(std::move(s), mark, scope); });
  });

  web::route("GET", "/live", Gate::admin, [](Request& req) {
    return web::render(req, "live.html", json{{"title", "Ao vivo"}, {"active_page", "live"}});
  });

  web::project_route(
      "POST", "/api/projects/{pid}/presence", Gate::login,
      [](Request& req, long long pid, const json&) {
        const json body = web::body_json(req);
        auto it = body.find("jid");
        // A jid that is not a text counts as missing: 123 becomes "" and gets the 400.
        const std::string jid = it != body.end() && it->is_string() ? core::trim(it->get<std::string>()) : "";
        if (jid.empty()) return json_error("jid obrigatório", 400);
        db::set_presence(pid, jid, req.session->get_int("user_id"));
        return json_response({{"ok", true}});
      },
      refusal);

  web::route("GET", "/inbox", Gate::admin, [](Request& req) {
    const auto owner = owner_filter(req);
    json ctx = db::inbox_page(message_scope(viewer_of(req)), owner);
    // True for the -1 filter as well, so the page still shows "mine" as chosen.
    ctx["mine"] = owner.has_value();
    // A missing total reads as 0. The label is singular for 1 only, so 0 gives "0 mensagens
    // recebidas".
    const long long total = ctx.value("total", 0LL);
    ctx["total_label"] = total == 1 ? std::string("1 mensagem recebida") : fmt::format("{} mensagens recebidas", total);
    ctx["title"] = "Caixa de entrada";
    ctx["active_page"] = "inbox";
    return web::render(req, "inbox.html", std::move(ctx));
  });

  web::route("GET", "/api/inbox/unread", Gate::admin,
             [](Request& req) { return json_response({{"count", db::unread_count(message_scope(viewer_of(req)))}}); });

  web::route("GET", "/api/inbox/messages", Gate::admin,
             [](Request& req) {
               // Runs the same query as the page with the same filter and keeps only its messages,
               // so a refresh matches what the page first drew.
               return json_response({{"messages", db::inbox_page(message_scope(viewer_of(req)), owner_filter(req))["messages"]}});
             });

  web::route("GET", "/api/messages/recent", Gate::admin,
             [](Request& req) { return json_response({{"messages", db::recent_messages(message_scope(viewer_of(req)))}}); });

  web::project_route(
      "GET", "/api/projects/{pid}/contacts", Gate::login,
      [](Request& req, long long pid, const json&) {
        // The instance is trimmed, while the search text goes to the store as typed.
        return json_response({{"contacts", db::project_contacts(pid, core::trim(req.query_value("instance")),
                                                                req.query_value("q"), owner_filter(req))}});
      },
      refusal);

  web::route("GET", "/api/contacts", Gate::admin,
             [](Request& req) {
               return json_response({{"contacts", db::installation_contacts(message_scope(viewer_of(req)))}});
             });

  // Members open the conversations of their projects' leads too (the scope keeps to them);
  // another lead answers as unknown.
  web::route("GET", "/api/conversation/{phone}", Gate::login, [](Request& req) {
    json messages;
    // The page asks for the newest entries first and older ones as the reader scrolls up;
    // without `limit` the whole conversation comes.
    db::ConversationPage page;
    long long limit = 0;
    // A limit of 5000 becomes 1000 and 0 becomes 1; an absent or non-numeric one leaves the page's
    // default. Clamping before the cast keeps a huge number from overflowing int.
    if (core::parse_long(core::trim(req.query_value("limit")), limit)) page.limit = static_cast<int>(std::clamp(limit, 1LL, 1000LL));
    page.before = core::trim(req.query_value("before"));
    if (page.before.size() > 40) return json_error("before inválido", 400);
    const db::Conversation conv =
        db::open_conversation(req.path_params["phone"], messages, message_scope(viewer_of(req)), page);
    // An unknown lead gets a 200 with an empty list and no other key, so callers must not count on
    // "name" or "lead_id".
    if (!conv.found) return json_response({{"messages", json::array()}});
    // Receipts go out only when this opening has entries to report as read, from the
    // conversation's receipt instance or else the configured one.
    if (!conv.read_ids.empty()) {
      const std::string instance = conv.receipt_instance.empty() ? core::env("INSTANCE", "morvi") : conv.receipt_instance;
      whatsapp::_send_read_receipts(instance, conv.phone, conv.read_ids);
    }
    // While "more" is true, "before" is the value to send in the next request for older entries;
    // on the last page it is null.
    return json_response({{"messages", std::move(messages)},
                          {"name", conv.name},
                          {"phone", conv.phone},
                          {"instance", conv.instance},
                          {"lead_id", conv.lead_id},
                          {"project_id", conv.project_id ? json(*conv.project_id) : json(nullptr)},
                          {"marked_read", conv.read_ids.size()},
                          {"more", conv.more},
                          {"before", conv.more ? json(conv.before) : json(nullptr)}});
  });
}

}  // namespace crm_app
