// The gateway function and every instance route, dispatched in process against a real
// store and a stand-in gateway: exact requests, answer forms, the create and QR rules,
// the configured-instance link, and who may do what.
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/settings.h"
#include "core/template.h"
#include "core/text.h"
#include "store/sessions.h"
#include "support/support.h"
#include "unit/whatsapp/fixture.h"
#include "web/instances.h"
#include "web/router.h"
#include "whatsapp/evo.h"

namespace {

using nlohmann::json;

constexpr int k_app_port = 8123;
// Expected back in the X-Webhook-Token header that the app asks the gateway to send with its
// events.
constexpr const char* k_webhook_secret = "segredo-do-webhook-0123";

class InstanceRoutes : public wa_test::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    core::tpl::set_dir(BRENVO_SOURCE_DIR "/templates");
    // SetUp runs before each test but the route table belongs to the process, so the flag keeps
    // the routes from being registered a second time.
    static std::once_flag once;
    std::call_once(once, crm_app::register_instance_routes);
    mode(true);
    // Each test writes its own settings, so values cached during an earlier one must not answer
    // here.
    crm_app::drop_settings_cache();
    // Company 1 (the desktop's) with its owner and project 1; company 2 with an admin, a member of
    // project 2 and one who is not; company 3 with an admin.
    exec("INSERT OR IGNORE INTO companies (id, name, email, status) VALUES (1, 'Minha Empresa', '', 'active')");
    exec("INSERT INTO companies (id, name, email, status) VALUES (2, 'Loja Dois', 'c2@x', 'active'),"
         " (3, 'Loja Tres', 'c3@x', 'active')");
    exec("INSERT INTO crm_users (id, name, email, password_hash, role, company_id) VALUES"
         " (1, 'Administrador', 'dono@x', 'h', 'admin', 1), (10, 'Ana', 'ana@x', 'h', 'admin', 2),"
         " (11, 'Beto', 'beto@x', 'h', 'member', 2), (12, 'Caio', 'caio@x', 'h', 'member', 2),"
         " (13, 'Dora', 'dora@x', 'h', 'admin', 3)");
    project(1, "evolution");
    // These two leave wa_provider to the column's default, unlike project 1, which names its
    // channel.
    exec("INSERT INTO crm_projects (id, name, company_id) VALUES (2, 'Vendas', 2), (3, 'Outra', 3)");
    // User 12 is left out on purpose: same company as project 2 but no membership, which is the
    // case the access tests need.
    exec("INSERT INTO crm_project_members (project_id, user_id, role) VALUES (1, 1, 'admin'), (2, 11, 'viewer'),"
         " (2, 10, 'admin'), (3, 13, 'admin')");
    // The dates are explicit because the list is ordered by link age. Project 1 starts with no
    // number, so tests can count its links from zero.
    exec("INSERT INTO crm_project_instances (project_id, instance_name, display_name, created_at) VALUES"
         " (2, 'loja-dois', 'Loja Dois', '2025-01-02 10:00:00'), (3, 'loja-tres', 'Loja Três', '2025-01-01 10:00:00')");
    // The general answer carries neither a state nor a QR code. Tests that depend on one set a
    // reply for the exact path.
    gw.reply("*", "/instance/*", fakes::json(R"({"ok":true})"));
    gw.reply("POST", "/webhook/set/*", fakes::json(R"({"webhook":{}})", 201));
  }
  void TearDown() override {
    // The base class removes the gateway variables first; dropping the cache afterwards leaves
    // nothing of this test's settings behind.
    ChannelTest::TearDown();
    crm_app::drop_settings_cache();
  }

  // Desktop (local mode, port k_app_port) or server; waits shortened a thousandfold.
  static void mode(bool desktop) {
    crm_app::Config cfg;
    cfg.secret = "unit-test-secret-0123456789abcdef0123";
    cfg.local_mode = desktop;
    cfg.mode = desktop ? crm_app::Mode::desktop : crm_app::Mode::server;
    cfg.port = k_app_port;
    cfg.timer_scale = 1000;
    cfg.webhook_secret = k_webhook_secret;
    // The configuration is set before the app is loaded, so that loading sees the mode just
    // chosen. Tests may call this again halfway through to compare both modes on the same data.
    crm_app::set_config(cfg);
    crm_app::load_app();
  }

  // What a test can see of one request. The body is the parsed reply and raw the exact text,
  // needed for HTML pages and for checks that a string appears nowhere. The flashes come from the
  // session, not from the response.
  struct Sent {
    int status = 0;
    json body;
    std::string raw;
    std::string location;
    std::vector<std::pair<std::string, std::string>> flashes;
  };

  // One request through the frame as user `uid` (0: signed out).
  Sent call(long long uid, const std::string& method, const std::string& target, const std::string& body = "",
            std::map<std::string, std::string> form = {}) {
    web::Session s;
    // A signed-in user needs both a session row in the store, named by _sid, and the user id. With
    // uid 0 neither is set, and the request arrives as a visitor's.
    if (uid) {
      s.set("_sid", crm_db::create_web_session(uid));
      s.set("user_id", uid);
    }
    // The same token goes into the session and, below, into the x-csrftoken header, so that
    // refusals seen by the tests come from the access rules and not from a token mismatch.
    s.set("_csrf", "o-token");
    web::Request req;
    req.method = method;
    // Handles a single query parameter and does no percent-decoding: "?delete_evo=TRUE" becomes
    // query["delete_evo"] = "TRUE". A second parameter would end up inside the first one's value.
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) {
      std::string query = target.substr(q + 1);
      req.query[query.substr(0, query.find('='))] = query.substr(query.find('=') + 1);
    }
    req.body = body;
    // Form posts pass an empty body and so carry no JSON content type.
    if (!body.empty()) req.headers["content-type"] = "application/json";
    req.headers["x-csrftoken"] = "o-token";
    req.form = std::move(form);
    // The request only borrows the session, which must stay alive through dispatch and the reading
    // of the notices below.
    req.session = &s;
    auto r = web::dispatch(req);
    Sent out;
    out.status = r.status;
    out.raw = r.body;
    // Parses without exceptions: a page or an empty redirect body gives a discarded value instead
    // of ending the test.
    out.body = json::parse(r.body, nullptr, false);
    for (const auto& [k, v] : r.headers)
      if (k == "Location") out.location = v;
    // Read after dispatch, since the handler leaves its notices in the session.
    out.flashes = s.take_flashes();
    return out;
  }

  // Method and path of each recorded request, in the order of arrival, so a comparison checks the
  // sequence as well as the set.
  std::vector<std::string> gateway_calls() {
    std::vector<std::string> out;
    for (const auto& r : gw.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Takes a raw SQL condition. It counts over all projects unless the condition names one.
  long long links(const std::string& where) { return count("SELECT COUNT(*) FROM crm_project_instances WHERE " + where); }
  using Calls = std::vector<std::string>;
};

TEST_F(InstanceRoutes, CreateDerivesTheNameCreatesRegistersTheWebhookAndLinks) {
  struct Case {
    std::string display;
    std::string instance;
    std::string name;  // "" = refused
  } cases[] = {
      {"Vendas SP", "", "vendas-sp"}, {"  Loja  ", "Vendas!", "vendas"},  {"", "São Paulo 2", "so-paulo-2"},
      {"<b>x</b>", "a_b-C", "a_b-c"}, {"Qualquer", "!!!...", ""},        {"", "", ""},
      {"", std::string(200, 'Z'), std::string(200, 'z')},
  };
  // The instance field wins and the display name is used when it is empty. Letters are lowered,
  // spaces become dashes and other characters are dropped, not transliterated: "São Paulo 2" gives
  // "so-paulo-2". A field that cleans down to nothing is refused, even with a usable display name
  // beside it, as "!!!..." with "Qualquer" shows. Long names are not cut.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.instance);
    gw.clear();
    auto r = call(1, "POST", "/api/projects/1/instances",
                  json{{"display_name", c.display}, {"instance_name", c.instance}}.dump());
    // The name is checked before anything leaves the app, so a refused one causes no gateway
    // request.
    if (c.name.empty()) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, json::parse(R"({"error":"Nome inválido"})"));
      EXPECT_TRUE(gw.requests().empty());
      continue;
    }
    const std::string& name = c.name;
    ASSERT_EQ(r.status, 200) << r.raw;
    // The display name is trimmed, "  Loja  " to "Loja", and falls back to the derived name when
    // blank. The reply and the stored row must both hold this value.
    const std::string shown = core::trim(c.display).empty() ? name : core::trim(c.display);
    EXPECT_EQ(r.body, (json{{"ok", true}, {"instance_name", name}, {"display_name", shown}}));
    // An assertion that stops the test, because the checks below index the two recorded requests.
    ASSERT_EQ(gateway_calls(), (Calls{"POST /instance/create", "POST /webhook/set/" + name}));
    auto create = gw.requests()[0];
    EXPECT_EQ(body(create), (json{{"instanceName", name}, {"qrcode", true}, {"integration", "WHATSAPP-BAILEYS"}}));
    EXPECT_EQ(create.header("apikey"), wa_test::k_key);
    // The callback address is built from the local host and the configured port, and the secret
    // travels as a header, not in the address.
    EXPECT_EQ(body(gw.requests()[1]),
              json::parse(R"({"webhook":{"url":"http://127.0.0.1:8123/webhook/evolution","enabled":true,
                "webhookByEvents":false,"webhookBase64":false,"headers":{"X-Webhook-Token":"segredo-do-webhook-0123"},
                "events":["MESSAGES_UPSERT","MESSAGES_UPDATE","CONNECTION_UPDATE","SEND_MESSAGE"]}})"));
    EXPECT_EQ(scalar("SELECT display_name FROM crm_project_instances WHERE project_id = 1 AND instance_name = '" +
                     name + "'"),
              shown);
  }
  // The same name again: the gateway says it exists, which counts as created; one link row.
  gw.reply("POST", "/instance/create",
           fakes::json(R"({"status":403,"response":{"message":["This name \"vendas-sp\" is already in use."]}})", 400));
  // Success here rests on the text inside response.message; the HTTP status is 400 and would
  // otherwise be an error.
  auto again = call(1, "POST", "/api/projects/1/instances", R"({"display_name":"Vendas SP"})");
  EXPECT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(links("instance_name = 'vendas-sp'"), 1);
}

TEST_F(InstanceRoutes, CreateErrorsSayWhatToDo) {
  auto create = [&] { return call(1, "POST", "/api/projects/1/instances", R"({"display_name":"Novo"})"); };
  struct Case {
    const char* what;
    fakes::Reply reply;
    int status;
    const char* error;
  } cases[] = {
      {"refused key", fakes::json(R"({"message":"Unauthorized"})", 401), 502,
       "O gateway recusou a chave. Confira em Configurações."},
      {"403 without a configured number", fakes::json("{}", 403), 502,
       "O gateway recusou a chave. Confira em Configurações."},
      {"response.message list", fakes::json(R"({"response":{"message":["Invalid integration",2]}})", 400), 400,
       "Invalid integration"},
      {"message", fakes::json(R"({"message":"boom"})", 500), 400, "boom"},
      {"list answer", fakes::json(R"([{"message":["primeiro"]}])", 422), 400, "primeiro"},
      {"nothing", fakes::text("<html>", 500, "text/html"), 400, "Erro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gw.reply("POST", "/instance/create", c.reply);
    auto r = create();
    EXPECT_EQ(r.status, c.status) << r.raw;
    EXPECT_EQ(r.body, (json{{"error", c.error}}));
  }
  EXPECT_EQ(links("project_id = 1"), 0) << "nothing linked after a refusal";
  EXPECT_TRUE(gw.requests("POST", "/webhook/set/*").empty());

  core::unset_env("EVOLUTION_APIKEY");
  core::set_runtime_env("EVOLUTION_API_KEY", wa_test::k_key);
  auto no_key = create();
  EXPECT_EQ(no_key.status, 400);
  EXPECT_EQ(no_key.body["error"],
            "A conexão com o WhatsApp ainda não foi configurada. Abra Configurações → Conexão com o WhatsApp.")
      << "this route reads the first spelling only";

  core::set_runtime_env("EVOLUTION_APIKEY", wa_test::k_key);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ts::free_port());
  core::set_runtime_env("EVOLUTION_URL", closed);
  ::testing::internal::CaptureStdout();
  auto down = create();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body["error"], "Não foi possível falar com a Evolution API em " + closed +
                                    ". Confira o endereço e a chave em Configurações.");
  EXPECT_NE(out.find("[instancia] Evolution inacessivel em " + closed + ": "), std::string::npos) << out;
  EXPECT_EQ(out.find(wa_test::k_key), std::string::npos) << "the key never reaches the console";
}

TEST_F(InstanceRoutes, AKeyForOneNumberPointsAtItAndLinksItOnTheDesktop) {
  crm_db::write_app_settings({{"instance", "  principal "}});
  gw.reply("POST", "/instance/create", fakes::json(R"({"error":"Forbidden"})", 403));
  gw.reply("GET", "/instance/connectionState/principal", fakes::json(R"({"instance":{"state":"open"}})"));
  const std::string msg =
      "Esta chave administra apenas o número “principal” e não pode criar outros. Criar números novos é feito por "
      "quem fornece o sistema. O número “principal” já está disponível — feche esta janela e use-o na lista.";
  ::testing::internal::CaptureStdout();
  auto r = call(1, "POST", "/api/projects/1/instances", R"({"display_name":"Novo"})");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body["error"], msg);
  EXPECT_EQ(links("project_id = 1 AND instance_name = 'principal' AND display_name = 'principal'"), 1);
  EXPECT_NE(out.find("[instancia] 'principal' vinculada ao projeto 1"), std::string::npos) << out;

  mode(false);
  auto server = call(10, "POST", "/api/projects/2/instances", R"({"display_name":"Novo"})");
  EXPECT_EQ(server.status, 403);
  EXPECT_EQ(server.body["error"], msg);
  EXPECT_EQ(links("project_id = 2 AND instance_name = 'principal'"), 0) << "the server links nothing by itself";
}

TEST_F(InstanceRoutes, TheConfiguredNumberIsLinkedOnlyWhenTheGatewayKnowsIt) {
  // A mistyped name gets a 404 from the gateway, and the list stays empty instead of showing a
  // number that does not exist.
  core::set_runtime_env("INSTANCE", "digitado-errado");
  gw.reply("GET", "/instance/connectionState/digitado-errado", fakes::json(R"({"error":"Not Found"})", 404));
  auto r = call(1, "GET", "/api/projects/1/instances");
  EXPECT_EQ(r.body, json::parse(R"({"instances":[]})"));
  EXPECT_EQ(links("project_id = 1"), 0);

  core::set_runtime_env("INSTANCE", "principal");
  gw.reply("GET", "/instance/connectionState/principal", fakes::json(R"({"instance":{"state":"open"},"demo":true})"));
  ::testing::internal::CaptureStdout();
  // Reading the list is what creates the link: the project had none a moment ago, and the number
  // is already in this same answer.
  r = call(1, "GET", "/api/projects/1/instances");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.body, json::parse(R"({"instances":[{"instance_name":"principal","display_name":"principal",
    "phone_number":"","status":"open","demo":true}]})"));

  // Server mode: states of the linked numbers, oldest link first; no configured link.
  mode(false);
  // Dated on both sides of loja-dois (2025-01-02), so the expected order antigo, loja-dois,
  // sem-estado differs from the order of insertion.
  exec("INSERT INTO crm_project_instances (project_id, instance_name, display_name, phone_number, created_at) VALUES"
       " (2, 'antigo', 'Antigo', '5511999990000', '2024-12-01 10:00:00'), (2, 'sem-estado', '', NULL, '2025-02-01 10:00:00')");
  gw.reply("GET", "/instance/connectionState/antigo", fakes::json(R"({"instance":{"instanceName":"antigo","state":"connecting"}})"));
  // An answer with no state, like the unreadable one below, counts as "close". The demo mark is
  // accepted inside instance here and at the top level above.
  gw.reply("GET", "/instance/connectionState/loja-dois", fakes::json(R"({"instance":{"demo":true}})"));
  gw.reply("GET", "/instance/connectionState/sem-estado", fakes::text("<html>", 502, "text/html"));
  r = call(11, "GET", "/api/projects/2/instances");
  // A NULL phone number comes out as an empty string, and an empty display name is not replaced by
  // the instance name.
  EXPECT_EQ(r.body, json::parse(R"({"instances":[
    {"instance_name":"antigo","display_name":"Antigo","phone_number":"5511999990000","status":"connecting"},
    {"instance_name":"loja-dois","display_name":"Loja Dois","phone_number":"","status":"close","demo":true},
    {"instance_name":"sem-estado","display_name":"","phone_number":"","status":"close"}]})"));
  EXPECT_EQ(links("instance_name = 'principal'"), 1) << "still only the desktop's link";
}

TEST_F(InstanceRoutes, QrEscalatesToAFreshPairingAndEndsIn503) {
  gw.reply("GET", "/instance/connect/vendas", fakes::json(R"({"instance":{"state":"open"}})"));
  auto r = call(1, "GET", "/api/evo/instances/vendas/qr");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, json::parse(R"({"instance":{"state":"open"}})")) << "the last connect answer";
  EXPECT_EQ(gateway_calls(), (Calls{"GET /instance/connect/vendas", "DELETE /instance/logout/vendas",
                                    "GET /instance/connect/vendas", "DELETE /instance/delete/vendas",
                                    "POST /instance/create", "POST /webhook/set/vendas", "GET /instance/connect/vendas",
                                    "GET /instance/connect/vendas", "GET /instance/connect/vendas"}));
  EXPECT_EQ(body(gw.requests()[4])["instanceName"], "vendas");

  // A code at the second ask (after the log-out), and at once.
  gw.clear();
  gw.enqueue("GET", "/instance/connect/vendas", fakes::json(R"({"count":0})"));
  gw.enqueue("GET", "/instance/connect/vendas", fakes::json(R"({"base64":"data:image/png;base64,AAA","code":"2@x"})"));
  r = call(1, "GET", "/api/evo/instances/vendas/qr");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["base64"], "data:image/png;base64,AAA");
  EXPECT_EQ(gateway_calls().size(), 3u);
  gw.clear();
  gw.enqueue("GET", "/instance/connect/vendas", fakes::json(R"({"base64":"BBB"})"));
  EXPECT_EQ(call(1, "GET", "/api/evo/instances/vendas/qr").status, 200);
  EXPECT_EQ(gateway_calls(), (Calls{"GET /instance/connect/vendas"}));

  // A refused key, or no gateway at all, ends the sequence at once with what to do.
  gw.clear();
  gw.reply("GET", "/instance/connect/vendas", fakes::json(R"({"message":"Unauthorized"})", 401));
  r = call(1, "GET", "/api/evo/instances/vendas/qr");
  EXPECT_EQ(r.status, 502) << "the gateway's refusal is not the page's own session";
  EXPECT_EQ(r.body["error"], "O gateway recusou a chave. Confira em Configurações.");
  EXPECT_EQ(gateway_calls(), (Calls{"GET /instance/connect/vendas"})) << "nothing logged out or deleted";
  const std::string closed = "http://127.0.0.1:" + std::to_string(ts::free_port());
  core::set_runtime_env("EVOLUTION_URL", closed);
  r = call(1, "GET", "/api/evo/instances/vendas/qr");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body["error"], "Não foi possível falar com a Evolution API em " + closed +
                                 ". Confira o endereço e a chave em Configurações.");
}

TEST_F(InstanceRoutes, TheListSaysWhenTheGatewayIsMissingOrDown) {
  exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (1, 'n1')");
  gw.reply("GET", "/instance/connectionState/n1", fakes::json(R"({"instance":{"state":"open"}})"));
  // The notice field is absent, not empty, while the gateway answers.
  EXPECT_FALSE(call(1, "GET", "/api/projects/1/instances").body.contains("aviso"));
  const std::string closed = "http://127.0.0.1:" + std::to_string(ts::free_port());
  core::set_runtime_env("EVOLUTION_URL", closed);
  auto down = call(1, "GET", "/api/projects/1/instances").body;
  // The numbers come from the store, so they are still listed when the gateway is down, with
  // "close" as their state.
  EXPECT_EQ(down["instances"][0]["status"], "close");
  EXPECT_EQ(down["aviso"], "Não foi possível falar com a Evolution API em " + closed +
                               ". Confira o endereço e a chave em Configurações.");
  // The address still leads nowhere at this point, but the missing key is reported first, as a
  // connection not yet configured.
  core::unset_env("EVOLUTION_APIKEY");
  EXPECT_EQ(call(1, "GET", "/api/projects/1/instances").body["aviso"],
            "A conexão com o WhatsApp ainda não foi configurada. Abra Configurações → Conexão com o WhatsApp.");
}

TEST_F(InstanceRoutes, GatewayRoutesPassTheAnswerAndStatusThrough) {
  struct Case {
    const char* method;
    const char* route;
    const char* gateway;  // method and path at the gateway
  } cases[] = {
      {"GET", "status", "GET /instance/connectionState/v%C3%A9"},
      {"POST", "disconnect", "DELETE /instance/logout/v%C3%A9"},
      {"POST", "restart", "POST /instance/restart/v%C3%A9"},
      {"POST", "delete-instance", "DELETE /instance/delete/v%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    const std::string gpath = std::string(c.gateway).substr(std::string(c.gateway).find(' ') + 1);
    const std::string gmethod = std::string(c.gateway).substr(0, std::string(c.gateway).find(' '));
    const std::string decoded = gpath.substr(0, gpath.rfind('/') + 1) + "vé";
    for (auto [reply, status, want] :
         {std::tuple{fakes::json(R"({"instance":{"state":"close"}})", 201), 201, R"({"instance":{"state":"close"}})"},
          std::tuple{fakes::json(R"([1,2])", 404), 404, "[1,2]"},
          std::tuple{fakes::text("Bad <b>Gateway</b>", 502, "text/html"), 502, R"({"raw":"Bad <b>Gateway</b>"})"},
          std::tuple{fakes::text("", 200), 200, R"({"raw":""})"},
          std::tuple{fakes::text("a\xff\xfe" "b", 500), 500, R"({"raw":"ab"})"}}) {
      gw.clear();
      gw.reply(gmethod, decoded, reply);
      auto r = call(1, c.method, std::string("/api/evo/instances/vé/") + c.route);
      EXPECT_EQ(r.status, status);
      EXPECT_EQ(r.body, json::parse(want)) << r.raw;
      EXPECT_EQ(gateway_calls(), (Calls{gmethod + " " + decoded}));
    }
  }
  // An answer nested deeper than any reply has reason to be is passed on as text, never parsed.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  gw.reply("GET", "/instance/connectionState/fundo", fakes::json(deep));
  auto nested = call(1, "GET", "/api/evo/instances/fundo/status");
  EXPECT_EQ(nested.status, 200);
  EXPECT_EQ(nested.body, (json{{"raw", deep}}));
  // The gateway refusing its key is not the page's own session ending.
  gw.reply("GET", "/instance/connectionState/fundo", fakes::json(R"({"message":"Unauthorized"})", 401));
  auto refused = call(1, "GET", "/api/evo/instances/fundo/status");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body, (json{{"error", "O gateway recusou a chave. Confira em Configurações."}}));

  core::set_runtime_env("EVOLUTION_URL", "http://127.0.0.1:" + std::to_string(ts::free_port()));
  auto down = call(1, "GET", "/api/evo/instances/x/status");
  EXPECT_EQ(down.status, 500);
  ASSERT_TRUE(down.body.contains("error"));
  EXPECT_EQ(down.body.size(), 1u);
}

TEST_F(InstanceRoutes, RecreateDeletesCreatesAndRegisters) {
  gw.reply("POST", "/instance/create", fakes::json(R"({"instance":{"instanceName":"vendas","status":"created"}})", 201));
  auto r = call(1, "POST", "/api/evo/instances/vendas/recreate");
  // The caller gets the answer and status of the create step; those of the delete and the webhook
  // are not shown.
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body["instance"]["status"], "created");
  EXPECT_EQ(gateway_calls(), (Calls{"DELETE /instance/delete/vendas", "POST /instance/create", "POST /webhook/set/vendas"}));
  gw.clear();
  gw.reply("POST", "/instance/create", fakes::json(R"({"message":"no"})", 400));
  EXPECT_EQ(call(1, "POST", "/api/evo/instances/vendas/recreate").status, 400);
  // The delete has already happened when the create is refused, so only the webhook step is left
  // out.
  EXPECT_EQ(gateway_calls(), (Calls{"DELETE /instance/delete/vendas", "POST /instance/create"}));
}

TEST_F(InstanceRoutes, RemovingUnlinksAndDeletesAtTheGatewayOnlyWhenAsked) {
  mode(false);
  auto r = call(10, "DELETE", "/api/projects/2/instances/loja-dois");
  EXPECT_EQ(r.body, json::parse(R"({"ok":true})"));
  EXPECT_EQ(links("instance_name = 'loja-dois'"), 0);
  EXPECT_TRUE(gw.requests().empty());
  // Puts the link back so that the second removal starts from the same state.
  exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (2, 'loja-dois')");
  // The flag is read without regard to case.
  r = call(10, "DELETE", "/api/projects/2/instances/loja-dois?delete_evo=TRUE");
  EXPECT_EQ(r.body, json::parse(R"({"ok":true})"));
  EXPECT_EQ(gateway_calls(), (Calls{"DELETE /instance/delete/loja-dois"}));
  EXPECT_EQ(links("instance_name = 'loja-dois'"), 0);
}

TEST_F(InstanceRoutes, ProjectRoutesLeaveAnotherCompanysNumberAlone) {
  mode(false);
  using Flashes = std::vector<std::pair<std::string, std::string>>;
  const Flashes other{{"error", "Este número pertence a outra empresa."}};
  const std::string before = "project_id = 2 AND instance_name = 'loja-dois'";
  // Dora, admin of company 3 and of its project 3, with company 2's number in every spelling.
  for (const std::string name : {"loja-dois", "LOJA-DOIS", "  Loja-Dois "}) {
    SCOPED_TRACE(name);
    gw.clear();
    EXPECT_EQ(call(13, "POST", "/projects/3/instances/link", "", {{"instance_name", name}}).flashes, other);
    EXPECT_EQ(call(13, "POST", "/projects/3/instances/create-and-link", "", {{"instance_name", name}}).flashes, other);
    auto created = call(13, "POST", "/api/projects/3/instances", json{{"instance_name", name}}.dump());
    EXPECT_EQ(created.status, 403);
    EXPECT_EQ(created.body, (json{{"error", "Este número pertence a outra empresa."}}));
    auto removed = call(13, "DELETE", "/api/projects/3/instances/" + name + "?delete_evo=true");
    EXPECT_EQ(removed.status, 403);
    EXPECT_EQ(call(13, "POST", "/projects/3/instances/" + name + "/unlink").flashes, other);
    EXPECT_TRUE(gw.requests().empty()) << "neither created, re-registered nor deleted at the gateway";
    EXPECT_EQ(links(before), 1) << "company 2's link stays";
    EXPECT_EQ(links("project_id = 3"), 1) << "nothing linked to project 3";
  }

  // A number this project never linked is not deleted at the gateway, whoever asks.
  gw.clear();
  EXPECT_EQ(call(13, "DELETE", "/api/projects/3/instances/solto?delete_evo=true").status, 200);
  EXPECT_TRUE(gw.requests().empty());

  // A name the gateway already holds (it answers 403) is said to exist, not a refused key.
  gw.reply("POST", "/instance/create", fakes::json(R"({"response":{"message":["This name is already in use"]}})", 403));
  auto existing = call(13, "POST", "/api/projects/3/instances", R"({"instance_name":"ja-existe"})");
  EXPECT_EQ(existing.status, 200) << existing.raw;
  EXPECT_EQ(existing.body["existing"], true);
  EXPECT_NE(existing.body["message"].get<std::string>().find("já existia"), std::string::npos);
  EXPECT_EQ(links("project_id = 3 AND instance_name = 'ja-existe'"), 1);
}

TEST_F(InstanceRoutes, FormRoutesAnswerWithNotices) {
  using Flashes = std::vector<std::pair<std::string, std::string>>;
  // Success and failure both redirect to the messages page, so the notice is the one thing that
  // tells them apart.
  auto form = [&](const std::string& target, std::map<std::string, std::string> f) {
    auto r = call(1, "POST", target, "", std::move(f));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location, "/projects/1/messages");
    return r.flashes;
  };
  const std::string create = "/projects/1/instances/create-and-link";
  // The name is trimmed and cleaned as in the JSON route, but here an empty display name is stored
  // empty instead of taking the instance name.
  EXPECT_EQ(form(create, {{"instance_name", " Loja Centro "}, {"display_name", ""}}),
            (Flashes{{"success", "Número 'loja-centro' criado. Clique em Conectar para gerar o QR Code."}}));
  EXPECT_EQ(gateway_calls(), (Calls{"POST /instance/create", "POST /webhook/set/loja-centro"}));
  EXPECT_EQ(links("instance_name = 'loja-centro' AND display_name = ''"), 1) << "the display name as given";

  gw.clear();
  // The phrase is matched without regard to case, and it outranks the 403, which would otherwise
  // mean a refused key.
  gw.reply("POST", "/instance/create", fakes::json(R"({"response":{"message":["name Already In Use"]}})", 403));
  EXPECT_EQ(form(create, {{"instance_name", "existente"}, {"display_name", "Existente"}}),
            (Flashes{{"success", "Instância 'existente' já existia — vinculada ao projeto."}}));
  EXPECT_EQ(gateway_calls(), (Calls{"POST /instance/create"})) << "no webhook for one that existed";
  EXPECT_EQ(links("instance_name = 'existente'"), 1);

  gw.reply("POST", "/instance/create", fakes::text("quebrou", 500));
  EXPECT_EQ(form(create, {{"instance_name", "falha"}}), (Flashes{{"error", "Erro ao criar instância: quebrou"}}));
  EXPECT_EQ(form(create, {{"instance_name", "%%%"}}), (Flashes{{"error", "Nome da instancia invalido."}}));
  // Covers both failures above: the one the gateway refused and the one whose name came out empty.
  EXPECT_EQ(links("instance_name IN ('falha', '')"), 0);

  const std::string link = "/projects/1/instances/link";
  EXPECT_EQ(form(link, {{"instance_name", "  "}}), (Flashes{{"error", "Selecione uma instancia."}}));
  EXPECT_EQ(form(link, {{"instance_name", " outro "}, {"display_name", "Outro"}, {"phone_number", "5511"}}),
            (Flashes{{"success", "Numero 'Outro' vinculado."}}));
  // Without a display name the notice falls back to the instance name. The link already exists, so
  // its phone number must survive a second form that has none.
  EXPECT_EQ(form(link, {{"instance_name", "outro"}}), (Flashes{{"success", "Numero 'outro' vinculado."}}));
  EXPECT_EQ(links("instance_name = 'outro' AND phone_number = '5511'"), 1) << "a second link changes nothing";
  EXPECT_EQ(form("/projects/1/instances/outro/unlink", {}), (Flashes{{"success", "Numero desvinculado."}}));
  EXPECT_EQ(links("instance_name = 'outro'"), 0);
}

TEST_F(InstanceRoutes, ServerModeRefusesWhoMayNot) {
  mode(false);
  struct Case {
    const char* who;
    long long uid;
    const char* method;
    const char* path;
    int status;
    const char* error;
  } cases[] = {
      {"signed out", 0, "GET", "/api/projects/2/instances", 401, "Sessão expirada. Recarregue a página."},
      {"member of it", 11, "GET", "/api/projects/2/instances", 200, nullptr},
      {"member, not of it", 12, "GET", "/api/projects/2/instances", 403, "sem acesso"},
      {"admin of another company", 13, "GET", "/api/projects/2/instances", 403, "sem acesso"},
      {"member creating", 11, "POST", "/api/projects/2/instances", 403, "Acesso restrito a administradores."},
      {"admin without membership", 10, "DELETE", "/api/projects/3/instances/loja-tres", 403, "sem acesso"},
      {"member: its number", 11, "GET", "/api/evo/instances/loja-dois/status", 200, nullptr},
      {"member: another number", 11, "GET", "/api/evo/instances/loja-tres/qr", 403, "sem acesso a esta instância"},
      {"member: no project's number", 12, "GET", "/api/evo/instances/loja-dois/status", 403,
       "sem acesso a esta instância"},
      {"admin: own company's number", 10, "POST", "/api/evo/instances/loja-dois/restart", 200, nullptr},
      {"admin: another company's number", 13, "POST", "/api/evo/instances/loja-dois/disconnect", 403,
       "Este número pertence a outra empresa."},
      {"admin: another company's number, capitals", 13, "POST", "/api/evo/instances/LOJA-DOIS/recreate", 403,
       "Este número pertence a outra empresa."},
      {"admin: a number linked nowhere", 13, "POST", "/api/evo/instances/novo/recreate", 200, nullptr},
      {"member: gateway action", 11, "POST", "/api/evo/instances/loja-dois/restart", 403,
       "Acesso restrito a administradores."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    gw.clear();
    auto r = call(c.uid, c.method, c.path, std::string(c.method) == "POST" ? R"({"display_name":"X"})" : "");
    EXPECT_EQ(r.status, c.status) << r.raw;
    if (c.error) {
      EXPECT_EQ(r.body, (json{{"error", c.error}}));
      EXPECT_TRUE(gw.requests().empty()) << "a refusal asks the gateway nothing";
    }
  }
  // The gateway's list shows each user only what they may reach.
  gw.reply("GET", "/instance/fetchInstances",
           fakes::json(R"([{"instance":{"instanceName":"loja-dois","status":"open","owner":"5511@s.whatsapp.net"}},
                           {"name":"loja-tres","state":"close"},{"instanceName":"solto"},{"owner":"sem nome"}, 7])"));
  EXPECT_EQ(call(11, "GET", "/api/evo/instances").body,
            json::parse(R"({"instances":[{"name":"loja-dois","state":"open","phone":"5511@s.whatsapp.net"}]})"));
  EXPECT_EQ(call(13, "GET", "/api/evo/instances").body,
            json::parse(R"({"instances":[{"name":"loja-tres","state":"close","phone":""},
                                         {"name":"solto","state":"unknown","phone":""}]})"));
}

TEST_F(InstanceRoutes, GatewayListReadingsAndFailures) {
  // A refusal or an answer of the wrong shape yields an empty list with no error field. Only a
  // failed connection, at the end of this test, adds one.
  gw.reply("GET", "/instance/fetchInstances", fakes::json(R"({"error":"Unauthorized"})", 401));
  EXPECT_EQ(call(1, "GET", "/api/evo/instances").body, json::parse(R"({"instances":[]})"));
  gw.reply("GET", "/instance/fetchInstances", fakes::json(R"({"instances":"not a list"})"));
  EXPECT_EQ(call(1, "GET", "/api/evo/instances").body, json::parse(R"({"instances":[]})"));
  core::unset_env("EVOLUTION_URL");
  core::set_runtime_env("EVOLUTION_API_URL", gw.base_url());
  gw.reply("GET", "/instance/fetchInstances", fakes::json(R"([{"name":"b","status":"open","demo":true}])"));
  EXPECT_EQ(call(1, "GET", "/api/evo/instances").body,
            json::parse(R"({"instances":[{"name":"b","state":"open","phone":"","demo":true}]})"))
      << "the second spelling of the address";
  core::set_runtime_env("EVOLUTION_API_URL", "http://127.0.0.1:" + std::to_string(ts::free_port()));
  auto down = call(1, "GET", "/api/evo/instances");
  // Still 200, so the caller has to look for the error field and not at the status.
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body["instances"], json::array());
  EXPECT_TRUE(down.body["error"].is_string());
}

TEST_F(InstanceRoutes, TextSendsOfMetaProjectsGoToMeta) {
  // The channel is found through the link: instance "oficial" belongs to project 5, whose provider
  // is meta.
  project(5, "meta", "oficial");
  meta_credentials();
  json send = {{"number", "5511987654321@s.whatsapp.net"}, {"text", "Olá"}};
  // The method is given in lower case and still recognised as a send. The address suffix is
  // stripped on the way, so Meta gets the bare digits.
  auto [answer, status] = whatsapp::_evo("post", "/message/sendText/oficial", &send);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["messages"][0]["id"], "wamid.1");
  EXPECT_TRUE(gw.requests().empty()) << "nothing goes to the gateway";
  EXPECT_EQ(body(meta.requests()[0])["to"], "5511987654321");
  EXPECT_EQ(body(meta.requests()[0])["text"]["body"], "Olá");

  // With the phone id blank the send fails with 500. It does not fall back to the gateway, which
  // does not serve this number.
  crm_db::write_app_settings({{"meta_phone_id", ""}});
  std::tie(answer, status) = whatsapp::_evo("POST", "/message/sendText/oficial", &send);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(answer, json::parse(R"({"error":"Credenciais da Meta não configuradas."})"));

  // The gateway's own projects, and a send without a body, stay with the gateway.
  std::tie(answer, status) = whatsapp::_evo("POST", "/message/sendText/loja-dois", &send);
  EXPECT_EQ(status, 201);
  EXPECT_EQ(gw.requests("POST", "/message/sendText/loja-dois").size(), 1u);
  whatsapp::_evo("POST", "/message/sendText/oficial");
  EXPECT_EQ(gw.requests("POST", "/message/sendText/oficial").size(), 1u);
}

TEST_F(InstanceRoutes, AGatewayThatNeverAnswersCostsOneTimeOut) {
  fakes::Reply slow = fakes::json("{}");
  // Far longer than the one-second limit passed to the call below, so an early return can only
  // come from that limit. The ten-second bound leaves room for a slow machine.
  slow.delay = std::chrono::seconds(30);
  gw.reply("GET", "/instance/connectionState/lento", slow);
  auto t0 = std::chrono::steady_clock::now();
  auto [answer, status] = whatsapp::_evo("GET", "/instance/connectionState/lento", nullptr, 1);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(status, 500);
  EXPECT_TRUE(answer.contains("error")) << answer.dump();
  EXPECT_LT(took, std::chrono::seconds(10)) << "the call ends at its own time-out";
  // Other calls to the same gateway go on meanwhile.
  EXPECT_EQ(whatsapp::_evo("GET", "/instance/connectionState/rapido").second, 200);
}

TEST_F(InstanceRoutes, KeysEchoedByTheGatewayAreHidden) {
  // Sends back the key it received, which puts the real value into the answer the route is about
  // to pass on.
  gw.on("GET", "/instance/connectionState/*", [](const fakes::Recorded& r) {
    return fakes::json(json{{"echo", "apikey=" + r.header("apikey")}}.dump(), 400);
  });
  auto r = call(1, "GET", "/api/evo/instances/eco/status");
  EXPECT_EQ(r.status, 400);
  // Searches the raw text, so the key would be found in whatever field it turned up. The next
  // check shows that the words around it are kept.
  EXPECT_EQ(r.raw.find(wa_test::k_key), std::string::npos) << r.raw;
  EXPECT_EQ(r.body["echo"], "apikey=••••");
}

TEST_F(InstanceRoutes, MessagesPageShowsThePanelAndLightsConversas) {
  exec("INSERT INTO crm_project_instances (project_id, instance_name, display_name) VALUES (1, 'n1', '<b>Loja</b>')");
  auto r = call(1, "GET", "/projects/1/messages");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_NE(r.raw.find("data-numbers-panel"), std::string::npos);
  EXPECT_NE(r.raw.find("<section id=\"conversas\""), std::string::npos);
  EXPECT_NE(r.raw.find("/static/js/numbers.js"), std::string::npos);
  EXPECT_NE(r.raw.find("href=\"/projects/1/messages\" aria-current=\"page\""), std::string::npos)
      << "Conversas is lit in the menu";
  EXPECT_NE(r.raw.find("&lt;b&gt;Loja&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(r.raw.find("<b>Loja</b>"), std::string::npos);
  EXPECT_NE(r.raw.find("data-number-add"), std::string::npos) << "the owner may add numbers";

  mode(false);
  auto member = call(11, "GET", "/projects/2/messages");
  EXPECT_EQ(member.status, 200);
  EXPECT_EQ(member.raw.find("data-number-add"), std::string::npos) << "a member sees no add button";
  auto refused = call(12, "GET", "/projects/2/messages");
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.location, "/dashboard");
  EXPECT_EQ(refused.flashes, (std::vector<std::pair<std::string, std::string>>{{"error", "Sem acesso."}}));
  // Linking a number to a project out of reach goes back to that project's numbers page.
  auto link = call(13, "POST", "/projects/2/instances/link", "", {{"instance_name", "loja"}});
  EXPECT_EQ(link.status, 302);
  EXPECT_EQ(link.location, "/projects/2/messages");
  EXPECT_EQ(link.flashes, (std::vector<std::pair<std::string, std::string>>{{"error", "Sem acesso."}}));
}

}  // namespace
