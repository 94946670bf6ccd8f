// Owned background work: a bounded, stoppable job queue with an ordered lane per key,
// and one helper for long one-off jobs. Both are stopped by core::stop_services().
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace core {

// A fixed set of threads taking jobs in posting order. Jobs posted with the same key run
// one at a time, in the order they were posted (one contact's messages keep their order);
// jobs of different keys, and jobs without a key, run side by side. Registered with
// stop_services() while it lives. Thread-safe.
class WorkQueue {
 public:
  // `name` tags the queue's log lines; `threads` >= 1; `capacity` is the most jobs that may
  // wait (those running do not count).
  WorkQueue(std::string name, size_t threads, size_t capacity);
  // Stops the queue (as stop()).
  ~WorkQueue();
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // Queues a job; false when the queue is full (with the line "[name] fila cheia: tarefa
  // recusada") or stopped. A job that throws is logged as "[name] erro: {e}" and the queue
  // goes on.
  bool post(std::function<void()> job);
  // The same, in the lane of `key`.
  bool post(const std::string& key, std::function<void()> job);

  // Waits until no job waits or runs; false when `within` passed first. For tests and
  // benchmarks.
  bool wait_idle(std::chrono::milliseconds within);

  // Drops the waiting jobs, lets the running ones finish and joins the threads; later
  // posts are refused. Idempotent. From one of the queue's own jobs it does not wait for
  // that job's thread.
  void stop();

  // Jobs waiting (not running).
  size_t waiting() const;

  const std::string& name() const { return m_name; }

 private:
  struct Item {
    std::string key;  // empty: no lane
    bool keyed = false;
    std::function<void()> job;
  };
  bool enqueue(Item item);
  void run();

  const std::string m_name;
  const size_t m_capacity;
  mutable std::mutex m_mu;
  std::condition_variable m_work, m_idle;
  std::deque<Item> m_ready;  // jobs any thread may take
  // Lanes with a job queued or running: the jobs behind it, in order.
  std::unordered_map<std::string, std::deque<std::function<void()>>> m_lanes;
  size_t m_waiting = 0;
  size_t m_running = 0;
  bool m_stopping = false;
  std::vector<std::thread> m_threads;
};

// Runs `fn` on a thread of its own, owned by the service registry: an error is caught and
// printed as "[name] erro: {e}", and stop_services() joins the thread (a long job should
// look at stopping() or wait with wait_or_stop() to end promptly). False, with a line,
// once the services are stopping. Thread-safe.
bool spawn(const std::string& name, std::function<void()> fn);

// Registers `wake`, which stop_services() calls once, before it joins the spawned jobs:
// for a job that waits on a condition of its own. Thread-safe.
void on_stop(std::function<void()> wake);

// Whether stop_services() has been called.
bool stopping();
// Waits `seconds` (not scaled) or until the services stop; true when it is time to stop.
bool wait_or_stop(double seconds);

}  // namespace core
