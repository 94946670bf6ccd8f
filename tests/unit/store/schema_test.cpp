/*
 * Checks what the start-up steps leave in a SQLite file: its tables, columns, defaults, indexes
 * and foreign keys, and the values given to rows that were there before. The expectations sit in
 * constant tables that the first test compares with SQLite's own catalogue, read through small
 * helpers that turn it into strings and sets. The later tests build an older or half-filled file
 * by plain SQL, run the steps, and look at the result. Repeat runs are judged by comparing a text
 * dump of the schema taken before and after. The last two tests leave the steps aside and cover
 * the connection settings and the conversion of rows to JSON.
 */
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/rows.h"
#include "unit/store/fixture.h"

namespace store_test {
namespace {

// Every table after steps A to D, with its columns in file order.
const std::map<std::string, std::string> k_columns = {
    {"companies", "id name email plan status max_users max_projects created_at approved_at"},
    {"crm_users", "id name email password_hash role active company_id created_at updated_at avatar"},
    {"system_api_keys", "id company_id key_name key_value category updated_at"},
    {"app_settings", "key value updated_at"},
    {"crm_projects",
     "id name client_name client_phone description status instance owner_id company_id created_at updated_at "
     "agent_id agent_mode cac_value ticket_medio wa_provider stale_days"},
    {"crm_project_members", "project_id user_id role added_at"},
    {"project_join_requests", "id project_id user_id status message created_at"},
    {"kanban_columns", "id project_id name label color position created_at"},
    {"crm_project_instances", "id project_id instance_name phone_number display_name created_at"},
    {"agent_presence", "id project_id contact_jid operator_id last_seen"},
    {"leads",
     "id phone phone_hash name first_name source source_id status fit_score eng_score tag custom_fields "
     "opt_out created_at updated_at company_id profile_pic_url wa_name project_id deal_cents owner_id"},
    {"lead_notes", "id lead_id author_id author_name body created_at"},
    {"touches", "id lead_id direction channel msg_type content status campaign_id sent_at msg_id media_json origin"},
    {"inbox",
     "id lead_id remote_jid msg_id push_name content intent handled raw received_at instance_name read_at "
     "msg_type media_json"},
    {"conversations", "id lead_id state bant_score spin_q last_msg_at updated_at"},
    {"followup_jobs", "id lead_id cadencia step scheduled_at done created_at"},
    {"pipeline_events", "id lead_id from_stage to_stage reason created_at"},
    {"campaigns", "id name type status target_count sent_count reply_count created_at finished_at"},
    {"blast_campaigns",
     "id project_id company_id user_id name instance message total sent failed status created_at finished_at "
     "media_tipo media_url media_arquivo legenda dias limite_diario hora_inicio hora_fim delay_min delay_max "
     "inicia_em ultimo_envio enviados_hoje dia_contagem aquecimento_dias falhas_seguidas motivo_pausa"},
    {"blast_logs", "id campaign_id phone status error sent_at"},
    {"clone_configs",
     "id project_id instance_name enabled persona_name persona_description personality_notes llm_provider "
     "llm_model llm_api_key auto_respond min_confidence allow_web_search web_search_requires_approval "
     "created_at updated_at responsible_phone notify_on_defer allowed_phones llm_api_keys business_area "
     "agent_role agent_objective response_guidelines forbidden_topics standard_responses schedule_enabled "
     "schedule_start schedule_end schedule_days schedule_timezone"},
    {"clone_knowledge",
     "id project_id instance_name title content content_type tags source_file char_count created_at updated_at"},
    {"clone_message_log",
     "id project_id instance_name contact_phone message_in message_out generated_by was_corrected correction "
     "intimacy_level created_at"},
    {"clone_pending",
     "id project_id instance_name contact_phone contact_name message_in generated_response intimacy_level "
     "confidence status created_at"},
    {"clone_search_requests", "id project_id instance_name contact_phone query context status result created_at"},
    {"crm_agents",
     "id name description system_prompt provider model max_tokens fallback_msg active company_id created_at "
     "updated_at llm_api_key"},
    {"agent_docs", "id agent_id filename content char_count created_at"},
    {"agent_chunks", "id doc_id agent_id chunk_text chunk_index"},
    {"calendar_events",
     "id user_id company_id title description location start_time end_time all_day color attendees "
     "meeting_link google_event_id google_cal_id created_at updated_at lead_id"},
    {"google_calendar_tokens", "user_id access_token refresh_token token_expiry calendar_email created_at updated_at"},
    {"central_snapshots", "install_id codigo_cliente empresa payload recebido_em"},
    {"web_sessions", "sid user_id created_at last_seen"},
    {"clone_activity", "id project_id instance_name contact_phone text created_at"},
};

// The expected description of one column. It is filled by position, so a short entry such as
// {"TEXT"} means nullable with no default, and {"TEXT", true} means NOT NULL with no default.
struct Col {
  std::string type;
  bool notnull = false;
  std::string dflt{};  // as PRAGMA table_info shows it; empty = no default
};

// Type, NOT NULL and default of every column added by a migration, plus created columns
// whose default other code relies on.
const std::map<std::string, Col> k_column_details = {
    {"leads.profile_pic_url", {"TEXT"}},
    {"leads.wa_name", {"TEXT"}},
    {"leads.project_id", {"INTEGER"}},
    {"leads.status", {"TEXT", false, "'novo'"}},
    {"leads.custom_fields", {"TEXT", false, "'{}'"}},
    {"leads.phone", {"TEXT", true}},
    {"touches.msg_type", {"TEXT", false, "'text'"}},
    {"touches.msg_id", {"TEXT"}},
    {"touches.media_json", {"TEXT"}},
    {"touches.sent_at", {"TEXT", false, "datetime('now')"}},
    {"inbox.instance_name", {"TEXT"}},
    {"inbox.read_at", {"TEXT"}},
    {"inbox.msg_type", {"TEXT", false, "'conversation'"}},
    {"inbox.media_json", {"TEXT"}},
    {"inbox.remote_jid", {"TEXT", true}},
    {"crm_users.avatar", {"TEXT"}},
    {"crm_users.company_id", {"INTEGER"}},
    {"crm_users.role", {"TEXT", true, "'member'"}},
    {"crm_users.active", {"INTEGER", true, "1"}},
    {"crm_projects.agent_id", {"INTEGER"}},
    {"crm_projects.agent_mode", {"TEXT", false, "'inactive'"}},
    {"crm_projects.cac_value", {"REAL", false, "0"}},
    {"crm_projects.ticket_medio", {"REAL", false, "0"}},
    {"crm_projects.wa_provider", {"TEXT", true, "'evolution'"}},
    {"crm_agents.llm_api_key", {"TEXT"}},
    {"crm_agents.provider", {"TEXT", true, "'ollama'"}},
    {"system_api_keys.company_id", {"INTEGER", true, "1"}},
    {"companies.plan", {"TEXT", true, "'starter'"}},
    {"companies.status", {"TEXT", true, "'pending'"}},
    {"companies.created_at", {"TEXT", true, "datetime('now')"}},
    {"kanban_columns.color", {"TEXT", true, "'#8a8078'"}},
    {"clone_configs.responsible_phone", {"TEXT"}},
    {"clone_configs.notify_on_defer", {"INTEGER", false, "1"}},
    {"clone_configs.allowed_phones", {"TEXT", false, "'[]'"}},
    {"clone_configs.llm_api_keys", {"TEXT", false, "'[]'"}},
    {"clone_configs.business_area", {"TEXT", false, "''"}},
    {"clone_configs.agent_role", {"TEXT", false, "''"}},
    {"clone_configs.agent_objective", {"TEXT", false, "''"}},
    {"clone_configs.response_guidelines", {"TEXT", false, "''"}},
    {"clone_configs.forbidden_topics", {"TEXT", false, "''"}},
    {"clone_configs.standard_responses", {"TEXT", false, "'[]'"}},
    {"clone_configs.schedule_enabled", {"INTEGER", true, "0"}},
    {"clone_configs.schedule_start", {"TEXT", true, "'08:00'"}},
    {"clone_configs.schedule_end", {"TEXT", true, "'18:00'"}},
    {"clone_configs.schedule_days", {"TEXT", true, "'[1,2,3,4,5]'"}},
    {"clone_configs.schedule_timezone", {"TEXT", true, "'America/Sao_Paulo'"}},
    {"clone_configs.min_confidence", {"INTEGER", true, "75"}},
    {"blast_campaigns.media_tipo", {"TEXT"}},
    {"blast_campaigns.media_url", {"TEXT"}},
    {"blast_campaigns.media_arquivo", {"TEXT"}},
    {"blast_campaigns.legenda", {"TEXT"}},
    {"blast_campaigns.dias", {"INTEGER", true, "1"}},
    {"blast_campaigns.limite_diario", {"INTEGER", true, "0"}},
    {"blast_campaigns.hora_inicio", {"TEXT", true, "'08:00'"}},
    {"blast_campaigns.hora_fim", {"TEXT", true, "'18:00'"}},
    {"blast_campaigns.delay_min", {"INTEGER", true, "20"}},
    {"blast_campaigns.delay_max", {"INTEGER", true, "45"}},
    {"blast_campaigns.inicia_em", {"TEXT"}},
    {"blast_campaigns.ultimo_envio", {"TEXT"}},
    {"blast_campaigns.enviados_hoje", {"INTEGER", true, "0"}},
    {"blast_campaigns.dia_contagem", {"TEXT"}},
    {"blast_campaigns.aquecimento_dias", {"INTEGER", true, "0"}},
    {"blast_campaigns.falhas_seguidas", {"INTEGER", true, "0"}},
    {"blast_campaigns.motivo_pausa", {"TEXT"}},
    {"app_settings.value", {"TEXT", true, "''"}},
    {"central_snapshots.recebido_em", {"TEXT", true, "datetime('now')"}},
    {"web_sessions.user_id", {"INTEGER", true}},
    {"web_sessions.created_at", {"TEXT", false, "CURRENT_TIMESTAMP"}},
    {"web_sessions.last_seen", {"TEXT"}},
};

// Compared as a whole set, so an index that is created but not listed here fails the test just as
// a missing one does. Adding or dropping an index means editing this list too.
const std::set<std::string> k_indexes = {
    "idx_leads_phone",        "idx_leads_status",         "idx_touches_lead",      "idx_inbox_lead",
    "idx_inbox_handled",      "idx_followup_pending", "idx_followup_sched",       "idx_agent_chunks_agent", "idx_agent_docs_agent",
    "idx_proj_inst",          "idx_kanban_cols",          "idx_clone_knowledge_proj", "idx_clone_log_proj",
    "idx_clone_pending_proj", "idx_cal_events_user",      "idx_cal_events_company", "idx_blast_project",
    "idx_blast_logs_campaign", "idx_blast_logs_queue", "idx_blast_campaigns_status", "idx_users_company",       "idx_projects_company",  "idx_central_cliente",
    "idx_web_sessions_user",  "idx_leads_board",          "idx_lead_notes_lead",   "idx_pipeline_events_lead",
    // the dashboard's
    "idx_leads_dashboard", "idx_leads_project", "idx_leads_sources", "idx_leads_money", "idx_pipeline_events_stage", "idx_pipeline_events_order", "idx_inbox_instance",
    "idx_inbox_lead_intent", "idx_touches_lead_direction",
    // the clone's
    "idx_clone_activity_contact", "idx_clone_activity_age", "idx_clone_log_contact", "idx_clone_log_kind",
    "idx_clone_pending_list",
    // the clone page's statistics and log browser
    "idx_clone_log_stats", "idx_clone_log_stats_number", "idx_clone_log_corrected", "idx_clone_log_browse",
    // the calendar's month of one user and a lead's next meeting
    "idx_cal_events_user_start", "idx_cal_events_lead", "idx_cal_events_lead_start",
};

// Joins the names with single spaces in cid order, the form k_columns uses, so one string
// comparison covers missing, extra and misplaced columns. An unknown table yields no rows and so
// an empty string.
std::string column_names(core::sql::Conn& c, const std::string& table) {
  SQLite::Statement q(c.db(), "SELECT name FROM pragma_table_info(?) ORDER BY cid");
  q.bind(1, table);
  std::string out;
  while (q.executeStep()) out += (out.empty() ? "" : " ") + q.getColumn(0).getString();
  return out;
}

// The LIKE filter leaves out SQLite's own tables, such as sqlite_sequence, which appears as soon
// as a table uses AUTOINCREMENT. Being a set, the result is sorted by name, which schema_dump
// relies on for a stable order.
std::set<std::string> user_tables(core::sql::Conn& c) {
  std::set<std::string> out;
  SQLite::Statement q(c.db(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  while (q.executeStep()) out.insert(q.getColumn(0).getString());
  return out;
}

// The whole schema as text: every object's SQL and every column's description.
std::string schema_dump(core::sql::Conn& c) {
  std::string out;
  // The fixed order makes two dumps comparable as text. IFNULL is needed because the indexes
  // SQLite makes by itself for UNIQUE and PRIMARY KEY have no SQL text of their own.
  SQLite::Statement q(c.db(), "SELECT type, name, tbl_name, IFNULL(sql, '') FROM sqlite_master ORDER BY type, name");
  while (q.executeStep()) {
    for (int i = 0; i < 4; ++i) out += q.getColumn(i).getString() + "|";
    out += "\n";
  }
  // The column descriptions are added to the CREATE text because the two are separate views of a
  // table: the first is what was written, the second is what SQLite understood from it, with
  // types, defaults and key positions.
  for (const auto& t : user_tables(c)) {
    SQLite::Statement ti(c.db(), "SELECT * FROM pragma_table_info(?)");
    ti.bind(1, t);
    while (ti.executeStep()) out += t + ":" + row_to_json(ti).dump() + "\n";
  }
  return out;
}

// (table, from, referenced table, to) for every foreign key of the table.
std::set<std::string> foreign_keys(core::sql::Conn& c, const std::string& table) {
  std::set<std::string> out;
  // The three column names are SQL keywords, so they must be quoted to be read as names. Each row
  // becomes text such as "owner_id->crm_users(id)", and the set makes the order in which SQLite
  // lists the keys irrelevant.
  SQLite::Statement q(c.db(), "SELECT \"from\", \"table\", \"to\" FROM pragma_foreign_key_list(?)");
  q.bind(1, table);
  while (q.executeStep())
    out.insert(q.getColumn(0).getString() + "->" + q.getColumn(1).getString() + "(" + q.getColumn(2).getString() + ")");
  return out;
}

using SchemaTest = StoreTest;

// Compares from coarse to fine: the set of tables, then each table's column names, then the
// details of chosen columns, then the indexes. A new table or column has to be entered in the
// constants above or this test fails.
TEST_F(SchemaTest, NewFileHasEveryTableColumnAndIndex) {
  run_all_steps();
  auto c = store::connect();

  std::set<std::string> expected_tables;
  for (const auto& [t, cols] : k_columns) expected_tables.insert(t);
  // A map drops a repeated key without a word, so the fixed count notices an entry lost to a
  // duplicate name. It has to be raised by hand whenever k_columns gains a table.
  ASSERT_EQ(expected_tables.size(), 33u);
  EXPECT_EQ(user_tables(c), expected_tables);

  for (const auto& [t, cols] : k_columns) EXPECT_EQ(column_names(c, t), cols) << "table " << t;

  for (const auto& [key, want] : k_column_details) {
    // Splits a key at its dot: for "leads.phone" the dot is at 5, which gives the table "leads"
    // and, from position 6, the column "phone".
    const auto dot = key.find('.');
    SQLite::Statement q(c.db(), "SELECT type, \"notnull\", IFNULL(dflt_value, '') FROM pragma_table_info(?) WHERE name = ?");
    q.bind(1, key.substr(0, dot));
    q.bind(2, key.substr(dot + 1));
    // Stops the test here, since there would be no row to read the next three values from.
    ASSERT_TRUE(q.executeStep()) << key << " is missing";
    EXPECT_EQ(q.getColumn(0).getString(), want.type) << key;
    EXPECT_EQ(q.getColumn(1).getInt() != 0, want.notnull) << key;
    EXPECT_EQ(q.getColumn(2).getString(), want.dflt) << key;
  }

  std::set<std::string> indexes;
  // Leaves out the indexes SQLite creates by itself to back UNIQUE and PRIMARY KEY constraints;
  // their names are generated and are not part of the list.
  SQLite::Statement qi(c.db(), "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%'");
  while (qi.executeStep()) indexes.insert(qi.getColumn(0).getString());
  EXPECT_EQ(indexes, k_indexes);
}

// First compares the declared references, then tries writes that break the rules, because a
// declaration alone does not show that it is enforced on a connection.
TEST_F(SchemaTest, KeysAndReferencesAreDeclared) {
  run_all_steps();
  auto c = store::connect();
  struct Case {
    std::string table;
    std::set<std::string> fks;
  };
  // The sets are compared for equality, so an undeclared extra key fails as well. The empty set
  // for blast_campaigns states that its project, company and user columns carry no foreign key.
  const std::vector<Case> cases = {
      {"crm_users", {"company_id->companies(id)"}},
      {"crm_projects", {"owner_id->crm_users(id)", "company_id->companies(id)"}},
      {"crm_project_members", {"project_id->crm_projects(id)", "user_id->crm_users(id)"}},
      {"touches", {"lead_id->leads(id)"}},
      {"inbox", {"lead_id->leads(id)"}},
      {"pipeline_events", {"lead_id->leads(id)"}},
      {"clone_configs", {"project_id->crm_projects(id)"}},
      {"clone_knowledge", {"project_id->crm_projects(id)"}},
      {"calendar_events", {"user_id->crm_users(id)"}},
      {"google_calendar_tokens", {"user_id->crm_users(id)"}},
      {"crm_agents", {"company_id->companies(id)"}},
      {"blast_campaigns", {}},
  };
  for (const auto& cs : cases) EXPECT_EQ(foreign_keys(c, cs.table), cs.fks) << cs.table;

  // Unique pairs are enforced, not just documented.
  exec("INSERT INTO system_api_keys (company_id, key_name) VALUES (1, 'K')");
  EXPECT_THROW(exec("INSERT INTO system_api_keys (company_id, key_name) VALUES (1, 'K')"), SQLite::Exception);
  // The same key name under another company is accepted, so it is the pair that is unique and not
  // key_name alone.
  exec("INSERT INTO system_api_keys (company_id, key_name) VALUES (2, 'K')");
  exec("INSERT INTO leads (phone) VALUES ('5511999990000')");
  // Neither insert names a project or company, yet the second is refused. SQLite treats NULLs in a
  // unique index as different from each other, so a lead without a company must hold a real value
  // there for this to work.
  EXPECT_THROW(exec("INSERT INTO leads (phone) VALUES ('5511999990000')"), SQLite::Exception);
  exec("INSERT INTO crm_projects (name) VALUES ('P')");
  exec("INSERT INTO kanban_columns (project_id, name, label) VALUES (1, 'novo', 'Novo')");
  // Only the label differs, which shows that the project and the name alone make the pair. Project
  // 1 is the one inserted just above, the first in an empty table.
  EXPECT_THROW(exec("INSERT INTO kanban_columns (project_id, name, label) VALUES (1, 'novo', 'Outro')"),
               SQLite::Exception);
  // The name and label would be unique for project 99, so what refuses this row is the reference
  // to a project that does not exist.
  EXPECT_THROW(exec("INSERT INTO kanban_columns (project_id, name, label) VALUES (99, 'novo', 'Novo')"),
               SQLite::Exception);
  // Identifiers are never reused after a delete.
  exec("DELETE FROM leads");
  exec("INSERT INTO leads (phone) VALUES ('5511999990001')");
  // The deleted lead had id 1. A plain INTEGER PRIMARY KEY would hand out 1 again in the emptied
  // table; AUTOINCREMENT remembers the highest id used and goes on with 2. The refused duplicate
  // used up no id.
  EXPECT_EQ(scalar("SELECT id FROM leads"), "2");
}

// Runs the steps a second time on a finished file and compares three things: the printed output,
// the schema dump and the number of companies.
TEST_F(SchemaTest, SecondStartChangesNothingAndPrintsNoError) {
  run_all_steps();
  std::string before;
  {
    // The inner block closes this connection before the steps run again, so they do not work
    // beside an open reader.
    auto c = store::connect();
    before = schema_dump(c);
  }
  ::testing::internal::CaptureStdout();
  // The calls are spelled out here instead of going through run_all_steps, so that the output
  // captured is exactly that of these four.
  db::init();
  crm_db::init();
  crm_app::_init_extra_columns();
  campanhas::migrar();
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The whole output must match, so a step that tried to add an existing column and printed the
  // error would fail here even if the schema stayed the same. The last two steps are expected to
  // print nothing.
  EXPECT_EQ(out, "[db] banco inicializado → " + path + "\n[crm_db] OK\n");
  auto c = store::connect();
  EXPECT_EQ(schema_dump(c), before);
  // The dump covers the schema only, so a seed row inserted twice would not show in it; this count
  // catches that.
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies"), 1);
}

// Starts from tables that already exist with fewer columns, so CREATE TABLE IF NOT EXISTS alone
// would change nothing in them. The rows are inserted before the steps run, to see what they
// receive in the new columns.
TEST_F(SchemaTest, OldDatabaseIsBroughtUpToDate) {
  // The shape an older installation left behind: no media or id columns on messages,
  // no company on users, projects and agents, no scheduling on campaigns.
  exec(R"SQL(
    CREATE TABLE leads (id INTEGER PRIMARY KEY AUTOINCREMENT, phone TEXT NOT NULL UNIQUE, name TEXT,
                        status TEXT DEFAULT 'novo');
    CREATE TABLE touches (id INTEGER PRIMARY KEY AUTOINCREMENT, lead_id INTEGER REFERENCES leads(id),
                          direction TEXT, content TEXT);
    CREATE TABLE inbox (id INTEGER PRIMARY KEY AUTOINCREMENT, lead_id INTEGER, remote_jid TEXT NOT NULL,
                        msg_id TEXT UNIQUE, content TEXT, handled INTEGER DEFAULT 0);
    CREATE TABLE companies (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, email TEXT NOT NULL UNIQUE,
                            plan TEXT NOT NULL DEFAULT 'starter', status TEXT NOT NULL DEFAULT 'pending');
    CREATE TABLE crm_users (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, email TEXT NOT NULL UNIQUE,
                            password_hash TEXT NOT NULL, role TEXT NOT NULL DEFAULT 'member',
                            active INTEGER NOT NULL DEFAULT 1);
    CREATE TABLE crm_projects (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL,
                               owner_id INTEGER REFERENCES crm_users(id));
    CREATE TABLE crm_agents (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL);
    CREATE TABLE blast_campaigns (id INTEGER PRIMARY KEY AUTOINCREMENT, project_id INTEGER NOT NULL,
                                  status TEXT NOT NULL DEFAULT 'pending');
    INSERT INTO leads (phone, name) VALUES ('5511900000001', 'Ana');
    INSERT INTO touches (lead_id, direction, content) VALUES (1, 'out', 'oi');
    INSERT INTO crm_users (name, email, password_hash) VALUES ('U', 'u@x', 'h');
    INSERT INTO crm_projects (name, owner_id) VALUES ('P', 1);
    INSERT INTO crm_agents (name) VALUES ('A');
    INSERT INTO blast_campaigns (project_id) VALUES (1);
  )SQL");
  run_all_steps();

  auto c = store::connect();
  for (const char* col : {"msg_id", "msg_type", "media_json"}) EXPECT_TRUE(c.has_column("touches", col)) << col;
  EXPECT_EQ(scalar("SELECT dflt_value FROM pragma_table_info('touches') WHERE name = 'msg_type'"), "'text'");
  // This touch was stored before the column existed. SQLite gives such rows the default of an
  // added column, so the old message reads as text and not as NULL.
  EXPECT_EQ(scalar("SELECT msg_type FROM touches WHERE id = 1"), "text");
  for (const char* col : {"instance_name", "read_at", "msg_type", "media_json"})
    EXPECT_TRUE(c.has_column("inbox", col)) << col;
  for (const char* col : {"profile_pic_url", "wa_name", "project_id"}) EXPECT_TRUE(c.has_column("leads", col)) << col;
  for (const char* col : {"avatar", "company_id"}) EXPECT_TRUE(c.has_column("crm_users", col)) << col;
  EXPECT_EQ(scalar("SELECT wa_provider FROM crm_projects WHERE id = 1"), "evolution");
  EXPECT_EQ(scalar("SELECT provider FROM crm_agents WHERE id = 1"), "ollama");
  // One string checks three added columns on the old campaign: 1 day, a start at 08:00 and a
  // longest delay of 45, the same defaults that k_column_details lists.
  EXPECT_EQ(scalar("SELECT dias || ' ' || hora_inicio || ' ' || delay_max FROM blast_campaigns"), "1 08:00 45");

  // The old rows had no company at all. They are put under company 1, which the steps also create
  // here, because the old companies table was empty.
  for (const char* table : {"crm_users", "crm_projects", "crm_agents"})
    EXPECT_EQ(scalar(std::string("SELECT company_id FROM ") + table + " WHERE id = 1"), "1") << table;
  EXPECT_TRUE(user_tables(c).count("web_sessions")) << "sign-in records are added to older files";
  // The board's deal columns arrive empty; the lead is kept as it was.
  EXPECT_EQ(scalar("SELECT name || '|' || COALESCE(deal_cents, '-') || '|' || COALESCE(owner_id, '-') FROM leads"),
            "Ana|-|-");
  EXPECT_EQ(scalar("SELECT stale_days FROM crm_projects WHERE id = 1"), "7");
  EXPECT_TRUE(user_tables(c).count("lead_notes"));
  // The added company column still refers to companies.
  EXPECT_EQ(foreign_keys(c, "crm_users"), std::set<std::string>{"company_id->companies(id)"});
  EXPECT_EQ(scalar("SELECT name || ' ' || plan || ' ' || status FROM companies WHERE id = 1"), "Brenvo system active");
}

// The old phone column is UNIQUE in the table's own definition, and ALTER TABLE cannot take that
// away, so the table has to be made anew. The checks therefore look for whatever such a rebuild
// could lose: ids, values, references, indexes and the id counter.
TEST_F(SchemaTest, OlderLeadsBecomeUniquePerCompany) {
  // A file from when one number was one lead in the whole store, with two companies.
  exec(R"SQL(
    CREATE TABLE leads (id INTEGER PRIMARY KEY AUTOINCREMENT, phone TEXT NOT NULL UNIQUE, name TEXT,
                        status TEXT DEFAULT 'novo', created_at TEXT DEFAULT (datetime('now')));
    CREATE INDEX idx_leads_phone ON leads(phone);
    CREATE TABLE touches (id INTEGER PRIMARY KEY AUTOINCREMENT, lead_id INTEGER REFERENCES leads(id),
                          direction TEXT, content TEXT);
    CREATE TABLE companies (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, email TEXT NOT NULL UNIQUE,
                            plan TEXT NOT NULL DEFAULT 'starter', status TEXT NOT NULL DEFAULT 'pending');
    CREATE TABLE crm_projects (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL, company_id INTEGER);
    INSERT INTO companies (id, name, email) VALUES (1, 'Sistema', 's@x'), (2, 'A', 'a@x'), (3, 'B', 'b@x');
    INSERT INTO crm_projects (id, name, company_id) VALUES (10, 'de A', 2), (20, 'de B', 3);
    ALTER TABLE leads ADD COLUMN project_id INTEGER;
    INSERT INTO leads (id, phone, name, project_id) VALUES (5, '5511900000001', 'Ana', 10),
        (6, '5511900000002', 'Bia', 20), (7, '5511900000003', 'Caio', NULL), (8, '5511900000004', 'Duda', 99);
    INSERT INTO touches (lead_id, direction, content) VALUES (5, 'out', 'oi Ana'), (6, 'out', 'oi Bia');
  )SQL");
  EXPECT_THROW(exec("INSERT INTO leads (phone, project_id) VALUES ('5511900000001', 20)"), SQLite::Exception)
      << "before: B cannot have A's customer";
  run_all_steps();

  // Every lead kept with its id, columns and messages; its company is its project's
  // (none without a project, or when the project is gone).
  EXPECT_EQ(scalar("SELECT group_concat(id || ':' || name || ':' || company_id, ' ') FROM"
                   " (SELECT * FROM leads ORDER BY id)"),
            "5:Ana:2 6:Bia:3 7:Caio:0 8:Duda:0");
  // Joins each message to its lead, so a lead that changed its id would show up here as a missing
  // or wrong pair.
  EXPECT_EQ(scalar("SELECT group_concat(l.name || '>' || t.content, ' ') FROM touches t JOIN leads l ON l.id = t.lead_id"),
            "Ana>oi Ana Bia>oi Bia");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_foreign_key_check"), "0");
  // Dropping a table drops its indexes with it, so the index must be present again after the
  // change.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_leads_phone'"), "1");

  // After: the same customer is a lead of both companies, still once per company.
  exec("INSERT INTO leads (phone, name, project_id) VALUES ('5511900000001', 'Ana em B', 20)");
  // The insert gives only project 20, so the database itself has to fill in company 3.
  EXPECT_EQ(scalar("SELECT company_id FROM leads WHERE name = 'Ana em B'"), "3") << "takes its project's company";
  // Lead 5 already holds this number in company 2, so the rule still refuses a repeat within one
  // company.
  EXPECT_THROW(exec("INSERT INTO leads (phone, project_id, company_id) VALUES ('5511900000001', 10, 2)"),
               SQLite::Exception);
  // Moving a lead moves it to the project's company; a move that would give a company the
  // number twice is refused.
  exec("UPDATE leads SET project_id = 20 WHERE id = 7");
  EXPECT_EQ(scalar("SELECT company_id FROM leads WHERE id = 7"), "3");
  // Project 10 belongs to company 2, where lead 5 has the same number. The move would change the
  // company from 3 to 2 and so create the pair a second time.
  EXPECT_THROW(exec("UPDATE leads SET project_id = 10 WHERE name = 'Ana em B'"), SQLite::Exception);
  // The highest old id was 8, and the one accepted insert took 9. The refused insert and the
  // refused move added no row.
  EXPECT_EQ(scalar("SELECT MAX(id) FROM leads"), "9") << "ids go on from where they were";

  std::string before;
  {
    auto c = store::connect();
    before = schema_dump(c);
  }
  // Repeats the steps on a file that has been converted, which is a different starting point from
  // a file they created themselves: the conversion must recognise its own result and leave it
  // alone.
  run_all_steps();
  auto c = store::connect();
  EXPECT_EQ(schema_dump(c), before) << "a second start changes nothing";
}

// The first run creates the tables and the second does the filling. The rows name company_id as
// NULL outright, because leaving it out could let a column default supply a value and hide the
// case.
TEST_F(SchemaTest, NullCompanyIdsAreBackFilled) {
  run_all_steps();
  exec("INSERT INTO crm_users (name, email, password_hash, company_id) VALUES ('U', 'u@x', 'h', NULL)");
  exec("INSERT INTO crm_projects (name, company_id) VALUES ('P', NULL)");
  exec("INSERT INTO crm_agents (name, company_id) VALUES ('A', NULL)");
  // Company 1 is seeded by the first run, so this one gets id 2, the id used for the next user.
  exec("INSERT INTO companies (name, email) VALUES ('Outra', 'o@x')");
  exec("INSERT INTO crm_users (name, email, password_hash, company_id) VALUES ('V', 'v@x', 'h', 2)");
  run_all_steps();
  EXPECT_EQ(count("SELECT COUNT(*) FROM crm_users WHERE company_id = 1"), 1);
  // The user of company 2 must stay there: only NULLs are filled, and values already set are not
  // touched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM crm_users WHERE company_id = 2"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM crm_projects WHERE company_id = 1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM crm_agents WHERE company_id = 1"), 1);
}

// The seed has to look for the row with id 1 and not for its name, since the name may be changed
// by then; otherwise a restart would overwrite the new name or add another company.
TEST_F(SchemaTest, CompanyOneIsSeededOnceAndKeepsItsName) {
  run_all_steps();
  EXPECT_EQ(scalar("SELECT name || '|' || email || '|' || plan || '|' || status FROM companies WHERE id = 1"),
            "Brenvo|sistema@brenvo.local|system|active");
  exec("UPDATE companies SET name = 'Loja da Ana' WHERE id = 1");
  run_all_steps();
  run_all_steps();
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies"), 1);
  EXPECT_EQ(scalar("SELECT name FROM companies WHERE id = 1"), "Loja da Ana");
}

// Calls the first two steps in the reverse of their usual order. The leads table does not exist
// yet when crm_db::init runs, so project_id cannot be added to it; a later full run makes up for
// that.
TEST_F(SchemaTest, AccountStoreBeforeLedgerLeavesLeadsWithoutProjectUntilNextStart) {
  ::testing::internal::CaptureStdout();
  crm_db::init();
  db::init();
  ::testing::internal::GetCapturedStdout();
  {
    auto c = store::connect();
    EXPECT_TRUE(c.has_column("leads", "wa_name"));
    // db::init creates leads with wa_name but without project_id, so that column depends on
    // another step finding the table already there.
    EXPECT_FALSE(c.has_column("leads", "project_id"));
  }
  run_all_steps();
  auto c = store::connect();
  EXPECT_TRUE(c.has_column("leads", "project_id"));
}

TEST_F(SchemaTest, DeletingAUserWhoOwnsAProjectFails) {
  run_all_steps();
  exec("INSERT INTO crm_users (name, email, password_hash, company_id) VALUES ('U', 'u@x', 'h', 1)");
  exec("INSERT INTO crm_projects (name, owner_id, company_id) VALUES ('P', 1, 1)");
  // A try block is used in place of EXPECT_THROW so that the exception itself can be examined.
  // FAIL covers the case where nothing is thrown.
  try {
    exec("DELETE FROM crm_users WHERE id = 1");
    FAIL() << "delete succeeded";
  } catch (const SQLite::Exception& e) {
    EXPECT_TRUE(core::sql::is_constraint_error(e)) << e.what();
    // Other broken constraints raise the same exception type, so the text is what ties the refusal
    // to the project's owner_id reference.
    EXPECT_NE(std::string(e.what()).find("FOREIGN KEY"), std::string::npos) << e.what();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM crm_users"), 1);
  // The order matters: once the project that refers to the user is gone, the same delete goes
  // through.
  exec("DELETE FROM crm_projects WHERE id = 1");
  exec("DELETE FROM crm_users WHERE id = 1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM crm_users"), 0);
}

// Needs no start-up step, only an open connection. The journal mode is stored in the database
// file, while foreign_keys is a setting of each connection and is off by default in SQLite unless
// it is built otherwise, so it has to be switched on at each connect.
TEST_F(SchemaTest, DbPathFollowsSetDbPath) {
  EXPECT_EQ(store::db_path(), path);
  auto c = store::connect();
  EXPECT_EQ(scalar("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar("PRAGMA foreign_keys"), "1");
}

TEST_F(SchemaTest, RowToJsonKeepsEachStorageClass) {
  auto c = store::connect();
  // One column per storage class, plus a repeated name. The integer is 2^53 + 1, which a double
  // cannot hold: a conversion by way of double would give 9007199254740992.
  SQLite::Statement q(c.db(),
                      "SELECT 9007199254740993 AS big, 2.5 AS real, 'ação' AS txt, NULL AS nil, "
                      "x'00ff' AS blob, 1 AS dup, 2 AS dup");
  ASSERT_TRUE(q.executeStep());
  const auto row = row_to_json(q);
  EXPECT_TRUE(row["big"].is_number_integer());
  EXPECT_EQ(row["big"].get<long long>(), 9007199254740993LL);
  EXPECT_TRUE(row["real"].is_number_float());
  EXPECT_DOUBLE_EQ(row["real"].get<double>(), 2.5);
  EXPECT_EQ(row["txt"], "ação");
  EXPECT_TRUE(row["nil"].is_null());
  // The length is passed because the first byte is zero, which would otherwise end the literal at
  // once. The blob arrives as its raw bytes, not as hex or base64.
  EXPECT_EQ(row["blob"].get<std::string>(), std::string("\x00\xff", 2));
  EXPECT_EQ(row["dup"], 2);
  // Seven columns give six keys: the two named dup share one, and the later value, 2, is kept.
  EXPECT_EQ(row.size(), 6u);

  SQLite::Statement many(c.db(), "SELECT value AS v FROM json_each('[1,2,3]')");
  const auto rows = rows_to_json(many);
  ASSERT_EQ(rows.size(), 3u);
  // The third row holds the third value, so the rows keep the order in which the statement yields
  // them.
  EXPECT_EQ(rows[2]["v"], 3);
}

}  // namespace
}  // namespace store_test
