#include "core/service.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/env.h"
#include "core/log.h"

namespace core {

double timer_scale() {
  std::string v = env("BRENVO_TIMER_SCALE");
  if (v.empty()) return 1.0;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (!end || *end || !(d > 0)) return 1.0;
  return d;
}

void run_service(const std::string& name, double first_delay_s, double period_s, std::function<void()> fn) {
  std::thread([name, first_delay_s, period_s, fn = std::move(fn)] {
    auto sleep_s = [](double s) {
      std::this_thread::sleep_for(std::chrono::duration<double>(s / timer_scale()));
    };
    sleep_s(first_delay_s);
    while (true) {
      try {
        fn();
      } catch (const std::exception& e) {
        log("[" + name + "] erro: " + e.what());
      } catch (...) {
        log("[" + name + "] erro desconhecido");
      }
      if (period_s <= 0) return;
      sleep_s(period_s);
    }
  }).detach();
}

}  // namespace core
