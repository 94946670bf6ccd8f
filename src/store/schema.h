// The one database file: its path, connections, and the schema steps run at every start.
#pragma once
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "core/sqlite.h"

namespace store {

// DB_PATH, read on first use ("data.db" in the working folder when unset).
const std::string& db_path();
// Replaces the path (command lines and tests, before any connection).
void set_db_path(const std::string& path);
// A connection to the file with the program's settings.
core::sql::Conn connect();
// Makes the database file (created empty when missing) and its journal files readable and
// writable by this user only; SQLite gives journal files it creates later the file's mode.
// Failures are ignored: the file then keeps the mode it had.
void make_db_private();

// One added column: `decl` is its type and constraints as in ALTER TABLE ADD COLUMN.
struct Migration {
  const char* table;
  const char* column;
  const char* decl;
};

// Adds the column when its table exists and lacks it; any failure is ignored, since the
// schema steps run on every start. Answers whether the column was added.
bool add_column(core::sql::Conn& c, const Migration& m);
// Each migration committed by itself.
void add_columns(core::sql::Conn& c, std::initializer_list<Migration> ms);
// All the migrations in one transaction, committed at the end.
void add_columns_together(core::sql::Conn& c, std::initializer_list<Migration> ms);

// A table and column whose foreign key points at another table.
struct ForeignKey {
  std::string table;
  std::string column;
};

// Every foreign key that points at `parent`, read from the schema (so a table added later
// is found too), leaving out the tables named in `skip`.
std::vector<ForeignKey> references_to(core::sql::Conn& conn, const std::string& parent,
                                      const std::set<std::string>& skip = {});

// A table or column name quoted for SQL text ("a""b"); only for names read from the schema.
std::string quote_ident(const std::string& name);

// The company of a lead in the project given by the SQL expression `project_sql` (a
// column or parameter of a statement, never input): its project's company, 0 for none.
std::string lead_company_of(const std::string& project_sql);

// A lead is one number per company: rebuilds an older leads table whose phone is unique by
// itself into one unique on (company_id, phone), the company taken from each lead's
// project, in one transaction (nothing changes on a failure, which throws). Keeps ids,
// every column, index and trigger; adds the trigger that keeps company_id following
// project_id. Does nothing on a table already rebuilt.
void leads_unique_per_company(core::sql::Conn& c);

}  // namespace store

namespace crm_app {
// Extra columns, the board's index on leads, central_snapshots with its index,
// app_settings and web_sessions with its index. A failure on central_snapshots prints
// "[central] {e}" and the step goes on; app_settings and web_sessions must exist
// afterwards, so a failure to create them throws.
void _init_extra_columns();
}  // namespace crm_app
