// User and company records: the local owner and company reads, on a real database file.
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "store/accounts.h"
#include "unit/store/fixture.h"

namespace store_test {
namespace {

constexpr const char* k_owner_email = "dono@local.invalid";

class LocalOwnerTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    run_all_steps();
  }
  // Captures what the call prints and keeps it in log, so a failed assertion can show it and a
  // passing run stays quiet.
  std::optional<crm_db::User> owner() {
    ::testing::internal::CaptureStdout();
    auto u = crm_db::ensure_local_owner("Administrador", k_owner_email, "Minha Empresa");
    log = ::testing::internal::GetCapturedStdout();
    return u;
  }
  std::string log;
};

TEST_F(LocalOwnerTest, PicksOrCreatesTheOwner) {
  struct Case {
    const char* name;
    std::string setup;   // SQL run on the fresh store first
    std::string want;    // "email|role|active" of the answer
    long long users;     // crm_users rows afterwards
    std::string company;  // company 1 afterwards: "name|email|plan|status"
  };
  // When a usable account is found, company 1 keeps its "system" plan. When none is, the company
  // becomes local and active, and gets the given name only if it still has the seeded one; "Acme"
  // stays.
  const std::string seeded = "Brenvo|sistema@brenvo.local|";
  const std::string named = "Minha Empresa|sistema@brenvo.local|";
  // In the ordering case the member has id 5, the superadmin 6 and the admins 8 and 7. Role
  // decides before id, so 6 loses although it is lower than 7, and 7 beats 8 although it was
  // inserted later: the answer is a1@x.
  const std::vector<Case> cases = {
      {"empty store: a new admin, the seeded company 1 named as given, local and active", "",
       std::string(k_owner_email) + "|admin|1", 1, named + "local|active"},
      {"company 1 missing: created with the given name", "DELETE FROM companies",
       std::string(k_owner_email) + "|admin|1", 1, "Minha Empresa||local|active"},
      {"suspended company 1 is made active again", "UPDATE companies SET status = 'suspended'",
       std::string(k_owner_email) + "|admin|1", 1, named + "local|active"},
      {"a company 1 someone named keeps its name", "UPDATE companies SET name = 'Acme'",
       std::string(k_owner_email) + "|admin|1", 1, "Acme|sistema@brenvo.local|local|active"},
      {"an admin before a superadmin, then by id",
       "INSERT INTO crm_users (id, name, email, password_hash, role) VALUES (5, 'M', 'm@x', 'h', 'member'),"
       " (6, 'S', 's@x', 'h', 'superadmin'), (8, 'A2', 'a2@x', 'h', 'admin'), (7, 'A1', 'a1@x', 'h', 'admin')",
       "a1@x|admin|1", 4, seeded + "system|active"},
      {"a superadmin before a member",
       "INSERT INTO crm_users (id, name, email, password_hash, role) VALUES (5, 'M', 'm@x', 'h', 'member'),"
       " (9, 'S', 's@x', 'h', 'superadmin')",
       "s@x|superadmin|1", 2, seeded + "system|active"},
      {"inactive users are passed over",
       "INSERT INTO crm_users (name, email, password_hash, role, active) VALUES ('A', 'a@x', 'h', 'admin', 0)",
       std::string(k_owner_email) + "|admin|1", 2, named + "local|active"},
      {"a deactivated owner is answered as it is",
       std::string("INSERT INTO crm_users (name, email, password_hash, role, active) VALUES ('Dono', '") +
           k_owner_email + "', 'h', 'admin', 0)",
       std::string(k_owner_email) + "|admin|0", 1, named + "local|active"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from no users and one known company row, since the user counts and company
    // strings expected below depend on it.
    exec("DELETE FROM crm_users");
    exec("DELETE FROM companies");
    exec("INSERT INTO companies (id, name, email, plan, status) VALUES (1, 'Brenvo', 'sistema@brenvo.local', 'system', 'active')");
    if (!c.setup.empty()) exec(c.setup);
    auto u = owner();
    // Must be an ASSERT, because the next line reads through the optional.
    ASSERT_TRUE(u) << log;
    EXPECT_EQ(u->email + "|" + u->role + "|" + (u->active ? "1" : "0"), c.want);
    EXPECT_EQ(count("SELECT COUNT(*) FROM crm_users"), c.users);
    // In SQL, joining text with NULL gives NULL, so the expected "Minha Empresa||local|active"
    // also shows that a newly created company has an empty email and not a null one.
    EXPECT_EQ(scalar("SELECT name || '|' || email || '|' || plan || '|' || status FROM companies WHERE id = 1"),
              c.company);
  }
}

TEST_F(LocalOwnerTest, NewOwnerHasTheGivenNameAndAPasswordNobodyKnows) {
  auto u = owner();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->name, "Administrador");
  EXPECT_EQ(u->company_id, 1);
  EXPECT_GT(u->id, 0);
  EXPECT_TRUE(u->avatar.empty());
  // Only the length of the stored hash is checked, not its text.
  EXPECT_EQ(scalar("SELECT length(password_hash) FROM crm_users"), "104");
  auto again = owner();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, u->id) << "the second call finds the first owner";
}

// The two threads may both find an empty store; whichever comes second must answer the account the
// first one made, not add another or fail.
TEST_F(LocalOwnerTest, TwoFirstCallsAtOnceMakeOneAccount) {
  std::optional<crm_db::User> a, b;
  ::testing::internal::CaptureStdout();
  // owner() is not used here: it starts a stdout capture, and googletest allows one at a time, so
  // a single capture surrounds both threads. Each thread writes its own optional, and both are
  // joined before either is read.
  std::thread t1([&] { a = crm_db::ensure_local_owner("Administrador", k_owner_email, "Minha Empresa"); });
  std::thread t2([&] { b = crm_db::ensure_local_owner("Administrador", k_owner_email, "Minha Empresa"); });
  t1.join();
  t2.join();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM crm_users"), 1);
}

TEST(LocalOwnerFailure, AStoreThatCannotBeOpenedAnswersNoneAndSaysWhy) {
  ts::TempDir dir;
  ::mkdir(dir.file("uma-pasta").c_str(), 0700);
  // The path names a directory, so SQLite cannot open it as a database file. The call must turn
  // that into an empty answer and a console line, not an exception.
  store::set_db_path(dir.file("uma-pasta"));
  ::testing::internal::CaptureStdout();
  auto u = crm_db::ensure_local_owner("Administrador", k_owner_email, "Minha Empresa");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(u);
  // rfind with position 0 looks at the start of the text only, so this is a "starts with" check;
  // the error text after the prefix is left open.
  EXPECT_EQ(out.rfind("[crm_db] erro ao preparar o proprietário local: ", 0), 0u) << out;
}

TEST_F(LocalOwnerTest, GetCompanyReadsTheRowOrNone) {
  // max_users and max_projects are left out, so the 10 and 5 expected below are defaults. Company
  // 2 has a null approved_at, which must be read as empty text.
  exec("INSERT INTO companies (id, name, email, plan, status, approved_at) VALUES"
       " (2, 'Loja Ação', 'c2@x', 'starter', 'pending', NULL), (3, 'Outra', 'c3@x', 'pro', 'suspended', '2025-01-02 03:04:05')");
  auto two = crm_db::get_company(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->id, 2);
  EXPECT_EQ(two->name, "Loja Ação");
  EXPECT_EQ(two->email, "c2@x");
  EXPECT_EQ(two->status, "pending");
  EXPECT_EQ(two->max_users, 10);
  EXPECT_EQ(two->max_projects, 5);
  EXPECT_EQ(two->approved_at, "");
  auto three = crm_db::get_company(3);
  ASSERT_TRUE(three);
  EXPECT_EQ(three->plan + "|" + three->status + "|" + three->approved_at, "pro|suspended|2025-01-02 03:04:05");
  // A missing row is an empty optional, which callers can tell apart from the exception in the
  // next test.
  EXPECT_FALSE(crm_db::get_company(99));
}

TEST(GetCompanyFailure, AStoreFailureThrows) {
  ts::TempDir dir;
  // A new file on which no schema step has run, so there is no companies table to read and the
  // query itself fails.
  store::set_db_path(dir.file("sem-tabelas.db"));
  EXPECT_ANY_THROW(crm_db::get_company(1)) << "a failure is not a missing company";
}

}  // namespace
}  // namespace store_test
