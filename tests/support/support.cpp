/*
 * Starts the program under test as a real child process and talks to it over HTTP or raw sockets,
 * with helpers for scratch folders, ports and zip files. Children write their output to files,
 * which are read back on demand, so a child cannot block on a full pipe. Process repeats spawn and
 * probe until the child itself holds the port and answers, and a caller must check up() because
 * the constructor does not throw when start-up fails. Client carries a session cookie and CSRF
 * token from one reply to the next, both picked up in absorb().
 */
#include "support/support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>

extern char** environ;

namespace ts {
namespace fs = std::filesystem;

namespace {
// A server that closes the connection on an oversized upload must not kill the test.
const bool k_ignore_sigpipe = [] {
  ::signal(SIGPIPE, SIG_IGN);
  // Being a namespace-level constant, this runs before main(). An ignored signal stays ignored
  // across exec, so spawned children inherit the setting too.
  return true;
}();
}  // namespace

// The BRENVO_EXE environment variable wins over the path compiled in; set but empty, it counts as
// not set.
std::string exe() {
  const char* e = std::getenv("BRENVO_EXE");
  return e && *e ? e : BRENVO_EXE;
}

// create_directory answers false for a name that already exists, so a clash just draws another
// name. `path` is set only once this object has created the folder, so the destructor never
// removes one it does not own.
TempDir::TempDir() {
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    std::string p = "/tmp/brenvo-test-" + std::to_string(rd()) + std::to_string(rd());
    if (fs::create_directory(p)) {
      path = p;
      return;
    }
  }
  throw std::runtime_error("cannot create temp dir");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor; leftovers
  // are silently kept.
  if (!path.empty()) fs::remove_all(path, ec);
}

// Binding to port 0 lets the kernel pick, and getsockname reads back its choice. The socket is
// closed before returning, so the number is not reserved and its user must cope with losing it.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// Answers an empty string when the connection cannot be made, the same as when the server sends
// nothing.
std::string raw_exchange(int port, const std::string& bytes, int timeout_ms) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return out;
  }
  // Splits milliseconds into seconds and microseconds: 1500 becomes {1, 500000}. The limit applies
  // to each recv, so a server that keeps sending small pieces can hold the call longer than
  // `timeout_ms` in total.
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value a timeout or error; each ends the loop and
    // keeps what has arrived.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return out;
}

std::string zip_archive(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  // The archive takes over one reference to the source and drops it in zip_close. This extra one
  // keeps the buffer alive to be read afterwards, and is released by zip_source_free below.
  zip_source_keep(out);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  for (const auto& [name, content] : entries)
    zip_file_add(z, name.c_str(), zip_source_buffer(z, content.data(), content.size(), 0), 0);
  // Entries are compressed and written here, not when added. They point into the strings of
  // `entries` without copying them, so those must stay unchanged until this call.
  zip_close(z);
  zip_source_open(out);
  zip_source_seek(out, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<size_t>(size), '\0');
  zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(out);
  zip_source_free(out);
  zip_error_fini(&err);
  return bytes;
}

// A file that is missing or cannot be opened reads as an empty string, so output can be asked for
// before the child has created it.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary);
  f << text;
}

namespace {
// Later layers win: the few inherited variables, then HOME, then `extra`. Anything else set in the
// test's own environment stays out of the child.
std::vector<std::string> make_env(const Env& extra) {
  Env base;
  // The sanitizer settings reach the child too, so it stops and reports like the tests do.
  for (const char* k : {"PATH", "LANG", "TZ", "BRENVO_EXE", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* v = std::getenv(k);
    if (v) base[k] = v;
  }
  base["HOME"] = "/tmp";
  for (auto& [k, v] : extra) base[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : base) out.push_back(k + "=" + v);
  return out;
}

// Answers the child's pid, or -1 when it could not be started; the caller has to reap it. args[0]
// must be a path, since posix_spawn does not search PATH.
int spawn(const std::vector<std::string>& args, const Env& env, const std::string& out_path,
          const std::string& err_path, const std::string& cwd = "") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the order added, so after this one relative output paths would resolve
  // inside `cwd`.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // `envp` only borrows pointers into these strings, so the vector has to live until posix_spawn
  // returns.
  auto envs = make_env(env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// A child of the sanitizer build that hit a fault says so on its error output; the test
// fails with that output even when it did not look at the child's status.
void expect_no_sanitizer_report(const std::string& err) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", ": runtime error: "}) {
    if (err.find(mark) != std::string::npos) {
      // A non-fatal failure, so it can be raised from helpers that return a value and from the
      // Process destructor.
      ADD_FAILURE() << "the child process reported a sanitizer error:\n" << err;
      return;
    }
  }
}

// Follows the shell's convention: a child killed by SIGKILL (9) gives 137.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}
}  // namespace

RunResult run(const std::vector<std::string>& args, const Env& env, int timeout_s, const std::string& cwd) {
  // Removed when the function returns, so both outputs are read into the result first.
  TempDir io;
  RunResult r;
  int pid = spawn(args, env, io.file("out"), io.file("err"), cwd);
  if (pid < 0) return r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int st = 0;
  while (true) {
    int w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      r.status = decode_status(st);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      // A timeout reports -1 rather than the 137 of the SIGKILL just sent, and still keeps the
      // output written so far.
      r.status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.out = read_file(io.file("out"));
  r.err = read_file(io.file("err"));
  expect_no_sanitizer_report(r.err);
  return r;
}

namespace {
// Whether process `pid` holds a listening TCP socket on `port`: the port's LISTEN sockets
// from /proc/net/tcp{,6} matched against the process's open descriptors. Keeps the start-up
// probe from counting an answer of some other server that holds the port.
bool listens(int pid, int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
      std::istringstream cols(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      cols >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;
      if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    // An open socket's descriptor links to a name like socket:[12345], the form stored above. A
    // link that cannot be read gives an empty name, which matches nothing.
    if (inodes.count(fs::read_symlink(fd.path(), link_ec).string())) return true;
  }
  return false;
}

// How the server says it could not bind (ours, or the system's wording).
bool port_was_taken(const std::string& err) {
  return err.find("porta em uso") != std::string::npos || err.find("Address already in use") != std::string::npos;
}

// Gives each Process its own output files, even when several share one `home`.
std::atomic<int> g_process_seq{0};
}  // namespace

Process::Process(Mode mode, const std::string& home, Env extra, int port, std::string cwd)
    : m_mode(mode), m_home(home), m_cwd(std::move(cwd)) {
  int seq = ++g_process_seq;
  m_out_path = home + "/.proc-out-" + std::to_string(seq);
  m_err_path = home + "/.proc-err-" + std::to_string(seq);
  Env env;
  env["HOME"] = home;
  env["XDG_DATA_HOME"] = home + "/.local/share";
  // The update check never leaves the machine in tests: the default version endpoint is
  // a closed local port unless the test points it at a stand-in.
  env["BRENVO_SITE_URL"] = "http://127.0.0.1:9";
  std::vector<std::string> args{exe()};
  const char* port_var = "BV_PORT";
  if (mode == Mode::desktop) {
    env["BV_HEADLESS"] = "1";
    m_db = home + "/.local/share/Brenvo/brenvo.db";
  } else if (mode == Mode::gateway_demo) {
    args.push_back("gateway-demo");
    port_var = "DEMO_GATEWAY_PORT";
  } else if (mode == Mode::inbox) {
    args.insert(args.end(), {"inbox", "serve"});
    port_var = "WEBHOOK_PORT";
    m_db = home + "/inbox.db";
    env["DB_PATH"] = m_db;
  } else {
    args.push_back("server");
    port_var = "CRM_PORT";
    env["CRM_SECRET"] = k_server_secret;
    // Started in a folder of its own, the server finds its database in that folder's .env.
    if (m_cwd.empty()) {
      m_db = home + "/server.db";
      env["DB_PATH"] = m_db;
    }
  }
  // Order matters: `extra` is applied after the mode's defaults and `port`, so a test can override
  // any of them, and m_db then follows the final DB_PATH.
  if (port) env[port_var] = std::to_string(port);
  for (auto& [k, v] : extra) env[k] = v;
  if (env.count("DB_PATH")) m_db = env["DB_PATH"];
  // A port picked here is free only until the child binds it, and another test may take it
  // in between: the child then says so and starts again on a new one. A port the caller
  // gave is used as it is.
  bool own_port = !env.count(port_var);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (own_port) env[port_var] = std::to_string(free_port());
    m_port = std::atoi(env[port_var].c_str());
    // Another round happens only when the child has ended, the port was picked here and its error
    // output blames the port. A child still running without answering is kept. Each spawn
    // truncates the output files, so err() shows the latest attempt.
    if (start(args, env) || m_pid > 0 || !own_port || !port_was_taken(err())) return;
  }
}

bool Process::start(const std::vector<std::string>& args, const Env& env) {
  m_up = false;
  m_pid = spawn(args, env, m_out_path, m_err_path, m_cwd);
  if (m_pid < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  httplib::Client cli("127.0.0.1", m_port);
  // 200000 microseconds, so 0.2 s to connect; the read limit below is 2 s.
  cli.set_connection_timeout(0, 200000);
  cli.set_read_timeout(2, 0);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(m_pid, &st, WNOHANG) == m_pid) {
      m_status = decode_status(st);
      // The child is reaped, so its pid may be reused; clearing it keeps later calls from
      // signalling a stranger.
      m_pid = -1;
      return false;
    }
    // The launcher prints its address only once the server answers.
    bool printed = m_mode != Mode::desktop || out().find("rodando em") != std::string::npos;
    // Any HTTP response counts, whatever its status, because the result is true once a reply
    // arrives.
    if (printed && listens(m_pid, m_port) && cli.Get("/static/css/app.css")) {
      m_up = true;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The error output lies under `home`, so that folder must outlive this object or a sanitizer
// report goes unseen.
Process::~Process() {
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    int st = 0;
    ::waitpid(m_pid, &st, 0);
  }
  expect_no_sanitizer_report(err());
}

std::string Process::data_dir() const { return m_home + "/.local/share/Brenvo"; }
std::string Process::db_path() const { return m_db; }
std::string Process::out() const { return read_file(m_out_path); }
std::string Process::err() const { return read_file(m_err_path); }

// An already reaped child answers its stored status at once. On timeout the child keeps running
// and the call can be repeated.
int Process::wait_exit(int timeout_s) {
  if (m_pid <= 0) return m_status;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(m_pid, &st, WNOHANG) == m_pid) {
      m_status = decode_status(st);
      m_pid = -1;
      return m_status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void Process::signal(int sig) {
  if (m_pid > 0) ::kill(m_pid, sig);
}

std::string Reply::header(const std::string& name) const {
  std::string n = name;
  for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = headers.find(n);
  return it == headers.end() ? "" : it->second;
}

Client::Client(std::string base) : m_base(std::move(base)) {}

Reply Client::get(const std::string& path, const Env& headers) { return send("GET", path, "", "", headers); }

// Env is a sorted map, so fields go out in name order and a name cannot repeat. Both sides are
// encoded: {a: 1, b: x&y} becomes a=1&b=x%26y.
Reply Client::post_form(const std::string& path, const Env& form, const Env& headers) {
  std::string body;
  for (auto& [k, v] : form) {
    if (!body.empty()) body += "&";
    body += httplib::detail::encode_query_param(k) + "=" + httplib::detail::encode_query_param(v);
  }
  return send("POST", path, body, "application/x-www-form-urlencoded", headers);
}

Reply Client::post_json(const std::string& path, const std::string& json, const Env& headers) {
  return send("POST", path, json, "application/json", headers);
}

Reply Client::send(const std::string& method, const std::string& path, const std::string& body,
                   const std::string& content_type, const Env& headers) {
  httplib::Client cli(m_base);
  cli.set_connection_timeout(5, 0);
  cli.set_read_timeout(60, 0);
  httplib::Headers h;
  if (!m_cookie.empty()) h.emplace("Cookie", m_cookie);
  for (auto& [k, v] : headers) h.emplace(k, v);
  // Starts out as a failure, so a method not listed below sends nothing and gives a Reply with
  // status 0.
  httplib::Result res{nullptr, httplib::Error::Unknown};
  if (method == "GET") res = cli.Get(path.c_str(), h);
  else if (method == "POST") res = cli.Post(path.c_str(), h, body, content_type.c_str());
  else if (method == "PUT") res = cli.Put(path.c_str(), h, body, content_type.c_str());
  else if (method == "PATCH") res = cli.Patch(path.c_str(), h, body, content_type.c_str());
  else if (method == "DELETE") res = cli.Delete(path.c_str(), h, body, content_type.c_str());
  Reply r;
  if (!res) return r;
  r.status = res->status;
  r.body = res->body;
  for (auto& [k, v] : res->headers) {
    std::string n = k;
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers.emplace(n, v);
  }
  absorb(r);
  return r;
}

void Client::absorb(const Reply& r) {
  auto range = r.headers.equal_range("set-cookie");
  for (auto it = range.first; it != range.second; ++it) {
    // Drops the attributes: "session=abc; Path=/" is kept as "session=abc", ready to be sent back
    // as the Cookie header.
    std::string c = it->second.substr(0, it->second.find(';'));
    if (c.rfind("session=", 0) == 0) {
      // An empty value or Max-Age=0 is the server ending the session, so later requests go out
      // without a cookie.
      if (c == "session=" || it->second.find("Max-Age=0") != std::string::npos) m_cookie.clear();
      else m_cookie = c;
    }
  }
  // The first marker found wins. A body with neither leaves the earlier token in place, so JSON
  // replies between page loads do not lose it.
  for (const char* marker : {"name=\"csrf-token\" content=\"", "name=\"_csrf\" value=\""}) {
    auto p = r.body.find(marker);
    if (p != std::string::npos) {
      p += std::strlen(marker);
      m_csrf = r.body.substr(p, r.body.find('"', p) - p);
      break;
    }
  }
}

// If the page carries no token or the request fails, this answers the previous token, or an empty
// string when there was none.
std::string Client::fetch_csrf(const std::string& path) {
  get(path);
  return m_csrf;
}

}  // namespace ts
