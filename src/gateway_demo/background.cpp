/*
 * Runs two worker threads built alike: callers put work into a queue under a mutex and wake the
 * thread, which takes one item, releases the lock while it works and then looks again. Scheduler
 * takes jobs by due time, WebhookSender takes deliveries in arrival order. In both, stop() sets
 * the flag and empties the queue under the lock, then joins, so an item already running ends first
 * and work handed in later is dropped silently.
 */
#include "gateway_demo/background.h"

#include <exception>

#include "core/log.h"

namespace gateway_demo {

// run() uses the mutex, the map and the flag at once, so m_thread must stay the last member, built
// after them.
Scheduler::Scheduler() : m_thread([this] { run(); }) {}

Scheduler::~Scheduler() { stop(); }

void Scheduler::after(double seconds, std::function<void()> job) {
  const auto at = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_stopping) return;
    m_jobs.emplace(at, std::move(job));
  }
  m_cv.notify_one();
}

void Scheduler::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_stopping = true;
    m_jobs.clear();
  }
  m_cv.notify_one();
  if (m_thread.joinable()) m_thread.join();
}

void Scheduler::run() {
  std::unique_lock<std::mutex> lock(m_mu);
  while (!m_stopping) {
    if (m_jobs.empty()) {
      m_cv.wait(lock);
      continue;
    }
    // Due times order the map, so begin() is the next job.
    auto first = m_jobs.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      m_cv.wait_until(lock, first->first);
      continue;
    }
    auto job = std::move(first->second);
    m_jobs.erase(first);
    // The job runs unlocked because it may call after() itself, as the gateway's repeating
    // messages do; with the lock held that would deadlock.
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      core::log(std::string("[gateway-demo] erro numa tarefa: ") + e.what());
    }
    lock.lock();
  }
}

WebhookSender::WebhookSender() : m_thread([this] { run(); }) {}

WebhookSender::~WebhookSender() { stop(); }

void WebhookSender::post(Delivery d) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_stopping) return;
    if (m_queue.size() >= k_max_queued) {
      core::log("[gateway-demo] webhook " + m_queue.front().event + " descartado: fila cheia (o receptor não acompanha)");
      m_queue.pop_front();
    }
    m_queue.push_back(std::move(d));
  }
  m_cv.notify_one();
}

void WebhookSender::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_stopping = true;
    m_queue.clear();
  }
  m_cv.notify_one();
  if (m_thread.joinable()) m_thread.join();
}

void WebhookSender::run() {
  std::unique_lock<std::mutex> lock(m_mu);
  while (true) {
    m_cv.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
    if (m_stopping) return;
    Delivery d = std::move(m_queue.front());
    m_queue.pop_front();
    lock.unlock();
    core::http::Request req;
    req.method = "POST";
    req.url = d.url;
    req.headers = std::move(d.headers);
    req.body = std::move(d.body);
    // A receiver on this machine answers in milliseconds; one that does not is down.
    req.connect_timeout_ms = 1000;
    req.timeout_ms = 3000;
    req.max_body_bytes = 64 * 1024;
    auto res = core::http::send(req);
    // One line when a receiver stops answering and one when it is back, not one per
    // event: a Brenvo that is closed for an hour would fill the console.
    if (!res.ok() && m_failing.insert(d.url).second) {
      // Reached only when the address was not yet in m_failing, since insert() then reports true;
      // a later success erases it and so arms this line again.
      const std::string why = res.error.empty() ? "HTTP " + std::to_string(res.status) : res.error;
      core::log("[gateway-demo] webhook " + d.event + " para " + d.url + " falhou: " + why +
                " (as próximas falhas deste endereço não são mostradas)");
    } else if (res.ok() && m_failing.erase(d.url)) {
      core::log("[gateway-demo] webhook " + d.url + " voltou a responder");
    }
    lock.lock();
  }
}

}  // namespace gateway_demo
