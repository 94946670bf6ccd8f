// Projects, the board page and the column API.
#pragma once
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/access.h"
#include "web/router.h"

#include "store/leads.h"
#include "store/projects.h"

namespace crm_app {

// The projects the session sees, each as project_json with its lead counts (lead_count,
// ganho_count, active_count) and the has_client / has_description / has_company flags.
nlohmann::json visible_projects_json(const web::Request& req);

// The colour when it is a CSS hex colour (#rgb, #rgba, #rrggbb, #rrggbbaa), else the default.
std::string _safe_color(const std::string& color);

// "5511999999999" → "+55 (11) 99999-9999"; other shapes stay as stored.
std::string phone_display(const std::string& phone);
// What a lead is called: its name, or its formatted number when the name is blank or only
// the number's digits (a lead added by hand without a name stores its number as name).
std::string lead_title(const std::string& name, const std::string& phone);

// The initials a small badge shows for a person: the first and the last word's ("Ana
// Maria Souza" → "AS"), upper-cased.
std::string initials(const std::string& name);

// "R$ 1.234,56" for a value in centavos.
std::string brl(long long cents);

// A lead as a card shows it: its row plus display texts, its deal value, owner, last
// contact and stage age, whether it passed the board's `stale_days`, and the words for its
// next meeting (`meeting`, empty when none).
nlohmann::json card_json(const db::Lead& lead, long long stale_days, const std::string& meeting = "");

// The words of each lead's next meeting in the project (lead id → "Reunião amanhã 14:00").
std::map<long long, std::string> meeting_labels(long long project_id);

void register_project_routes();

}  // namespace crm_app
