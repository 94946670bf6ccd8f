// Where the program's own files are: beside the executable in a build folder, or under the
// installation prefix (`/usr/bin/brenvo` with `/usr/share/brenvo` and `/usr/lib/brenvo`).
#pragma once
#include <string>

namespace core {

// The folder of the running executable ("." when it cannot be read).
std::string executable_dir();
// The folder holding `templates/` and `static/`: the executable's own when it has them
// (a build folder), else `{prefix}/share/brenvo` when that has them, else the executable's.
std::string resource_dir();
// The path of a loadable module of the program (the window): beside the executable, else
// in `{prefix}/lib/brenvo`.
std::string module_path(const std::string& file_name);

}  // namespace core
