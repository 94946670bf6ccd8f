/*
 * Holds the data side of the sales board: finding, adding, moving, editing and deleting leads,
 * paging the columns, and keeping deals, notes and the report. Callers pass a project id with the
 * lead id, and the lead is checked against that project before it is read or changed. Writes that
 * take several statements do the check and the changes in one transaction on one connection, and
 * return early before the first write when a rule refuses them. Card queries share one select list
 * and one reader, so a column added to one has to be matched in the other.
 */
#include "store/leads.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "core/clock.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "store/db.h"
#include "store/error.h"
#include "store/messages.h"
#include "store/projects.h"
#include "store/schema.h"
#include "store/search.h"

namespace db {
namespace {

using core::sql::Conn;
using core::sql::integer;
using core::sql::text;

// Reads columns by name, so it fits only queries built on k_card_select, which adds owner_name,
// last_contact, stage_since and days_in_stage to the table's own columns.
Lead read_lead(SQLite::Statement& q) {
  Lead l;
  l.id = integer(q, "id");
  l.phone = text(q, "phone");
  l.name = text(q, "name");
  l.source = text(q, "source");
  l.status = text(q, "status");
  l.project_id = core::sql::optional_integer(q, "project_id");
  l.opt_out = integer(q, "opt_out") != 0;
  l.created_at = text(q, "created_at");
  l.updated_at = text(q, "updated_at");
  l.deal_cents = core::sql::optional_integer(q, "deal_cents");
  l.owner_id = core::sql::optional_integer(q, "owner_id");
  l.owner_name = text(q, "owner_name");
  l.last_contact = text(q, "last_contact");
  l.stage_since = text(q, "stage_since");
  // A stage time later than SQLite's UTC 'now' would give a negative age, so the age is floored at
  // 0.
  l.days_in_stage = std::max<long long>(0, integer(q, "days_in_stage"));
  return l;
}

// When the lead last changed stage: its newest history row, or its creation. The history
// index (pipeline_events lead_id, created_at) makes this one probe per card.
constexpr const char* k_since =
    "COALESCE((SELECT MAX(e.created_at) FROM pipeline_events e WHERE e.lead_id = leads.id), leads.created_at)";

// A card's row: the lead with its owner's name, its last contact and its stage age. The
// extra values are subqueries in the select list, so SQLite reads them only for the rows
// of the page (at most a page per column), never for a whole column or per card request.
const std::string k_card_select =
    std::string("SELECT leads.*, (SELECT u.name FROM crm_users u WHERE u.id = leads.owner_id) AS owner_name,"
                " (SELECT MAX(t) FROM (SELECT MAX(i.received_at) AS t FROM inbox i WHERE i.lead_id = leads.id"
                " UNION ALL SELECT MAX(o.sent_at) FROM touches o WHERE o.lead_id = leads.id)) AS last_contact, ") +
    k_since + " AS stage_since, CAST(julianday('now') - julianday(" + k_since + ") AS INTEGER) AS days_in_stage ";

// The board's order. The index idx_leads_board (project_id, status, opt_out, updated_at)
// serves the filter and this order, so a long column is read without sorting.
constexpr const char* k_stage_from = "FROM leads WHERE project_id = ?1 AND status = ?2 AND opt_out = 0";
// These strings are built at startup in the order they are defined, so each must stay below the
// ones it is made from. The id in the order breaks ties of updated_at, so that pages neither
// repeat nor skip cards with equal times.
const std::string k_stage_cards =
    k_card_select + k_stage_from + " ORDER BY updated_at DESC, id DESC LIMIT ?3 OFFSET ?4";
// Shares its FROM and WHERE with the cards query, so the total and the listed cards follow the
// same rule.
const std::string k_stage_count = std::string("SELECT COUNT(*) AS n, COALESCE(SUM(deal_cents), 0) AS s ") + k_stage_from;
// With a filter: ?3 the search pattern, ?4 the owner, ?5 the source, ?6 the stale days
// (each '' / NULL / 0 when not used), ?9 the pattern the number is matched with; the
// page's bounds move to ?7 and ?8.
const std::string k_filter_from =
    std::string(k_stage_from) +
    " AND (?3 = '' OR fold(COALESCE(name, '')) LIKE ?3 ESCAPE '\\' OR phone LIKE ?9 ESCAPE '\\')"
    " AND (?4 IS NULL OR owner_id = ?4) AND (?5 = '' OR source = ?5)"
    " AND (?6 <= 0 OR julianday('now') - julianday(" + k_since + ") >= ?6)";
// Parameters are numbered, so the count and the cards query take the same values in the same
// positions, and one value can be used several times.
const std::string k_filter_cards = k_card_select + k_filter_from + " ORDER BY updated_at DESC, id DESC LIMIT ?7 OFFSET ?8";
const std::string k_filter_count = "SELECT COUNT(*) AS n, COALESCE(SUM(deal_cents), 0) AS s " + k_filter_from;

// The ownership test for callers that already hold a connection; inside a transaction it sees the
// same data as the writes that follow.
bool in_project(Conn& c, long long project_id, long long lead_id) {
  if (lead_id < 0) return false;
  return core::sql::query_value<long long>(c, "SELECT 1 FROM leads WHERE id = ? AND project_id = ?", lead_id,
                                           project_id)
      .has_value();
}

}  // namespace

// Brings a typed number to digits with the country code 55: "(11) 98765-4321" becomes
// "5511987654321". Digits already starting with 55 are kept as they are, and text without digits
// gives an empty string. Length is not judged here; callers refuse results under 12 digits, which
// is 55 plus ten.
std::string normalize_phone(const std::string& typed) {
  const std::string digits = core::digits_only(typed);
  if (digits.empty() || core::starts_with(digits, "55")) return digits;
  return "55" + digits;
}

// Lists the stage names in order of column id, not of board position. The order matters to
// add_lead_by_hand, which falls back to the first name. A project without columns gets the default
// stages.
std::vector<std::string> valid_stages(long long project_id) {
  auto cols = projects::columns(project_id);
  std::sort(cols.begin(), cols.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::vector<std::string> out;
  for (const auto& col : cols) out.push_back(col.name);
  if (out.empty())
    for (const auto& s : projects::_default_stages()) out.emplace_back(s.name);
  return out;
}

bool lead_in_project(long long project_id, long long lead_id) {
  auto c = store::connect();
  return in_project(c, project_id, lead_id);
}

std::optional<long long> move_lead(long long project_id, long long lead_id, const std::string& stage,
                                   const std::string& reason) {
  // move_pipeline is not given the project, so this check is what keeps a caller from moving a
  // lead of another board.
  if (!lead_in_project(project_id, lead_id)) return std::nullopt;
  return move_pipeline(lead_id, stage, reason);
}

// Takes back the newest move only. With event 5 "novo" to "contato" and event 6 "contato" to
// "ganho", undoing 5 is refused, while undoing 6 deletes it and puts the lead back in "contato";
// after that, 5 is the newest and can be undone in turn.
bool undo_move(long long project_id, long long lead_id, long long event_id) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  // The event must belong to the lead, the lead to the project, and the lead must still stand in
  // the stage the event moved it to, so a status changed by other means since then is not
  // overwritten. IS, unlike =, also matches two NULLs.
  const auto from = core::sql::query_one(
      c,
      "SELECT e.from_stage FROM pipeline_events e JOIN leads l ON l.id = e.lead_id"
      " WHERE e.id = ?1 AND e.lead_id = ?2 AND l.project_id = ?3 AND l.status IS e.to_stage"
      " AND e.id = (SELECT MAX(id) FROM pipeline_events WHERE lead_id = ?2)",
      [](SQLite::Statement& q) {
        // There are two levels of optional here: no row means the move cannot be undone, while a
        // row with a NULL from_stage is a valid find and restores a NULL status.
        return q.getColumn(0).isNull() ? std::nullopt : std::optional(q.getColumn(0).getString());
      },
      event_id, lead_id, project_id);
  if (!from) return false;
  core::sql::exec(c, "DELETE FROM pipeline_events WHERE id = ?", event_id);
  core::sql::exec(c, "UPDATE leads SET status = ?, updated_at = ? WHERE id = ?", *from, core::local_iso_now(), lead_id);
  tx.commit();
  return true;
}

// ------------------------------------------------------------------ the board

std::vector<BoardStage> board(long long project_id, const std::vector<std::string>& stages, long long per_stage) {
  auto c = store::connect();
  // Maps each status to its lead count and its sum in cents. One grouped query fills it for the
  // whole board, instead of one count per column.
  std::map<std::string, std::pair<long long, long long>> counts;
  core::sql::query_each(
      c,
      "SELECT status, COUNT(*) AS n, COALESCE(SUM(deal_cents), 0) AS s FROM leads"
      " WHERE project_id = ? AND opt_out = 0 GROUP BY status",
      [&](SQLite::Statement& q) {
        if (!q.getColumn(0).isNull()) counts[q.getColumn(0).getString()] = {q.getColumn(1).getInt64(), q.getColumn(2).getInt64()};
      },
      project_id);
  std::vector<BoardStage> out;
  // The result follows the order of `stages` and has one entry for each, empty or not. Leads whose
  // status is not in the list do not show up.
  for (const auto& stage : stages) {
    BoardStage s;
    s.stage = stage;
    if (auto it = counts.find(stage); it != counts.end()) std::tie(s.count, s.sum_cents) = it->second;
    // An empty column costs no card query, and a filled one loads just its first `per_stage`
    // cards.
    if (s.count > 0) s.cards = core::sql::query_all(c, k_stage_cards, read_lead, project_id, stage, per_stage, 0);
    out.push_back(std::move(s));
  }
  return out;
}

StagePage stage_page(long long project_id, const std::string& stage, const BoardFilter& filter, long long offset,
                     long long limit) {
  auto c = store::connect();
  StagePage page;
  page.offset = offset;
  // Writes into `page` by reference; the returned true only gives query_one a value to hand back.
  auto read_totals = [&](SQLite::Statement& q) {
    page.total = integer(q, "n");
    page.sum_cents = integer(q, "s");
    return true;
  };
  // The unfiltered case has its own shorter SQL, which leaves the index free to serve both filter
  // and order.
  if (filter.empty()) {
    core::sql::query_one(c, k_stage_count, read_totals, project_id, stage);
    page.leads = core::sql::query_all(c, k_stage_cards, read_lead, project_id, stage, limit, offset);
  } else {
    const std::string like = filter.search.empty() ? std::string() : store::like_pattern(filter.search);
    const std::string number = filter.search.empty() ? std::string() : store::phone_pattern(filter.search);
    // The two nulls fill positions 7 and 8, which the count query does not use, so that the phone
    // pattern lands on ?9 as in the cards query. An unset owner arrives as NULL and switches that
    // condition off.
    core::sql::query_one(c, k_filter_count, read_totals, project_id, stage, like, filter.owner_id, filter.source,
                         filter.stale_days, nullptr, nullptr, number);
    page.leads = core::sql::query_all(c, k_filter_cards, read_lead, project_id, stage, like, filter.owner_id,
                                      filter.source, filter.stale_days, limit, offset, number);
  }
  return page;
}

// ------------------------------------------------------------------ changes

namespace {

// The lead holding the number in either spelling (the exact one first) that the project
// may take: one of the project's company first, then, within company_and_unowned, one of no
// company.
std::optional<long long> holder_of(Conn& c, long long project_id, const std::string& phone, LeadReach reach) {
  // An SQL expression for the company of the project bound as ?2. It is pasted into the query
  // twice, once to filter and once to rank.
  const std::string company = store::lead_company_of("?2");
  auto find = [&](const std::string& p) {
    // The comparison in ORDER BY gives 1 for a lead of the project's own company and 0 for an
    // unowned one, so DESC puts the company's lead first; the lowest id settles the rest.
    return core::sql::query_value<long long>(
        c,
        "SELECT id FROM leads WHERE phone = ?1 AND (company_id = " + company + " OR (?3 = 1 AND company_id = 0))"
        " ORDER BY company_id = " + company + " DESC, id LIMIT 1",
        p, project_id, reach == LeadReach::company_and_unowned ? 1 : 0);
  };
  // The exact spelling is tried fully before the other one, so an unowned lead with the exact
  // number wins over a company lead stored in the other spelling.
  auto hit = find(phone);
  if (hit) return hit;
  const std::string other = other_spelling(phone);
  if (other.empty()) return std::nullopt;
  return find(other);
}

}  // namespace

// Tells what is already known of a typed number before it is added. It uses the same normalization
// and lookup as add_lead_by_hand, so with the same reach both find the same lead. A number that is
// too short gives none, just like an unknown one.
std::optional<KnownLead> existing_lead(long long project_id, const std::string& typed_phone, LeadReach reach) {
  const std::string phone = normalize_phone(typed_phone);
  if (phone.size() < 12) return std::nullopt;
  auto c = store::connect();
  const auto h = holder_of(c, project_id, phone, reach);
  if (!h) return std::nullopt;
  auto known = core::sql::query_one(
      c,
      "SELECT l.id AS id, COALESCE(l.name, '') AS name, l.phone AS phone, COALESCE(l.status, '') AS status,"
      " l.project_id AS project_id, COALESCE(p.name, '') AS project_name,"
      " (SELECT k.label FROM kanban_columns k WHERE k.project_id = l.project_id AND k.name = l.status) AS label"
      " FROM leads l LEFT JOIN crm_projects p ON p.id = l.project_id WHERE l.id = ?",
      [](SQLite::Statement& q) {
        KnownLead k{integer(q, "id"), text(q, "name"), text(q, "phone"), text(q, "status"), text(q, "label"),
                    core::sql::optional_integer(q, "project_id"), text(q, "project_name")};
        return k;
      },
      *h);
  // The project may have no column for the status, or one without a label. The raw status is then
  // the label, unless a default stage of that name offers a better one.
  if (known && known->stage_label.empty()) {
    known->stage_label = known->status;
    for (const auto& s : projects::_default_stages())
      if (s.name == known->status) known->stage_label = s.label;
  }
  return known;
}

// Adds a lead or, when the number is already held within `reach`, moves that lead to this project
// and stage. The result says which of the two happened, and `lead_id`, when given, receives the id
// in both cases.
Added add_lead_by_hand(long long project_id, const ManualLead& lead, long long* lead_id, LeadReach reach) {
  const std::string phone = normalize_phone(lead.phone);
  if (phone.size() < 12) return Added::invalid_phone;
  std::string name = core::trim(lead.name);
  // Remembered before the phone stands in for a missing name, so that a rename never replaces a
  // stored name with the number.
  const bool typed_name = !name.empty();
  if (name.empty()) name = phone;
  const auto stages = valid_stages(project_id);
  // An unknown or empty stage does not fail the call; the lead goes to the first valid stage.
  const std::string stage =
      std::find(stages.begin(), stages.end(), lead.stage) != stages.end() ? lead.stage : stages.front();

  auto c = store::connect();
  core::sql::Tx tx(c);
  const auto existing = holder_of(c, project_id, phone, reach);
  if (existing) {
    // One number is one lead of the company: it comes over to this board, keeping its
    // name and history.
    core::sql::exec(c, "UPDATE leads SET project_id = ?, status = ? WHERE id = ?", project_id, stage, *existing);
    if (lead.rename && typed_name) core::sql::exec(c, "UPDATE leads SET name = ? WHERE id = ?", name, *existing);
  } else {
    core::sql::exec(c,
                    "INSERT INTO leads (phone, name, source, project_id, status, opt_out, created_at, updated_at,"
                    " company_id) VALUES (?1, ?3, ?4, ?2, ?5, 0, datetime('now'), datetime('now'), " +
                        store::lead_company_of("?2") + ")",
                    phone, project_id, name, lead.source, stage);
  }
  // The last row id belongs to this connection and is meaningful only after the INSERT branch; a
  // moved lead keeps its own id.
  if (lead_id) *lead_id = existing ? *existing : c->getLastInsertRowid();
  tx.commit();
  return existing ? Added::moved : Added::added;
}

// An empty name or phone leaves the stored value alone, and at least one of them must be given.
// The source is different: it is written as given, so an empty one clears it.
Edited edit_lead(long long project_id, long long lead_id, const LeadEdit& edit, LeadReach reach) {
  const std::string name = core::trim(edit.name);
  const std::string source = core::trim(edit.source);
  const std::string phone = normalize_phone(edit.phone);
  if (name.empty() && phone.empty()) return Edited::nothing_given;
  if (!phone.empty() && phone.size() < 12) return Edited::invalid_phone;
  auto c = store::connect();
  if (!in_project(c, project_id, lead_id)) return Edited::not_found;
  core::sql::Tx tx(c);
  // Looks for another lead with the number in the edited lead's own company, and among unowned
  // leads too when `reach` includes them. Excluding the lead's own id lets a form be saved with
  // its number unchanged.
  if (!phone.empty() &&
      core::sql::query_value<long long>(c,
                                        "SELECT 1 FROM leads WHERE phone = ?1 AND id <> ?2 AND (company_id ="
                                        " (SELECT company_id FROM leads WHERE id = ?2) OR (?3 = 1 AND company_id = 0))",
                                        phone, lead_id, reach == LeadReach::company_and_unowned ? 1 : 0))
    return Edited::phone_taken;
  try {
    core::sql::exec(c,
                    "UPDATE leads SET name = CASE WHEN ?1 <> '' THEN ?1 ELSE name END,"
                    " phone = CASE WHEN ?2 <> '' THEN ?2 ELSE phone END,"
                    " source = ?3, updated_at = datetime('now') WHERE id = ?4",
                    name, phone, source, lead_id);
    tx.commit();
  } catch (const std::exception& e) {
    // Another connection can still take the number between the check and the write.
    if (core::sql::is_constraint_error(e)) throw store::Error(store::Error::Kind::conflict, k_phone_taken, e.what());
    // Other failures go up unchanged, so a locked database is not reported as a duplicate number.
    throw;
  }
  return Edited::saved;
}

bool delete_lead(long long project_id, long long lead_id) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  if (!in_project(c, project_id, lead_id)) return false;
  // Its messages first (inbox, then touches), then every other row that points at it
  // (stage history, conversations, follow-ups, and any table added later), so that the
  // store's foreign keys never refuse the delete halfway.
  std::vector<store::ForeignKey> refs = {{"inbox", "lead_id"}, {"touches", "lead_id"}};
  // inbox and touches are excluded because they are already at the head of the list, and leads
  // because its row is deleted last.
  for (auto& fk : store::references_to(c, "leads", {"inbox", "touches", "leads"})) refs.push_back(fk);
  // Table and column names cannot be bound as parameters, so they are quoted into the SQL; the
  // lead id is bound.
  for (const auto& [table, col] : refs)
    core::sql::exec(c, "DELETE FROM " + store::quote_ident(table) + " WHERE " + store::quote_ident(col) + " = ?",
                    lead_id);
  core::sql::exec(c, "DELETE FROM leads WHERE id = ?", lead_id);
  tx.commit();
  return true;
}

// Gives the project the leads that have none, and returns how many. Opted-out leads stay out, and
// so does a lead whose number the project's company already holds, which would otherwise put the
// same number there twice.
int adopt_leads_without_project(long long project_id) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  const int n = core::sql::exec(
      c,
      "UPDATE leads SET project_id = ?1 WHERE (project_id IS NULL OR project_id = '') AND opt_out = 0"
      " AND NOT EXISTS (SELECT 1 FROM leads o WHERE o.phone = leads.phone AND o.company_id = " +
          store::lead_company_of("?1") + ")",
      project_id);
  tx.commit();
  return n;
}

// ------------------------------------------------------------------ deals and notes

core::Result<long long> parse_deal_value(const std::string& typed) {
  using R = core::Result<long long>;
  // Worked example: "R$ 1.234,56" loses its prefix, splits into "1.234" and "56", the groups join
  // to "1234", and the result is 1234 * 100 + 56 = 123456 cents.
  std::string v = core::trim(typed);
  if (core::starts_with(v, "R$")) v = core::trim(v.substr(2));
  const char* k_form = "Valor inválido: digite no formato 1.234,56.";
  if (v.empty()) return R::fail(k_form);
  if (v[0] == '-') return R::fail("O valor não pode ser negativo.");
  // Whole part: plain digits, or groups of three after dots ("1.234.567"); then an
  // optional comma with one or two digits. Anything else (1,234.56, 1e9, 1.5) is refused.
  const size_t comma = v.find(',');
  const std::string whole = v.substr(0, comma);
  const std::string frac = comma == std::string::npos ? "" : v.substr(comma + 1);
  // A comma promises decimals, so "12," is refused, as are ",50" and "1,234".
  if (whole.empty() || (comma != std::string::npos && (frac.empty() || frac.size() > 2))) return R::fail(k_form);
  for (char ch : frac)
    if (ch < '0' || ch > '9') return R::fail(k_form);
  std::string digits;
  const auto groups = core::split(whole, '.');
  for (size_t i = 0; i < groups.size(); ++i) {
    const auto& g = groups[i];
    // A lone group may have any length, so "1234567" passes. With dots, the first group has one to
    // three digits and the others exactly three: "1.5" and "1234.567" fail.
    if (g.empty() || (groups.size() > 1 && (i == 0 ? g.size() > 3 : g.size() != 3))) return R::fail(k_form);
    for (char ch : g)
      if (ch < '0' || ch > '9') return R::fail(k_form);
    digits += g;
  }
  while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
  // Leading zeros are gone by now, so they do not count toward the limit. Twelve digits times 100
  // stay far inside a 64-bit integer.
  if (digits.size() > 12) return R::fail("Valor alto demais: o máximo é R$ 999.999.999.999,99.");
  long long reais = 0;
  core::parse_long(digits, reais);
  // A single decimal means tenths: "12,5" gives 50 cents, not 5.
  const long long cents = frac.empty() ? 0 : frac.size() == 1 ? (frac[0] - '0') * 10 : std::stoll(frac);
  return R::ok(reais * 100 + cents);
}

// Offers the active users of the project's company, by the same rule set_deal_fields checks an
// owner with; change both together. A missing company counts as 1 on either side, and an unknown
// project gives an empty list.
std::vector<Member> owner_choices(long long project_id) {
  auto c = store::connect();
  return core::sql::query_all(
      c,
      "SELECT id, name FROM crm_users WHERE active = 1 AND COALESCE(company_id, 1) ="
      " (SELECT COALESCE(company_id, 1) FROM crm_projects WHERE id = ?) ORDER BY name COLLATE NOCASE, id",
      [](SQLite::Statement& q) { return Member{integer(q, "id"), text(q, "name")}; }, project_id);
}

FieldsSaved set_deal_fields(long long project_id, long long lead_id, const DealFields& fields) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  if (!in_project(c, project_id, lead_id)) return FieldsSaved::not_found;
  // The outer optional says whether the owner is to change, the inner one to whom; an empty inner
  // value clears the owner and needs no check. The test comes before both updates, so a refused
  // owner leaves the deal value untouched too.
  if (fields.owner_id && *fields.owner_id &&
      !core::sql::query_value<long long>(
          c,
          "SELECT 1 FROM crm_users WHERE id = ? AND active = 1 AND COALESCE(company_id, 1) ="
          " (SELECT COALESCE(company_id, 1) FROM crm_projects WHERE id = ?)",
          **fields.owner_id, project_id))
    return FieldsSaved::bad_owner;
  if (fields.deal_cents) core::sql::exec(c, "UPDATE leads SET deal_cents = ? WHERE id = ?", *fields.deal_cents, lead_id);
  if (fields.owner_id) core::sql::exec(c, "UPDATE leads SET owner_id = ? WHERE id = ?", *fields.owner_id, lead_id);
  tx.commit();
  return FieldsSaved::saved;
}

namespace {

Note read_note(SQLite::Statement& q) {
  return Note{integer(q, "id"), core::sql::optional_integer(q, "author_id"), text(q, "author_name"), text(q, "body"),
              text(q, "created_at")};
}

std::vector<Note> read_notes(Conn& c, long long lead_id) {
  return core::sql::query_all(c, "SELECT * FROM lead_notes WHERE lead_id = ? ORDER BY id DESC", read_note, lead_id);
}

}  // namespace

// None means the lead is not in the project; a lead without notes gives an empty list.
std::optional<std::vector<Note>> notes(long long project_id, long long lead_id) {
  auto c = store::connect();
  if (!in_project(c, project_id, lead_id)) return std::nullopt;
  return read_notes(c, lead_id);
}

std::optional<Note> add_note(long long project_id, long long lead_id, std::optional<long long> author_id,
                             const std::string& author_name, const std::string& body) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  if (!in_project(c, project_id, lead_id)) return std::nullopt;
  core::sql::exec(c, "INSERT INTO lead_notes (lead_id, author_id, author_name, body) VALUES (?, ?, ?, ?)", lead_id,
                  author_id, author_name, body);
  const long long id = c->getLastInsertRowid();
  tx.commit();
  // Read back from the table because created_at is not among the inserted values, and the caller
  // gets the note as later listings show it.
  return core::sql::query_one(c, "SELECT * FROM lead_notes WHERE id = ?", read_note, id);
}

std::optional<LeadDetail> lead_detail(long long project_id, long long lead_id) {
  auto c = store::connect();
  auto lead = core::sql::query_one(c, k_card_select + "FROM leads WHERE id = ?1 AND project_id = ?2", read_lead,
                                   lead_id, project_id);
  if (!lead) return std::nullopt;
  LeadDetail d;
  d.lead = *lead;
  // Newest first and capped at 200, so a lead moved very often does not make the page grow without
  // bound.
  d.history = core::sql::query_all(
      c,
      "SELECT COALESCE(from_stage, '') AS from_stage, COALESCE(to_stage, '') AS to_stage,"
      " COALESCE(reason, '') AS reason, created_at FROM pipeline_events WHERE lead_id = ? ORDER BY id DESC LIMIT 200",
      [](SQLite::Statement& q) {
        return StageEvent{text(q, "from_stage"), text(q, "to_stage"), text(q, "reason"), text(q, "created_at")};
      },
      lead_id);
  d.notes = read_notes(c, lead_id);
  return d;
}

std::vector<std::string> board_sources(long long project_id) {
  auto c = store::connect();
  // With the sources "ads" and "site" the steps give "ads", "site", then NULL, which ends the
  // recursion and is filtered out. Starting from > '' leaves out empty and NULL sources.
  return core::sql::query_all(
      c,
      // The next source after the last one, 50 times: each a probe of idx_leads_sources,
      // where a DISTINCT read every lead of the project (18 ms at 100,000).
      "WITH RECURSIVE s(v) AS ("
      " SELECT (SELECT MIN(source) FROM leads WHERE project_id = ?1 AND opt_out = 0 AND source > '')"
      " UNION ALL SELECT (SELECT MIN(source) FROM leads WHERE project_id = ?1 AND opt_out = 0 AND source > s.v)"
      " FROM s WHERE s.v IS NOT NULL LIMIT 51)"
      " SELECT v AS source FROM s WHERE v IS NOT NULL LIMIT 50",
      [](SQLite::Statement& q) { return text(q, "source"); }, project_id);
}

// ------------------------------------------------------------------ report

Report project_report(long long project_id) {
  const auto cols = projects::_get_or_seed_columns(project_id);
  auto c = store::connect();
  Report r;
  // Follows the order of the project's columns and keeps those with no leads, at 0. Opted-out
  // leads are counted here, unlike on the board, so the two numbers can differ.
  for (const auto& col : cols) {
    r.pipeline.emplace_back(col.name, core::sql::query_value<long long>(
                                          c, "SELECT COUNT(*) FROM leads WHERE project_id = ? AND status = ?",
                                          project_id, col.name)
                                          .value_or(0));
  }
  // Counts inbox messages, not leads: one lead with three messages of an intent adds three. The
  // eight most frequent are kept, with ties in name order.
  r.intents = core::sql::query_all(
      c,
      "SELECT i.intent AS intent, COUNT(*) AS n FROM inbox i JOIN leads l ON l.id = i.lead_id"
      " WHERE l.project_id = ? AND i.intent IS NOT NULL AND i.intent <> ''"
      " GROUP BY i.intent ORDER BY n DESC, i.intent LIMIT 8",
      [](SQLite::Statement& q) { return IntentCount{text(q, "intent"), integer(q, "n")}; }, project_id);
  return r;
}

}  // namespace db
