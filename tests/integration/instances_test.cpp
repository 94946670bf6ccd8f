// WhatsApp numbers on the real executable: the server registers the webhook of every
// linked number when it starts; the desktop points a new number's webhook at its own
// address and shows the numbers on the project's WhatsApp page, linked from the settings.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_server.h"
#include "support/suite.h"
#include "support/support.h"

namespace {

using nlohmann::json;
using ts::Process;

// Runs the server and the desktop as real processes against a fake gateway, and checks what they
// send to it and what they still answer while it keeps silent. A test scripts the gateway's
// replies, starts a Process whose EVOLUTION_URL points at the fake, then reads the outcome from
// recorded requests, HTTP answers or the SQLite file. Registration at start needs linked numbers
// already in the database, so the tests for it start the server once to get the tables, insert the
// rows, and start it again on the same home.
constexpr const char* k_key = "chave-integracao-5e4d3c2b1a";

TEST(InstancesServer, StartRegistersTheWebhookOfEveryLinkedNumber) {
  ts::TempDir home;
  fakes::FakeServer gw;
  gw.reply("POST", "/webhook/set/*", fakes::json(R"({"webhook":{}})", 201));
  ts::Env env{{"EVOLUTION_URL", gw.base_url()}, {"EVOLUTION_APIKEY", k_key}, {"WEBHOOK_SECRET", "segredo-hook"}};
  {
    // The first start only lays out the file; its own start-up registration could read the
    // rows below, so it talks to a closed port, not to the stand-in.
    ts::Env setup = env;
    setup["EVOLUTION_URL"] = "http://127.0.0.1:9";
    Process first(Process::Mode::server, home.path, setup);
    ASSERT_TRUE(first.up()) << first.err();
    SQLite::Database db(first.db_path(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    db.exec("INSERT INTO crm_projects (id, name, company_id) VALUES (1, 'A', 1), (2, 'B', 1)");
    // Three links but two distinct names, since vendas belongs to both projects. This is what
    // tells one call per name from one call per row.
    db.exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (1, 'vendas'), (2, 'vendas'),"
            " (2, 'suporte')");
  }
  gw.clear();
  Process p(Process::Mode::server, home.path, env);
  ASSERT_TRUE(p.up()) << p.err();
  // Registration may still be going on after up() returns, so the test waits for two requests
  // before it reads the list.
  ASSERT_TRUE(gw.wait_for("POST", "/webhook/set/*", 2)) << p.out();
  auto sets = gw.requests("POST", "/webhook/set/*");
  ASSERT_EQ(sets.size(), 2u) << "one per distinct name";
  // suporte comes first although it was inserted last: the expected order is by name, not by row.
  EXPECT_EQ(sets[0].path, "/webhook/set/suporte");
  EXPECT_EQ(sets[1].path, "/webhook/set/vendas");
  EXPECT_EQ(sets[0].header("apikey"), k_key);
  // Parsed JSON is compared, so key order and spacing do not matter, while a missing or extra
  // field fails. The port is the process's own and the token is the WEBHOOK_SECRET given in env.
  EXPECT_EQ(json::parse(sets[0].body), json::parse(R"({"webhook":{"url":"http://localhost:)" + std::to_string(p.port()) +
                                                   R"(/webhook/evolution","enabled":true,"webhookByEvents":false,
    "webhookBase64":true,"headers":{"X-Webhook-Token":"segredo-hook"},
    "events":["MESSAGES_UPSERT","CONNECTION_UPDATE","SEND_MESSAGE"]}})"));
  EXPECT_EQ((p.out() + p.err()).find(k_key), std::string::npos) << "the key never reaches the console";
}

// A hung gateway holds only the outside pool: with every thread of it waiting on the
// gateway, the sign-in page still answers before any of those calls came back.
TEST(InstancesServer, AHungGatewayNeverHoldsTheOtherRequests) {
  ts::TempDir home;
  fakes::FakeServer gw;
  fakes::Reply hang = fakes::json(R"({"instances":[]})");
  hang.delay = std::chrono::seconds(60);
  gw.reply("GET", "/instance/fetchInstances", hang);
  const std::string db = home.file("server.db");
  // The account is made from the command line before the server starts. The sign-in below works
  // only if the server then opens this same server.db.
  auto made = ts::run({ts::exe(), "crm_db", "criar-superadmin", "Raiz", "raiz@x.com", "senha-bem-longa-1"},
                      {{"DB_PATH", db}, {"HOME", home.path}});
  ASSERT_EQ(made.status, 0) << made.err;
  // Four workers, so the outside pool has eight threads.
  Process p(Process::Mode::server, home.path,
            {{"EVOLUTION_URL", gw.base_url()}, {"EVOLUTION_APIKEY", k_key}, {"BRENVO_THREADS", "4"}});
  ASSERT_TRUE(p.up()) << p.err();
  ts::Client admin(p.base());
  admin.fetch_csrf("/login");
  ASSERT_EQ(admin.post_form("/login", {{"_csrf", admin.csrf()}, {"email", "raiz@x.com"}, {"password", "senha-bem-longa-1"}})
                .status,
            302);
  std::atomic<int> answered{0};
  std::vector<std::thread> calls;
  // Twelve calls against eight threads leave four waiting in line, so the pool is not just full
  // but has a backlog when the sign-in page is asked for.
  for (int i = 0; i < 12; ++i)
    calls.emplace_back([&] {
      ts::Client c(p.base());
      // Each thread has its own client but borrows the admin's session, so the calls get past the
      // sign-in and on to the gateway.
      c.set_cookie(admin.cookie());
      c.get("/api/evo/instances");
      ++answered;
    });
  // Eight requests seen at the gateway show that the whole pool is held. Asking for /login before
  // that would prove nothing.
  ASSERT_TRUE(gw.wait_for("GET", "/instance/fetchInstances", 8, std::chrono::seconds(60))) << "eight at once";
  ts::Client other(p.base());
  EXPECT_EQ(other.get("/login").status, 200);
  // The counter goes up only after a call has returned, so zero here means /login was answered
  // while all twelve were still pending.
  EXPECT_EQ(answered, 0) << "the sign-in page waited for the gateway's calls";
  gw.stop();  // the held calls end now
  for (auto& t : calls) t.join();
}

TEST(InstancesServer, AGatewayThatIsDownNeverHoldsUpTheStart) {
  ts::TempDir home;
  fakes::FakeServer gw;
  fakes::Reply hang = fakes::json("{}");
  hang.delay = std::chrono::seconds(60);
  // The registration of the one linked number meets a reply held back for sixty seconds. A start
  // that waited for it would keep up() waiting just as long.
  gw.reply("POST", "/webhook/set/*", hang);
  ts::Env env{{"EVOLUTION_URL", gw.base_url()}, {"EVOLUTION_APIKEY", k_key}};
  {
    Process first(Process::Mode::server, home.path, env);
    ASSERT_TRUE(first.up());
    SQLite::Database db(first.db_path(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO crm_projects (id, name, company_id) VALUES (1, 'A', 1)");
    db.exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (1, 'vendas')");
  }
  Process p(Process::Mode::server, home.path, env);
  ASSERT_TRUE(p.up()) << "serving while the gateway keeps the registration waiting";
  ts::Client c(p.base());
  EXPECT_EQ(c.get("/login").status, 200);
  gw.stop();
}

TEST(InstancesDesktop, ANewNumberGetsTheDesktopAsWebhookAndShowsOnThePage) {
  ts::TempDir home;
  fakes::FakeServer gw;
  gw.reply("POST", "/instance/create", fakes::json(R"({"instance":{"instanceName":"vendas-sp"}})", 201));
  gw.reply("POST", "/webhook/set/*", fakes::json("{}", 201));
  // The state given here is what the list of numbers must show as status further down.
  gw.reply("GET", "/instance/connectionState/*", fakes::json(R"({"instance":{"state":"connecting"}})"));
  Process p(Process::Mode::desktop, home.path,
            {{"EVOLUTION_URL", gw.base_url()}, {"EVOLUTION_APIKEY", k_key}, {"BRENVO_TIMER_SCALE", "100"}});
  ASSERT_TRUE(p.up()) << p.err();
  ts::Api api(p.base(), "/projects/1/messages");

  auto r = api.post("/api/projects/1/instances", R"({"display_name":"Vendas SP"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"ok":true,"instance_name":"vendas-sp","display_name":"Vendas SP"})"));
  auto set = gw.requests("POST", "/webhook/set/vendas-sp");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(json::parse(set[0].body)["webhook"]["url"],
            "http://127.0.0.1:" + std::to_string(p.port()) + "/webhook/evolution")
      << "a gateway on this machine reaches the desktop on loopback";
  EXPECT_FALSE(json::parse(set[0].body)["webhook"]["headers"]["X-Webhook-Token"].get<std::string>().empty())
      << "the launcher's generated secret";

  auto list = api.c.get("/api/projects/1/instances");
  EXPECT_EQ(json::parse(list.body), json::parse(R"({"instances":[{"instance_name":"vendas-sp",
    "display_name":"Vendas SP","phone_number":"","status":"connecting"}]})"));

  auto page = api.c.get("/projects/1/messages");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-number=\"vendas-sp\""), std::string::npos);
  EXPECT_NE(page.body.find("<section id=\"conversas\""), std::string::npos);
  auto settings = api.c.get("/configuracoes");
  EXPECT_NE(settings.body.find("href=\"/projects/1/messages\" data-whatsapp-page"), std::string::npos);

  // The gateway then delivers with the registered secret; a delivery signs no one in.
  const std::string secret = json::parse(set[0].body)["webhook"]["headers"]["X-Webhook-Token"];
  // Opens a new read-only connection on each call, so a count shows what the running desktop has
  // committed by then.
  auto sessions = [&] {
    SQLite::Database db(p.db_path(), SQLite::OPEN_READONLY);
    return db.execAndGet("SELECT COUNT(*) FROM web_sessions").getInt64();
  };
  const long long before = sessions();
  ts::Client gateway(p.base());
  for (int i = 0; i < 3; ++i) {
    // The ids become D0, D1 and D2, so these are three different messages and must leave three
    // inbox rows.
    auto d = gateway.post_json("/webhook/evolution", R"({"event":"messages.upsert","instance":"vendas-sp","data":{
      "key":{"remoteJid":"5511987650001@s.whatsapp.net","fromMe":false,"id":"D)" + std::to_string(i) + R"("},
      "pushName":"Bia","message":{"conversation":"Oi"},"messageTimestamp":1700000000}})",
                               {{"X-Webhook-Token", secret}});
    EXPECT_EQ(d.status, 200) << d.body;
  }
  EXPECT_EQ(sessions(), before);
  SQLite::Database db(p.db_path(), SQLite::OPEN_READONLY);
  // Counted straight after the last answer, with no waiting: a delivery has to be stored by the
  // time it is answered with 200.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM inbox WHERE instance_name = 'vendas-sp'").getInt64(), 3);
}

}  // namespace
