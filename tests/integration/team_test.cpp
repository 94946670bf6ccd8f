// The team page, project membership, join requests and the super-admin pages, on the real
// server in server mode with a real database file.
#include <string>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "store/crm_db.h"
#include "support/support.h"

namespace {

using ts::Client;
using ts::Process;
using ts::Reply;

// All the seeded users share this password, so one hash serves every row and sign_in can use it as
// its default.
constexpr const char* k_password = "senha-da-equipe-123";

// Companies 2 (Loja A) and 3 (Loja B), each with an admin and members, one project each,
// and a super-admin in company 1. Ids are fixed so that the cases below read plainly.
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
INSERT INTO crm_project_members (project_id, user_id, role) VALUES (100, 20, 'admin'), (200, 30, 'admin');
)SQL";

// One server and one database serve all the tests of this suite, and rows left by one test are
// there for the next. The count of six users in the first test holds for the seed alone, before
// later tests add theirs. A new test should bring ids and e-mails of its own, and put back any
// seeded state that another test relies on.
class Team : public ::testing::Test {
 protected:
  // Runs once, before the first test. The server has to be up before the seed goes in, because the
  // seed creates no tables and this connection does not create the file.
  static void SetUpTestSuite() {
    home = new ts::TempDir();
    proc = new Process(Process::Mode::server, home->path);
    // No assertion here: SetUp checks the same condition before each test and prints the server's
    // output.
    if (!proc->up()) return;
    const std::string hash = crm_db::_hash(k_password);
    SQLite::Database d(proc->db_path(), SQLite::OPEN_READWRITE);
    // The server works on the same file. With the timeout, a lock held by it makes this connection
    // wait up to five seconds instead of failing at once.
    d.exec("PRAGMA busy_timeout = 5000");
    std::string seed = k_seed;
    // exec runs several statements in one go but binds no parameters, so the hash is written into
    // the text as a quoted literal. The search restarts from the beginning after each replacement
    // and ends when no ":h" is left, which relies on the hash containing neither ":h" nor a quote.
    for (size_t at; (at = seed.find(":h")) != std::string::npos;) seed.replace(at, 2, "'" + hash + "'");
    d.exec(seed);
  }
  // The process goes first, since its server works inside the directory that `home` stands for.
  static void TearDownTestSuite() {
    delete proc;
    delete home;
  }
  // A fatal failure in SetUp keeps the test body from running, so a server that did not start is
  // reported with its own output and not as a string of failed requests.
  void SetUp() override { ASSERT_TRUE(proc->up()) << proc->out() << proc->err(); }

  // Reads the file directly, past the server, to check what was really stored. The first column of
  // the first row comes back as text, so counts are compared with strings such as "1". No row and
  // NULL both give an empty string. A new connection per call sees what the server has committed
  // by then.
  static std::string sql(const std::string& q) {
    SQLite::Database d(proc->db_path(), SQLite::OPEN_READWRITE);
    d.exec("PRAGMA busy_timeout = 5000");
    SQLite::Statement s(d, q);
    if (!s.executeStep() || s.getColumn(0).isNull()) return "";
    return s.getColumn(0).getString();
  }
  // Writes past the server to set up states that the pages would refuse or could not produce, such
  // as a fixed id or an old date.
  static void exec(const std::string& q) {
    SQLite::Database d(proc->db_path(), SQLite::OPEN_READWRITE);
    d.exec("PRAGMA busy_timeout = 5000");
    d.exec(q);
  }

  // A signed-in client that sends the session's CSRF token with its forms.
  struct User {
    // The client carries the session from one request to the next, so two User objects are two
    // independent sign-ins.
    Client c;
    explicit User(const std::string& base) : c(base) {}
    // The form is a copy, and its "_csrf" is overwritten with the token the client holds at this
    // moment. A page that yields a token must have been fetched before; sign_in does that.
    Reply post(const std::string& path, ts::Env form = {}) {
      form["_csrf"] = c.csrf();
      return c.post_form(path, form);
    }
    // The page that a redirect leads to, with its notices.
    std::string follow(const Reply& r) { return c.get(r.header("Location")).body; }
  };
  // Fetches a token twice: from /login for the sign-in form, then from /projects for the forms
  // posted afterwards. Being a function that returns a value, it can use EXPECT but not ASSERT, so
  // a failed sign-in is recorded and the client is still returned. Some tests call it just for
  // that check and drop the result.
  static User sign_in(const std::string& email, const std::string& password = k_password) {
    User u(proc->base());
    u.c.fetch_csrf("/login");
    auto r = u.c.post_form("/login", {{"_csrf", u.c.csrf()}, {"email", email}, {"password", password}});
    EXPECT_EQ(r.header("Location"), "/projects") << email << ": " << r.body.substr(0, 400);
    u.c.fetch_csrf("/projects");
    return u;
  }

  static ts::TempDir* home;
  static Process* proc;
};
// Both pointers are null until SetUpTestSuite has run.
ts::TempDir* Team::home = nullptr;
Process* Team::proc = nullptr;

TEST_F(Team, AdministratorSeesAndChangesOnlyTheOwnCompany) {
  auto ana = sign_in("ana@a.com");
  auto page = ana.c.get("/team");
  ASSERT_EQ(page.status, 200);
  for (const char* mine : {"ana@a.com", "bia@a.com", "caio@a.com", "Vendas A"})
    EXPECT_NE(page.body.find(mine), std::string::npos) << mine;
  // The superadmin belongs to company 1, so he is hidden from this administrator just like the
  // users of Loja B.
  for (const char* theirs : {"davi@b.com", "eva@b.com", "raiz@brenvo.test", "Vendas B"})
    EXPECT_EQ(page.body.find(theirs), std::string::npos) << theirs;

  // Each case posts a form that must be refused, then checks the notice and the stored data. All
  // seeded users share one hash, so user 31's password is unchanged as long as it still equals
  // user 30's. User 999 does not exist and gets the same notice as a user of another company, so
  // the answer does not tell the two apart.
  struct Case {
    const char* name;
    std::string path;
    ts::Env form;
    const char* notice;
    const char* check;     // a query whose answer must stay `expected`
    const char* expected;
  } cases[] = {
      {"deactivate another company's user", "/team/31/toggle", {}, "Sem permissão.", "SELECT active FROM crm_users WHERE id = 31", "1"},
      {"re-password another company's user", "/team/31/reset", {{"password", "nova-senha-xyz"}}, "Sem permissão.",
       "SELECT COUNT(*) FROM crm_users WHERE id = 31 AND password_hash = (SELECT password_hash FROM crm_users WHERE id = 30)", "1"},
      {"delete another company's user", "/team/31/delete", {}, "Sem permissão.", "SELECT COUNT(*) FROM crm_users WHERE id = 31", "1"},
      {"deactivate a user that does not exist", "/team/999/toggle", {}, "Sem permissão.", "SELECT COUNT(*) FROM crm_users", "6"},
      {"deactivate the own account", "/team/20/toggle", {}, "Não é possível desativar a própria conta.",
       "SELECT active FROM crm_users WHERE id = 20", "1"},
      {"delete the own account", "/team/20/delete", {}, "Não é possível excluir a própria conta.",
       "SELECT COUNT(*) FROM crm_users WHERE id = 20", "1"},
      {"add another company's user to the own project", "/team/31/add-project", {{"project_id", "100"}}, "Sem permissão.",
       "SELECT COUNT(*) FROM crm_project_members WHERE user_id = 31", "0"},
      {"add to another company's project", "/team/21/add-project", {{"project_id", "200"}},
       "Você não tem acesso a este projeto.", "SELECT COUNT(*) FROM crm_project_members WHERE user_id = 21", "0"},
      {"add without a project", "/team/21/add-project", {{"project_id", "x"}}, "Selecione um projeto.",
       "SELECT COUNT(*) FROM crm_project_members WHERE user_id = 21", "0"},
      {"empty new password", "/team/21/reset", {{"password", "  "}}, "Nova senha obrigatória.",
       "SELECT COUNT(*) FROM crm_users WHERE id = 21", "1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = ana.post(k.path, k.form);
    // Fatal, so the first case without a redirect ends the whole test; the checks after it need
    // the Location header.
    ASSERT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), "/team");
    EXPECT_NE(ana.follow(r).find(k.notice), std::string::npos);
    // The notice alone would not prove that the action was stopped, so the row is read as well.
    EXPECT_EQ(sql(k.check), k.expected);
  }

  // A member is not an administrator: the team page is closed to them.
  auto bia = sign_in("bia@a.com");
  // Bia belongs to the same company as Ana; it is her role that turns her away, with a redirect to
  // her projects and not an error page.
  auto closed = bia.c.get("/team");
  EXPECT_EQ(closed.status, 302);
  EXPECT_EQ(closed.header("Location"), "/projects");
}

TEST_F(Team, SuperadminActsOnAnyUserButTheOwnAccount) {
  auto raiz = sign_in("raiz@brenvo.test");
  auto page = raiz.c.get("/team");
  ASSERT_EQ(page.status, 200);
  for (const char* anyone : {"ana@a.com", "eva@b.com", "Loja B", "Vendas A", "Vendas B"})
    EXPECT_NE(page.body.find(anyone), std::string::npos) << anyone;
  // The value comes from the role choice in the form for new users.
  EXPECT_NE(page.body.find("value=\"superadmin\""), std::string::npos) << "a superadmin may create superadmins";

  EXPECT_NE(raiz.follow(raiz.post("/team/31/reset", {{"password", "senha-nova-da-eva"}})).find("Senha redefinida."),
            std::string::npos);
  // Signing in with the new password proves the reset. Eva keeps this password for the rest of the
  // suite, so a later sign-in with the default one would fail.
  sign_in("eva@b.com", "senha-nova-da-eva");
  // The rule about the own account holds for the superadmin too, though he may act on users of any
  // company.
  EXPECT_NE(raiz.follow(raiz.post("/team/10/toggle")).find("Não é possível desativar a própria conta."), std::string::npos);
  EXPECT_EQ(sql("SELECT active FROM crm_users WHERE id = 10"), "1");
}

TEST_F(Team, CreatingUsers) {
  auto ana = sign_in("ana@a.com");
  auto r = ana.post("/team/new", {{"name", " Fábio "}, {"email", " Fabio@A.com "}, {"password", " s "}, {"role", "superadmin"}});
  EXPECT_NE(ana.follow(r).find("Usuário Fábio criado."), std::string::npos);
  // Joining the columns lets one comparison cover name, role and company. The form sends no
  // company: the 2 is that of the administrator who is signed in.
  EXPECT_EQ(sql("SELECT name || '/' || role || '/' || company_id FROM crm_users WHERE email = 'Fabio@A.com'"),
            "Fábio/member/2")
      << "an administrator's superadmin becomes a member; the e-mail keeps its case";
  sign_in("Fabio@A.com", "s");  // no minimum length here, and the password was trimmed

  // A different name with the same e-mail, so it is the e-mail that causes the refusal. The count
  // below shows that no second row was added.
  auto again = ana.follow(ana.post("/team/new", {{"name", "Outro"}, {"email", "Fabio@A.com"}, {"password", "x"}}));
  EXPECT_EQ(again.find("criado."), std::string::npos) << "a taken e-mail shows no success";
  EXPECT_EQ(sql("SELECT COUNT(*) FROM crm_users WHERE email = 'Fabio@A.com'"), "1");

  // A single space is sent, but nothing is left once it is trimmed, so it counts as a missing
  // field.
  auto empty = ana.follow(ana.post("/team/new", {{"name", "Sem Senha"}, {"email", "x@a.com"}, {"password", " "}}));
  EXPECT_NE(empty.find("Todos os campos obrigatórios."), std::string::npos);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM crm_users WHERE email = 'x@a.com'"), "0");

  // Unlike superadmin above, the role admin is one that an administrator may give, and it is
  // stored as sent.
  EXPECT_NE(ana.follow(ana.post("/team/new", {{"name", "Gil"}, {"email", "gil@a.com"}, {"password", "p"}, {"role", "admin"}}))
                .find("Usuário Gil criado."),
            std::string::npos);
  EXPECT_EQ(sql("SELECT role FROM crm_users WHERE email = 'gil@a.com'"), "admin");
}

TEST_F(Team, DeletingAUserStillReferencedChangesNothing) {
  auto raiz = sign_in("raiz@brenvo.test");
  // Davi created project 200 and has a calendar event.
  exec("INSERT INTO calendar_events (user_id, company_id, title, start_time, end_time) "
       "VALUES (30, 3, 'Visita', '2025-01-01 10:00', '2025-01-01 11:00')");
  // The seed makes Davi the owner of project 200, and the event was added just above: one of each,
  // which is why the notice uses the singular for both.
  auto refused = raiz.follow(raiz.post("/team/30/delete"));
  EXPECT_NE(refused.find("Davi Admin não pode ser excluído porque é o criador de 1 projeto e tem 1 evento na agenda."),
            std::string::npos)
      << refused.substr(0, 2000);
  EXPECT_EQ(refused.find("Usuário excluído."), std::string::npos);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM crm_users WHERE id = 30"), "1");
  // A deletion that removed memberships first and then stopped at the user would leave 0 here.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM crm_project_members WHERE user_id = 30"), "1") << "the membership stays too";

  // A user with only own rows goes with all of them.
  exec("INSERT INTO crm_users (id, name, email, password_hash, company_id) VALUES (40, 'Zé', 'ze@b.com', 'x', 3)");
  // This membership and the join request below are rows that belong to the user alone, so they
  // must not block the deletion the way an owned project does. The request is for a project of
  // another company, which makes no difference.
  exec("INSERT INTO crm_project_members (project_id, user_id, role) VALUES (200, 40, 'viewer')");
  exec("INSERT INTO project_join_requests (project_id, user_id) VALUES (100, 40)");
  EXPECT_NE(raiz.follow(raiz.post("/team/40/delete")).find("Usuário excluído."), std::string::npos);
  // Counts cannot be negative, so a sum of 0 means that each of the three tables is free of user
  // 40.
  EXPECT_EQ(sql("SELECT (SELECT COUNT(*) FROM crm_users WHERE id = 40) + (SELECT COUNT(*) FROM crm_project_members "
                "WHERE user_id = 40) + (SELECT COUNT(*) FROM project_join_requests WHERE user_id = 40)"),
            "0");
}

TEST_F(Team, DeactivationAndSuspensionEndSessionsAtTheirNextRequest) {
  exec("INSERT INTO crm_users (id, name, email, password_hash, role, company_id) "
       "SELECT 50, 'Hugo', 'hugo@a.com', password_hash, 'member', 2 FROM crm_users WHERE id = 20");
  // Hugo's row copies the hash of user 20, so the default password works for him. Both sessions
  // are opened before anything is switched off and are used again later without a new sign-in.
  auto hugo = sign_in("hugo@a.com");
  auto davi = sign_in("davi@b.com");
  // Shows that the sessions work now; otherwise the redirects to /login further down would prove
  // nothing.
  ASSERT_EQ(hugo.c.get("/projects").status, 200);
  ASSERT_EQ(davi.c.get("/projects").status, 200);

  auto ana = sign_in("ana@a.com");
  // The route flips the flag: this call takes it from 1 to 0, and the second one below back to 1.
  ana.post("/team/50/toggle");
  EXPECT_EQ(sql("SELECT active FROM crm_users WHERE id = 50"), "0");
  auto after = hugo.c.get("/projects");
  EXPECT_EQ(after.status, 302);
  EXPECT_EQ(after.header("Location"), "/login") << "the deactivated user's open session ended";
  EXPECT_NE(hugo.c.get("/login").body.find("Sua conta foi desativada. Fale com o administrador da sua empresa."),
            std::string::npos)
      << "the sign-in page says why";
  ana.post("/team/50/toggle");
  EXPECT_EQ(sql("SELECT active FROM crm_users WHERE id = 50"), "1");
  // The account is active again, yet the old session still leads to /login. It was ended, not
  // paused, and Hugo would have to sign in anew.
  EXPECT_EQ(hugo.c.get("/projects").header("Location"), "/login") << "re-activation does not bring a session back";

  auto raiz = sign_in("raiz@brenvo.test");
  auto r = raiz.post("/superadmin/companies/3/suspend");
  EXPECT_EQ(r.header("Location"), "/superadmin");
  EXPECT_NE(raiz.follow(r).find("Empresa suspensa."), std::string::npos);
  // Davi's own row was not touched; the state of his company is enough to end the session.
  EXPECT_EQ(davi.c.get("/projects").header("Location"), "/login") << "the suspended company's session ended";
  EXPECT_NE(davi.c.get("/login").body.find("Sua empresa está suspensa. Fale com o suporte."), std::string::npos)
      << "the sign-in page says why";
  // A client without an earlier session, to test the sign-in itself. sign_in is no use here
  // because it expects to reach /projects; the refusal stands in the reply to the posted form.
  Client again(proc->base());
  again.fetch_csrf("/login");
  auto login = again.post_form("/login", {{"_csrf", again.csrf()}, {"email", "davi@b.com"}, {"password", k_password}});
  EXPECT_NE(login.body.find("Sua empresa está suspensa. Fale com o suporte."), std::string::npos);

  // An old date is planted so that a value written by the activation can be told from one that was
  // there before.
  exec("UPDATE companies SET approved_at = '2000-01-01 00:00:00' WHERE id = 3");
  EXPECT_NE(raiz.follow(raiz.post("/superadmin/companies/3/activate")).find("Empresa ativada."), std::string::npos);
  EXPECT_EQ(sql("SELECT status FROM companies WHERE id = 3"), "active");
  // A comparison of text: '2000-01-01 00:00:00' sorts before '2020' and gives 0, while a date of
  // 2020 or later sorts after it and gives 1. A NULL would come back as an empty string and fail
  // too.
  EXPECT_EQ(sql("SELECT approved_at > '2020' FROM companies WHERE id = 3"), "1") << "activation sets approved_at anew";
  // Also confirms that company 3 is usable again, which the join request test needs for its own
  // sign-in as Davi.
  sign_in("davi@b.com");
}

TEST_F(Team, MembershipFromTheTeamPageAndTheProject) {
  auto ana = sign_in("ana@a.com");
  EXPECT_NE(ana.follow(ana.post("/team/21/add-project", {{"project_id", "100"}, {"member_role", "owner"}}))
                .find("Usuário adicionado ao projeto."),
            std::string::npos);
  EXPECT_EQ(sql("SELECT role FROM crm_project_members WHERE project_id = 100 AND user_id = 21"), "viewer")
      << "a role outside admin/member/viewer becomes viewer";

  // The cases run in order on the same project, so the counts build on each other: 0, 0, 1 and
  // still 1 when the user is added again. "22a" must be refused as a whole; reading it as 22 would
  // already add the user in the second case.
  struct Case {
    const char* name;
    ts::Env form;
    const char* location;
    const char* notice;
    const char* members_of_22;  // rows of user 22 in project 100 afterwards
  } cases[] = {
      {"no user chosen", {{"user_id", " "}}, "/projects/100", "Selecione um usuario antes de adicionar.", "0"},
      {"a user id that is not a number", {{"user_id", "22a"}}, "/projects/100", "Selecione um usuario antes de adicionar.", "0"},
      {"a user of the own company", {{"user_id", "22"}, {"role", "member"}}, "/projects/100", "Membro adicionado.", "1"},
      {"the same user again, as admin", {{"user_id", "22"}, {"role", "admin"}}, "/projects/100", "Membro adicionado.", "1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = ana.post("/projects/100/members/add", k.form);
    EXPECT_EQ(r.header("Location"), k.location);
    // The notice is looked up on /projects although the redirect leads to the project. It waits
    // for the next page that the client loads, whichever that is.
    EXPECT_NE(ana.c.get("/projects").body.find(k.notice), std::string::npos);
    EXPECT_EQ(sql("SELECT COUNT(*) FROM crm_project_members WHERE project_id = 100 AND user_id = 22"), k.members_of_22);
  }
  EXPECT_EQ(sql("SELECT role FROM crm_project_members WHERE project_id = 100 AND user_id = 22"), "admin")
      << "adding again replaces the role";

  // Another company's user never joins, whoever asks; another company's project is closed.
  auto outsider = ana.post("/projects/100/members/add", {{"user_id", "31"}});
  // The project is Ana's own here, so the refusal is about the user. The next request turns it
  // round, with her own user and another company's project, and gets a different notice and
  // redirect.
  EXPECT_NE(ana.c.get("/projects").body.find("Este usuário não pertence à empresa do projeto."), std::string::npos);
  auto closed = ana.post("/projects/200/members/add", {{"user_id", "21"}});
  EXPECT_EQ(closed.header("Location"), "/projects");
  EXPECT_NE(ana.follow(closed).find("Você não tem acesso a este projeto."), std::string::npos);
  auto raiz = sign_in("raiz@brenvo.test");
  // The superadmin has access to both companies, so what stops him is the rule that user and
  // project must share one. Both routes to a membership are tried, and the count below covers the
  // two together.
  raiz.post("/team/31/add-project", {{"project_id", "100"}});
  raiz.post("/projects/100/members/add", {{"user_id", "31"}});
  EXPECT_EQ(sql("SELECT COUNT(*) FROM crm_project_members WHERE user_id = 31"), "0");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM crm_project_members WHERE user_id = 21 AND project_id = 200"), "0");
  (void)outsider;

  // Removing: said also when there was no membership.
  EXPECT_NE(ana.follow(ana.post("/team/22/remove-project/100")).find("Usuário removido do projeto."), std::string::npos);
  EXPECT_NE(ana.follow(ana.post("/team/22/remove-project/100")).find("Usuário removido do projeto."), std::string::npos);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM crm_project_members WHERE project_id = 100 AND user_id = 22"), "0");
  EXPECT_NE(ana.follow(ana.post("/team/30/remove-project/200")).find("Você não tem acesso a este projeto."),
            std::string::npos);
  // Davi's membership in his own project comes from the seed and must survive the attempt by
  // another company's administrator.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM crm_project_members WHERE project_id = 200 AND user_id = 30"), "1");
}

TEST_F(Team, JoinRequests) {
  exec("INSERT INTO crm_users (id, name, email, password_hash, role, company_id) "
       "SELECT 60, 'Iara', 'iara@a.com', password_hash, 'member', 2 FROM crm_users WHERE id = 20");
  // Iara is a new user, so she has no membership or request from an earlier test.
  auto iara = sign_in("iara@a.com");
  auto r = iara.post("/projects/100/request-join", {{"message", "  quero ajudar  "}});
  EXPECT_EQ(r.header("Location"), "/projects");
  EXPECT_NE(iara.follow(r).find("Solicitação enviada! Aguarde a aprovação do administrador."), std::string::npos);
  // The second request is for the same project. It must neither add a row nor replace the message,
  // which the next check reads as "1/pending/quero ajudar", with the blanks around the first
  // message gone.
  iara.post("/projects/100/request-join", {{"message", "de novo"}});
  EXPECT_EQ(sql("SELECT COUNT(*) || '/' || status || '/' || message FROM project_join_requests WHERE user_id = 60"),
            "1/pending/quero ajudar");
  // The database assigns this id, so it is read back; it stays text because it is used to build
  // paths and queries.
  const std::string rid = sql("SELECT id FROM project_join_requests WHERE user_id = 60");

  // Requests for another company's project or a project that does not exist are dropped
  // with the same answer.
  for (const char* pid : {"200", "999"}) {
    // Project 200 exists in another company and 999 does not exist at all. Iara cannot tell the
    // difference from the answer; that nothing was stored shows only in the count after the loop.
    auto other = iara.post(std::string("/projects/") + pid + "/request-join");
    EXPECT_NE(iara.follow(other).find("Solicitação enviada!"), std::string::npos) << pid;
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM project_join_requests WHERE user_id = 60"), "1");

  // The administrator of the request's company sees it on the project list.
  auto ana = sign_in("ana@a.com");
  // The link contains the request's id, so it proves that this very request is offered for a
  // decision.
  EXPECT_NE(ana.c.get("/projects").body.find("/projects/requests/" + rid + "/approve"), std::string::npos);

  // Another company's administrator cannot decide on it.
  auto davi = sign_in("davi@b.com");
  // Davi is shown the success notice although nothing was approved. The notice therefore says
  // nothing about the outcome, and the two queries below decide whether the request was left
  // alone.
  EXPECT_NE(davi.follow(davi.post("/projects/requests/" + rid + "/approve")).find("Acesso aprovado!"), std::string::npos);
  davi.post("/projects/requests/" + rid + "/reject");
  EXPECT_EQ(sql("SELECT status FROM project_join_requests WHERE id = " + rid), "pending");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM crm_project_members WHERE user_id = 60"), "0");

  EXPECT_NE(ana.follow(ana.post("/projects/requests/" + rid + "/approve")).find("Acesso aprovado!"), std::string::npos);
  EXPECT_EQ(sql("SELECT status FROM project_join_requests WHERE id = " + rid), "approved");
  // An approval gives the role member, while adding someone from the team page with an unknown
  // role gives viewer.
  EXPECT_EQ(sql("SELECT role FROM crm_project_members WHERE project_id = 100 AND user_id = 60"), "member");
  ana.post("/projects/requests/" + rid + "/reject");
  EXPECT_EQ(sql("SELECT status FROM project_join_requests WHERE id = " + rid), "approved") << "approved is final";

  // Approving the request of someone already a member keeps the membership's role.
  exec("INSERT INTO crm_project_members (project_id, user_id, role) VALUES (100, 21, 'admin') "
       "ON CONFLICT DO UPDATE SET role = 'admin'");
  // User 21 may already be in project 100 from the membership test, which is why the insert above
  // turns into an update on a conflict. Either way the role is admin at this point, so an approval
  // that wrote its usual member would be noticed.
  exec("INSERT INTO project_join_requests (project_id, user_id) VALUES (100, 21)");
  ana.post("/projects/requests/" + sql("SELECT id FROM project_join_requests WHERE user_id = 21") + "/approve");
  EXPECT_EQ(sql("SELECT role FROM crm_project_members WHERE project_id = 100 AND user_id = 21"), "admin");

  // A request that reached another company's project (written before this check existed)
  // never makes its user a member there.
  exec("INSERT INTO project_join_requests (project_id, user_id) VALUES (100, 31)");
  // User 31 belongs to company 3 and project 100 to company 2. The page drops such a request, so
  // the row was written straight into the table.
  const std::string foreign = sql("SELECT id FROM project_join_requests WHERE user_id = 31");
  // Ana may decide on requests for her project, so the refusal here comes from the user's company
  // and not from her rights.
  EXPECT_NE(ana.follow(ana.post("/projects/requests/" + foreign + "/approve"))
                .find("Este usuário não pertence à empresa do projeto."),
            std::string::npos);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM crm_project_members WHERE user_id = 31"), "0");

  // Rejecting.
  exec("INSERT INTO project_join_requests (project_id, user_id) VALUES (100, 22)");
  const std::string caio = sql("SELECT id FROM project_join_requests WHERE user_id = 22");
  EXPECT_NE(ana.follow(ana.post("/projects/requests/" + caio + "/reject")).find("Solicitação rejeitada."),
            std::string::npos);
  // A rejection is final as well: the later approval changes neither the status nor the
  // membership.
  ana.post("/projects/requests/" + caio + "/approve");
  EXPECT_EQ(sql("SELECT status FROM project_join_requests WHERE id = " + caio), "rejected");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM crm_project_members WHERE project_id = 100 AND user_id = 22"), "0");
}

TEST_F(Team, SuperadminCompanies) {
  exec("INSERT INTO companies (id, name, email, status, created_at) VALUES (5, 'Nova', 'nova@x.com', 'pending', '2099-01-01 00:00:00')");
  auto raiz = sign_in("raiz@brenvo.test");
  auto page = raiz.c.get("/superadmin");
  ASSERT_EQ(page.status, 200);
  // The date in 2099 makes company 5 the newest whenever the test runs. The comparison also fails
  // if its e-mail is not on the page, because npos is the largest position.
  EXPECT_LT(page.body.find("nova@x.com"), page.body.find("a@loja.com")) << "newest first";
  EXPECT_NE(page.body.find("Aguardando aprovação"), std::string::npos);
  EXPECT_NE(page.body.find("/superadmin/companies/5/approve"), std::string::npos);

  // The order matters: company 5 goes from pending to active, to suspended and back to active. The
  // cases after that name companies that do not exist and must leave it active. The id is repeated
  // in the notice as it was sent, "abc" included.
  struct Case {
    const char* path;
    const char* notice;
    const char* status_of_5;
  } cases[] = {
      {"/superadmin/companies/5/approve", "Empresa aprovada.", "active"},
      {"/superadmin/companies/5/suspend", "Empresa suspensa.", "suspended"},
      {"/superadmin/companies/5/activate", "Empresa ativada.", "active"},
      {"/superadmin/companies/99/approve", "Empresa 99 não encontrada.", "active"},
      {"/superadmin/companies/99/suspend", "Empresa 99 não encontrada.", "active"},
      {"/superadmin/companies/99/activate", "Empresa 99 não encontrada.", "active"},
      {"/superadmin/companies/abc/approve", "Empresa abc não encontrada.", "active"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    auto r = raiz.post(k.path);
    EXPECT_EQ(r.header("Location"), "/superadmin");
    EXPECT_NE(raiz.follow(r).find(k.notice), std::string::npos);
    EXPECT_EQ(sql("SELECT status FROM companies WHERE id = 5"), k.status_of_5);
  }
  // Guards against a route that would create the company it was asked to change.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM companies WHERE id = 99"), "0");

  // Company keys: the first category stays, the value is the last one.
  ts::Env json_hdr{{"X-CSRFToken", raiz.c.csrf()}};
  // A JSON body has no form field for the CSRF token, so the token travels in the X-CSRFToken
  // header. It was read from the client once, and all the saves below reuse it.
  auto save = [&](const std::string& cid, const std::string& body) {
    return raiz.c.post_json("/superadmin/companies/" + cid + "/api/save", body, json_hdr);
  };
  // The name is sent with blanks around it. The query below finds it without them, so it is
  // trimmed before it is stored.
  EXPECT_EQ(save("5", R"({"key_name":" TAVILY_API_KEY ","key_value":"tvly-1","category":"busca"})").body, R"({"ok":true})");
  // Saves the same key again with another value and category. The result "tvly-2/busca" shows the
  // new value next to the first category.
  EXPECT_EQ(save("5", R"({"key_name":"TAVILY_API_KEY","key_value":"tvly-2","category":"outra"})").status, 200);
  EXPECT_EQ(sql("SELECT key_value || '/' || category FROM system_api_keys WHERE company_id = 5 AND key_name = 'TAVILY_API_KEY'"),
            "tvly-2/busca");
  // Neither value nor category is sent; the category falls back to "outros".
  save("5", R"({"key_name":"OUTRA"})");
  EXPECT_EQ(sql("SELECT category FROM system_api_keys WHERE key_name = 'OUTRA'"), "outros");
  // The name is blank once trimmed, so it counts as missing and is answered with status 400 and a
  // JSON error.
  auto empty = save("5", R"({"key_name":"  "})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"error":"key_name obrigatorio"})");
  EXPECT_EQ(save("5", "não é json").status, 400) << "an unreadable body counts as empty";
  // The API route answers an unknown company with a status, whereas the page for the same company,
  // requested further down, redirects with a notice.
  EXPECT_EQ(save("99", R"({"key_name":"X","key_value":"y"})").status, 404);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM system_api_keys WHERE company_id = 99"), "0");

  auto keys = raiz.c.get("/superadmin/companies/5/api");
  EXPECT_EQ(keys.status, 200);
  EXPECT_NE(keys.body.find("TAVILY_API_KEY"), std::string::npos);
  auto missing = raiz.c.get("/superadmin/companies/99/api");
  EXPECT_EQ(missing.header("Location"), "/superadmin");
  EXPECT_NE(raiz.follow(missing).find("Empresa não encontrada."), std::string::npos);

  // Administrators do not get in, not even to the key route.
  auto ana = sign_in("ana@a.com");
  // The administrator is sent to /projects, not to /login: the session is valid, but the role is
  // not enough.
  for (const char* path : {"/superadmin", "/superadmin/companies/5/api", "/central"}) {
    auto r = ana.c.get(path);
    EXPECT_EQ(r.header("Location"), "/projects") << path;
    EXPECT_NE(ana.follow(r).find("Acesso restrito."), std::string::npos) << path;
  }
  // Hiding the pages is not enough, so a posted action is tried too. Company 5 was active before
  // and must still be.
  auto refused = ana.post("/superadmin/companies/5/suspend");
  EXPECT_EQ(refused.header("Location"), "/projects");
  EXPECT_EQ(sql("SELECT status FROM companies WHERE id = 5"), "active");
}

// Stands outside the Team fixture because it needs the server in desktop mode, with a process and
// a directory of its own. Nothing is seeded and nobody signs in: the client asks for /team
// straight away and is served.
TEST(TeamLocal, SuperadminPagesAreClosedAndTheTeamPageServesTheOwner) {
  ts::TempDir home;
  // Declared after `home` so that it is destroyed before it, while the directory still exists.
  Process p(Process::Mode::desktop, home.path);
  ASSERT_TRUE(p.up()) << p.out() << p.err();
  Client c(p.base());
  // The superadmin pages redirect here too, although this mode asks for no sign-in.
  for (const char* path : {"/superadmin", "/superadmin/companies/1/api", "/central"}) {
    auto r = c.get(path);
    EXPECT_EQ(r.status, 302) << path;
    EXPECT_EQ(r.header("Location"), "/projects") << path;
  }
  auto team = c.get("/team");
  EXPECT_EQ(team.status, 200);
  EXPECT_NE(team.body.find("Administrador"), std::string::npos);
}

}  // namespace
