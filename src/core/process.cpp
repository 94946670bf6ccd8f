/*
 * Spawns a program, blocks until it ends and folds the outcome into one int.
 */
#include "core/process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "core/env.h"

namespace core {

int run_and_wait(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  // These pointers borrow from `argv`, as those below do from `vars`; both must stay unchanged
  // until the spawn returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The runtime values are not in environ, so the child's environment is spelled out.
  const std::vector<std::string> vars = child_environment();
  std::vector<char*> envp;
  for (const auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
  int st = 0;
  // A signal can interrupt the wait while the child still runs, so only other errors give up.
  while (waitpid(pid, &st, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A child ended by signal 9 gives 137.
  return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1;
}

}  // namespace core
