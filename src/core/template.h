// Page templates (mustache): files in one folder, rendered with automatic escaping.
#pragma once
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace core::tpl {

// Sets the folder that holds the template files; read once per file and cached.
void set_dir(const std::string& dir);
const std::string& dir();

// A template function used as a section, {{#name}}argument text{{/name}}: it receives the
// raw argument text and answers markup that is inserted as it stands (never re-parsed).
using Helper = std::function<std::string(const std::string& arg)>;
using Helpers = std::map<std::string, Helper>;

// Renders the file `name` (relative to dir()) with the values of `ctx`. Objects, lists,
// strings, numbers and booleans map to mustache values; null is false. {{>other.html}}
// includes another file. Throws std::runtime_error when the file is missing or invalid.
std::string render_file(const std::string& name, const nlohmann::json& ctx, const Helpers& helpers = {});
// The same for a template given as text.
std::string render_text(const std::string& text, const nlohmann::json& ctx, const Helpers& helpers = {});

}  // namespace core::tpl
