#include "fakes/fake_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>

#include <httplib.h>

namespace fakes {
namespace {

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// What one (method, path) pair answers. The queue may stand beside either of the others, while
// reply() and on() clear each other's field, so `fixed` and `handler` are not both set.
struct Script {
  std::deque<Reply> queue;
  std::optional<Reply> fixed;
  FakeServer::Handler handler;
};

bool is_prefix(const std::string& pattern) { return !pattern.empty() && pattern.back() == '*'; }

bool path_matches(const std::string& pattern, const std::string& path) {
  if (is_prefix(pattern)) return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == path;
}

bool method_matches(const std::string& pattern, const std::string& method) {
  return pattern == "*" || pattern == method;
}

}  // namespace

std::string Recorded::header(const std::string& name) const {
  // handle() stores header names in lower case, so lowering the wanted name makes the lookup
  // ignore case. Parameter names are kept as sent and must match exactly.
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

std::string Recorded::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

// The pointer leads into this record's own `parts`. requests() returns copies, so keep the
// returned vector alive while using it.
const Recorded::Part* Recorded::part(const std::string& name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

Reply json(const std::string& body, int status) {
  Reply r;
  r.status = status;
  r.body = body;
  return r;
}

Reply text(const std::string& body, int status, const std::string& content_type) {
  Reply r;
  r.status = status;
  r.body = body;
  r.content_type = content_type;
  return r;
}

struct FakeServer::Impl {
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  std::atomic<int> listen_fd{-1};

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // signalled on every new request and on stop
  bool stopping = false;
  std::vector<Recorded> log;
  // Keyed by (method pattern, path pattern).
  std::map<std::pair<std::string, std::string>, Script> scripts;
  Reply fallback = json(R"({"error":"not scripted"})", 404);

  // Picks the reply for `rec` under the lock; a handler is returned to be run outside it.
  std::variant<Reply, Handler> pick(const Recorded& rec) {
    // The pointers into `scripts` hold because the caller keeps `mu` locked until pick() returns.
    std::vector<std::pair<const std::pair<std::string, std::string>*, Script*>> cands;
    for (auto& [key, script] : scripts)
      if (method_matches(key.first, rec.method) && path_matches(key.second, rec.path)) cands.emplace_back(&key, &script);
    // Exact paths first, then longer prefixes; a named method before "*".
    std::stable_sort(cands.begin(), cands.end(), [](const auto& a, const auto& b) {
      bool pa = is_prefix(a.first->second), pb = is_prefix(b.first->second);
      if (pa != pb) return !pa;
      if (a.first->second.size() != b.first->second.size()) return a.first->second.size() > b.first->second.size();
      return (a.first->first != "*") > (b.first->first != "*");
    });
    for (auto& [key, s] : cands) {
      // A script whose queue is used up and that has nothing else falls through to the next
      // candidate. One enqueued reply can thus override a broader fixed reply for a single
      // request.
      if (!s->queue.empty()) {
        Reply r = std::move(s->queue.front());
        s->queue.pop_front();
        return r;
      }
      if (s->handler) return s->handler;
      if (s->fixed) return *s->fixed;
    }
    return fallback;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    Recorded rec;
    rec.method = req.method;
    rec.path = req.path;
    auto q = req.target.find('?');
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.params) rec.params.emplace(k, v);
    for (const auto& [k, v] : req.headers) rec.headers.emplace(lower(k), v);
    rec.body = req.body;
    rec.remote_port = req.remote_port;
    for (const auto& [name, f] : req.files) rec.parts.push_back({f.name, f.filename, f.content_type, f.content});

    std::variant<Reply, Handler> chosen;
    {
      std::lock_guard lk(mu);
      log.push_back(rec);
      chosen = pick(rec);
    }
    cv.notify_all();

    Reply r;
    if (auto* h = std::get_if<Handler>(&chosen)) {
      try {
        r = (*h)(rec);
      } catch (const std::exception& e) {
        r = text(std::string("fake handler threw: ") + e.what(), 500);
      }
    } else {
      r = std::get<Reply>(chosen);
    }

    if (r.delay.count() > 0) {
      std::unique_lock lk(mu);
      cv.wait_for(lk, r.delay, [&] { return stopping; });
    }
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k.c_str(), v);
    if (r.cut_mid_body) {
      auto body = std::make_shared<std::string>(r.body);
      res.set_content_provider(2 * body->size() + 1, r.content_type,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write(body->data(), body->size());
                                 return false;  // stops the transfer: the connection closes
                               });
      return;
    }
    res.set_content(r.body, r.content_type.c_str());
  }

  // Reads the log without locking: the caller must hold `mu`, as the wait_for() predicate does.
  std::size_t count_matching(const std::string& method, const std::string& path) const {
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [&](const Recorded& r) {
      return method_matches(method, r.method) && path_matches(path, r.path);
    }));
  }
};

FakeServer::FakeServer(int port, int keep_alive_s) : m(std::make_unique<Impl>()) {
  auto& svr = m->svr;
  // Room for slow (delayed) replies and idle keep-alive connections at once.
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  if (keep_alive_s > 0) {
    svr.set_keep_alive_timeout(keep_alive_s);
    svr.set_keep_alive_max_count(100000);
  } else {
    // One request per connection, answered with "Connection: close". A zero idle time would
    // also apply to a new connection's first request, which the library then drops unanswered
    // when it is not in within 10 ms: on a loaded machine, a reply that "came back empty".
    svr.set_keep_alive_timeout(10);
    svr.set_keep_alive_max_count(1);
  }
  svr.set_payload_max_length(256u << 20);
  // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would let two
  // servers share a port.
  svr.set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Answers leave at once, as a real server's do: otherwise a kept-alive connection
    // waits on the client's delayed acknowledgement for every answer.
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    m->listen_fd = sock;
  });
  auto h = [this](const httplib::Request& req, httplib::Response& res) { m->handle(req, res); };
  svr.Get(".*", h);
  svr.Post(".*", h);
  svr.Put(".*", h);
  svr.Patch(".*", h);
  svr.Delete(".*", h);
  svr.Options(".*", h);

  if (port == 0) {
    m->port = svr.bind_to_any_port("127.0.0.1");
    if (m->port <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  } else {
    if (!svr.bind_to_port("127.0.0.1", port)) throw std::runtime_error("fake server: cannot bind port " + std::to_string(port));
    m->port = port;
  }
  // The compiled-in backlog of 5 stalls bursts of parallel clients.
  if (m->listen_fd >= 0) ::listen(m->listen_fd, 512);
  m->thread = std::thread([this] { m->svr.listen_after_bind(); });
  // stop() is a no-op until the loop runs, so do not hand out the object before that.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!svr.is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!svr.is_running()) {
    stop();
    throw std::runtime_error("fake server: listen loop did not start");
  }
}

FakeServer::~FakeServer() { stop(); }

// The flag is set under `mu` so that a delayed reply cannot miss it between testing and sleeping.
// It must come before the join, which waits for replies still in progress. A second call finds
// nothing to join. The flag is never cleared, so a stopped server stays stopped.
void FakeServer::stop() {
  if (!m) return;
  {
    std::lock_guard lk(m->mu);
    m->stopping = true;
  }
  m->cv.notify_all();
  m->svr.stop();
  if (m->thread.joinable()) m->thread.join();
}

int FakeServer::port() const { return m->port; }

std::string FakeServer::base_url() const { return "http://127.0.0.1:" + std::to_string(m->port); }

void FakeServer::reply(const std::string& method, const std::string& path, Reply r) {
  std::lock_guard lk(m->mu);
  auto& s = m->scripts[{method, path}];
  // Replies already queued for this pair stay and are still used up first.
  s.fixed = std::move(r);
  s.handler = nullptr;
}

void FakeServer::enqueue(const std::string& method, const std::string& path, Reply r) {
  std::lock_guard lk(m->mu);
  m->scripts[{method, path}].queue.push_back(std::move(r));
}

void FakeServer::on(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lk(m->mu);
  auto& s = m->scripts[{method, path}];
  s.handler = std::move(h);
  s.fixed.reset();
}

void FakeServer::set_default(Reply r) {
  std::lock_guard lk(m->mu);
  m->fallback = std::move(r);
}

std::vector<Recorded> FakeServer::requests() const {
  std::lock_guard lk(m->mu);
  return m->log;
}

std::vector<Recorded> FakeServer::requests(const std::string& method, const std::string& path) const {
  std::lock_guard lk(m->mu);
  std::vector<Recorded> out;
  for (const auto& r : m->log)
    if (method_matches(method, r.method) && path_matches(path, r.path)) out.push_back(r);
  return out;
}

std::size_t FakeServer::count() const {
  std::lock_guard lk(m->mu);
  return m->log.size();
}

bool FakeServer::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(m->mu);
  // The predicate is tested before sleeping, so requests already in the log count at once. clear()
  // starts the count again from zero.
  return m->cv.wait_for(lk, timeout, [&] { return m->log.size() >= n; });
}

bool FakeServer::wait_for(const std::string& method, const std::string& path, std::size_t n,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lk(m->mu);
  return m->cv.wait_for(lk, timeout, [&] { return m->count_matching(method, path) >= n; });
}

void FakeServer::clear() {
  std::lock_guard lk(m->mu);
  m->log.clear();
}

void FakeServer::reset() {
  std::lock_guard lk(m->mu);
  m->log.clear();
  m->scripts.clear();
  // Repeats the initial value of `fallback`; change both together.
  m->fallback = json(R"({"error":"not scripted"})", 404);
}

}  // namespace fakes
