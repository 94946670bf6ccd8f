#include "core/template.h"

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <kainjow/mustache.hpp>
#include <nlohmann/json.hpp>

namespace core::tpl {
namespace {
using kainjow::mustache::data;
using kainjow::mustache::mustache;

std::mutex g_mutex;
std::string g_dir = "templates";
std::map<std::string, std::string> g_sources;  // file name → text, read once
std::atomic<uint64_t> g_generation{0};         // bumped when the folder changes

// Answers a copy, so the caller needs no lock afterwards. Only a successful read is stored; a
// missing file is looked for again on the next call.
std::string load_source(const std::string& name) {
  std::lock_guard lock(g_mutex);
  auto it = g_sources.find(name);
  if (it != g_sources.end()) return it->second;
  // Refuses two dots anywhere in the name, so a relative name cannot climb out of the folder;
  // "a..b.html" is refused too.
  if (name.find("..") != std::string::npos) throw std::runtime_error("template inválido: " + name);
  std::ifstream f(g_dir + "/" + name, std::ios::binary);
  if (!f) throw std::runtime_error("template não encontrado: " + name);
  std::stringstream ss;
  ss << f.rdbuf();
  return g_sources.emplace(name, ss.str()).first->second;
}

// Every value is built in place: the engine's set() and push_back() copy what they are
// given, so nesting through them copied each card of a board once per level (most of the
// page's time).
data to_data(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      data d{data::type::object};
      for (auto it = j.begin(); it != j.end(); ++it) d[it.key()] = to_data(it.value());
      return d;
    }
    case nlohmann::json::value_t::array: {
      data d{data::type::list};
      // The list is the value's own (not const) vector; the engine only lends it read-only.
      auto& items = const_cast<kainjow::mustache::basic_list<std::string>&>(d.list_value());
      items.reserve(j.size());
      for (const auto& v : j) items.push_back(to_data(v));
      return d;
    }
    case nlohmann::json::value_t::string:
      return data{j.get_ref<const std::string&>()};
    case nlohmann::json::value_t::boolean:
      return data{j.get<bool>()};
    case nlohmann::json::value_t::number_integer:
      return data{std::to_string(j.get<long long>())};
    case nlohmann::json::value_t::number_unsigned:
      return data{std::to_string(j.get<unsigned long long>())};
    case nlohmann::json::value_t::number_float: {
      double v = j.get<double>();
      if (v == static_cast<double>(static_cast<long long>(v))) return data{std::to_string(static_cast<long long>(v))};
      return data{j.dump()};
    }
    default:
      return data{false};
  }
}

// Writes every {{>name}} partial into the text, recursively: a partial renders in the
// context of its tag, so pasting it there is the same template, parsed once.
std::string expand_partials(const std::string& text, int depth = 0) {
  // Stops a partial that includes itself, directly or in a circle. The outer text is depth 0, so
  // eight nested levels pass and the ninth throws.
  if (depth > 8) throw std::runtime_error("partials aninhados demais");
  std::string out;
  size_t pos = 0, from = 0;
  while ((pos = text.find("{{>", from)) != std::string::npos) {
    size_t end = text.find("}}", pos);
    // An unclosed tag stays as written: the append after the loop copies it, and the mustache
    // parser deals with it.
    if (end == std::string::npos) break;
    std::string name = text.substr(pos + 3, end - pos - 3);
    name.erase(0, name.find_first_not_of(' '));
    // For a name of blanks alone the first erase empties it, and npos + 1 wraps to 0 here, so the
    // call stays valid and nothing is included.
    name.erase(name.find_last_not_of(' ') + 1);
    out.append(text, from, pos - from);
    if (!name.empty()) out += expand_partials(load_source(name), depth + 1);
    from = end + 2;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// A context that is not an object counts as an empty one. Helpers are set last, so a helper
// replaces a context value of the same name.
data make_data(const nlohmann::json& ctx, const Helpers& helpers) {
  data d = ctx.is_object() ? to_data(ctx) : data{data::type::object};
  for (const auto& [name, fn] : helpers) {
    d.set(name, data{kainjow::mustache::lambda2{
                    [fn](const std::string& arg, const kainjow::mustache::renderer&) { return fn(arg); }}});
  }
  return d;
}

std::string render(const std::string& text, const nlohmann::json& ctx, const Helpers& helpers) {
  mustache m{expand_partials(text)};
  if (!m.is_valid()) throw std::runtime_error("template inválido: " + m.error_message());
  data d = make_data(ctx, helpers);
  std::string out = m.render(d);
  // The same check serves twice: before rendering it reports a parse error, here an error met
  // while rendering.
  if (!m.is_valid()) throw std::runtime_error("erro ao renderizar: " + m.error_message());
  return out;
}

// Parsing costs more than rendering: each thread keeps the files it has parsed. A
// render error leaves the object unusable, so that copy is dropped and parsed again.
std::string render_cached(const std::string& name, const nlohmann::json& ctx, const Helpers& helpers) {
  // Being per thread, the parsed objects are rendered without a lock.
  thread_local std::map<std::string, std::unique_ptr<mustache>> parsed;
  thread_local uint64_t seen_generation = 0;
  if (seen_generation != g_generation.load()) {
    parsed.clear();
    seen_generation = g_generation.load();
  }
  auto it = parsed.find(name);
  if (it == parsed.end()) {
    auto m = std::make_unique<mustache>(expand_partials(load_source(name)));
    // Thrown before the emplace, so a template that fails to parse is never cached.
    if (!m->is_valid()) throw std::runtime_error("template inválido: " + m->error_message());
    it = parsed.emplace(name, std::move(m)).first;
  }
  data d = make_data(ctx, helpers);
  std::string out = it->second->render(d);
  if (!it->second->is_valid()) {
    // The message is copied first, because erasing destroys the object that holds it.
    std::string why = it->second->error_message();
    parsed.erase(it);
    throw std::runtime_error("erro ao renderizar: " + why);
  }
  return out;
}
}  // namespace

// Calling this again with the same folder is enough to have edited files read and parsed anew.
void set_dir(const std::string& dir) {
  std::lock_guard lock(g_mutex);
  g_dir = dir;
  g_sources.clear();
  ++g_generation;
}

const std::string& dir() { return g_dir; }

std::string render_file(const std::string& name, const nlohmann::json& ctx, const Helpers& helpers) {
  return render_cached(name, ctx, helpers);
}

std::string render_text(const std::string& text, const nlohmann::json& ctx, const Helpers& helpers) {
  return render(text, ctx, helpers);
}

}  // namespace core::tpl
