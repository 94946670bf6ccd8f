/*
 * Finds folders by probing the disk on each call, starting from the link /proc/self/exe: what lies
 * beside the executable wins, and that same place is also the answer when the installed one is
 * absent.
 */
#include "core/paths.h"

#include <filesystem>

namespace core {

namespace fs = std::filesystem;

std::string executable_dir() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

std::string resource_dir() {
  const fs::path exe = executable_dir();
  // With an error_code, a path that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  if (fs::is_directory(exe / "templates", ec)) return exe.string();
  const fs::path installed = exe.parent_path() / "share" / "brenvo";
  if (fs::is_directory(installed / "templates", ec)) return installed.string();
  return exe.string();
}

std::string module_path(const std::string& file_name) {
  const fs::path exe = executable_dir();
  std::error_code ec;
  if (fs::exists(exe / file_name, ec)) return (exe / file_name).string();
  const fs::path installed = exe.parent_path() / "lib" / "brenvo" / file_name;
  if (fs::exists(installed, ec)) return installed.string();
  return (exe / file_name).string();
}

}  // namespace core
