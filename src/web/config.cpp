#include "web/config.h"

#include <mutex>
#include <stdexcept>

#include "core/env.h"
#include "core/text.h"

namespace crm_app {
namespace {
Config g_config{"", false, "morvi", false, "Brenvo", ""};
}

std::string missing_secret_message() {
  return "CRM_SECRET não definido. Gere um valor seguro com: "
         "openssl rand -hex 32 e adicione ao arquivo .env";
}

std::string short_secret_message() {
  return "CRM_SECRET curto demais (mínimo 32 caracteres). Gere um valor seguro com: "
         "openssl rand -hex 32 e adicione ao arquivo .env";
}

void load_app() {
  core::load_dotenv(".env", core::Replace::no);
  Config c;
  c.secret = core::env("CRM_SECRET");
  c.cookie_secure = core::ascii_lower(core::env("SESSION_COOKIE_SECURE", "false")) == "true";
  c.instance = core::env("INSTANCE", "morvi");
  std::string local = core::ascii_lower(core::env("BV_LOCAL", "0"));
  c.local_mode = local == "1" || local == "true" || local == "yes";
  c.app_name = core::env("APP_NAME", "Brenvo");
  c.app_env = core::env("APP_ENV");
  if (c.secret.empty()) throw std::runtime_error(missing_secret_message());
  // A short key signs cookies that can be guessed offline. The desktop generates 64 hex
  // digits itself and only ever serves its own user on loopback, so the floor is for the
  // server.
  if (!c.local_mode && c.secret.size() < k_min_secret_chars) throw std::runtime_error(short_secret_message());
  g_config = c;
}

const Config& config() { return g_config; }

}  // namespace crm_app
