/*
 * Reaches the native window through a shared library opened with dlopen at first need, so the
 * launcher also runs where that library is absent. The two entry points found are kept for the
 * life of the process. window_available() asks the module just once whether a display opens, and
 * run_window() depends on that answer before calling in.
 */
#include "desktop/window.h"

#include <dlfcn.h>

#include <filesystem>
#include <vector>

#include "core/paths.h"
#include "core/process.h"

namespace desktop {
namespace {

using InitFn = int (*)();
using RunFn = int (*)(const char*, const char*, int, int, int, int);

struct Module {
  void* handle = nullptr;
  InitFn init = nullptr;
  RunFn run = nullptr;
};

Module& module() {
  static Module m = [] {
    Module out;
    std::string path = core::module_path("libbrenvo_window.so");
    if (!std::filesystem::exists(path)) return out;
    out.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!out.handle) return out;
    out.init = reinterpret_cast<InitFn>(dlsym(out.handle, "brenvo_window_init"));
    out.run = reinterpret_cast<RunFn>(dlsym(out.handle, "brenvo_window_run"));
    // A library with only one of the two symbols counts as absent, so testing init is enough.
    if (!out.init || !out.run) out = Module{};
    return out;
  }();
  return m;
}

}  // namespace

bool window_built() { return std::filesystem::exists(core::module_path("libbrenvo_window.so")); }

bool window_available() {
  static int ready = -1;
  if (ready < 0) ready = module().init && module().init() ? 1 : 0;
  return ready == 1;
}

int run_window(const std::string& url, const std::string& title, int width, int height, int min_width,
               int min_height) {
  if (!window_available()) return 1;
  return module().run(url.c_str(), title.c_str(), width, height, min_width, min_height);
}

bool open_default_browser(const std::string& url) { return core::run_and_wait({"xdg-open", url}) == 0; }

}  // namespace desktop
