// Users and companies as records: sign-in, the local mode's owner, company reads.
#pragma once
#include <optional>
#include <string>

namespace crm_db {

// A row of crm_users, without its password hash (which never leaves the store).
struct User {
  long long id = 0;
  std::string name;
  std::string email;
  std::string role = "member";  // superadmin, admin or member
  bool active = true;
  long long company_id = 1;     // 1 when the row has none, as sign-in stores it
  std::string avatar;           // the profile picture as a data: address; empty when none
  std::string created_at;
  std::string updated_at;
};

// A row of companies.
struct Company {
  long long id = 0;
  std::string name;
  std::string email;
  std::string plan = "starter";
  std::string status = "pending";  // pending, active or suspended
  long long max_users = 10;
  long long max_projects = 5;
  std::string created_at;
  std::string approved_at;  // empty until approved
};

// The two below catch their own errors, print them and answer none. Safe from any thread.

// The active user whose e-mail matches exactly and whose password verifies, or none
// (a store failure prints "[crm_db] erro: {e}").
std::optional<User> verify_user(const std::string& email, const std::string& password);

// The local mode's owner: the first active user (admins, then superadmins, then anyone;
// by id), or else a new admin `name` with `email` and a random password in company 1,
// which is first created when missing (named `company_name`; a seeded company 1 still
// called by the product's name takes that name too) and made active with plan local. A deactivated user with that e-mail is answered as it is. Two callers racing
// get the same account (the e-mail is unique). None when the store failed (printed as
// "[crm_db] erro ao preparar o proprietário local: {e}").
std::optional<User> ensure_local_owner(const std::string& name, const std::string& email,
                                       const std::string& company_name);

// The company, or none when the id does not exist. Throws on a store failure (the frame
// answers it).
std::optional<Company> get_company(long long company_id);

}  // namespace crm_db
