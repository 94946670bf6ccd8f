// The HTTP server under load and hostile input: the real server on a free port, run in
// this process so that a test can open event streams on a route of its own; stopping
// under load is checked on the real executable.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.h"
#include "core/template.h"
#include "store/crm_db.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/support.h"
#include "web/server.h"

namespace {

using Clock = std::chrono::steady_clock;

// A raw client connection: the tests need to send broken and partial requests.
struct Conn {
  // -1 means not connected; the destructor closes any other value, so a Conn owns its socket.
  int fd = -1;
  explicit Conn(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  // The source gives up its descriptor, otherwise its destructor would close the socket under the
  // new owner. Vectors of Conn rely on this when they grow.
  Conn(Conn&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Conn(const Conn&) = delete;
  // One call may take only part of the data, so the loop goes on from `off`. MSG_NOSIGNAL turns a
  // connection closed by the peer into a false result; without it SIGPIPE would end the whole test
  // process.
  bool send(const std::string& s) const {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until `needle` arrives, the peer closes, or the time is up.
  std::string read_until(const std::string& needle, int timeout_ms) const {
    // Returns whatever arrived, even without the needle, so callers have to check the text. Bytes
    // received after the needle are in the result too and will not be seen by a later read.
    std::string got;
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[8192];
    while (got.find(needle) == std::string::npos) {
      // The time left shrinks with each pass, so a peer that trickles bytes cannot stretch the
      // wait beyond timeout_ms.
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // One whole answer with a Content-Length (empty on time-out or close).
  std::string read_response(int timeout_ms) const {
    std::string got = read_until("\r\n\r\n", timeout_ms);
    auto end = got.find("\r\n\r\n");
    auto cl = got.find("Content-Length: ");
    if (end == std::string::npos || cl == std::string::npos) return "";
    // The 4 is the blank line's "\r\n\r\n" and the 16 the length of "Content-Length: ". With the
    // headers ending at offset 200 and a length of 1000, the whole answer is 1204 bytes.
    size_t want = end + 4 + std::strtoul(got.c_str() + cl + 16, nullptr, 10);
    char buf[8192];
    while (got.size() < want) {
      pollfd p{fd, POLLIN, 0};
      // Unlike in read_until, the time-out starts again for each piece of the body.
      if (::poll(&p, 1, timeout_ms) <= 0) return "";
      // Never asks for more than this answer still lacks, so the body loop leaves the start of a
      // following answer in the socket.
      ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
      if (n <= 0) return "";
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
};

// The path goes in unescaped, which lets the tests send broken ones. HTTP/1.1 without a Connection
// header keeps the connection open for the next request.
std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Status of one whole exchange on a fresh connection (0: no answer).
int status_of(int port, const std::string& request, int timeout_ms = 5000) {
  Conn c(port);
  if (c.fd < 0 || !c.send(request)) return 0;
  std::string r = c.read_until("\r\n\r\n", timeout_ms);
  if (r.rfind("HTTP/1.1 ", 0) != 0) return 0;
  // The code starts after the 9 characters of "HTTP/1.1 ".
  return std::atoi(r.c_str() + 9);
}

// One server, database and home folder serve all tests of the suite, so connections and streams
// left by one test can still be there in the next.
class Server : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Thousands of sockets on both ends live in this one process.
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    // Raises the soft limit as far as the hard one allows, up to 65536: a hard limit of 4096 gives
    // 4096.
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 65536);
    setrlimit(RLIMIT_NOFILE, &rl);

    home = new ts::TempDir();
    crm_app::Config cfg;
    cfg.secret = std::string(64, 'a');
    crm_app::set_config(cfg);
    crm_app::load_app();
    store::set_db_path(home->file("server.db"));
    db::init();
    crm_db::init();
    crm_app::_init_extra_columns();
    web::set_resource_dir(BRENVO_BUILD_DIR);
    core::tpl::set_dir(std::string(BRENVO_BUILD_DIR) + "/templates");

    // Hands each opened stream to the tests, which then send events on it themselves. The lock is
    // needed because the handler runs while a test may be reading the list.
    web::route("GET", "/teste/stream", web::Gate::none, [](web::Request&) {
      return web::Response::stream(
          [](web::StreamPtr s) {
            std::lock_guard<std::mutex> lock(streams_mu);
            streams.push_back(std::move(s));
          },
          "data: connected\n\n");
    });
    web::ServeOptions o;
    // Port 0 lets the system pick a free one; the real number is read back from the server below.
    o.port = 0;
    o.max_connections = 20000;
    server = web::serve(o).release();
    ASSERT_NE(server, nullptr);
    port = server->port();
  }
  // The server stops before the home folder goes, since its database file lies in there.
  static void TearDownTestSuite() {
    if (server) server->stop();
    delete server;
    server = nullptr;
    delete home;
  }
  // Returns a copy and leaves the list as it is, so a caller has to remember the earlier size to
  // find its own streams. Sending then needs no lock.
  static std::vector<web::StreamPtr> take_streams() {
    std::lock_guard<std::mutex> lock(streams_mu);
    return streams;
  }

  static inline ts::TempDir* home = nullptr;
  static inline web::Server* server = nullptr;
  static inline int port = 0;
  static inline std::mutex streams_mu;
  static inline std::vector<web::StreamPtr> streams;
};

TEST_F(Server, KeepAliveAnswersOneAfterAnother) {
  Conn c(port);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(c.send(get(i % 2 ? "/static/css/app.css" : "/privacy")));
    std::string r = c.read_response(5000);
    // The status line must be the very first bytes: a body left partly unread by the previous
    // round would show up here.
    ASSERT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << "request " << i;
  }
}

TEST_F(Server, SlowAndSilentClientsHoldNothingAndTimeOut) {
  std::vector<Conn> slow;
  for (int i = 0; i < 2000; ++i) {
    Conn c(port);
    ASSERT_GE(c.fd, 0) << i;
    // The blank line that ends the headers is left out, so the server keeps waiting for more.
    ASSERT_TRUE(c.send("GET /privacy HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Devagar: 1\r\n"));
    slow.push_back(std::move(c));
  }
  EXPECT_EQ(status_of(port, get("/privacy")), 200) << "a fresh request answers while 2,000 trickle";
  // Headers have 10 s to arrive: the slow ones are then answered 408 and closed.
  std::string r = slow.front().read_until("\r\n\r\n", 15000);
  EXPECT_EQ(r.rfind("HTTP/1.1 408", 0), 0u) << r;
  EXPECT_NE(r.find("X-Frame-Options: DENY"), std::string::npos) << r;
  // The last client connected later than the first, so its own limit may run out a little later;
  // hence the extra wait.
  EXPECT_EQ(slow.back().read_until("\r\n\r\n", 5000).rfind("HTTP/1.1 408", 0), 0u);
}

TEST_F(Server, AThousandStreamsStayOpenAndEachGetsAnEvent) {
  const size_t before = take_streams().size();
  std::vector<Conn> clients;
  for (int i = 0; i < 1000; ++i) {
    Conn c(port);
    ASSERT_GE(c.fd, 0);
    ASSERT_TRUE(c.send(get("/teste/stream")));
    clients.push_back(std::move(c));
  }
  // Every client waits for its greeting before the list is copied, as the count below expects all
  // 1,000 streams to be registered.
  for (auto& c : clients) {
    std::string head = c.read_until("data: connected", 10000);
    ASSERT_NE(head.find("text/event-stream"), std::string::npos) << head;
  }
  EXPECT_EQ(status_of(port, get("/privacy")), 200) << "plain requests answer beside the streams";

  auto all = take_streams();
  ASSERT_EQ(all.size(), before + 1000);
  // A true result only says that the stream accepted the event; the loop after it checks that the
  // clients received it.
  for (size_t i = before; i < all.size(); ++i) EXPECT_TRUE(all[i]->send("data: {\"type\":\"message\",\"n\":1}\n\n"));
  int reached = 0;
  for (auto& c : clients)
    if (c.read_until("\"n\":1", 10000).find("\"n\":1") != std::string::npos) ++reached;
  EXPECT_EQ(reached, 1000);

  // Clients that went away are noticed: their streams refuse further events.
  clients.clear();
  size_t refused = 0;
  // A closed connection is noticed with some delay, so the sends are repeated for up to 300 rounds
  // with 10 ms between them. The count restarts each round, and one round must see all 1,000
  // refused.
  for (int round = 0; round < 300 && refused < 1000; ++round) {
    refused = 0;
    for (size_t i = before; i < all.size(); ++i)
      if (!all[i]->send("data: {}\n\n")) ++refused;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(refused, 1000u);
  EXPECT_FALSE(all[before]->is_open());
}

TEST_F(Server, HostileRequestsGetA4xxAndNeverAFileOutsideStatic) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  std::string many_headers = "GET /privacy HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // The headers are small one by one but come to 108,890 bytes together.
  for (int i = 0; i < 10000; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";
  // 2^63 is one more than a signed 64-bit number can hold. The NUL case passes its length of 30,
  // because a plain literal would end at the NUL. The garbage has no line end and must be refused
  // within the 5 s of status_of, before the 10 s header limit.
  const Case cases[] = {
      {"request line of 100 KB", get("/" + std::string(100 * 1024, 'a')), 414},
      {"10,000 headers", many_headers, 431},
      {"one header of 100 KB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'b') + "\r\n\r\n", 431},
      {"Content-Length of 2^63", "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n", 413},
      {"Content-Length that is not a number", "POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 400},
      {"NUL byte in the path", std::string("GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n", 30), 400},
      {"invalid UTF-8 in the path", get("/\xff\xfe%ff"), 404},
      {"broken escape in the path", get("/static/%zz"), 400},
      {"%00 in a static path", get("/static/css/app.css%00.png"), 404},
      {"parent folder", get("/static/../templates/layout.html"), 404},
      {"escaped parent folder", get("/static/%2e%2e/%2e%2e/etc/passwd"), 404},
      {"a folder", get("/static/css"), 404},
      {"a folder with a slash", get("/static/css/"), 404},
      {"invalid UTF-8 in a form", "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                  "Content-Length: 27\r\n\r\nemail=%ff%fe&password=%00zz", 400},
  };
  for (const auto& k : cases) EXPECT_EQ(status_of(port, k.request), k.status) << k.name;

  // Bodies that stop half-way or chunks that never end hold only their own connection.
  Conn half(port);
  // Announces 1000 bytes and sends 7; this connection and the next stay open while the requests
  // below are answered.
  half.send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nemail=a");
  Conn chunked(port);
  // One complete chunk of 5 bytes, but not the zero-length chunk that would end the body.
  chunked.send("POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nemail\r\n");
  EXPECT_EQ(status_of(port, get("/privacy")), 200);
  EXPECT_EQ(status_of(port, get("/static/css/app.css")), 200) << "the server is still alive";
}

// Stopping while clients are busy: status 0, no crash, in both modes.
TEST(ServerStop, SignalsUnderLoadEndWithStatusZero) {
  struct Case {
    ts::Process::Mode mode;
    int sig;
    const char* name;
  };
  const Case cases[] = {{ts::Process::Mode::server, SIGTERM, "server, SIGTERM"},
                        {ts::Process::Mode::desktop, SIGINT, "desktop, SIGINT"},
                        {ts::Process::Mode::desktop, SIGTERM, "desktop, SIGTERM"}};
  for (const auto& k : cases) {
    ts::TempDir home;
    ts::Process p(k.mode, home.path);
    ASSERT_TRUE(p.up()) << k.name << p.err();
    std::atomic<bool> go{true};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 24; ++i) {
      clients.emplace_back([&, port = p.port()] {
        while (go) {
          Conn c(port);
          // A new connection after every 20 requests, so that the signal can meet fresh
          // connections as well as reused ones.
          for (int n = 0; n < 20 && go; ++n) {
            if (!c.send(get(n % 2 ? "/privacy" : "/static/css/app.css"))) break;
            // An empty answer only ends this connection; the outer loop keeps trying, also once
            // the server is gone, until `go` is cleared.
            if (c.read_response(2000).empty()) break;
            ++answered;
          }
        }
      });
    }
    while (answered < 200) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    p.signal(k.sig);
    // The clients keep going until the process has exited or 15 s have passed, so the whole
    // shutdown happens under load.
    int status = p.wait_exit(15);
    go = false;
    // The threads use `go` and `answered` by reference, so they must end before these leave scope.
    for (auto& t : clients) t.join();
    EXPECT_EQ(status, 0) << k.name << "\n" << p.err();
  }
}

}  // namespace
