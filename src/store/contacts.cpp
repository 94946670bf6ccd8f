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

long long import_group(long long project_id, const std::vector<std::string>& phones, const std::string& source) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  const std::string now = core::utc_sql_now();
  long long novos = 0;
  for (const std::string& phone : phones) {
    if (core::sql::query_value<long long>(c, "SELECT 1 FROM leads WHERE phone = ?", phone)) {
      core::sql::exec(c, "UPDATE leads SET project_id = ? WHERE phone = ? AND project_id IS NULL", project_id, phone);
      continue;
    }
    novos += core::sql::exec(c,
                             "INSERT INTO leads (phone, name, source, project_id, status, opt_out, created_at, updated_at)"
                             " VALUES (?1, ?1, ?2, ?3, 'novo', 0, ?4, ?4)",
                             phone, source, project_id, now);
  }
  tx.commit();
  return novos;
}

}  // namespace db
