// Sign-in, sign-up, the local owner and the attempt limits, on the real server with a
// real database file.
#include <string>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/support.h"

namespace {

using ts::Client;
using ts::Process;
using ts::Reply;

// One value of a query on the process's database (empty text for NULL or no row).
std::string sql1(const std::string& db_path, const std::string& query) {
  SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
  db.exec("PRAGMA busy_timeout = 5000");
  SQLite::Statement q(db, query);
  if (!q.executeStep() || q.getColumn(0).isNull()) return "";
  return q.getColumn(0).getString();
}

void sql_exec(const std::string& db_path, const std::string& stmt) {
  SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
  db.exec("PRAGMA busy_timeout = 5000");
  db.exec(stmt);
}

// Whether the client's session is signed in: "/" sends signed-in users to the project list.
bool signed_in(Client& c) {
  auto r = c.get("/");
  return r.status == 302 && r.header("Location") == "/projects";
}

Reply login(Client& c, const std::string& email, const std::string& password, const std::string& xff = "",
            bool remember = false) {
  c.fetch_csrf("/login");
  ts::Env form{{"_csrf", c.csrf()}, {"email", email}, {"password", password}};
  if (remember) form["remember"] = "on";
  ts::Env headers;
  if (!xff.empty()) headers["X-Forwarded-For"] = xff;
  return c.post_form("/login", form, headers);
}

Reply signup(Client& c, const ts::Env& fields) {
  c.fetch_csrf("/signup");
  ts::Env form = fields;
  form["_csrf"] = c.csrf();
  return c.post_form("/signup", form);
}

const char* k_too_many = "Muitas tentativas. Aguarde 5 minutos.";
const char* k_wrong = "E-mail ou senha incorretos.";

// ------------------------------------------------------------------ local mode

TEST(LocalAuth, FirstRequestCreatesOwnerCompanyAndProjectAndNeverShowsAForm) {
  ts::TempDir home;
  Process p(Process::Mode::desktop, home.path);
  ASSERT_TRUE(p.up()) << p.out() << p.err();

  // A fresh client (no cookie) is signed in at once; "/" leads to the project list,
  // which sends the single-project installation to its project.
  Client c(p.base());
  auto root = c.get("/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.header("Location"), "/projects");
  EXPECT_NE(root.header("Set-Cookie").find("Max-Age=2592000"), std::string::npos) << "permanent session";
  auto list = c.get("/projects");
  if (list.status != 404) {
    EXPECT_EQ(list.status, 302);
    EXPECT_EQ(list.header("Location"), "/projects/1");
  }

  const std::string db = p.db_path();
  EXPECT_EQ(sql1(db, "SELECT plan || '/' || status FROM companies WHERE id = 1"), "local/active");
  EXPECT_EQ(sql1(db, "SELECT COUNT(*) FROM crm_users"), "1");
  EXPECT_EQ(sql1(db, "SELECT name || '/' || role || '/' || company_id || '/' || active || '/' || email FROM crm_users"),
            "Administrador/admin/1/1/proprietario@brenvo-local.invalid");
  EXPECT_EQ(sql1(db, "SELECT length(password_hash) FROM crm_users"), "104");
  // Company 1 is still called "Brenvo", the product name, so the project gets the fallback.
  EXPECT_EQ(sql1(db, "SELECT COUNT(*) FROM crm_projects"), "1");
  EXPECT_EQ(sql1(db, "SELECT id || '/' || name || '/' || owner_id || '/' || company_id FROM crm_projects"),
            "1/Minha Empresa/1/1");
  EXPECT_EQ(sql1(db, "SELECT user_id || '/' || role FROM crm_project_members WHERE project_id = 1"), "1/admin");

  // Sign-in pages never show a form, whatever the method.
  struct Case {
    const char* method;
    const char* path;
    const char* to;
  } cases[] = {{"GET", "/login", "/projects"},  {"POST", "/login", "/projects"}, {"GET", "/logout", "/projects"},
               {"GET", "/signup", "/"},         {"POST", "/signup", "/"}};
  std::string token = c.fetch_csrf("/privacy");
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    Reply r = std::string(k.method) == "GET"
                  ? c.get(k.path)
                  : c.post_form(k.path, {{"_csrf", token}, {"email", "x@y.z"}, {"password", "senha-qualquer-123"},
                                         {"company_name", "X"}, {"name", "Y"}});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), k.to);
    EXPECT_EQ(r.body.find("name=\"password\""), std::string::npos);
  }
  EXPECT_TRUE(signed_in(c)) << "/logout does nothing in local mode";

  // Many new clients later: still one owner and one project.
  for (int i = 0; i < 5; ++i) {
    Client other(p.base());
    EXPECT_TRUE(signed_in(other));
  }
  EXPECT_EQ(sql1(db, "SELECT COUNT(*) FROM crm_users"), "1");
  EXPECT_EQ(sql1(db, "SELECT COUNT(*) FROM crm_projects"), "1");

  auto privacy = c.get("/privacy");
  EXPECT_EQ(privacy.status, 200);
  EXPECT_NE(privacy.body.find("neste computador"), std::string::npos) << "the desktop says where its data is";
  EXPECT_EQ(c.get("/terms").status, 200);
}

TEST(LocalAuth, ProjectRecreatedAfterRestartCarriesTheCompanyName) {
  ts::TempDir home;
  std::string db;
  {
    Process p(Process::Mode::desktop, home.path);
    ASSERT_TRUE(p.up()) << p.out() << p.err();
    Client c(p.base());
    ASSERT_TRUE(signed_in(c));
    db = p.db_path();
    ASSERT_EQ(sql1(db, "SELECT COUNT(*) FROM crm_projects"), "1");
  }
  sql_exec(db,
           "UPDATE companies SET name = '  Loja da Ana  ' WHERE id = 1;"
           "DELETE FROM kanban_columns; DELETE FROM crm_project_members; DELETE FROM crm_projects;");
  Process p(Process::Mode::desktop, home.path);
  ASSERT_TRUE(p.up()) << p.out() << p.err();
  Client c(p.base());
  ASSERT_TRUE(signed_in(c));
  c.get("/privacy");  // any page makes sure the installation's project exists
  EXPECT_EQ(sql1(db, "SELECT COUNT(*) FROM crm_projects"), "1");
  EXPECT_EQ(sql1(db, "SELECT name FROM crm_projects"), "Loja da Ana");
  EXPECT_EQ(sql1(db, "SELECT COUNT(*) FROM crm_users"), "1") << "the owner is found again, not re-created";
}

// ------------------------------------------------------------------ server mode

class ServerAuth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new ts::TempDir();
    proc = new Process(Process::Mode::server, home->path);
  }
  static void TearDownTestSuite() {
    delete proc;
    delete home;
  }
  void SetUp() override { ASSERT_TRUE(proc->up()) << proc->out() << proc->err(); }

  // Signs up a company and answers its id.
  static std::string new_company(const std::string& company, const std::string& email, const std::string& pw) {
    Client c(proc->base());
    auto r = signup(c, {{"company_name", company}, {"name", "Dona " + company}, {"email", email}, {"password", pw}});
    EXPECT_EQ(r.status, 302) << r.body;
    return sql1(proc->db_path(), "SELECT company_id FROM crm_users WHERE email = '" + email + "'");
  }
  static void approve(const std::string& company_id) {
    auto r = ts::run({ts::exe(), "crm_db", "aprovar", company_id}, {{"DB_PATH", proc->db_path()}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Empresa " + company_id + " aprovada."), std::string::npos) << r.out;
  }

  static ts::TempDir* home;
  static Process* proc;
};
ts::TempDir* ServerAuth::home = nullptr;
Process* ServerAuth::proc = nullptr;

TEST_F(ServerAuth, SignUpApprovalSignInAndSignOut) {
  Client c(proc->base());
  auto landing = c.get("/");
  EXPECT_EQ(landing.status, 200);
  EXPECT_NE(landing.body.find("href=\"/signup\""), std::string::npos);
  auto form = c.get("/signup");
  EXPECT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("name=\"_csrf\""), std::string::npos);

  auto r = signup(c, {{"company_name", "Loja Sol"},
                      {"name", "Ana Souza"},
                      {"email", "  Ana.Souza@LojaSol.com.BR "},
                      {"password", "girassol-amarelo-42"}});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.header("Location"), "/login");
  EXPECT_NE(c.get("/login").body.find("Cadastro recebido! Nossa equipe vai aprovar sua conta em breve."),
            std::string::npos);

  const std::string db = proc->db_path();
  const std::string email = "ana.souza@lojasol.com.br";
  std::string cid = sql1(db, "SELECT company_id FROM crm_users WHERE email = '" + email + "'");
  ASSERT_FALSE(cid.empty()) << "the e-mail is stored trimmed and lower-cased";
  EXPECT_EQ(sql1(db, "SELECT name || '/' || status FROM companies WHERE id = " + cid), "Loja Sol/pending");
  EXPECT_EQ(sql1(db, "SELECT name || '/' || role FROM crm_users WHERE email = '" + email + "'"), "Ana Souza/admin");

  Client ana(proc->base());
  auto pending = login(ana, email, "girassol-amarelo-42", "192.0.2.1");
  EXPECT_EQ(pending.status, 200);
  EXPECT_NE(pending.body.find("Sua conta aguarda aprovação. Você receberá um e-mail assim que for ativada."),
            std::string::npos);
  EXPECT_FALSE(signed_in(ana));

  approve(cid);
  // The e-mail is compared as typed: a capital letter fails.
  auto capital = login(ana, "Ana.souza@lojasol.com.br", "girassol-amarelo-42", "192.0.2.1");
  EXPECT_NE(capital.body.find(k_wrong), std::string::npos);
  EXPECT_NE(capital.body.find("value=\"Ana.souza@lojasol.com.br\""), std::string::npos) << "the e-mail is kept";
  EXPECT_EQ(capital.body.find("girassol"), std::string::npos) << "the password is never sent back";
  EXPECT_FALSE(signed_in(ana));

  auto ok = login(ana, email, "girassol-amarelo-42", "192.0.2.1");
  EXPECT_EQ(ok.status, 302);
  EXPECT_EQ(ok.header("Location"), "/projects");
  EXPECT_EQ(ok.header("Set-Cookie").find("Max-Age"), std::string::npos) << "no 'remember': a browser session";
  EXPECT_TRUE(signed_in(ana));

  auto out = ana.get("/logout");
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(out.header("Location"), "/login");
  EXPECT_FALSE(signed_in(ana));

  auto remembered = login(ana, email, "girassol-amarelo-42", "192.0.2.1", true);
  EXPECT_EQ(remembered.status, 302);
  EXPECT_NE(remembered.header("Set-Cookie").find("Max-Age=2592000"), std::string::npos);

  // Suspended companies cannot sign in.
  sql_exec(db, "UPDATE companies SET status = 'suspended' WHERE id = " + cid);
  Client later(proc->base());
  auto suspended = login(later, email, "girassol-amarelo-42", "192.0.2.1");
  EXPECT_NE(suspended.body.find("Conta suspensa. Entre em contato com o suporte."), std::string::npos);
  EXPECT_FALSE(signed_in(later));
  sql_exec(db, "UPDATE companies SET status = 'active' WHERE id = " + cid);
}

TEST_F(ServerAuth, SignUpRefusalsKeepWhatWasTyped) {
  new_company("Primeira", "dona@primeira.com", "uma-senha-muito-boa");
  const std::string db = proc->db_path();
  const std::string companies_before = sql1(db, "SELECT COUNT(*) FROM companies");

  const std::string big(300, 'a');
  struct Case {
    const char* what;
    ts::Env fields;
    int status;
    const char* notice;
  } cases[] = {
      {"missing field", {{"company_name", "Loja X"}, {"name", "Bia"}, {"email", "bia@x.com"}}, 200,
       "Todos os campos são obrigatórios."},
      {"blank name", {{"company_name", "Loja X"}, {"name", "   "}, {"email", "bia@x.com"}, {"password", "abcdefghijklm"}},
       200, "Todos os campos são obrigatórios."},
      {"short", {{"company_name", "Loja X"}, {"name", "Bia"}, {"email", "bia@x.com"}, {"password", "curta-demai"}},
       200, "A senha precisa de pelo menos 12 caracteres."},
      {"short after trimming",
       {{"company_name", "Loja X"}, {"name", "Bia"}, {"email", "bia@x.com"}, {"password", "   12345abcde   "}}, 200,
       "A senha precisa de pelo menos 12 caracteres."},
      {"digits", {{"company_name", "Loja X"}, {"name", "Bia"}, {"email", "bia@x.com"}, {"password", "123456789012"}},
       200, "Escolha uma senha menos previsível."},
      {"keyboard, any case",
       {{"company_name", "Loja X"}, {"name", "Bia"}, {"email", "bia@x.com"}, {"password", "QWERTYuiop123"}}, 200,
       "Escolha uma senha menos previsível."},
      {"word and digits",
       {{"company_name", "Loja X"}, {"name", "Bia"}, {"email", "bia@x.com"}, {"password", "senha1234567"}}, 200,
       "Escolha uma senha menos previsível."},
      {"the e-mail's name",
       {{"company_name", "Loja X"}, {"name", "Bia"}, {"email", "beatriz.silva@x.com"}, {"password", "Beatriz.Silva"}},
       200, "Escolha uma senha menos previsível."},
      {"taken e-mail, other case",
       {{"company_name", "Loja X"}, {"name", "Bia"}, {"email", "DONA@primeira.com"}, {"password", "outra-senha-boa-1"}},
       200, "Este e-mail já está cadastrado."},
      {"huge name",
       {{"company_name", "Loja X"}, {"name", big}, {"email", "bia@x.com"}, {"password", "outra-senha-boa-1"}}, 400,
       "no máximo 200 caracteres"},
      {"huge e-mail",
       {{"company_name", "Loja X"}, {"name", "Bia"}, {"email", big + "@x.com"}, {"password", "outra-senha-boa-1"}}, 400,
       "no máximo 254 caracteres"},
      {"broken bytes",
       {{"company_name", "Loja \xff\xfe"}, {"name", "Bia"}, {"email", "bia@x.com"}, {"password", "outra-senha-boa-1"}},
       400, "caracteres inválidos"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Client c(proc->base());
    auto r = signup(c, k.fields);
    EXPECT_EQ(r.status, k.status);
    EXPECT_NE(r.body.find(k.notice), std::string::npos);
    EXPECT_NE(r.body.find("name=\"_csrf\""), std::string::npos) << "the form again";
    if (k.status == 200) {
      EXPECT_NE(r.body.find("value=\"Loja X\""), std::string::npos) << "typed values stay";
    }
    auto pw = k.fields.find("password");
    if (pw != k.fields.end() && !pw->second.empty()) {
      EXPECT_EQ(r.body.find("value=\"" + pw->second + "\""), std::string::npos);
    }
  }
  EXPECT_EQ(sql1(db, "SELECT COUNT(*) FROM companies"), companies_before) << "no refused sign-up wrote a company";
}

TEST_F(ServerAuth, EleventhAttemptFromOneAddressIsRefusedEvenWithTheRightPassword) {
  approve(new_company("Loja Onze", "onze@loja.com", "senha-da-loja-onze"));
  const std::string xff = "203.0.113.11";
  for (int i = 0; i < 10; ++i) {
    Client c(proc->base());
    // Different accounts, so that only the address limit can trip.
    auto r = login(c, "ninguem" + std::to_string(i) + "@loja.com", "errada-errada", xff);
    ASSERT_NE(r.body.find(k_wrong), std::string::npos) << "attempt " << i + 1;
  }
  Client c(proc->base());
  auto refused = login(c, "onze@loja.com", "senha-da-loja-onze", xff + ", 10.0.0.1");
  EXPECT_NE(refused.body.find(k_too_many), std::string::npos) << "only the first X-Forwarded-For entry counts";
  EXPECT_FALSE(signed_in(c));

  // Another address is not held back, and the refusal did not count against the account.
  auto ok = login(c, "onze@loja.com", "senha-da-loja-onze", "203.0.113.12");
  EXPECT_EQ(ok.status, 302);
  EXPECT_TRUE(signed_in(c));
}

TEST_F(ServerAuth, SixthAttemptOnOneAccountIsRefusedFromAnyAddress) {
  approve(new_company("Loja Seis", "seis@loja.com", "senha-da-loja-seis"));
  for (int i = 0; i < 5; ++i) {
    Client c(proc->base());
    auto r = login(c, "seis@loja.com", "errada-errada", "198.51.100." + std::to_string(i + 1));
    ASSERT_NE(r.body.find(k_wrong), std::string::npos) << "attempt " << i + 1;
  }
  Client c(proc->base());
  // The account key is trimmed and lower-cased, so other spellings share it.
  auto refused = login(c, "  SEIS@loja.com ", "senha-da-loja-seis", "198.51.100.99");
  EXPECT_NE(refused.body.find(k_too_many), std::string::npos);
  auto again = login(c, "seis@loja.com", "senha-da-loja-seis", "198.51.100.100");
  EXPECT_NE(again.body.find(k_too_many), std::string::npos);
  EXPECT_FALSE(signed_in(c));

  // A successful sign-in clears the account's record.
  approve(new_company("Loja Sete", "sete@loja.com", "senha-da-loja-sete"));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      Client w(proc->base());
      login(w, "sete@loja.com", "errada-errada", "198.51.101." + std::to_string(round * 10 + i + 1));
    }
    Client ok(proc->base());
    EXPECT_EQ(login(ok, "sete@loja.com", "senha-da-loja-sete", "198.51.101.200").status, 302) << "round " << round;
  }
}

TEST_F(ServerAuth, SuperadminSignsInWhateverCompanyOnesStatus) {
  auto made = ts::run({ts::exe(), "crm_db", "criar-superadmin", "Operadora", "root@brenvo.test", "raiz-raiz-raiz-1"},
                      {{"DB_PATH", proc->db_path()}});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  for (const char* status : {"pending", "suspended"}) {
    SCOPED_TRACE(status);
    sql_exec(proc->db_path(), std::string("UPDATE companies SET status = '") + status + "' WHERE id = 1");
    Client c(proc->base());
    auto r = login(c, "root@brenvo.test", "raiz-raiz-raiz-1", std::string("192.0.2.") + (status[0] == 'p' ? "50" : "51"));
    EXPECT_EQ(r.status, 302);
    EXPECT_TRUE(signed_in(c));
  }
  sql_exec(proc->db_path(), "UPDATE companies SET status = 'active' WHERE id = 1");
}

TEST_F(ServerAuth, BadInputNeverCrashesAndNeverSignsIn) {
  Client c(proc->base());
  std::string token = c.fetch_csrf("/login");
  const ts::Env xff{{"X-Forwarded-For", "192.0.2.77"}};

  for (const ts::Env& form : {ts::Env{{"_csrf", token}, {"email", "a@b.c"}}, ts::Env{{"_csrf", token}, {"password", "x"}},
                              ts::Env{{"_csrf", token}}}) {
    auto r = c.post_form("/login", form, xff);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("Informe o e-mail e a senha para entrar."), std::string::npos);
  }

  auto huge = c.post_form("/login", {{"_csrf", token}, {"email", std::string(1 << 20, 'a') + "@x.com"}, {"password", "x"}},
                          xff);
  EXPECT_EQ(huge.status, 400);
  EXPECT_NE(huge.body.find("longos demais"), std::string::npos);
  EXPECT_LT(huge.body.size(), 100000u) << "the huge value is not echoed";

  auto bytes = c.post_form("/login", {{"_csrf", token}, {"email", "a@b.c"}, {"password", "\xff\xfe\x80senha"}}, xff);
  EXPECT_EQ(bytes.status, 200);
  EXPECT_NE(bytes.body.find(k_wrong), std::string::npos);
  EXPECT_FALSE(signed_in(c));
  EXPECT_EQ(c.get("/login").status, 200) << "still serving";
}

TEST_F(ServerAuth, GatesAnswerJsonOrRedirect) {
  Client c(proc->base());
  // Paths that other areas register behind the sign-in gate; without a session the
  // page path goes to the sign-in form and the JSON path answers 401.
  auto page = c.get("/projects");
  if (page.status != 404) {
    EXPECT_EQ(page.status, 302);
    EXPECT_EQ(page.header("Location"), "/login");
  }
  auto api = c.get("/api/projects/1/columns");
  if (api.status != 404) {
    EXPECT_EQ(api.status, 401);
    EXPECT_EQ(nlohmann::json::parse(api.body)["error"], "Sessão expirada. Recarregue a página.");
  }
}

// ------------------------------------------------------------------ forged sign-in state

TEST(ServerCookie, OnlyThisSecretsUntamperedCookieSignsIn) {
  ts::TempDir home;
  const std::string db = home.file("shared.db");
  std::string good_cookie;
  {
    Process a(Process::Mode::server, home.path, {{"DB_PATH", db}, {"CRM_SECRET", "primeiro-segredo-0123456789abcdef"}});
    ASSERT_TRUE(a.up()) << a.out() << a.err();
    ASSERT_EQ(ts::run({ts::exe(), "crm_db", "criar-admin", "Rui", "rui@loja.com", "senha-do-rui-123"}, {{"DB_PATH", db}})
                  .status,
              0);
    Client c(a.base());
    ASSERT_EQ(login(c, "rui@loja.com", "senha-do-rui-123").status, 302);
    ASSERT_TRUE(signed_in(c));
    good_cookie = c.cookie();

    // Tampering with the payload (say, making the role superadmin) breaks the signature.
    std::string value = good_cookie.substr(std::string("session=").size());
    std::string payload = value.substr(0, value.find('.'));
    std::string sig = value.substr(value.find('.'));
    Client forged(a.base());
    std::string changed = payload;
    changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
    for (const std::string& bad : {"session=" + changed + sig, "session=" + payload, "session=" + payload + ".",
                                   "session=" + value.substr(0, value.size() - 5), std::string("session=%%%.###")}) {
      forged.set_cookie(bad);
      EXPECT_FALSE(signed_in(forged)) << bad;
      EXPECT_EQ(forged.get("/projects").header("Location"), "/login");
    }
  }
  Process b(Process::Mode::server, home.path, {{"DB_PATH", db}, {"CRM_SECRET", "outro-segredo-fedcba9876543210"}});
  ASSERT_TRUE(b.up()) << b.out() << b.err();
  Client c(b.base());
  c.set_cookie(good_cookie);
  EXPECT_FALSE(signed_in(c)) << "a cookie signed with another CRM_SECRET is no session";
}

// ------------------------------------------------------------------ untrusted peers

TEST(ServerProxy, ForwardedForIsIgnoredUnlessThePeerIsATrustedProxy) {
  ts::TempDir home;
  // Loopback is not trusted here, so the header cannot spread attempts over made-up addresses.
  Process p(Process::Mode::server, home.path, {{"CRM_TRUSTED_PROXIES", "10.255.255.1"}});
  ASSERT_TRUE(p.up()) << p.out() << p.err();
  for (int i = 0; i < 10; ++i) {
    Client c(p.base());
    auto r = login(c, "conta" + std::to_string(i) + "@x.com", "errada-errada", "198.18.0." + std::to_string(i + 1));
    ASSERT_NE(r.body.find(k_wrong), std::string::npos) << i;
  }
  Client c(p.base());
  EXPECT_NE(login(c, "outra@x.com", "errada-errada", "198.18.1.1").body.find(k_too_many), std::string::npos);
}

}  // namespace
