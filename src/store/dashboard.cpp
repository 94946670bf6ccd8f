#include "store/dashboard.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "core/clock.h"
#include "core/text.h"
#include "core/sqlite.h"
#include "store/agents.h"
#include "store/leads.h"
#include "store/projects.h"
#include "store/schema.h"

namespace dashboard {
namespace {

using core::sql::Conn;
using core::sql::integer;
using core::sql::text;

// The blanks a typed source or reason may carry at either end.
#define BLANKS "' ' || char(9, 10, 13)"
// A source as the dashboard groups it: trimmed, blank or missing as "Orgânico".
constexpr const char* k_source_expr = "COALESCE(NULLIF(TRIM(source, " BLANKS "), ''), 'Orgânico')";

// Every figure of one request is read in one snapshot, so the counts agree with each other.
struct Snapshot {
  Conn c;
  explicit Snapshot(Conn conn) : c(std::move(conn)) { c.db().exec("BEGIN"); }
  // Reads only: the lease rolls the transaction back when it is returned.
};

// The window bounds, from the program's clock.
struct Bounds {
  std::string now;    // YYYY-MM-DD HH:MM:SS
  std::string today;  // YYYY-MM-DD
  std::string d30, d60, m12, d365;
  std::string h168;   // datetime 7 × 24 hours ago
};

Bounds bounds(Conn& c) {
  Bounds b;
  b.now = core::utc_sql_now();
  core::sql::query_each(
      c,
      "SELECT date(?1) AS today, date(?1, '-30 days') AS d30, date(?1, '-60 days') AS d60,"
      " date(?1, '-12 months') AS m12, date(?1, '-365 days') AS d365, datetime(?1, '-168 hours') AS h168",
      [&](SQLite::Statement& q) {
        b.today = text(q, "today");
        b.d30 = text(q, "d30");
        b.d60 = text(q, "d60");
        b.m12 = text(q, "m12");
        b.d365 = text(q, "d365");
        b.h168 = text(q, "h168");
      },
      b.now);
  return b;
}

Count read_count(SQLite::Statement& q) { return Count{q.getColumn(0).getString(), q.getColumn(1).getInt64()}; }

template <typename... Args>
std::vector<Count> counts(Conn& c, const std::string& sql, const Args&... args) {
  return core::sql::query_all(c, sql, read_count, args...);
}

// The leads (opt_out = 0) per status, largest first.
std::vector<Count> pipeline(Conn& c, long long pid) {
  return counts(c,
                "SELECT COALESCE(status, '') AS status, COUNT(*) AS n FROM leads"
                " WHERE project_id = ? AND opt_out = 0 GROUP BY 1 ORDER BY n DESC, status",
                pid);
}

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0; }

// The label each stage key is shown with: the board's own, else the default stage's.
std::map<std::string, std::string> stage_labels(const std::vector<StageCount>& stages) {
  std::map<std::string, std::string> out;
  for (const auto& s : projects::_default_stages()) out[s.name] = s.label;
  for (const auto& s : stages) out[s.name] = s.label;
  return out;
}

void read_rates(Conn& c, const Bounds& b, long long pid, ProjectFigures& f) {
  core::sql::query_each(
      c,
      "SELECT COALESCE(SUM(opt_out = 0), 0) AS total_leads,"
      " COALESCE(SUM(opt_out = 0 AND status = 'ganho'), 0) AS total_ganhos,"
      " COALESCE(SUM(opt_out = 0 AND status = 'perdido'), 0) AS total_perdidos,"
      " COALESCE(SUM(opt_out = 0 AND COALESCE(status, '') NOT IN ('ganho', 'perdido')), 0) AS active_leads,"
      " COALESCE(SUM(opt_out = 0 AND created_at >= ?2), 0) AS leads_30d,"
      " COALESCE(SUM(opt_out = 0 AND created_at >= ?3 AND created_at < ?2), 0) AS leads_prev,"
      " COALESCE(SUM(opt_out = 0 AND status = 'ganho' AND updated_at >= ?2), 0) AS won_30d,"
      " COALESCE(SUM(opt_out = 0 AND status = 'ganho' AND updated_at >= ?3 AND updated_at < ?2), 0) AS won_prev"
      " FROM leads WHERE project_id = ?1",
      [&](SQLite::Statement& q) {
        f.total_leads = integer(q, "total_leads");
        f.total_ganhos = integer(q, "total_ganhos");
        f.total_perdidos = integer(q, "total_perdidos");
        f.active_leads = integer(q, "active_leads");
        f.leads_30d = integer(q, "leads_30d");
        f.leads_prev_30d = integer(q, "leads_prev");
        const long long won = integer(q, "won_30d"), won_prev = integer(q, "won_prev");
        f.conversion_rate = percent(f.total_ganhos, f.total_leads);
        const long long p = f.leads_prev_30d;
        f.leads_change = p > 0 ? round_even(static_cast<double>(f.leads_30d - p) / static_cast<double>(p) * 100, 1) : 0;
        f.conv_30d = percent(won, f.leads_30d);
        f.conv_prev_30d = percent(won_prev, p);
        f.conv_change = round_even(f.conv_30d - f.conv_prev_30d, 1);
      },
      pid, b.d30, b.d60);
}

}  // namespace

double round_even(double v, int digits) {
  if (!std::isfinite(v)) return 0;
  // Fixed notation is rounded on the exact binary value, ties to even; the largest double
  // needs 309 digits before the point.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::fixed, digits);
  if (r.ec != std::errc()) return 0;
  *r.ptr = '\0';
  return std::strtod(buf, nullptr) + 0.0;  // + 0.0 turns -0 into 0
}

double percent(long long part, long long whole) {
  if (whole <= 0) return 0;
  return round_even(static_cast<double>(part) / static_cast<double>(whole) * 100, 1);
}

Finance finance_of(double cac_value, double ticket_medio) {
  Finance f;
  f.cac_value = std::max(0.0, finite_or_zero(cac_value));
  f.ltv_value = std::max(0.0, finite_or_zero(ticket_medio));
  if (f.cac_value > 0) {
    f.ratio_ltv_cac = round_even(f.ltv_value / f.cac_value, 1);
    f.roi_medio = round_even((f.ltv_value - f.cac_value) / f.cac_value * 100, 0);
  }
  return f;
}

ProjectFigures project_figures(long long pid) {
  Snapshot s(store::connect());
  Conn& c = s.c;
  const Bounds b = bounds(c);
  ProjectFigures f;
  f.today = b.today;
  read_rates(c, b, pid, f);

  f.pipeline = pipeline(c, pid);
  f.stages = core::sql::query_all(
      c,
      "SELECT k.name, k.label, k.color,"
      " (SELECT COUNT(*) FROM leads l WHERE l.project_id = k.project_id AND l.status = k.name AND l.opt_out = 0) AS n"
      " FROM kanban_columns k WHERE k.project_id = ? ORDER BY k.position, k.id",
      [](SQLite::Statement& q) {
        return StageCount{text(q, "name"), text(q, "label"), text(q, "color"), integer(q, "n")};
      },
      pid);
  f.monthly = counts(c,
                     "SELECT substr(created_at, 1, 7) AS month, COUNT(*) FROM leads"
                     " WHERE project_id = ? AND created_at >= ? GROUP BY month ORDER BY month",
                     pid, b.m12);
  f.heatmap = counts(c,
                     "SELECT substr(created_at, 1, 10) AS day, COUNT(*) FROM leads"
                     " WHERE project_id = ? AND created_at >= ? GROUP BY day ORDER BY day",
                     pid, b.d365);
  f.sources = counts(c,
                     std::string("SELECT ") + k_source_expr +
                         " AS src, COUNT(*) AS n FROM leads WHERE project_id = ? AND opt_out = 0"
                         " GROUP BY src ORDER BY n DESC, src LIMIT 8",
                     pid);
  // Grouped on the trimmed text, so "preço" and "preço " are one reason.
  f.losses = counts(c,
                    "SELECT TRIM(e.reason, " BLANKS ") AS reason, COUNT(*) AS n"
                    " FROM leads l JOIN pipeline_events e ON e.lead_id = l.id"
                    " WHERE l.project_id = ? AND e.to_stage = 'perdido' AND TRIM(COALESCE(e.reason, ''), " BLANKS ") <> ''"
                    " GROUP BY 1 ORDER BY n DESC, reason LIMIT 5",
                    pid);
  // Each change lasts until the lead's next one (changes in the same second keep the order
  // they were written in) or until now. Time after a lead was won or lost is not time
  // spent in the pipeline, and a change dated after now (a clock ahead) counts 0 hours.
  f.labels = stage_labels(f.stages);
  const auto& labels = f.labels;
  f.stage_time = core::sql::query_all(
      c,
      "WITH ev AS (SELECT e.to_stage AS stage, e.created_at AS at,"
      "   LEAD(e.created_at) OVER (PARTITION BY e.lead_id ORDER BY e.created_at, e.id) AS next_at"
      "   FROM leads l JOIN pipeline_events e ON e.lead_id = l.id WHERE l.project_id = ?)"
      " SELECT stage, COALESCE(ROUND(AVG(MAX(0, julianday(COALESCE(next_at, ?)) - julianday(at)) * 24), 1), 0) AS hours"
      " FROM ev WHERE stage NOT IN ('ganho', 'perdido') GROUP BY stage ORDER BY hours DESC, stage LIMIT 6",
      [&](SQLite::Statement& q) {
        StageHours h{text(q, "stage"), "", core::sql::real(q, "hours")};
        auto it = labels.find(h.stage);
        h.label = it == labels.end() ? h.stage : it->second;
        return h;
      },
      pid, b.now);
  double hours = 0;
  for (const auto& h : f.stage_time) hours += h.hours;
  f.cycle_days = round_even(hours / 24, 1);

  f.team = core::sql::query_all(
      c,
      "SELECT name, instance, contacted, closed FROM ("
      " SELECT COALESCE(NULLIF(TRIM(i.display_name), ''), i.instance_name) AS name, i.instance_name AS instance,"
      "  (SELECT COUNT(DISTINCT m.lead_id) FROM inbox m WHERE m.instance_name = i.instance_name) AS contacted,"
      "  (SELECT COUNT(DISTINCT m.lead_id) FROM inbox m JOIN leads l ON l.id = m.lead_id"
      "    WHERE m.instance_name = i.instance_name AND l.project_id = i.project_id AND l.status = 'ganho') AS closed"
      " FROM crm_project_instances i WHERE i.project_id = ?)"
      " ORDER BY contacted DESC, name, instance LIMIT 6",
      [](SQLite::Statement& q) {
        NumberResult r{text(q, "name"), text(q, "instance"), integer(q, "contacted"), integer(q, "closed"), 0};
        r.rate = round_even(static_cast<double>(r.closed) / static_cast<double>(std::max(1LL, r.contacted)) * 100, 1);
        return r;
      },
      pid);

  f.recent = core::sql::query_all(
      c,
      std::string("SELECT id, COALESCE(NULLIF(TRIM(name), ''), NULLIF(TRIM(wa_name), ''), phone) AS shown, phone,"
                  " COALESCE(status, '') AS status, ") +
          k_source_expr +
          " AS src, COALESCE(fit_score, 0) AS fit, COALESCE(updated_at, '') AS updated,"
          " (SELECT COUNT(*) FROM touches t WHERE t.lead_id = leads.id AND t.direction = 'out') AS sent"
          " FROM leads WHERE project_id = ? AND opt_out = 0 ORDER BY updated_at DESC, id DESC LIMIT 12",
      [](SQLite::Statement& q) {
        return RecentLead{integer(q, "id"),  text(q, "shown"), text(q, "phone"),   text(q, "status"),
                          text(q, "src"),    integer(q, "fit"), text(q, "updated"), integer(q, "sent")};
      },
      pid);

  core::sql::query_each(
      c, "SELECT agent_id, cac_value, ticket_medio FROM crm_projects WHERE id = ?",
      [&](SQLite::Statement& q) {
        f.finance = finance_of(core::sql::real(q, "cac_value"), core::sql::real(q, "ticket_medio"));
        if (auto aid = core::sql::optional_integer(q, "agent_id")) {
          if (auto a = agents::find_agent(*aid)) f.agent = AgentInfo{a->id, a->name, a->provider, a->model, a->active};
        }
      },
      pid);
  return f;
}

ApiFigures api_figures(long long pid) {
  Snapshot s(store::connect());
  Conn& c = s.c;
  const Bounds b = bounds(c);
  ApiFigures f;
  core::sql::query_each(
      c,
      "SELECT COALESCE(SUM(opt_out = 0), 0) AS total, COALESCE(SUM(status = 'ganho'), 0) AS won,"
      " COALESCE(SUM(opt_out = 1), 0) AS out,"
      " COALESCE(SUM(EXISTS (SELECT 1 FROM inbox m WHERE m.lead_id = leads.id)"
      "   AND NOT EXISTS (SELECT 1 FROM touches t WHERE t.lead_id = leads.id AND t.direction = 'out')), 0) AS unanswered"
      " FROM leads WHERE project_id = ?",
      [&](SQLite::Statement& q) {
        f.total_leads = integer(q, "total");
        f.total_ganhos = integer(q, "won");
        f.opt_out = integer(q, "out");
        f.unresponded = integer(q, "unanswered");
      },
      pid);
  f.hot_leads = core::sql::query_value<long long>(
                    c,
                    "SELECT COUNT(DISTINCT m.lead_id) FROM leads l JOIN inbox m ON m.lead_id = l.id"
                    " WHERE l.project_id = ? AND m.intent = 'interessado' AND m.received_at > ?",
                    pid, b.h168)
                    .value_or(0);
  f.msg_received = core::sql::query_value<long long>(
                       c, "SELECT COUNT(*) FROM leads l JOIN inbox m ON m.lead_id = l.id WHERE l.project_id = ?", pid)
                       .value_or(0);
  f.msg_sent = core::sql::query_value<long long>(c,
                                                 "SELECT COUNT(*) FROM leads l JOIN touches t ON t.lead_id = l.id"
                                                 " WHERE l.project_id = ? AND t.direction = 'out'",
                                                 pid)
                   .value_or(0);
  f.pipeline = pipeline(c, pid);
  f.intents = counts(c,
                     "SELECT m.intent AS intent, COUNT(*) AS n FROM leads l JOIN inbox m ON m.lead_id = l.id"
                     " WHERE l.project_id = ? AND COALESCE(m.intent, '') <> '' GROUP BY m.intent"
                     " ORDER BY n DESC, intent LIMIT 8",
                     pid);
  f.sources = counts(c,
                     "SELECT COALESCE(NULLIF(TRIM(source, " BLANKS "), ''), 'manual') AS src, COUNT(*) AS n"
                     " FROM leads WHERE project_id = ? GROUP BY src ORDER BY n DESC, src LIMIT 6",
                     pid);
  // Newest received messages first, stopping at the eighth lead: the scan reads only the
  // newest messages instead of grouping all of them.
  std::vector<std::pair<long long, long long>> latest;  // (lead, message)
  {
    auto q = c.prepare(
        "SELECT m.id, m.lead_id FROM inbox m CROSS JOIN leads l ON l.id = m.lead_id"
        " WHERE l.project_id = ? ORDER BY m.id DESC");
    core::sql::bind_all(*q, pid);
    std::map<long long, bool> seen;
    while (latest.size() < 8 && q->executeStep()) {
      const long long lead = q->getColumn(1).getInt64();
      if (seen.emplace(lead, true).second) latest.emplace_back(lead, q->getColumn(0).getInt64());
    }
  }
  for (const auto& [lead, msg] : latest) {
    core::sql::query_each(
        c,
        "SELECT COALESCE(NULLIF(TRIM(l.name), ''), NULLIF(TRIM(l.wa_name), ''), l.phone) AS shown, l.phone,"
        " COALESCE(l.status, '') AS status, COALESCE(m.content, '') AS content, COALESCE(m.intent, '') AS intent,"
        " COALESCE(m.received_at, '') AS received_at,"
        " (SELECT COUNT(*) FROM touches t WHERE t.lead_id = l.id AND t.direction = 'out') AS replied"
        " FROM leads l JOIN inbox m ON m.id = ? WHERE l.id = ?",
        [&](SQLite::Statement& q) {
          f.recent.push_back({text(q, "shown"), text(q, "phone"), text(q, "status"), text(q, "content"),
                              text(q, "intent"), text(q, "received_at"), integer(q, "replied")});
        },
        msg, lead);
  }
  return f;
}

Overview overview(std::optional<long long> company_id) {
  Snapshot s(store::connect());
  Conn& c = s.c;
  Overview o;
  if (!company_id) {
    core::sql::query_each(
        c, "SELECT COALESCE(SUM(opt_out = 0), 0) AS a, COALESCE(SUM(status = 'ganho'), 0) AS b FROM leads",
        [&](SQLite::Statement& q) {
          o.total_leads = integer(q, "a");
          o.total_ganhos = integer(q, "b");
        });
    o.total_users = core::sql::query_value<long long>(c, "SELECT COUNT(*) FROM crm_users WHERE active = 1").value_or(0);
    return o;
  }
  core::sql::query_each(
      c,
      "SELECT COALESCE(SUM(l.opt_out = 0), 0) AS a, COALESCE(SUM(l.status = 'ganho'), 0) AS b"
      " FROM crm_projects p JOIN leads l ON l.project_id = p.id WHERE p.company_id = ?",
      [&](SQLite::Statement& q) {
        o.total_leads = integer(q, "a");
        o.total_ganhos = integer(q, "b");
      },
      *company_id);
  o.total_users = core::sql::query_value<long long>(
                      c, "SELECT COUNT(*) FROM crm_users WHERE active = 1 AND COALESCE(company_id, 1) = ?", *company_id)
                      .value_or(0);
  return o;
}

std::vector<AgentChoice> active_agents(std::optional<long long> company_id) {
  auto c = store::connect();
  auto read = [](SQLite::Statement& q) {
    return AgentChoice{integer(q, "id"), text(q, "name"), text(q, "provider")};
  };
  if (!company_id)
    return core::sql::query_all(
        c, "SELECT id, name, provider FROM crm_agents WHERE active = 1 ORDER BY name COLLATE NOCASE, id", read);
  return core::sql::query_all(c,
                              "SELECT id, name, provider FROM crm_agents WHERE active = 1 AND COALESCE(company_id, 1) = ?"
                              " ORDER BY name COLLATE NOCASE, id",
                              read, *company_id);
}

core::Result<double> finance_number(double value) {
  using R = core::Result<double>;
  if (!std::isfinite(value)) return R::fail("Valor inválido: digite um número, como 1.234,56.");
  if (value < 0) return R::fail("O valor não pode ser negativo.");
  if (value > k_max_finance_value) return R::fail("Valor alto demais: o máximo é R$ 999.999.999.999,99.");
  return R::ok(value + 0.0);
}

core::Result<double> finance_text(const std::string& typed) {
  using R = core::Result<double>;
  if (core::trim(typed).empty()) return R::ok(0);
  auto cents = db::parse_deal_value(typed);
  if (!cents) return R::fail(cents.error());
  return R::ok(static_cast<double>(cents.value()) / 100);
}

std::optional<Finance> set_finance(long long project_id, double cac_value, double ticket_medio) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  const int changed = core::sql::exec(c, "UPDATE crm_projects SET cac_value = ?, ticket_medio = ? WHERE id = ?",
                                      cac_value, ticket_medio, project_id);
  tx.commit();
  if (changed == 0) return std::nullopt;
  return finance_of(cac_value, ticket_medio);
}

}  // namespace dashboard
