// The HTTP frame: the only file that sees httplib. It turns httplib requests into our
// plain Request, runs the hooks (local auto-login, CSRF), routes behind one gate, and
// writes the session cookie and the security headers on every answer.
#include "web/app.h"

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "web/auth.h"
#include "web/config.h"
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
};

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

Response not_found(const Request& req) {
  if (req.is_api()) return json_error("Não encontrado.", 404);
  return Response::html(
      "<!doctype html><html lang=\"pt-BR\"><meta charset=\"utf-8\"><title>Página não encontrada</title>"
      "<link rel=\"stylesheet\" href=\"/static/css/app.css\"><body class=\"error-page\"><main class=\"empty\">"
      "<h1>Página não encontrada</h1><p>O endereço que você abriu não existe.</p>"
      "<p><a class=\"btn btn-primary\" href=\"/\">Voltar ao início</a></p></main></body></html>",
      404);
}

// ---------------------------------------------------------------- CSRF

bool csrf_exempt_path(const std::string& path) {
  return core::starts_with(path, "/webhook/") || core::starts_with(path, "/api/central/ingest");
}

// Answers a refusal when the request fails the CSRF check.
bool csrf_refuses(Request& req, Response& out) {
  const std::string& m = req.method;
  if (m != "PUT" && m != "POST" && m != "PATCH" && m != "DELETE") return false;
  if (csrf_exempt_path(req.path)) return false;
  std::string expected = req.session->get_str("_csrf");
  if (expected.empty()) return false;
  std::string sent = req.header("x-csrftoken");
  if (sent.empty()) sent = req.form_value("_csrf");
  if (sent.empty() && req.is_json()) {
    auto j = nlohmann::json::parse(req.body, nullptr, false);
    if (j.is_object() && j.contains("_csrf") && j["_csrf"].is_string()) sent = j["_csrf"].get<std::string>();
  }
  if (core::ct_equal(sent, expected)) return false;
  if (req.is_api()) {
    out = json_error("Sessão inválida. Recarregue a página.", 400);
  } else {
    req.session->flash("error", "Sessão expirada. Tente novamente.");
    std::string ref = req.header("referer");
    out = Response::redirect(ref.empty() ? "/" : ref);
  }
  return true;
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

Response serve_static(const Request& req) {
  std::string rel = req.path.substr(std::string("/static/").size());
  // No way out of the static folder: reject any parent or hidden segment.
  for (auto& seg : core::split(rel, '/'))
    if (seg.empty() || seg[0] == '.') return not_found(req);
  std::ifstream f(g_resource_dir + "/static/" + rel, std::ios::binary);
  if (!f) return not_found(req);
  std::stringstream ss;
  ss << f.rdbuf();
  Response r;
  r.body = ss.str();
  r.content_type = mime_for(rel);
  r.headers.emplace_back("Cache-Control", "no-cache");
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

void apply_security_headers(httplib::Response& res) {
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("X-XSS-Protection", "1; mode=block");
  res.set_header("Referrer-Policy", "strict-origin-when-cross-origin");
  res.set_header("Permissions-Policy", "camera=(), microphone=(), geolocation=()");
  res.set_header("Cross-Origin-Opener-Policy", "same-origin");
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
                 "img-src 'self' data: blob: https:; media-src 'self' data: blob: https:; font-src 'self' data:; "
                 "connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'; "
                 "object-src 'none'");
  if (crm_app::config().app_env == "production")
    res.set_header("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
}

// ---------------------------------------------------------------- body parsing

void parse_urlencoded(const std::string& body, std::map<std::string, std::string>& out) {
  for (auto& pair : core::split(body, '&')) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string k = pair.substr(0, eq), v = eq == std::string::npos ? "" : pair.substr(eq + 1);
    for (auto* s : {&k, &v})
      for (auto& c : *s)
        if (c == '+') c = ' ';
    k = httplib::detail::decode_url(k, false);
    v = httplib::detail::decode_url(v, false);
    if (!out.count(k)) out[k] = v;
  }
}

Request to_request(const httplib::Request& hr, std::string body) {
  Request r;
  r.method = hr.method;
  r.path = hr.path;
  r.body = std::move(body);
  r.remote_addr = hr.remote_addr;
  for (auto& [k, v] : hr.params)
    if (!r.query.count(k)) r.query[k] = v;
  for (auto& [k, v] : hr.headers) {
    std::string n = lower(k);
    if (!r.headers.count(n)) r.headers[n] = v;
  }
  return r;
}

void refuse_too_large(const httplib::Request& hr, httplib::Response& res) {
  res.status = 413;
  if (core::starts_with(hr.path, "/api/")) {
    res.set_content(R"({"error": "Arquivo ou pedido grande demais (máximo 64 MB)."})", "application/json");
  } else {
    res.set_content("Pedido grande demais (máximo 64 MB).", "text/plain; charset=utf-8");
  }
  res.set_header("Connection", "close");
}

// The library compresses answers by itself, with brotli at its slowest setting (about 2 s
// for a 300 KB board). On the desktop everything travels over loopback, so nothing is
// compressed; the server keeps gzip, which is fast.
void limit_compression(const httplib::Request& hr) {
  auto& headers = const_cast<httplib::Request&>(hr).headers;
  auto it = headers.find("Accept-Encoding");
  if (it == headers.end()) return;
  bool gzip = it->second.find("gzip") != std::string::npos;
  headers.erase(it);
  if (gzip && !crm_app::config().local_mode) headers.emplace("Accept-Encoding", "gzip");
}

void handle(const httplib::Request& hr, httplib::Response& res, const httplib::ContentReader* reader) {
  limit_compression(hr);
  const size_t limit = static_cast<size_t>(crm_app::k_max_body_bytes);
  // Refused before anything is read when the client announces a larger body.
  long long announced = 0;
  if (core::parse_long(hr.get_header_value("Content-Length"), announced) && announced > static_cast<long long>(limit)) {
    refuse_too_large(hr, res);
    return;
  }
  size_t received = 0;
  bool too_large = false;
  auto count = [&](size_t len) {
    received += len;
    if (received > limit) too_large = true;
    return !too_large;
  };
  std::string body;
  std::map<std::string, UploadedFile> files;
  std::map<std::string, std::string> form;
  if (reader) {
    if (hr.is_multipart_form_data()) {
      UploadedFile* current = nullptr;
      (*reader)(
          [&](const httplib::MultipartFormData& f) {
            current = &files[f.name];
            current->name = f.name;
            current->filename = f.filename;
            current->content_type = f.content_type;
            current->content.clear();
            return true;
          },
          [&](const char* data, size_t len) {
            if (!count(len)) return false;
            if (current) current->content.append(data, len);
            return true;
          });
      // Fields without a file name are ordinary form values.
      for (auto it = files.begin(); it != files.end();) {
        if (it->second.filename.empty()) {
          form[it->first] = it->second.content;
          it = files.erase(it);
        } else {
          ++it;
        }
      }
    } else {
      (*reader)([&](const char* data, size_t len) {
        if (!count(len)) return false;
        body.append(data, len);
        return true;
      });
    }
    if (too_large) {
      refuse_too_large(hr, res);
      return;
    }
  }
  Request req = to_request(hr, std::move(body));
  req.files = std::move(files);
  req.form = std::move(form);
  if (lower(req.header("content-type")).find("application/x-www-form-urlencoded") != std::string::npos)
    parse_urlencoded(req.body, req.form);

  Session session;
  bool had_cookie = false;
  std::string cookie_header = req.header("cookie");
  if (cookie_header.find(std::string(k_cookie) + "=") != std::string::npos) {
    had_cookie = true;
    load_session(cookie_header, session);
  }
  req.session = &session;

  Response out = dispatch(req);

  res.status = out.status;
  for (auto& [k, v] : out.headers) res.set_header(k.c_str(), v);
  if (!out.body.empty() || out.status != 204) res.set_content(out.body, out.content_type.c_str());
  if (!is_static(req.path)) {
    std::string c = session_cookie(session, had_cookie);
    if (!c.empty()) res.set_header("Set-Cookie", c);
    res.set_header("Cache-Control", "no-store");
  }
}

class FrameServer : public httplib::Server {
 public:
  int socket_fd() const { return static_cast<int>(svr_sock_); }
};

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

void set_resource_dir(const std::string& dir) { g_resource_dir = dir; }

void route(const std::string& method, const std::string& pattern, Gate gate, Handler handler) {
  routes().push_back(Route{method, path_segments(pattern), gate, std::move(handler)});
}

bool gate_refuses(Gate gate, Request& req, Response& out) {
  if (gate == Gate::none) return false;
  const bool api = req.is_api();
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
  if (gate == Gate::superadmin) {
    if (crm_app::config().local_mode) {
      out = Response::redirect("/projects");
      return true;
    }
    if (role != "superadmin") {
      req.session->flash("error", "Acesso restrito.");
      out = Response::redirect("/projects");
      return true;
    }
  }
  return false;
}

Response dispatch(Request& req) {
  try {
    if (is_static(req.path)) {
      if (req.method != "GET" && req.method != "HEAD") return Response::empty(405);
      return serve_static(req);
    }
    crm_app::validate_session(req);
    crm_app::local_auto_login(req);
    Response refused;
    if (csrf_refuses(req, refused)) return refused;

    auto segs = path_segments(req.path);
    const Route* best = nullptr;
    int best_score = -1;
    bool path_known = false;
    std::map<std::string, std::string> best_params;
    for (const auto& r : routes()) {
      std::map<std::string, std::string> params;
      int score = match(r, segs, params);
      if (score < 0) continue;
      path_known = true;
      std::string m = req.method == "HEAD" ? "GET" : req.method;
      if (r.method != m) continue;
      if (score > best_score) {
        best = &r;
        best_score = score;
        best_params = std::move(params);
      }
    }
    if (!best) {
      if (path_known) {
        return req.is_api() ? json_error("Método não permitido.", 405) : Response::html("Método não permitido.", 405);
      }
      return not_found(req);
    }
    req.path_params = std::move(best_params);
    Response out;
    if (gate_refuses(best->gate, req, out)) return out;
    return best->handler(req);
  } catch (const std::exception& e) {
    core::log(std::string("[crm_app] erro em ") + req.method + " " + req.path + ": " + e.what());
    if (req.is_api()) return json_error("Erro interno. Tente novamente.", 500);
    return Response::html(
        "<!doctype html><html lang=\"pt-BR\"><meta charset=\"utf-8\"><title>Erro</title>"
        "<link rel=\"stylesheet\" href=\"/static/css/app.css\"><body><main class=\"empty\">"
        "<h1>Algo deu errado</h1><p>Não foi possível concluir. Tente novamente.</p>"
        "<p><a class=\"btn\" href=\"/\">Voltar ao início</a></p></main></body></html>",
        500);
  }
}

bool serve(const std::string& host, int port, int threads, const std::function<void()>& on_bound) {
  static std::once_flag registered;
  std::call_once(registered, register_all_routes);

  FrameServer svr;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
  svr.set_keep_alive_timeout(2);
  svr.set_read_timeout(30, 0);
  svr.set_write_timeout(30, 0);
  svr.set_payload_max_length(static_cast<size_t>(crm_app::k_max_body_bytes));
  // SO_REUSEADDR only: SO_REUSEPORT would let a second server share a busy port.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof(yes));
  });
  svr.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) { apply_security_headers(res); });
  svr.set_error_handler([](const httplib::Request& hr, httplib::Response& res) {
    if (res.status == 413) refuse_too_large(hr, res);
    apply_security_headers(res);
  });

  svr.Get(".*", [](const httplib::Request& hr, httplib::Response& res) { handle(hr, res, nullptr); });
  svr.Options(".*", [](const httplib::Request& hr, httplib::Response& res) { handle(hr, res, nullptr); });
  auto with_body = [](const httplib::Request& hr, httplib::Response& res, const httplib::ContentReader& reader) {
    handle(hr, res, &reader);
  };
  svr.Post(".*", with_body);
  svr.Put(".*", with_body);
  svr.Patch(".*", with_body);
  svr.Delete(".*", with_body);

  if (!svr.bind_to_port(host, port)) {
    core::log_err("[crm_app] não foi possível escutar em " + host + ":" + std::to_string(port) +
                  " (porta em uso ou endereço inválido)");
    return false;
  }
  // The library listens with a backlog of 5; many simultaneous clients need more.
  ::listen(svr.socket_fd(), 512);
  if (on_bound) on_bound();
  return svr.listen_after_bind();
}

}  // namespace web
