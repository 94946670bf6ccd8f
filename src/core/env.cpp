/*
 * Answers lookups from two layers, the runtime map first and the process environment beneath it.
 * At start-up, parsed .env pairs go into the process environment; later changes go into the map. A
 * child process receives both layers merged. Readers share the mutex, while a writer holds it
 * alone.
 */
#include "core/env.h"

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <unordered_map>

extern char** environ;

namespace core {
namespace {
// Guards the runtime values, and environ against our own start-up writes.
std::shared_mutex g_env_mutex;
// Values set while the program runs (settings saved, keys loaded from the store): kept
// here rather than in environ, since setenv may move environ under a library reading it.
std::unordered_map<std::string, std::string> g_runtime;

// Letters, digits and underscores, with no digit first. Refusing "=" matters most, since
// child_environment joins and splits entries at that sign. The setters silently ignore a name that
// fails here.
bool valid_name(const std::string& n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string trim_ws(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}
}  // namespace

std::string env(const std::string& name, const std::string& fallback) {
  std::shared_lock lock(g_env_mutex);
  // An empty runtime value still hides the process environment: the answer is the fallback, not
  // the older value beneath.
  if (auto it = g_runtime.find(name); it != g_runtime.end()) return it->second.empty() ? fallback : it->second;
  const char* v = std::getenv(name.c_str());
  if (!v || !*v) return fallback;
  // The text is copied into the result before the lock is released, so a set_env on another thread
  // cannot move it meanwhile.
  return v;
}

bool env_is_set(const std::string& name) {
  std::shared_lock lock(g_env_mutex);
  return g_runtime.count(name) > 0 || std::getenv(name.c_str()) != nullptr;
}

void set_env(const std::string& name, const std::string& value, Replace replace) {
  if (!valid_name(name)) return;
  std::unique_lock lock(g_env_mutex);
  ::setenv(name.c_str(), value.c_str(), replace == Replace::yes ? 1 : 0);
}

void unset_env(const std::string& name) {
  std::unique_lock lock(g_env_mutex);
  g_runtime.erase(name);
  ::unsetenv(name.c_str());
}

void set_runtime_env(const std::string& name, const std::string& value) {
  if (!valid_name(name)) return;
  std::unique_lock lock(g_env_mutex);
  g_runtime[name] = value;
}

std::vector<std::string> child_environment() {
  std::shared_lock lock(g_env_mutex);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    // An entry with a runtime value is left out here and added below, so the child does not see
    // the same name twice with different values.
    if (!g_runtime.count(entry.substr(0, entry.find('=')))) out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : g_runtime) out.push_back(name + "=" + value);
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim_ws(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.rfind("export ", 0) == 0) t = trim_ws(t.substr(7));
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string name = trim_ws(t.substr(0, eq));
    if (!valid_name(name)) continue;
    std::string value = trim_ws(t.substr(eq + 1));
    // Text after the closing quote is dropped, so 'a b' # note gives a b. Without a closing quote
    // the value stays as written, opening quote included.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
      char q = value.front();
      size_t close = value.find(q, 1);
      if (close != std::string::npos) {
        std::string inner = value.substr(1, close - 1);
        // Single-quoted text stays literal. In double quotes \n and \t become a newline and a tab,
        // a backslash before another character is dropped, and a lone one at the end stays.
        if (q == '"') {
          std::string un;
          for (size_t i = 0; i < inner.size(); ++i) {
            if (inner[i] == '\\' && i + 1 < inner.size()) {
              char n = inner[++i];
              un += n == 'n' ? '\n' : n == 't' ? '\t' : n;
            } else {
              un += inner[i];
            }
          }
          inner = un;
        }
        value = inner;
      }
    } else {
      // An unquoted value ends at a " #" comment.
      size_t hash = value.find(" #");
      // The space is required: a#b stays whole, while a #b becomes a.
      if (hash != std::string::npos) value = trim_ws(value.substr(0, hash));
    }
    // Repeated names are kept in file order, so when loaded with Replace::yes the last one wins,
    // and with Replace::no the first.
    out.emplace_back(name, value);
  }
  return out;
}

bool load_dotenv(const std::string& path, Replace replace) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  for (auto& [k, v] : parse_dotenv(ss.str())) set_env(k, v, replace);
  return true;
}

}  // namespace core
