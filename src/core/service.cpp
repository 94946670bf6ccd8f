/*
 * Runs background threads and brings them down together through one process-wide registry.
 * Periodic services alternate between their job and wait_or_stop(), while spawned jobs run once
 * and hand their thread over to be joined. stop_services() raises the flag that ends the waits and
 * refuses new threads, then calls the wakers, stops the live queues and finally joins what is
 * left.
 */
#include "core/service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/log.h"
#include "core/work_queue.h"

namespace core {
namespace detail {
void register_queue(WorkQueue* q);
void unregister_queue(WorkQueue* q);
}  // namespace detail

namespace {

// `mu` guards everything here except the queue list, and `wake` is waited on with it.
struct Registry {
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  std::vector<std::thread> threads;
  // One-off jobs: running ones by id, and finished ones waiting to be joined.
  std::unordered_map<size_t, std::thread> spawned;
  std::vector<std::thread> finished;
  size_t next_id = 0;
  std::vector<std::function<void()>> wakers;
  // The live work queues, under a lock of their own: stopping a queue waits for its
  // jobs, which may spawn or start services.
  std::mutex queues_mu;
  std::vector<WorkQueue*> queues;
};

Registry& registry() {
  // Never destroyed: a service thread may still be reading it while the process exits.
  static auto* r = new Registry();
  return *r;
}

std::atomic<double> g_timer_scale{1.0};

void log_error(const std::string& name, const std::function<void()>& fn) {
  // An exception that leaves a thread's function ends the whole process, so it becomes a log line
  // here.
  try {
    fn();
  } catch (const std::exception& e) {
    log("[" + name + "] erro: " + e.what());
  } catch (...) {
    log("[" + name + "] erro desconhecido");
  }
}

}  // namespace

namespace detail {
void register_queue(WorkQueue* q) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.queues_mu);
  r.queues.push_back(q);
}
void unregister_queue(WorkQueue* q) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.queues_mu);
  std::erase(r.queues, q);
}
void run_logged(const std::string& name, const std::function<void()>& fn) { log_error(name, fn); }
}  // namespace detail

bool wait_or_stop(double seconds) {
  auto& r = registry();
  std::unique_lock<std::mutex> lock(r.mu);
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  // True when stopping, false when the time ran out. The predicate ignores spurious wake-ups and
  // catches a stop raised before the wait began.
  return r.wake.wait_until(lock, until, [&r] { return r.stopping; });
}

bool stopping() {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.stopping;
}

double timer_scale() { return g_timer_scale.load(); }

void set_timer_scale(double scale) { g_timer_scale = scale > 0 ? scale : 1.0; }

double parse_timer_scale(const std::string& text) {
  if (text.empty()) return 1.0;
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // Trailing characters ("2x"), zero, negatives and NaN all give 1.0; NaN is why the test is not
  // `d <= 0`.
  if (!end || *end || !(d > 0)) return 1.0;
  return d;
}

void run_service(Service s) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.stopping) return;
  r.threads.emplace_back([s = std::move(s)] {
    // Read once per service, so a later change does not reach a running one. A period of 60 s at
    // scale 10 waits 6 s.
    const double scale = timer_scale();
    if (wait_or_stop(s.first_delay_s / scale)) return;
    while (true) {
      log_error(s.name, s.run);
      if (s.period_s <= 0 || wait_or_stop(s.period_s / scale)) return;
    }
  });
}

bool spawn(const std::string& name, std::function<void()> fn) {
  auto& r = registry();
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.stopping) {
      log("[" + name + "] recusado: o programa está terminando");
      return false;
    }
    finished.swap(r.finished);
    const size_t id = r.next_id++;
    // `mu` stays held until the handle is in the map, so a job that ends at once still finds its
    // own entry.
    r.spawned.emplace(id, std::thread([&r, id, name, fn = std::move(fn)] {
      log_error(name, fn);
      std::lock_guard<std::mutex> done(r.mu);
      auto it = r.spawned.find(id);
      // stop_services() may have taken the thread to join it already.
      if (it != r.spawned.end()) {
        // A thread cannot join itself: the next spawn() or stop_services() does it.
        r.finished.push_back(std::move(it->second));
        r.spawned.erase(it);
      }
    }));
  }
  for (auto& t : finished) t.join();
  return true;
}

void on_stop(std::function<void()> wake) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.wakers.push_back(std::move(wake));
}

void stop_services() {
  auto& r = registry();
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.stopping = true;
    wakers.swap(r.wakers);
  }
  r.wake.notify_all();
  // Called without `mu`, so a waker may itself call stopping().
  for (auto& w : wakers) w();
  {
    // A queue that its owner destroys meanwhile waits for this lock to leave the list.
    std::lock_guard<std::mutex> lock(r.queues_mu);
    for (WorkQueue* q : r.queues) q->stop();
  }
  // The handles are moved out and joined without the lock, because a spawned job needs `mu` to
  // finish.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    threads.swap(r.threads);
    for (auto& [id, t] : r.spawned) threads.push_back(std::move(t));
    r.spawned.clear();
    for (auto& t : r.finished) threads.push_back(std::move(t));
    r.finished.clear();
  }
  const auto self = std::this_thread::get_id();
  // When one of these threads called stop_services(), joining itself would deadlock and destroying
  // a joinable handle would terminate the process, so it is detached.
  for (auto& t : threads)
    if (t.joinable() && t.get_id() != self) t.join();
    else if (t.joinable()) t.detach();
}

}  // namespace core
