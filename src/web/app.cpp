// The web frame: the hooks (local auto-login, CSRF), routing behind one gate, the
// session cookie and the security headers of every answer. The HTTP server that feeds
// it plain Requests is web/server.cpp.
#include "web/router.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "store/error.h"
#include "web/auth.h"
#include "web/json.h"
#include "web/page.h"

namespace web {
namespace {

// ---------------------------------------------------------------- plain types

std::string lower(std::string s) { return core::ascii_lower(s); }

struct Route {
  std::string method;
  std::vector<std::string> segments;  // "{x}" marks a parameter
  Gate gate;
  Handler handler;
  Csrf csrf = Csrf::checked;
  BodySize body = BodySize::large;
  bool outside = false;  // waits on outside services: runs on the server's outside pool
};

// Above 0 while routes that call outside services are being registered.
int g_outside_scopes = 0;

std::vector<Route>& routes() {
  static std::vector<Route> r;
  return r;
}

std::vector<std::string> path_segments(const std::string& path) {
  std::vector<std::string> out;
  for (auto& s : core::split(path, '/'))
    if (!s.empty()) out.push_back(s);
  return out;
}

// Matches a path against a route; answers the number of literal segments (-1: no match).
int match(const Route& r, const std::vector<std::string>& segs, std::map<std::string, std::string>& params) {
  if (r.segments.size() != segs.size()) return -1;
  int literals = 0;
  std::map<std::string, std::string> p;
  for (size_t i = 0; i < segs.size(); ++i) {
    const auto& rs = r.segments[i];
    if (rs.size() > 2 && rs.front() == '{' && rs.back() == '}') {
      p[rs.substr(1, rs.size() - 2)] = segs[i];
    } else if (rs == segs[i]) {
      ++literals;
    } else {
      return -1;
    }
  }
  params = std::move(p);
  return literals;
}

Response not_found(Request& req) {
  if (req.wants_json()) return json_error("Não encontrado.", 404);
  return render_error(req, 404, "Página não encontrada", "A página que você abriu não existe.");
}

// ---------------------------------------------------------------- CSRF

// Where a refused form goes back to: the Referer when it is a page of this server (its
// path only), otherwise "/" — never an address another site chose.
std::string safe_referer(const Request& req) {
  std::string ref = req.header("referer");
  if (ref.empty() || ref.size() > 2048) return "/";
  if (ref[0] == '/') return ref.size() > 1 && (ref[1] == '/' || ref[1] == '\\') ? "/" : ref;
  std::string host = req.header("host");
  if (host.empty()) return "/";
  for (const char* scheme : {"http://", "https://"}) {
    std::string own = std::string(scheme) + host;
    if (ref == own) return "/";
    if (core::starts_with(ref, own + "/")) return ref.substr(own.size());
  }
  return "/";
}

// Answers a refusal when the request fails the CSRF check.
bool csrf_refuses(Request& req, Response& out, Csrf mode) {
  const std::string& m = req.method;
  if (m != "PUT" && m != "POST" && m != "PATCH" && m != "DELETE") return false;
  std::string expected = req.session->get_str("_csrf");
  // A server-mode session without a token cannot have come from a page of ours, and its
  // SameSite cookie keeps other sites out. On the desktop every cookie-less request is
  // signed in automatically, so any site the user visits could write: there a change
  // always needs the token of a page.
  if (expected.empty() && !crm_app::config().local_mode && mode != Csrf::required) return false;
  std::string sent = req.header("x-csrftoken");
  if (sent.empty()) sent = req.form_value("_csrf");
  if (sent.empty() && req.is_json()) {
    nlohmann::json j;
    if (core::parse_json(req.body, j) && j.is_object()) {
      auto it = j.find("_csrf");
      if (it != j.end() && it->is_string()) sent = it->get<std::string>();
    }
  }
  if (!expected.empty() && core::ct_equal(sent, expected)) return false;
  if (req.wants_json()) {
    out = json_error("Sessão inválida. Recarregue a página.", 400);
  } else {
    req.session->flash("error", "Sessão expirada. Tente novamente.");
    out = Response::redirect(safe_referer(req));
  }
  return true;
}

bool has_broken_text(const Request& req) {
  for (const auto& [k, v] : req.form_all)
    if (!core::is_valid_utf8(k) || !core::is_valid_utf8(v)) return true;
  for (const auto& [k, v] : req.form)
    if (!core::is_valid_utf8(k) || !core::is_valid_utf8(v)) return true;
  for (const auto& [k, v] : req.query)
    if (!core::is_valid_utf8(k) || !core::is_valid_utf8(v)) return true;
  return false;
}

// ---------------------------------------------------------------- static files

std::string mime_for(const std::string& path) {
  static const std::map<std::string, std::string> k_types{
      {".css", "text/css; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},                {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},              {".gif", "image/gif"},
      {".webp", "image/webp"},              {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},             {".woff", "font/woff"},
      {".json", "application/json"},        {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},         {".html", "text/html; charset=utf-8"},
  };
  auto dot = path.rfind('.');
  if (dot != std::string::npos) {
    auto it = k_types.find(lower(path.substr(dot)));
    if (it != k_types.end()) return it->second;
  }
  return "application/octet-stream";
}

std::string g_resource_dir = ".";

bool is_static(const std::string& path) { return core::starts_with(path, "/static/"); }

struct StaticFile {
  std::string body;
  std::string etag;
  std::filesystem::file_time_type mtime{};
};

// Files are read once and kept while their time stamp stays the same.
std::mutex g_static_mu;
std::map<std::string, std::shared_ptr<const StaticFile>> g_static;

std::shared_ptr<const StaticFile> load_static(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
  auto mtime = std::filesystem::last_write_time(path, ec);
  if (ec) return nullptr;
  {
    std::lock_guard<std::mutex> lock(g_static_mu);
    auto it = g_static.find(path);
    if (it != g_static.end() && it->second->mtime == mtime) return it->second;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) return nullptr;
  std::stringstream ss;
  ss << f.rdbuf();
  auto file = std::make_shared<StaticFile>();
  file->body = ss.str();
  file->mtime = mtime;
  file->etag = "\"" + std::to_string(file->body.size()) + "-" +
               std::to_string(static_cast<long long>(mtime.time_since_epoch().count())) + "\"";
  std::lock_guard<std::mutex> lock(g_static_mu);
  g_static[path] = file;
  return file;
}

// A missing asset is plain text: static answers never touch the store or a template,
// so the server may give them without a worker.
Response missing_static() { return Response::text("Arquivo não encontrado.", 404); }

Response serve_static(Request& req) {
  std::string rel = req.path.substr(std::string("/static/").size());
  // No way out of the static folder: reject any parent or hidden segment, and any byte
  // a file name of ours never has.
  if (rel.empty() || rel.find('\0') != std::string::npos || rel.find('\\') != std::string::npos) return missing_static();
  for (auto& seg : core::split(rel, '/'))
    if (seg.empty() || seg[0] == '.') return missing_static();
  auto file = load_static(g_resource_dir + "/static/" + rel);
  if (!file) return missing_static();
  Response r;
  r.content_type = mime_for(rel);
  // The browser asks again every time (no-cache) but gets 304 while nothing changed.
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.headers.emplace_back("ETag", file->etag);
  if (req.header("if-none-match") == file->etag) {
    r.status = 304;
    return r;
  }
  r.body = file->body;
  return r;
}

// ---------------------------------------------------------------- session cookie

const char* k_cookie = "session";

std::string sign(const std::string& payload) {
  return core::base64url_encode(core::hmac_sha256(crm_app::config().secret, "brenvo.session." + payload));
}

// A cookie that is missing, malformed, tampered, signed with another secret or expired
// gives an empty session.
void load_session(const std::string& cookie_header, Session& s) {
  std::string value;
  for (auto& part : core::split(cookie_header, ';')) {
    std::string p = core::trim(part);
    if (core::starts_with(p, std::string(k_cookie) + "=")) value = p.substr(std::strlen(k_cookie) + 1);
  }
  if (value.empty() || value.size() > 8192) return;
  auto dot = value.find('.');
  if (dot == std::string::npos) return;
  std::string payload = value.substr(0, dot), sig = value.substr(dot + 1);
  if (!core::ct_equal(sig, sign(payload))) return;
  std::string js;
  if (!core::base64_decode(payload, js)) return;
  auto j = nlohmann::json::parse(js, nullptr, false);
  if (!j.is_object() || !j.contains("_t") || !j["_t"].is_number_integer()) return;
  long long issued = j["_t"].get<long long>();
  if (core::unix_now() - issued > crm_app::k_permanent_session_s) return;
  j.erase("_t");
  s.deserialize(j.dump());
}

// The Set-Cookie value for the session after the request, or empty for none.
std::string session_cookie(Session& s, bool had_cookie) {
  const auto& cfg = crm_app::config();
  std::string attrs = "; Path=/; HttpOnly; SameSite=Lax";
  if (cfg.cookie_secure) attrs += "; Secure";
  if (s.empty()) return had_cookie ? std::string(k_cookie) + "=" + attrs + "; Max-Age=0" : "";
  // Permanent sessions are renewed by every answer; others only when they change.
  if (!s.modified() && !s.permanent()) return "";
  auto j = nlohmann::json::parse(s.serialize());
  j["_t"] = core::unix_now();
  std::string payload = core::base64url_encode(j.dump());
  std::string c = std::string(k_cookie) + "=" + payload + "." + sign(payload) + attrs;
  if (s.permanent()) c += "; Max-Age=" + std::to_string(crm_app::k_permanent_session_s);
  return c;
}

// ---------------------------------------------------------------- security headers

std::vector<std::pair<std::string, std::string>> make_security_headers() {
  std::vector<std::pair<std::string, std::string>> h{
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-XSS-Protection", "1; mode=block"},
      {"Referrer-Policy", "strict-origin-when-cross-origin"},
      {"Permissions-Policy", "camera=(), microphone=(self), geolocation=()"},  // voice notes record here
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
       "img-src 'self' data: blob: https:; media-src 'self' data: blob: https:; font-src 'self' data:; "
       "connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'; "
       "object-src 'none'"}};
  if (crm_app::config().app_env == "production")
    h.emplace_back("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
  return h;
}

// The desktop answers only the addresses it is opened at: a page of another site that
// points its own name at 127.0.0.1 (DNS rebinding) gets nothing.
bool host_allowed(const Request& req) {
  if (!crm_app::config().local_mode || req.local_port <= 0) return true;
  std::string host = lower(req.header("host"));
  std::string port = ":" + std::to_string(req.local_port);
  return host == "127.0.0.1" + port || host == "localhost" + port;
}

}  // namespace

// ---------------------------------------------------------------- public API

std::string Request::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? "" : it->second;
}

std::string Request::form_value(const std::string& name, const std::string& fallback) const {
  auto it = form.find(name);
  return it == form.end() ? fallback : it->second;
}

std::string Request::query_value(const std::string& name, const std::string& fallback) const {
  auto it = query.find(name);
  return it == query.end() ? fallback : it->second;
}

long long Request::path_id(const std::string& name) const {
  auto it = path_params.find(name);
  long long v = -1;
  if (it == path_params.end() || !core::parse_long(it->second, v) || v < 0) return -1;
  return v;
}

bool Request::is_api() const { return core::starts_with(path, "/api/"); }

bool Request::is_json() const { return lower(header("content-type")).find("application/json") != std::string::npos; }

bool Request::wants_json() const {
  return is_api() || lower(header("accept")).find("application/json") != std::string::npos;
}

Response Response::html(std::string body, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Response Response::text(std::string body, int status) {
  Response r = html(std::move(body), status);
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

Response Response::json_text(std::string json_body, int status) {
  Response r = html(std::move(json_body), status);
  r.content_type = "application/json";
  return r;
}

Response Response::redirect(const std::string& to) {
  Response r;
  r.status = 302;
  r.headers.emplace_back("Location", to);
  r.content_type = "text/html; charset=utf-8";
  return r;
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

Response Response::stream(std::function<void(StreamPtr)> on_open, std::string first) {
  Response r;
  r.content_type = "text/event-stream";
  r.body = std::move(first);
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.headers.emplace_back("X-Accel-Buffering", "no");
  r.on_stream = std::move(on_open);
  return r;
}

void set_resource_dir(const std::string& dir) { g_resource_dir = dir; }

void route(const std::string& method, const std::string& pattern, Gate gate, Handler handler, Csrf csrf,
           BodySize body) {
  routes().push_back(Route{method, path_segments(pattern), gate, std::move(handler), csrf, body, g_outside_scopes > 0});
}

OutsideCalls::OutsideCalls() { ++g_outside_scopes; }
OutsideCalls::~OutsideCalls() { --g_outside_scopes; }

bool calls_outside(const std::string& method, const std::string& raw_path) {
  if (is_static(raw_path)) return false;
  const auto segs = path_segments(raw_path.substr(0, raw_path.find('?')));
  const Route* best = nullptr;
  int best_score = -1;
  for (const auto& r : routes()) {
    if (r.method != method) continue;
    std::map<std::string, std::string> params;
    const int score = match(r, segs, params);
    if (score > best_score) {
      best = &r;
      best_score = score;
    }
  }
  return best && best->outside;
}

long long body_limit(const std::string& method, const std::string& raw_path) {
  // No page is asked for with a body.
  if (method == "GET" || method == "HEAD" || is_static(raw_path)) return k_small_body_bytes;
  const auto segs = path_segments(raw_path.substr(0, raw_path.find('?')));
  const std::string& m = method;
  // The route dispatch would choose; any method's route of the path makes it known.
  const Route* best = nullptr;
  int best_score = -1;
  bool known = false;
  for (const auto& r : routes()) {
    std::map<std::string, std::string> params;
    const int score = match(r, segs, params);
    if (score < 0) continue;
    known = true;
    if (r.method == m && score > best_score) {
      best = &r;
      best_score = score;
    }
  }
  if (!known || (best && best->body == BodySize::small)) return k_small_body_bytes;
  return crm_app::k_max_body_bytes;
}

void project_route(const std::string& method, const std::string& pattern, Gate gate, ProjectHandler handler,
                   ProjectRefusal refusal) {
  route(method, pattern, gate, [handler = std::move(handler), refusal](Request& req) -> Response {
    long long pid = req.path_id("pid");
    nlohmann::json project;
    if (pid < 0 || !crm_app::project_access(req, pid, project)) {
      if (refusal.notice.empty() || req.wants_json()) return json_error(refusal.error, 403);
      req.session->flash("error", refusal.notice);
      std::string to = refusal.to;
      if (auto at = to.find("{pid}"); at != std::string::npos) to.replace(at, 5, std::to_string(pid));
      return Response::redirect(to);
    }
    return handler(req, pid, project);
  });
}

const std::vector<std::pair<std::string, std::string>>& security_headers() {
  // Fixed once the configuration is loaded; the server builds its own refusals from it.
  static const auto h = make_security_headers();
  return h;
}

bool gate_refuses(Gate gate, Request& req, Response& out) {
  if (gate == Gate::none) return false;
  // A script must get an error it can show, never a redirect it would follow and take
  // for success.
  const bool api = req.wants_json();
  if (!req.session->has("user_id")) {
    out = api ? json_error("Sessão expirada. Recarregue a página.", 401) : Response::redirect("/login");
    return true;
  }
  std::string role = req.session->get_str("role");
  if (gate == Gate::admin && role != "admin" && role != "superadmin") {
    if (api) {
      out = json_error("Acesso restrito a administradores.", 403);
    } else {
      req.session->flash("error", "Acesso restrito a administradores.");
      out = Response::redirect("/projects");
    }
    return true;
  }
  if (gate == Gate::superadmin && (crm_app::config().local_mode || role != "superadmin")) {
    if (api) {
      out = json_error("Acesso restrito.", 403);
    } else {
      if (!crm_app::config().local_mode) req.session->flash("error", "Acesso restrito.");
      out = Response::redirect("/projects");
    }
    return true;
  }
  return false;
}

Response dispatch(Request& req) {
  try {
    if (is_static(req.path)) {
      if (req.method != "GET" && req.method != "HEAD") return Response::empty(405);
      return serve_static(req);
    }
    // A proxy's or supervisor's probe reads no session and is given none.
    if (req.path != "/healthz") {
      crm_app::validate_session(req);
      crm_app::local_auto_login(req);
    }

    auto segs = path_segments(req.path);
    const Route* best = nullptr;
    int best_score = -1;
    bool path_known = false;
    std::map<std::string, std::string> best_params;
    const std::string method = req.method == "HEAD" ? "GET" : req.method;
    for (const auto& r : routes()) {
      std::map<std::string, std::string> params;
      int score = match(r, segs, params);
      if (score < 0) continue;
      path_known = true;
      if (r.method != method) continue;
      if (score > best_score) {
        best = &r;
        best_score = score;
        best_params = std::move(params);
      }
    }
    // Text that is not UTF-8 would be stored as it came and break every page and export
    // that shows it; file uploads are bytes and pass.
    if (has_broken_text(req)) {
      if (req.wants_json()) return json_error("Texto inválido.", 400);
      return render_error(req, 400, "Texto inválido.", "Um dos campos tem caracteres que não são texto. Digite-o novamente.");
    }
    Response out;
    // Unknown paths are checked too, so that a refusal never tells which routes exist.
    if ((!best || best->csrf != Csrf::exempt) && csrf_refuses(req, out, best ? best->csrf : Csrf::checked)) return out;
    if (!best) {
      if (path_known) {
        return req.wants_json() ? json_error("Método não permitido.", 405)
                                : render_error(req, 405, "Método não permitido", "Este endereço não aceita este pedido.");
      }
      return not_found(req);
    }
    req.path_params = std::move(best_params);
    if (gate_refuses(best->gate, req, out)) return out;
    return best->handler(req);
  } catch (const store::Error& e) {
    core::log(std::string("[crm_app] erro em ") + req.method + " " + req.path + ": " + e.what());
    if (req.wants_json()) return json_error(e.user_message(), e.status());
    return render_error(req, e.status(), "Não foi possível concluir", e.user_message());
  } catch (const std::exception& e) {
    core::log(std::string("[crm_app] erro em ") + req.method + " " + req.path + ": " + e.what());
    if (req.wants_json()) return json_error("Erro interno. Tente novamente.", 500);
    try {
      return render_error(req, 500, "Algo deu errado", "Não foi possível concluir. Tente novamente.");
    } catch (const std::exception&) {
      return Response::text("Não foi possível concluir. Tente novamente.", 500);
    }
  }
}

Response handle(Request& req) {
  Response out;
  if (!host_allowed(req)) {
    out = Response::text("Endereço não reconhecido. Abra o Brenvo pelo endereço 127.0.0.1.", 421);
    out.headers.emplace_back("Connection", "close");
  } else {
    Session session;
    bool had_cookie = false;
    std::string cookie_header = req.header("cookie");
    if (cookie_header.find(std::string(k_cookie) + "=") != std::string::npos) {
      had_cookie = true;
      load_session(cookie_header, session);
    }
    req.session = &session;
    out = dispatch(req);
    if (!is_static(req.path)) {
      try {
        std::string c = session_cookie(session, had_cookie);
        if (!c.empty()) out.headers.emplace_back("Set-Cookie", c);
      } catch (const std::exception& e) {
        core::log(std::string("[crm_app] erro ao gravar a sessão: ") + e.what());
      }
      // An event stream names its own (no-cache).
      if (!out.on_stream) out.headers.emplace_back("Cache-Control", "no-store");
    }
    req.session = nullptr;
  }
  for (const auto& h : security_headers()) out.headers.push_back(h);
  return out;
}

}  // namespace web
