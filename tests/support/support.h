// Test kit: temporary folders, free ports, running the real executable, and an HTTP
// client that keeps cookies. Nothing here includes httplib.h.
#pragma once
#include <map>
#include <string>
#include <vector>

namespace ts {

using Env = std::map<std::string, std::string>;

// The built executable under test.
std::string exe();

// A fresh folder under /tmp, removed with everything in it when the object goes.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

int free_port();
// Sends `bytes` as they stand over a fresh TCP connection and answers what the server
// wrote back before closing (or until `timeout_ms`).
std::string raw_exchange(int port, const std::string& bytes, int timeout_ms = 5000);
std::string read_file(const std::string& path);
// A zip archive (deflated) holding each (name, content) entry, for documents built in a test.
std::string zip_archive(const std::vector<std::pair<std::string, std::string>>& entries);
void write_file(const std::string& path, const std::string& text);

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

// Runs the program with exactly `env` added to a clean base environment (PATH, HOME=dir
// given by env or /tmp, LANG), in the folder `cwd` (empty: the test's own). Ends it after
// `timeout_s`.
RunResult run(const std::vector<std::string>& args, const Env& env, int timeout_s = 60, const std::string& cwd = "");

// A running `brenvo` (launcher with BV_HEADLESS=1, `brenvo server`, or `brenvo
// gateway-demo`) on a free port, with its data folder (XDG_DATA_HOME) inside `home`. Ends
// the process on destruction.
// The CRM_SECRET that a server-mode Process gets unless the test gives another.
inline constexpr const char* k_server_secret = "test-secret-0123456789abcdef0123456789abcdef";

class Process {
 public:
  // inbox: `brenvo inbox serve`, the daemon's webhook on WEBHOOK_PORT.
  enum class Mode { desktop, server, gateway_demo, inbox };
  // Starts and waits until the address answers (or the process ends). With `cwd` the
  // process runs in that folder, and a server gets no DB_PATH of the test's own.
  Process(Mode mode, const std::string& home, Env extra = {}, int port = 0, std::string cwd = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool up() const { return m_up; }
  int port() const { return m_port; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
  std::string data_dir() const;  // home/.local/share/Brenvo for desktop mode
  std::string db_path() const;   // the database file the process uses
  // Everything printed so far.
  std::string out() const;
  std::string err() const;
  // Waits up to timeout_s for the process to end; answers its status or -1.
  int wait_exit(int timeout_s);
  // Sends SIGINT (or the signal given).
  void signal(int sig);
  int pid() const { return m_pid; }

 private:
  // Spawns once and waits for the address; false when the child ended or never answered.
  bool start(const std::vector<std::string>& args, const Env& env);

  int m_pid = -1;
  int m_port = 0;
  bool m_up = false;
  Mode m_mode;
  std::string m_home, m_cwd, m_out_path, m_err_path, m_db;
  int m_status = -1;
};

struct Reply {
  int status = 0;  // 0 when the request failed
  std::string body;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string header(const std::string& name) const;
};

// An HTTP client for one user: keeps the session cookie between calls.
class Client {
 public:
  explicit Client(std::string base);
  Reply get(const std::string& path, const Env& headers = {});
  Reply post_form(const std::string& path, const Env& form, const Env& headers = {});
  Reply post_json(const std::string& path, const std::string& json, const Env& headers = {});
  Reply send(const std::string& method, const std::string& path, const std::string& body,
             const std::string& content_type, const Env& headers = {});
  std::string cookie() const { return m_cookie; }
  void set_cookie(const std::string& c) { m_cookie = c; }
  // The CSRF token found in the last page fetched (meta csrf-token or a _csrf field).
  std::string csrf() const { return m_csrf; }
  // Fetches `path` (default "/") and remembers its CSRF token.
  std::string fetch_csrf(const std::string& path = "/");

 private:
  void absorb(const Reply& r);
  std::string m_base, m_cookie, m_csrf;
};

}  // namespace ts
