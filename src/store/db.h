// The lead ledger: leads by phone, touches, inbox, stage changes.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/sqlite.h"

namespace db {

// How far a lookup of a lead by phone reaches: the leads of the company concerned (a
// server installation, where one number can be a lead of several companies, each its own
// row, and a lead without a project belongs to none), or those and the leads of no company
// (the desktop, whose one company, id 1, always had its project-less leads in reach).
enum class LeadReach { company, company_and_unowned };

// Whose leads the ledger's lookups by phone reach. The default is the desktop's: its one
// company (1) and the leads of none.
struct LeadScope {
  long long company = 1;
  LeadReach reach = LeadReach::company_and_unowned;
};

// Every column the ledger gives a leads row (project_id belongs to the account store's
// migrations; the board's db::Lead carries it). Text columns read empty for NULL.
struct LeadRow {
  long long id = 0;
  std::string phone;
  std::string phone_hash;
  std::string name;
  std::string first_name;
  std::string source;
  std::string source_id;
  std::string status = "novo";  // the stage key
  long long fit_score = 0;
  long long eng_score = 0;
  std::string tag;
  std::string custom_fields = "{}";  // a JSON object as text
  bool opt_out = false;
  std::string created_at;
  std::string updated_at;  // UTC "YYYY-MM-DD HH:MM:SS", or local ISO time once the ledger wrote it
  std::string profile_pic_url;
  std::string wa_name;

  bool operator==(const LeadRow&) const = default;
};

// Store errors (a missing lead behind a foreign key, a locked file) reach the caller as
// exceptions. Safe from any thread; each operation uses its own connection.

core::sql::Conn get_conn();
// Creates the ledger tables and indexes, runs its migrations and prints
// "[db] banco inicializado → {DB_PATH}". Throws when a table cannot be created.
void init();

// The scope of the leads of no company (a server's project-less leads); on the desktop,
// also its one company's.
LeadScope scope_of_none(LeadReach reach);
// The scope of a number's leads: the company of its first project link (none without a
// link; the desktop's one company owns a number even before it is linked).
LeadScope scope_of_number(core::sql::Conn& c, const std::string& instance, LeadReach reach);
LeadScope scope_of_number(const std::string& instance, LeadReach reach);

// Creates the lead or sets the given fields; answers its id. `fields` maps column names to
// values (scalars; objects and lists are stored as JSON text); names that are not columns
// of leads, and `id`, are ignored. An existing lead gets updated_at = local ISO time only
// when a field was given. The phone is looked up within the scope, or within the company
// of the `project_id` the fields give; a new lead belongs to that company (to none when it
// has no project and the scope reaches the unowned ones).
long long upsert_lead(const std::string& phone, const nlohmann::json& fields, const LeadScope& scope = {});
// Creates a lead for each (phone, fields) whose phone has none in either Brazilian spelling
// within the scope, in one transaction (a phone repeated in `rows` is created once); fields
// as upsert_lead takes them. Answers how many were created. With `durable` false the commit
// is not flushed to disk by itself (a crash of the machine, not of the program, may lose
// it): for all but the last batch of a long import, whose durable commit flushes the
// earlier ones too.
size_t add_new_leads(const std::vector<std::pair<std::string, nlohmann::json>>& rows, const LeadScope& scope = {},
                     bool durable = true);
// The lead with the phone within the scope (the company's own before one of none), or none.
std::optional<LeadRow> get_lead(const std::string& phone, const LeadScope& scope = {});
// The lead with the id, or none.
std::optional<LeadRow> get_lead_by_id(long long id);
// One touches row; the lead must exist, or be none (a group broadcast reaches no lead).
void log_touch(std::optional<long long> lead_id, const std::string& direction, const std::string& content,
               const std::string& msg_type = "text", const std::optional<std::string>& campaign_id = {},
               const std::string& status = "sent");
// Creates or renames the sender's lead among the leads of the receiving number's scope
// (scope_of_number) and stores the message once per msg_id (an empty id is stored as
// null); errors of the inbox insert are ignored. Answers the lead id.
long long log_inbox(const std::string& remote_jid, const std::string& msg_id, const std::string& content,
                    const std::string& push_name, const std::optional<std::string>& intent,
                    const nlohmann::json& raw, const std::optional<std::string>& instance_name = {},
                    LeadReach reach = LeadReach::company_and_unowned);
// Sets the stage and records the change in one transaction; answers the change's id.
// Throws std::runtime_error (writing nothing) when the lead does not exist.
long long move_pipeline(long long lead_id, const std::string& stage, const std::string& reason = "");
// The same inside the caller's transaction on `c`.
long long move_pipeline_on(core::sql::Conn& c, long long lead_id, const std::string& stage, const std::string& reason);
// Prints the row counts of the ledger tables and the leads per stage.
void status_report();

}  // namespace db
