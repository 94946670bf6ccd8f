/*
 * Keeps a session's values in one JSON object and converts them to and from text. Typed getters
 * answer the fallback when a key is missing or holds another type, so odd stored data does not
 * throw there. Changes raise a modified flag, which a successful deserialize() lowers again. The
 * permanent mark and pending flashes live in the same object under reserved keys, so they are
 * serialized with the rest, count in empty(), and vanish on clear().
 */
#include <nlohmann/json.hpp>

#include "web/router.h"

namespace web {

struct Session::Impl {
  nlohmann::json data = nlohmann::json::object();
  bool modified = false;
};

Session::Session() : m(std::make_unique<Impl>()) {}
Session::~Session() = default;
// Copies the data and the modified flag into a new Impl, so the two sessions then change
// independently.
Session::Session(const Session& o) : m(std::make_unique<Impl>(*o.m)) {}
Session& Session::operator=(const Session& o) {
  *m = *o.m;
  return *this;
}

// A stored null counts as absent. contains() must run first: operator[] here would insert a null
// for a missing key.
bool Session::has(const std::string& key) const { return m->data.contains(key) && !m->data[key].is_null(); }

long long Session::get_int(const std::string& key, long long fallback) const {
  auto it = m->data.find(key);
  if (it == m->data.end()) return fallback;
  if (it->is_number_integer()) return it->get<long long>();
  // Fractions are cut toward zero: a stored 2.9 answers 2.
  if (it->is_number()) return static_cast<long long>(it->get<double>());
  return fallback;
}

std::string Session::get_str(const std::string& key, const std::string& fallback) const {
  auto it = m->data.find(key);
  if (it == m->data.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

bool Session::get_bool(const std::string& key, bool fallback) const {
  auto it = m->data.find(key);
  if (it == m->data.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

void Session::set(const std::string& key, long long value) {
  m->data[key] = value;
  m->modified = true;
}

void Session::set(const std::string& key, const std::string& value) {
  m->data[key] = value;
  m->modified = true;
}

void Session::set_bool(const std::string& key, bool value) {
  m->data[key] = value;
  m->modified = true;
}

void Session::erase(const std::string& key) {
  if (m->data.erase(key)) m->modified = true;
}

void Session::clear() {
  m->data = nlohmann::json::object();
  m->modified = true;
}

void Session::set_permanent(bool on) {
  if (on) m->data["_permanent"] = true;
  else m->data.erase("_permanent");
  m->modified = true;
}

bool Session::permanent() const { return get_bool("_permanent"); }

void Session::flash(const std::string& category, const std::string& message) {
  auto& list = m->data["_flashes"];
  if (!list.is_array()) list = nlohmann::json::array();
  // Each flash is a two-string array, such as ["error", "Not saved"], the shape take_flashes()
  // requires.
  list.push_back({category, message});
  m->modified = true;
}

std::vector<std::pair<std::string, std::string>> Session::take_flashes() {
  std::vector<std::pair<std::string, std::string>> out;
  auto it = m->data.find("_flashes");
  if (it == m->data.end()) return out;
  if (it->is_array()) {
    for (const auto& f : *it) {
      if (f.is_array() && f.size() == 2 && f[0].is_string() && f[1].is_string())
        out.emplace_back(f[0].get<std::string>(), f[1].get<std::string>());
    }
  }
  // Taking removes the whole list, malformed entries included, so a second call answers nothing.
  m->data.erase(it);
  m->modified = true;
  return out;
}

bool Session::modified() const { return m->modified; }
bool Session::empty() const { return m->data.empty(); }

std::string Session::serialize() const { return m->data.dump(); }

bool Session::deserialize(const std::string& js) {
  // With exceptions off, bad JSON comes back as a discarded value; any failure leaves the current
  // data and flag untouched.
  auto parsed = nlohmann::json::parse(js, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return false;
  m->data = std::move(parsed);
  m->modified = false;
  return true;
}

}  // namespace web
