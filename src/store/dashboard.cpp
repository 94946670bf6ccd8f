#include "store/dashboard.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <string_view>
#include <tuple>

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
// The loss chart's group of losses whose user gave no reason.
constexpr const char* k_no_loss_reason = "Sem motivo informado";

// A source as the dashboard groups it: trimmed, blank or missing as "Orgânico".
constexpr const char* k_source_expr = "COALESCE(NULLIF(TRIM(source, " BLANKS "), ''), 'Orgânico')";

// The figures read on one connection come from one snapshot, so their counts agree. The
// longest reads run on connections of their own beside it: a change that lands meanwhile
// may show in one figure a moment before another, which a dashboard can bear.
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

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0; }

// The label each stage key is shown with: the board's own, else the default stage's.
std::map<std::string, std::string> stage_labels(const std::vector<StageCount>& stages) {
  std::map<std::string, std::string> out;
  for (const auto& s : projects::_default_stages()) out[s.name] = s.label;
  for (const auto& s : stages) out[s.name] = s.label;
  return out;
}

// A stored time as a Julian day number, as SQLite's julianday() reads it. The two forms
// the writers use ("YYYY-MM-DD HH:MM:SS" and "YYYY-MM-DDTHH:MM:SS.ffffff") are read here;
// anything else is handed to julianday() itself. None for NULL and for what is not a time.
std::optional<double> julian(Conn& c, const char* t) {
  if (!t) return std::nullopt;
  const size_t n = std::strlen(t);
  auto digits = [&](size_t at, size_t len, int& out) {
    if (at + len > n) return false;
    out = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + (t[i] - '0');
    }
    return true;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  const bool plain = n >= 19 && digits(0, 4, y) && t[4] == '-' && digits(5, 2, mo) && t[7] == '-' && digits(8, 2, d) &&
                     (t[10] == ' ' || t[10] == 'T') && digits(11, 2, h) && t[13] == ':' && digits(14, 2, mi) &&
                     t[16] == ':' && digits(17, 2, sec) && mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h < 24 &&
                     mi < 60 && sec < 60;
  double frac = 0;
  bool tail_ok = plain && n == 19;
  if (plain && n > 20 && t[19] == '.') {
    tail_ok = true;
    double scale = 0.1;
    for (size_t i = 20; i < n; ++i, scale /= 10) {
      if (t[i] < '0' || t[i] > '9') tail_ok = false;
      else frac += (t[i] - '0') * scale;
    }
  }
  if (!tail_ok) return core::sql::query_value<double>(c, "SELECT julianday(?)", std::string(t));
  // Days from the civil date (proleptic Gregorian), then the Julian day of the Unix epoch.
  const int yy = mo <= 2 ? y - 1 : y;
  const int era = (yy >= 0 ? yy : yy - 399) / 400;
  const int yoe = yy - era * 400;
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const double days = era * 146097.0 + doe - 719468;
  // SQLite keeps whole milliseconds.
  const double ms = std::round(frac * 1000);
  return 2440587.5 + days + (h * 3600 + mi * 60 + sec + ms / 1000) / 86400.0;
}

// The sums of one share of the project's leads (id % shares == share), so that the shares
// can be read at once on connections of their own.
struct StageSum {
  double hours = 0;
  long long n = 0;
};
using StageSums = std::map<std::string, StageSum, std::less<>>;
StageSums stage_sums(Conn& c, long long pid, const std::string& now, int share, int shares) {
  StageSums sums;
  const auto now_jd = julian(c, now.c_str());
  long long lead = -1;
  bool open = false, counted = false;
  std::string stage;
  StageSum* current = nullptr;  // the stage's sum, looked up once per run of equal stages
  std::optional<double> since;
  auto close = [&](std::optional<double> until) {
    if (!open || !counted) return;
    if (since && until) {
      current->hours += std::max(0.0, (*until - *since) * 24);
      ++current->n;
    }
  };
  auto q = c.prepare(
      "SELECT e.lead_id, e.to_stage, e.created_at FROM pipeline_events e"
      " WHERE e.lead_id IN (SELECT id FROM leads WHERE project_id = ? AND id % ? = ?)"
      " ORDER BY e.lead_id, e.created_at, e.id");
  core::sql::bind_all(*q, pid, shares, share);
  while (q->executeStep()) {
    const long long l = q->getColumn(0).getInt64();
    const auto col = q->getColumn(2);
    const auto at = julian(c, col.isNull() ? nullptr : col.getText());
    close(l == lead ? at : now_jd);
    lead = l;
    open = true;
    const auto to = q->getColumn(1);
    const char* name = to.isNull() ? nullptr : to.getText();
    counted = name != nullptr;
    if (counted && (!current || stage != name)) {
      stage = name;
      auto it = sums.find(std::string_view(stage));
      if (it == sums.end()) it = sums.emplace(stage, StageSum{}).first;
      current = &it->second;
    }
    since = at;
  }
  close(now_jd);
  return sums;
}

// Hours per stage: each change lasts until the same lead's next one (changes in the same
// second keep the order they were written in) or until now, averaged per target stage and
// rounded by the database's ROUND; the 6 longest. Won and lost count like every stage, up
// to now while the lead stays there; a change dated after its successor (a clock ahead)
// counts 0 hours. Read in ordered passes instead of a window function, which needed a
// second for 200,000 changes; the two halves of the leads are read at once.
std::vector<StageHours> stage_hours(Conn& c, long long pid, const std::string& now) {
  auto other = std::async(std::launch::async, [pid, now] {
    auto own = store::connect();
    return stage_sums(own, pid, now, 1, 2);
  });
  StageSums sums = stage_sums(c, pid, now, 0, 2);
  for (const auto& [key, part] : other.get()) {
    StageSum& into = sums[key];
    into.hours += part.hours;
    into.n += part.n;
  }
  std::vector<StageHours> out;
  for (const auto& [key, sum] : sums) {
    StageHours h{key, key, 0};
    if (sum.n > 0)
      h.hours = core::sql::query_value<double>(c, "SELECT ROUND(?, 1)", sum.hours / static_cast<double>(sum.n)).value_or(0);
    out.push_back(std::move(h));
  }
  std::stable_sort(out.begin(), out.end(), [](const StageHours& a, const StageHours& b) { return a.hours > b.hours; });
  if (out.size() > 6) out.resize(6);
  return out;
}

// Counts by label, looked up without copying the label (a copy is made once per new label).
using Groups = std::map<std::string, long long, std::less<>>;
void bump(Groups& g, std::string_view key) {
  auto it = g.find(key);
  if (it == g.end()) it = g.emplace(std::string(key), 0).first;
  ++it->second;
}

// What one read of a project's leads gives: every count and series over leads.
struct LeadTotals {
  long long total = 0, ganhos = 0, perdidos = 0, active = 0;  // opt_out = 0
  long long leads_30d = 0, leads_prev = 0, won_30d = 0, won_prev = 0;
  long long ganhos_all = 0, opted_out = 0;  // opted-out leads included; opt_out = 1
  Groups by_status;           // opt_out = 0
  Groups by_month, by_day;    // every lead in the windows
  Groups by_source;           // opt_out = 0, blank as "Orgânico"
  Groups by_source_all;       // every lead, blank as "manual"
  // The money of the leads with opt_out = 0.
  struct Tally {
    long long leads = 0, won = 0, cents = 0;  // cents: the won ones' values
  };
  struct StageCents {
    long long valued = 0, cents = 0;
  };
  std::map<std::string, StageCents, std::less<>> stage_cents;  // open stages only
  std::map<long long, Tally> owned;                             // by owner id
  Tally unowned;
  long long won_valued = 0, won_cents = 0, open_valued = 0, open_cents = 0;
};

// A sum of centavos that stops at the ceiling instead of overflowing.
void add_cents(long long& into, long long cents) {
  if (cents <= 0) return;
  long long out = 0;
  into = __builtin_add_overflow(into, cents, &out) || out > k_max_sum_cents ? k_max_sum_cents : out;
}

// A source as the figures group it: without blanks at either end.
std::string_view trimmed(const char* text) {
  if (!text) return {};
  std::string_view v(text);
  const auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return v;
}

// The largest groups first, ties in name order, at most `limit`.
std::vector<Count> top(const Groups& groups, size_t limit) {
  std::vector<Count> out;
  for (const auto& [key, n] : groups) out.push_back({key, n});
  std::stable_sort(out.begin(), out.end(), [](const Count& x, const Count& y) { return x.n > y.n; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

// One read of the project's leads (a covering index) for every count and series; times
// compare as text, as the store keeps them. Nine grouping queries took five times as long.
LeadTotals lead_totals(Conn& c, const Bounds& b, long long pid) {
  LeadTotals t;
  auto q = c.prepare("SELECT status, opt_out, source, created_at, updated_at FROM leads WHERE project_id = ?");
  core::sql::bind_all(*q, pid);
  auto text_of = [](const SQLite::Column& col) -> const char* { return col.isNull() ? nullptr : col.getText(); };
  while (q->executeStep()) {
    const char* status = text_of(q->getColumn(0));
    const auto opt = q->getColumn(1);
    const std::string_view source = trimmed(text_of(q->getColumn(2)));
    const char* created = text_of(q->getColumn(3));
    const char* updated = text_of(q->getColumn(4));
    const bool won = status && std::strcmp(status, "ganho") == 0;
    const bool lost = status && std::strcmp(status, "perdido") == 0;
    if (created && b.m12 <= created) bump(t.by_month, std::string_view(created).substr(0, 7));
    if (created && b.d365 <= created) bump(t.by_day, std::string_view(created).substr(0, 10));
    bump(t.by_source_all, source.empty() ? std::string_view("manual") : source);
    t.ganhos_all += won;
    if (opt.isNull()) continue;
    if (opt.getInt64() == 1) ++t.opted_out;
    if (opt.getInt64() != 0) continue;
    ++t.total;
    t.ganhos += won;
    t.perdidos += lost;
    t.active += !won && !lost;
    bump(t.by_status, status ? std::string_view(status) : std::string_view());
    bump(t.by_source, source.empty() ? std::string_view("Orgânico") : source);
    if (created && b.d30 <= created) ++t.leads_30d;
    else if (created && b.d60 <= created) ++t.leads_prev;
    if (won && updated && b.d30 <= updated) ++t.won_30d;
    else if (won && updated && b.d60 <= updated) ++t.won_prev;
  }
  // The money of the same leads (opt_out = 0), from the narrow index of stages, values and
  // owners: a second pass over it costs less than widening the one above.
  auto m = c.prepare("SELECT status, deal_cents, owner_id FROM leads WHERE project_id = ? AND opt_out = 0");
  core::sql::bind_all(*m, pid);
  while (m->executeStep()) {
    const char* status = text_of(m->getColumn(0));
    const bool won = status && std::strcmp(status, "ganho") == 0;
    const bool lost = status && std::strcmp(status, "perdido") == 0;
    const auto value = m->getColumn(1);
    const bool valued = !value.isNull();
    const long long cents = valued ? value.getInt64() : 0;
    const auto owner = m->getColumn(2);
    LeadTotals::Tally& who = owner.isNull() ? t.unowned : t.owned[owner.getInt64()];
    ++who.leads;
    if (won) {
      ++who.won;
      add_cents(who.cents, cents);
      t.won_valued += valued;
      if (valued) add_cents(t.won_cents, cents);
    } else if (!lost) {
      auto it = t.stage_cents.find(status ? std::string_view(status) : std::string_view());
      if (it == t.stage_cents.end()) it = t.stage_cents.emplace(status ? status : "", LeadTotals::StageCents{}).first;
      it->second.valued += valued;
      add_cents(it->second.cents, cents);
      t.open_valued += valued;
      add_cents(t.open_cents, cents);
    }
  }
  return t;
}

// The received messages of one share of the project's leads (id % shares == share) in one
// read of the leads' index of them: on hundreds of thousands of messages several times
// faster than a grouping query per figure. Rows come grouped by lead, so each lead is
// noted once, when its first row comes.
struct Received {
  long long messages = 0;
  long long hot_leads = 0;  // "interessado" later than `since`
  Groups intents;
  std::vector<long long> leads;  // those who wrote, sorted
};
Received received(Conn& c, long long pid, const std::string& since, int share, int shares) {
  Received r;
  auto q = c.prepare(
      "SELECT l.id, m.intent, m.received_at FROM leads l CROSS JOIN inbox m ON m.lead_id = l.id"
      " WHERE l.project_id = ? AND l.id % ? = ?");
  core::sql::bind_all(*q, pid, shares, share);
  long long hot_lead = -1;
  while (q->executeStep()) {
    const long long lead = q->getColumn(0).getInt64();
    ++r.messages;
    if (r.leads.empty() || r.leads.back() != lead) r.leads.push_back(lead);
    const auto intent = q->getColumn(1);
    if (intent.isNull() || intent.getBytes() == 0) continue;
    const char* name = intent.getText();
    bump(r.intents, name);
    if (lead == hot_lead || std::strcmp(name, "interessado") != 0) continue;
    const auto at = q->getColumn(2);
    if (!at.isNull() && std::strcmp(at.getText(), since.c_str()) > 0) {
      ++r.hot_leads;
      hot_lead = lead;
    }
  }
  std::sort(r.leads.begin(), r.leads.end());
  return r;
}

// The project's sent messages, read the same way.
struct Sent {
  long long messages = 0;
  std::vector<long long> leads;  // those answered, sorted
};
Sent sent(Conn& c, long long pid) {
  Sent r;
  auto q = c.prepare(
      "SELECT l.id FROM leads l CROSS JOIN touches t ON t.lead_id = l.id WHERE l.project_id = ? AND t.direction = 'out'");
  core::sql::bind_all(*q, pid);
  while (q->executeStep()) {
    ++r.messages;
    const long long lead = q->getColumn(0).getInt64();
    if (r.leads.empty() || r.leads.back() != lead) r.leads.push_back(lead);
  }
  std::sort(r.leads.begin(), r.leads.end());
  return r;
}

// Each number linked to the project and what it brought, the 6 with most contacts.
std::vector<NumberResult> numbers(Conn& c, long long pid) {
  return core::sql::query_all(
      c,
      "SELECT name, instance, contacted, closed FROM ("
      " SELECT COALESCE(NULLIF(TRIM(i.display_name), ''), i.instance_name) AS name, i.instance_name AS instance,"
      // DISTINCT in a subquery reads the number's index in order, without a sorter.
      "  (SELECT COUNT(*) FROM (SELECT DISTINCT m.lead_id FROM inbox m"
      "    WHERE m.instance_name = i.instance_name AND m.lead_id IS NOT NULL)) AS contacted,"
      "  (SELECT COUNT(*) FROM leads l WHERE l.project_id = i.project_id AND l.status = 'ganho' AND EXISTS"
      "    (SELECT 1 FROM inbox m WHERE m.instance_name = i.instance_name AND m.lead_id = l.id)) AS closed"
      " FROM crm_project_instances i WHERE i.project_id = ?)"
      " ORDER BY contacted DESC, name, instance LIMIT 6",
      [](SQLite::Statement& q) {
        NumberResult r{text(q, "name"), text(q, "instance"), integer(q, "contacted"), integer(q, "closed"), 0};
        r.rate = round_even(static_cast<double>(r.closed) / static_cast<double>(std::max(1LL, r.contacted)) * 100, 1);
        return r;
      },
      pid);

}

constexpr const char* k_no_owner = "Sem responsável";
constexpr const char* k_owner_gone = "Responsável removido";

// The revenue of the last 30 days and of the 30 days before: the values of the leads in
// ganho by the time each entered it, its newest change into ganho, else its creation.
std::pair<long long, long long> revenue_windows(Conn& c, long long pid, const Bounds& b) {
  std::pair<long long, long long> out{0, 0};
  core::sql::query_each(
      c,
      "SELECT l.deal_cents AS cents, COALESCE((SELECT MAX(e.created_at) FROM pipeline_events e"
      " WHERE e.lead_id = l.id AND e.to_stage = 'ganho'), l.created_at) AS won_at"
      " FROM leads l WHERE l.project_id = ? AND l.status = 'ganho' AND l.opt_out = 0 AND l.deal_cents IS NOT NULL",
      [&](SQLite::Statement& r) {
        const std::string at = text(r, "won_at");
        if (b.d30 <= at) add_cents(out.first, integer(r, "cents"));
        else if (b.d60 <= at) add_cents(out.second, integer(r, "cents"));
      },
      pid);
  return out;
}

// The money figures from the leads' one read, the board's columns, the revenue windows
// and the company's users.
Money read_money(Conn& c, long long pid, const LeadTotals& t, std::pair<long long, long long> revenue) {
  Money m;
  m.won_valued = t.won_valued;
  m.won_cents = t.won_cents;
  m.open_valued = t.open_valued;
  m.open_cents = t.open_cents;
  if (m.won_valued > 0)
    m.average_ticket = static_cast<long long>(
        std::llround(static_cast<double>(m.won_cents) / static_cast<double>(m.won_valued)));
  core::sql::query_each(
      c, "SELECT name, label, color FROM kanban_columns WHERE project_id = ? ORDER BY position, id",
      [&](SQLite::Statement& q) {
        StageValue v{text(q, "name"), text(q, "label"), text(q, "color")};
        if (v.name == "ganho" || v.name == "perdido") return;
        if (auto it = t.by_status.find(v.name); it != t.by_status.end()) v.count = it->second;
        if (auto it = t.stage_cents.find(v.name); it != t.stage_cents.end()) {
          v.valued = it->second.valued;
          v.cents = it->second.cents;
        }
        m.open_stages.push_back(std::move(v));
      },
      pid);

  m.revenue_30d = revenue.first;
  m.revenue_prev_30d = revenue.second;
  if (m.revenue_prev_30d > 0)
    m.revenue_change = round_even(static_cast<double>(m.revenue_30d - m.revenue_prev_30d) /
                                      static_cast<double>(m.revenue_prev_30d) * 100,
                                  1);

  // Every active user of the project's company is listed, with leads or not; the owners of
  // leads who are no longer active keep their row, and ids that match no user are one row.
  auto owned = t.owned;
  auto row = [&](std::optional<long long> id, std::string name, bool active, const LeadTotals::Tally& n) {
    m.owners.push_back(OwnerResult{id, std::move(name), active, n.leads, n.won, n.cents, percent(n.won, n.leads)});
  };
  core::sql::query_each(
      c,
      "SELECT id, name FROM crm_users WHERE active = 1 AND COALESCE(company_id, 1) ="
      " (SELECT COALESCE(company_id, 1) FROM crm_projects WHERE id = ?)",
      [&](SQLite::Statement& r) {
        const long long id = integer(r, "id");
        auto it = owned.find(id);
        row(id, text(r, "name"), true, it == owned.end() ? LeadTotals::Tally{} : it->second);
        if (it != owned.end()) owned.erase(it);
      },
      pid);
  LeadTotals::Tally gone;
  for (const auto& [id, n] : owned) {
    auto user = core::sql::query_one(
        c, "SELECT name FROM crm_users WHERE id = ?", [](SQLite::Statement& r) { return text(r, "name"); }, id);
    if (user) {
      row(id, *user, false, n);
    } else {
      gone.leads += n.leads;
      gone.won += n.won;
      add_cents(gone.cents, n.cents);
    }
  }
  if (gone.leads > 0) row(std::nullopt, k_owner_gone, false, gone);
  if (t.unowned.leads > 0) row(std::nullopt, k_no_owner, true, t.unowned);
  std::stable_sort(m.owners.begin(), m.owners.end(), [](const OwnerResult& x, const OwnerResult& y) {
    return std::tie(y.revenue_cents, y.won, y.leads, x.name) < std::tie(x.revenue_cents, x.won, x.leads, y.name);
  });
  return m;
}

void read_rates(const LeadTotals& t, ProjectFigures& f) {
  f.total_leads = t.total;
  f.total_ganhos = t.ganhos;
  f.total_perdidos = t.perdidos;
  f.active_leads = t.active;
  f.leads_30d = t.leads_30d;
  f.leads_prev_30d = t.leads_prev;
  f.conversion_rate = percent(t.ganhos, t.total);
  const long long p = t.leads_prev;
  f.leads_change = p > 0 ? round_even(static_cast<double>(t.leads_30d - p) / static_cast<double>(p) * 100, 1) : 0;
  f.conv_30d = percent(t.won_30d, t.leads_30d);
  f.conv_prev_30d = percent(t.won_prev, p);
  f.conv_change = round_even(f.conv_30d - f.conv_prev_30d, 1);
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

Money money(long long pid) {
  Snapshot s(store::connect());
  const Bounds b = bounds(s.c);
  return read_money(s.c, pid, lead_totals(s.c, b, pid), revenue_windows(s.c, pid, b));
}

ProjectFigures project_figures(long long pid) {
  Snapshot s(store::connect());
  Conn& c = s.c;
  const Bounds b = bounds(c);
  // The longest reads run beside the others, each on a connection of its own.
  auto timed = std::async(std::launch::async, [pid, now = b.now] {
    auto own = store::connect();
    return stage_hours(own, pid, now);
  });
  auto results = std::async(std::launch::async, [pid] {
    auto own = store::connect();
    return numbers(own, pid);
  });
  auto revenue = std::async(std::launch::async, [pid, b] {
    auto own = store::connect();
    return revenue_windows(own, pid, b);
  });
  ProjectFigures f;
  f.today = b.today;
  const LeadTotals t = lead_totals(c, b, pid);
  read_rates(t, f);
  f.pipeline = top(t.by_status, t.by_status.size());
  f.stages = core::sql::query_all(
      c, "SELECT name, label, color FROM kanban_columns WHERE project_id = ? ORDER BY position, id",
      [&](SQLite::Statement& q) {
        StageCount col{text(q, "name"), text(q, "label"), text(q, "color"), 0};
        if (auto it = t.by_status.find(col.name); it != t.by_status.end()) col.count = it->second;
        return col;
      },
      pid);
  for (const auto& [month, n] : t.by_month) f.monthly.push_back({month, n});
  for (const auto& [day, n] : t.by_day) f.heatmap.push_back({day, n});
  f.sources = top(t.by_source, 8);
  // Grouped on the trimmed text, so "preço" and "preço " are one reason. A move whose
  // user gave no reason records who moved the card: those count as one group that says so.
  f.losses = counts(c,
                    "SELECT CASE WHEN e.reason LIKE 'crm\\_move\\_by=%' ESCAPE '\\' THEN '" +
                        std::string(k_no_loss_reason) +
                        "' ELSE TRIM(e.reason, " BLANKS ") END AS reason, COUNT(*) AS n"
                    " FROM leads l JOIN pipeline_events e ON e.lead_id = l.id"
                    " WHERE l.project_id = ? AND e.to_stage = 'perdido' AND TRIM(COALESCE(e.reason, ''), " BLANKS ") <> ''"
                    " GROUP BY 1 ORDER BY n DESC, reason LIMIT 5",
                    pid);
  f.labels = stage_labels(f.stages);
  f.stage_time = timed.get();
  for (auto& h : f.stage_time)
    if (auto it = f.labels.find(h.stage); it != f.labels.end()) h.label = it->second;
  double hours = 0;
  for (const auto& h : f.stage_time) hours += h.hours;
  f.cycle_days = round_even(hours / 24, 1);

  f.money = read_money(c, pid, t, revenue.get());
  f.team = results.get();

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
  const LeadTotals t = lead_totals(c, b, pid);
  f.total_leads = t.total;
  f.total_ganhos = t.ganhos_all;
  f.opt_out = t.opted_out;
  f.pipeline = top(t.by_status, t.by_status.size());
  f.sources = top(t.by_source_all, 6);
  // The two message reads run beside the rest, each on a connection of its own.
  auto in = std::async(std::launch::async, [pid, since = b.h168] {
    auto own = store::connect();
    return received(own, pid, since, 0, 2);
  });
  auto in2 = std::async(std::launch::async, [pid, since = b.h168] {
    auto own = store::connect();
    return received(own, pid, since, 1, 2);
  });
  auto out = std::async(std::launch::async, [pid] {
    auto own = store::connect();
    return sent(own, pid);
  });

  f.money = read_money(c, pid, t, revenue_windows(c, pid, b));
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
        " COALESCE(l.status, '') AS status, COALESCE(m.content, '') AS content, m.intent,"
        " COALESCE(m.received_at, '') AS received_at,"
        " (SELECT COUNT(*) FROM touches t WHERE t.lead_id = l.id AND t.direction = 'out') AS replied"
        " FROM leads l JOIN inbox m ON m.id = ? WHERE l.id = ?",
        [&](SQLite::Statement& q) {
          const auto intent = q.getColumn("intent");
          f.recent.push_back({text(q, "shown"), text(q, "phone"), text(q, "status"), text(q, "content"),
                              intent.isNull() ? std::nullopt : std::optional<std::string>(intent.getString()),
                              text(q, "received_at"), integer(q, "replied")});
        },
        msg, lead);
  }
  const Sent gone = out.get();
  f.msg_sent = gone.messages;
  Groups intents;
  for (const Received& got : {in.get(), in2.get()}) {
    f.msg_received += got.messages;
    f.hot_leads += got.hot_leads;  // the halves hold different leads
    for (const auto& [name, n] : got.intents) intents[name] += n;
    for (long long lead : got.leads)
      f.unresponded += std::binary_search(gone.leads.begin(), gone.leads.end(), lead) ? 0 : 1;
  }
  f.intents = top(intents, 8);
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
