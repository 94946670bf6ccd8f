// The application served in this process on a free port (so that the tests can set the
// hand-off hooks), server mode, with a webhook secret, two projects linked to two
// WhatsApp numbers and three users; plus a raw event-stream reader.
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "app/settings.h"
#include "core/template.h"
#include "fakes/fake_server.h"
#include "store/crm_db.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/support.h"
#include "web/server.h"
#include "whatsapp/inbound.h"

namespace inbound_test {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// SetUpTestSuite gives this to the server and post sends it back as X-Webhook-Token, so a test
// that wants a refusal has to pass headers of its own to post_raw.
inline constexpr const char* k_secret = "segredo-do-webhook-123";
inline constexpr const char* k_password = "senha-de-teste-forte-1";

// Every hand-off call, in order.
struct Recorder {
  struct Call {
    std::string hook, instance, phone, text;
    long long lead_id = 0;
  };
  // Guards calls: add, of and clear all take it, so a hook may record while a test reads.
  std::mutex mu;
  std::vector<Call> calls;
  void add(Call c) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(c));
  }
  // Returns copies, so the result stays as it was when further calls come in after the lock is
  // gone.
  std::vector<Call> of(const std::string& hook) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.hook == hook) out.push_back(c);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu);
    calls.clear();
  }
};

// An event stream read off a raw socket: the status, the headers and the events as sent.
class SseReader {
 public:
  // Connects and sends the request at once but reads nothing. If the connection fails no request
  // goes out, and status() then answers 0.
  SseReader(int port, const std::string& path, const std::string& cookie = "", int rcvbuf = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The receive buffer has to be set before connect to take effect on the connection. With a
    // small one, the server's writes back up sooner when a test does not read.
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!cookie.empty()) req += "Cookie: " + cookie + "\r\n";
    req += "Accept: text/event-stream\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~SseReader() { close(); }
  SseReader(const SseReader&) = delete;
  // Setting fd to -1 lets the destructor run after an explicit close without closing a descriptor
  // number that has since been given to something else.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Reads until the headers are in; answers the status (0 on time-out).
  int status(int timeout_ms = 5000) {
    // The time-out holds for each read, not for the whole loop.
    while (m_head_end == std::string::npos && pump(timeout_ms)) {
    }
    if (m_head_end == std::string::npos) return 0;
    // The code starts after the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
    return std::atoi(m_raw.c_str() + 9);
  }
  // Empty until a read has brought in the blank line that ends the headers; that blank line is not
  // part of the result.
  std::string head() const { return m_head_end == std::string::npos ? "" : m_raw.substr(0, m_head_end); }
  // The body as sent (chunking undone), so far.
  const std::string& body() const { return m_body; }

  // The next event's text ("data: …\n\n" included), or empty on time-out or close.
  std::string next_raw(int timeout_ms = 5000) {
    // One deadline for the whole call, since an event may arrive over several reads.
    const auto until = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      // Looks in what is already held before reading: when two events come in one read, the second
      // is handed out without touching the socket.
      auto end = m_body.find("\n\n", m_taken);
      if (end != std::string::npos) {
        std::string e = m_body.substr(m_taken, end + 2 - m_taken);
        m_taken = end + 2;
        return e;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
      if (left <= 0 || !pump(static_cast<int>(left))) return "";
    }
  }
  // The next event's JSON (null on time-out), skipping pings unless asked for.
  json next(int timeout_ms = 5000, bool keep_pings = false) {
    // The deadline is set once, so a stream of skipped pings cannot prolong the wait.
    const auto until = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
      if (left <= 0) return nullptr;
      std::string e = next_raw(static_cast<int>(left));
      // 8 is the 6 characters of "data: " plus the two closing newlines. The empty text that
      // next_raw gives on time-out fails this check too and becomes null.
      if (e.size() < 8 || e.rfind("data: ", 0) != 0) return nullptr;
      // For an event holding {"a":1} the text is 15 long, and 15 - 8 = 7 characters are parsed
      // from position 6. With exceptions off, bad JSON comes back as a discarded value instead of
      // throwing.
      json j = json::parse(e.substr(6, e.size() - 8), nullptr, false);
      if (!keep_pings && j.is_object() && j.value("type", "") == "ping") continue;
      return j;
    }
  }
  // Whether the server ended the answer (last chunk) or the connection.
  bool ended(int timeout_ms) {
    const auto until = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    // Events that arrive during this wait are kept in m_body, so next() can still hand them out
    // afterwards.
    while (!m_last_chunk && !m_closed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
      if (left <= 0) return false;
      pump(static_cast<int>(left));
    }
    return true;
  }

  int fd = -1;

 private:
  // One read; false on time-out or close.
  bool pump(int timeout_ms) {
    if (fd < 0 || m_closed) return false;
    pollfd p{fd, POLLIN, 0};
    // Nothing to read in time is not a close: m_closed stays false and a later call may read on.
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means that the server closed its side; an error is treated the same way.
    if (n <= 0) {
      m_closed = true;
      return false;
    }
    m_raw.append(buf, static_cast<size_t>(n));
    if (m_head_end == std::string::npos) {
      m_head_end = m_raw.find("\r\n\r\n");
      // True although the headers are incomplete, so that status() goes on reading.
      if (m_head_end == std::string::npos) return true;
      // Skips the blank line's four bytes. Body bytes from the same read are decoded right below.
      m_pos = m_head_end + 4;
    }
    dechunk();
    return true;
  }
  // Moves complete chunks from m_raw to m_body. m_pos stays at the start of a size line, so a
  // chunk cut off by the end of a read is tried again from there after the next one.
  void dechunk() {
    while (!m_last_chunk) {
      auto eol = m_raw.find("\r\n", m_pos);
      if (eol == std::string::npos) return;
      // The size is hexadecimal: "1a" means 26 bytes. strtoul stops at the line's carriage return.
      size_t size = std::strtoul(m_raw.c_str() + m_pos, nullptr, 16);
      // The data and its closing line break must both be in. For "5\r\nhello\r\n" eol is 1, and 1
      // + 2 + 5 + 2 = 10 bytes are needed.
      if (m_raw.size() < eol + 2 + size + 2) return;
      if (size == 0) m_last_chunk = true;
      m_body.append(m_raw, eol + 2, size);
      m_pos = eol + 2 + size + 2;
    }
  }

  // m_raw is not trimmed, which keeps the offsets below valid.
  std::string m_raw, m_body;
  // m_head_end and m_pos count in m_raw, m_taken in m_body. npos in m_head_end means that the
  // headers are not complete yet.
  size_t m_head_end = std::string::npos, m_pos = 0, m_taken = 0;
  bool m_last_chunk = false, m_closed = false;
};

// Server, database, projects and users are made once per test suite and shared by its tests; SetUp
// clears the messages, leads and presence in between.
class App : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new ts::TempDir();
    crm_app::Config cfg;
    cfg.secret = std::string(64, 's');
    cfg.webhook_secret = k_secret;
    cfg.local_mode = false;
    cfg.timer_scale = 50;  // keep-alive every 0.5 s
    // Configuration and database path are set before the init calls below, and the rows are seeded
    // before the server starts.
    crm_app::set_config(cfg);
    crm_app::load_app();
    store::set_db_path(home->file("app.db"));
    ::testing::internal::CaptureStdout();
    db::init();
    crm_db::init();
    crm_app::_init_extra_columns();
    ::testing::internal::GetCapturedStdout();
    web::set_resource_dir(BRENVO_BUILD_DIR);
    core::tpl::set_dir(std::string(BRENVO_BUILD_DIR) + "/templates");
    // The projects and users below refer to company 1. OR IGNORE accepts a row with that id that
    // is already there.
    exec("INSERT OR IGNORE INTO companies (id, name, email, status) VALUES (1, 'Loja', 'loja@x', 'active')");
    exec("INSERT INTO crm_projects (id, name, company_id) VALUES (1, 'Vendas', 1), (2, 'Suporte', 1)");
    // The instance name in an event leads to its project: upsert's default belongs to project 1.
    exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (1, 'loja'), (2, 'suporte')");
    for (auto [name, email, role] : {std::tuple{"Ana", "ana@loja.com", "admin"}, std::tuple{"Beto", "beto@loja.com", "member"},
                                     std::tuple{"Caio", "caio@loja.com", "member"}}) {
      ::testing::internal::CaptureStdout();
      crm_db::create_user(name, email, k_password, role, 1);
      ::testing::internal::GetCapturedStdout();
    }
    // Ana and Beto work on the shop's number, Caio on the support number only.
    exec("INSERT INTO crm_project_members (project_id, user_id) SELECT 1, id FROM crm_users WHERE email = 'ana@loja.com'");
    exec("INSERT INTO crm_project_members (project_id, user_id) SELECT 1, id FROM crm_users WHERE email = 'beto@loja.com'");
    exec("INSERT INTO crm_project_members (project_id, user_id) SELECT 2, id FROM crm_users WHERE email = 'caio@loja.com'");
    web::ServeOptions o;
    // Port 0 lets the system choose a free one; the real number is read back from the server
    // below.
    o.port = 0;
    // The fixture takes ownership here, and TearDownTestSuite deletes the server.
    server = web::serve(o).release();
    ASSERT_NE(server, nullptr);
    port = server->port();
    whatsapp::set_handoffs(recording_hooks());
  }
  // The recording hooks are taken out first, and the server is gone before the folder that holds
  // its database is removed.
  static void TearDownTestSuite() {
    whatsapp::set_handoffs({});
    if (server) server->stop();
    delete server;
    server = nullptr;
    delete home;
  }
  void SetUp() override {
    // Hand-offs of the previous test may still be running. Clearing before they end would let
    // their calls show up in this test's record.
    ASSERT_TRUE(whatsapp::wait_handoffs_idle(std::chrono::seconds(10)));
    exec("DELETE FROM inbox; DELETE FROM touches; DELETE FROM leads; DELETE FROM agent_presence");
    recorder().clear();
  }

  static Recorder& recorder() {
    // Local and static, so the hooks reach it without capturing anything, and it is made once
    // whichever thread asks first.
    static Recorder r;
    return r;
  }
  static whatsapp::Handoffs recording_hooks() {
    whatsapp::Handoffs h;
    h.try_agent_reply = [](const std::string& i, const std::string& p, long long lead, const std::string& t) {
      recorder().add({"agent", i, p, t, lead});
    };
    // The call keeps the audio's base64 as its text and has no phone. The fixed text returned
    // stands for the transcript.
    h.transcribe_audio_for_clone = [](const std::string& i, const whatsapp::Media& m) -> std::optional<std::string> {
      recorder().add({"transcribe", i, "", m.base64});
      return std::string("transcrição do áudio");
    };
    // Text, history and name are packed into one string: "oi" from Maria is recorded as
    // "oi|Maria", or "oi +history|Maria" when earlier messages came along.
    h.try_clone_reply = [](const std::string& i, const std::string& p, const std::string& name, const std::string& t,
                           const std::vector<core::ChatMessage>& history) {
      recorder().add({"clone", i, p, t + (history.empty() ? "" : " +history") + "|" + name});
    };
    h.log_human_message_for_clone = [](const std::string& i, const std::string& p, const std::string& t) {
      recorder().add({"human", i, p, t});
    };
    return h;
  }

  // A new connection for each use, beside the server's own. The busy time-out makes it wait up to
  // 5 s for a lock instead of failing at once.
  static SQLite::Database db() {
    SQLite::Database d(home->file("app.db"), SQLite::OPEN_READWRITE);
    d.setBusyTimeout(5000);
    return d;
  }
  static void exec(const std::string& sql) { db().exec(sql); }
  // The query must return a row, as COUNT does; without one SQLiteCpp throws.
  static long long scalar(const std::string& sql) { return db().execAndGet(sql).getInt64(); }
  static std::string text(const std::string& sql) {
    auto d = db();
    SQLite::Statement q(d, sql);
    if (!q.executeStep()) return "<none>";
    return q.getColumn(0).isNull() ? "<null>" : q.getColumn(0).getString();
  }

  static std::string base() { return "http://127.0.0.1:" + std::to_string(port); }

  // A messages.upsert event for the instance.
  static json upsert(const json& record, const std::string& instance = "loja") {
    return {{"event", "messages.upsert"}, {"instance", instance}, {"data", record}};
  }
  // A message record from a phone.
  static json record(const std::string& jid, const std::string& id, const json& message, const std::string& push_name = "Maria",
                     bool from_me = false, const json& ts = 1700000000) {
    // The gateway names the kind of the content as its one key.
    const std::string type = message.is_object() && message.size() == 1 ? message.begin().key() : "conversation";
    // A message whose one key is imageMessage gets that as its messageType; one with no key or
    // several falls back to "conversation".
    return {{"key", {{"remoteJid", jid}, {"fromMe", from_me}, {"id", id}}},
            {"pushName", push_name},
            {"message", message},
            {"messageType", type},
            {"messageTimestamp", ts}};
  }
  // The body goes out exactly as given, so malformed JSON can be sent too. Headers passed in
  // replace the default token rather than add to it.
  static ts::Reply post_raw(const std::string& body, const ts::Env& headers = {{"X-Webhook-Token", k_secret}},
                            const std::string& path = "/webhook/evolution") {
    ts::Client c(base());
    return c.send("POST", path, body, "application/json", headers);
  }
  static ts::Reply post(const json& body, const std::string& path = "/webhook/evolution") {
    return post_raw(body.dump(), {{"X-Webhook-Token", k_secret}}, path);
  }

  // A signed-in client; its cookie for raw streams.
  static ts::Client signed_in(const std::string& email) {
    // The login form needs a token from its own page first. The client keeps the session's cookie,
    // and the token is fetched again once signed in.
    ts::Client c(base());
    c.fetch_csrf("/login");
    auto r = c.post_form("/login", {{"_csrf", c.csrf()}, {"email", email}, {"password", k_password}});
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
    // redirect is the sign of a successful login.
    EXPECT_EQ(r.status, 302) << email << ": " << r.body;
    c.fetch_csrf("/projects");  // the signed-in session's token
    return c;
  }

  static inline ts::TempDir* home = nullptr;
  static inline web::Server* server = nullptr;
  static inline int port = 0;
};

// The same application with a stand-in gateway that EVOLUTION_URL points at; its scripts
// and records are cleared before each test.
class WithGateway : public App {
 protected:
  static void SetUpTestSuite() {
    App::SetUpTestSuite();
    gw = new fakes::FakeServer();
    ::setenv("EVOLUTION_URL", gw->base_url().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete gw;
    gw = nullptr;
    App::TearDownTestSuite();
  }
  void SetUp() override {
    // The base goes first: it waits for the last test's hand-offs, so their requests reach the
    // gateway before its records are cleared.
    App::SetUp();
    gw->reset();
  }
  static inline fakes::FakeServer* gw = nullptr;
};

}  // namespace inbound_test
