#include "app/access.h"

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "core/log.h"
#include "core/text.h"
#include "store/crm_db.h"
#include "store/instances.h"

namespace crm_app {

using nlohmann::json;

namespace {

constexpr const char* LOCAL_OWNER_NAME = "Administrador";
constexpr const char* LOCAL_COMPANY_NAME = "Minha Empresa";
// `.invalid` is reserved (RFC 2606): no real mailbox can ever have this address, so no
// signed-up user can collide with the owner.
constexpr const char* k_local_owner_email = "proprietario@brenvo-local.invalid";

// 0 until the local project is known; set again to 0 when that project is deleted.
std::atomic<long long> g_local_project_id{0};
// Set once the installation's project was deleted during this run: the next one is the
// user's to make (the project list offers it), never made behind their back.
std::atomic<bool> g_local_project_deleted{false};
// Keeps two first requests of this process from both creating a project.
std::mutex g_local_create_mu;

json or_null(const std::optional<long long>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

json project_json(const projects::Project& p) {
  return {{"id", p.id},
          {"name", p.name},
          {"client_name", p.client_name},
          {"client_phone", p.client_phone},
          {"description", p.description},
          {"status", p.status},
          {"instance", p.instance},
          {"owner_id", or_null(p.owner_id)},
          {"company_id", or_null(p.company_id)},
          {"created_at", p.created_at},
          {"updated_at", p.updated_at},
          {"agent_id", or_null(p.agent_id)},
          {"agent_mode", p.agent_mode},
          {"cac_value", p.cac_value},
          {"ticket_medio", p.ticket_medio},
          {"wa_provider", p.wa_provider},
          {"company_name", p.company_name}};
}

std::optional<crm_db::User> _ensure_local_owner() {
  return crm_db::ensure_local_owner(LOCAL_OWNER_NAME, k_local_owner_email, LOCAL_COMPANY_NAME);
}

std::optional<long long> _ensure_local_project_id() {
  if (!config().local_mode) return std::nullopt;
  if (long long known = g_local_project_id.load()) return known;
  std::lock_guard<std::mutex> lock(g_local_create_mu);
  if (long long known = g_local_project_id.load()) return known;
  try {
    if (auto id = projects::smallest_id()) {
      g_local_project_id = *id;
      return *id;
    }
    if (g_local_project_deleted) return std::nullopt;
    auto owner = _ensure_local_owner();
    if (!owner) return std::nullopt;

    std::string name;
    if (auto company = crm_db::get_company(1)) name = core::trim(company->name);
    if (name.empty() || name == config().app_name) name = LOCAL_COMPANY_NAME;

    // Another process (a command-line tool) may have made one since the read above.
    auto made = projects::create_first({name, "", "", owner->id, 1});
    if (made.created) core::log("[auth] projeto local criado: " + name + " (id=" + std::to_string(made.id) + ")");
    g_local_project_id = made.id;
    return made.id;
  } catch (const std::exception& e) {
    core::log(std::string("[auth] erro ao preparar o projeto local: ") + e.what());
    return std::nullopt;
  }
}

void _forget_local_project(long long project_id) {
  long long known = project_id;
  std::lock_guard<std::mutex> lock(g_local_create_mu);
  if (g_local_project_id.compare_exchange_strong(known, 0)) g_local_project_deleted = true;
}

bool project_access(const Viewer& viewer, long long project_id, json& project) {
  project = nullptr;
  if (viewer.local) _ensure_local_project_id();
  auto found = projects::find(project_id);
  if (!found) return false;
  project = project_json(*found);
  if (viewer.local || viewer.role == "superadmin") return true;
  if (!found->company_id || !viewer.company_id || *found->company_id != *viewer.company_id) return false;
  return projects::is_member(project_id, viewer.user_id);
}

db::MessageScope message_scope(const Viewer& viewer) {
  if (viewer.local || viewer.role == "superadmin") return {};
  // -1 is no company's id and no user's: a viewer without them reaches nothing.
  return {false, viewer.user_id > 0 ? viewer.user_id : -1, viewer.company_id.value_or(-1)};
}

db::LeadReach lead_reach() {
  return config().local_mode ? db::LeadReach::company_and_unowned : db::LeadReach::company;
}

bool may_adopt_unowned(const Viewer& viewer) { return viewer.local || viewer.role == "superadmin"; }

bool _check_instance_access(const Viewer& viewer, const std::string& instance) {
  if (instance.empty()) return false;
  const std::string& role = viewer.role;
  if (role == "superadmin") return true;
  try {
    if (role == "admin") {
      if (viewer.local) return true;
      // An administrator runs the numbers of the own company, and new ones not yet linked
      // anywhere; another company's number stays out of reach.
      return !instances::linked_outside_company(instance, viewer.company_id.value_or(1));
    }
    return instances::user_reaches(viewer.user_id, instance);
  } catch (const std::exception&) {
    return false;
  }
}

bool project_instance_access(const Viewer& viewer, long long project_id, const std::string& instance) {
  try {
    return !instance.empty() && instances::is_linked(project_id, instance) && _check_instance_access(viewer, instance);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace crm_app
