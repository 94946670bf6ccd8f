#include "whatsapp/live.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/service.h"
#include "core/work_queue.h"
#include "store/messages.h"
#include "whatsapp/evo.h"

namespace whatsapp {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double k_ping_s = 25;
// Unlike the ping interval, the two polling pauses are not divided by the timer scale.
constexpr auto k_poll_every = std::chrono::seconds(3);
constexpr auto k_poll_rest_after_error = std::chrono::seconds(5);

// The blank line ends the event, so `encoded` must be a single line. An unindented JSON dump is,
// because line breaks inside strings are escaped.
std::string wire(const std::string& encoded) { return "data: " + encoded + "\n\n"; }
const std::string& ping_event() {
  static const std::string e = wire(R"({"type":"ping"})");
  return e;
}
const std::string& connected_event() {
  static const std::string e = wire(R"({"type":"connected"})");
  return e;
}

// A scale of 1 gives 25 s, a scale of 100 gives 250 ms.
Clock::duration ping_interval() {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(k_ping_s / core::timer_scale()));
}

struct LiveClient {
  core::StreamPtr stream;
  std::mutex mu;                 // held while sending, so events keep their order
  Clock::time_point last_event;  // the last event or ping sent
};

struct MessageClient {
  core::StreamPtr stream;
  db::StreamMark mark;
  db::MessageScope scope;  // whose messages this page may see
  Clock::time_point next_round;
};

// The registry and the one thread that sends keep-alives and runs the message stream's
// rounds. A page never holds a thread of its own.
class Live {
 public:
  Live() { core::spawn("live", [this] { tick_forever(); }); }

  void add(const std::string& instance, core::StreamPtr s) {
    auto c = std::make_shared<LiveClient>();
    c->stream = std::move(s);
    c->last_event = Clock::now();
    bool sent = false;
    {
      // Registered first, so that a page that saw `connected` misses no event after it;
      // the client's lock keeps any event that comes meanwhile behind `connected`.
      std::lock_guard<std::mutex> order(c->mu);
      {
        std::lock_guard<std::mutex> lock(m_sse_lock);
        m_clients[instance].push_back(c);
      }
      sent = c->stream->send(connected_event());
    }
    if (!sent) forget({c});
  }

  void add_message_client(core::StreamPtr s, db::StreamMark mark, db::MessageScope scope) {
    auto c = std::make_shared<MessageClient>();
    c->stream = std::move(s);
    c->mark = mark;
    c->scope = scope;
    c->next_round = Clock::now() + k_poll_every;
    if (!c->stream->send(connected_event())) return;
    std::lock_guard<std::mutex> lock(m_msg_mu);
    m_message_clients.push_back(std::move(c));
    m_wake.notify_one();
  }

  // Sends from a copy of the list, so a slow page does not hold up registration or broadcasts to
  // other instances.
  void broadcast(const std::string& instance, const std::string& event) {
    std::vector<std::shared_ptr<LiveClient>> targets, dropped;
    {
      std::lock_guard<std::mutex> lock(m_sse_lock);
      auto it = m_clients.find(instance);
      if (it == m_clients.end()) return;
      targets = it->second;
    }
    const auto now = Clock::now();
    for (auto& c : targets) {
      std::lock_guard<std::mutex> l(c->mu);
      // Far behind: closing makes the page reconnect and reload what it missed, where
      // dropping it silently would leave it showing a stale inbox for good.
      if (c->stream->unsent() >= k_max_unsent_events) {
        c->stream->close();
        dropped.push_back(c);
      } else if (!c->stream->send(event)) {
        dropped.push_back(c);
      } else {
        // Any event counts as a sign of life, so a busy page gets no extra pings.
        c->last_event = now;
      }
    }
    if (!dropped.empty()) forget(dropped);
  }

  // Checks is_open because a closed page stays registered until the next tick or failed send
  // removes it.
  size_t count(const std::string& instance) {
    std::lock_guard<std::mutex> lock(m_sse_lock);
    auto it = m_clients.find(instance);
    if (it == m_clients.end()) return 0;
    return static_cast<size_t>(std::count_if(it->second.begin(), it->second.end(),
                                             [](const auto& c) { return c->stream->is_open(); }));
  }

 private:
  // Clients do not record their instance, so every list is searched, comparing pointers. Emptied
  // lists are erased to keep the map from growing with instance names nobody watches.
  void forget(const std::vector<std::shared_ptr<LiveClient>>& gone) {
    std::lock_guard<std::mutex> lock(m_sse_lock);
    for (auto it = m_clients.begin(); it != m_clients.end();) {
      auto& list = it->second;
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const auto& c) { return std::find(gone.begin(), gone.end(), c) != gone.end(); }),
                 list.end());
      it = list.empty() ? m_clients.erase(it) : std::next(it);
    }
  }

  void tick_forever() {
    while (!core::stopping()) {
      const auto ping_every = ping_interval();
      const auto tick = std::clamp<Clock::duration>(ping_every / 10, std::chrono::milliseconds(5),
                                                    std::chrono::milliseconds(250));
      {
        std::unique_lock<std::mutex> lock(m_msg_mu);
        m_wake.wait_for(lock, tick);
      }
      try {
        keep_alive(ping_every);
        message_rounds();
      } catch (const std::exception& e) {
        core::log(std::string("[live] ") + e.what());
      }
    }
  }

  void keep_alive(Clock::duration ping_every) {
    std::vector<std::shared_ptr<LiveClient>> all, gone;
    {
      std::lock_guard<std::mutex> lock(m_sse_lock);
      for (auto& [_, list] : m_clients) all.insert(all.end(), list.begin(), list.end());
    }
    const auto now = Clock::now();
    for (auto& c : all) {
      if (!c->stream->is_open()) {
        gone.push_back(c);
        continue;
      }
      std::lock_guard<std::mutex> l(c->mu);
      // Tested under the client's lock because broadcast may be updating last_event at the same
      // moment.
      if (now - c->last_event < ping_every) continue;
      c->last_event = now;
      if (!c->stream->send(ping_event())) gone.push_back(c);
    }
    if (!gone.empty()) forget(gone);
  }

  void message_rounds() {
    std::vector<std::shared_ptr<MessageClient>> due;
    const auto now = Clock::now();
    {
      std::lock_guard<std::mutex> lock(m_msg_mu);
      auto& list = m_message_clients;
      list.erase(std::remove_if(list.begin(), list.end(), [](const auto& c) { return !c->stream->is_open(); }),
                 list.end());
      for (auto& c : list)
        if (c->next_round <= now) due.push_back(c);
    }
    for (auto& c : due) {
      try {
        for (const auto& row : db::messages_after(c->mark, c->scope))
          c->stream->send(wire(row.dump(-1, ' ', false, json::error_handler_t::replace)));
        c->stream->send(ping_event());
        c->next_round = Clock::now() + k_poll_every;
      } catch (const std::exception& e) {
        c->stream->send(wire(json{{"type", "error"}, {"msg", e.what()}}.dump(-1, ' ', false, json::error_handler_t::replace)));
        c->next_round = Clock::now() + k_poll_rest_after_error;
      }
    }
  }

  std::mutex m_sse_lock;
  std::map<std::string, std::vector<std::shared_ptr<LiveClient>>> m_clients;
  std::mutex m_msg_mu;
  std::condition_variable m_wake;
  std::vector<std::shared_ptr<MessageClient>> m_message_clients;
};

Live& live() {
  static auto* l = new Live();  // never destroyed: its job runs until the services stop
  return *l;
}

}  // namespace

// Encoded once for all pages. The replace handler keeps invalid UTF-8 in a message from making
// dump throw.
void _broadcast(const std::string& instance, const json& payload) {
  live().broadcast(instance, wire(payload.dump(-1, ' ', false, json::error_handler_t::replace)));
}

namespace {
core::WorkQueue& fan_out() {
  // Two threads: one slow number's pages do not hold another's events.
  static auto* q = new core::WorkQueue("live", 2, 20000);  // lives as long as the process
  return *q;
}
}  // namespace

void _broadcast_later(const std::string& instance, const json& payload) {
  std::string event = wire(payload.dump(-1, ' ', false, json::error_handler_t::replace));
  fan_out().post(instance, [instance, event = std::move(event)]() mutable { live().broadcast(instance, event); });
}

bool wait_broadcasts_idle(std::chrono::milliseconds within) { return fan_out().wait_idle(within); }

void open_live_stream(const std::string& instance, core::StreamPtr stream) { live().add(instance, std::move(stream)); }

size_t live_clients(const std::string& instance) { return live().count(instance); }

void open_message_stream(core::StreamPtr stream, db::StreamMark mark, db::MessageScope scope) {
  live().add_message_client(std::move(stream), mark, scope);
}

namespace {
std::mutex g_receipts_mu;
// One markMessageAsRead call with an item per id; the answer is of no use to anyone.
void gateway_receipts(const std::string& instance, const std::string& phone, const std::vector<std::string>& ids) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& id : ids) items.push_back({{"id", id}, {"fromMe", false}, {"remoteJid", phone + "@s.whatsapp.net"}});
  // All ids travel in one request, so thirty unread messages still cost a single call.
  const nlohmann::json body = {{"readMessages", std::move(items)}};
  _evo("POST", "/chat/markMessageAsRead/" + _seg(instance), &body);
}

// Starts as the gateway call; setting an empty hook switches receipts off.
ReadReceiptsHook& receipts_hook() {
  static auto* h = new ReadReceiptsHook(gateway_receipts);
  return *h;
}
}  // namespace

void set_read_receipts_hook(ReadReceiptsHook hook) {
  std::lock_guard<std::mutex> lock(g_receipts_mu);
  receipts_hook() = std::move(hook);
}

void _send_read_receipts(const std::string& instance, const std::string& phone, std::vector<std::string> ids) {
  ids.erase(std::remove_if(ids.begin(), ids.end(), [](const std::string& id) { return id.empty() || id == "TEST123"; }),
            ids.end());
  ReadReceiptsHook hook;
  {
    std::lock_guard<std::mutex> lock(g_receipts_mu);
    hook = receipts_hook();
  }
  if (!hook || ids.empty()) return;
  // A few threads and a bound: a burst of openings must not start a thread each, and a
  // gateway that hangs holds at most this queue's threads.
  static auto* queue = new core::WorkQueue("conversa/recibos", 2, 500);
  queue->post(instance, [hook, instance, phone, ids] { hook(instance, phone, ids); });
}

}  // namespace whatsapp
