// Process environment, the runtime values laid over it, and the common .env file format.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace core {

enum class Replace { no, yes };

// The runtime value of the variable (set_runtime_env) when there is one, else the process
// environment's; `fallback` when that is unset or empty. Thread-safe.
std::string env(const std::string& name, const std::string& fallback = "");
// Whether the variable has a runtime value or is set in the process environment (an
// empty value counts as set). Thread-safe.
bool env_is_set(const std::string& name);

// Sets the process environment variable; with Replace::no an existing value stays. Only
// for start-up, before any thread runs: libraries read the environment without our lock.
void set_env(const std::string& name, const std::string& value, Replace replace = Replace::yes);
// Removes the variable from the process environment and its runtime value (start-up, tests).
void unset_env(const std::string& name);

// Sets a value that env() answers from now on, on every thread, ahead of the process
// environment (which is never written once threads exist). Child processes get it in
// their environment (child_environment). Thread-safe.
void set_runtime_env(const std::string& name, const std::string& value);

// The environment for a child process: the process environment with the runtime values
// written over it, as "NAME=value" entries. Thread-safe.
std::vector<std::string> child_environment();

// Parses .env text: NAME=value lines, optional "export ", quotes stripped, # comments;
// any other line is skipped.
std::vector<std::pair<std::string, std::string>> parse_dotenv(const std::string& text);
// Loads a .env file into the process environment if it exists (start-up only, as
// set_env); answers whether it was read.
bool load_dotenv(const std::string& path, Replace replace);

}  // namespace core
