// Process environment and the common .env file format.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace core {

enum class Replace { no, yes };

// The variable's value, or `fallback` when it is unset or empty.
std::string env(const std::string& name, const std::string& fallback = "");
// Whether the variable is set (an empty value counts as set).
bool env_is_set(const std::string& name);
// Sets the variable; with Replace::no an existing value stays. Thread-safe against env().
void set_env(const std::string& name, const std::string& value, Replace replace = Replace::yes);
void unset_env(const std::string& name);

// Parses .env text: NAME=value lines, optional "export ", quotes stripped, # comments;
// any other line is skipped.
std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text);
// Loads a .env file if it exists; answers whether it was read.
bool load_dotenv(const std::string& path, Replace replace);

}  // namespace core
