/*
 * Pins down how passwords are hashed and checked, then how users and companies are created,
 * approved and logged in. The hash tests need no database: fixed vectors hold the derivation
 * still, and malformed stored values must be refused. The account tests run on a store with all
 * its steps applied and compare three things: the returned value, the rows left behind and the
 * text printed. Output is captured around calls that print, and several tests match it word for
 * word, so changing a log message breaks them.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "unit/store/fixture.h"

namespace store_test {
namespace {

const std::string k_salt = "0123456789abcdef0123456789abcdef";
// Marker at 0 to 6, salt at 7 to 38, a colon at 39 and the hash from 40 to the end. The tests
// below cut the text at these positions.
const std::string k_vector = "pbkdf2:" + k_salt + ":90c6311941872f4d064dd4cb31ef080dadf778873a12183574e0b88b523a5660";

// Verification derives the hash again from the password, so any change to the derivation would
// lock out users whose hashes are already stored. A test that only hashed and verified with the
// same code would not notice; fixed outputs do.
TEST(PasswordHash, MatchesKnownVectors) {
  EXPECT_EQ(crm_db::_hash_with_salt("Senha-Forte-2025", k_salt), k_vector);
  // UTF-8 bytes of the password, salt text taken as its own characters.
  EXPECT_EQ(crm_db::_hash_with_salt("ação€ünicode", k_salt),
            "pbkdf2:" + k_salt + ":a032da61494757256e0fdd28c8a7b7714bc061a903a095c831214686f1f4b4e7");
}

TEST(PasswordHash, FreshHashHasTheStoredFormAndVerifies) {
  const std::string a = crm_db::_hash("segredo");
  const std::string b = crm_db::_hash("segredo");
  ASSERT_EQ(a.size(), 104u);
  EXPECT_EQ(a.substr(0, 7), "pbkdf2:");
  EXPECT_EQ(a[39], ':');
  // Skips the marker and the colon at 39; everything else must be lower-case hex, because
  // verification refuses the same hash in capitals.
  for (size_t i = 7; i < a.size(); ++i) {
    if (i == 39) continue;
    EXPECT_NE(std::string("0123456789abcdef").find(a[i]), std::string::npos) << "position " << i << " in " << a;
  }
  EXPECT_NE(a, b) << "each hash draws its own salt";
  // The salt is read from the stored text, which is why two different hashes of one password both
  // verify.
  EXPECT_TRUE(crm_db::_verify_hash("segredo", a));
  EXPECT_TRUE(crm_db::_verify_hash("segredo", b));
  EXPECT_FALSE(crm_db::_verify_hash("Segredo", a));
  EXPECT_FALSE(crm_db::_verify_hash("", a));
}

TEST(PasswordHash, VerifyRejectsMalformedStoredValues) {
  const std::string hash = k_vector.substr(40);
  struct Case {
    const char* name;
    std::string stored;
    bool ok;
  };
  std::string upper_hash = hash;
  // The cast is needed because toupper is undefined for negative char values.
  for (char& ch : upper_hash) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Every row but the first differs from the valid vector and must give false, not an exception.
  // The row with another salt keeps a well-formed hash, so it fails on the derived value and not
  // on its form. The last row shows that a password stored as plain text is not accepted by direct
  // comparison.
  const std::vector<Case> cases = {
      {"the vector itself", k_vector, true},
      {"empty", "", false},
      {"marker only", "pbkdf2", false},
      {"marker and colon", "pbkdf2:", false},
      {"no hash part", "pbkdf2:" + k_salt, false},
      {"empty hash part", "pbkdf2:" + k_salt + ":", false},
      {"other marker", "sha256:" + k_salt + ":" + hash, false},
      {"upper-case marker", "PBKDF2:" + k_salt + ":" + hash, false},
      {"marker not at the start", " pbkdf2:" + k_salt + ":" + hash, false},
      {"hash in capitals", "pbkdf2:" + k_salt + ":" + upper_hash, false},
      {"hash cut short", k_vector.substr(0, k_vector.size() - 1), false},
      {"extra part after the hash", k_vector + ":00", false},
      {"trailing newline", k_vector + "\n", false},
      {"other salt", "pbkdf2:" + std::string(32, '0') + ":" + hash, false},
      {"plain password stored", "Senha-Forte-2025", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(crm_db::_verify_hash("Senha-Forte-2025", c.stored), c.ok) << c.name << ": " << c.stored;
}

class AccountsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    run_all_steps();
  }
};

TEST_F(AccountsTest, CreateUserAndDuplicateEmail) {
  ::testing::internal::CaptureStdout();
  auto first = crm_db::create_user("Ana", "ana@loja.com", "s3nha", "admin", 1);
  // Role and company are left to their defaults; the repeated e-mail alone makes this call fail.
  auto second = crm_db::create_user("Outra Ana", "ana@loja.com", "x");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(second.has_value());
  // The whole output is compared, so the order counts as well: one line for the account created,
  // then the database's own message for the refused one.
  EXPECT_EQ(out,
            "[crm_db] usuario criado: ana@loja.com (admin) empresa=1\n"
            "[crm_db] erro: UNIQUE constraint failed: crm_users.email\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM crm_users"), 1);
  EXPECT_EQ(scalar("SELECT name || '|' || role || '|' || active || '|' || company_id FROM crm_users"),
            "Ana|admin|1|1");
  // The salt is random, so the stored text cannot be predicted; verifying it is the way to show
  // that the right password was hashed.
  EXPECT_TRUE(crm_db::_verify_hash("s3nha", scalar("SELECT password_hash FROM crm_users")));
}

TEST_F(AccountsTest, CreateUserInAMissingCompanyFails) {
  ::testing::internal::CaptureStdout();
  // No company 42 exists. The insert is stopped by the foreign key, which SQLite enforces only on
  // connections that turn it on, so this also guards that setting.
  auto uid = crm_db::create_user("Bia", "bia@x", "s", "member", 42);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(uid.has_value());
  EXPECT_EQ(out, "[crm_db] erro: FOREIGN KEY constraint failed\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM crm_users"), 0);
}

TEST_F(AccountsTest, CreateCompanyThenApprove) {
  // Creates the company together with its first user, who becomes its admin. Both ids are optional
  // and are checked before use.
  auto [cid, uid] = crm_db::create_company("Loja Ação", "dona@loja.com", "Dona", "s3nha", "starter");
  ASSERT_TRUE(cid && uid);
  // IFNULL keeps the text readable: joined with a NULL approval time, the whole result would be
  // NULL.
  EXPECT_EQ(scalar("SELECT name || '|' || email || '|' || plan || '|' || status || '|' || "
                   "IFNULL(approved_at, 'null') FROM companies WHERE id = " + std::to_string(*cid)),
            "Loja Ação|dona@loja.com|starter|pending|null");
  EXPECT_EQ(scalar("SELECT role || '|' || company_id FROM crm_users WHERE id = " + std::to_string(*uid)),
            "admin|" + std::to_string(*cid));

  crm_db::approve_company(*cid);
  EXPECT_EQ(scalar("SELECT status FROM companies WHERE id = " + std::to_string(*cid)), "active");
  const std::string approved = scalar("SELECT approved_at FROM companies WHERE id = " + std::to_string(*cid));
  // datetime() returns its input unchanged only if it is already in the form "YYYY-MM-DD
  // HH:MM:SS". A "T" separator or an offset would come back different.
  EXPECT_EQ(scalar("SELECT datetime('" + approved + "')"), approved) << "UTC text time: " << approved;

  // An unknown company changes nothing and reports nothing.
  ::testing::internal::CaptureStdout();
  crm_db::approve_company(999);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(AccountsTest, CreateCompanyWithATakenEmailWritesNoCompany) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(crm_db::create_user("Ana", "ana@loja.com", "s"));
  auto [cid, uid] = crm_db::create_company("Outra", "ana@loja.com", "Ana", "s");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(cid.has_value());
  EXPECT_FALSE(uid.has_value());
  // The one company is the one the store starts with; the refused sign-up must not leave a company
  // without an admin.
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies"), 1);
  EXPECT_EQ(out.find("create_company"), std::string::npos) << "a taken e-mail is an answer, not an error";
}

TEST_F(AccountsTest, CreateCompanyWithAnEmailOfAnotherCompanyReportsTheError) {
  exec("INSERT INTO companies (name, email) VALUES ('Antiga', 'x@y')");
  ::testing::internal::CaptureStdout();
  // The e-mail belongs to a company but to no user, so the sign-up gets as far as the company
  // insert and fails on its unique e-mail. Unlike a taken user e-mail, this is reported, and no
  // user row may remain.
  auto [cid, uid] = crm_db::create_company("Nova", "x@y", "Dono", "s");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(cid || uid);
  EXPECT_EQ(out, "[crm_db] create_company erro: UNIQUE constraint failed: companies.email\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM crm_users"), 0);
}

TEST_F(AccountsTest, VerifyUser) {
  ::testing::internal::CaptureStdout();
  auto uid = crm_db::create_user("Ana", "ana@loja.com", "s3nha", "member", 1);
  auto off = crm_db::create_user("Ex", "ex@loja.com", "s3nha", "member", 1);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(uid && off);
  // Same password as the active user, so the active flag is the one thing that can refuse this
  // login.
  exec("UPDATE crm_users SET active = 0 WHERE id = " + std::to_string(*off));

  exec("UPDATE crm_users SET avatar = 'data:image/png;base64,AA==' WHERE id = " + std::to_string(*uid));
  auto user = crm_db::verify_user("ana@loja.com", "s3nha");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->id, *uid);
  EXPECT_EQ(user->name, "Ana");
  EXPECT_EQ(user->email, "ana@loja.com");
  EXPECT_EQ(user->role, "member");
  EXPECT_TRUE(user->active);
  EXPECT_EQ(user->company_id, 1);
  EXPECT_EQ(user->avatar, "data:image/png;base64,AA==");
  // 19 is the length of "YYYY-MM-DD HH:MM:SS".
  EXPECT_EQ(user->created_at.size(), 19u) << user->created_at;

  struct Case {
    const char* name;
    const char* email;
    const char* password;
  };
  // Each row changes a single thing from a login that would work. The e-mail is compared exactly:
  // neither letter case nor a leading blank is forgiven.
  const std::vector<Case> refused = {
      {"wrong password", "ana@loja.com", "s3nhA"},
      {"e-mail in another case", "Ana@loja.com", "s3nha"},
      {"e-mail with blanks", " ana@loja.com", "s3nha"},
      {"unknown e-mail", "nada@loja.com", "s3nha"},
      {"deactivated user, right password", "ex@loja.com", "s3nha"},
  };
  for (const auto& c : refused) EXPECT_FALSE(crm_db::verify_user(c.email, c.password)) << c.name;
}

}  // namespace
}  // namespace store_test
