// Sign-in, sessions and access control. Local mode signs every request in as the
// installation's owner; server mode has sign-up, sign-in with attempt limits, and the
// per-project access check that every project route calls.
#include "web/auth.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/log.h"
#include "core/sqlite.h"
#include "core/text.h"
#include "store/crm_db.h"
#include "store/rows.h"
#include "store/schema.h"
#include "web/config.h"
#include "web/page.h"

namespace crm_app {

namespace {

using nlohmann::json;

constexpr const char* LOCAL_OWNER_NAME = "Administrador";
constexpr const char* LOCAL_COMPANY_NAME = "Minha Empresa";
// `.invalid` is reserved (RFC 2606): no real mailbox can ever have this address, so no
// signed-up user can collide with the owner.
constexpr const char* k_local_owner_email = "proprietario@brenvo-local.invalid";

// Field caps: nothing larger than this reaches the store or the attempt counters.
constexpr size_t k_max_email = 254;  // the longest address SMTP allows
constexpr size_t k_max_name = 200;
constexpr size_t k_max_password = 1024;

// Refused at sign-up although they are long enough: what people type first.
const char* const k_common_passwords[] = {
    "123456789012", "111111111111", "qwertyuiop123", "senha1234567", "brasil123456", "password1234",
};

// 0 until the local project is known; written once, then only read.
std::atomic<long long> g_local_project_id{0};
// Keeps two first requests of this process from both creating a project.
std::mutex g_local_create_mu;

// ------------------------------------------------------------------ sign-in attempt counters

using Clock = core::Clock;

struct AttemptLimit {
  std::chrono::seconds window;
  size_t limit;
};
constexpr AttemptLimit k_per_address{std::chrono::seconds(300), 10};
constexpr AttemptLimit k_per_account{std::chrono::seconds(900), 5};

std::mutex g_attempts_mu;
std::map<std::string, std::deque<Clock::time_point>> g_by_address;
std::map<std::string, std::deque<Clock::time_point>> g_by_account;

// Prunes the key's times older than the window, then records `now` when fewer than the
// limit remain. Caller holds g_attempts_mu. Answers false (nothing recorded) on refusal.
bool admit_locked(std::map<std::string, std::deque<Clock::time_point>>& m, const std::string& key,
                  const AttemptLimit& lim, Clock::time_point now) {
  auto& times = m[key];
  while (!times.empty() && now - times.front() > lim.window) times.pop_front();
  if (times.size() >= lim.limit) return false;
  times.push_back(now);
  return true;
}

// Both checks under one lock, so that concurrent attempts cannot slip past a limit.
bool admit_attempt(const std::string& address, const std::string& account) {
  const auto now = core::now();
  std::lock_guard<std::mutex> lock(g_attempts_mu);
  if (!admit_locked(g_by_address, address, k_per_address, now)) return false;
  if (!account.empty() && !admit_locked(g_by_account, account, k_per_account, now)) return false;
  return true;
}

void clear_attempts(const std::string& address, const std::string& account) {
  std::lock_guard<std::mutex> lock(g_attempts_mu);
  g_by_address.erase(address);
  if (!account.empty()) g_by_account.erase(account);
}

// ------------------------------------------------------------------ helpers

bool is_local() { return config().local_mode; }

// Length in code points for valid UTF-8, in bytes otherwise.
size_t text_length(const std::string& s) {
  if (!core::is_valid_utf8(s)) return s.size();
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// IPv4 peers on a dual-stack socket show up as ::ffff:a.b.c.d.
std::string plain_address(std::string a) {
  a = core::trim(a);
  if (core::starts_with(a, "::ffff:") && a.find('.') != std::string::npos) a = a.substr(7);
  return a;
}

bool trusted_proxy(const std::string& peer) {
  std::string list = core::env("CRM_TRUSTED_PROXIES", "127.0.0.1,::1");
  std::string p = plain_address(peer);
  for (auto& entry : core::split(list, ','))
    if (!core::trim(entry).empty() && plain_address(entry) == p) return true;
  return false;
}

// The client's address: X-Forwarded-For's first entry, but only from a trusted proxy —
// anyone else could write any value there and dodge the per-address limit.
std::string client_address(const web::Request& req) {
  std::string peer = plain_address(req.remote_addr);
  std::string xff = req.header("x-forwarded-for");
  if (!xff.empty() && trusted_proxy(peer)) {
    std::string first = core::trim(core::split(xff, ',').front());
    if (!first.empty() && first.size() <= 64) return first;
  }
  return peer;
}

bool truthy_avatar(const json& row) {
  auto it = row.find("avatar");
  return it != row.end() && it->is_string() && !it->get<std::string>().empty();
}

long long int_or(const json& row, const char* key, long long fallback) {
  auto it = row.find(key);
  return it != row.end() && it->is_number_integer() ? it->get<long long>() : fallback;
}

std::string str_or(const json& row, const char* key, const std::string& fallback = "") {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : fallback;
}

void sign_in(web::Request& req, const json& user, bool permanent) {
  auto& s = *req.session;
  s.set_permanent(permanent);
  s.set("user_id", int_or(user, "id", 0));
  s.set("name", str_or(user, "name"));
  s.set("role", str_or(user, "role", "member"));
  s.set("company_id", int_or(user, "company_id", 1));
  _set_avatar_flag(req, truthy_avatar(user));
}

web::Response bad_request(web::Request& req, const std::string& message) {
  auto r = web::render(req, "error.html", json{{"title", "Pedido inválido"}, {"status", 400}, {"message", message}},
                       web::Layout::public_);
  if (r.status == 200) r.status = 400;
  return r;
}

// ------------------------------------------------------------------ sign-up

web::Response signup_form(web::Request& req, const json& values, int status = 200) {
  json ctx = values;
  ctx["title"] = "Criar conta";
  auto r = web::render(req, "signup.html", ctx, web::Layout::public_);
  if (r.status == 200) r.status = status;
  return r;
}

web::Response signup_error(web::Request& req, const json& values, const std::string& message, int status = 200) {
  req.session->flash("error", message);
  return signup_form(req, values, status);
}

web::Response handle_signup(web::Request& req) {
  std::string company = core::trim(req.form_value("company_name"));
  std::string name = core::trim(req.form_value("name"));
  std::string email = core::unicode_lower(core::trim(req.form_value("email")));
  std::string password = core::trim(req.form_value("password"));

  json values{{"company_name", company}, {"name", name}, {"email", email}};
  for (const auto* v : {&company, &name, &email, &password}) {
    if (!core::is_valid_utf8(*v)) {
      return signup_error(req, json::object(), "Os campos têm caracteres inválidos. Digite-os novamente.", 400);
    }
  }
  if (text_length(company) > k_max_name || text_length(name) > k_max_name) {
    values["company_name"] = core::utf8_truncate(company, k_max_name);
    values["name"] = core::utf8_truncate(name, k_max_name);
    return signup_error(req, values, "O nome e o nome da empresa podem ter no máximo 200 caracteres.", 400);
  }
  if (email.size() > k_max_email) {
    values["email"] = "";
    return signup_error(req, values, "O e-mail pode ter no máximo 254 caracteres.", 400);
  }
  if (password.size() > k_max_password) {
    return signup_error(req, values, "A senha pode ter no máximo 1024 caracteres.", 400);
  }

  if (company.empty() || name.empty() || email.empty() || password.empty())
    return signup_error(req, values, "Todos os campos são obrigatórios.");
  if (text_length(password) < 12) return signup_error(req, values, "A senha precisa de pelo menos 12 caracteres.");

  std::string pw_lower = core::unicode_lower(password);
  bool common = false;
  for (const char* c : k_common_passwords)
    if (pw_lower == c) common = true;
  std::string local_part = email.substr(0, email.find('@'));
  if (common || pw_lower == local_part) return signup_error(req, values, "Escolha uma senha menos previsível.");

  auto [company_id, user_id] = crm_db::create_company(company, email, name, password);
  if (!company_id || !user_id) return signup_error(req, values, "Este e-mail já está cadastrado.");

  core::log("[auth] cadastro recebido: empresa " + std::to_string(*company_id) + " aguarda aprovação");
  req.session->flash("success", "Cadastro recebido! Nossa equipe vai aprovar sua conta em breve.");
  return web::Response::redirect("/login");
}

// ------------------------------------------------------------------ sign-in

web::Response login_form(web::Request& req, const std::string& email, bool remember, int status = 200) {
  json ctx{{"title", "Entrar"}, {"email", email}, {"remember", remember}};
  auto r = web::render(req, "login.html", ctx, web::Layout::public_);
  if (r.status == 200) r.status = status;
  return r;
}

web::Response login_error(web::Request& req, const std::string& email, bool remember, const std::string& message,
                          int status = 200) {
  req.session->flash("error", message);
  return login_form(req, email, remember, status);
}

// The company's status, or empty when it is missing.
std::string company_status(long long company_id) {
  auto c = store::connect();
  SQLite::Statement q(c.db(), "SELECT status FROM companies WHERE id = ?");
  q.bind(1, static_cast<int64_t>(company_id));
  if (!q.executeStep() || q.getColumn(0).isNull()) return "";
  return q.getColumn(0).getString();
}

web::Response handle_login(web::Request& req) {
  if (!req.has_form("email") || !req.has_form("password"))
    return bad_request(req, "Informe o e-mail e a senha para entrar.");

  const std::string email = req.form_value("email");
  const std::string password = req.form_value("password");
  const bool remember = !req.form_value("remember").empty();
  // What the form shows again: never a huge or broken value.
  std::string shown = email.size() <= k_max_email && core::is_valid_utf8(email) ? email : "";

  // Over-long values can never verify (nothing that long is stored through the forms),
  // and keeping them as counter keys would let one client fill the memory.
  if (email.size() > k_max_email || password.size() > k_max_password)
    return login_error(req, shown, remember, "O e-mail ou a senha são longos demais.", 400);

  const std::string address = client_address(req);
  const std::string account = core::unicode_lower(core::trim(email));
  if (!admit_attempt(address, account)) {
    core::log("[auth] tentativas demais de " + address);
    return login_error(req, shown, remember, "Muitas tentativas. Aguarde 5 minutos.");
  }

  // Exactly as typed: the store compares the e-mail without changing its case.
  json user;
  if (!crm_db::verify_user(email, password, user))
    return login_error(req, shown, remember, "E-mail ou senha incorretos.");

  if (str_or(user, "role") != "superadmin") {
    std::string status = company_status(int_or(user, "company_id", 1));
    if (status == "pending")
      return login_error(req, shown, remember,
                         "Sua conta aguarda aprovação. Você receberá um e-mail assim que for ativada.");
    if (status == "suspended")
      return login_error(req, shown, remember, "Conta suspensa. Entre em contato com o suporte.");
  }

  clear_attempts(address, account);
  sign_in(req, user, remember);
  return web::Response::redirect("/projects");
}

}  // namespace

// ------------------------------------------------------------------ local owner and project

bool _ensure_local_owner(json& row) {
  try {
    auto c = store::connect();
    {
      SQLite::Statement q(c.db(),
                          "SELECT * FROM crm_users WHERE active = 1 ORDER BY "
                          "CASE role WHEN 'admin' THEN 0 WHEN 'superadmin' THEN 1 ELSE 2 END, id LIMIT 1");
      if (q.executeStep()) {
        row = row_to_json(q);
        return true;
      }
    }
    {
      core::sql::Tx tx(c);
      SQLite::Statement ins(c.db(),
                            "INSERT INTO companies (id, name, email, plan, status) "
                            "SELECT 1, ?, '', 'local', 'active' WHERE NOT EXISTS (SELECT 1 FROM companies WHERE id = 1)");
      ins.bind(1, LOCAL_COMPANY_NAME);
      ins.exec();
      c.db().exec("UPDATE companies SET status = 'active', plan = 'local' WHERE id = 1");
      tx.commit();
    }
    // A second request racing this one fails here on the taken e-mail; both read it below.
    crm_db::create_user(LOCAL_OWNER_NAME, k_local_owner_email, core::random_hex(16), "admin", 1);
    SQLite::Statement q(c.db(), "SELECT * FROM crm_users WHERE email = ?");
    q.bind(1, k_local_owner_email);
    if (!q.executeStep()) return false;
    row = row_to_json(q);
    return true;
  } catch (const std::exception& e) {
    core::log(std::string("[auth] erro ao preparar o proprietário local: ") + e.what());
    return false;
  }
}

std::optional<long long> _ensure_local_project_id() {
  if (!is_local()) return std::nullopt;
  if (long long known = g_local_project_id.load()) return known;
  std::lock_guard<std::mutex> lock(g_local_create_mu);
  if (long long known = g_local_project_id.load()) return known;
  try {
    auto smallest = [](core::sql::Conn& c) -> std::optional<long long> {
      SQLite::Statement q(c.db(), "SELECT id FROM crm_projects ORDER BY id LIMIT 1");
      if (q.executeStep()) return q.getColumn(0).getInt64();
      return std::nullopt;
    };
    {
      auto c = store::connect();
      if (auto id = smallest(c)) {
        g_local_project_id = *id;
        return *id;
      }
    }
    json owner;
    if (!_ensure_local_owner(owner)) return std::nullopt;

    auto c = store::connect();
    std::string name;
    {
      SQLite::Statement q(c.db(), "SELECT name FROM companies WHERE id = 1");
      if (q.executeStep() && !q.getColumn(0).isNull()) name = core::trim(q.getColumn(0).getString());
    }
    if (name.empty() || name == config().app_name) name = LOCAL_COMPANY_NAME;

    core::sql::Tx tx(c);
    // Another process (a command-line tool) may have made one since the read above.
    if (auto id = smallest(c)) {
      g_local_project_id = *id;
      return *id;
    }
    SQLite::Statement ins(c.db(),
                          "INSERT INTO crm_projects (name, client_name, description, owner_id, company_id) "
                          "VALUES (?, '', '', ?, 1)");
    ins.bind(1, name);
    ins.bind(2, static_cast<int64_t>(int_or(owner, "id", 0)));
    ins.exec();
    long long pid = c.db().getLastInsertRowid();
    SQLite::Statement mem(c.db(),
                          "INSERT OR IGNORE INTO crm_project_members (project_id, user_id, role) VALUES (?, ?, 'admin')");
    mem.bind(1, static_cast<int64_t>(pid));
    mem.bind(2, static_cast<int64_t>(int_or(owner, "id", 0)));
    mem.exec();
    tx.commit();
    core::log("[auth] projeto local criado: " + name + " (id=" + std::to_string(pid) + ")");
    g_local_project_id = pid;
    return pid;
  } catch (const std::exception& e) {
    core::log(std::string("[auth] erro ao preparar o projeto local: ") + e.what());
    return std::nullopt;
  }
}

std::optional<web::Response> _local_project_redirect() {
  auto pid = _ensure_local_project_id();
  if (!pid) return std::nullopt;
  return web::Response::redirect("/projects/" + std::to_string(*pid));
}

void local_auto_login(web::Request& req) {
  if (!is_local() || req.session->has("user_id") || core::starts_with(req.path, "/static/")) return;
  json owner;
  if (!_ensure_local_owner(owner)) return;
  sign_in(req, owner, true);
}

void _set_avatar_flag(web::Request& req, bool has_avatar) {
  req.session->set_bool("has_avatar", has_avatar);
  req.session->set("avatar_v", core::unix_now());
}

void _lembrar_projeto(web::Request& req, long long project_id) {
  req.session->set("ultimo_projeto", project_id);
}

// ------------------------------------------------------------------ visibility and access

json get_user_projects(long long user_id, const std::string& role, long long company_id) {
  try {
    auto c = store::connect();
    if (role == "superadmin") {
      SQLite::Statement q(c.db(),
                          "SELECT p.*, COALESCE(co.name, '') AS company_name FROM crm_projects p "
                          "LEFT JOIN companies co ON co.id = p.company_id ORDER BY p.updated_at DESC, p.id DESC");
      return rows_to_json(q);
    }
    SQLite::Statement q(c.db(),
                        "SELECT p.* FROM crm_projects p JOIN crm_project_members m ON m.project_id = p.id "
                        "WHERE m.user_id = ? AND p.company_id = ? ORDER BY p.updated_at DESC, p.id DESC");
    q.bind(1, static_cast<int64_t>(user_id));
    q.bind(2, static_cast<int64_t>(company_id));
    return rows_to_json(q);
  } catch (const std::exception& e) {
    core::log(std::string("[auth] erro ao listar projetos: ") + e.what());
    return json::array();
  }
}

bool project_access(web::Request& req, long long project_id, json& project) {
  project = nullptr;
  const bool local = is_local();
  if (local) _ensure_local_project_id();
  auto c = store::connect();
  {
    SQLite::Statement q(c.db(), "SELECT * FROM crm_projects WHERE id = ?");
    q.bind(1, static_cast<int64_t>(project_id));
    if (!q.executeStep()) return false;
    project = row_to_json(q);
  }
  const auto& s = *req.session;
  if (local || s.get_str("role") == "superadmin") {
    _lembrar_projeto(req, project_id);
    return true;
  }
  auto pc = project.find("company_id");
  if (pc == project.end() || !pc->is_number_integer() || !s.has("company_id") ||
      pc->get<long long>() != s.get_int("company_id", -1))
    return false;
  SQLite::Statement m(c.db(), "SELECT 1 FROM crm_project_members WHERE project_id = ? AND user_id = ?");
  m.bind(1, static_cast<int64_t>(project_id));
  m.bind(2, static_cast<int64_t>(s.get_int("user_id", -1)));
  if (!m.executeStep()) return false;
  _lembrar_projeto(req, project_id);
  return true;
}

// ------------------------------------------------------------------ routes

void register_auth_routes() {
  using web::Gate;
  using web::Request;
  using web::Response;

  web::route("GET", "/", Gate::none, [](Request& req) {
    if (is_local() || req.session->has("user_id")) return Response::redirect("/projects");
    return web::render(req, "landing.html", json{{"title", ""}}, web::Layout::public_);
  });
  web::route("GET", "/privacy", Gate::none, [](Request& req) {
    return web::render(req, "privacy.html", json{{"title", "Privacidade"}}, web::Layout::public_);
  });
  web::route("GET", "/terms", Gate::none, [](Request& req) {
    return web::render(req, "terms.html", json{{"title", "Termos de uso"}}, web::Layout::public_);
  });

  web::route("GET", "/signup", Gate::none, [](Request& req) {
    if (is_local()) return Response::redirect("/");
    return signup_form(req, json::object());
  });
  web::route("POST", "/signup", Gate::none, [](Request& req) {
    if (is_local()) return Response::redirect("/");
    return handle_signup(req);
  });

  web::route("GET", "/login", Gate::none, [](Request& req) {
    if (is_local()) return Response::redirect("/projects");
    return login_form(req, "", false);
  });
  web::route("POST", "/login", Gate::none, [](Request& req) {
    if (is_local()) return Response::redirect("/projects");
    return handle_login(req);
  });

  web::route("GET", "/logout", Gate::none, [](Request& req) {
    if (is_local()) return Response::redirect("/projects");
    req.session->clear();
    return Response::redirect("/login");
  });
}

}  // namespace crm_app
