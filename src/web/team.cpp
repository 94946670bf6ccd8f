/*
 * Manages user accounts, project membership and requests to join a project. The role, user id and
 * company held in the session decide how far a caller reaches: an administrator's user list,
 * account changes and join decisions stay within the session's company, while a superadmin is not
 * bound to one. The POST handlers check the input and that reach, call the store and end in a
 * redirect, with the outcome usually left as a flash message. Putting a user into a project adds a
 * further test, that both belong to the same company.
 */
#include "web/team.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "store/crm_db.h"
#include "store/projects.h"
#include "store/team.h"
#include "web/auth.h"
#include "web/page.h"
#include "web/router.h"

namespace crm_app {

using nlohmann::json;
using web::Request;
using web::Response;

namespace {

// Names and e-mails longer than this are refused before they reach the store.
constexpr size_t k_max_field = 200;
// In bytes, and applied both when an account is created and when its password is reset, so the two
// paths accept the same lengths.
constexpr size_t k_max_password = 1024;

bool is_superadmin(const Request& req) { return req.session->get_str("role") == "superadmin"; }
// A session without a user id gives -1 here.
long long session_user(const Request& req) { return req.session->get_int("user_id", -1); }
// A session that carries no company_id counts as company 1.
long long session_company(const Request& req) { return req.session->get_int("company_id", 1); }

// What an administrator may see and change: the own company; a superadmin: everything.
std::optional<long long> scope(const Request& req) {
  // The empty optional means "no company filter", so it has to be passed on as it is and not
  // replaced by a default company.
  if (is_superadmin(req)) return std::nullopt;
  return session_company(req);
}

// The message travels in the session because the browser follows the redirect and shows only the
// page it leads to.
Response to_team(Request& req, const char* category, const std::string& message) {
  req.session->flash(category, message);
  return Response::redirect("/team");
}

// A role the store does not accept becomes "viewer" instead of an error, so a bad form value
// cannot select some other role.
std::string member_role(const std::string& value) {
  std::string role = core::trim(value);
  return crm_db::valid_member_role(role) ? role : "viewer";
}

// True for a superadmin; otherwise whether the user exists, belongs to the session's
// company and is no superadmin: the operator of the server sits in the system company but
// above every company, so no company's administrator acts on that account.
bool _assert_same_company(const Request& req, long long user_id) {
  // A superadmin passes even for an id that does not exist, so callers still have to deal with a
  // missing user themselves.
  if (is_superadmin(req)) return true;
  auto user = user_id < 0 ? std::nullopt : crm_db::find_user(user_id);
  // For an administrator, a missing user and a user of another company both give false, and
  // therefore the same "Sem permissão." answer.
  return user && user->company_id == session_company(req) && user->role != "superadmin";
}

// A membership only makes sense inside the project's company: a user of another company
// could never open the project anyway (a superadmin, who opens everything, aside). Answers
// the refusal text, or empty when the user may join.
std::string company_mismatch(long long user_id, const json& project) {
  auto user = crm_db::find_user(user_id);
  if (!user) return "Usuário não encontrado.";
  // The exemption looks at the user being added, not at the caller. A superadmin who tries to put
  // an ordinary user of company 3 into a project of company 5 is refused as well.
  if (user->role == "superadmin") return "";
  // The project must hold a company_id key, even if null: operator[] on a const json cannot add a
  // missing key, and its behaviour is then undefined.
  const auto& pc = project["company_id"];
  // A null or non-integer company never matches, so a project without a company takes no user
  // other than a superadmin.
  if (!pc.is_number_integer() || pc.get<long long>() != user->company_id)
    return "Este usuário não pertence à empresa do projeto.";
  return "";
}

std::string role_label(const std::string& role) {
  if (role == "superadmin") return "Super-admin";
  if (role == "admin") return "Administrador";
  return "Membro";
}

// Project roles are a separate set from account roles: the fallback here is "Leitor", while
// role_label falls back to "Membro".
std::string member_role_label(const std::string& role) {
  if (role == "admin") return "Administrador";
  if (role == "member") return "Membro";
  return "Leitor";
}

// The avatar goes out only as a yes or no, not as its stored value, and the company name is
// blanked unless show_company is set. self is the session's user id, from which is_self is
// derived.
json user_json(const crm_db::TeamUser& t, long long self, bool show_company) {
  const auto& u = t.user;
  json projects = json::array();
  // Each project entry repeats the user's id beside the project's, the two ids that the
  // remove-project address takes.
  for (const auto& m : t.projects)
    projects.push_back({{"id", m.project_id}, {"user_id", u.id}, {"name", m.project_name}, {"role", m.role},
                        {"role_label", member_role_label(m.role)}});
  return {{"id", u.id},
          {"name", u.name},
          {"email", u.email},
          {"role", u.role},
          {"role_label", role_label(u.role)},
          {"is_role_admin", u.role == "admin" || u.role == "superadmin"},
          {"active", u.active ? 1 : 0},
          {"is_active", u.active},
          {"company_id", u.company_id},
          {"avatar", !u.avatar.empty()},
          {"created_at", u.created_at},
          {"updated_at", u.updated_at},
          {"created_fmt", web::date_br(u.created_at)},
          {"company_name", show_company ? t.company_name : ""},
          {"show_company", show_company},
          {"is_self", u.id == self},
          {"projects", projects},
          {"has_projects", !projects.empty()}};
}

Response team_page(Request& req) {
  const bool super = is_superadmin(req);
  // Users and projects are read with the same scope, so an administrator is offered no project
  // from outside the company whose users are listed.
  const auto users = crm_db::team_users(scope(req));
  const auto projects = crm_db::team_projects(scope(req));
  json list = json::array(), plist = json::array();
  long long active = 0;
  for (const auto& u : users) {
    list.push_back(user_json(u, session_user(req), super));
    if (u.user.active) ++active;
  }
  for (const auto& p : projects) plist.push_back({{"id", p.id}, {"name", p.name}});
  // The labels use the singular only for exactly one: one user gives "1 pessoa", none gives "0
  // pessoas". The same project list goes out under two names, projects and project_options.
  return web::render(req, "team.html",
                     {{"title", "Equipe"},
                      {"active_page", "team"},
                      {"users", list},
                      {"projects", plist},
                      {"has_users", !list.empty()},
                      {"project_options", plist},
                      {"has_project_options", !plist.empty()},
                      {"people_label", std::to_string(list.size()) + (list.size() == 1 ? " pessoa" : " pessoas")},
                      {"active_label", std::to_string(active) + (active == 1 ? " ativa" : " ativas")},
                      {"can_make_superadmin", super},
                      {"show_company", super}});
}

Response new_user(Request& req) {
  const std::string name = core::trim(req.form_value("name"));
  const std::string email = core::trim(req.form_value("email"));
  // The password is trimmed here and in reset_password alike, so one made of spaces counts as
  // empty and surrounding spaces are not part of what is stored.
  const std::string password = core::trim(req.form_value("password"));
  if (name.empty() || email.empty() || password.empty()) return to_team(req, "error", "Todos os campos obrigatórios.");
  if (!core::is_valid_utf8(name) || !core::is_valid_utf8(email) || name.size() > k_max_field ||
      email.size() > k_max_field || password.size() > k_max_password)
    return to_team(req, "error", "Nome, e-mail ou senha inválidos ou longos demais.");
  std::string role = core::trim(req.form_value("role", "member"));
  // An unknown role is lowered to "member" without an error. The same happens to "superadmin" when
  // the caller is not one: an administrator who posts it creates an ordinary member.
  if (!(role == "admin" || role == "member" || (role == "superadmin" && is_superadmin(req)))) role = "member";

  // The new account joins the session's company, also when a superadmin creates it.
  auto id = crm_db::create_user(name, email, password, role, session_company(req));
  // An empty result carries no reason, so the message offers the duplicate e-mail as a question
  // and not as a fact.
  if (!id) return to_team(req, "error", "Não foi possível criar o usuário: o e-mail " + email + " já está cadastrado?");
  return to_team(req, "success", fmt::format("Usuário {} criado.", name));
}

Response toggle_user(Request& req) {
  const long long uid = req.path_id("uid");
  // The own account needs its own test, since the scope check below would let it through: an
  // administrator is in the own company, and a superadmin passes for any id.
  if (uid == session_user(req)) return to_team(req, "error", "Não é possível desativar a própria conta.");
  if (!_assert_same_company(req, uid)) return to_team(req, "error", "Sem permissão.");
  // The result is an optional with the new state. The log line needs both a value and that value
  // being false, so switching an account back on is not logged.
  auto now_active = crm_db::toggle_user_active(uid);
  // A deactivated user's sessions end at their next request (the session check reads
  // the user's active flag), so nothing else is needed here.
  if (now_active && !*now_active) core::log(fmt::format("[team] usuário {} desativado", uid));
  return Response::redirect("/team");
}

Response reset_password(Request& req) {
  const long long uid = req.path_id("uid");
  const std::string password = core::trim(req.form_value("password"));
  if (password.empty()) return to_team(req, "error", "Nova senha obrigatória.");
  if (password.size() > k_max_password) return to_team(req, "error", "A senha pode ter no máximo 1024 caracteres.");
  if (!_assert_same_company(req, uid)) return to_team(req, "error", "Sem permissão.");
  // The scope check lets a superadmin through for any id, so this is where a negative or unknown
  // one is caught for that caller.
  if (uid < 0 || !crm_db::set_user_password(uid, password)) return to_team(req, "error", "Usuário não encontrado.");
  return to_team(req, "success", "Senha redefinida.");
}

Response remove_user(Request& req) {
  const long long uid = req.path_id("uid");
  if (uid == session_user(req)) return to_team(req, "error", "Não é possível excluir a própria conta.");
  if (!_assert_same_company(req, uid)) return to_team(req, "error", "Sem permissão.");
  // Read before the deletion is tried, so that a refusal can name the user.
  const auto user = uid < 0 ? std::nullopt : crm_db::find_user(uid);
  // A negative id gets a ready-made outcome with found set to false and so ends in the same answer
  // as an unknown user, without a call to the store.
  const auto outcome = uid < 0 ? crm_db::UserDeletion{false, false, ""} : crm_db::delete_user(uid);
  if (!outcome.found) return to_team(req, "error", "Usuário não encontrado.");
  // Found but not deleted means that the store refused. Its reason is placed after "porque", so it
  // has to read as a Portuguese clause.
  if (!outcome.deleted)
    return to_team(req, "error",
                   fmt::format("{} não pode ser excluído porque {}. Desative a conta para impedir o acesso.",
                               user ? user->name : "O usuário", outcome.reason));
  return to_team(req, "success", "Usuário excluído.");
}

Response add_to_project(Request& req) {
  const long long uid = req.path_id("uid");
  long long pid = -1;
  // An empty, non-numeric or negative project_id is answered as if no project had been selected.
  if (!core::parse_long(core::trim(req.form_value("project_id")), pid) || pid < 0)
    return to_team(req, "error", "Selecione um projeto.");
  json project;
  // Besides answering whether the caller has access, this call fills project, which
  // company_mismatch reads below, so it has to come first.
  if (!project_access(req, pid, project)) return to_team(req, "error", "Você não tem acesso a este projeto.");
  // The user must be in scope too: an administrator cannot reach into another company.
  if (!_assert_same_company(req, uid)) return to_team(req, "error", "Sem permissão.");
  if (std::string why = company_mismatch(uid, project); !why.empty()) return to_team(req, "error", why);
  // A failure thrown by the store becomes a flash message, so the user returns to the team page
  // instead of getting a server error.
  try {
    crm_db::set_member(pid, uid, member_role(req.form_value("member_role", "viewer")));
  } catch (const std::exception& e) {
    return to_team(req, "error", std::string("Erro: ") + e.what());
  }
  return to_team(req, "success", "Usuário adicionado ao projeto.");
}

Response remove_from_project(Request& req) {
  const long long uid = req.path_id("uid");
  const long long pid = req.path_id("pid");
  json project;
  // Only the answer about access matters here; the project that the call fills in is not read.
  if (pid < 0 || !project_access(req, pid, project)) return to_team(req, "error", "Você não tem acesso a este projeto.");
  if (uid >= 0) crm_db::remove_member(pid, uid);
  return to_team(req, "success", "Usuário removido do projeto.");
}

// The project-side counterpart of add_to_project. The project arrives already loaded from
// project_route, so there is no project_access call here, and the answers lead back to the
// project's page instead of /team.
Response add_member(Request& req, long long pid, const json& project) {
  const std::string back = fmt::format("/projects/{}", pid);
  const std::string role = member_role(req.form_value("role", "viewer"));
  const std::string raw = core::trim(req.form_value("user_id"));
  long long uid = -1;
  // Only plain digits pass: "-5", "+5" and "12a" are refused before parsing, and parse_long can
  // still reject what remains.
  if (raw.empty() || raw.find_first_not_of("0123456789") != std::string::npos || !core::parse_long(raw, uid)) {
    req.session->flash("error", "Selecione um usuario antes de adicionar.");
    return Response::redirect(back);
  }
  if (std::string why = company_mismatch(uid, project); !why.empty()) {
    req.session->flash("error", why);
    return Response::redirect(back);
  }
  try {
    crm_db::set_member(pid, uid, role);
    req.session->flash("success", "Membro adicionado.");
  } catch (const std::exception& e) {
    req.session->flash("error", std::string("Erro: ") + e.what());
  }
  return Response::redirect(back);
}

// Whether the session may decide on the request: a superadmin on any, an administrator
// on those of the own company's projects.
bool may_decide(const Request& req, const crm_db::JoinRequestRow& r) {
  if (is_superadmin(req)) return true;
  // A request whose project has no company is left to a superadmin, because the empty optional
  // fails this test.
  return r.project_company_id && *r.project_company_id == session_company(req);
}

Response approve_request(Request& req) {
  const long long rid = req.path_id("rid");
  auto r = rid < 0 ? std::nullopt : crm_db::find_join_request(rid);
  // The null test must stay first, since the other two read the request. Only a pending request
  // goes on to approval, so one already decided is not approved again.
  if (r && may_decide(req, *r) && r->status == "pending") {
    // The requester must belong to the project's company (a superadmin aside): an
    // outsider's request is left pending and the administrator told why.
    const bool same = r->user_role == "superadmin" ||
                      (r->user_company_id && r->project_company_id && *r->user_company_id == *r->project_company_id);
    if (!same) {
      req.session->flash("error", "Este usuário não pertence à empresa do projeto.");
      return Response::redirect("/projects");
    }
    crm_db::approve_join_request(rid);
  }
  req.session->flash("success", "Acesso aprovado!");
  return Response::redirect("/projects");
}

Response reject_request(Request& req) {
  const long long rid = req.path_id("rid");
  auto r = rid < 0 ? std::nullopt : crm_db::find_join_request(rid);
  // The reach is tested as for an approval, but the requester's company is not compared: a
  // rejection gives no access.
  if (r && may_decide(req, *r)) crm_db::reject_join_request(rid);
  req.session->flash("success", "Solicitação rejeitada.");
  return Response::redirect("/projects");
}

Response request_join(Request& req) {
  const long long pid = req.path_id("pid");
  // A long message is shortened rather than refused, after trimming, so that surrounding spaces do
  // not use up the limit.
  std::string message = core::utf8_truncate(core::trim(req.form_value("message")), 1000);
  // Only projects of the user's own company can be asked for (a superadmin may ask for
  // any): a request elsewhere would show the user to another company's administrators.
  // The answer is the same either way.
  auto project = pid < 0 ? std::nullopt : projects::find(pid);
  if (project && (is_superadmin(req) || project->company_id == session_company(req)))
    crm_db::request_join(pid, session_user(req), message);
  req.session->flash("success", "Solicitação enviada! Aguarde a aprovação do administrador.");
  return Response::redirect("/projects");
}

}  // namespace

// Asking to join needs only a login, since it is meant for users who do not administer anything;
// the other routes here require the admin gate. Adding a member goes through project_route, which
// hands the handler the loaded project.
void register_team_routes() {
  using web::Gate;
  web::route("GET", "/team", Gate::admin, team_page);
  web::route("POST", "/team/new", Gate::admin, new_user);
  web::route("POST", "/team/{uid}/toggle", Gate::admin, toggle_user);
  web::route("POST", "/team/{uid}/reset", Gate::admin, reset_password);
  web::route("POST", "/team/{uid}/delete", Gate::admin, remove_user);
  web::route("POST", "/team/{uid}/add-project", Gate::admin, add_to_project);
  web::route("POST", "/team/{uid}/remove-project/{pid}", Gate::admin, remove_from_project);

  web::project_route("POST", "/projects/{pid}/members/add", Gate::admin, add_member,
                     web::ProjectRefusal{"Você não tem acesso a este projeto.", "Você não tem acesso a este projeto."});
  web::route("POST", "/projects/{pid}/request-join", Gate::login, request_join);
  web::route("POST", "/projects/requests/{rid}/approve", Gate::admin, approve_request);
  web::route("POST", "/projects/requests/{rid}/reject", Gate::admin, reject_request);
}

}  // namespace crm_app
