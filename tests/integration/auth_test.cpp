// Sign-in, sign-up, the local owner and the attempt limits, on the real server with a
// real database file.
#include <ctime>
#include <string>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "support/support.h"

namespace {

using ts::Client;
using ts::Process;
using ts::Reply;

// One value of a query on the process's database (empty text for NULL or no row).
std::string sql1(const std::string& db_path, const std::string& query) {
  // Opens a separate connection for each call, next to the one the running server holds, so a test
  // sees what is committed in the file. READWRITE without CREATE means a wrong path throws instead
  // of quietly making an empty database.
  SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
  // The server may be writing at this moment. SQLite then retries for up to 5000 ms before it
  // reports the file as busy.
  db.exec("PRAGMA busy_timeout = 5000");
  SQLite::Statement q(db, query);
  // Only the first column of the first row is read, so tests join several columns with || '/' ||.
  // In SQLite a NULL in any joined part makes the whole text NULL, which comes back as "" and
  // fails the comparison.
  if (!q.executeStep() || q.getColumn(0).isNull()) return "";
  return q.getColumn(0).getString();
}

void sql_exec(const std::string& db_path, const std::string& stmt) {
  SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
  db.exec("PRAGMA busy_timeout = 5000");
  // exec runs every statement in the string, so callers may pass several separated by semicolons.
  // An SQL error throws, which fails the calling test.
  db.exec(stmt);
}

// Whether the client's session is signed in: "/" sends signed-in users to the project list.
bool signed_in(Client& c) {
  // This is a real request with the client's cookie and not a passive check: the server may renew,
  // replace or remove the session while answering. In local mode the request itself signs a new
  // client in.
  auto r = c.get("/");
  return r.status == 302 && r.header("Location") == "/projects";
}

Reply login(Client& c, const std::string& email, const std::string& password, const std::string& xff = "",
            bool remember = false) {
  // The form page has to be fetched first: it gives the client the session cookie and the token
  // that the post must carry together. Without this step the post would be judged on its token and
  // never reach the password check.
  c.fetch_csrf("/login");
  ts::Env form{{"_csrf", c.csrf()}, {"email", email}, {"password", password}};
  // A browser sends a ticked checkbox as "on" and leaves an unticked one out altogether, so the
  // field is added only when asked for.
  if (remember) form["remember"] = "on";
  ts::Env headers;
  // Without the header the attempt counts for the connecting address itself. Tests that share a
  // server pass an address of their own so that their attempts do not add up.
  if (!xff.empty()) headers["X-Forwarded-For"] = xff;
  return c.post_form("/login", form, headers);
}

Reply signup(Client& c, const ts::Env& fields) {
  c.fetch_csrf("/signup");
  // Works on a copy, because the caller's fields are const and may be a table row that is
  // inspected again after the post.
  ts::Env form = fields;
  form["_csrf"] = c.csrf();
  return c.post_form("/signup", form);
}

// What the client's session cookie holds (its signed JSON), or null when there is none.
nlohmann::json cookie_json(const Client& c) {
  const std::string v = c.cookie();
  // The cookie reads name=payload.signature, and the payload is cut out between the first '=' and
  // the first '.'. For "session=abc.def" eq is 7 and dot is 11, so substr(8, 3) gives "abc". The
  // signature is not verified here.
  auto eq = v.find('='), dot = v.find('.');
  std::string js;
  if (eq == std::string::npos || dot == std::string::npos || !core::base64_decode(v.substr(eq + 1, dot - eq - 1), js))
    return nullptr;
  // With exceptions switched off, text that is not JSON gives a discarded value instead of
  // throwing. Calling value() on anything but an object does throw, so a test that reads "_sid"
  // from a missing cookie fails there.
  return nlohmann::json::parse(js, nullptr, false);
}

// A session cookie with these contents, signed with the test server's secret.
std::string forge_cookie(nlohmann::json contents) {
  // The timestamp is renewed so that the age of the copied contents plays no part. The argument is
  // taken by value, so the caller's JSON keeps its old one.
  contents["_t"] = static_cast<long long>(std::time(nullptr));
  // The signature covers the encoded payload with a fixed prefix, not the raw JSON, so exactly the
  // text that is sent must be signed. Prefix, encoding and key have to match the server's, or
  // every forged cookie is refused for the wrong reason.
  std::string payload = core::base64url_encode(contents.dump());
  return "session=" + payload + "." +
         core::base64url_encode(core::hmac_sha256(ts::k_server_secret, "brenvo.session." + payload));
}

// Both texts arrive in the page body, and which of the two appears is how the limit tests tell a
// held-back attempt from one whose password was really checked.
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
  // 2592000 seconds are 30 days (30 * 24 * 3600).
  EXPECT_NE(root.header("Set-Cookie").find("Max-Age=2592000"), std::string::npos) << "permanent session";
  auto list = c.get("/projects");
  EXPECT_EQ(list.status, 302);
  EXPECT_EQ(list.header("Location"), "/projects/1");

  const std::string db = p.db_path();
  EXPECT_EQ(sql1(db, "SELECT plan || '/' || status FROM companies WHERE id = 1"), "local/active");
  EXPECT_EQ(sql1(db, "SELECT COUNT(*) FROM crm_users"), "1");
  EXPECT_EQ(sql1(db, "SELECT name || '/' || role || '/' || company_id || '/' || active || '/' || email FROM crm_users"),
            "Administrador/admin/1/1/proprietario@brenvo-local.invalid");
  EXPECT_EQ(sql1(db, "SELECT length(password_hash) FROM crm_users"), "104");
  // The seeded company 1 carried the product's name: the company and its project both get
  // the first-start name, the same on the settings page as on the board.
  EXPECT_EQ(sql1(db, "SELECT name FROM companies WHERE id = 1"), "Minha Empresa");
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
  // The token comes from /privacy because the sign-in and sign-up pages only redirect in local
  // mode and have no form to take one from. With a valid token the posts below are answered by the
  // pages themselves and not by the token check.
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
    // Each new client starts without a cookie, so each one goes through the automatic sign-in
    // again. A second owner or project made on that path would show in the two counts below.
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

// Deletes the project between two runs on the same home directory, then checks that the second run
// builds it again from the company's current name while keeping the existing owner.
TEST(LocalAuth, ProjectRecreatedAfterRestartCarriesTheCompanyName) {
  ts::TempDir home;
  std::string db;
  {
    // The inner scope destroys the first process before the database is edited and a second
    // process starts on the same home. The path is kept in the outer variable because the later
    // queries need it.
    Process p(Process::Mode::desktop, home.path);
    ASSERT_TRUE(p.up()) << p.out() << p.err();
    Client c(p.base());
    ASSERT_TRUE(signed_in(c));
    db = p.db_path();
    ASSERT_EQ(sql1(db, "SELECT COUNT(*) FROM crm_projects"), "1");
  }
  // Columns and memberships refer to the project, so they go before it. The spaces around the new
  // name are deliberate: the recreated project is expected to carry "Loja da Ana" without them.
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

TEST(LocalAuth, AutoLoginKeepsASessionRecordAndMakesANewOneWhenItIsGone) {
  ts::TempDir home;
  Process p(Process::Mode::desktop, home.path);
  ASSERT_TRUE(p.up()) << p.out() << p.err();
  const std::string db = p.db_path();
  Client c(p.base());
  ASSERT_TRUE(signed_in(c));
  const std::string sid = cookie_json(c).value("_sid", "");
  // value() answers "" when the key is absent, so the size check stops the test here, before an
  // empty id could go into the queries below.
  ASSERT_EQ(sid.size(), 43u) << c.cookie();
  EXPECT_EQ(sql1(db, "SELECT user_id FROM web_sessions WHERE sid = '" + sid + "'"), "1");

  // Without its record the session is signed in again at once, under a new record.
  sql_exec(db, "DELETE FROM web_sessions");
  // The request has to come before the cookie is read again, because it is the answer to it that
  // brings the cookie with the new record id.
  EXPECT_TRUE(signed_in(c));
  const std::string again = cookie_json(c).value("_sid", "");
  EXPECT_NE(again, sid);
  EXPECT_EQ(sql1(db, "SELECT user_id FROM web_sessions WHERE sid = '" + again + "'"), "1");

  // /logout does nothing in local mode, record included.
  c.get("/logout");
  EXPECT_EQ(sql1(db, "SELECT COUNT(*) FROM web_sessions WHERE sid = '" + again + "'"), "1");

  // Requests without a cookie (scripts, fetches, other tabs) share the owner's one record.
  for (int i = 0; i < 30; ++i) {
    // Thirty sign-ins without a cookie must leave the table at one row. If each of them started
    // its own record, the count below would be 31.
    Client fresh(p.base());
    EXPECT_TRUE(signed_in(fresh));
  }
  EXPECT_EQ(sql1(db, "SELECT COUNT(*) FROM web_sessions"), "1");
}

// ------------------------------------------------------------------ server mode

class ServerAuth : public ::testing::Test {
 protected:
  // One server and one database serve the whole suite, so accounts, company states and attempt
  // counters carry over from test to test. Each test therefore needs its own e-mails and forwarded
  // addresses, and must put back any shared row it changes, such as company 1.
  static void SetUpTestSuite() {
    home = new ts::TempDir();
    proc = new Process(Process::Mode::server, home->path);
  }
  static void TearDownTestSuite() {
    // The process goes first, since it still has its database open inside the temporary directory.
    delete proc;
    delete home;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so when the server did not come
  // up each test reports its output instead of failing on some later request.
  void SetUp() override { ASSERT_TRUE(proc->up()) << proc->out() << proc->err(); }

  // Signs up a company and answers its id.
  static std::string new_company(const std::string& company, const std::string& email, const std::string& pw) {
    Client c(proc->base());
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a string.
    auto r = signup(c, {{"company_name", company}, {"name", "Dona " + company}, {"email", email}, {"password", pw}});
    EXPECT_EQ(r.status, 302) << r.body;
    // The server stores e-mails trimmed and lower-cased, so this lookup finds the row only if the
    // caller passed the address in that form. Otherwise the answer is "", and a later approval
    // with that id fails.
    return sql1(proc->db_path(), "SELECT company_id FROM crm_users WHERE email = '" + email + "'");
  }
  static void approve(const std::string& company_id) {
    // Approval goes through the command-line tool, a second process working on the same file while
    // the server runs. The server has to pick up the change from the database, without a restart.
    auto r = ts::run({ts::exe(), "crm_db", "aprovar", company_id}, {{"DB_PATH", proc->db_path()}});
    // ASSERT leaves only this function, not the test that called it. The test goes on, and its
    // next sign-in fails as well.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Empresa " + company_id + " aprovada."), std::string::npos) << r.out;
  }

  // An approved company whose admin is "{tag}@sessao.com" with password "senha-da-loja-{tag}";
  // answers the company id.
  static std::string approved_admin(const std::string& tag) {
    std::string cid = new_company("Loja " + tag, tag + "@sessao.com", "senha-da-loja-" + tag);
    approve(cid);
    return cid;
  }
  static std::string user_id_of(const std::string& email) {
    return sql1(proc->db_path(), "SELECT id FROM crm_users WHERE email = '" + email + "'");
  }
  // A client with exactly this cookie (the Client drops a cookie that the server removes).
  static Client with_cookie(const std::string& cookie) {
    // Every call builds a new client. Since a client drops a cookie the server removes, a second
    // request through the same one would go out without a cookie and prove nothing about the copy.
    Client c(proc->base());
    c.set_cookie(cookie);
    return c;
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
  // The password is right, so the answer shows the company's state and not the wrong-password
  // text. Status 200 means the form is shown again; a successful sign-in would be a 302.
  auto pending = login(ana, email, "girassol-amarelo-42", "192.0.2.1");
  EXPECT_EQ(pending.status, 200);
  // Waiting is information, not an error, and promises no e-mail.
  EXPECT_NE(pending.body.find("notice-info"), std::string::npos);
  EXPECT_NE(pending.body.find("Sua empresa aguarda a aprovação do Brenvo."), std::string::npos);
  EXPECT_EQ(pending.body.find("receberá um e-mail"), std::string::npos);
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
  // Without Max-Age the browser forgets the cookie when it closes. The same sign-in with the box
  // ticked, further down, must carry the 30-day value instead.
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
  // A new client is used because the old one still holds a session from before the suspension, and
  // only the sign-in form is tested here.
  Client later(proc->base());
  auto suspended = login(later, email, "girassol-amarelo-42", "192.0.2.1");
  EXPECT_NE(suspended.body.find("Sua empresa está suspensa. Fale com o suporte."), std::string::npos);
  EXPECT_FALSE(signed_in(later));
  sql_exec(db, "UPDATE companies SET status = 'active' WHERE id = " + cid);
}

TEST_F(ServerAuth, SignUpRefusalsKeepWhatWasTyped) {
  new_company("Primeira", "dona@primeira.com", "uma-senha-muito-boa");
  const std::string db = proc->db_path();
  // Counted after "Primeira" exists, so any difference at the end of the test can only come from a
  // sign-up that should have been refused.
  const std::string companies_before = sql1(db, "SELECT COUNT(*) FROM companies");

  // 300 characters pass both limits: the name may have 200, and as an e-mail it becomes 306 with
  // "@x.com", against 254.
  const std::string big(300, 'a');
  // Each row is meant to trip one check and pass those before it. "curta-demai" has 11 characters,
  // one too few; "   12345abcde   " has 16 but only 10 once trimmed; "123456789012" has the
  // required 12 and so reaches the predictability check. "Beatriz.Silva" is long enough too, but
  // equals the part of its e-mail before the @ when case is ignored.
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
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Client c(proc->base());
    auto r = signup(c, k.fields);
    EXPECT_EQ(r.status, k.status);
    EXPECT_NE(r.body.find(k.notice), std::string::npos);
    EXPECT_NE(r.body.find("name=\"_csrf\""), std::string::npos) << "the form again";
    // The rows answered with 400 hold oversized values, and for them only the status, the notice
    // and the form are checked.
    if (k.status == 200) {
      EXPECT_NE(r.body.find("value=\"Loja X\""), std::string::npos) << "typed values stay";
    }
    // The row with the missing field has no password at all, hence the lookup. An empty one would
    // be searched as value="", which an ordinary blank field may contain.
    auto pw = k.fields.find("password");
    if (pw != k.fields.end() && !pw->second.empty()) {
      EXPECT_EQ(r.body.find("value=\"" + pw->second + "\""), std::string::npos);
    }
  }
  // Bytes that are not text never reach the form's checks.
  Client c(proc->base());
  // The bytes FF and FE never occur in valid UTF-8. The other fields are acceptable, so only the
  // encoding can cause the refusal.
  auto broken = signup(c, {{"company_name", "Loja \xff\xfe"}, {"name", "Bia"}, {"email", "bia@x.com"},
                           {"password", "outra-senha-boa-1"}});
  EXPECT_EQ(broken.status, 400);
  EXPECT_NE(broken.body.find("Texto inválido."), std::string::npos);
  EXPECT_EQ(sql1(db, "SELECT COUNT(*) FROM companies"), companies_before) << "no refused sign-up wrote a company";
}

TEST_F(ServerAuth, EleventhAttemptFromOneAddressIsRefusedEvenWithTheRightPassword) {
  approve(new_company("Loja Onze", "onze@loja.com", "senha-da-loja-onze"));
  const std::string xff = "203.0.113.11";
  // These ten failures use up what one address may do, while each account name is used once and
  // stays far below its own limit of five.
  for (int i = 0; i < 10; ++i) {
    Client c(proc->base());
    // Different accounts, so that only the address limit can trip.
    auto r = login(c, "ninguem" + std::to_string(i) + "@loja.com", "errada-errada", xff);
    ASSERT_NE(r.body.find(k_wrong), std::string::npos) << "attempt " << i + 1;
  }
  Client c(proc->base());
  // Whatever the client puts in front of the proxy's entry does not change its address.
  auto refused = login(c, "onze@loja.com", "senha-da-loja-onze", "10.0.0.1, " + xff);
  // The password is correct, so seeing this text instead of a redirect shows that the limit is
  // applied whatever the password is.
  EXPECT_NE(refused.body.find(k_too_many), std::string::npos) << "the right-most X-Forwarded-For entry counts";
  EXPECT_FALSE(signed_in(c));

  // Another address is not held back, and the refusal did not count against the account.
  auto ok = login(c, "onze@loja.com", "senha-da-loja-onze", "203.0.113.12");
  EXPECT_EQ(ok.status, 302);
  EXPECT_TRUE(signed_in(c));
}

TEST_F(ServerAuth, AccountLimitCountsPerAddressSoNobodyLocksAnotherOut) {
  approve(new_company("Loja Seis", "seis@loja.com", "senha-da-loja-seis"));
  // Five failures for one account from one address reach the account limit. The address has then
  // made only five of its ten attempts, so the refusal below can only come from the account limit.
  for (int i = 0; i < 5; ++i) {
    Client c(proc->base());
    auto r = login(c, "seis@loja.com", "errada-errada", "198.51.100.1");
    ASSERT_NE(r.body.find(k_wrong), std::string::npos) << "attempt " << i + 1;
  }
  Client c(proc->base());
  // The account key is trimmed and lower-cased, so other spellings share it.
  auto refused = login(c, "  SEIS@loja.com ", "senha-da-loja-seis", "198.51.100.1");
  EXPECT_NE(refused.body.find(k_too_many), std::string::npos);
  EXPECT_FALSE(signed_in(c));
  // The owner, from her own address, is not held back by the guesses of another.
  auto owner = login(c, "seis@loja.com", "senha-da-loja-seis", "198.51.100.2");
  EXPECT_EQ(owner.status, 302);
  EXPECT_TRUE(signed_in(c));

  // A successful sign-in clears the account's record at that address.
  approve(new_company("Loja Sete", "sete@loja.com", "senha-da-loja-sete"));
  // Without the clearing, the four failures of the second round would bring the account to eight,
  // above the limit of five, and its sign-in would be refused. Both rounds make ten attempts from
  // this address, 2 * (4 + 1), so the address limit does not interfere.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      Client w(proc->base());
      login(w, "sete@loja.com", "errada-errada", "198.51.101.1");
    }
    Client ok(proc->base());
    EXPECT_EQ(login(ok, "sete@loja.com", "senha-da-loja-sete", "198.51.101.1").status, 302) << "round " << round;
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
  // Company 1 belongs to the seeded database that the later tests share, so its status is put
  // back.
  sql_exec(proc->db_path(), "UPDATE companies SET status = 'active' WHERE id = 1");
}

TEST_F(ServerAuth, BadInputNeverCrashesAndNeverSignsIn) {
  Client c(proc->base());
  // The posts are built by hand because login() fills in both fields each time. One token serves
  // them all, as none of them signs in and the session stays the same.
  std::string token = c.fetch_csrf("/login");
  const ts::Env xff{{"X-Forwarded-For", "192.0.2.77"}};

  // Password missing, e-mail missing, and both missing: a field that is absent must be answered
  // like a form error and not treated as a failed password.
  for (const ts::Env& form : {ts::Env{{"_csrf", token}, {"email", "a@b.c"}}, ts::Env{{"_csrf", token}, {"password", "x"}},
                              ts::Env{{"_csrf", token}}}) {
    auto r = c.post_form("/login", form, xff);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("Informe o e-mail e a senha para entrar."), std::string::npos);
  }

  // 1 << 16 is 65536, so the e-mail has 65542 characters with its ending.
  auto huge = c.post_form("/login", {{"_csrf", token}, {"email", std::string(1 << 16, 'a') + "@x.com"}, {"password", "x"}},
                          xff);
  EXPECT_EQ(huge.status, 400);
  EXPECT_NE(huge.body.find("longos demais"), std::string::npos);
  EXPECT_LT(huge.body.size(), 100000u) << "the huge value is not echoed";

  auto bytes = c.post_form("/login", {{"_csrf", token}, {"email", "a@b.c"}, {"password", "\xff\xfe\x80senha"}}, xff);
  EXPECT_EQ(bytes.status, 400);
  EXPECT_NE(bytes.body.find("Texto inválido."), std::string::npos);
  EXPECT_FALSE(signed_in(c));
  EXPECT_EQ(c.get("/login").status, 200) << "still serving";
}

TEST_F(ServerAuth, GatesAnswerJsonOrRedirect) {
  Client c(proc->base());
  // Paths behind the sign-in gate: without a session the page path goes to the sign-in
  // form and the JSON path answers 401.
  auto page = c.get("/projects");
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.header("Location"), "/login");
  auto api = c.get("/api/projects/1/columns");
  EXPECT_EQ(api.status, 401);
  // parse() throws when the body is not JSON, so this line also fails if the API path answers with
  // an HTML page.
  EXPECT_EQ(nlohmann::json::parse(api.body)["error"], "Sessão expirada. Recarregue a página.");
}

// ------------------------------------------------------------------ session records

TEST_F(ServerAuth, SignOutRevokesEveryCopyOfTheCookie) {
  approved_admin("sair");
  const std::string db = proc->db_path();
  Client ana(proc->base());
  ASSERT_EQ(login(ana, "sair@sessao.com", "senha-da-loja-sair", "192.0.2.101").status, 302);
  const std::string sid = cookie_json(ana).value("_sid", "");
  ASSERT_EQ(sid.size(), 43u) << ana.cookie();
  EXPECT_EQ(sql1(db, "SELECT user_id FROM web_sessions WHERE sid = '" + sid + "'"), user_id_of("sair@sessao.com"));

  // A copy of the cookie taken while signed in (another tab, or a stolen one).
  const std::string copy = ana.cookie();
  Client tab = with_cookie(copy);
  // The token is taken while the session is still valid. The write further down can then not be
  // refused for a missing token, only because the session is over.
  const std::string token = tab.fetch_csrf("/projects");
  ASSERT_FALSE(token.empty());

  EXPECT_EQ(ana.get("/logout").header("Location"), "/login");
  // This row is what makes sign-out reach the copies. The copied cookie still has a correct
  // signature, but its record id no longer leads anywhere, so the server refuses it.
  EXPECT_EQ(sql1(db, "SELECT COUNT(*) FROM web_sessions WHERE sid = '" + sid + "'"), "0");

  auto page = with_cookie(copy).get("/projects");
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.header("Location"), "/login");
  EXPECT_NE(page.header("Set-Cookie").find("Max-Age=0"), std::string::npos) << "the dead cookie is removed";
  auto api = with_cookie(copy).get("/api/projects/1/columns");
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(nlohmann::json::parse(api.body)["error"], "Sessão expirada. Recarregue a página.");
  // Nor does it write, even with the token its page showed.
  auto write = with_cookie(copy).post_form("/projects/new", {{"name", "Depois de sair"}, {"_csrf", token}});
  EXPECT_EQ(write.header("Location"), "/login");
  EXPECT_EQ(sql1(db, "SELECT COUNT(*) FROM crm_projects WHERE name = 'Depois de sair'"), "0");
}

// Each case changes one thing behind a live session, directly in the database, and then presents
// the saved cookie again. The session must end at the next request, without a restart and without
// the user signing out.
TEST_F(ServerAuth, ChangesInTheStoreSignOutAtTheNextRequest) {
  const std::string db = proc->db_path();
  struct Case {
    const char* tag;
    const char* change;  // {uid} and {cid} are replaced
  } cases[] = {
      {"inativa", "UPDATE crm_users SET active = 0 WHERE id = {uid}"},
      {"suspensa", "UPDATE companies SET status = 'suspended' WHERE id = {cid}"},
      {"pendente", "UPDATE companies SET status = 'pending' WHERE id = {cid}"},
      {"removida", "DELETE FROM crm_users WHERE id = {uid}"},
      {"semregistro", "DELETE FROM web_sessions WHERE user_id = {uid}"},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tag);
    const std::string cid = approved_admin(k.tag);
    const std::string uid = user_id_of(std::string(k.tag) + "@sessao.com");
    Client c(proc->base());
    ASSERT_EQ(login(c, std::string(k.tag) + "@sessao.com", std::string("senha-da-loja-") + k.tag,
                    "192.0.2." + std::to_string(110 + n++))
                  .status,
              302);
    ASSERT_TRUE(signed_in(c));
    // Saved before the change, because the client would lose the cookie once the server removes
    // it.
    const std::string cookie = c.cookie();

    std::string change = k.change;
    // Only the first occurrence of each placeholder is replaced, which is enough because a
    // statement holds one at most. With user id 7 the first case ends in "WHERE id = 7". A case
    // that uses a placeholder twice would need a loop here.
    for (auto [key, value] : {std::pair{std::string("{uid}"), uid}, std::pair{std::string("{cid}"), cid}})
      if (auto at = change.find(key); at != std::string::npos) change.replace(at, key.size(), value);
    sql_exec(db, change);

    auto page = with_cookie(cookie).get("/projects");
    EXPECT_EQ(page.status, 302);
    EXPECT_EQ(page.header("Location"), "/login");
    EXPECT_EQ(with_cookie(cookie).get("/api/projects/1/columns").status, 401);
    // In the "semregistro" case the change itself deletes the row, so there this only shows that
    // no new record was made for the refused cookie.
    EXPECT_EQ(sql1(db, "SELECT COUNT(*) FROM web_sessions WHERE user_id = " + uid), "0") << "the record is deleted";
  }

  // A superadmin stays signed in whatever the status of its company.
  auto made = ts::run({ts::exe(), "crm_db", "criar-superadmin", "Raiz", "raiz@sessao.com", "raiz-da-sessao-1"},
                      {{"DB_PATH", db}});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  Client root(proc->base());
  ASSERT_EQ(login(root, "raiz@sessao.com", "raiz-da-sessao-1", "192.0.2.120").status, 302);
  sql_exec(db, "UPDATE companies SET status = 'suspended' WHERE id = 1");
  EXPECT_TRUE(signed_in(root));
  sql_exec(db, "UPDATE companies SET status = 'active' WHERE id = 1");
}

TEST_F(ServerAuth, ADemotedAdminLosesAdminAtTheNextRequest) {
  approved_admin("rebaixada");
  const std::string db = proc->db_path();
  Client bia(proc->base());
  ASSERT_EQ(login(bia, "rebaixada@sessao.com", "senha-da-loja-rebaixada", "192.0.2.130").status, 302);
  // Signing in replaced the token, and the client still holds the one from the sign-in form. A
  // page has to be fetched again before the post can pass.
  bia.fetch_csrf("/projects");
  auto made = bia.post_form("/projects/new", {{"name", "Projeto da Bia"}, {"_csrf", bia.csrf()}});
  const std::string pid = sql1(db, "SELECT id FROM crm_projects WHERE name = 'Projeto da Bia'");
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(made.header("Location"), "/projects/" + pid + "/kanban");
  // The same request is sent before and after the role changes, with the same cookie and token, so
  // the role in the database is all that can turn the 403 into a 200. The token travels in a
  // header because the DELETE has no form body.
  auto remove = [&] {
    return bia.send("DELETE", "/api/projects/" + pid, "", "application/json", {{"X-CSRFToken", bia.csrf()}});
  };

  // Only the user's row changes; the session is not touched. Both the refusal and the new name on
  // the page show that role and name are read from the store on each request and not kept from the
  // sign-in.
  sql_exec(db, "UPDATE crm_users SET role = 'member', name = 'Bia Rebaixada' WHERE email = 'rebaixada@sessao.com'");
  auto refused = remove();
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"], "Acesso restrito a administradores.");
  EXPECT_EQ(sql1(db, "SELECT COUNT(*) FROM crm_projects WHERE id = " + pid), "1");
  EXPECT_NE(bia.get("/projects").body.find("Bia Rebaixada"), std::string::npos) << "the name follows the store too";

  // Made admin again, the same session may at once.
  sql_exec(db, "UPDATE crm_users SET role = 'admin' WHERE email = 'rebaixada@sessao.com'");
  EXPECT_EQ(remove().status, 200);
  EXPECT_EQ(sql1(db, "SELECT COUNT(*) FROM crm_projects WHERE id = " + pid), "0");
}

TEST_F(ServerAuth, SignInGivesTheSessionAFreshCsrfToken) {
  approved_admin("token");
  Client c(proc->base());
  ASSERT_EQ(login(c, "token@sessao.com", "senha-da-loja-token", "192.0.2.140").status, 302);
  // login() fetched the token before it posted, so the client still holds the one from before the
  // sign-in.
  const std::string before = c.csrf();  // the sign-in form's
  const std::string after = c.fetch_csrf("/projects");
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(after.size(), 43u);
  EXPECT_NE(after, before);
  // The path has no handler, which separates the two outcomes: 400 means the token check refused
  // the request first, and 404 means the token passed and only the route was missing.
  auto stale = c.post_json("/api/nada", "{}", {{"X-CSRFToken", before}});
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(nlohmann::json::parse(stale.body)["error"], "Sessão inválida. Recarregue a página.");
  EXPECT_EQ(c.post_json("/api/nada", "{}", {{"X-CSRFToken", after}}).status, 404) << "the new one passes";
}

TEST_F(ServerAuth, ACookieWithoutASessionRecordIdIsNoSignIn) {
  approved_admin("antigo");
  Client c(proc->base());
  ASSERT_EQ(login(c, "antigo@sessao.com", "senha-da-loja-antigo", "192.0.2.150").status, 302);
  nlohmann::json contents = cookie_json(c);
  ASSERT_TRUE(contents.contains("_sid"));

  // The same contents signed again: accepted with the record id, refused without it.
  Client current = with_cookie(forge_cookie(contents));
  // This is the control. It shows that forge_cookie signs in the form the server accepts, so the
  // refusal that follows can only come from the missing "_sid".
  EXPECT_TRUE(signed_in(current));
  contents.erase("_sid");
  Client legacy = with_cookie(forge_cookie(contents));
  EXPECT_FALSE(signed_in(legacy));
  EXPECT_EQ(with_cookie(forge_cookie(contents)).get("/api/projects/1/columns").status, 401);
}

TEST_F(ServerAuth, RecordsUnusedForThirtyDaysArePrunedWhenASessionStarts) {
  const std::string db = proc->db_path();
  // The four rows sit on both sides of the limit. What counts is last_seen, or created_at where it
  // is NULL: 31 days unused goes, 29 days stays although the record is 90 days old, and of the two
  // never used again the one from yesterday stays. User id 999 keeps them apart from real
  // sessions.
  sql_exec(db,
           "INSERT INTO web_sessions (sid, user_id, created_at, last_seen) VALUES"
           " ('velha', 999, '2000-01-01 00:00:00', NULL),"
           " ('usada-ha-31-dias', 999, datetime('now', '-40 days'), datetime('now', '-31 days')),"
           " ('antiga-mas-em-uso', 999, datetime('now', '-90 days'), datetime('now', '-29 days')),"
           " ('de-ontem', 999, datetime('now', '-1 day'), NULL)");
  approved_admin("poda");
  Client c(proc->base());
  // This sign-in starts a session, and that is what sets off the pruning; the rows are still there
  // until then.
  ASSERT_EQ(login(c, "poda@sessao.com", "senha-da-loja-poda", "192.0.2.160").status, 302);
  // The inner query sorts the ids before they are joined, so the expected text lists the survivors
  // alphabetically.
  EXPECT_EQ(sql1(db, "SELECT group_concat(sid, ',') FROM (SELECT sid FROM web_sessions WHERE user_id = 999 ORDER BY sid)"),
            "antiga-mas-em-uso,de-ontem");
}

TEST_F(ServerAuth, TheRightMostForwardedAddressThatIsNoTrustedProxyIsCounted) {
  // The loopback peer is a trusted proxy: the proxy's own entry is the last one, and what
  // the client wrote in front of it changes nothing.
  for (int i = 0; i < 10; ++i) {
    Client c(proc->base());
    auto r = login(c, "xff" + std::to_string(i) + "@x.com", "errada-errada", std::to_string(i + 1) + ".1.1.1, 9.9.9.9");
    ASSERT_NE(r.body.find(k_wrong), std::string::npos) << i;
  }
  struct Case {
    const char* xff;
    bool refused;
  } cases[] = {
      {"1.1.1.1, 9.9.9.9", true},
      {"9.9.9.9", true},
      {"77.7.7.7, 9.9.9.9, 127.0.0.1", true},  // a second proxy of ours on loopback
      {"9.9.9.9, 8.8.8.8", false},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.xff);
    Client c(proc->base());
    // A new account name for every case keeps the account limit out of the result.
    auto r = login(c, "xff-caso" + std::to_string(n++) + "@x.com", "errada-errada", k.xff);
    EXPECT_NE(r.body.find(k.refused ? k_too_many : k_wrong), std::string::npos);
  }
}

// ------------------------------------------------------------------ forged sign-in state

TEST(ServerCookie, OnlyThisSecretsUntamperedCookieSignsIn) {
  ts::TempDir home;
  // Both servers get this same file, so the session record of the first is still there for the
  // second. The secret is then the only difference that can make the second refuse the cookie.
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
    // The signature part keeps its leading dot, so payload + sig gives the original value again.
    std::string sig = value.substr(value.find('.'));
    Client forged(a.base());
    std::string changed = payload;
    // Writes 'A', or 'B' if an 'A' is already there, so the character really changes whatever the
    // payload is. Both are valid in base64, so the text still decodes and it is the signature that
    // must catch it.
    changed[changed.size() / 2] = changed[changed.size() / 2] == 'A' ? 'B' : 'A';
    // In order: a changed payload under the old signature, no signature part, an empty signature,
    // one cut short by five characters, and text that is not base64 at all.
    for (const std::string& bad : {"session=" + changed + sig, "session=" + payload, "session=" + payload + ".",
                                   "session=" + value.substr(0, value.size() - 5), std::string("session=%%%.###")}) {
      // Set again on every round, because the client may have dropped the previous value when the
      // server refused it.
      forged.set_cookie(bad);
      EXPECT_FALSE(signed_in(forged)) << bad;
      EXPECT_EQ(forged.get("/projects").header("Location"), "/login");
    }
  }
  Process b(Process::Mode::server, home.path,
            {{"DB_PATH", db}, {"CRM_SECRET", "outro-segredo-fedcba9876543210-fedcba9876543210"}});
  ASSERT_TRUE(b.up()) << b.out() << b.err();
  Client c(b.base());
  c.set_cookie(good_cookie);
  EXPECT_FALSE(signed_in(c)) << "a cookie signed with another CRM_SECRET is no session";
}

// ------------------------------------------------------------------ the signing key

TEST(ServerSecret, ShorterThanThirtyTwoCharactersStopsServerMode) {
  ts::TempDir home;
  const std::string secret31(31, 'k');
  auto r = ts::run({ts::exe(), "server"},
                   {{"HOME", home.path}, {"DB_PATH", home.file("x.db")}, {"CRM_PORT", std::to_string(ts::free_port())},
                    {"CRM_SECRET", secret31}},
                   20);
  EXPECT_EQ(r.status, 1);
  // The exit code alone could come from any failure to start, so the message is checked to tie it
  // to the length of the key.
  EXPECT_NE(r.err.find("CRM_SECRET curto demais (mínimo 32 caracteres). Gere um valor seguro com: openssl rand -hex 32 "
                       "e adicione ao arquivo .env"),
            std::string::npos)
      << r.err;

  // One character more makes exactly 32, the smallest accepted length, so the two halves of the
  // test pin the limit from both sides.
  Process p(Process::Mode::server, home.path, {{"CRM_SECRET", secret31 + "k"}});
  EXPECT_TRUE(p.up()) << "32 characters are enough: " << p.err();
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
  // Account and claimed address are both new, so only the ten attempts already counted for the
  // real peer can explain the refusal of this eleventh one.
  EXPECT_NE(login(c, "outra@x.com", "errada-errada", "198.18.1.1").body.find(k_too_many), std::string::npos);
}

}  // namespace
