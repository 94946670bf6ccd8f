// `brenvo crm_db` and `brenvo db` as an operator runs them, against a temporary file.
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

// Commands run as child processes, so a test sees what an operator would: exit status, both output
// streams and the database file left behind. GoogleTest builds a new fixture object for each test,
// so each one starts with its own directory and no rows from another test.
class StoreCli : public ::testing::Test {
 protected:
  // The list is taken by value because the program's path is put in front of it. DB_PATH points
  // the command at the fixture's file, and HOME at the temporary directory instead of the real
  // home.
  ts::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), ts::exe());
    return ts::run(args, {{"DB_PATH", db}, {"HOME", dir.path}});
  }

  std::string scalar(const std::string& sql) {
    SQLite::Database d(db, SQLite::OPEN_READONLY);
    SQLite::Statement q(d, sql);
    if (!q.executeStep()) return "<none>";
    return q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
  }

  ts::TempDir dir;
  // Must stay below `dir`: members are initialised in the order of declaration, and this one calls
  // a method of `dir`.
  std::string db = dir.file("brenvo.db");
};

TEST_F(StoreCli, InitAloneOnlyPrintsOk) {
  auto r = run({"crm_db"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[crm_db] OK\n");
  // Initialisation itself creates company 1, where the users of the next test land when no company
  // is given.
  EXPECT_EQ(scalar("SELECT name FROM companies WHERE id = 1"), "Brenvo");
}

TEST_F(StoreCli, CreatesUsersOfEachRole) {
  auto r = run({"crm_db", "criar-superadmin", "Root", "root@x.com", "s3nha"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[crm_db] OK\n"
            "[crm_db] usuario criado: root@x.com (superadmin) empresa=1\n"
            "Super-admin criado (id=1)\n");

  // The command initialises again on a file that already holds data. Id 2 shows that the user from
  // the first run is still there.
  r = run({"crm_db", "criar-admin", "Ana", "ana@x.com", "s3nha"});
  EXPECT_EQ(r.out,
            "[crm_db] OK\n"
            "[crm_db] usuario criado: ana@x.com (admin) empresa=1\n"
            "Admin criado (id=2) empresa=1 (empresa do sistema: informe o id da empresa para outra)\n");

  r = run({"crm_db", "criar-usuario", "Bia", "bia@x.com", "s3nha", "1"});
  EXPECT_EQ(r.out,
            "[crm_db] OK\n"
            "[crm_db] usuario criado: bia@x.com (member) empresa=1\n"
            "Usuario criado (id=3) empresa=1\n");
  // The inner SELECT puts the roles in id order first, since group_concat by itself promises no
  // order.
  EXPECT_EQ(scalar("SELECT group_concat(role, ',') FROM (SELECT role FROM crm_users ORDER BY id)"),
            "superadmin,admin,member");

  // A company that does not exist gets nobody.
  r = run({"crm_db", "criar-admin", "Caio", "caio@x.com", "s3nha", "42"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("a empresa 42 não existe"), std::string::npos) << r.err;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM crm_users WHERE email = 'caio@x.com'"), "0");

  // A taken e-mail prints only the store's own line.
  r = run({"crm_db", "criar-usuario", "Bia 2", "bia@x.com", "outra"});
  // The whole output is compared, so a "Usuario criado" line after the error would fail here.
  EXPECT_EQ(r.out, "[crm_db] OK\n[crm_db] erro: UNIQUE constraint failed: crm_users.email\n");
  EXPECT_NE(r.status, 0);
}

TEST_F(StoreCli, ApprovesACompany) {
  run({"crm_db"});
  {
    // The inner block closes this connection before the command opens the same file.
    SQLite::Database d(db, SQLite::OPEN_READWRITE);
    d.exec("INSERT INTO companies (id, name, email) VALUES (7, 'Loja', 'loja@x.com')");
  }
  auto r = run({"crm_db", "aprovar", "7"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[crm_db] OK\nEmpresa 7 aprovada.\n");
  EXPECT_EQ(scalar("SELECT status FROM companies WHERE id = 7"), "active");
  // The time differs from run to run, so the check is just that one was set.
  EXPECT_NE(scalar("SELECT approved_at FROM companies WHERE id = 7"), "<null>");

  // An unknown company is said so, with status 1, and nothing is written.
  r = run({"crm_db", "aprovar", "99"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "[crm_db] OK\n");
  EXPECT_NE(r.err.find("Empresa 99 não encontrada."), std::string::npos) << r.err;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM companies WHERE id = 99"), "0");
}

TEST_F(StoreCli, ListsCompaniesAllOrPending) {
  // An ASSERT, because the insert below needs the tables that this run creates.
  ASSERT_EQ(run({"crm_db"}).status, 0);
  {
    SQLite::Database d(db, SQLite::OPEN_READWRITE);
    d.exec("INSERT INTO companies (id, name, email, status, created_at) VALUES "
           "(5, 'Padaria São João', 'joao@pao.com', 'pending', '2025-02-01 10:00:00'),"
           "(6, 'Loja', 'loja@x.com', 'active', '2025-03-01 11:00:00')");
  }
  auto all = run({"crm_db", "empresas"});
  EXPECT_EQ(all.status, 0) << all.err;
  // The line of a company: its fields in order, columns lined up with the header's.
  auto line_of = [](const std::string& out, const std::string& id) {
    size_t at = out.find("\n" + id + " ");
    if (at == std::string::npos) return std::string();
    return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
  };
  const std::string header = line_of(all.out, "ID");
  const std::string joao = line_of(all.out, "5");
  ASSERT_FALSE(header.empty()) << all.out;
  ASSERT_FALSE(joao.empty()) << all.out;
  // Each search starts where the last field was found, which makes the order matter. After a miss
  // the position stays, so the remaining fields are still checked.
  size_t pos = 0;
  for (const char* field : {"Padaria São João", "joao@pao.com", "pending", "2025-02-01 10:00:00"}) {
    size_t found = joao.find(field, pos);
    EXPECT_NE(found, std::string::npos) << field << " in " << joao;
    pos = found == std::string::npos ? pos : found;
  }
  // Offsets count bytes. Company 6 is compared because its name is plain ASCII; each "ã" in
  // company 5's name takes two bytes and would shift its e-mail even when the columns line up on
  // screen.
  EXPECT_EQ(header.find("E-MAIL"), line_of(all.out, "6").find("loja@x.com")) << all.out;
  EXPECT_LT(all.out.find("\n5 "), all.out.find("\n6 ")) << "oldest first";
  EXPECT_FALSE(line_of(all.out, "1").empty()) << "the system company is listed too";

  auto pending = run({"crm_db", "empresas", "pendentes"});
  EXPECT_EQ(pending.status, 0);
  EXPECT_NE(pending.out.find("Padaria São João"), std::string::npos);
  EXPECT_EQ(pending.out.find("Loja"), std::string::npos) << pending.out;

  {
    SQLite::Database d(db, SQLite::OPEN_READWRITE);
    // With no WHERE clause this leaves no company pending, whatever its id.
    d.exec("UPDATE companies SET status = 'active'");
  }
  EXPECT_EQ(run({"crm_db", "empresas", "pendentes"}).out, "[crm_db] OK\nNenhuma empresa pendente.\n");
  EXPECT_EQ(run({"crm_db", "empresas", "todas"}).status, 2) << "an unknown filter prints the usage";
}

TEST_F(StoreCli, CompanyIdThatIsNotAWholeNumberStops) {
  struct Case {
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {{"crm_db", "criar-admin", "Ana", "ana@x.com", "s", "abc"}},
      {{"crm_db", "criar-usuario", "Ana", "ana@x.com", "s", "1.5"}},
      {{"crm_db", "criar-usuario", "Ana", "ana@x.com", "s", ""}},
      {{"crm_db", "aprovar", "um"}},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    const std::string name = c.args[1] + " " + c.args.back();
    EXPECT_EQ(r.status, 2) << name;
    // Initialisation comes before the id is checked, hence the OK line. The complaint goes to
    // stderr and leaves stdout otherwise empty.
    EXPECT_EQ(r.out, "[crm_db] OK\n") << name;
    EXPECT_NE(r.err.find("número inteiro"), std::string::npos) << name << ": " << r.err;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM crm_users"), "0");
}

TEST_F(StoreCli, WrongFormsPrintTheUsage) {
  // Too many arguments, too few, and an unknown subcommand. criar-superadmin takes no company, so
  // the "1" that criar-admin would accept is one argument too many there.
  const std::vector<std::vector<std::string>> cases = {
      {"crm_db", "criar-superadmin", "Root", "root@x.com", "s3nha", "1"},
      {"crm_db", "criar-superadmin", "Root", "root@x.com"},
      {"crm_db", "aprovar"},
      {"crm_db", "aprovar", "1", "2"},
      {"crm_db", "criar-admin", "a", "b", "c", "1", "extra"},
      {"crm_db", "apagar-tudo"},
  };
  for (const auto& args : cases) {
    auto r = run(args);
    std::string name;
    for (const auto& a : args) name += a + " ";
    // rfind with position 0 can match at the start alone, so this is a prefix test. The usage goes
    // to stdout, unlike the message for a bad company id.
    EXPECT_EQ(r.out.rfind("[crm_db] OK\nUso:", 0), 0u) << name << r.out;
    for (const char* form : {"brenvo crm_db ", "criar-superadmin NOME EMAIL SENHA", "criar-admin NOME EMAIL SENHA [EMPRESA]",
                             "criar-usuario NOME EMAIL SENHA [EMPRESA]", "aprovar EMPRESA"})
      EXPECT_NE(r.out.find(form), std::string::npos) << name << " lacks " << form;
    EXPECT_EQ(r.status, 2) << name;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM crm_users"), "0");
}

TEST_F(StoreCli, LedgerInitAndStatus) {
  auto r = run({"db"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[db] banco inicializado → " + db + "\n");

  {
    SQLite::Database d(db, SQLite::OPEN_READWRITE);
    // Two leads are novo and one is ganho: 3 in the table count below, split 2 and 1 under
    // Pipeline. The other tables stay empty and must still be listed with 0.
    d.exec("INSERT INTO leads (phone, status) VALUES ('5511900000001', 'novo'), ('5511900000002', 'ganho'), "
           "('5511900000003', 'novo')");
  }
  r = run({"db", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[db] banco inicializado → " + db + "\n"
            "\n"
            "=== STATUS DO BANCO ===\n"
            "  leads                     3 registros\n"
            "  touches                   0 registros\n"
            "  inbox                     0 registros\n"
            "  conversations             0 registros\n"
            "  followup_jobs             0 registros\n"
            "  pipeline_events           0 registros\n"
            "  campaigns                 0 registros\n"
            "\n"
            "--- Pipeline ---\n"
            "  novo                  2\n"
            "  ganho                 1\n");
}

}  // namespace
