// The companies of a multi-tenant server as its super-admin manages them: the list with
// its counts, approval, suspension, and each company's named keys.
#pragma once
#include <string>
#include <vector>

#include "store/accounts.h"

namespace crm_db {

// Every operation opens its own connection and throws on a store failure. Any thread.

struct CompanyRow {
  Company company;
  long long user_count = 0;     // distinct users of the company
  long long project_count = 0;  // distinct projects of the company
};

// Every company (only the pending ones with `pending_only`), newest created_at first.
std::vector<CompanyRow> list_companies(bool pending_only = false);

// Status active and approved_at now (UTC): approving and re-activating alike. False
// (nothing changed) when there is no such company.
bool activate_company(long long company_id);
// Status suspended, approved_at unchanged. False when there is no such company.
bool suspend_company(long long company_id);

// Inserts the company's key (category, updated_at now) or, when the company has that key
// name already, updates its value and updated_at only: the first category stays.
void save_company_key(long long company_id, const std::string& key_name, const std::string& key_value,
                      const std::string& category);

// `brenvo crm_db empresas [pendentes]`: prints id, name, e-mail, status and creation date
// of every (pending) company, oldest first; answers the exit status.
int print_companies(bool pending_only);

}  // namespace crm_db
