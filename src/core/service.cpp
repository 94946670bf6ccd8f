/*
 * Runs each service on its own thread: wait the first delay, run, then repeat after each period
 * until told to stop. The registry's mutex guards the stopping flag and the thread list, and its
 * condition variable cuts the waits short. Stopping is final: a service offered afterwards is
 * ignored.
 */
#include "core/service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"

namespace core {
namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  std::vector<std::thread> threads;
};

Registry& registry() {
  // Never destroyed: a service thread may still be reading it while the process exits.
  static auto* r = new Registry();
  return *r;
}

// Waits `seconds` or until the services stop; true when it is time to stop.
bool wait_or_stop(double seconds) {
  auto& r = registry();
  std::unique_lock<std::mutex> lock(r.mu);
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  // The predicate covers spurious wake-ups and a stop requested before the wait began.
  return r.wake.wait_until(lock, until, [&r] { return r.stopping; });
}

std::atomic<double> g_timer_scale{1.0};

}  // namespace

double timer_scale() { return g_timer_scale.load(); }

void set_timer_scale(double scale) { g_timer_scale = scale > 0 ? scale : 1.0; }

double parse_timer_scale(const std::string& text) {
  if (text.empty()) return 1.0;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // Trailing text such as "2x" is refused, and !(d > 0) also catches NaN, which d <= 0 would let
  // through.
  if (!end || *end || !(d > 0)) return 1.0;
  return d;
}

void run_service(Service s) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.stopping) return;
  r.threads.emplace_back([s = std::move(s)] {
    // Read once per thread, so a later change does not reach it. A scale of 10 turns 60 seconds
    // into 6.
    const double scale = timer_scale();
    if (wait_or_stop(s.first_delay_s / scale)) return;
    while (true) {
      // An exception leaving the thread's function would end the whole process.
      try {
        s.run();
      } catch (const std::exception& e) {
        log("[" + s.name + "] erro: " + e.what());
      } catch (...) {
        log("[" + s.name + "] erro desconhecido");
      }
      if (s.period_s <= 0 || wait_or_stop(s.period_s / scale)) return;
    }
  });
}

void stop_services() {
  auto& r = registry();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.stopping = true;
    // The threads are joined outside the lock, because a waiting thread must retake the mutex to
    // wake and return; joining under it would deadlock.
    threads.swap(r.threads);
  }
  r.wake.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

}  // namespace core
