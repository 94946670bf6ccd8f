// The WhatsApp side of a lead: the name and picture the gateway knows, and the import of a
// group's participants as leads of a project.
#pragma once
#include <string>
#include <vector>

#include "store/db.h"

namespace db {

// The name WhatsApp shows for the lead: wa_name, and name too when that is empty or is
// the phone. Throws on a store failure.
void set_wa_name(long long lead_id, const std::string& name);
// After a refresh: a non-empty name becomes both wa_name and name, a non-empty picture
// address profile_pic_url. Throws on a store failure.
void refresh_contact(long long lead_id, const std::string& name, const std::string& pic);

// The participants (phones, digits) of a group as leads of the project, in one
// transaction: an existing lead gets the project only when it has none (a lead of
// another company is never touched); a new phone becomes a lead (name = the phone,
// source, status novo). Answers how many leads were created. Throws on a store failure
// (nothing is written then).
// Numbers are looked up within `reach` of the project's company: another company's lead
// of the same number is a separate row that stays where it is.
long long import_group(long long project_id, const std::vector<std::string>& phones, const std::string& source,
                       LeadReach reach = LeadReach::company);

}  // namespace db
