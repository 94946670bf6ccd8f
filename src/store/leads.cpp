#include "store/leads.h"

#include <algorithm>
#include <map>

#include "core/sqlite.h"
#include "core/text.h"
#include "store/db.h"
#include "store/error.h"
#include "store/projects.h"
#include "store/schema.h"

namespace db {
namespace {

using core::sql::Conn;
using core::sql::integer;
using core::sql::text;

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
  return l;
}

// The board's order. The index idx_leads_board (project_id, status, opt_out, updated_at)
// serves the filter and this order, so a long column is read without sorting.
constexpr const char* k_stage_from = "FROM leads WHERE project_id = ?1 AND status = ?2 AND opt_out = 0";
const std::string k_stage_cards =
    std::string("SELECT * ") + k_stage_from + " ORDER BY updated_at DESC, id DESC LIMIT ?3 OFFSET ?4";
const std::string k_stage_count = std::string("SELECT COUNT(*) ") + k_stage_from;
// With a search the text is ?3, so the page's bounds move to ?4 and ?5.
const std::string k_search_from = std::string(k_stage_from) +
                                  " AND (lower(COALESCE(name, '')) LIKE ?3 ESCAPE '\\' OR phone LIKE ?3 ESCAPE '\\')";
const std::string k_search_cards =
    "SELECT * " + k_search_from + " ORDER BY updated_at DESC, id DESC LIMIT ?4 OFFSET ?5";
const std::string k_search_count = "SELECT COUNT(*) " + k_search_from;

// `search` as a LIKE pattern that matches it literally anywhere.
std::string like_pattern(const std::string& search) {
  std::string esc;
  for (char ch : core::unicode_lower(search)) {
    if (ch == '%' || ch == '_' || ch == '\\') esc += '\\';
    esc += ch;
  }
  return "%" + esc + "%";
}

bool in_project(Conn& c, long long project_id, long long lead_id) {
  if (lead_id < 0) return false;
  return core::sql::query_value<long long>(c, "SELECT 1 FROM leads WHERE id = ? AND project_id = ?", lead_id,
                                           project_id)
      .has_value();
}

}  // namespace

std::string normalize_phone(const std::string& typed) {
  const std::string digits = core::digits_only(typed);
  if (digits.empty() || core::starts_with(digits, "55")) return digits;
  return "55" + digits;
}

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

bool move_lead(long long project_id, long long lead_id, const std::string& stage, const std::string& reason) {
  if (!lead_in_project(project_id, lead_id)) return false;
  move_pipeline(lead_id, stage, reason);
  return true;
}

// ------------------------------------------------------------------ the board

std::vector<BoardStage> board(long long project_id, const std::vector<std::string>& stages, long long per_stage) {
  auto c = store::connect();
  std::map<std::string, long long> counts;
  core::sql::query_each(
      c, "SELECT status, COUNT(*) AS n FROM leads WHERE project_id = ? AND opt_out = 0 GROUP BY status",
      [&](SQLite::Statement& q) {
        if (!q.getColumn(0).isNull()) counts[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
      },
      project_id);
  std::vector<BoardStage> out;
  for (const auto& stage : stages) {
    BoardStage s;
    s.stage = stage;
    if (auto it = counts.find(stage); it != counts.end()) s.count = it->second;
    if (s.count > 0) s.cards = core::sql::query_all(c, k_stage_cards, read_lead, project_id, stage, per_stage, 0);
    out.push_back(std::move(s));
  }
  return out;
}

StagePage stage_page(long long project_id, const std::string& stage, const std::string& search, long long offset,
                     long long limit) {
  auto c = store::connect();
  StagePage page;
  page.offset = offset;
  if (search.empty()) {
    page.total = core::sql::query_value<long long>(c, k_stage_count, project_id, stage).value_or(0);
    page.leads = core::sql::query_all(c, k_stage_cards, read_lead, project_id, stage, limit, offset);
  } else {
    const std::string like = like_pattern(search);
    page.total = core::sql::query_value<long long>(c, k_search_count, project_id, stage, like).value_or(0);
    page.leads = core::sql::query_all(c, k_search_cards, read_lead, project_id, stage, like, limit, offset);
  }
  return page;
}

// ------------------------------------------------------------------ changes

Added add_lead_by_hand(long long project_id, const ManualLead& lead) {
  const std::string phone = normalize_phone(lead.phone);
  if (phone.size() < 12) return Added::invalid_phone;
  std::string name = core::trim(lead.name);
  if (name.empty()) name = phone;
  const auto stages = valid_stages(project_id);
  const std::string stage =
      std::find(stages.begin(), stages.end(), lead.stage) != stages.end() ? lead.stage : stages.front();

  auto c = store::connect();
  core::sql::Tx tx(c);
  struct Known {
    long long id = 0;
    bool other_company = false;
  };
  // A lead whose project belongs to another company stays where it is; one without a
  // project, or whose project is gone, may be taken by anyone.
  auto existing = core::sql::query_one(
      c,
      "SELECT l.id AS id, (p.id IS NOT NULL AND COALESCE(p.company_id, 1) <>"
      " COALESCE((SELECT company_id FROM crm_projects WHERE id = ?2), 1)) AS other"
      " FROM leads l LEFT JOIN crm_projects p ON p.id = l.project_id WHERE l.phone = ?1",
      [](SQLite::Statement& q) { return Known{integer(q, "id"), integer(q, "other") != 0}; }, phone, project_id);
  if (existing && existing->other_company) return Added::other_company;
  if (existing) {
    // One number is one lead: it comes over to this board, keeping its name and history.
    core::sql::exec(c, "UPDATE leads SET project_id = ?, status = ? WHERE id = ?", project_id, stage,
                    existing->id);
  } else {
    core::sql::exec(c,
                    "INSERT INTO leads (phone, name, source, project_id, status, opt_out, created_at, updated_at)"
                    " VALUES (?, ?, ?, ?, ?, 0, datetime('now'), datetime('now'))",
                    phone, name, lead.source, project_id, stage);
  }
  tx.commit();
  return existing ? Added::moved : Added::added;
}

Edited edit_lead(long long project_id, long long lead_id, const LeadEdit& edit) {
  const std::string name = core::trim(edit.name);
  const std::string source = core::trim(edit.source);
  const std::string phone = normalize_phone(edit.phone);
  if (name.empty() && phone.empty()) return Edited::nothing_given;
  if (!phone.empty() && phone.size() < 12) return Edited::invalid_phone;
  auto c = store::connect();
  if (!in_project(c, project_id, lead_id)) return Edited::not_found;
  core::sql::Tx tx(c);
  if (!phone.empty() &&
      core::sql::query_value<long long>(c, "SELECT 1 FROM leads WHERE phone = ? AND id <> ?", phone, lead_id))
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
  for (auto& fk : store::references_to(c, "leads", {"inbox", "touches", "leads"})) refs.push_back(fk);
  for (const auto& [table, col] : refs)
    core::sql::exec(c, "DELETE FROM " + store::quote_ident(table) + " WHERE " + store::quote_ident(col) + " = ?",
                    lead_id);
  core::sql::exec(c, "DELETE FROM leads WHERE id = ?", lead_id);
  tx.commit();
  return true;
}

int adopt_leads_without_project(long long project_id) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  const int n = core::sql::exec(
      c, "UPDATE leads SET project_id = ? WHERE (project_id IS NULL OR project_id = '') AND opt_out = 0", project_id);
  tx.commit();
  return n;
}

// ------------------------------------------------------------------ report

Report project_report(long long project_id) {
  const auto cols = projects::_get_or_seed_columns(project_id);
  auto c = store::connect();
  Report r;
  for (const auto& col : cols) {
    r.pipeline.emplace_back(col.name, core::sql::query_value<long long>(
                                          c, "SELECT COUNT(*) FROM leads WHERE project_id = ? AND status = ?",
                                          project_id, col.name)
                                          .value_or(0));
  }
  r.intents = core::sql::query_all(
      c,
      "SELECT i.intent AS intent, COUNT(*) AS n FROM inbox i JOIN leads l ON l.id = i.lead_id"
      " WHERE l.project_id = ? AND i.intent IS NOT NULL AND i.intent <> ''"
      " GROUP BY i.intent ORDER BY n DESC, i.intent LIMIT 8",
      [](SQLite::Statement& q) { return IntentCount{text(q, "intent"), integer(q, "n")}; }, project_id);
  return r;
}

}  // namespace db
