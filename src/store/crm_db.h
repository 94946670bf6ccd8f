// The account store: companies, users and the application's tables; password hashing.
// The user and company records and their reads are in store/accounts.h.
#pragma once
#include <optional>
#include <string>
#include <utility>

#include "core/sqlite.h"
#include "store/accounts.h"

namespace crm_db {

inline constexpr int k_pbkdf2_iterations = 260000;
// Company 1 as the store seeds it: the product's name, until someone names the company.
inline constexpr const char* k_seed_company_name = "Brenvo";

core::sql::Conn get_conn();
// Creates the account tables and indexes, runs the migrations, seeds company 1,
// back-fills company_id and prints "[crm_db] OK". Throws when a table cannot be created.
void init();

// The operations below catch their own errors, print them as "[crm_db] erro: {e}" (or
// "[crm_db] create_company erro: {e}") and answer an empty result. Safe from any thread.

// "pbkdf2:{salt}:{hash}" with a fresh 32-hex-digit salt.
std::string _hash(const std::string& password);
// The same with a given salt text (tests, and verification).
std::string _hash_with_salt(const std::string& password, const std::string& salt);
// False for anything not of the form "pbkdf2:{salt}:{hash}"; the hash text is compared in
// constant time.
bool _verify_hash(const std::string& password, const std::string& stored);

// New user id, or none (prints "[crm_db] erro: {e}").
std::optional<long long> create_user(const std::string& name, const std::string& email,
                                     const std::string& password, const std::string& role = "member",
                                     long long company_id = 1);
// A pending company and its first user as admin: (company id, user id), or (none, none)
// when the e-mail belongs to a user already or an insert fails (a company written before
// its owner failed stays).
std::pair<std::optional<long long>, std::optional<long long>> create_company(
    const std::string& company_name, const std::string& email, const std::string& owner_name,
    const std::string& owner_password, const std::string& plan = "starter");
// Status active and approved_at now (UTC); an unknown id changes nothing.
void approve_company(long long company_id);

}  // namespace crm_db
