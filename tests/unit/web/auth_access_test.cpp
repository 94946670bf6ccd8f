// Project access, the role gates and the attempt windows, in process
// against a temporary database (server mode).
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/settings.h"
#include "core/clock.h"
#include "core/env.h"
#include "core/template.h"
#include "unit/store/fixture.h"
#include "web/auth.h"
#include "web/router.h"

namespace {

using nlohmann::json;

class AuthTest : public store_test::StoreTest {
 protected:
  // The order matters: the base opens the database, the steps create the tables, and only then can
  // the rows below be inserted.
  void SetUp() override {
    StoreTest::SetUp();
    run_all_steps();
    crm_app::Config cfg;
    cfg.secret = "unit-test-secret-0123456789abcdef0123";
    cfg.local_mode = false;
    crm_app::set_config(cfg);
    crm_app::load_app();
    core::tpl::set_dir(BRENVO_SOURCE_DIR "/templates");
    // The settings cache belongs to the process, while each test has its own database, so values
    // kept from an earlier test must go.
    crm_app::drop_settings_cache();
    static std::once_flag once;
    // Routes stay registered for the whole process but SetUp runs before each test, hence the
    // single registration.
    std::call_once(once, crm_app::register_auth_routes);

    // Company 2 with an admin and a member, company 3 with a member, a superadmin of company 1.
    exec("INSERT INTO companies (id, name, email, status) VALUES (2, 'Loja Dois', 'c2@x', 'active'),"
         " (3, 'Loja Tres', 'c3@x', 'active')");
    // The hash 'h' is only a filler. These users act through sessions built by hand, and tests
    // that really sign in create their own user with a password.
    exec("INSERT INTO crm_users (id, name, email, password_hash, role, company_id) VALUES"
         " (10, 'Ana', 'ana@x', 'h', 'admin', 2), (11, 'Beto', 'beto@x', 'h', 'member', 2),"
         " (12, 'Caio', 'caio@x', 'h', 'member', 3), (13, 'Raiz', 'raiz@x', 'h', 'superadmin', 1)");
    // Project 4 belongs to no company, so no session's company can match it and only a superadmin
    // gets in.
    exec("INSERT INTO crm_projects (id, name, company_id, updated_at) VALUES"
         " (1, 'Vendas', 2, '2025-01-01 10:00:00'), (2, 'Outra loja', 3, '2025-01-03 10:00:00'),"
         " (3, 'Pos-venda', 2, '2025-01-02 10:00:00'), (4, 'Orfao', NULL, '2025-01-04 10:00:00')");
    // Beto is a member of both projects of his company and, oddly, of company 3's project.
    exec("INSERT INTO crm_project_members (project_id, user_id, role) VALUES (1, 11, 'viewer'), (3, 11, 'admin'),"
         " (2, 11, 'viewer'), (2, 12, 'admin')");
  }
  // The tests' clocks read a local variable of the test body by reference, so the clock has to be
  // put back before anything asks for the time again.
  void TearDown() override {
    core::set_clock_for_tests({});
    crm_app::drop_settings_cache();
  }

  // Builds a session as if signed in, without going through /login. The values need not agree with
  // the user's row, which lets a case claim another company or role.
  static web::Session session_of(long long uid, const std::string& role, long long cid) {
    web::Session s;
    s.set("user_id", uid);
    s.set("role", role);
    s.set("company_id", cid);
    return s;
  }
};

// A superadmin passes for any existing project. Anyone else needs a membership row and a session
// company equal to the project's. Ana is an admin of company 2 but has no row for project 1, so
// she is refused; Beto has a row for project 2, but it belongs to company 3. Caio's session claims
// company 2, and the session is what counts.
TEST_F(AuthTest, ProjectAccessNeedsMembershipInTheOwnCompanyUnlessSuperadmin) {
  struct Case {
    const char* who;
    long long uid;
    const char* role;
    long long cid;
    long long pid;
    bool allowed;
  } cases[] = {
      {"member of it", 11, "member", 2, 1, true},
      {"admin without membership", 10, "admin", 2, 1, false},
      {"member of another company's project", 11, "member", 2, 2, false},
      {"member there, but session of another company", 12, "member", 2, 2, false},
      {"superadmin, any company", 13, "superadmin", 1, 2, true},
      {"superadmin, project without company", 13, "superadmin", 1, 4, true},
      {"no session", 0, "", 0, 1, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.who);
    // A uid of 0 stands for a visitor with an empty session.
    web::Session s = k.uid ? session_of(k.uid, k.role, k.cid) : web::Session();
    web::Request req;
    req.session = &s;
    json project;
    EXPECT_EQ(crm_app::project_access(req, k.pid, project), k.allowed);
    ASSERT_TRUE(project.is_object()) << "the row is answered either way";
    EXPECT_EQ(project["id"], k.pid);
    // The fallback of -1 shows that a refused project was not written to the session at all.
    EXPECT_EQ(s.get_int("ultimo_projeto", -1), k.allowed ? k.pid : -1) << "remembered only when granted";
  }

  web::Session s = session_of(13, "superadmin", 1);
  web::Request req;
  req.session = &s;
  // It starts as an object so that the null below proves the call overwrote it. Null is how a
  // caller tells a project that does not exist from one that is refused.
  json project = json::object();
  EXPECT_FALSE(crm_app::project_access(req, 999, project));
  EXPECT_TRUE(project.is_null());
}

// Being signed out is checked before the role: 401 or /login without a session, 403 or /projects
// with too low a role. The admin gate also lets a superadmin through, but the superadmin gate does
// not take an admin.
TEST_F(AuthTest, GatesAnswerJsonOnApiPathsAndRedirectElsewhere) {
  struct Case {
    web::Gate gate;
    const char* role;  // "" = no session
    const char* path;
    int status;         // 0 = passes
    const char* where;  // Location, or the JSON error
  } cases[] = {
      {web::Gate::login, "", "/api/x", 401, "Sessão expirada. Recarregue a página."},
      {web::Gate::login, "", "/team", 302, "/login"},
      {web::Gate::login, "member", "/api/x", 0, ""},
      {web::Gate::admin, "", "/api/x", 401, "Sessão expirada. Recarregue a página."},
      {web::Gate::admin, "member", "/api/x", 403, "Acesso restrito a administradores."},
      {web::Gate::admin, "member", "/team", 302, "/projects"},
      {web::Gate::admin, "admin", "/team", 0, ""},
      {web::Gate::admin, "superadmin", "/api/x", 0, ""},
      {web::Gate::superadmin, "", "/superadmin", 302, "/login"},
      {web::Gate::superadmin, "admin", "/superadmin", 302, "/projects"},
      {web::Gate::superadmin, "superadmin", "/superadmin", 0, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.role) + " " + k.path);
    // User 10 serves for each role here, because the gate goes by the role in the session.
    web::Session s = *k.role ? session_of(10, k.role, 2) : web::Session();
    web::Request req;
    req.path = k.path;
    req.session = &s;
    web::Response out;
    // A true result means the response has been filled in and is the one to send. When the gate
    // passes, the response is not looked at.
    bool refused = web::gate_refuses(k.gate, req, out);
    EXPECT_EQ(refused, k.status != 0);
    if (!refused) continue;
    EXPECT_EQ(out.status, k.status);
    if (k.status == 302) {
      ASSERT_FALSE(out.headers.empty());
      // The target is read from the first header, so the redirect has to put Location first.
      EXPECT_EQ(out.headers[0].second, k.where);
    } else {
      EXPECT_EQ(json::parse(out.body)["error"], k.where);
    }
  }
}

// One POST /login through the whole frame, from a peer that is not a trusted proxy.
std::string post_login(const std::string& peer, const std::string& email, const std::string& password) {
  web::Session s;
  web::Request req;
  req.method = "POST";
  req.path = "/login";
  req.remote_addr = peer;
  req.headers["x-forwarded-for"] = "1.2.3.4";  // ignored: the peer is not trusted
  // The sign-in form's token, as the page hands it out.
  s.set("_csrf", "token-da-pagina");
  req.form = {{"email", email}, {"password", password}, {"_csrf", "token-da-pagina"}};
  req.session = &s;
  auto r = web::dispatch(req);
  if (r.status == 302) return "signed in";
  if (r.body.find("Muitas tentativas. Aguarde 5 minutos.") != std::string::npos) return "too many";
  if (r.body.find("E-mail ou senha incorretos.") != std::string::npos) return "wrong";
  return "status " + std::to_string(r.status);
}

TEST_F(AuthTest, AttemptsLeaveTheirWindowsOnTime) {
  ASSERT_TRUE(crm_db::create_user("Dani", "dani@x", "senha-da-dani-1", "member", 2));
  auto t0 = core::Clock::now();
  auto at = t0;
  core::set_clock_for_tests([&at] { return at; });

  // Address: 10 in 300 seconds. The attempt at exactly 300 s still sees all ten.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(post_login("10.9.0.1", "x" + std::to_string(i) + "@x", "nada"), "wrong");
  at = t0 + std::chrono::seconds(300);
  EXPECT_EQ(post_login("10.9.0.1", "dani@x", "senha-da-dani-1"), "too many");
  at = t0 + std::chrono::seconds(301);
  EXPECT_EQ(post_login("10.9.0.1", "dani@x", "senha-da-dani-1"), "signed in");

  // Account at one address: 5 in 900 seconds; from another address the account is open.
  at = t0;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(post_login("10.9.1.1", "dani@x", "nada"), "wrong");
  at = t0 + std::chrono::seconds(899);
  EXPECT_EQ(post_login("10.9.1.1", "dani@x", "senha-da-dani-1"), "too many");
  EXPECT_EQ(post_login("10.9.2.1", "dani@x", "senha-da-dani-1"), "signed in");
  at = t0 + std::chrono::seconds(901);
  EXPECT_EQ(post_login("10.9.1.1", "dani@x", "senha-da-dani-1"), "signed in");

  // Over every address, the account's ceiling: 50 in 900 seconds.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(crm_app::_admit_attempt("10.9.3." + std::to_string(i), "teto@x")) << i;
  EXPECT_FALSE(crm_app::_admit_attempt("10.9.4.1", "teto@x"));
  EXPECT_TRUE(crm_app::_admit_attempt("10.9.4.1", "outra@x")) << "the refusal counted nothing at that address";
}

TEST(ClientAddress, RightMostForwardedEntryThatIsNoTrustedProxy) {
  // The default trusted proxies: 127.0.0.1 and ::1.
  const std::string long_entry(65, '1');
  struct Case {
    const char* peer;
    std::string xff;
    const char* want;
  } cases[] = {
      {"203.0.113.9", "1.2.3.4", "203.0.113.9"},  // not from a proxy: the header is ignored
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "9.9.9.9", "9.9.9.9"},
      {"127.0.0.1", "1.1.1.1, 9.9.9.9", "9.9.9.9"},
      {"::ffff:127.0.0.1", "1.1.1.1,9.9.9.9, 127.0.0.1", "9.9.9.9"},  // our proxies are walked past
      {"::1", "127.0.0.1, ::1", "127.0.0.1"},                          // all trusted: the left-most
      {"127.0.0.1", " , ,::ffff:9.9.9.9 ,", "9.9.9.9"},
      {"127.0.0.1", "2001:db8::7, 127.0.0.1", "2001:db8::7"},
      {"127.0.0.1", " , ", "127.0.0.1"},
      {"127.0.0.1", "9.9.9.9, " + long_entry, "127.0.0.1"},  // no address is that long
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.peer) + " / " + k.xff);
    // No configuration is set in this test, so it relies on the default proxy list being in force.
    EXPECT_EQ(crm_app::_client_address(k.peer, k.xff), k.want);
  }
}

TEST_F(AuthTest, AttemptCountersForgetKeysWhoseWindowHasPassed) {
  auto t0 = core::Clock::now();
  auto at = t0;
  core::set_clock_for_tests([&at] { return at; });
  auto rotate = [](const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_TRUE(crm_app::_admit_attempt(prefix + std::to_string(i), prefix + std::to_string(i) + "@x"));
  };
  // An attack that never repeats an address or an e-mail.
  rotate("10.70.", 5000);
  const size_t peak = crm_app::_attempt_keys();
  EXPECT_GE(peak, 10000u);

  // Past both windows, a second wave replaces the first instead of adding to it.
  at = t0 + std::chrono::seconds(901);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(crm_app::_admit_attempt("10.71.0.1", ""));
  rotate("10.72.", 5000);
  // Three keys an attempt: the address, the account at it, the account.
  EXPECT_LE(crm_app::_attempt_keys(), 15001u + 75u) << "was " << peak;
  // A key still inside its window survived the sweeps, with its count.
  EXPECT_FALSE(crm_app::_admit_attempt("10.71.0.1", ""));
}

TEST_F(AuthTest, StoreFailureWhileCheckingASessionSignsTheRequestOut) {
  ASSERT_TRUE(crm_db::create_user("Eva", "eva@x", "senha-da-eva-12", "member", 2));
  web::Session s;
  auto send = [&s](const std::string& method, const std::string& target, std::map<std::string, std::string> form = {}) {
    web::Request req;
    req.method = method;
    req.path = target;
    req.remote_addr = "10.9.5.1";
    req.form = std::move(form);
    req.session = &s;
    return web::dispatch(req);
  };
  s.set("_csrf", "token-da-pagina");
  ASSERT_EQ(send("POST", "/login", {{"email", "eva@x"}, {"password", "senha-da-eva-12"}, {"_csrf", "token-da-pagina"}}).status,
            302);
  ASSERT_TRUE(s.has("_sid"));
  EXPECT_EQ(send("GET", "/").status, 302) << "signed in";

  exec("DROP TABLE web_sessions");
  ::testing::internal::CaptureStdout();
  auto r = send("GET", "/");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, 200) << "the landing page, as for anyone signed out";
  EXPECT_FALSE(s.has("user_id"));
  EXPECT_NE(out.find("[auth] sessão não verificada"), std::string::npos) << out;

  // Nor can anyone sign in while records cannot be written.
  ::testing::internal::CaptureStdout();
  auto again = send("POST", "/login", {{"email", "eva@x"}, {"password", "senha-da-eva-12"}, {"_csrf", s.get_str("_csrf")}});
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(again.status, 503);
  EXPECT_NE(again.body.find("Não foi possível entrar agora."), std::string::npos);
  EXPECT_FALSE(s.has("user_id"));
}

}  // namespace
