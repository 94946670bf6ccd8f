#include "app/config.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "core/env.h"
#include "core/paths.h"
#include "core/service.h"
#include "core/text.h"

namespace crm_app {
namespace {

Config g_config;

// A whole number from the environment within [lo, hi]; `fallback` when unset or not one.
int env_number(const char* name, int fallback, long long lo, long long hi) {
  long long v = 0;
  std::string text = core::trim(core::env(name));
  if (text.empty() || !core::parse_long(text, v) || v < lo || v > hi) return fallback;
  return static_cast<int>(v);
}

std::string database_dir() {
  std::error_code ec;
  auto db = std::filesystem::absolute(core::env("DB_PATH", "data.db"), ec);
  return ec ? "." : db.parent_path().string();
}

}  // namespace

std::string missing_secret_message() {
  return "CRM_SECRET não definido. Gere um valor seguro com: "
         "openssl rand -hex 32 e adicione ao arquivo .env";
}

std::string short_secret_message() {
  return "CRM_SECRET curto demais (mínimo 32 caracteres). Gere um valor seguro com: "
         "openssl rand -hex 32 e adicione ao arquivo .env";
}

std::string plain_address(const std::string& address) {
  std::string a = core::trim(address);
  if (core::starts_with(a, "::ffff:") && a.find('.') != std::string::npos) a = a.substr(7);
  return a;
}

core::Result<Config> read_config(Mode mode) {
  Config c;
  c.mode = mode;
  c.secret = core::env("CRM_SECRET");
  c.webhook_secret = core::env("WEBHOOK_SECRET");
  c.cookie_secure = core::ascii_lower(core::env("SESSION_COOKIE_SECURE", "false")) == "true";
  std::string local = core::ascii_lower(core::env("BV_LOCAL", "0"));
  c.local_mode = local == "1" || local == "true" || local == "yes";
  c.app_name = core::env("APP_NAME", "Brenvo");
  c.app_env = core::env("APP_ENV");
  c.timer_scale = core::parse_timer_scale(core::env("BRENVO_TIMER_SCALE"));
  c.trusted_proxies.clear();
  for (const auto& entry : core::split(core::env("CRM_TRUSTED_PROXIES", "127.0.0.1,::1"), ','))
    if (std::string a = plain_address(entry); !a.empty()) c.trusted_proxies.push_back(a);
  c.data_dir = database_dir();
  c.resource_dir = core::resource_dir();

  long long port = 0;
  if (mode == Mode::desktop) {
    c.headless = core::env("BV_HEADLESS") == "1";
    // An empty BV_PORT behaves as unset: the launcher picks a free port.
    std::string text = core::env("BV_PORT");
    if (!text.empty() && (!core::parse_long(core::trim(text), port) || port < 1 || port > 65535))
      return core::Result<Config>::fail("BV_PORT inválido: \"" + text +
                                        "\". Use um número de porta inteiro entre 1 e 65535.");
    c.port = static_cast<int>(port);
    return core::Result<Config>::ok(std::move(c));
  }
  if (mode == Mode::tool) return core::Result<Config>::ok(std::move(c));
  c.bind = core::env("CRM_BIND", "127.0.0.1");
  std::string text = core::env("CRM_PORT", "8090");
  if (!core::parse_long(core::trim(text), port) || port < 1 || port > 65535)
    return core::Result<Config>::fail("CRM_PORT inválido: \"" + text + "\". Use um número de porta inteiro.");
  c.port = static_cast<int>(port);
  c.workers = env_number("BRENVO_THREADS", 0, 1, 1024);
  c.max_connections = env_number("CRM_MAX_CONNECTIONS", 10000, 16, 1000000);
  c.max_connections_per_address = env_number("CRM_MAX_CONNECTIONS_PER_IP", 256, 1, 1000000);
  return core::Result<Config>::ok(std::move(c));
}

std::string Config::public_url() const {
  std::string host = core::trim(core::env("WEBHOOK_HOST"));
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (!host.empty()) return host;
  return "http://" + core::env("CRM_HOST", "localhost") + ":" + core::env("CRM_PORT", "8090");
}

bool Config::public_url_set() const { return !core::trim(core::env("WEBHOOK_HOST")).empty(); }

void set_config(Config c) {
  core::set_timer_scale(c.timer_scale);
  g_config = std::move(c);
}

const Config& config() { return g_config; }

void load_app() {
  const Config& c = config();
  if (c.secret.empty()) throw std::runtime_error(missing_secret_message());
  // A short key signs cookies that can be guessed offline. The desktop generates 64 hex
  // digits itself and only ever serves its own user on loopback, so the floor is for the
  // server.
  if (!c.local_mode && c.secret.size() < k_min_secret_chars) throw std::runtime_error(short_secret_message());
}

}  // namespace crm_app
