// Starting other programs: every child gets the runtime environment values explicitly.
#pragma once
#include <string>
#include <vector>

namespace core {

// Runs `argv[0]` (searched in PATH) with `argv` and child_environment(), and waits for it.
// Answers its exit status, 128 + the signal that ended it, or -1 when it could not start.
int run_and_wait(const std::vector<std::string>& argv);

}  // namespace core
