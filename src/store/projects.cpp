/*
 * Reads and edits projects, their members, join requests and kanban columns, with a separate store
 * connection for each call that touches the database. Rows become structs through shared readers
 * that pick columns by name, and writes run inside a transaction that takes effect only at its
 * commit. A lead belongs to a column by text alone: leads.status holds the column's name key, not
 * its id or label. That is why removing a column first looks at the leads in it, and why editing
 * one leaves the key as it is.
 */
#include "store/projects.h"

#include <set>

#include <fmt/format.h>

#include "core/sqlite.h"
#include "core/text.h"
#include "store/error.h"
#include "store/schema.h"

namespace projects {
namespace {

using core::sql::Conn;
using core::sql::integer;
using core::sql::optional_integer;
using core::sql::text;

// Every query read through here must supply a company_name column besides those of crm_projects:
// the joined name, or '' under that alias when no company is looked up.
Project read_project(SQLite::Statement& q) {
  Project p;
  p.id = integer(q, "id");
  p.name = text(q, "name");
  p.client_name = text(q, "client_name");
  p.client_phone = text(q, "client_phone");
  p.description = text(q, "description");
  p.status = text(q, "status");
  p.instance = text(q, "instance");
  p.owner_id = optional_integer(q, "owner_id");
  p.company_id = optional_integer(q, "company_id");
  p.created_at = text(q, "created_at");
  p.updated_at = text(q, "updated_at");
  p.agent_id = optional_integer(q, "agent_id");
  p.agent_mode = text(q, "agent_mode");
  p.cac_value = core::sql::real(q, "cac_value");
  p.ticket_medio = core::sql::real(q, "ticket_medio");
  p.wa_provider = text(q, "wa_provider");
  p.company_name = text(q, "company_name");
  return p;
}

Column read_column(SQLite::Statement& q) {
  Column c;
  c.id = integer(q, "id");
  c.project_id = integer(q, "project_id");
  c.name = text(q, "name");
  c.label = text(q, "label");
  c.color = text(q, "color");
  c.position = integer(q, "position");
  c.created_at = text(q, "created_at");
  return c;
}

// Two columns may share a position, since nothing here keeps positions distinct; the id then
// decides, so the order stays stable between reads.
constexpr const char* k_columns_sql = "SELECT * FROM kanban_columns WHERE project_id = ? ORDER BY position, id";

std::vector<Column> read_columns(Conn& c, long long project_id) {
  return core::sql::query_all(c, k_columns_sql, read_column, project_id);
}

// The project id is part of the match, so a column of another project reads as absent. The edit
// and delete functions rely on this as their check that the column belongs to the project.
std::optional<Column> read_column_by_id(Conn& c, long long project_id, long long column_id) {
  return core::sql::query_one(c, "SELECT * FROM kanban_columns WHERE id = ? AND project_id = ?", read_column,
                              column_id, project_id);
}

// Leads of the project in the stage, opted-out ones included: they hold the column too.
long long leads_in_stage(Conn& c, long long project_id, const std::string& stage) {
  // The stage is the column's name key, not its label; passing a label would usually count
  // nothing.
  return core::sql::query_value<long long>(c, "SELECT COUNT(*) FROM leads WHERE project_id = ? AND status = ?",
                                           project_id, stage)
      .value_or(0);
}

// Takes the caller's connection so that create_first can look inside its own open transaction.
std::optional<long long> smallest_id(Conn& c) {
  return core::sql::query_value<long long>(c, "SELECT id FROM crm_projects ORDER BY id LIMIT 1");
}

// Writes two rows and opens no transaction itself: the caller must hold one, so that a project
// never appears without its owner's membership. That membership matters because get_user_projects
// lists by it, not by owner_id.
long long insert_project(Conn& c, const NewProject& p) {
  core::sql::exec(c,
                  "INSERT INTO crm_projects (name, client_name, description, owner_id, company_id)"
                  " VALUES (?, ?, ?, ?, ?)",
                  p.name, p.client_name, p.description, p.owner_id, p.company_id);
  // Has to be read before the membership insert, which would replace the last row id.
  const long long id = c->getLastInsertRowid();
  core::sql::exec(c, "INSERT OR IGNORE INTO crm_project_members (project_id, user_id, role) VALUES (?, ?, 'admin')",
                  id, p.owner_id);
  return id;
}

}  // namespace

// The order is the order on the board, as seeding numbers the stages from 0 (novo) to 7 (perdido).
// The keys ganho and perdido are also spelled out in the SQL of lead_counts, so changing them here
// alone would break those counts.
const std::vector<DefaultStage>& _default_stages() {
  static const std::vector<DefaultStage> stages = {
      {"novo", "Novo", "#8a8078"},          {"mql", "MQL", "#3b82f6"},
      {"sql", "SQL", "#8b5cf6"},            {"em_conversa", "Em Conversa", "#10b981"},
      {"proposta", "Proposta", "#f59e0b"},  {"negociacao", "Negociação", "#f97316"},
      {"ganho", "Ganho", "#00a846"},        {"perdido", "Perdido", "#ef4444"},
  };
  return stages;
}

// Turns a label into the key stored in leads.status: lowercased, with each character outside a-z,
// 0-9 and underscore replaced by one underscore, up to 32 characters. "Em Conversa" gives
// em_conversa, and "Negociação" gives negocia__o, one underscore each for ç and ã. Different
// labels can meet in one key ("A-B" and "A B" both give a_b), which add_column reports as taken.
// An empty label gives an empty key.
std::string column_key(const std::string& label) {
  std::string lower = core::unicode_lower(label);
  std::string key;
  size_t chars = 0;
  for (size_t i = 0; i < lower.size() && chars < 32; ++chars) {
    unsigned char ch = static_cast<unsigned char>(lower[i]);
    // The length of the UTF-8 character, from its lead byte: ç starts with 0xC3, and 0xC3 >> 5 is
    // 6, so two bytes. A stray continuation byte counts as one, so the loop still advances.
    size_t step = ch < 0x80 ? 1 : (ch >> 5) == 6 ? 2 : (ch >> 4) == 14 ? 3 : (ch >> 3) == 30 ? 4 : 1;
    bool keep = step == 1 && ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_');
    key += keep ? static_cast<char>(ch) : '_';
    i += step;
  }
  return key;
}

// ------------------------------------------------------------------ projects

std::optional<Project> find(long long project_id) {
  auto c = store::connect();
  return core::sql::query_one(c, "SELECT *, '' AS company_name FROM crm_projects WHERE id = ?", read_project,
                              project_id);
}

// A superadmin gets every project, and user_id and company_id are then ignored; the left join
// keeps projects that have no company. Anyone else needs both a membership and a matching company,
// so a membership in another company's project, or in one without a company, lists nothing.
std::vector<Project> get_user_projects(long long user_id, const std::string& role, long long company_id) {
  auto c = store::connect();
  if (role == "superadmin") {
    return core::sql::query_all(c,
                                "SELECT p.*, COALESCE(co.name, '') AS company_name FROM crm_projects p"
                                " LEFT JOIN companies co ON co.id = p.company_id ORDER BY p.updated_at DESC, p.id DESC",
                                read_project);
  }
  return core::sql::query_all(c,
                              "SELECT p.*, '' AS company_name FROM crm_projects p"
                              " JOIN crm_project_members m ON m.project_id = p.id"
                              " WHERE m.user_id = ? AND p.company_id = ? ORDER BY p.updated_at DESC, p.id DESC",
                              read_project, user_id, company_id);
}

// Looks only at the membership row: neither its role nor the project's company is considered, and
// a superadmin gets no special treatment.
bool is_member(long long project_id, long long user_id) {
  auto c = store::connect();
  return core::sql::query_value<long long>(c, "SELECT 1 FROM crm_project_members WHERE project_id = ? AND user_id = ?",
                                           project_id, user_id)
      .has_value();
}

long long create(const NewProject& project) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  const long long id = insert_project(c, project);
  tx.commit();
  return id;
}

std::optional<long long> smallest_id() {
  auto c = store::connect();
  return core::sql::query_value<long long>(c, "SELECT id FROM crm_projects ORDER BY id LIMIT 1");
}

// The lookup and the insert share one transaction. When a project exists its smallest id comes
// back with false, and leaving without a commit loses nothing because nothing was written.
FirstProject create_first(const NewProject& project) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  if (auto id = smallest_id(c)) return {*id, false};
  const long long id = insert_project(c, project);
  tx.commit();
  return {id, true};
}

// Won leads count even when opted out, unlike the other two figures. With leads novo, ganho, ganho
// (opted out) and one with a null status, lead_count is 3, ganho_count 2 and active_count 2 (novo
// and the null one). Each requested id gets an entry; the outer COALESCE turns the null sum of a
// project without leads into 0.
std::map<long long, LeadCounts> lead_counts(const std::vector<long long>& project_ids) {
  std::map<long long, LeadCounts> out;
  if (project_ids.empty()) return out;
  auto c = store::connect();
  for (long long id : project_ids) {
    auto counts = core::sql::query_one(
        c,
        "SELECT COALESCE(SUM(opt_out = 0), 0) AS lead_count, COALESCE(SUM(status = 'ganho'), 0) AS ganho_count,"
        " COALESCE(SUM(COALESCE(status, '') NOT IN ('ganho', 'perdido') AND opt_out = 0), 0) AS active_count"
        " FROM leads WHERE project_id = ?",
        [](SQLite::Statement& q) {
          return LeadCounts{integer(q, "lead_count"), integer(q, "ganho_count"), integer(q, "active_count")};
        },
        id);
    out[id] = counts.value_or(LeadCounts{});
  }
  return out;
}

// The company is the project's, not the requester's. A request whose user row is gone is still
// listed, with empty name and email.
std::vector<JoinRequest> pending_join_requests(long long company_id) {
  auto c = store::connect();
  return core::sql::query_all(
      c,
      "SELECT r.id, r.project_id, r.user_id, r.created_at, COALESCE(r.message, '') AS message,"
      " COALESCE(u.name, '') AS user_name, COALESCE(u.email, '') AS user_email, p.name AS project_name"
      " FROM project_join_requests r JOIN crm_projects p ON p.id = r.project_id"
      " LEFT JOIN crm_users u ON u.id = r.user_id"
      " WHERE r.status = 'pending' AND p.company_id = ? ORDER BY r.created_at DESC, r.id DESC",
      [](SQLite::Statement& q) {
        JoinRequest r;
        r.id = integer(q, "id");
        r.project_id = integer(q, "project_id");
        r.user_id = integer(q, "user_id");
        r.created_at = text(q, "created_at");
        r.message = text(q, "message");
        r.user_name = text(q, "user_name");
        r.user_email = text(q, "user_email");
        r.project_name = text(q, "project_name");
        return r;
      },
      company_id);
}

void delete_project(long long project_id) {
  auto c = store::connect();
  try {
    core::sql::Tx tx(c);
    // First every row that points at one of the project's leads or at the project itself
    // (messages, history, follow-ups, join requests, clone settings and knowledge), found in
    // the schema so that a table added later goes too...
    for (const auto& [table, col] : store::references_to(c, "leads", {"leads"}))
      core::sql::exec(c,
                      "DELETE FROM " + store::quote_ident(table) + " WHERE " + store::quote_ident(col) +
                          " IN (SELECT id FROM leads WHERE project_id = ?)",
                      project_id);
    // The tables deleted by hand below, passed to the lookup so that the sweep leaves them for
    // that fixed order. leads in particular must outlast the first loop, whose subquery finds the
    // dependent rows through it.
    const std::set<std::string> own = {"kanban_columns", "crm_project_instances", "crm_project_members", "leads",
                                       "crm_projects"};
    // Table and column names cannot be bound as parameters, so they are quoted into the text; the
    // project id is still bound.
    for (const auto& [table, col] : store::references_to(c, "crm_projects", own))
      core::sql::exec(c, "DELETE FROM " + store::quote_ident(table) + " WHERE " + store::quote_ident(col) + " = ?",
                      project_id);
    // ...then the project's own rows, in this order.
    for (const char* sql : {"DELETE FROM kanban_columns WHERE project_id = ?",
                            "DELETE FROM crm_project_instances WHERE project_id = ?",
                            "DELETE FROM crm_project_members WHERE project_id = ?",
                            "DELETE FROM leads WHERE project_id = ?", "DELETE FROM crm_projects WHERE id = ?"})
      core::sql::exec(c, sql, project_id);
    tx.commit();
  } catch (const std::exception& e) {
    throw store::Error(store::Error::Kind::failed,
                       "Não foi possível excluir o projeto. Nada foi removido; tente novamente.",
                       fmt::format("exclusão do projeto {} falhou: {}", project_id, e.what()));
  }
}

// Gives 7 when the query yields no value, as for an unknown project.
long long stale_days(long long project_id) {
  auto c = store::connect();
  return core::sql::query_value<long long>(c, "SELECT stale_days FROM crm_projects WHERE id = ?", project_id)
      .value_or(7);
}

// Stores the number as given, so any range check is the caller's. An unknown project updates no
// row and raises no error.
void set_stale_days(long long project_id, long long days) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  core::sql::exec(c, "UPDATE crm_projects SET stale_days = ? WHERE id = ?", days, project_id);
  tx.commit();
}

// ------------------------------------------------------------------ columns

std::vector<Column> columns(long long project_id) {
  // Never seeds: a project without columns gives an empty list here, unlike _get_or_seed_columns.
  auto c = store::connect();
  return read_columns(c, project_id);
}

// Seeds whenever the project has no columns, so one whose columns were all deleted gets the
// default stages again on its next read here.
std::vector<Column> _get_or_seed_columns(long long project_id) {
  auto c = store::connect();
  auto cols = read_columns(c, project_id);
  if (!cols.empty()) return cols;
  {
    core::sql::Tx tx(c);
    long long position = 0;
    for (const auto& s : _default_stages()) {
      try {
        core::sql::exec(c,
                        "INSERT OR IGNORE INTO kanban_columns (project_id, name, label, color, position)"
                        " VALUES (?, ?, ?, ?, ?)",
                        project_id, s.name, s.label, s.color, position);
      } catch (const std::exception&) {
        // A clash with a concurrent first view (or any other error) leaves that stage as it is.
      }
      // Counted outside the try, so a stage that failed leaves a gap and the later ones keep their
      // intended places.
      ++position;
    }
    tx.commit();
  }
  // Read back rather than built from the defaults, to pick up the ids and any rows another
  // connection added.
  return read_columns(c, project_id);
}

std::optional<Column> find_column(long long project_id, long long column_id) {
  auto c = store::connect();
  return read_column_by_id(c, project_id, column_id);
}

// The key is derived from the label once, here; later label edits do not change it.
core::Result<Column> add_column(long long project_id, const std::string& label, const std::string& color) {
  const std::string key = column_key(label);
  auto c = store::connect();
  try {
    core::sql::Tx tx(c);
    // The new column goes last: after positions 0 to 7 it gets 8, and in a project without columns
    // it gets 1.
    core::sql::exec(c,
                    "INSERT INTO kanban_columns (project_id, name, label, color, position)"
                    " VALUES (?1, ?2, ?3, ?4,"
                    " COALESCE((SELECT MAX(position) + 1 FROM kanban_columns WHERE project_id = ?1), 1))",
                    project_id, key, label, color.empty() ? std::string(k_default_column_color) : color);
    tx.commit();
  } catch (const std::exception& e) {
    // The unique (project, key) pair is the only constraint a new column can break.
    if (core::sql::is_constraint_error(e)) return core::Result<Column>::fail(k_column_key_taken);
    // Anything else (a busy or broken file) is no rule of the data: a failure, its cause logged.
    throw store::Error(store::Error::Kind::failed, "Não foi possível criar a coluna. Tente novamente.", e.what());
  }
  // The unique project and key pair identifies the row just inserted. The read comes after the
  // commit, so another connection may already have deleted it, hence the check below.
  auto added = core::sql::query_one(c, "SELECT * FROM kanban_columns WHERE project_id = ? AND name = ?", read_column,
                                    project_id, key);
  if (!added) throw store::Error(store::Error::Kind::not_found, "Coluna não encontrada.", "the column just added is gone");
  return core::Result<Column>::ok(*added);
}

// An empty label or color keeps the stored value, so neither can be blanked this way. The name key
// is untouched, which keeps the leads attached to a renamed column.
std::optional<Column> edit_column(long long project_id, long long column_id, const std::string& label,
                                  const std::string& color) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  if (!read_column_by_id(c, project_id, column_id)) return std::nullopt;
  core::sql::exec(c,
                  "UPDATE kanban_columns SET label = CASE WHEN ?1 <> '' THEN ?1 ELSE label END,"
                  " color = CASE WHEN ?2 <> '' THEN ?2 ELSE color END WHERE id = ?3 AND project_id = ?4",
                  label, color, column_id, project_id);
  tx.commit();
  return read_column_by_id(c, project_id, column_id);
}

// Refuses while any lead holds the column's key and returns how many do. Count and delete share a
// transaction, and both early returns come before any write.
ColumnRemoval delete_column(long long project_id, long long column_id) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  auto col = read_column_by_id(c, project_id, column_id);
  if (!col) return {Removal::not_found, 0};
  if (long long n = leads_in_stage(c, project_id, col->name); n > 0) return {Removal::has_leads, n};
  core::sql::exec(c, "DELETE FROM kanban_columns WHERE id = ? AND project_id = ?", column_id, project_id);
  tx.commit();
  return {Removal::removed, 0};
}

// Moves the leads, then deletes the column, all in one commit. With three leads in mql moved to
// sql, it writes three events from mql to sql, updates three leads and returns removed with 3.
ColumnRemoval delete_column_moving_leads(long long project_id, long long column_id, long long to_column_id,
                                         const std::string& reason) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  auto col = read_column_by_id(c, project_id, column_id);
  auto to = read_column_by_id(c, project_id, to_column_id);
  // Moving a column's leads into itself is refused too, as the column is deleted afterwards and
  // the leads would be left in a stage without one.
  if (!col || !to || col->id == to->id) return {Removal::not_found, 0};
  // Counted before the update, after which no lead matches the old key.
  const long long n = leads_in_stage(c, project_id, col->name);
  // Must precede the update: it selects the leads by their old status and records that status as
  // from_stage.
  core::sql::exec(c,
                  "INSERT INTO pipeline_events (lead_id, from_stage, to_stage, reason)"
                  " SELECT id, status, ?, ? FROM leads WHERE project_id = ? AND status = ?",
                  to->name, reason, project_id, col->name);
  core::sql::exec(c, "UPDATE leads SET status = ?, updated_at = datetime('now') WHERE project_id = ? AND status = ?",
                  to->name, project_id, col->name);
  core::sql::exec(c, "DELETE FROM kanban_columns WHERE id = ? AND project_id = ?", column_id, project_id);
  tx.commit();
  return {Removal::removed, n};
}

// Positions are stored as given. Columns not listed keep theirs, and ids from another project
// match no row.
void reorder_columns(long long project_id, const std::vector<Placement>& placements) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  for (const auto& p : placements)
    core::sql::exec(c, "UPDATE kanban_columns SET position = ? WHERE id = ? AND project_id = ?", p.position,
                    p.column_id, project_id);
  tx.commit();
}

// All or nothing: one occupied column stops the whole batch. For an empty column 4, a column 5
// with two leads and an unknown id 99, the answer is column 5's label with 2, and column 4 stays
// as well. An empty answer means no column was blocked, even if none of the ids was found.
std::vector<BlockedColumn> delete_columns(long long project_id, const std::vector<long long>& column_ids) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  std::vector<BlockedColumn> blocked;
  std::vector<long long> found;
  for (long long id : column_ids) {
    auto col = read_column_by_id(c, project_id, id);
    if (!col) continue;
    found.push_back(id);
    // Leads are counted by key, but the label is what gets reported. The loop goes on after a hit,
    // so the caller learns of every blocked column at once.
    if (long long n = leads_in_stage(c, project_id, col->name); n > 0) blocked.push_back({col->label, n});
  }
  if (!blocked.empty()) return blocked;
  for (long long id : found)
    core::sql::exec(c, "DELETE FROM kanban_columns WHERE id = ? AND project_id = ?", id, project_id);
  tx.commit();
  return blocked;
}

}  // namespace projects
