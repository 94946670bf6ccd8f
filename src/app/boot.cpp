#include "app/boot.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/paths.h"
#include "core/template.h"
#include "store/crm_db.h"
#include "store/db.h"
#include "store/schema.h"
#include "store/settings.h"

namespace fs = std::filesystem;

namespace app {
namespace {

std::string home_dir() {
  std::string h = core::env("HOME");
  if (!h.empty()) return h;
  if (passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/tmp";
}

// Writes the file whole or not at all, never readable by others even for a moment.
bool write_private_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    off += static_cast<size_t>(n);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  ::chmod(path.c_str(), 0600);  // a failure to set the mode is ignored
  return true;
}

crm_app::Mode mode_of(Kind kind) {
  switch (kind) {
    case Kind::desktop: return crm_app::Mode::desktop;
    case Kind::server: return crm_app::Mode::server;
    case Kind::tool: break;
  }
  return crm_app::Mode::tool;
}

// The desktop's environment: config.json secrets and launcher defaults under the data
// folder's .env, then the resource folder's .env under everything. Answers the data folder.
std::string desktop_environment() {
  std::string dir = data_dir();
  nlohmann::json config;
  load_config(dir, config);
  auto secret = [&](const char* key) {
    auto it = config.find(key);
    return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Launcher defaults apply only where the inherited environment has no value.
  const std::pair<std::string, std::string> defaults[] = {
      {"BV_LOCAL", "1"},
      {"APP_NAME", "Brenvo"},
      {"DB_PATH", dir + "/brenvo.db"},
      {"CRM_SECRET", secret("CRM_SECRET")},
      {"WEBHOOK_SECRET", secret("WEBHOOK_SECRET")},
      {"APP_ENV", "local"},
  };
  for (const auto& [k, v] : defaults)
    if (core::env(k).empty()) core::set_env(k, v);
  core::load_dotenv(dir + "/.env", core::Replace::yes);

  const std::string res = core::resource_dir();
  std::error_code ec;
  fs::current_path(res, ec);
  // The resource folder's .env fills in what is still unset (the application's own file).
  core::load_dotenv(res + "/.env", core::Replace::no);
  return dir;
}

}  // namespace

std::string data_dir() {
  std::string base = core::env("XDG_DATA_HOME");
  if (base.empty()) base = home_dir() + "/.local/share";
  std::string d = base + "/Brenvo";
  std::error_code ec;
  fs::create_directories(base, ec);
  ::mkdir(d.c_str(), 0700);
  // Leads, messages and secrets live here: nobody else on the machine may read them.
  ::chmod(d.c_str(), 0700);
  return d;
}

void load_config(const std::string& dir, nlohmann::json& config) {
  std::string path = dir + "/config.json";
  config = nlohmann::json::object();
  std::ifstream f(path, std::ios::binary);
  if (f) {
    std::stringstream ss;
    ss << f.rdbuf();
    auto parsed = nlohmann::json::parse(ss.str(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) config = std::move(parsed);
  }
  bool generated = false;
  for (auto [key, bytes] : {std::pair{"CRM_SECRET", 32}, std::pair{"WEBHOOK_SECRET", 24}}) {
    auto it = config.find(key);
    bool missing = it == config.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty());
    if (missing) {
      config[key] = core::random_hex(static_cast<size_t>(bytes));
      generated = true;
    }
  }
  if (generated) write_private_file(path, config.dump(2, ' ', false) + "\n");
}

void load_saved_settings_into_env() {
  // Runtime values, not setenv: other threads (and libraries) may already read environ.
  // A table that cannot be read yet (a first start) reads as empty, so nothing is copied.
  const auto saved = crm_db::read_app_settings();
  auto setting = [&](const char* key) {
    auto it = saved.find(key);
    return it == saved.end() ? std::string() : it->second;
  };
  for (auto [key, var] : {std::pair{"evolution_url", "EVOLUTION_URL"}, std::pair{"evolution_apikey", "EVOLUTION_APIKEY"},
                          std::pair{"instance", "INSTANCE"}})
    if (std::string v = setting(key); !v.empty()) core::set_runtime_env(var, v);

  static const std::map<std::string, std::string> k_provider_vars{{"openai", "OPENAI_API_KEY"},
                                                                    {"claude", "ANTHROPIC_API_KEY"},
                                                                    {"openrouter", "OPENROUTER_API_KEY"},
                                                                    {"gemini", "GEMINI_API_KEY"}};
  const std::string provider = setting("llm_provider");
  auto var = k_provider_vars.find(provider);
  auto keys = nlohmann::json::parse(setting("llm_keys"), nullptr, false);
  if (var != k_provider_vars.end() && keys.is_object() && keys.contains(provider) && keys[provider].is_object()) {
    auto main = keys[provider].value("main", nlohmann::json());
    if (main.is_string() && !main.get<std::string>().empty()) core::set_runtime_env(var->second, main.get<std::string>());
  }

  // Company 1's keys come last, so one named like a provider's variable wins.
  for (const auto& [name, value] : crm_db::company_api_keys(1))
    if (!value.empty()) core::set_runtime_env(name, value);
}

core::Result<bool> boot(Kind kind) {
  using R = core::Result<bool>;
  std::string dir;
  if (kind == Kind::desktop) {
    dir = desktop_environment();
  } else {
    // The working folder's .env never replaces what the environment already says; it is
    // the one .env these processes read.
    core::load_dotenv(".env", core::Replace::no);
    if (core::env("BV_LOCAL").empty()) core::set_env("BV_LOCAL", "0");
  }
  auto read = crm_app::read_config(mode_of(kind));
  if (!read) return R::fail(read.error());
  if (kind == Kind::desktop) {
    read.value().data_dir = dir;
    read.value().resource_dir = core::resource_dir();
  }
  crm_app::set_config(read.value());
  if (kind == Kind::server) {
    try {
      crm_app::load_app();
    } catch (const std::exception& e) {
      return R::fail(e.what());
    }
  }
  core::tpl::set_dir(crm_app::config().resource_dir + "/templates");
  return R::ok(true);
}

core::Result<bool> open_store(Kind kind) {
  using R = core::Result<bool>;
  const char* what = kind == Kind::desktop ? "erro ao iniciar o servidor: " : "erro ao preparar o banco: ";
  try {
    store::make_db_private();
    db::init();
    crm_db::init();
    crm_app::_init_extra_columns();
  } catch (const std::exception& e) {
    return R::fail(what + std::string(e.what()));
  }
  if (kind != Kind::desktop) return R::ok(true);
  load_saved_settings_into_env();
  // Read again, so that a saved setting or a company key (APP_ENV, say) counts from the
  // start; the port and the folders the start-up chose stay.
  auto read = crm_app::read_config(crm_app::Mode::desktop);
  if (!read) return R::fail(what + read.error());
  const crm_app::Config& before = crm_app::config();
  read.value().port = before.port;
  read.value().data_dir = before.data_dir;
  read.value().resource_dir = before.resource_dir;
  crm_app::set_config(read.value());
  try {
    crm_app::load_app();
  } catch (const std::exception& e) {
    return R::fail(what + std::string(e.what()));
  }
  return R::ok(true);
}

}  // namespace app
