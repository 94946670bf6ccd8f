#include "core/work_queue.h"

#include "core/log.h"

namespace core {
namespace detail {
// In service.cpp, beside the registry that stop_services() walks.
void register_queue(WorkQueue* q);
void unregister_queue(WorkQueue* q);
void run_logged(const std::string& name, const std::function<void()>& fn);
}  // namespace detail

WorkQueue::WorkQueue(std::string name, size_t threads, size_t capacity)
    : m_name(std::move(name)), m_capacity(capacity) {
  if (threads == 0) threads = 1;
  m_threads.reserve(threads);
  for (size_t i = 0; i < threads; ++i) m_threads.emplace_back([this] { run(); });
  detail::register_queue(this);
}

WorkQueue::~WorkQueue() {
  detail::unregister_queue(this);
  stop();
}

bool WorkQueue::post(std::function<void()> job) { return enqueue({"", false, std::move(job)}); }

bool WorkQueue::post(const std::string& key, std::function<void()> job) {
  return enqueue({key, true, std::move(job)});
}

bool WorkQueue::enqueue(Item item) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_stopping) return false;
    if (m_waiting >= m_capacity) {
      log("[" + m_name + "] fila cheia: tarefa recusada");
      return false;
    }
    ++m_waiting;
    if (item.keyed) {
      auto lane = m_lanes.find(item.key);
      if (lane != m_lanes.end()) {
        // A job of this key is queued or running: this one waits behind it.
        lane->second.push_back(std::move(item.job));
        return true;
      }
      m_lanes.emplace(item.key, std::deque<std::function<void()>>{});
    }
    m_ready.push_back(std::move(item));
  }
  m_work.notify_one();
  return true;
}

void WorkQueue::run() {
  while (true) {
    Item item;
    {
      std::unique_lock<std::mutex> lock(m_mu);
      m_work.wait(lock, [this] { return m_stopping || !m_ready.empty(); });
      if (m_stopping) return;
      item = std::move(m_ready.front());
      m_ready.pop_front();
      --m_waiting;
      ++m_running;
    }
    detail::run_logged(m_name, item.job);
    item.job = nullptr;  // the job's captures go before the next one starts
    bool more = false;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      --m_running;
      if (item.keyed) {
        auto lane = m_lanes.find(item.key);
        if (lane != m_lanes.end() && !lane->second.empty()) {
          // The lane's next job goes to the back, so that a busy key does not starve others.
          m_ready.push_back({item.key, true, std::move(lane->second.front())});
          lane->second.pop_front();
          more = true;
        } else if (lane != m_lanes.end()) {
          m_lanes.erase(lane);
        }
      }
      if (m_waiting == 0 && m_running == 0) m_idle.notify_all();
    }
    if (more) m_work.notify_one();
  }
}

bool WorkQueue::wait_idle(std::chrono::milliseconds within) {
  std::unique_lock<std::mutex> lock(m_mu);
  return m_idle.wait_for(lock, within, [this] { return m_waiting == 0 && m_running == 0; });
}

void WorkQueue::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (!m_stopping && m_waiting > 0)
      log("[" + m_name + "] parada: " + std::to_string(m_waiting) + " tarefa(s) descartada(s)");
    m_stopping = true;
    m_ready.clear();
    m_lanes.clear();
    m_waiting = 0;
    threads.swap(m_threads);
  }
  m_work.notify_all();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads) {
    if (t.get_id() == self) t.detach();  // stop() from one of our own jobs: that thread ends by itself
    else t.join();
  }
  std::lock_guard<std::mutex> lock(m_mu);
  if (m_running == 0) m_idle.notify_all();
}

size_t WorkQueue::waiting() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_waiting;
}

}  // namespace core
