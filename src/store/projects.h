// Projects, their members and the columns (stages) of their boards, with the SQL they need.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace projects {

// Every operation opens its own connection; store failures throw (SQLite's exception,
// or store::Error where the user is told something specific). Safe from any thread.

// The colour a column gets when none is given.
inline constexpr const char* k_default_column_color = "#8a8078";

// One crm_projects row.
struct Project {
  long long id = 0;
  std::string name;
  std::string client_name;
  std::string client_phone;
  std::string description;
  std::string status = "active";
  std::string instance;
  std::optional<long long> owner_id;
  std::optional<long long> company_id;  // none on rows older than companies
  std::string created_at;
  std::string updated_at;
  std::optional<long long> agent_id;
  std::string agent_mode = "inactive";
  double cac_value = 0;
  double ticket_medio = 0;
  std::string wa_provider = "evolution";
  std::string company_name;  // filled only in the superadmin's list; empty when the company is missing
};

// One kanban_columns row: a stage of a board.
struct Column {
  long long id = 0;
  long long project_id = 0;
  std::string name;  // the stage key, matched against leads.status; never changes
  std::string label;
  std::string color = k_default_column_color;
  long long position = 0;
  std::string created_at;
};

// A stage every new board starts with.
struct DefaultStage {
  const char* name;
  const char* label;
  const char* color;
};
// The eight default stages, novo to perdido, in board order.
const std::vector<DefaultStage>& _default_stages();

// The key a new column's label gives: full Unicode lower-casing, then every code point
// that is not [a-z0-9_] becomes one '_', cut to 32 characters.
std::string column_key(const std::string& label);

// ------------------------------------------------------------------ projects

// The project, or none when the id does not exist.
std::optional<Project> find(long long project_id);
// The projects the user sees, newest updated_at first: for a superadmin every project with
// its company_name; for anyone else those they are a member of within `company_id`.
std::vector<Project> get_user_projects(long long user_id, const std::string& role, long long company_id);
// Whether the user is a member of the project.
bool is_member(long long project_id, long long user_id);

struct NewProject {
  std::string name;
  std::string client_name;
  std::string description;
  long long owner_id = 0;
  long long company_id = 1;
};
// Inserts the project and makes its owner a member with role admin, in one transaction;
// answers the new id.
long long create(const NewProject& project);

struct FirstProject {
  long long id = 0;
  bool created = false;  // false: a project existed already and `id` is the smallest
};
// The smallest project id, or nothing when there is no project.
std::optional<long long> smallest_id();

// The smallest project id, or, when there is no project at all, `create(project)` done
// inside the same transaction as the check (so two processes never make two).
FirstProject create_first(const NewProject& project);

// What the project list shows about a project's leads.
struct LeadCounts {
  long long lead_count = 0;    // opt_out = 0
  long long ganho_count = 0;   // status ganho, opted-out leads included
  long long active_count = 0;  // neither ganho nor perdido, opt_out = 0
};
// The counts of each listed project (an id without leads gets zeros).
std::map<long long, LeadCounts> lead_counts(const std::vector<long long>& project_ids);

// A pending request to join a project, with who asked and for which project.
struct JoinRequest {
  long long id = 0;
  long long project_id = 0;
  long long user_id = 0;
  std::string created_at;
  std::string message;
  std::string user_name;
  std::string user_email;
  std::string project_name;
};
// The pending join requests on projects of the company, newest first.
std::vector<JoinRequest> pending_join_requests(long long company_id);

// Deletes the project with every row that points at it or at its leads, in one
// transaction. Throws store::Error (failed; nothing removed) when the store refuses.
void delete_project(long long project_id);

// The days after which a lead of the board counts as stopped ("parado"); 7 by default.
long long stale_days(long long project_id);
// Sets them (the caller keeps them within 1 to 365).
void set_stale_days(long long project_id, long long days);

// ------------------------------------------------------------------ columns

// The project's columns in ascending position (then id).
std::vector<Column> columns(long long project_id);
// The same, after seeding the default stages when the project has none; a stage that
// clashes with a concurrent seeding is left as the other one wrote it.
std::vector<Column> _get_or_seed_columns(long long project_id);
// The column when it belongs to the project.
std::optional<Column> find_column(long long project_id, long long column_id);

// What the user reads when the board already has a column with the label's key.
inline constexpr const char* k_column_key_taken = "Já existe uma coluna com esse nome.";

// Adds a column after the last one (position 1 on a board without columns), its key
// derived from `label`, `color` defaulting to k_default_column_color. A key the board has
// already comes back as k_column_key_taken; any other failure throws store::Error (conflict).
core::Result<Column> add_column(long long project_id, const std::string& label, const std::string& color);
// Sets the label and the colour, each only when non-empty; answers the column as it now
// stands, or none when the project has no such column.
std::optional<Column> edit_column(long long project_id, long long column_id, const std::string& label,
                                  const std::string& color);

enum class Removal { removed, not_found, has_leads };
struct ColumnRemoval {
  Removal outcome = Removal::removed;
  long long leads = 0;  // with has_leads: the project's leads in that stage, opted-out ones included
};
// Deletes the column unless a lead of the project is in its stage; positions of the
// others are not renumbered.
ColumnRemoval delete_column(long long project_id, long long column_id);
// Moves every lead of the column's stage (opted-out ones too) to the stage of column
// `to_column_id`, recording each change in pipeline_events with `reason`, then deletes
// the column; all in one transaction. not_found when either column is not the project's
// or both are the same.
ColumnRemoval delete_column_moving_leads(long long project_id, long long column_id, long long to_column_id,
                                         const std::string& reason);

struct Placement {
  long long column_id = 0;
  long long position = 0;
};
// Sets each listed column's position, in one transaction; ids of other projects' columns
// are ignored and columns left out keep theirs.
void reorder_columns(long long project_id, const std::vector<Placement>& placements);

struct BlockedColumn {
  std::string label;
  long long leads = 0;
};
// Deletes the listed columns of the project (other ids are skipped) only when none of
// them holds a lead: all or nothing. Answers the columns that hold leads, in the order
// listed; empty means they were deleted.
std::vector<BlockedColumn> delete_columns(long long project_id, const std::vector<long long>& column_ids);

}  // namespace projects
