// The demo gateway's two background threads: timed jobs (pairing, the contacts'
// messages and replies) and webhook deliveries, so that no request ever waits on either.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/http.h"

namespace gateway_demo {

// Runs jobs at their time on one thread. Thread-safe.
class Scheduler {
 public:
  Scheduler();
  ~Scheduler();  // stops
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `job` after `seconds` (already scaled by the caller). A job that throws is
  // logged and forgotten.
  void after(double seconds, std::function<void()> job);
  // Drops the jobs not yet run and joins the thread. Idempotent.
  void stop();

 private:
  void run();
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> m_jobs;
  bool m_stopping = false;
  std::thread m_thread;
};

// One event POST to a registered webhook.
struct Delivery {
  std::string url;
  core::http::Headers headers;  // the registered ones and Content-Type
  std::string body;             // JSON text
  std::string event;            // for the log line
};

// Sends deliveries in order on one thread with short time-outs; a receiver that is down
// or slow costs a log line when it stops answering. Thread-safe.
class WebhookSender {
 public:
  WebhookSender();
  ~WebhookSender();  // stops
  WebhookSender(const WebhookSender&) = delete;
  WebhookSender& operator=(const WebhookSender&) = delete;

  // Queues the delivery and returns at once; past k_max_queued waiting deliveries the
  // oldest is dropped.
  void post(Delivery d);
  // Drops what waits, lets a delivery in flight end (its time-out is short) and joins.
  void stop();

  static constexpr size_t k_max_queued = 500;

 private:
  void run();
  std::mutex m_mu;
  std::condition_variable m_cv;
  std::deque<Delivery> m_queue;
  bool m_stopping = false;
  std::set<std::string> m_failing;  // addresses whose last delivery failed (sender thread only)
  std::thread m_thread;
};

}  // namespace gateway_demo
