// Many companies on one server: two companies that compete and the super-admin, each
// asking the same routes of the real server, each answered with its own rows only.
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_server.h"
#include "integration/inbound_fixture.h"
#include "support/support.h"

namespace {

using nlohmann::json;
using ts::Client;
using ts::Reply;

// The server is started with this as WEBHOOK_SECRET and the tests send it back in X-Webhook-Token,
// so a delivery goes through with no signed-in session and no form token.
constexpr const char* k_secret = "segredo-do-webhook-de-teste";

// The customers: one of each company, and one who is a lead of both.
constexpr const char* k_phone_a = "5511911110001";
// The numbers of this group are written out again in the INSERT statements of SetUpTestSuite, so a
// change to one has to be made in both places.
constexpr const char* k_phone_b = "5511922220002";
// Two leads carry this number, lead 2 in project 10 and lead 5 in project 20, so a lookup by phone
// alone would mix the two companies.
constexpr const char* k_shared = "5511933330003";
// Only B has a lead with this number until the second test adds one to A's board.
constexpr const char* k_phone_b_only = "5511944440004";

// One incoming message of each lead; A's second project, which Ana is not a member of,
// has one more.
const std::vector<std::string> k_bodies = {"msg A1", "msg SA", "msg A9", "msg B2", "msg SB"};

// One server, one database and one fake gateway serve the whole suite, so what a test writes stays
// there for the tests after it. The first test has to run first: it counts exactly the five seeded
// messages and expects A to have no lead with B's number, which the second test then creates. A
// new test that adds leads or messages belongs after it. The tests act through HTTP as signed-in
// clients and check the result in the replies, in the SQLite file and in the requests the gateway
// received.
class Tenancy : public ::testing::Test {
 protected:
  // The order of the steps matters: the server comes up first, then the companies go in, then the
  // accounts that name them by id, and last the projects and memberships that name the accounts by
  // id.
  static void SetUpTestSuite() {
    gw = new fakes::FakeServer();
    // Any call the server makes to the gateway gets this reply, so no test has to script a route
    // of its own.
    gw->set_default(fakes::json(R"({"ok":true})"));
    home = new ts::TempDir();
    // The gateway's address and key are given as settings of the installation; a later test looks
    // for this key in the settings page that A's administrator gets.
    proc = new ts::Process(ts::Process::Mode::server, home->path,
                           {{"BV_LOCAL", "0"},
                            {"WEBHOOK_SECRET", k_secret},
                            {"EVOLUTION_URL", gw->base_url()},
                            {"EVOLUTION_APIKEY", "chave-da-instalacao"}});
    // A fatal assertion here would not stop the tests from running, so the method just leaves and
    // SetUp fails each test with the server's output.
    if (!proc->up()) return;
    exec(R"SQL(
      INSERT INTO companies (id, name, email, status) VALUES (2, 'Loja A', 'a@a', 'active'), (3, 'Loja B', 'b@b', 'active');
    )SQL");
    // The order of the accounts fixes their ids: Sara is 1, Ana 2, Mel 3, Bruno 4 and Ivo 5. The
    // project owners and members below and the /team/1/ routes rely on these numbers, so a new
    // account goes at the end. The last argument, where there is one, is the company's id; Sara
    // and Ivo are created without it.
    for (const auto& u : std::vector<std::vector<std::string>>{
             {"criar-superadmin", "Sara", "sara@sistema.test", "senha-da-sara-1"},
             {"criar-admin", "Ana", "ana@a.test", "senha-da-ana-12", "2"},
             {"criar-usuario", "Mel", "mel@a.test", "senha-da-mel-12", "2"},
             {"criar-admin", "Bruno", "bruno@b.test", "senha-do-bruno", "3"},
             {"criar-admin", "Ivo", "ivo@sistema.test", "senha-do-ivo-12"}}) {
      // Accounts are made with the program's own command rather than by SQL, so the password
      // hashes are ones that the sign-in accepts.
      std::vector<std::string> args{ts::exe(), "crm_db"};
      args.insert(args.end(), u.begin(), u.end());
      ts::run(args, {{"DB_PATH", proc->db_path()}});
    }
    // Ana owns projects 10 and 11 but is a member of 10 only, and that gap is what the first test
    // checks with "msg A9". Each project has its own instance name, by which a delivery finds its
    // project.
    exec(R"SQL(
      INSERT INTO crm_projects (id, name, company_id, owner_id) VALUES (10, 'Vendas A', 2, 2), (11, 'Outro A', 2, 2),
                                                                      (20, 'Vendas B', 3, 4);
      INSERT INTO crm_project_members (project_id, user_id, role) VALUES (10, 2, 'admin'), (10, 3, 'member'),
                                                                       (20, 4, 'admin');
      INSERT INTO crm_project_instances (project_id, instance_name) VALUES (10, 'loja-a'), (11, 'loja-a2'), (20, 'loja-b');
      INSERT INTO leads (id, phone, name, project_id, company_id) VALUES
        (1, '5511911110001', 'Cliente de A', 10, 2), (2, '5511933330003', 'Comum em A', 10, 2),
        (3, '5511955550005', 'Outro de A', 11, 2),
        (4, '5511922220002', 'Cliente de B', 20, 3), (5, '5511933330003', 'Comum em B', 20, 3),
        (6, '5511944440004', 'Só de B', 20, 3);
      INSERT INTO inbox (lead_id, remote_jid, msg_id, content, instance_name) VALUES
        (1, '5511911110001@s.whatsapp.net', 'a-1', 'msg A1', 'loja-a'),
        (2, '5511933330003@s.whatsapp.net', 'a-s', 'msg SA', 'loja-a'),
        (3, '5511955550005@s.whatsapp.net', 'a-9', 'msg A9', 'loja-a2'),
        (4, '5511922220002@s.whatsapp.net', 'b-2', 'msg B2', 'loja-b'),
        (5, '5511933330003@s.whatsapp.net', 'b-s', 'msg SB', 'loja-b');
    )SQL");
  }
  // The server goes first, because it works on files in the directory and calls the gateway, and
  // so must not outlive either.
  static void TearDownTestSuite() {
    delete proc;
    delete home;
    delete gw;
  }
  // Being fatal, this keeps a test from running against a server that never started, and it shows
  // what the process printed.
  void SetUp() override { ASSERT_TRUE(proc->up()) << proc->out() << proc->err(); }

  // Writes to the file while the server has it open. The connection lasts for one call, and the
  // busy timeout makes it wait up to five seconds for a lock instead of failing at once.
  static void exec(const std::string& sql) {
    SQLite::Database d(proc->db_path(), SQLite::OPEN_READWRITE);
    d.setBusyTimeout(5000);
    d.exec(sql);
  }
  // Gives the first column of the first row as text. A NULL comes back as "<null>", so
  // group_concat over no rows still gives something to compare; a plain SELECT that finds no row
  // throws instead and fails the test.
  static std::string text(const std::string& sql) {
    SQLite::Database d(proc->db_path(), SQLite::OPEN_READONLY);
    d.setBusyTimeout(5000);
    auto v = d.execAndGet(sql);
    return v.isNull() ? "<null>" : v.getString();
  }

  // A signed-in client with the token of its pages; an empty e-mail stays signed out.
  static Client as(const std::string& email, const std::string& password) {
    // The client keeps the session between calls, so the token fetched from a page and the form
    // posted afterwards belong together.
    Client c(proc->base());
    if (email.empty()) return c;
    c.fetch_csrf("/login");
    // The reply is not checked here: a sign-in that failed shows up as a wrong status in the test
    // that uses the client.
    c.post_form("/login", {{"_csrf", c.csrf()}, {"email", email}, {"password", password}});
    // Fetches a token again from a page behind the sign-in, so that form and call send the one
    // that goes with the signed-in session.
    c.fetch_csrf("/projects");
    return c;
  }
  static Client sara() { return as("sara@sistema.test", "senha-da-sara-1"); }
  static Client ana() { return as("ana@a.test", "senha-da-ana-12"); }
  static Client mel() { return as("mel@a.test", "senha-da-mel-12"); }
  static Client bruno() { return as("bruno@b.test", "senha-do-bruno"); }

  // The form is taken by value, so the token is added to a copy and a table of cases can be posted
  // without being changed.
  static Reply form(Client& c, const std::string& path, ts::Env f) {
    f["_csrf"] = c.csrf();
    return c.post_form(path, f);
  }
  // For the JSON routes the token travels in a header, since the body is not a form.
  static Reply call(Client& c, const std::string& method, const std::string& path, const std::string& body = "") {
    return c.send(method, path, body, "application/json", {{"X-CSRFToken", c.csrf()}});
  }
  // The notices the next page shows.
  static std::string notices(Client& c) { return c.get("/team").body + c.get("/configuracoes").body; }

  static inline fakes::FakeServer* gw = nullptr;
  static inline ts::TempDir* home = nullptr;
  static inline ts::Process* proc = nullptr;
};

// Each viewer reads the same four feeds, and every seeded body must be present exactly when the
// viewer may see it, so a missing row fails as surely as a leaked one. After that come the
// conversation of a single number, the read marks it leaves and the receipts it sends to the
// gateway.
TEST_F(Tenancy, EachViewerReadsOnlyTheMessagesOfProjectsItMayOpen) {
  struct Viewer {
    const char* who;
    Client client;
    std::set<std::string> sees;  // empty with status != 200: refused
    // A refused viewer gets an error status from the API but a redirect from the page, hence two
    // expected values.
    int api_status;
    int page_status;
    // Compared only when the API answers 200; for the refused viewers the number is not used.
    int unread;
  };
  std::vector<Viewer> viewers;
  // Being an administrator is not enough: "msg A9" belongs to Ana's own company, but to project
  // 11, where she is not a member.
  viewers.push_back({"admin of A, member of one project", ana(), {"msg A1", "msg SA"}, 200, 200, 2});
  viewers.push_back({"member of A", mel(), {}, 403, 302, 0});
  viewers.push_back({"admin of B", bruno(), {"msg B2", "msg SB"}, 200, 200, 2});
  viewers.push_back({"super-admin", sara(), {"msg A1", "msg SA", "msg A9", "msg B2", "msg SB"}, 200, 200, 5});
  viewers.push_back({"signed out", as("", ""), {}, 401, 302, 0});

  const std::vector<std::string> feeds = {"/api/inbox/messages", "/api/messages/recent", "/api/contacts", "/inbox"};
  for (auto& v : viewers) {
    for (const auto& route : feeds) {
      SCOPED_TRACE(std::string(v.who) + " " + route);
      auto r = v.client.get(route);
      const bool page = route == "/inbox";
      ASSERT_EQ(r.status, page ? v.page_status : v.api_status) << r.body.substr(0, 300);
      if (r.status != 200) continue;
      // No body is part of another, so a plain search is exact. For Ana "msg A1" must be found and
      // "msg B2" must not: true against a count of 1, false against a count of 0.
      for (const auto& body : k_bodies)
        EXPECT_EQ(r.body.find(body) != std::string::npos, v.sees.count(body) == 1) << body;
    }
    auto unread = v.client.get("/api/inbox/unread");
    if (v.api_status == 200) {
      EXPECT_EQ(json::parse(unread.body)["count"], v.unread) << v.who;
    }
  }

  // The shared customer's conversation: each company opens its own lead's; a lead of
  // another company answers as unknown, and nothing of it is read or receipted.
  struct Row {
    // An index into the viewers above: 0 is Ana, 2 is Bruno and 3 is the super-admin. A viewer
    // inserted earlier in that list shifts these.
    int viewer;
    const char* phone;
    const char* holds;  // nullptr: answered as unknown
  };
  const Row rows[] = {
      {0, k_phone_b, nullptr}, {2, k_phone_a, nullptr}, {0, k_shared, "msg SA"},
      {3, k_phone_b, "msg B2"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(viewers[static_cast<size_t>(row.viewer)].who) + " opens " + row.phone);
    auto r = viewers[static_cast<size_t>(row.viewer)].client.get(std::string("/api/conversation/") + row.phone);
    ASSERT_EQ(r.status, 200);
    const json j = json::parse(r.body);
    if (!row.holds) {
      // An unknown number gives status 200 with an empty list, and the whole object is compared,
      // so the reply cannot hint that another company has this customer.
      EXPECT_EQ(j, (json{{"messages", json::array()}}));
    } else {
      EXPECT_NE(r.body.find(row.holds), std::string::npos);
      EXPECT_EQ(r.body.find("msg SB"), std::string::npos);
    }
  }
  // Ana's opening of the shared number marks a-s, and the super-admin's opening of B's number
  // marks b-2. The feeds read before must mark nothing, and b-s stays unread although it has the
  // same phone as a-s. The inner ORDER BY fixes the order in which group_concat joins the ids.
  EXPECT_EQ(text("SELECT group_concat(msg_id, ' ') FROM (SELECT msg_id FROM inbox WHERE read_at IS NOT NULL ORDER BY msg_id)"),
            "a-s b-2") << "only what was opened, by those who may";
  // Receipts go out in the background: wait for A's, then see that B's never went.
  for (int i = 0; i < 500; ++i) {
    bool a_sent = false;
    for (const auto& q : gw->requests())
      if (q.path == "/chat/markMessageAsRead/loja-a") a_sent = true;
    if (a_sent) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string receipts;
  for (const auto& q : gw->requests())
    if (q.path.rfind("/chat/markMessageAsRead/", 0) == 0) receipts += q.path + " " + json::parse(q.body).dump() + "\n";
  EXPECT_NE(receipts.find("/chat/markMessageAsRead/loja-a"), std::string::npos) << receipts;
  EXPECT_EQ(receipts.find("b-s"), std::string::npos) << receipts;
}

// The same phone may be a lead of several companies, and the instance that received the message
// decides which one it is filed under. This holds for a webhook delivery and for a lead added by
// hand.
TEST_F(Tenancy, AMessageToANumberFromAnotherCompanysCustomerIsFiledUnderItsOwnLead) {
  // This client never signs in: the webhook goes by the token in its header.
  Client c(proc->base());
  const json delivery = {{"event", "messages.upsert"},
                         {"instance", "loja-a"},
                         {"data",
                          {{"key", {{"remoteJid", std::string(k_phone_b) + "@s.whatsapp.net"}, {"fromMe", false}, {"id", "w-1"}}},
                           {"pushName", "Cliente de B"},
                           {"message", {{"conversation", "oi, loja A"}}},
                           {"messageType", "conversation"},
                           {"messageTimestamp", 1700000000}}}};
  auto r = c.send("POST", "/webhook/evolution", delivery.dump(), "application/json", {{"X-Webhook-Token", k_secret}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Rows come in order of id, so B's seeded lead 4 is first and the new one follows. The exact
  // text also rules out a third lead and any change to B's. It is read right after the reply, so
  // the lead must be stored before the 200 is sent.
  EXPECT_EQ(text(std::string("SELECT group_concat(project_id || ':' || company_id, ' ') FROM (SELECT * FROM leads"
                             " WHERE phone = '") + k_phone_b + "' ORDER BY id)"),
            "20:3 10:2") << "a lead of A beside B's";
  EXPECT_EQ(text("SELECT l.project_id FROM inbox i JOIN leads l ON l.id = i.lead_id WHERE i.msg_id = 'w-1'"), "10");

  // Both now have a lead with this number, and the same address must give each only its own side
  // of it.
  Client a = ana(), b = bruno();
  EXPECT_NE(a.get(std::string("/api/conversation/") + k_phone_b).body.find("oi, loja A"), std::string::npos);
  const std::string seen_by_b = b.get(std::string("/api/conversation/") + k_phone_b).body;
  EXPECT_EQ(seen_by_b.find("oi, loja A"), std::string::npos);
  EXPECT_NE(seen_by_b.find("msg B2"), std::string::npos);

  // A's board takes a customer of B as a lead of its own; B's stays as it was.
  auto added = form(a, "/projects/10/leads/add", {{"phone", k_phone_b_only}, {"name", "Novo em A"}});
  // The form answers with a redirect, so the status alone says little; the names in the database
  // show that a second lead was made and B's was not renamed.
  EXPECT_EQ(added.status, 302);
  EXPECT_EQ(text(std::string("SELECT group_concat(project_id || ':' || name, ' ') FROM (SELECT * FROM leads"
                             " WHERE phone = '") + k_phone_b_only + "' ORDER BY id)"),
            "20:Só de B 10:Novo em A");
}

// The live message stream as each viewer's page reads it, fed by real deliveries: a
// message of B's number never reaches A's page, nor one of A's B's.
TEST_F(Tenancy, TheMessageStreamCarriesOnlyTheViewersCompany) {
  Client a = ana(), b = bruno(), s = sara();
  struct Page {
    const char* who;
    std::unique_ptr<inbound_test::SseReader> stream;
    std::vector<std::string> wants;
  };
  std::vector<Page> pages;
  pages.push_back({"admin of A", nullptr, {"ao vivo A", "ao vivo A2"}});
  pages.push_back({"admin of B", nullptr, {"ao vivo B1", "ao vivo B2"}});
  pages.push_back({"super-admin", nullptr, {"ao vivo B1", "ao vivo A", "ao vivo B2", "ao vivo A2"}});
  // In the same order as the pages, because the loop pairs them by index.
  const Client* clients[] = {&a, &b, &s};
  for (size_t i = 0; i < pages.size(); ++i) {
    pages[i].stream = std::make_unique<inbound_test::SseReader>(proc->port(), "/stream/messages", clients[i]->cookie());
    ASSERT_EQ(pages[i].stream->status(), 200) << pages[i].who;
    // Waiting for this first event on each stream before anything is delivered makes sure that no
    // page misses a message for having connected late.
    ASSERT_EQ(pages[i].stream->next().value("type", ""), "connected") << pages[i].who;
  }
  auto deliver = [&](const char* instance, const char* phone, const std::string& id, const std::string& body) {
    const json d = {{"event", "messages.upsert"},
                    {"instance", instance},
                    {"data",
                     {{"key", {{"remoteJid", std::string(phone) + "@s.whatsapp.net"}, {"fromMe", false}, {"id", id}}},
                      {"pushName", "Cliente"},
                      {"message", {{"conversation", body}}},
                      {"messageType", "conversation"},
                      {"messageTimestamp", 1700000100}}}};
    Client hook(proc->base());
    ASSERT_EQ(hook.send("POST", "/webhook/evolution", d.dump(), "application/json", {{"X-Webhook-Token", k_secret}}).status,
              200);
  };
  // Each company's messages between the other's: one that leaked would come in between.
  deliver("loja-b", k_phone_b, "live-b1", "ao vivo B1");
  deliver("loja-a", k_shared, "live-a", "ao vivo A");
  // The shared number is delivered through both instances, so a stream that chose its viewers by
  // phone would fail here.
  deliver("loja-b", k_shared, "live-b2", "ao vivo B2");
  deliver("loja-a", k_phone_a, "live-a2", "ao vivo A2");
  for (auto& p : pages) {
    std::vector<std::string> got;
    while (got.size() < p.wants.size()) {
      // Events of other types are skipped, and something that is not an object ends the reading,
      // so a missing message gives a short list and a clear difference rather than an endless
      // wait.
      const json e = p.stream->next(10000);
      if (!e.is_object()) break;
      if (e.value("type", "") == "message") got.push_back(e.value("body", ""));
    }
    EXPECT_EQ(got, p.wants) << p.who;
  }
}

// Goes through what an administrator might change outside the company: instances, installation
// settings, projects, accounts and leads without a project. Each refused action is followed by a
// look at the stored rows, since a refusal in the reply does not prove that nothing was written.
TEST_F(Tenancy, NumbersSettingsAndAccountsOfOtherCompaniesAreLeftAlone) {
  Client a = ana(), s = sara(), b = bruno();
  const std::string other = "Este número pertence a outra empresa.";
  gw->clear();

  // Another company's number, in any spelling, from any instance route.
  struct InstanceCase {
    const char* what;
    Client* who;
    std::string method, path, body;
    int status;
  };
  // Each refused case spells B's instance in its own way or takes another route, and must meet the
  // same check. The last one sends Bruno to the restart route that refused Ana, which shows that
  // the refusal depends on the company and not on the route.
  const InstanceCase instance_cases[] = {
      {"capitals", &a, "POST", "/api/projects/10/instances", R"({"instance_name":"LOJA-B"})", 403},
      {"removal with the gateway's copy", &a, "DELETE", "/api/projects/10/instances/loja-b?delete_evo=true", "", 403},
      {"escaped in the address", &a, "POST", "/api/evo/instances/loja%2Db/restart", "", 403},
      {"status", &a, "GET", "/api/evo/instances/Loja-B/status", "", 403},
      {"its own company", &b, "POST", "/api/evo/instances/loja-b/restart", "", 200},
  };
  for (const auto& k : instance_cases) {
    SCOPED_TRACE(k.what);
    auto r = call(*k.who, k.method, k.path, k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    if (k.status == 403) {
      EXPECT_EQ(json::parse(r.body)["error"], other);
    }
  }
  // Not even the super-admin can link a number that already belongs to another company's project.
  // The spaces around the name must not get it past the check.
  for (Client* who : {&a, &s}) {
    auto r = form(*who, "/projects/10/instances/link", {{"instance_name", " loja-b "}, {"display_name", "Minha"}});
    EXPECT_EQ(r.status, 302);
    EXPECT_NE(who->get("/projects/10/messages").body.find(other), std::string::npos);
  }
  EXPECT_EQ(text("SELECT group_concat(project_id) FROM crm_project_instances WHERE instance_name = 'loja-b'"), "20");
  // The removal above asked for the gateway's copy to go too, so the refusal has to come before
  // any call to the gateway.
  for (const auto& q : gw->requests())
    EXPECT_NE(q.path, "/instance/delete/loja-b") << "nothing of B's deleted at the gateway";

  // Installation settings are the super-admin's; the company's own parts are Ana's.
  exec("INSERT INTO clone_configs (project_id, instance_name, llm_provider, llm_model, llm_api_key) VALUES"
       " (10, 'loja-a', 'claude', 'claude-x', 'chave-propria-da-a'), (20, 'loja-b', 'openai', 'gpt-4o-mini', '')");
  const char* only = "Só o administrador da instalação altera esta parte das configurações.";
  struct SettingsCase {
    const char* what;
    ts::Env form;
    const char* notice;
  };
  // The first four touch the whole installation and get the same notice. Project 20, which is B's,
  // and project 999, which does not exist, also share one notice, so the answer does not tell Ana
  // which ids are in use. The last two are hers to change.
  const SettingsCase settings_cases[] = {
      {"the gateway's address", {{"section", "whatsapp"}, {"evolution_url", "http://127.0.0.1:9/dela"}}, only},
      {"the look", {{"section", "aparencia"}, {"accent", "#123456"}}, only},
      {"the central panel", {{"section", "central"}, {"central_url", "http://127.0.0.1:9/"}}, only},
      {"the model", {{"section", "ia"}, {"llm_provider", "openai"}, {"llm_api_key", "sk-dela"}}, only},
      {"a project of B", {{"section", "whatsapp"}, {"wa_provider", "meta"}, {"project_id", "20"}}, "Projeto não encontrado"},
      {"a project that does not exist", {{"section", "whatsapp"}, {"wa_provider", "meta"}, {"project_id", "999"}},
       "Projeto não encontrado"},
      {"her project's channel", {{"section", "whatsapp"}, {"wa_provider", "meta"}, {"project_id", "10"}},
       "Canal do projeto atualizado."},
      {"her company's key", {{"section", "ia"}, {"TAVILY_API_KEY", "tvly-da-a"}}, "Chaves da empresa salvas."},
  };
  // Taken before the cases and compared after them: the refused ones must write nothing here, and
  // the two accepted ones must store their values with the project and the company instead.
  const std::string settings_before = text("SELECT group_concat(key || '=' || value, ';') FROM app_settings");
  for (const auto& k : settings_cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(form(a, "/configuracoes", k.form).status, 302);
    EXPECT_NE(a.get("/configuracoes").body.find(k.notice), std::string::npos);
  }
  EXPECT_EQ(text("SELECT group_concat(key || '=' || value, ';') FROM app_settings"), settings_before);
  // Project 10 has changed channel, and project 20 is still as it was before Ana tried to change
  // it.
  EXPECT_EQ(text("SELECT group_concat(id || ':' || wa_provider, ' ') FROM crm_projects WHERE id IN (10, 20)"),
            "10:meta 20:evolution");
  EXPECT_EQ(text("SELECT key_value FROM system_api_keys WHERE company_id = 2 AND key_name = 'TAVILY_API_KEY'"),
            "tvly-da-a");
  EXPECT_EQ(call(a, "POST", "/api/configuracoes/ia/testar").status, 403);
  auto page = a.get("/configuracoes").body;
  EXPECT_EQ(page.find("chave-da-instalacao"), std::string::npos) << "the gateway's key is masked";
  // The server's files and its update check are the installation's, not a company's.
  EXPECT_EQ(page.find("Pasta de dados"), std::string::npos);
  EXPECT_EQ(page.find("Verificar atualizações agora"), std::string::npos);
  EXPECT_NE(s.get("/configuracoes").body.find("Verificar atualizações agora"), std::string::npos);

  // The super-admin's model change moves only the clones still on the installation's defaults.
  EXPECT_EQ(form(s, "/configuracoes", {{"section", "ia"}, {"llm_provider", "openai"}, {"llm_api_key", "sk-nova-123"}})
                .status,
            302);
  // Project 20's clone takes the new key, while project 10's keeps the provider and key that
  // company A set for itself.
  EXPECT_EQ(text("SELECT group_concat(project_id || ':' || llm_provider || ':' || llm_api_key, ' ') FROM"
                 " (SELECT * FROM clone_configs ORDER BY project_id)"),
            "10:claude:chave-propria-da-a 20:openai:sk-nova-123");

  // No administrator acts on the super-admin, not even one of the system company.
  Client ivo = as("ivo@sistema.test", "senha-do-ivo-12");
  // Kept to show below that the password did not change; the row is looked up by e-mail, while the
  // routes use id 1.
  const std::string hash = text("SELECT password_hash FROM crm_users WHERE email = 'sara@sistema.test'");
  for (const char* action : {"reset", "toggle", "delete"}) {
    SCOPED_TRACE(action);
    form(ivo, std::string("/team/1/") + action, {{"password", "tomada-tomada-1"}});
    EXPECT_NE(ivo.get("/team").body.find("Sem permissão."), std::string::npos);
  }
  // Hash and active flag are joined in one text, so this fails if the reset or the toggle got
  // through; a deleted row would make the query throw.
  EXPECT_EQ(text("SELECT password_hash || active FROM crm_users WHERE email = 'sara@sistema.test'"), hash + "1");

  // Leads without a project belong to no company: only the super-admin hands them to one.
  exec("INSERT INTO leads (phone, name) VALUES ('5511966660006', 'Sem projeto')");
  EXPECT_EQ(form(a, "/projects/10/import", {}).header("Location"), "/dashboard");
  // COALESCE is needed because NULL joined to any text gives NULL, which would hide the company's
  // id. "-:0" means no project and company 0.
  EXPECT_EQ(text("SELECT COALESCE(project_id, '-') || ':' || company_id FROM leads WHERE phone = '5511966660006'"), "-:0");
  EXPECT_EQ(form(s, "/projects/10/import", {}).status, 302);
  // Importing into project 10 gives the lead that project's company as well, so the two columns
  // stay in step.
  EXPECT_EQ(text("SELECT project_id || ':' || company_id FROM leads WHERE phone = '5511966660006'"), "10:2");
}

// A company's name saved by its administrator is shown to that company only: the side
// menu of every other company keeps its own.
TEST_F(Tenancy, EachCompanySeesItsOwnNameInTheMenu) {
  Client a = ana(), b = bruno();
  ASSERT_EQ(form(a, "/configuracoes", {{"section", "empresa"}, {"company_name", "Loja A Nova"}}).status, 302);
  EXPECT_NE(a.get("/projects").body.find("<span class=\"brand-sub\">Loja A Nova</span>"), std::string::npos);
  const std::string other = b.get("/projects").body;
  EXPECT_NE(other.find("<span class=\"brand-sub\">Loja B</span>"), std::string::npos);
  EXPECT_EQ(other.find("Loja A Nova"), std::string::npos);
  // The system company still carries the product's name: nothing repeats it under the logo.
  EXPECT_EQ(sara().get("/projects").body.find("class=\"brand-sub\""), std::string::npos);
}

// Covers the routes open to someone who is not signed in, and the permissions of the database
// file.
TEST_F(Tenancy, SignInAndSignUpHoldAgainstForgeryAndFloods) {
  // Without the sign-in page's token nobody is signed in, even with the right password.
  Client forged(proc->base());
  // Sent without having fetched the page, so the form has no _csrf field.
  forged.post_form("/login", {{"email", "ana@a.test"}, {"password", "senha-da-ana-12"}});
  auto root = forged.get("/");
  EXPECT_NE(root.header("Location"), "/projects") << "signed in by a forged form";

  // Five sign-ups an hour from one address.
  int refused = 0;
  // Each round uses a new client, so the limit cannot rest on a session; the forwarded address,
  // the same in all six, is what ties them together.
  for (int i = 0; i < 6; ++i) {
    Client c(proc->base());
    c.fetch_csrf("/signup");
    auto r = c.post_form("/signup",
                         {{"_csrf", c.csrf()}, {"company_name", "Loja " + std::to_string(i)}, {"name", "Dono"},
                          {"email", "dono" + std::to_string(i) + "@inundacao.test"}, {"password", "senha-bem-longa-9"}},
                         {{"X-Forwarded-For", "198.18.7.7"}});
    if (r.status == 429) {
      ++refused;
      EXPECT_NE(r.body.find("Muitos cadastros"), std::string::npos);
    }
  }
  EXPECT_EQ(refused, 1);
  // Six tries less one refusal leaves five companies: the refused sign-up must not create one.
  EXPECT_EQ(text("SELECT COUNT(*) FROM companies WHERE email LIKE '%@inundacao.test'"), "5");

  // The file holds every company's messages: only the server's user may read it.
  struct stat st{};
  ASSERT_EQ(::stat(proc->db_path().c_str(), &st), 0);
  // The mask leaves only the permission bits, without the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
