// A project's figures for its dashboard and the figures endpoint, the store-wide overview,
// and the project's two finance fields, with the SQL and the formulas they need.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace dashboard {

// Every operation opens its own connection; store failures throw (SQLite's exception).
// Safe from any thread. "Now" is the program's clock (core::utc_sql_now), in UTC, and the
// windows are text comparisons with dates written YYYY-MM-DD, as the store keeps times.

// `v` rounded to `digits` decimals, to the nearest value and ties to the even neighbour
// (on the double's exact value, so 0.35 → 0.3 and 0.25 → 0.2); not-finite values give 0,
// and -0 gives 0.
double round_even(double v, int digits);
// part / whole × 100 rounded to one decimal; 0 when whole is 0 or less.
double percent(long long part, long long whole);

// A label and its count: a stage key, a month, a day, a source, a loss reason, an intent.
struct Count {
  std::string key;
  long long n = 0;
};

// A column of the board with its leads (opt_out = 0).
struct StageCount {
  std::string name;
  std::string label;
  std::string color;
  long long count = 0;
};

struct StageHours {
  std::string stage;  // the target stage of the changes averaged
  std::string label;  // the column's label, or the stage key when the board has none
  double hours = 0;   // average, one decimal
};

// A WhatsApp number linked to the project and what it brought.
struct NumberResult {
  std::string name;      // display name, or the instance name when that is blank
  std::string instance;
  long long contacted = 0;  // distinct leads with a message received through it, any project
  long long closed = 0;     // of those, the project's leads in ganho
  double rate = 0;          // closed / max(1, contacted) × 100, one decimal
};

struct RecentLead {
  long long id = 0;
  std::string name;    // the name, else the WhatsApp name, else the number (blank counts as missing)
  std::string phone;
  std::string status;
  std::string source;  // trimmed; "Orgânico" when blank
  long long fit_score = 0;
  std::string updated_at;
  long long sent = 0;  // its sent messages
};

struct AgentInfo {
  long long id = 0;
  std::string name;
  std::string provider;
  std::string model;
  bool active = false;
};

// The two finance fields and what follows from them.
struct Finance {
  double cac_value = 0;     // acquisition cost; 0 when unset or not a finite number
  double ltv_value = 0;     // the average ticket, which also stands for the lifetime value
  double ratio_ltv_cac = 0; // ltv / cac, one decimal; 0 when cac ≤ 0
  double roi_medio = 0;     // (ltv − cac) / cac × 100, whole number; 0 when cac ≤ 0
};
// The ratios of the two values (each not finite or negative counting as 0).
Finance finance_of(double cac_value, double ticket_medio);

// The money the board holds, in centavos. Sums are taken in 64 bits and stop at
// k_max_sum_cents (R$ 999 bi), which the page shows as its ceiling.
inline constexpr long long k_max_sum_cents = 99'900'000'000'000LL;

// An open stage (neither ganho nor perdido) of the board and the deal values in it.
struct StageValue {
  std::string name;
  std::string label;
  std::string color;
  long long count = 0;   // leads with opt_out = 0
  long long valued = 0;  // of those, with a deal value
  long long cents = 0;
};

// A user who owns leads of the project, or may: what the leads brought.
struct OwnerResult {
  std::optional<long long> id;  // none for the leads without an owner, and for owners since deleted
  std::string name;             // the user's name; "Sem responsável", "Responsável removido"
  bool active = true;           // false for a user deactivated since
  long long leads = 0;          // opt_out = 0
  long long won = 0;            // of those, in ganho
  long long revenue_cents = 0;  // the won ones' deal values
  double conversion = 0;        // won / leads × 100, one decimal
};

struct Money {
  long long revenue_30d = 0;       // values of leads in ganho that entered it in the last 30 days
  long long revenue_prev_30d = 0;  // the same for the 30 days before
  double revenue_change = 0;       // (revenue_30d − prev) / prev × 100, one decimal; 0 when prev is 0
  long long open_cents = 0;        // every open stage's values
  long long open_valued = 0;       // open leads with a value
  std::vector<StageValue> open_stages;  // the board's open columns in order
  long long won_valued = 0;        // leads in ganho with a value
  long long won_cents = 0;         // their values
  long long average_ticket = 0;    // won_cents / won_valued, rounded; 0 without any
  std::vector<OwnerResult> owners;  // most revenue first, then most won, most leads, name
};
// The money figures of the project's leads with opt_out = 0. A lead "entered" ganho at
// its newest change into ganho (so a lead won twice counts once, at its latest win), or at
// its creation when it never changed stage; a lead no longer in ganho brings nothing.
// Leads without a value count in the numbers of leads but add nothing to a sum.
Money money(long long project_id);

struct ProjectFigures {
  std::string today;  // the UTC date the windows were counted from, YYYY-MM-DD
  long long total_leads = 0;     // opt_out = 0
  long long total_ganhos = 0;    // ganho, opt_out = 0
  long long total_perdidos = 0;  // perdido, opt_out = 0
  long long active_leads = 0;    // neither ganho nor perdido, opt_out = 0
  double conversion_rate = 0;
  long long leads_30d = 0;       // created on or after the date 30 days ago
  long long leads_prev_30d = 0;  // created from the date 60 days ago up to the date 30 days ago
  double leads_change = 0;       // (leads_30d − prev) / prev × 100; 0 when prev is 0
  double conv_30d = 0;           // ganho with updated_at in the window / leads_30d
  double conv_prev_30d = 0;      // the same for the 30 days before
  double conv_change = 0;        // conv_30d − conv_prev_30d, percentage points
  std::vector<Count> pipeline;         // status → leads, largest first
  std::vector<StageCount> stages;      // the board's columns in order; empty for a board never opened
  std::map<std::string, std::string> labels;  // stage key → the label shown (the board's, else the default's)
  std::vector<Count> monthly;          // YYYY-MM → leads since the same day 12 months ago, oldest first
  std::vector<Count> heatmap;          // YYYY-MM-DD → leads of the last 365 days, oldest first
  std::vector<Count> sources;          // 8 largest
  std::vector<Count> losses;           // 5 most frequent
  std::vector<StageHours> stage_time;  // 6 longest
  double cycle_days = 0;               // sum of stage_time's hours / 24, one decimal
  std::vector<NumberResult> team;      // 6 with most contacts
  std::vector<RecentLead> recent;      // 12 most recently updated
  std::optional<AgentInfo> agent;      // the project's knowledge agent
  Finance finance;
  Money money;                         // as money() answers
};
// Everything the project's dashboard page shows. Ties in the top lists are broken by the
// label, so the cut is the same on every request.
ProjectFigures project_figures(long long project_id);

struct RecentMessage {
  std::string name;
  std::string phone;
  std::string status;
  std::string content;
  std::optional<std::string> intent;  // none when the message has none
  std::string received_at;
  long long replied = 0;  // the lead's sent messages
};
struct ApiFigures {
  long long total_leads = 0;   // opt_out = 0
  long long total_ganhos = 0;  // ganho, opted-out leads included
  long long opt_out = 0;
  long long hot_leads = 0;     // "interessado" messages received in the last 7 × 24 hours
  long long unresponded = 0;   // a received message and no sent one ever
  long long msg_received = 0;
  long long msg_sent = 0;
  std::vector<Count> pipeline;
  std::vector<Count> intents;  // 8 largest
  std::vector<Count> sources;  // every lead; blank source as "manual"; 6 largest
  std::vector<RecentMessage> recent;  // 8 leads whose latest received message is newest
  Money money;                        // as money() answers
};
// The smaller set of figures of the JSON endpoint.
ApiFigures api_figures(long long project_id);

struct Overview {
  long long total_leads = 0;   // opt_out = 0
  long long total_ganhos = 0;  // ganho
  long long total_users = 0;   // active users
};
// Totals over the whole store, or, given a company, over its projects' leads and its users.
Overview overview(std::optional<long long> company_id);

struct AgentChoice {
  long long id = 0;
  std::string name;
  std::string provider;
};
// The active knowledge agents by name: the company's, or every one when none is given.
std::vector<AgentChoice> active_agents(std::optional<long long> company_id);

// The largest finance value accepted, the same ceiling as a deal's value.
inline constexpr double k_max_finance_value = 999999999999.99;
// A typed finance value as real money: a finite number from 0 to k_max_finance_value, or
// the Portuguese reason it is refused.
core::Result<double> finance_number(double value);
// The same for text typed in Brazilian form ("1.234,56", "R$ 250"); blank gives 0.
core::Result<double> finance_text(const std::string& typed);
// Writes both fields; answers the ratios as they now stand, or none when the project is gone.
std::optional<Finance> set_finance(long long project_id, double cac_value, double ticket_medio);

}  // namespace dashboard
