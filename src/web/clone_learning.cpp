#include "web/clone_learning.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/access.h"
#include "clone/learning.h"
#include "core/clock.h"
#include "core/text.h"
#include "store/clone_learning.h"
#include "web/auth.h"
#include "web/json.h"
#include "web/router.h"

namespace crm_app {

using nlohmann::json;
using web::json_error;
using web::json_response;
using web::Request;
using web::Response;

namespace {

constexpr long long k_history_default = 100;
constexpr long long k_history_max = 500;
constexpr int k_activity_max = 200;

using web::not_whole;
using web::query_number;

// A body field as a whole number (web::whole_number): `fallback` when absent or null,
// none for anything else.
std::optional<long long> body_number(const json& body, const char* key, long long fallback) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  long long v = 0;
  if (!web::whole_number(*it, v)) return std::nullopt;
  return v;
}

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

json log_row_json(const clone_db::LogRow& r) {
  return {{"id", r.id},
          {"project_id", r.project_id},
          {"instance_name", r.instance_name},
          {"contact_phone", r.contact_phone},
          {"message_in", optional_text(r.message_in)},
          {"message_out", optional_text(r.message_out)},
          {"generated_by", r.generated_by},
          {"was_corrected", r.was_corrected},
          {"correction", optional_text(r.correction)},
          {"intimacy_level", optional_text(r.intimacy_level)},
          {"created_at", r.created_at}};
}

// The last seven days' start, as created_at holds times.
std::string seven_days_ago() {
  const std::time_t t = core::Clock::to_time_t(core::now() - std::chrono::hours(24 * 7));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

json stats_json(const clone_db::CloneStats& s) {
  json distribution = json::object();
  if (s.high) distribution["high"] = s.high;
  if (s.medium) distribution["medium"] = s.medium;
  if (s.low) distribution["low"] = s.low;
  const double avg = s.with_confidence ? std::round(s.confidence_sum / static_cast<double>(s.with_confidence) * 10) / 10 : 0;
  json top = json::array();
  for (const auto& [phone, count] : s.top_contacts) top.push_back({{"phone", phone}, {"count", count}});
  return {{"messages",
           {{"auto", s.auto_replies}, {"human", s.human}, {"corrected", s.corrected}, {"last_7d", s.last_7d}}},
          {"queue", {{"pending", s.pending}, {"sent", s.sent}, {"rejected", s.rejected}}},
          {"confidence", {{"avg", avg}, {"distribution", std::move(distribution)}}},
          {"knowledge_items", s.knowledge_items},
          {"top_contacts", std::move(top)}};
}

}  // namespace

void register_clone_learning_routes() {
  using web::Gate;
  const web::ProjectRefusal refusal{"sem acesso", ""};

  web::project_route(
      "GET", "/api/projects/{pid}/clone/history", Gate::admin,
      [](Request& req, long long pid, const json&) {
        const auto limit = query_number(req, "limit", k_history_default);
        if (!limit) return json_error(not_whole("limit"), 400);
        const auto offset = query_number(req, "offset", 0);
        if (!offset) return json_error(not_whole("offset"), 400);
        clone_db::HistoryFilter f;
        f.instance = core::trim(req.query_value("instance"));
        f.contact_digits = core::digits_only(req.query_value("contact"));
        f.generated_by = core::trim(req.query_value("generated_by"));
        f.corrected_only = core::trim(req.query_value("corrected")) == "1";
        f.from = core::trim(req.query_value("from"));
        f.to = core::trim(req.query_value("to"));
        // A negative LIMIT would mean "no limit" to SQLite: the page stays within 1–500.
        f.limit = std::clamp(*limit, 1LL, k_history_max);
        f.offset = std::max(*offset, 0LL);
        const auto page = clone_db::history_page(pid, f);
        json items = json::array();
        for (const auto& r : page.items) items.push_back(log_row_json(r));
        return json_response({{"items", std::move(items)}, {"total", page.total}, {"limit", f.limit}, {"offset", f.offset}});
      },
      refusal);

  web::project_route(
      "GET", "/api/projects/{pid}/clone/stats", Gate::admin,
      [](Request& req, long long pid, const json&) {
        const std::string instance = core::trim(req.query_value("instance"));
        std::optional<std::string> only;
        if (!instance.empty()) only = instance;
        return json_response(stats_json(clone_db::clone_stats(pid, only, seven_days_ago())));
      },
      refusal);

  web::project_route(
      "GET", "/api/projects/{pid}/clone/activity/recent", Gate::admin,
      [](Request& req, long long pid, const json&) {
        const auto limit = query_number(req, "limit", 50);
        if (!limit) return json_error(not_whole("limit"), 400);
        const int n = static_cast<int>(std::clamp(*limit, 1LL, static_cast<long long>(k_activity_max)));
        json entries = json::array();
        for (const auto& a : clone_db::recent_activity(pid, core::trim(req.query_value("instance")), n))
          entries.push_back(
              {{"instance", a.instance}, {"phone", a.phone}, {"text", a.text}, {"created_at", a.created_at}});
        return json_response({{"entries", std::move(entries)}});
      },
      refusal);

  // The import waits on the gateway and the model: it runs on the outside pool.
  web::OutsideCalls outside;
  web::project_route(
      "POST", "/api/projects/{pid}/clone/import-history", Gate::admin,
      [](Request& req, long long pid, const json&) {
        const json body = web::body_json(req);
        const std::string instance = core::trim(core::text_field(body, "instance_name"));
        if (instance.empty()) return json_error("instance_name obrigatório", 400);
        const auto max_chats = body_number(body, "max_chats", 40);
        if (!max_chats) return json_error(not_whole("max_chats"), 400);
        // Only a number of this project that the viewer may use: another company's chats stay closed.
        if (!project_instance_access(viewer_of(req), pid, instance))
          return json_error("sem acesso a esta instância", 403);
        const int chats = static_cast<int>(std::clamp(*max_chats, 0LL, static_cast<long long>(clone_agent::k_import_max_chats)));
        auto result = clone_agent::import_history(pid, instance, chats, web::on_unless_false(body, "analyze"));
        if (!result) return json_error(result.error(), 500);
        const auto& r = result.value();
        json analysis = nullptr;
        if (r.analysis) analysis = json::parse(*r.analysis, nullptr, false);
        return json_response({{"ok", true},
                              {"chats_processed", r.chats_processed},
                              {"messages_found", r.messages_found},
                              {"imported", r.imported},
                              {"analysis", std::move(analysis)}});
      },
      refusal);
}

}  // namespace crm_app
