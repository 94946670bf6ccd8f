// The lead ledger: leads by phone, touches, inbox, stage changes.
#pragma once
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/sqlite.h"

namespace db {

// Store errors (a missing lead behind a foreign key, a locked file) reach the caller as
// exceptions. Safe from any thread; each operation uses its own connection.

core::sql::Conn get_conn();
// Creates the ledger tables and indexes, runs its migrations and prints
// "[db] banco inicializado → {DB_PATH}". Throws when a table cannot be created.
void init();

// Creates the lead or sets the given fields; answers its id. `fields` maps column names to
// values (scalars; objects and lists are stored as JSON text); names that are not columns
// of leads, and `id`, are ignored. An existing lead gets updated_at = local ISO time only
// when a field was given.
long long upsert_lead(const std::string& phone, const nlohmann::json& fields);
// The lead row, or false when no lead has the phone.
bool get_lead(const std::string& phone, nlohmann::json& row);
// One touches row; the lead must exist.
void log_touch(long long lead_id, const std::string& direction, const std::string& content,
               const std::string& msg_type = "text", const std::optional<std::string>& campaign_id = {},
               const std::string& status = "sent");
// Creates or renames the sender's lead and stores the message once per msg_id (an empty id
// is stored as null); errors of the inbox insert are ignored. Answers the lead id.
long long log_inbox(const std::string& remote_jid, const std::string& msg_id, const std::string& content,
                    const std::string& push_name, const std::optional<std::string>& intent,
                    const nlohmann::json& raw, const std::optional<std::string>& instance_name = {});
// Sets the stage and records the change in one transaction. Throws std::runtime_error
// (writing nothing) when the lead does not exist.
void move_pipeline(long long lead_id, const std::string& stage, const std::string& reason = "");
// Prints the row counts of the ledger tables and the leads per stage.
void status_report();

// `brenvo db [status]` (argv[0] is "db"); answers the exit status.
int db_main(int argc, char** argv);

}  // namespace db
