// The calendar on the real server in server mode, with a real database file and the
// Google stand-in: events and their access rules, the connection to Google, the copies
// sent there, token renewal and import.
#include <chrono>
#include <memory>
#include <string>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/http.h"
#include "fakes/fake_google.h"
#include "store/crm_db.h"
#include "support/support.h"

namespace {

using nlohmann::json;
using ts::Client;
using ts::Process;
using ts::Reply;

// All six seeded users share this password. The suite hashes it once for the seed, and as() signs
// in with the plain text.
constexpr const char* k_password = "senha-da-agenda-123";

// Companies 2 (Loja A) and 3 (Loja B); a super-admin in company 1. Lead 500 is in
// project 100 of company A, where Bia is a member; lead 600 in company B's project.
constexpr const char* k_seed = R"SQL(
INSERT INTO companies (id, name, email, status) VALUES (2, 'Loja A', 'a@loja.com', 'active'), (3, 'Loja B', 'b@loja.com', 'active');
INSERT INTO crm_users (id, name, email, password_hash, role, company_id) VALUES
  (10, 'Raiz', 'raiz@brenvo.test', :h, 'superadmin', 1),
  (20, 'Ana Admin', 'ana@a.com', :h, 'admin', 2),
  (21, 'Bia Membro', 'bia@a.com', :h, 'member', 2),
  (22, 'Caio Membro', 'caio@a.com', :h, 'member', 2),
  (30, 'Davi Admin', 'davi@b.com', :h, 'admin', 3),
  (31, 'Eva Membro', 'eva@b.com', :h, 'member', 3);
INSERT INTO crm_projects (id, name, owner_id, company_id) VALUES (100, 'Vendas A', 20, 2), (200, 'Vendas B', 30, 3);
INSERT INTO crm_project_members (project_id, user_id, role) VALUES (100, 20, 'admin'), (100, 21, 'member'), (200, 30, 'admin');
INSERT INTO leads (id, phone, name, project_id) VALUES (500, '5511990000500', 'Cliente A', 100), (600, '5511990000600', 'Cliente B', 200);
)SQL";

// Pairs a client with the token its writing requests carry. JSON calls send the token in the
// X-CSRFToken header, form posts in a _csrf field.
struct User {
  Client c;
  explicit User(const std::string& base) : c(base) {}
  // Reads the token at the moment of the call, so the one as() fetches from /calendar after
  // signing in replaces the one from the sign-in page.
  ts::Env hdr() const { return {{"X-CSRFToken", c.csrf()}}; }
  Reply post(const std::string& path, const std::string& body) { return c.post_json(path, body, hdr()); }
  Reply put(const std::string& path, const std::string& body) {
    return c.send("PUT", path, body, "application/json", hdr());
  }
  Reply del(const std::string& path) { return c.send("DELETE", path, "", "application/json", hdr()); }
  Reply form(const std::string& path) { return c.post_form(path, {{"_csrf", c.csrf()}}); }
  // The notices of the page a redirect leads to.
  std::string follow(const Reply& r) { return c.get(r.header("Location")).body; }
};

// With exceptions off, a body that is not JSON gives a discarded value instead of throwing here.
// contains() on that value is false, while a lookup by key throws and fails the test.
json parse(const Reply& r) { return json::parse(r.body, nullptr, false); }

// One server, one database and one fake Google serve the whole suite. Between tests only events,
// Google connections and the recorded requests are cleared, so companies, users, projects and
// leads must be left as seeded.
class Calendar : public ::testing::Test {
 protected:
  // The fake Google has to exist first, because the server receives the fake's settings through
  // its environment when it starts.
  static void SetUpTestSuite() {
    google = new fakes::FakeGoogle();
    home = new ts::TempDir();
    auto env = google->env();
    proc = new Process(Process::Mode::server, home->path, ts::Env(env.begin(), env.end()));
    // Without a running server there is no database to seed. Returning quietly is enough, since
    // SetUp asserts the same condition before each test and prints the process output.
    if (!proc->up()) return;
    const std::string hash = crm_db::_hash(k_password);
    std::string seed = k_seed;
    // Swaps each :h for the quoted hash. The search restarts from the beginning every time, so the
    // hash must not contain :h, and it must hold no single quote because it is pasted into the
    // SQL.
    for (size_t at; (at = seed.find(":h")) != std::string::npos;) seed.replace(at, 2, "'" + hash + "'");
    exec(seed);
  }
  // The order matters: the clients go before the server they talk to, and the server goes before
  // the folder and the fake Google it was started with.
  static void TearDownTestSuite() {
    users.clear();
    delete proc;
    delete home;
    delete google;
  }
  // Starts each test with no events, no connection and no recorded requests, so that tests can
  // count rows and requests from zero.
  void SetUp() override {
    ASSERT_TRUE(proc->up()) << proc->out() << proc->err();
    exec("DELETE FROM calendar_events; DELETE FROM google_calendar_tokens;");
    google->server().clear();
  }

  // Writes to the server's own database file through a second connection. The busy timeout makes
  // it wait up to five seconds for a lock held by the server instead of failing at once. Several
  // statements may go in one string.
  static void exec(const std::string& q) {
    SQLite::Database d(proc->db_path(), SQLite::OPEN_READWRITE);
    d.exec("PRAGMA busy_timeout = 5000");
    d.exec(q);
  }
  // Answers the first column of the first row as text, so numbers are compared as strings such as
  // "500". A query with no row and a NULL column both give "<null>", and a caller that must tell
  // them apart needs another check.
  static std::string sql(const std::string& q) {
    SQLite::Database d(proc->db_path(), SQLite::OPEN_READWRITE);
    d.exec("PRAGMA busy_timeout = 5000");
    SQLite::Statement s(d, q);
    if (!s.executeStep() || s.getColumn(0).isNull()) return "<null>";
    return s.getColumn(0).getString();
  }
  // The default condition "1" is true for every row, so a call without arguments counts the whole
  // table.
  static long long count(const std::string& where = "1") {
    return std::stoll(sql("SELECT COUNT(*) FROM calendar_events WHERE " + where));
  }

  // One signed-in client per user for the whole suite (signing in hashes a password).
  static User& as(const std::string& email) {
    // A user who has already signed in keeps the same client and session, across tests as well.
    auto it = users.find(email);
    if (it != users.end()) return *it->second;
    auto u = std::make_unique<User>(proc->base());
    u->c.fetch_csrf("/login");
    // The sign-in form needs the token fetched from its own page on the line above; the client
    // keeps the session for later calls.
    auto r = u->c.post_form("/login", {{"_csrf", u->c.csrf()}, {"email", email}, {"password", k_password}});
    // An ASSERT would not compile here, because it returns void from a function that must answer a
    // reference. A failed sign-in is therefore recorded and the test goes on.
    EXPECT_EQ(r.header("Location"), "/projects") << email;
    u->c.fetch_csrf("/calendar");
    // The map holds pointers, so a reference handed out earlier stays valid when other users are
    // added. Tests rely on this when they hold two users at once.
    return *users.emplace(email, std::move(u)).first->second;
  }

  // Inserts an event straight into the store; answers its id.
  static long long seed_event(long long user, long long company, const std::string& extra_cols = "",
                              const std::string& extra_vals = "") {
    // The extra columns and values are appended as they are, so each must begin with a comma and
    // both must list the same number of items, as in ", google_event_id" with ", 'g1'".
    exec("INSERT INTO calendar_events (user_id, company_id, title, start_time, end_time" + extra_cols +
         ") VALUES (" + std::to_string(user) + ", " + std::to_string(company) +
         ", 'Reunião', '2025-03-10T10:00', '2025-03-10T11:00'" + extra_vals + ")");
    // The highest id belongs to the row just inserted as long as nothing else inserts in between,
    // which holds because each test waits for its own requests to finish.
    return std::stoll(sql("SELECT MAX(id) FROM calendar_events"));
  }

  // Starts a connection: the consent address the program redirects to.
  static std::string consent_address(User& u) {
    // The redirect must not be followed: the test needs the Location itself, both to inspect its
    // query and to visit it separately.
    auto r = u.c.get("/calendar/google/connect");
    EXPECT_EQ(r.status, 302);
    return r.header("Location");
  }
  // Follows the consent address at the stand-in; answers the callback's path and query.
  static std::string consent(const std::string& address) {
    // Uses a plain request outside the user's client, so the visit to the consent page carries
    // none of that user's session.
    core::http::Request q;
    q.url = address;
    auto r = core::http::send(q);
    std::string back;
    for (const auto& [k, v] : r.headers)
      if (k == "location") back = v;
    // Drops the scheme, host and port, so that the callback is requested through the user's own
    // client and its session. If the address is not the callback, it is returned whole and the
    // caller's checks fail on it.
    const auto at = back.find("/calendar/google/callback");
    return at == std::string::npos ? back : back.substr(at);
  }
  // Connects the user through the whole flow; answers the page's notices.
  static std::string connect(User& u) {
    // Runs from the inside out: ask the server for the consent address, visit it, bring the
    // resulting callback back with the user's session, then read the page that the callback
    // redirects to.
    auto r = u.c.get(consent(consent_address(u)));
    return u.follow(r);
  }

  // Plain pointers let SetUpTestSuite and TearDownTestSuite decide the order of creation and
  // destruction, which static objects would leave to program exit.
  static inline fakes::FakeGoogle* google = nullptr;
  static inline ts::TempDir* home = nullptr;
  static inline Process* proc = nullptr;
  static inline std::map<std::string, std::unique_ptr<User>> users;
};

// ------------------------------------------------------------------ events

TEST_F(Calendar, CreateDefaultsAndTheEventObject) {
  auto& bia = as("bia@a.com");
  // The title has spaces around it, and end, colour and description are left out, so the checks
  // below cover trimming and each default.
  auto r = bia.post("/api/calendar/events",
                    R"({"title": "  Visita  ", "start": "2025-03-10T14:00", "lead_id": 500,
                        "attendees": ["x@cliente.com"], "meeting_link": "https://meet.example/abc"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const long long id = parse(r)["id"];
  EXPECT_EQ(parse(r)["ok"], true);
  EXPECT_FALSE(parse(r).contains("google")) << "no connection, no Google result";

  // The range runs from the first of March to the first of April, and the list must hold just the
  // one event made above.
  auto list = parse(bia.c.get("/api/calendar/events?start=2025-03-01&end=2025-04-01"));
  ASSERT_EQ(list.size(), 1u) << list.dump();
  const auto& e = list[0];
  EXPECT_EQ(e["id"], id);
  EXPECT_EQ(e["title"], "Visita");
  EXPECT_EQ(e["start"], "2025-03-10T14:00");
  EXPECT_EQ(e["end"], "2025-03-10T14:00") << "without end an event ends when it starts";
  EXPECT_EQ(e["allDay"], false);
  // No colour was sent, so this is the default for events made through the API. Imported events
  // get a different one.
  EXPECT_EQ(e["color"], "#7c3aed");
  EXPECT_EQ(e["extendedProps"]["attendees"], json::array({"x@cliente.com"}));
  EXPECT_EQ(e["extendedProps"]["owner_name"], "Bia Membro");
  EXPECT_EQ(e["extendedProps"]["user_id"], 21);
  EXPECT_EQ(e["extendedProps"]["lead_id"], 500);
  EXPECT_EQ(e["extendedProps"]["lead_name"], "Cliente A");
  // A description that was not sent comes back as an empty string, not as null.
  EXPECT_EQ(e["extendedProps"]["description"], "");
}

TEST_F(Calendar, BadInputIsRefusedAndNothingIsWritten) {
  auto& bia = as("bia@a.com");
  const std::string many = [] {
    std::string s = "[";
    for (int i = 0; i < 10000; ++i) s += (i ? ",\"a" : "\"a") + std::to_string(i) + "@x.com\"";
    return s + "]";
  }();
  // Each case pairs a body with the exact message expected. In the case across offsets,
  // 10:00-03:00 is 13:00Z, so an end at 12:00Z comes first even though its clock time reads later;
  // comparing the texts would let it through.
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"no title", R"({"start": "2025-03-10"})", "Título obrigatório"},
      {"blank title", R"({"title": "   ", "start": "2025-03-10"})", "Título obrigatório"},
      {"1 MB title", R"({"title": ")" + std::string(1 << 20, 'a') + R"(", "start": "2025-03-10"})", "Título muito longo."},
      {"no start", R"({"title": "x"})", "Data de início inválida."},
      {"words for a date", R"({"title": "x", "start": "amanhã"})", "Data de início inválida."},
      {"30 February", R"({"title": "x", "start": "2025-02-30"})", "Data de início inválida."},
      {"25:61", R"({"title": "x", "start": "2025-03-10T25:61"})", "Data de início inválida."},
      {"year 99999", R"({"title": "x", "start": "99999-01-01"})", "Data de início inválida."},
      {"start a number", R"({"title": "x", "start": 20250310})", "Data de início inválida."},
      {"bad end", R"({"title": "x", "start": "2025-03-10", "end": "2025-13-01"})", "Data de término inválida."},
      {"end before start", R"({"title": "x", "start": "2025-03-10T10:00", "end": "2025-03-10T09:59"})",
       "O término não pode ser antes do início."},
      {"end before start across offsets", R"({"title": "x", "start": "2025-03-10T10:00-03:00", "end": "2025-03-10T12:00Z"})",
       "O término não pode ser antes do início."},
      {"attendees a string", R"({"title": "x", "start": "2025-03-10", "attendees": "a@b.com"})",
       "Convidados inválidos: envie uma lista de e-mails."},
      {"10,000 attendees", R"({"title": "x", "start": "2025-03-10", "attendees": )" + many + "}", "No máximo 100 convidados."},
      {"address with a line break", R"({"title": "x", "start": "2025-03-10", "attendees": ["a@b.com\nBcc: c@d.com"]})",
       "E-mail de convidado inválido."},
      {"colour red;x", R"({"title": "x", "start": "2025-03-10", "color": "red;x"})", "Cor inválida."},
      {"colour of five digits", R"({"title": "x", "start": "2025-03-10", "color": "#12345"})", "Cor inválida."},
      {"javascript link", R"j({"title": "x", "start": "2025-03-10", "meeting_link": "javascript:alert(1)"})j",
       "Link da reunião inválido."},
      {"another company's lead", R"({"title": "x", "start": "2025-03-10", "lead_id": 600})", "Lead não encontrado."},
      {"a lead that is no number", R"({"title": "x", "start": "2025-03-10", "lead_id": "abc"})", "Lead não encontrado."},
      {"not JSON", "title=x", "Título obrigatório"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = bia.post("/api/calendar/events", c.body);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
    // A missing error key gives an empty string here, which matches none of the expected messages,
    // so the case fails with a readable difference.
    EXPECT_EQ(parse(r).value("error", ""), c.error);
  }
  // SetUp emptied the table, so a single count after the loop shows that none of the refused
  // bodies left a row.
  EXPECT_EQ(count(), 0);

  // What a well-made form sends passes: offsets, seconds, short and long colours.
  for (const char* ok : {R"({"title": "a", "start": "2025-03-10T10:00:00Z", "end": "2025-03-10T08:00-03:00"})",
                         R"({"title": "b", "start": "2024-02-29", "color": "#abc", "allDay": true})",
                         R"({"title": "c", "start": "2025-03-10T10:00", "color": "#0EA5E9CC", "meeting_link": "http://x.com/a"})"}) {
    SCOPED_TRACE(ok);
    // In the first body the end, 08:00-03:00, is 11:00Z and so an hour after the start at 10:00Z,
    // although its clock time reads earlier. 2024-02-29 is a real date because 2024 is a leap
    // year.
    EXPECT_EQ(bia.post("/api/calendar/events", ok).status, 201);
  }
}

// One event for each of three owners, all at the same hour, so whatever differs between the
// answers comes from the role and the user_id asked for.
TEST_F(Calendar, ListingFollowsTheRole) {
  seed_event(21, 2);  // Bia, company A
  seed_event(22, 2);  // Caio
  seed_event(31, 3);  // Eva, company B
  // Joins the owners' ids with commas, so one event too many shows as "21,22" instead of "21", and
  // an empty string means nothing was listed.
  const auto owners = [](User& u, const std::string& query) {
    std::string out;
    // The window covers the one day on which seed_event places its events, up to 23:59.
    for (const auto& e : parse(u.c.get("/api/calendar/events?start=2025-03-10&end=2025-03-10T23:59" + query)))
      out += (out.empty() ? "" : ",") + std::to_string(e["extendedProps"]["user_id"].get<long long>());
    return out;
  };
  struct Case {
    const char* who;
    std::string query;
    const char* owners;
  } cases[] = {
      {"bia@a.com", "", "21"},
      {"bia@a.com", "&user_id=22", "21"},    // a member asking for another's gets their own
      {"ana@a.com", "&user_id=22", "22"},    // an admin sees a team member's
      {"ana@a.com", "&user_id=31", ""},      // but not another company's
      {"ana@a.com", "", ""},                 // and without user_id only the own ones
      {"raiz@brenvo.test", "&user_id=31", "31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.who) + c.query);
    EXPECT_EQ(owners(as(c.who), c.query), c.owners);
  }
  auto& bia = as("bia@a.com");
  EXPECT_EQ(bia.c.get("/api/calendar/events").body, "[]") << "without start and end nothing matches";
  EXPECT_EQ(bia.c.get("/api/calendar/events?start=a&end=b&user_id=x").status, 400);
}

// The same table drives both the change and the deletion, since both must answer the same status
// for the same person.
TEST_F(Calendar, ChangeAndDeleteFollowTheAccessRule) {
  struct Case {
    const char* who;
    int status;
  } cases[] = {
      {"bia@a.com", 200},         // the owner
      {"caio@a.com", 403},        // a colleague who is no admin
      {"ana@a.com", 200},         // the company's admin
      {"davi@b.com", 403},        // another company's admin
      {"raiz@brenvo.test", 200},  // the super-admin
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    // A fresh event of Bia's for each person, because the cases that are allowed end by deleting
    // it.
    const long long id = seed_event(21, 2);
    const std::string path = "/api/calendar/events/" + std::to_string(id);
    auto& u = as(c.who);
    auto changed = u.put(path, R"({"title": "Novo"})");
    EXPECT_EQ(changed.status, c.status) << changed.body;
    // Looks in the database as well as at the status, so a refusal that had already written the
    // new title would be caught.
    EXPECT_EQ(sql("SELECT title FROM calendar_events WHERE id = " + std::to_string(id)), c.status == 200 ? "Novo" : "Reunião");
    if (c.status == 403) {
      EXPECT_EQ(parse(changed)["error"], "Sem permissão");
    }
    EXPECT_EQ(u.del(path).status, c.status);
    // After an allowed deletion the row is gone, and after a 403 it must still be there.
    EXPECT_EQ(count("id = " + std::to_string(id)), c.status == 200 ? 0 : 1);
  }
  auto& bia = as("bia@a.com");
  // A numeric id that does not exist is reported as not found, while an id that is no number is a
  // bad request.
  EXPECT_EQ(parse(bia.put("/api/calendar/events/999999", R"({"title": "x"})"))["error"], "Evento não encontrado");
  EXPECT_EQ(bia.del("/api/calendar/events/999999").status, 404);
  EXPECT_EQ(bia.put("/api/calendar/events/abc", R"({"title": "x"})").status, 400);
}

TEST_F(Calendar, AChangeKeepsWhatItDoesNotName) {
  auto& bia = as("bia@a.com");
  // Fills fields that the later title-only changes do not mention, so that losing any of them
  // would show.
  auto made = bia.post("/api/calendar/events", R"({"title": "Feira", "start": "2025-03-10", "end": "2025-03-12",
      "allDay": true, "attendees": ["a@b.com"], "color": "#112233", "location": "SP"})");
  const std::string path = "/api/calendar/events/" + std::to_string(parse(made)["id"].get<long long>());
  EXPECT_EQ(bia.put(path, R"({"title": "Feira 2025"})").status, 200);
  EXPECT_EQ(bia.put(path, R"({"title": ""})").status, 200) << "an empty title keeps the stored one";
  // The table holds only this event, so the first item of the list is the one that was changed.
  auto e = parse(bia.c.get("/api/calendar/events?start=2025-03-01&end=2025-03-31"))[0];
  EXPECT_EQ(e["title"], "Feira 2025");
  EXPECT_EQ(e["allDay"], true);
  EXPECT_EQ(e["start"], "2025-03-10");
  EXPECT_EQ(e["end"], "2025-03-12");
  EXPECT_EQ(e["color"], "#112233");
  EXPECT_EQ(e["extendedProps"]["attendees"], json::array({"a@b.com"}));
  EXPECT_EQ(e["extendedProps"]["location"], "SP");

  // The merged values are checked: a start after the stored end is refused whole.
  auto r = bia.put(path, R"({"start": "2025-03-20", "title": "Outro"})");
  // The new start, 20 March, is valid by itself and fails only against the stored end of 12 March.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parse(r)["error"], "O término não pode ser antes do início.");
  // The refused request also carried the title "Outro". Finding the old title beside the old start
  // shows that no part of it was written.
  EXPECT_EQ(sql("SELECT title || ' ' || start_time FROM calendar_events"), "Feira 2025 2025-03-10");
  // lead_id null unlinks the lead.
  bia.put(path, R"({"lead_id": 500})");
  // This check also proves that the row exists, so the "<null>" expected after the next change can
  // only mean an empty lead_id.
  EXPECT_EQ(sql("SELECT lead_id FROM calendar_events"), "500");
  bia.put(path, R"({"lead_id": null})");
  EXPECT_EQ(sql("SELECT lead_id FROM calendar_events"), "<null>");
}

TEST_F(Calendar, ALeadsMeetingsShowToWhoeverMayOpenTheLead) {
  auto& bia = as("bia@a.com");
  // The date must lie ahead of the clock of the machine that runs the test, because the lead's
  // page and card are expected to show upcoming meetings only.
  ASSERT_EQ(bia.post("/api/calendar/events", R"({"title": "Proposta", "start": "2031-05-10T14:00", "lead_id": 500})").status, 201);
  // The same lead and owner with a date long past. It must appear in none of the answers below.
  bia.post("/api/calendar/events", R"({"title": "Passada", "start": "2020-05-10T14:00", "lead_id": 500})");
  struct Case {
    const char* who;
    const char* titles;
  } cases[] = {
      {"bia@a.com", "Proposta"},         // the owner
      {"ana@a.com", "Proposta"},         // a member of the lead's project
      {"caio@a.com", ""},                // of the company, but not of the project
      {"davi@b.com", ""},                // another company
      {"raiz@brenvo.test", "Proposta"},  // the super-admin
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    std::string titles;
    // Titles are joined without a separator, so if the past meeting were listed too the text would
    // contain "Passada" and match no case.
    for (const auto& e : parse(as(c.who).c.get("/api/calendar/lead/500"))) titles += e["title"].get<std::string>();
    EXPECT_EQ(titles, c.titles);
  }
  // The board's card names the next meeting.
  auto lead = parse(as("ana@a.com").c.get("/projects/100/leads/500"));
  // Formatted from 2031-05-10T14:00 as day, month and time, without the year.
  EXPECT_EQ(lead["lead"]["meeting_fmt"], "Reunião 10/05 14:00");
}

// ------------------------------------------------------------------ connecting

TEST_F(Calendar, TheConsentAddressAsksForPkceOfflineAccess) {
  auto& bia = as("bia@a.com");
  const std::string first = consent_address(bia);
  // rfind with position 0 tests for a prefix: the address must begin with the fake's base address
  // followed by the consent path.
  ASSERT_EQ(first.rfind(google->server().base_url() + "/o/oauth2/v2/auth?", 0), 0u) << first;
  // Visited only so that the fake records the query already split into parameters. The callback it
  // answers is dropped, so no connection is made.
  consent(first);
  auto rec = google->server().requests("GET", "/o/oauth2/v2/auth").back();
  EXPECT_EQ(rec.param("response_type"), "code");
  EXPECT_EQ(rec.param("client_id"), fakes::FakeGoogle::k_client_id);
  EXPECT_EQ(rec.param("scope"), "https://www.googleapis.com/auth/calendar");
  EXPECT_EQ(rec.param("code_challenge_method"), "S256");
  // An S256 challenge is a 32-byte SHA-256 digest in base64url without padding: 256 bits at 6 bits
  // per character need 43 characters.
  EXPECT_EQ(rec.param("code_challenge").size(), 43u);
  EXPECT_EQ(rec.param("access_type"), "offline");
  EXPECT_EQ(rec.param("include_granted_scopes"), "true");
  EXPECT_EQ(rec.param("prompt"), "consent");
  EXPECT_EQ(rec.param("redirect_uri"), "http://localhost:" + std::to_string(proc->port()) + "/calendar/google/callback");
  EXPECT_GE(rec.param("state").size(), 32u);
  consent(consent_address(bia));
  auto again = google->server().requests("GET", "/o/oauth2/v2/auth").back();
  // A second attempt must have its own state and challenge, so that one attempt's values cannot
  // complete another.
  EXPECT_NE(again.param("state"), rec.param("state"));
  EXPECT_NE(again.param("code_challenge"), rec.param("code_challenge"));
}

TEST_F(Calendar, TheCallbackStoresTheConnectionOnlyWhenEverythingHolds) {
  auto& bia = as("bia@a.com");
  auto& caio = as("caio@a.com");
  // Two notices keep the failures apart: this one when the state cannot be accepted, the next when
  // the state is good but the exchange with Google goes wrong.
  const std::string invalid = "Pedido de conexão inválido ou expirado. Tente novamente.";
  const std::string failed = "Não foi possível conectar ao Google Agenda. Tente novamente.";
  struct Case {
    const char* name;
    // A function and not a ready result, because building the table would otherwise run all the
    // flows before the loop could clear the connections between them.
    std::function<std::string()> run;  // answers the page's notices
    std::string notice;
    bool stored;
  } cases[] = {
      {"good", [&] { return connect(bia); }, "Google Agenda conectado: vendedor@empresa.test", true},
      {"unknown state", [&] { return bia.follow(bia.c.get("/calendar/google/callback?state=nunca&code=x")); }, invalid, false},
      {"used state",
       [&] {
         // The first visit uses up the state and stores a connection. That row is deleted before
         // the second visit, so a row found afterwards could only come from the reused state.
         const std::string back = consent(consent_address(bia));
         bia.c.get(back);
         exec("DELETE FROM google_calendar_tokens");
         return bia.follow(bia.c.get(back));
       },
       invalid, false},
      {"another user's state", [&] { return bia.follow(bia.c.get(consent(consent_address(caio)))); }, invalid, false},
      {"10 KB state", [&] { return bia.follow(bia.c.get("/calendar/google/callback?code=x&state=" + std::string(10240, 's'))); },
       invalid, false},
      {"refused consent",
       [&] {
         // The fake refuses only while this consent is visited. It is set back at once so that the
         // later cases can reach the token step.
         google->set_refuse(true);
         const std::string back = consent(consent_address(bia));
         google->set_refuse(false);
         return bia.follow(bia.c.get(back));
       },
       "Conexão com o Google Agenda cancelada.", false},
      {"token endpoint 400",
       [&] {
         // A queued answer serves one request. Each case queues its own, and the connection made
         // after the loop gets the fake's ordinary answer again.
         google->server().enqueue("POST", "/token", fakes::json(R"({"error":"invalid_grant"})", 400));
         return connect(bia);
       },
       failed, false},
      {"token answer in HTML",
       [&] {
         // The status is 200, so the server has to judge the body and not the status alone.
         google->server().enqueue("POST", "/token", fakes::text("<html>erro</html>", 200, "text/html"));
         return connect(bia);
       },
       failed, false},
      {"token answer cut mid-body",
       [&] {
         fakes::Reply cut = fakes::json(R"({"access_token":"a","refresh_token":"b"})");
         cut.cut_mid_body = true;
         google->server().enqueue("POST", "/token", cut);
         return connect(bia);
       },
       failed, false},
      {"expires_in a text",
       [&] {
         google->server().enqueue("POST", "/token", fakes::json(R"({"access_token":"a","refresh_token":"b","expires_in":"logo"})"));
         return connect(bia);
       },
       failed, false},
      {"no refresh_token",
       [&] {
         google->server().enqueue("POST", "/token", fakes::json(R"({"access_token":"a","expires_in":3600})"));
         return connect(bia);
       },
       failed, false},
      {"calendar read failing",
       [&] {
         // The token exchange succeeds here and the following read of the primary calendar fails.
         // The connection must not be stored half done.
         google->server().enqueue("GET", "/calendar/v3/users/me/calendarList/primary", fakes::json("{}", 503));
         return connect(bia);
       },
       failed, false},
      {"token time-out",
       [&] {
         fakes::Reply slow = fakes::json(R"({"access_token":"a","refresh_token":"b"})");
         // The delay has to be longer than the server waits for a token answer, otherwise this
         // case would connect and store a row.
         slow.delay = std::chrono::seconds(8);
         google->server().enqueue("POST", "/token", slow);
         return connect(bia);
       },
       failed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the row left by a case that connected, so the count after each run speaks for that
    // run alone.
    exec("DELETE FROM google_calendar_tokens");
    const std::string page = c.run();
    EXPECT_NE(page.find(c.notice), std::string::npos) << page.substr(0, 300);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM google_calendar_tokens"), c.stored ? "1" : "0");
  }
  // The tokens reach no page and no log line.
  const std::string page = (connect(bia), bia.c.get("/calendar").body);
  // Shows that the page belongs to a connected user. Without this, the searches for tokens below
  // could pass on a page that had nothing to leak.
  EXPECT_NE(page.find("vendedor@empresa.test"), std::string::npos);
  for (const auto& t : google->access_tokens()) {
    EXPECT_EQ(page.find(t), std::string::npos);
    // The output covers the process since it started, so tokens logged during earlier tests of the
    // suite would be found too.
    EXPECT_EQ(proc->out().find(t), std::string::npos);
  }
  EXPECT_EQ(page.find(google->refresh_token()), std::string::npos);
  EXPECT_EQ(proc->out().find(google->refresh_token()), std::string::npos);

  auto r = bia.form("/calendar/google/disconnect");
  EXPECT_NE(bia.follow(r).find("Google Agenda desconectado."), std::string::npos);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM google_calendar_tokens"), "0");
}

// ------------------------------------------------------------------ copies in Google

TEST_F(Calendar, EventsAreCopiedToTheOwnersGoogleCalendar) {
  auto& bia = as("bia@a.com");
  ASSERT_NE(connect(bia).find("conectado"), std::string::npos);
  const std::string token = sql("SELECT access_token FROM google_calendar_tokens WHERE user_id = 21");
  // Forgets the requests made while connecting, so that those recorded from here on belong to the
  // events.
  google->server().clear();

  auto timed = bia.post("/api/calendar/events", R"({"title": "Demo", "start": "2025-03-10T10:00",
      "end": "2025-03-10T11:30:15", "attendees": ["c@cliente.com"]})");
  ASSERT_EQ(timed.status, 201);
  // The answer carries this field only for a user with a connection: "ok" when the copy was made,
  // "falhou" when it was not.
  EXPECT_EQ(parse(timed)["google"], "ok");
  auto day = bia.post("/api/calendar/events", R"({"title": "Feriado", "start": "2025-03-14", "allDay": true})");
  auto sent = google->calendar_requests();
  // Stops the test here if the number is wrong, since the lines below index both requests.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + token);
  const json a = json::parse(sent[0].body), b = json::parse(sent[1].body);
  EXPECT_EQ(a["summary"], "Demo");
  EXPECT_EQ(a["description"], "");
  // The stored 10:00 has no seconds and no offset. The copy adds ":00" and names the time zone,
  // while seconds that were given, as in 11:30:15, stay as they are. The extra parentheses keep
  // the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(a["start"], (json{{"dateTime", "2025-03-10T10:00:00"}, {"timeZone", "America/Sao_Paulo"}}));
  EXPECT_EQ(a["end"], (json{{"dateTime", "2025-03-10T11:30:15"}, {"timeZone", "America/Sao_Paulo"}}));
  EXPECT_EQ(a["attendees"], json::parse(R"([{"email": "c@cliente.com"}])"));
  EXPECT_EQ(b["start"], (json{{"date", "2025-03-14"}}));
  EXPECT_EQ(b["end"], (json{{"date", "2025-03-15"}})) << "Google's all-day end is the day after";
  EXPECT_FALSE(b.contains("attendees"));
  const std::string day_id = std::to_string(parse(day)["id"].get<long long>());
  EXPECT_EQ(sql("SELECT google_cal_id FROM calendar_events WHERE id = " + day_id), "primary");
  // Google's id for the copy, kept with the event. The change and the deletion that follow must
  // address this same id.
  const std::string gid = sql("SELECT google_event_id FROM calendar_events WHERE id = " + day_id);

  // An admin's change goes through the owner's connection; the admin has none.
  google->server().clear();
  auto& ana = as("ana@a.com");
  // Ana never connected in this test, so a result of "ok" is possible only through the token
  // stored for Bia.
  auto changed = ana.put("/api/calendar/events/" + day_id, R"({"title": "Feriado local"})");
  EXPECT_EQ(parse(changed)["google"], "ok");
  sent = google->calendar_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].path, "/calendar/v3/calendars/primary/events/" + gid);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + token);
  const json c = json::parse(sent[0].body);
  EXPECT_EQ(c["summary"], "Feriado local");
  EXPECT_EQ(c["start"], (json{{"date", "2025-03-14"}})) << "a title-only change keeps it all-day";

  EXPECT_EQ(parse(ana.del("/api/calendar/events/" + day_id))["google"], "ok");
  EXPECT_EQ(google->calendar_requests().back().method, "DELETE");

  // Google down: the local event stands, the answer says so, one line is logged.
  google->server().enqueue("POST", "/calendar/v3/calendars/primary/events", fakes::json("{}", 500));
  auto down = bia.post("/api/calendar/events", R"({"title": "Sem Google", "start": "2025-03-11T09:00"})");
  EXPECT_EQ(down.status, 201);
  EXPECT_EQ(parse(down)["google"], "falhou");
  // A NULL google_event_id marks an event that has no copy in Google.
  EXPECT_EQ(count("title = 'Sem Google' AND google_event_id IS NULL"), 1);
  EXPECT_NE(proc->out().find("[calendar] Google falhou ao criar o evento"), std::string::npos);
}

TEST_F(Calendar, ARenewedTokenIsWrittenBackAndADeadGrantDropsTheConnection) {
  auto& bia = as("bia@a.com");
  connect(bia);
  // No condition on the user is needed: SetUp removed all connections and only Bia has connected
  // since.
  const std::string first = sql("SELECT access_token FROM google_calendar_tokens");

  // Google stops taking the token before the stored expiry: a 401, one renewal, one retry.
  google->expire_access_tokens();
  auto r = bia.post("/api/calendar/events", R"({"title": "a", "start": "2025-03-10T10:00"})");
  EXPECT_EQ(parse(r)["google"], "ok");
  const std::string renewed = sql("SELECT access_token FROM google_calendar_tokens");
  EXPECT_NE(renewed, first);
  // The fake lists its tokens in the order it gave them out, so the last one is the token that the
  // renewal produced.
  EXPECT_EQ(renewed, google->access_tokens().back());
  google->server().clear();
  bia.post("/api/calendar/events", R"({"title": "b", "start": "2025-03-10T10:00"})");
  EXPECT_EQ(google->server().requests("POST", "/token").size(), 0u) << "the stored new token is used as it is";
  EXPECT_EQ(google->calendar_requests().back().header("authorization"), "Bearer " + renewed);

  // A stored expiry in the past renews before the call.
  exec("UPDATE google_calendar_tokens SET token_expiry = '2020-01-01T00:00:00Z'");
  google->server().clear();
  bia.post("/api/calendar/events", R"({"title": "c", "start": "2025-03-10T10:00"})");
  // One renewal and then one calendar call. In the 401 case above the calendar was called twice,
  // once with the old token and once with the new.
  EXPECT_EQ(google->server().requests("POST", "/token").size(), 1u);
  EXPECT_EQ(google->calendar_requests().size(), 1u) << "no call wasted on the old token";
  // A comparison of texts, which works because ISO dates sort by year first: the old "2020-01-01"
  // would come before "2025".
  EXPECT_GT(sql("SELECT token_expiry FROM google_calendar_tokens"), "2025");

  // A revoked grant: the row goes, the event stays, the page asks to connect again.
  google->expire_access_tokens();
  // Both steps are needed: the expired access token forces a renewal, and the revoked grant makes
  // that renewal fail. With the first alone the server would simply get a new token.
  google->revoke_refresh_tokens();
  auto dead = bia.post("/api/calendar/events", R"({"title": "d", "start": "2025-03-10T10:00"})");
  EXPECT_EQ(dead.status, 201);
  EXPECT_EQ(parse(dead)["google"], "falhou");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM google_calendar_tokens"), "0");
  EXPECT_EQ(parse(bia.post("/api/calendar/google/import", "{}"))["error"], "Google Agenda não conectado");
}

TEST_F(Calendar, ImportTakesTheUsersNewUpcomingEvents) {
  auto& bia = as("bia@a.com");
  // Without a connection the import is refused, so this has to run before connect.
  EXPECT_EQ(bia.post("/api/calendar/google/import", "{}").status, 400);
  connect(bia);
  // Eva (another company) already holds g1 as her own copy of the same meeting.
  seed_event(31, 3, ", google_event_id", ", 'g1'");
  // Two usable events and three entries to skip: g3 has no start, one entry is not an object, and
  // the start of g4 is not a date. The skipped ones must not stop the rest from being imported.
  google->set_items(R"([
    {"id": "g1", "summary": "Reunião com cliente", "start": {"dateTime": "2027-05-10T10:00:00-03:00"},
     "end": {"dateTime": "2027-05-10T11:00:00-03:00"}, "attendees": [{"email": "eva@b.com"}, {"email": "bad mail"}],
     "hangoutLink": "https://meet.google.com/abc-defg-hij"},
    {"id": "g2", "start": {"date": "2027-05-12"}, "end": {"date": "2027-05-13"}},
    {"id": "g3", "summary": "Sem início"},
    "not an object",
    {"id": "g4", "summary": "Data estranha", "start": {"dateTime": "amanhã"}}
  ])");
  auto r = bia.post("/api/calendar/google/import", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  // g1 and g2. Eva's copy of g1 does not count as a duplicate for Bia, because copies are matched
  // per user.
  EXPECT_EQ(parse(r)["imported"], 2);
  auto list = google->calendar_requests().back();
  EXPECT_EQ(list.param("maxResults"), "50");
  EXPECT_EQ(list.param("singleEvents"), "true");
  EXPECT_EQ(list.param("orderBy"), "startTime");
  // A UTC time to the second, such as 2027-05-10T10:00:00Z: ten characters of date, the T, eight
  // of time and the Z make 20.
  EXPECT_EQ(list.param("timeMin").size(), 20u);
  EXPECT_EQ(list.param("timeMin").back(), 'Z');

  // Filtered by user because Eva's row has the same Google id. The start keeps its offset, the
  // malformed address "bad mail" is left out of the guests, and hangoutLink becomes the meeting
  // link.
  EXPECT_EQ(sql("SELECT title || '|' || start_time || '|' || all_day || '|' || color || '|' || attendees || '|' || meeting_link "
                "FROM calendar_events WHERE user_id = 21 AND google_event_id = 'g1'"),
            "Reunião com cliente|2027-05-10T10:00:00-03:00|0|#0ea5e9|[\"eva@b.com\"]|https://meet.google.com/abc-defg-hij");
  // Only Bia holds g2, so the id is enough. An event without a summary gets a default title, and
  // one with plain dates is stored as all-day.
  EXPECT_EQ(sql("SELECT title || '|' || start_time || '|' || end_time || '|' || all_day FROM calendar_events "
                "WHERE google_event_id = 'g2'"),
            "Sem título|2027-05-12|2027-05-13|1");
  EXPECT_EQ(parse(bia.post("/api/calendar/google/import", "{}"))["imported"], 0) << "twice adds nothing";

  // A broken answer stores nothing and says so.
  for (const char* body : {R"({"items": {"a": 1}})", "<html>oops</html>"}) {
    SCOPED_TRACE(body);
    // The first body is valid JSON whose items is an object and not a list, the second is no JSON
    // at all. Both arrive as successful answers, so the content itself has to be checked.
    google->server().enqueue("GET", "/calendar/v3/calendars/primary/events", fakes::json(body));
    auto bad = bia.post("/api/calendar/google/import", "{}");
    EXPECT_EQ(bad.status, 500);
    EXPECT_NE(parse(bad).value("error", "").find("Google Agenda"), std::string::npos);
  }
  // Still just g1 and g2: neither the repeated import nor the broken answers added a row.
  EXPECT_EQ(count("user_id = 21"), 2);
}

TEST_F(Calendar, ThePageShowsTheGoogleBoxAndTheTeam) {
  // SetUp removed all connections, so the page must offer to connect and not show a connected
  // address.
  auto& ana = as("ana@a.com");
  auto page = ana.c.get("/calendar");
  ASSERT_EQ(page.status, 200);
  for (const char* shown : {"Bia Membro", "Caio Membro", "Conectar Google Agenda"})
    EXPECT_NE(page.body.find(shown), std::string::npos) << shown;
  // Eva belongs to company 3, so an admin of company 2 must not find her in the team list.
  EXPECT_EQ(page.body.find("Eva Membro"), std::string::npos);
  auto member = as("caio@a.com").c.get("/calendar");
  EXPECT_EQ(member.body.find("Bia Membro"), std::string::npos) << "members have no team choice";
}

}  // namespace
