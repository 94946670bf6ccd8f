// The HTTP server: the only file that sees RESTinio. Connections live on a small event
// loop; each request becomes a plain web::Request that a worker thread hands to the
// frame, so hashing, SQLite and outside calls never hold the loop. A guard in front of
// the parser refuses oversized or malformed requests with a 4xx of their own, and slow
// headers with 408, before any of it reaches the library's buffers.
#include <http_parser.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <restinio/all.hpp>
#include <restinio/helpers/file_upload.hpp>
#include <restinio/helpers/multipart_body.hpp>

#include "app/config.h"
#include "core/log.h"
#include "core/text.h"
#include "core/work_queue.h"
#include "web/server.h"

namespace web {
namespace {

// ---------------------------------------------------------------- limits

constexpr size_t k_max_url = 16 * 1024;
// Longer than any route's path: a path this long is unknown, whatever follows.
constexpr size_t k_max_route_path = 2048;
constexpr size_t k_max_field_name = 1024;
constexpr size_t k_max_field_value = 16 * 1024;
constexpr size_t k_max_fields = 100;
constexpr size_t k_max_header_bytes = 64 * 1024;
constexpr auto k_header_deadline = std::chrono::seconds(10);
// Whole request (body included) and keep-alive idle time.
constexpr auto k_request_deadline = std::chrono::seconds(60);
// Handlers may wait on an outside service (a local model answers in up to 180 s).
constexpr auto k_handler_deadline = std::chrono::seconds(300);
constexpr auto k_write_deadline = std::chrono::seconds(60);
constexpr auto k_stop_grace = std::chrono::milliseconds(2000);
// An event stream whose client stops reading is dropped past this much unsent data.
constexpr size_t k_max_stream_backlog = 1 << 20;

std::string reason_phrase(int status) {
  static const std::map<int, const char*> k_reasons{
      {200, "OK"},          {201, "Created"},          {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"},      {303, "See Other"},
      {304, "Not Modified"}, {400, "Bad Request"},     {401, "Unauthorized"},
      {403, "Forbidden"},   {404, "Not Found"},        {405, "Method Not Allowed"},
      {408, "Request Timeout"}, {409, "Conflict"},     {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  auto it = k_reasons.find(status);
  return it == k_reasons.end() ? "Status" : it->second;
}

// ---------------------------------------------------------------- body budget

// Bodies above the small size share this much memory while in flight (read, queued or
// being handled); past it a new one is turned away with 503, so that a burst of large
// bodies, signed in or not, cannot take the machine's memory.
constexpr uint64_t k_body_budget = 256ull << 20;
constexpr int k_retry_after_s = 10;

std::atomic<uint64_t> g_body_bytes{0};

// A large body's share of the budget, given back when the last holder lets go.
class BodyShare {
 public:
  BodyShare() = default;
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;
  ~BodyShare() { g_body_bytes.fetch_sub(m_bytes); }
  // Takes `n` more bytes; false (nothing taken) when the budget cannot hold them.
  bool grow(uint64_t n) {
    uint64_t used = g_body_bytes.load();
    do {
      if (used + n > k_body_budget) return false;
    } while (!g_body_bytes.compare_exchange_weak(used, used + n));
    m_bytes += n;
    return true;
  }

 private:
  uint64_t m_bytes = 0;
};
using SharePtr = std::shared_ptr<BodyShare>;

// A request's share travels from the connection's guard, which sees the body arrive, to
// the worker that handles it, by the connection's remote end (one per open connection;
// several when requests are pipelined, in order).
class ShareHandoff {
 public:
  void put(const asio::ip::tcp::endpoint& peer, SharePtr share) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_waiting[peer].push_back(std::move(share));
  }
  // The oldest share waiting for this connection, or none for a small body.
  SharePtr take(const asio::ip::tcp::endpoint& peer) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_waiting.find(peer);
    if (it == m_waiting.end()) return nullptr;
    SharePtr out = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) m_waiting.erase(it);
    return out;
  }
  // A closed connection's shares that no request took.
  void forget(const asio::ip::tcp::endpoint& peer) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_waiting.erase(peer);
  }

 private:
  std::mutex m_mu;
  std::map<asio::ip::tcp::endpoint, std::deque<SharePtr>> m_waiting;
};

ShareHandoff& handoff() {
  static auto* h = new ShareHandoff();  // outlives every connection, even at exit
  return *h;
}

// ---------------------------------------------------------------- request guard

class RequestGuard;

// The open connections by their remote end, so that an answer (an event stream) can cut
// its own connection at once.
class Connections {
 public:
  void add(const asio::ip::tcp::endpoint& peer, std::weak_ptr<RequestGuard> guard) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_open[peer] = std::move(guard);
  }
  void remove(const asio::ip::tcp::endpoint& peer, const RequestGuard* guard) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_open.find(peer);
    if (it == m_open.end()) return;
    auto known = it->second.lock();
    if (!known || known.get() == guard) m_open.erase(it);
  }
  std::weak_ptr<RequestGuard> find(const asio::ip::tcp::endpoint& peer) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_open.find(peer);
    return it == m_open.end() ? std::weak_ptr<RequestGuard>() : it->second;
  }

 private:
  std::mutex m_mu;
  std::map<asio::ip::tcp::endpoint, std::weak_ptr<RequestGuard>> m_open;
};

Connections& connections() {
  static auto* c = new Connections();  // outlives every connection, even at exit
  return *c;
}

// Parses the same bytes the library will, only to enforce our limits: it keeps no
// request data beyond the start of the path (to answer JSON on /api/).
class RequestGuard : public std::enable_shared_from_this<RequestGuard> {
 public:
  RequestGuard(asio::io_context& io, int fd, asio::ip::tcp::endpoint peer) : m_timer(io), m_fd(fd), m_peer(peer) {
    http_parser_init(&m_parser, HTTP_REQUEST);
    m_parser.data = this;
    http_parser_settings_init(&m_settings);
    m_settings.on_message_begin = [](http_parser* p) { return self(p)->on_begin(); };
    m_settings.on_url = [](http_parser* p, const char* at, size_t n) { return self(p)->on_url(at, n); };
    m_settings.on_header_field = [](http_parser* p, const char*, size_t n) { return self(p)->on_field(n); };
    m_settings.on_header_value = [](http_parser* p, const char*, size_t n) { return self(p)->on_value(n); };
    m_settings.on_headers_complete = [](http_parser* p) { return self(p)->on_headers_done(); };
    m_settings.on_body = [](http_parser* p, const char*, size_t n) { return self(p)->on_body(n); };
    m_settings.on_message_complete = [](http_parser* p) { return self(p)->on_complete(); };
  }

  // Runs before the library sees `n` new bytes; false when the request was refused
  // (the answer is written and the connection shut).
  bool feed(const char* data, size_t n) {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_refused) return false;
    m_seen_any = true;
    size_t used = http_parser_execute(&m_parser, &m_settings, data, n);
    if (m_refusal) {
      refuse_locked(m_refusal);
      return false;
    }
    if (HTTP_PARSER_ERRNO(&m_parser) != HPE_OK || used != n) {
      refuse_locked(400);
      return false;
    }
    if (m_in_headers && std::chrono::steady_clock::now() - m_message_start > k_header_deadline) {
      refuse_locked(408);
      return false;
    }
    return true;
  }

  // A fresh connection must start its headers on time as well.
  void connection_started() {
    connections().add(m_peer, weak_from_this());
    std::lock_guard<std::mutex> lock(m_mu);
    if (!m_seen_any && !m_armed) arm_locked();
  }

  // Cuts the connection now, whatever its answer still has to write: the pending write
  // fails and the library closes the socket.
  void abort() {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
  }

  void detach() {
    connections().remove(m_peer, this);
    std::lock_guard<std::mutex> lock(m_mu);
    m_fd = -1;
    m_timer.cancel();
    m_share.reset();
    handoff().forget(m_peer);
  }

 private:
  static RequestGuard* self(http_parser* p) { return static_cast<RequestGuard*>(p->data); }

  void arm_locked() {
    m_armed = true;
    m_message_start = std::chrono::steady_clock::now();
    m_timer.expires_after(k_header_deadline);
    std::weak_ptr<RequestGuard> weak = weak_from_this();
    m_timer.async_wait([weak](const asio::error_code& ec) {
      if (ec) return;
      if (auto g = weak.lock()) {
        std::lock_guard<std::mutex> lock(g->m_mu);
        if (g->m_armed && !g->m_refused) g->refuse_locked(408);
      }
    });
  }

  int on_begin() {
    m_url.clear();
    m_path.clear();
    m_path_done = false;
    m_share.reset();
    m_shared = 0;
    m_limit = static_cast<uint64_t>(crm_app::k_max_body_bytes);
    m_url_len = 0;
    m_fields = 0;
    m_header_bytes = 0;
    m_body_bytes = 0;
    m_in_headers = true;
    if (!m_armed) arm_locked();
    return 0;
  }
  int on_url(const char* at, size_t n) {
    m_header_bytes += n;
    m_url_len += n;
    if (m_url_len > k_max_url) return fail(414);
    if (m_url.size() < 64) m_url.append(at, std::min(n, 64 - m_url.size()));
    // The path alone (no query), as far as a route's can go.
    for (size_t i = 0; i < n && !m_path_done; ++i) {
      if (at[i] == '?' || m_path.size() >= k_max_route_path) m_path_done = true;
      else m_path.push_back(at[i]);
    }
    return 0;
  }
  int on_field(size_t n) {
    // A field name arrives in pieces; a new field starts after a value.
    if (m_last_was_value || m_fields == 0) {
      if (++m_fields > k_max_fields) return fail(431);
      m_field_len = 0;
      m_value_len = 0;
    }
    m_last_was_value = false;
    m_field_len += n;
    m_header_bytes += n;
    if (m_field_len > k_max_field_name || m_header_bytes > k_max_header_bytes) return fail(431);
    return 0;
  }
  int on_value(size_t n) {
    m_last_was_value = true;
    m_value_len += n;
    m_header_bytes += n;
    if (m_value_len > k_max_field_value || m_header_bytes > k_max_header_bytes) return fail(431);
    return 0;
  }
  int on_headers_done() {
    m_in_headers = false;
    m_armed = false;
    m_last_was_value = false;
    m_timer.cancel();
    // Announced too large for where it goes: refused before a byte of it is read. A
    // large body announced takes its share of the budget now, so that sixteen of them
    // arriving together never all get read.
    m_limit = static_cast<uint64_t>(
        web::body_limit(http_method_str(static_cast<http_method>(m_parser.method)), m_path));
    if (m_parser.content_length == ULLONG_MAX) return 0;
    if (m_parser.content_length > m_limit) return fail(413);
    return take_share(m_parser.content_length) ? 0 : fail(503);
  }
  int on_body(size_t n) {
    m_body_bytes += n;
    if (m_body_bytes > m_limit) return fail(413);
    // A body without a length (chunked) takes its share as it grows.
    if (m_parser.content_length == ULLONG_MAX && !take_share(m_body_bytes)) return fail(503);
    return 0;
  }
  int on_complete() {
    if (m_share) handoff().put(m_peer, std::move(m_share));
    m_share.reset();
    return 0;
  }
  // Holds `total` bytes of the budget for the message, when it is larger than a small body.
  bool take_share(uint64_t total) {
    if (total <= static_cast<uint64_t>(web::k_small_body_bytes)) return true;
    if (!m_share) m_share = std::make_shared<BodyShare>();
    if (total <= m_shared) return true;
    if (!m_share->grow(total - m_shared)) return false;
    m_shared = total;
    return true;
  }
  int fail(int status) {
    m_refusal = status;
    return -1;
  }

  void refuse_locked(int status) {
    m_refused = true;
    m_armed = false;
    m_timer.cancel();
    if (m_fd < 0) return;
    const bool api = core::starts_with(m_url, "/api/");
    std::string body;
    if (status == 413 && m_limit < static_cast<uint64_t>(crm_app::k_max_body_bytes)) {
      body = api ? R"({"error": "Pedido grande demais para este endereço."})" : "Pedido grande demais para este endereço.";
    } else if (status == 413) {
      body = api ? R"({"error": "Arquivo ou pedido grande demais (máximo 64 MB)."})"
                 : "Pedido grande demais (máximo 64 MB).";
    } else if (status == 503) {
      body = api ? R"({"error": "O servidor está recebendo muitos arquivos agora. Tente novamente em instantes."})"
                 : "O servidor está recebendo muitos arquivos agora. Tente novamente em instantes.";
    } else if (status == 408) {
      body = api ? R"({"error": "O pedido demorou demais para chegar. Tente novamente."})"
                 : "O pedido demorou demais para chegar. Tente novamente.";
    } else if (status == 414 || status == 431) {
      body = api ? R"({"error": "Endereço ou cabeçalhos longos demais."})" : "Endereço ou cabeçalhos longos demais.";
    } else {
      body = api ? R"({"error": "Pedido inválido."})" : "Pedido inválido.";
    }
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
    out += std::string("Content-Type: ") + (api ? "application/json" : "text/plain; charset=utf-8") + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
    if (status == 503) out += "Retry-After: " + std::to_string(k_retry_after_s) + "\r\n";
    for (const auto& [k, v] : security_headers()) out += k + ": " + v + "\r\n";
    out += "\r\n" + body;
    // Best effort: a small answer fits the socket's buffer; a client that does not
    // read it loses it.
    ::send(m_fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(m_fd, SHUT_RDWR);
  }

  std::mutex m_mu;
  asio::steady_timer m_timer;
  int m_fd;
  asio::ip::tcp::endpoint m_peer;
  std::string m_path;  // the escaped path, without the query
  bool m_path_done = false;
  uint64_t m_limit = static_cast<uint64_t>(crm_app::k_max_body_bytes);
  SharePtr m_share;     // the message's share of the body budget, until it is handed off
  uint64_t m_shared = 0;
  http_parser m_parser{};
  http_parser_settings m_settings{};
  std::string m_url;  // the start of the path only
  size_t m_url_len = 0;
  size_t m_fields = 0, m_field_len = 0, m_value_len = 0, m_header_bytes = 0;
  uint64_t m_body_bytes = 0;
  bool m_last_was_value = false;
  bool m_in_headers = false;
  bool m_seen_any = false;
  bool m_armed = false;
  bool m_refused = false;
  int m_refusal = 0;
  std::chrono::steady_clock::time_point m_message_start{};
};

// The library's socket, with the guard reading every byte first. Shaped like the
// library's own TLS socket adapter.
class GuardedSocket {
 public:
  using socket_t = asio::ip::tcp::socket;
  using executor_type = restinio::default_asio_executor;

  explicit GuardedSocket(asio::io_context& io) : m_io(&io), m_socket(io) {}
  GuardedSocket(GuardedSocket&&) = default;
  GuardedSocket& operator=(GuardedSocket&&) = default;
  GuardedSocket(const GuardedSocket&) = delete;
  GuardedSocket& operator=(const GuardedSocket&) = delete;
  ~GuardedSocket() {
    if (m_guard) m_guard->detach();
  }

  void swap(GuardedSocket& other) {
    std::swap(m_io, other.m_io);
    std::swap(m_socket, other.m_socket);
    std::swap(m_guard, other.m_guard);
  }

  socket_t& lowest_layer() { return m_socket; }
  const socket_t& lowest_layer() const { return m_socket; }
  auto get_executor() { return m_socket.get_executor(); }
  auto remote_endpoint() const { return m_socket.remote_endpoint(); }
  auto is_open() const { return m_socket.is_open(); }
  template <typename... Args>
  void cancel(Args&&... args) {
    m_socket.cancel(std::forward<Args>(args)...);
  }
  template <typename... Args>
  void shutdown(Args&&... args) {
    m_socket.shutdown(std::forward<Args>(args)...);
  }
  template <typename... Args>
  void close(Args&&... args) {
    if (m_guard) m_guard->detach();
    m_socket.close(std::forward<Args>(args)...);
  }
  template <typename... Args>
  auto async_write_some(Args&&... args) {
    return m_socket.async_write_some(std::forward<Args>(args)...);
  }

  template <typename Buffer, typename Handler>
  void async_read_some(const Buffer& buffer, Handler&& handler) {
    if (!m_guard) {
      asio::error_code ec;
      m_guard = std::make_shared<RequestGuard>(*m_io, m_socket.native_handle(), m_socket.remote_endpoint(ec));
      m_guard->connection_started();
    }
    // Keep the library's strand: the completion must run where it asked.
    auto ex = asio::get_associated_executor(handler, m_socket.get_executor());
    m_socket.async_read_some(
        buffer, asio::bind_executor(ex, [guard = m_guard, buffer, h = std::forward<Handler>(handler)](
                                            const asio::error_code& ec, std::size_t n) mutable {
          if (!ec && n > 0 && !guard->feed(static_cast<const char*>(buffer.data()), n)) {
            h(asio::error::make_error_code(asio::error::eof), 0);
            return;
          }
          h(ec, n);
        }));
  }

 private:
  asio::io_context* m_io;
  socket_t m_socket;  // a moved-from socket stays usable: the acceptor reuses it
  std::shared_ptr<RequestGuard> m_guard;
};

// What the library asks of a plain (non-TLS) socket, found by argument lookup.
template <typename Connection, typename StartRead, typename Failed>
void prepare_connection_and_start_read(GuardedSocket&, Connection&, StartRead start_read, Failed) {
  start_read();
}
inline restinio::tls_socket_t* make_tls_socket_pointer_for_state_listener(GuardedSocket&) noexcept { return nullptr; }

// ---------------------------------------------------------------- per-address cap

// Counts open connections per client address; a trusted proxy carries many clients
// and is never capped.
class AddressLimiter {
 public:
  AddressLimiter(int cap, const std::vector<std::string>& uncapped) : m_cap(cap) {
    for (const auto& a : uncapped) {
      asio::error_code ec;
      auto addr = asio::ip::make_address(core::trim(a), ec);
      if (!ec) m_uncapped.push_back(addr);
    }
  }
  restinio::ip_blocker::inspection_result_t inspect(const restinio::ip_blocker::incoming_info_t& info) noexcept {
    if (m_cap <= 0) return restinio::ip_blocker::allow();
    try {
      auto addr = plain(info.remote_endpoint().address());
      if (std::find(m_uncapped.begin(), m_uncapped.end(), addr) != m_uncapped.end())
        return restinio::ip_blocker::allow();
      std::lock_guard<std::mutex> lock(m_mu);
      auto& n = m_open[addr];
      if (n >= m_cap) return restinio::ip_blocker::deny();
      ++n;
      return restinio::ip_blocker::allow();
    } catch (...) {
      return restinio::ip_blocker::deny();
    }
  }
  void state_changed(const restinio::connection_state::notice_t& notice) noexcept {
    if (m_cap <= 0) return;
    const auto cause = notice.cause();
    if (!restinio::get_if<restinio::connection_state::closed_t>(&cause)) return;
    try {
      std::lock_guard<std::mutex> lock(m_mu);
      auto it = m_open.find(plain(notice.remote_endpoint().address()));
      if (it != m_open.end() && --it->second <= 0) m_open.erase(it);
    } catch (...) {
    }
  }

 private:
  static asio::ip::address plain(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
  }
  int m_cap;
  std::vector<asio::ip::address> m_uncapped;
  std::mutex m_mu;
  std::map<asio::ip::address, int> m_open;
};

struct Traits : restinio::traits_t<restinio::asio_timer_manager_t, restinio::null_logger_t,
                                   restinio::default_request_handler_t, restinio::default_strand_t, GuardedSocket> {
  static constexpr bool use_connection_count_limiter = true;
  using ip_blocker_t = AddressLimiter;
  using connection_state_listener_t = AddressLimiter;
};

using ChunkedResponse = restinio::response_builder_t<restinio::chunked_output_t>;

// ---------------------------------------------------------------- memory after a burst

// The allocator keeps what a burst of answers freed (returning it after every answer is
// slow); a second after the workers fall quiet, it goes back to the system.
class QuietTrim {
 public:
  QuietTrim() : m_thread([this] { run(); }) {}
  ~QuietTrim() { stop(); }
  QuietTrim(const QuietTrim&) = delete;
  QuietTrim& operator=(const QuietTrim&) = delete;

  void begin() { m_in_flight.fetch_add(1, std::memory_order_relaxed); }
  void end() {
    m_ended.fetch_add(1, std::memory_order_relaxed);
    m_in_flight.fetch_sub(1, std::memory_order_relaxed);
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(m_mu);
      if (m_stopping) return;
      m_stopping = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(m_mu);
    unsigned long long seen = 0;
    bool dirty = false;
    while (!m_stopping) {
      m_cv.wait_for(lock, std::chrono::seconds(1));
      if (m_stopping) return;
      const unsigned long long ended = m_ended.load(std::memory_order_relaxed);
      if (m_in_flight.load(std::memory_order_relaxed) > 0 || ended != seen) {
        seen = ended;
        dirty = true;
        continue;  // still busy within the last second
      }
      if (!dirty) continue;
      dirty = false;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  }

  std::atomic<long long> m_in_flight{0};
  std::atomic<unsigned long long> m_ended{0};
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_stopping = false;
  std::thread m_thread;
};

// ---------------------------------------------------------------- event streams

class Stream : public EventStream, public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<ChunkedResponse> builder, std::weak_ptr<RequestGuard> connection)
      : m_builder(std::move(builder)), m_connection(std::move(connection)) {}

  bool send(std::string chunk) override {
    std::lock_guard<std::recursive_mutex> lock(m_mu);
    if (!m_builder) return false;
    if (m_backlog > k_max_stream_backlog) {
      close_locked();
      return false;
    }
    const size_t size = chunk.size();
    m_backlog += size;
    ++m_unsent;
    try {
      std::weak_ptr<Stream> weak = weak_from_this();
      m_builder->append_chunk(std::move(chunk));
      m_builder->flush([weak, size](const asio::error_code& ec) {
        if (auto s = weak.lock()) {
          std::lock_guard<std::recursive_mutex> l(s->m_mu);
          s->m_backlog -= std::min(s->m_backlog, size);
          if (s->m_unsent > 0) --s->m_unsent;
          if (ec) s->m_builder.reset();
        }
      });
      return true;
    } catch (const std::exception&) {
      m_builder.reset();
      return false;
    }
  }

  bool is_open() const override {
    std::lock_guard<std::recursive_mutex> lock(m_mu);
    return m_builder != nullptr;
  }

  void close() override {
    std::lock_guard<std::recursive_mutex> lock(m_mu);
    close_locked();
  }

  size_t unsent() const override {
    std::lock_guard<std::recursive_mutex> lock(m_mu);
    return m_unsent;
  }

 private:
  // A client that has read everything gets the end of the answer; one that is behind is
  // cut at once, since its backlog would wait for a window it does not open.
  void close_locked() {
    if (!m_builder) return;
    if (m_unsent > 0) {
      if (auto c = m_connection.lock()) c->abort();
    } else {
      try {
        m_builder->done();
      } catch (const std::exception&) {
      }
    }
    m_builder.reset();
  }

  mutable std::recursive_mutex m_mu;
  std::shared_ptr<ChunkedResponse> m_builder;
  std::weak_ptr<RequestGuard> m_connection;
  size_t m_backlog = 0;
  size_t m_unsent = 0;
};

// ---------------------------------------------------------------- request conversion

std::string header_text(restinio::string_view_t v) { return std::string(v.data(), v.size()); }

// Decodes %XX escapes, and "+" as a blank when `plus_is_blank` (forms and query
// strings, not paths). The library's own decoder refuses any byte that is not UTF-8,
// and then a route could not say which field is wrong; here the bytes pass as they are
// and the routes check them. False on a broken escape.
bool percent_decode(restinio::string_view_t raw, bool plus_is_blank, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else if (c != '%') {
      out.push_back(c);
    } else if (i + 2 < raw.size() && hex(raw[i + 1]) >= 0 && hex(raw[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(raw[i + 1]) * 16 + hex(raw[i + 2])));
      i += 2;
    } else {
      return false;
    }
  }
  return true;
}

// Query strings and url-encoded bodies: the first of repeated keys wins; a pair with
// a broken escape is dropped.
void parse_pairs(restinio::string_view_t text, std::map<std::string, std::string>& out,
                 std::vector<std::pair<std::string, std::string>>* all = nullptr) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == restinio::string_view_t::npos) amp = text.size();
    auto pair = text.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string k, v;
    if (!percent_decode(pair.substr(0, eq), true, k)) continue;
    if (eq != restinio::string_view_t::npos && !percent_decode(pair.substr(eq + 1), true, v)) continue;
    if (all) all->emplace_back(k, v);
    out.emplace(std::move(k), std::move(v));  // emplace keeps the first
  }
}

void parse_multipart(const restinio::request_t& rh, const std::string& body, Request& req) {
  namespace mb = restinio::multipart_body;
  namespace hfp = restinio::http_field_parsers;
  auto boundary = mb::detect_boundary_for_multipart_body(rh, "multipart", "form-data");
  if (!boundary) return;
  for (auto part_text : mb::split_multipart_body(body, *boundary)) {
    auto part = mb::try_parse_part(part_text);
    if (!part) continue;
    auto disposition = part->fields.opt_value_of(restinio::http_field::content_disposition);
    if (!disposition) continue;
    auto parsed = hfp::content_disposition_value_t::try_parse(*disposition);
    if (!parsed || parsed->value != "form-data") continue;
    auto name = hfp::find_first(parsed->parameters, "name");
    if (!name) continue;
    auto filename = hfp::find_first(parsed->parameters, "filename");
    std::string key = header_text(*name);
    if (!filename) {
      req.form_all.emplace_back(key, header_text(part->body));
      if (!req.form.count(key)) req.form.emplace(key, req.form_all.back().second);
      continue;
    }
    UploadedFile f;
    f.name = key;
    f.filename = header_text(*filename);
    if (auto ct = part->fields.opt_value_of(restinio::http_field::content_type)) f.content_type = header_text(*ct);
    f.content = header_text(part->body);
    req.files[key] = std::move(f);
  }
}

// The whole request as the frame sees it; false for an address that cannot be read.
bool to_request(const restinio::request_handle_t& rh, int port, Request& req) {
  const auto& h = rh->header();
  req.method = h.method().c_str();
  if (!percent_decode(h.path(), false, req.path)) return false;
  parse_pairs(h.query(), req.query);
  // A field sent on several lines is one list (a proxy may add its own
  // X-Forwarded-For line instead of appending to the client's).
  for (const auto& f : h) {
    std::string n = core::ascii_lower(f.name());
    auto it = req.headers.find(n);
    if (it == req.headers.end()) req.headers.emplace(std::move(n), f.value());
    else it->second += (n == "cookie" ? "; " : ", ") + f.value();
  }
  auto addr = rh->remote_endpoint().address();
  req.remote_addr = addr.is_v6() && addr.to_v6().is_v4_mapped() ? asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string()
                                                                 : addr.to_string();
  req.local_port = port;
  // The library is done with the body: take it rather than copy it.
  req.body = std::move(const_cast<std::string&>(rh->body()));
  const std::string ct = core::ascii_lower(req.header("content-type"));
  if (ct.find("application/x-www-form-urlencoded") != std::string::npos) {
    parse_pairs(req.body, req.form, &req.form_all);
  } else if (ct.find("multipart/form-data") != std::string::npos) {
    parse_multipart(*rh, req.body, req);
    // Every part is copied out; the raw body is not needed twice.
    std::string().swap(req.body);
  }
  return true;
}

template <typename Builder>
void add_headers(Builder& b, const Response& r, bool& close) {
  bool has_type = false;
  for (const auto& [k, v] : r.headers) {
    if (core::ascii_lower(k) == "connection") {
      if (core::ascii_lower(v) == "close") close = true;
      continue;
    }
    if (core::ascii_lower(k) == "content-type") has_type = true;
    b.append_header(k, v);
  }
  if (!has_type && !(r.body.empty() && (r.status == 204 || r.status == 304 || r.status == 302)))
    b.append_header(restinio::http_field::content_type, r.content_type);
}

restinio::http_status_line_t status_line(int status) {
  return restinio::http_status_line_t{restinio::http_status_code_t{static_cast<std::uint16_t>(status)},
                                      reason_phrase(status)};
}

void send_plain(const restinio::request_handle_t& rh, int status, const std::string& text) {
  Response r = Response::text(text, status);
  for (const auto& h : security_headers()) r.headers.push_back(h);
  auto b = rh->create_response(status_line(status));
  bool close = false;
  add_headers(b, r, close);
  b.connection_close();
  b.set_body(r.body);
  b.done();
}

// ---------------------------------------------------------------- the server

class RestinioServer final : public Server {
 public:
  explicit RestinioServer(const ServeOptions& o) : m_options(o) {}
  ~RestinioServer() override { stop(); }

  bool start() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    int workers = m_options.workers > 0 ? m_options.workers : static_cast<int>(std::max(4u, cores));
    int loops = m_options.loop_threads > 0 ? m_options.loop_threads
                                           : static_cast<int>(std::clamp(cores / 4, 1u, 4u));
    // Each connection has one request in flight at most: twice the connections never
    // refuses one in practice, and bounds the queue if it ever should.
    m_pool = std::make_unique<core::WorkQueue>("crm_app", static_cast<size_t>(workers),
                                               2 * static_cast<size_t>(std::max(16, m_options.max_connections)));
    m_trim = std::make_unique<QuietTrim>();
    // Routes that wait on outside services get threads of their own, bounded: a hung
    // gateway fills this pool, never the workers.
    m_outside = std::make_unique<core::WorkQueue>("fora", static_cast<size_t>(std::max(8, 2 * workers)), 512);
    m_limiter = std::make_shared<AddressLimiter>(m_options.max_connections_per_address, m_options.uncapped_addresses);

    auto settings = restinio::server_settings_t<Traits>{};
    settings.address(m_options.host)
        .port(static_cast<std::uint16_t>(m_options.port))
        .request_handler([this](restinio::request_handle_t rh) { return on_request(std::move(rh)); })
        .read_next_http_message_timelimit(k_request_deadline)
        .write_http_response_timelimit(k_write_deadline)
        .handle_request_timeout(k_handler_deadline)
        .max_parallel_connections(static_cast<std::size_t>(std::max(16, m_options.max_connections)))
        .ip_blocker(m_limiter)
        .connection_state_listener(m_limiter)
        .buffer_size(16 * 1024)
        .incoming_http_msg_limits(restinio::incoming_http_msg_limits_t{}
                                      .max_url_size(k_max_url)
                                      .max_field_name_size(k_max_field_name)
                                      .max_field_value_size(k_max_field_value)
                                      .max_field_count(k_max_fields)
                                      .max_body_size(static_cast<std::size_t>(crm_app::k_max_body_bytes)))
        .socket_options_setter([](restinio::socket_options_t& opts) {
          // Without it every answer after the first on a connection waits for the
          // client's delayed acknowledgement (about 40 ms).
          opts.set_option(asio::ip::tcp::no_delay{true});
        })
        .acceptor_post_bind_hook([this](asio::ip::tcp::acceptor& a) { m_port = a.local_endpoint().port(); });
    try {
      m_server = restinio::run_async(restinio::external_io_context(*m_io), std::move(settings),
                                     static_cast<std::size_t>(loops));
    } catch (const std::exception& e) {
      core::log_err("[crm_app] não foi possível escutar em " + m_options.host + ":" + std::to_string(m_options.port) +
                    " (porta em uso ou endereço inválido): " + e.what());
      m_pool->stop();
      m_outside->stop();
      m_trim->stop();
      return false;
    }
    return true;
  }

  int port() const override { return m_port; }

  void stop() override {
    std::lock_guard<std::mutex> lock(m_stop_mu);
    if (m_stopped) return;
    m_stopping = true;
    // Requests already taken finish (briefly); new ones are turned away meanwhile.
    if (m_pool) m_pool->wait_idle(k_stop_grace);
    if (m_outside) m_outside->wait_idle(std::chrono::duration_cast<std::chrono::milliseconds>(k_stop_grace));
    close_streams();
    // The loop is stopped as it stands, without the library's own close: that closes
    // the listening socket from one loop thread while another may be starting the next
    // accept on it (undefined behaviour, seen under the sanitizers). The process is
    // ending, or the caller is done with this server: nothing is accepted any more.
    if (m_server) {
      m_io->stop();
      m_server->wait();
    }
    if (m_pool) m_pool->stop();
    if (m_outside) m_outside->stop();
    if (m_trim) m_trim->stop();
    close_streams();
    // Every thread has ended. The library's server object and its loop are kept, not
    // destroyed: the server's destructor frees its connection counter before the loop
    // drops the handlers still waiting on sockets, and each of those would then touch
    // the freed counter.
    if (m_server) {
      static auto* stopped = new std::vector<restinio::running_server_handle_t<Traits>>();
      static auto* loops = new std::vector<std::unique_ptr<asio::io_context>>();
      stopped->push_back(std::move(m_server));
      loops->push_back(std::move(m_io));
    }
    m_stopped = true;
    m_stopped_cv.notify_all();
  }

  void wait() override {
    std::unique_lock<std::mutex> lock(m_stop_mu);
    m_stopped_cv.wait(lock, [this] { return m_stopped; });
  }

 private:
  restinio::request_handling_status_t on_request(restinio::request_handle_t rh) {
    // A large body's share of the budget goes with its job and is given back when the job,
    // which frees the body, is done.
    SharePtr share = handoff().take(rh->remote_endpoint());
    if (m_stopping) {
      send_plain(rh, 503, "O Brenvo está encerrando. Tente novamente em instantes.");
      return restinio::request_accepted();
    }
    // Static files come from memory and never wait on anything: no hand-off needed.
    auto path = rh->header().path();
    if (path.size() > 8 && path.substr(0, 8) == "/static/" && rh->header().method() == restinio::http_method_get()) {
      answer(rh);
      return restinio::request_accepted();
    }
    const std::string method = rh->header().method().c_str();
    if (web::calls_outside(method, std::string(path.data(), path.size()))) {
      auto job = [this, rh, share] { answer(rh); };
      if (!m_outside->post(std::move(job)))
        send_plain(rh, 503, "Serviços externos ocupados agora. Tente novamente em instantes.");
      return restinio::request_accepted();
    }
    m_trim->begin();
    auto job = [this, rh, share = std::move(share)] {
      struct Ended {
        QuietTrim& t;
        ~Ended() { t.end(); }
      } ended{*m_trim};
      answer(rh);
    };
    if (!m_pool->post(std::move(job))) {
      m_trim->end();
      send_plain(rh, 503, "O servidor está ocupado agora. Tente novamente em instantes.");
    }
    return restinio::request_accepted();
  }

  void answer(const restinio::request_handle_t& rh) {
    Request req;
    if (!to_request(rh, m_port, req)) {
      send_plain(rh, 400, "Endereço inválido.");
      return;
    }
    const bool head = req.method == "HEAD";
    Response out = m_options.handler ? m_options.handler(req) : handle(req);
    // The request's memory goes back before the answer is written.
    std::string().swap(req.body);
    req.form.clear();
    req.files.clear();

    bool close = false;
    if (out.on_stream) {
      auto builder = std::make_shared<ChunkedResponse>(rh->create_response<restinio::chunked_output_t>(status_line(out.status)));
      add_headers(*builder, out, close);
      auto stream = std::make_shared<Stream>(builder, connections().find(rh->remote_endpoint()));
      remember(stream);
      if (!out.body.empty()) stream->send(std::move(out.body));
      else {
        builder->flush();
      }
      out.on_stream(stream);
      return;
    }
    auto b = rh->create_response(status_line(out.status));
    add_headers(b, out, close);
    if (close) b.connection_close();
    const bool big = out.body.size() >= k_big_answer;
    if (!head) b.set_body(std::move(out.body));
    b.done();
    // Building a large page (a board) leaves megabytes of freed memory in the allocator
    // of the thread that built it; kept by every worker, that is most of the process.
    if (big) malloc_trim(0);
  }

  static constexpr size_t k_big_answer = 128 * 1024;

  void remember(const std::shared_ptr<Stream>& s) {
    std::lock_guard<std::mutex> lock(m_streams_mu);
    if (m_streams.size() > 64 && m_streams.size() >= 2 * m_live_after_prune) {
      m_streams.erase(std::remove_if(m_streams.begin(), m_streams.end(),
                                     [](const std::weak_ptr<Stream>& w) {
                                       auto p = w.lock();
                                       return !p || !p->is_open();
                                     }),
                      m_streams.end());
      m_live_after_prune = m_streams.size();
    }
    m_streams.push_back(s);
  }

  // Streams hold their connection: they must let go before the event loop ends.
  void close_streams() {
    std::vector<std::weak_ptr<Stream>> all;
    {
      std::lock_guard<std::mutex> lock(m_streams_mu);
      all.swap(m_streams);
    }
    for (auto& w : all)
      if (auto s = w.lock()) s->close();
  }

  ServeOptions m_options;
  std::atomic<int> m_port{0};
  std::atomic<bool> m_stopping{false};
  std::unique_ptr<core::WorkQueue> m_pool;
  std::unique_ptr<QuietTrim> m_trim;
  std::unique_ptr<core::WorkQueue> m_outside;
  std::shared_ptr<AddressLimiter> m_limiter;
  std::unique_ptr<asio::io_context> m_io = std::make_unique<asio::io_context>();
  restinio::running_server_handle_t<Traits> m_server;
  std::mutex m_streams_mu;
  std::vector<std::weak_ptr<Stream>> m_streams;
  size_t m_live_after_prune = 0;
  std::mutex m_stop_mu;
  std::condition_variable m_stopped_cv;
  bool m_stopped = false;
};

}  // namespace

std::unique_ptr<Server> serve(const ServeOptions& options) {
  static std::once_flag registered;
  if (!options.handler) std::call_once(registered, register_all_routes);
  auto s = std::make_unique<RestinioServer>(options);
  if (!s->start()) return nullptr;
  return s;
}

}  // namespace web
