// Sign-in, sessions and access control. Local mode signs every request in as the
// installation's owner; server mode has sign-up, sign-in with attempt limits, and the
// per-project access check that every project route calls.
#include "web/auth.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/access.h"
#include "app/config.h"
#include "atualizacao/atualizacao.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "store/crm_db.h"
#include "store/projects.h"
#include "store/schema.h"
#include "store/sessions.h"
#include "web/page.h"
#include "web/projects.h"

namespace crm_app {

namespace {

using nlohmann::json;

// Field caps: nothing larger than this reaches the store or the attempt counters.
constexpr size_t k_max_email = 254;  // the longest address SMTP allows
constexpr size_t k_max_name = 200;
constexpr size_t k_max_password = 1024;

// Refused at sign-up although they are long enough: what people type first.
const char* const k_common_passwords[] = {
    "123456789012", "111111111111", "qwertyuiop123", "senha1234567", "brasil123456", "password1234",
};

// ------------------------------------------------------------------ sign-in attempt counters

using Clock = core::Clock;

struct AttemptLimit {
  std::chrono::seconds window;
  size_t limit;
};
constexpr AttemptLimit k_per_address{std::chrono::seconds(300), 10};
// An account is counted per address it is tried from, so that nobody locks another's
// account from a handful of addresses, and overall under a ceiling well above that, which
// still stops guessing from many addresses.
constexpr AttemptLimit k_per_account_address{std::chrono::seconds(900), 5};
constexpr AttemptLimit k_per_account{std::chrono::seconds(900), 50};
// Sign-ups per address: each makes a company and an account in the store.
constexpr AttemptLimit k_signups_per_address{std::chrono::seconds(3600), 5};

// Per key, the times of the attempts still inside the window, oldest first.
struct Counter {
  std::map<std::string, std::deque<Clock::time_point>> keys;
  size_t inserts_since_sweep = 0;
};

std::mutex g_attempts_mu;
Counter g_by_address;
Counter g_by_account_address;
Counter g_by_account;
Counter g_signups;

// An attack that rotates addresses and e-mails leaves a key behind for every attempt, and
// such keys are never seen again to be pruned. So every so often the whole map is swept of
// keys whose window has passed. The sweep waits for at least half the map's size in new
// keys, which keeps its cost constant per attempt however large the map gets, and keeps the
// map within twice its live keys (plus k_sweep_min).
constexpr size_t k_sweep_min = 1024;

void prune(std::deque<Clock::time_point>& times, const AttemptLimit& lim, Clock::time_point now) {
  while (!times.empty() && now - times.front() > lim.window) times.pop_front();
}

void sweep_locked(Counter& c, const AttemptLimit& lim, Clock::time_point now) {
  for (auto it = c.keys.begin(); it != c.keys.end();) {
    prune(it->second, lim, now);
    if (it->second.empty()) it = c.keys.erase(it);
    else ++it;
  }
  c.inserts_since_sweep = 0;
}

// Prunes the key's times older than the window, then records `now` when fewer than the
// limit remain. Caller holds g_attempts_mu. Answers false (nothing recorded) on refusal.
bool admit_locked(Counter& c, const std::string& key, const AttemptLimit& lim, Clock::time_point now) {
  auto found = c.keys.find(key);
  if (found == c.keys.end()) {
    if (++c.inserts_since_sweep >= std::max(k_sweep_min, c.keys.size() / 2)) sweep_locked(c, lim, now);
    found = c.keys.emplace(key, std::deque<Clock::time_point>{}).first;
  }
  auto& times = found->second;
  prune(times, lim, now);
  if (times.size() >= lim.limit) return false;
  times.push_back(now);
  return true;
}

std::string account_at(const std::string& account, const std::string& address) { return account + "\n" + address; }

// Every check under one lock, so that concurrent attempts cannot slip past a limit. An
// attempt refused by one limit is recorded by none that comes after it.
bool admit_attempt(const std::string& address, const std::string& account) {
  const auto now = core::now();
  std::lock_guard<std::mutex> lock(g_attempts_mu);
  if (!admit_locked(g_by_address, address, k_per_address, now)) return false;
  if (account.empty()) return true;
  if (!admit_locked(g_by_account_address, account_at(account, address), k_per_account_address, now)) return false;
  return admit_locked(g_by_account, account, k_per_account, now);
}

bool admit_signup(const std::string& address) {
  std::lock_guard<std::mutex> lock(g_attempts_mu);
  return admit_locked(g_signups, address, k_signups_per_address, core::now());
}

void clear_attempts(const std::string& address, const std::string& account) {
  std::lock_guard<std::mutex> lock(g_attempts_mu);
  g_by_address.keys.erase(address);
  if (account.empty()) return;
  g_by_account_address.keys.erase(account_at(account, address));
  g_by_account.keys.erase(account);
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

bool trusted_proxy(const std::string& address) {
  const auto& list = config().trusted_proxies;
  return std::find(list.begin(), list.end(), plain_address(address)) != list.end();
}

// Creates the session's record and stores the user in the session. False, with the session
// left as it was, when the record cannot be written: no record, no sign-in.
// `shared_sid`: a record that several cookies share (the desktop owner's); empty makes a
// record of this cookie's own.
bool sign_in(web::Request& req, const crm_db::User& user, bool permanent, const std::string& shared_sid = "") {
  auto& s = *req.session;
  const long long user_id = user.id;
  std::string sid = shared_sid;
  try {
    // Signing in again (or as someone else) retires the record the cookie had.
    if (std::string old = s.get_str("_sid"); !old.empty() && old != shared_sid) crm_db::delete_web_session(old);
    if (sid.empty()) sid = crm_db::create_web_session(user_id);
  } catch (const std::exception& e) {
    core::log(std::string("[auth] erro ao registrar a sessão: ") + e.what());
    return false;
  }
  s.set_permanent(permanent);
  s.set("_sid", sid);
  s.set("user_id", user_id);
  s.set("name", user.name);
  s.set("role", user.role);
  s.set("company_id", user.company_id);
  _set_avatar_flag(req, !user.avatar.empty());
  return true;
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

  // Counted only here, where a sign-up would write: a form sent back for a typo costs nothing.
  const std::string address = _client_address(req.remote_addr, req.header("x-forwarded-for"));
  if (!admit_signup(address)) {
    core::log("[auth] cadastros demais de " + address);
    return signup_error(req, values, "Muitos cadastros a partir deste endereço. Tente novamente daqui a uma hora.", 429);
  }
  auto [company_id, user_id] = crm_db::create_company(company, email, name, password);
  if (!company_id || !user_id) return signup_error(req, values, "Este e-mail já está cadastrado.");

  core::log("[auth] cadastro recebido: empresa " + std::to_string(*company_id) + " aguarda aprovação");
  req.session->flash("success", "Cadastro recebido! Nossa equipe vai aprovar sua conta em breve.");
  return web::Response::redirect("/login");
}

// ------------------------------------------------------------------ sign-in

constexpr const char* k_company_suspended = "Sua empresa está suspensa. Fale com o suporte.";
constexpr const char* k_company_pending =
    "Sua empresa aguarda a aprovação do Brenvo. Assim que ela for aprovada, entre com este e-mail e esta senha.";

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

web::Response handle_login(web::Request& req) {
  if (!req.has_form("email") || !req.has_form("password"))
    return web::render_error(req, 400, "Pedido inválido", "Informe o e-mail e a senha para entrar.");

  const std::string email = req.form_value("email");
  const std::string password = req.form_value("password");
  const bool remember = !req.form_value("remember").empty();
  // What the form shows again: never a huge or broken value.
  std::string shown = email.size() <= k_max_email && core::is_valid_utf8(email) ? email : "";

  // Over-long values can never verify (nothing that long is stored through the forms),
  // and keeping them as counter keys would let one client fill the memory.
  if (email.size() > k_max_email || password.size() > k_max_password)
    return login_error(req, shown, remember, "O e-mail ou a senha são longos demais.", 400);

  const std::string address = _client_address(req.remote_addr, req.header("x-forwarded-for"));
  const std::string account = core::unicode_lower(core::trim(email));
  if (!admit_attempt(address, account)) {
    core::log("[auth] tentativas demais de " + address);
    return login_error(req, shown, remember, "Muitas tentativas. Aguarde 5 minutos.");
  }

  // Exactly as typed: the store compares the e-mail without changing its case.
  auto user = crm_db::verify_user(email, password);
  if (!user) return login_error(req, shown, remember, "E-mail ou senha incorretos.");

  if (user->role != "superadmin") {
    // A missing company does not stop the sign-in.
    auto company = crm_db::get_company(user->company_id);
    const std::string status = company ? company->status : "";
    // Waiting for approval is not a mistake of the user's: said as information, and with
    // no promise of an e-mail (nothing sends one).
    if (status == "pending") {
      req.session->flash("info", k_company_pending);
      return login_form(req, shown, remember);
    }
    if (status == "suspended") return login_error(req, shown, remember, k_company_suspended);
  }

  clear_attempts(address, account);
  if (!sign_in(req, *user, remember))
    return login_error(req, shown, remember, "Não foi possível entrar agora. Tente novamente em instantes.", 503);
  // A token that a page showed before the sign-in is not good after it.
  req.session->erase("_csrf");
  web::csrf_token(req);
  return web::Response::redirect("/projects");
}

}  // namespace

// ------------------------------------------------------------------ local owner and project

std::optional<web::Response> _local_project_redirect() {
  auto pid = _ensure_local_project_id();
  if (!pid) return std::nullopt;
  return web::Response::redirect("/projects/" + std::to_string(*pid));
}

// ------------------------------------------------------------------ session records

void validate_session(web::Request& req) {
  auto& s = *req.session;
  if (!s.has("user_id")) return;
  const std::string sid = s.get_str("_sid");
  // A cookie without a record id cannot be revoked, so it is no sign-in (in local mode the
  // auto-login signs the request in again at once, with a record).
  if (sid.empty()) {
    s.clear();
    return;
  }
  try {
    auto rec = crm_db::find_web_session(sid);
    // Local mode has no company approval: its one company is the installation itself.
    const bool company_ok = is_local() || (rec && (rec->role == "superadmin" ||
                                                   (rec->company_status != "suspended" &&
                                                    rec->company_status != "pending")));
    if (!rec || rec->user_id != s.get_int("user_id", -1) || !rec->active || !company_ok) {
      crm_db::delete_web_session(sid);
      s.clear();
      // Ended from outside (the account or the company stopped): the sign-in page the next
      // click lands on says why.
      if (rec && rec->user_id > 0) {
        if (!rec->active) s.flash("error", "Sua conta foi desativada. Fale com o administrador da sua empresa.");
        else if (rec->company_status == "suspended") s.flash("error", k_company_suspended);
        else if (rec->company_status == "pending") s.flash("info", k_company_pending);
      }
      return;
    }
    // The store is the authority: a role, name or company changed since the sign-in
    // applies from this request on.
    if (s.get_str("role") != rec->role) s.set("role", rec->role);
    if (s.get_str("name") != rec->name) s.set("name", rec->name);
    if (s.get_int("company_id", -1) != rec->company_id) s.set("company_id", rec->company_id);
    if (rec->needs_touch) {
      // The session was found valid; a busy file only delays the note that it is in use.
      try {
        crm_db::touch_web_session(sid);
      } catch (const std::exception& e) {
        core::log(std::string("[auth] uso da sessão não registrado: ") + e.what());
      }
    }
  } catch (const std::exception& e) {
    core::log(std::string("[auth] sessão não verificada, tratada como não autenticada: ") + e.what());
    s.clear();
  }
}

std::string _client_address(const std::string& peer_address, const std::string& forwarded_for) {
  const std::string peer = plain_address(peer_address);
  if (forwarded_for.empty() || !trusted_proxy(peer)) return peer;
  // Each proxy appends the address it received the request from, so the entries on the
  // right are the trustworthy ones: walk from the right past our own proxies. Whatever the
  // client wrote itself stays on the left, where it is never reached.
  std::vector<std::string> entries;
  for (auto& e : core::split(forwarded_for, ','))
    if (std::string a = plain_address(e); !a.empty()) entries.push_back(a);
  if (entries.empty()) return peer;
  std::string chosen = entries.front();  // every entry is a trusted proxy
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (!trusted_proxy(*it)) {
      chosen = *it;
      break;
    }
  }
  return chosen.size() <= 64 ? chosen : peer;
}

bool _admit_attempt(const std::string& address, const std::string& account) {
  return admit_attempt(address, account);
}

size_t _attempt_keys() {
  std::lock_guard<std::mutex> lock(g_attempts_mu);
  return g_by_address.keys.size() + g_by_account_address.keys.size() + g_by_account.keys.size();
}

// The desktop signs every cookie-less request in as its owner (a page, a script, a fetch
// without cookies): all of them share one record, made again only when it is gone (the
// owner signed out, or it was pruned). Throws on a store failure.
std::string owner_session(long long owner_id) {
  static std::mutex mu;
  static std::string sid;
  std::lock_guard<std::mutex> lock(mu);
  if (!sid.empty()) {
    auto known = crm_db::find_web_session(sid);
    if (known && known->user_id == owner_id) return sid;
  }
  sid = crm_db::create_web_session(owner_id);
  return sid;
}

void local_auto_login(web::Request& req) {
  // Machine deliveries (webhooks) sign no one in: a gateway posting all day would leave a
  // session row per message.
  if (!is_local() || req.session->has("user_id") || core::starts_with(req.path, "/static/") ||
      core::starts_with(req.path, "/webhook/"))
    return;
  auto owner = _ensure_local_owner();
  if (!owner) return;
  try {
    sign_in(req, *owner, true, owner_session(owner->id));
  } catch (const std::exception& e) {
    core::log(std::string("[auth] erro ao registrar a sessão: ") + e.what());
  }
}

void _set_avatar_flag(web::Request& req, bool has_avatar) {
  req.session->set_bool("has_avatar", has_avatar);
  req.session->set("avatar_v", core::unix_now());
}

void _lembrar_projeto(web::Request& req, long long project_id) {
  req.session->set("ultimo_projeto", project_id);
}

// ------------------------------------------------------------------ visibility and access

Viewer viewer_of(const web::Request& req) {
  Viewer v;
  v.local = is_local();
  if (!req.session) return v;
  v.user_id = req.session->get_int("user_id", 0);
  v.role = req.session->get_str("role");
  if (req.session->has("company_id")) v.company_id = req.session->get_int("company_id", 0);
  return v;
}

bool project_access(web::Request& req, long long project_id, json& project) {
  if (!project_access(viewer_of(req), project_id, project)) return false;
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
    // The page names the very address this installation asks for new versions.
    return web::render(req, "privacy.html", json{{"title", "Privacidade"}, {"versao_endereco", atualizacao::endereco()}},
                       web::Layout::public_);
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
  }, web::Csrf::required, web::BodySize::small);

  web::route("GET", "/login", Gate::none, [](Request& req) {
    if (is_local()) return Response::redirect("/projects");
    return login_form(req, "", false);
  });
  web::route("POST", "/login", Gate::none, [](Request& req) {
    if (is_local()) return Response::redirect("/projects");
    return handle_login(req);
  }, web::Csrf::required, web::BodySize::small);

  web::route("GET", "/logout", Gate::none, [](Request& req) {
    if (is_local()) return Response::redirect("/projects");
    // Without its record, a copy of this cookie (another tab, a stolen one) is signed out too.
    if (std::string sid = req.session->get_str("_sid"); !sid.empty()) {
      try {
        crm_db::delete_web_session(sid);
      } catch (const std::exception& e) {
        core::log(std::string("[auth] erro ao encerrar a sessão: ") + e.what());
      }
    }
    req.session->clear();
    return Response::redirect("/login");
  });
}

}  // namespace crm_app
