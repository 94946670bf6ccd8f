#include "store/contacts.h"

#include "core/clock.h"
#include "store/schema.h"

namespace db {

void set_wa_name(long long lead_id, const std::string& name) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  core::sql::exec(c,
                  "UPDATE leads SET wa_name = ?1, name = CASE WHEN name IS NULL OR name = '' OR name = phone"
                  " THEN ?1 ELSE name END WHERE id = ?2",
                  name, lead_id);
  tx.commit();
}

void refresh_contact(long long lead_id, const std::string& name, const std::string& pic) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  if (!name.empty()) core::sql::exec(c, "UPDATE leads SET wa_name = ?1, name = ?1 WHERE id = ?2", name, lead_id);
  if (!pic.empty()) core::sql::exec(c, "UPDATE leads SET profile_pic_url = ? WHERE id = ?", pic, lead_id);
  tx.commit();
}

long long import_group(long long project_id, const std::vector<std::string>& phones, const std::string& source,
                       LeadReach reach) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  const std::string now = core::utc_sql_now();
  const std::string company = store::lead_company_of("?2");
  // The number's lead within the project's company (and, on the desktop, one of no company).
  const std::string mine = "phone = ?1 AND (company_id = " + company + " OR (?3 = 1 AND company_id = 0))";
  const int unowned = reach == LeadReach::company_and_unowned ? 1 : 0;
  long long novos = 0;
  for (const std::string& phone : phones) {
    // The company's own lead first: beside it, one of no company is never taken (it would
    // become a second lead of the number in the company).
    if (auto id = core::sql::query_value<long long>(
            c, "SELECT id FROM leads WHERE " + mine + " ORDER BY company_id = " + company + " DESC, id LIMIT 1", phone,
            project_id, unowned)) {
      core::sql::exec(c, "UPDATE leads SET project_id = ?2 WHERE id = ?1 AND project_id IS NULL", *id, project_id);
      continue;
    }
    novos += core::sql::exec(c,
                             "INSERT INTO leads (phone, name, source, project_id, status, opt_out, created_at, updated_at,"
                             " company_id) VALUES (?1, ?1, ?4, ?2, 'novo', 0, ?5, ?5, " + company + ")",
                             phone, project_id, unowned, source, now);
  }
  tx.commit();
  return novos;
}

}  // namespace db
