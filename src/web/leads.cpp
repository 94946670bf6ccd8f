#include "web/leads.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "store/db.h"
#include "store/rows.h"
#include "store/schema.h"
#include "web/auth.h"
#include "web/json.h"
#include "web/projects.h"

namespace crm_app {

using nlohmann::json;
using web::json_error;
using web::json_response;
using web::Request;
using web::Response;

namespace {

const char* const k_lead_missing = "Lead não encontrado";

// Every lead route but the adoption answers 403 {"error": "sem acesso"} when the check fails.

bool lead_in_project(core::sql::Conn& c, long long pid, long long lid) {
  if (lid < 0) return false;
  SQLite::Statement q(c.db(), "SELECT 1 FROM leads WHERE id = ? AND project_id = ?");
  q.bind(1, static_cast<int64_t>(lid));
  q.bind(2, static_cast<int64_t>(pid));
  return q.executeStep();
}

// The stages a new lead may start in: the project's column keys in creation order, or the
// default stages while the board has never been opened.
std::vector<std::string> valid_stages(core::sql::Conn& c, long long pid) {
  std::vector<std::string> out;
  SQLite::Statement q(c.db(), "SELECT name FROM kanban_columns WHERE project_id = ? ORDER BY id");
  q.bind(1, static_cast<int64_t>(pid));
  while (q.executeStep()) out.push_back(q.getColumn(0).getString());
  if (out.empty())
    for (const auto& s : _default_stages()) out.emplace_back(s.name);
  return out;
}

std::string str_field(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string with_country_code(const std::string& digits) {
  if (digits.empty() || core::starts_with(digits, "55")) return digits;
  return "55" + digits;
}

// A lead goes with its messages (inbox, then touches) and every other row that points at
// it (stage history, conversations, follow-ups, and any table added later), in one
// transaction, so that the store's foreign keys never refuse the delete halfway.
void delete_lead(core::sql::Conn& c, long long lid) {
  core::sql::Tx tx(c);
  const int64_t id = static_cast<int64_t>(lid);
  std::vector<store::ForeignKey> refs = {{"inbox", "lead_id"}, {"touches", "lead_id"}};
  for (auto& fk : store::references_to(c, "leads", {"inbox", "touches", "leads"})) refs.push_back(fk);
  for (const auto& [table, col] : refs) {
    SQLite::Statement q(c.db(), "DELETE FROM " + store::quote_ident(table) + " WHERE " + store::quote_ident(col) + " = ?");
    q.bind(1, id);
    q.exec();
  }
  SQLite::Statement del(c.db(), "DELETE FROM leads WHERE id = ?");
  del.bind(1, id);
  del.exec();
  tx.commit();
}

}  // namespace

void register_lead_routes() {
  using web::Gate;

  web::project_route("POST", "/projects/{pid}/leads/add", Gate::login, [](Request& req, long long pid, const json&) {
    const std::string back = fmt::format("/projects/{}", pid);
    const std::string phone = with_country_code(core::digits_only(req.form_value("phone")));
    if (phone.size() < 12) {
      req.session->flash("error", "Telefone inválido.");
      return Response::redirect(back);
    }
    std::string name = core::trim(req.form_value("name"));
    if (name.empty()) name = phone;
    const std::string source = req.has_form("source") ? req.form_value("source") : "manual";
    std::string stage = req.has_form("initial_stage") ? req.form_value("initial_stage") : "novo";

    auto c = store::connect();
    auto stages = valid_stages(c, pid);
    if (std::find(stages.begin(), stages.end(), stage) == stages.end()) stage = stages.front();

    core::sql::Tx tx(c);
    SQLite::Statement find(c.db(), "SELECT id FROM leads WHERE phone = ?");
    find.bind(1, phone);
    bool existed = find.executeStep();
    if (existed) {
      // One number is one lead: it comes over to this board, keeping its name and history.
      SQLite::Statement up(c.db(), "UPDATE leads SET project_id = ?, status = ? WHERE id = ?");
      up.bind(1, static_cast<int64_t>(pid));
      up.bind(2, stage);
      up.bind(3, find.getColumn(0).getInt64());
      up.exec();
    } else {
      SQLite::Statement ins(c.db(),
                            "INSERT INTO leads (phone, name, source, project_id, status, opt_out, created_at, updated_at)"
                            " VALUES (?, ?, ?, ?, ?, 0, datetime('now'), datetime('now'))");
      ins.bind(1, phone);
      ins.bind(2, name);
      ins.bind(3, source);
      ins.bind(4, static_cast<int64_t>(pid));
      ins.bind(5, stage);
      ins.exec();
    }
    tx.commit();
    req.session->flash("success", existed ? "Este número já era um lead: ele foi trazido para este quadro."
                                          : "Lead adicionado.");
    return Response::redirect(back);
  }, web::ProjectRefusal{"sem acesso"});

  web::project_route("POST", "/projects/{pid}/leads/{lid}/move", Gate::login, [](Request& req, long long pid, const json&) {
    bool ok = true;
    json body = web::body_json(req, &ok);
    // An empty body means "no stage given"; text that is not a JSON object is refused
    // rather than read as a move to the first stage.
    if (!ok && !core::trim(req.body).empty()) return json_error("Requisição inválida: envie um objeto JSON.", 400);
    std::string stage = "novo";
    if (body.contains("stage")) {
      if (!body["stage"].is_string()) return json_error("Etapa inválida.", 400);
      stage = body["stage"].get<std::string>();
    }
    const long long lid = req.path_id("lid");
    auto c = store::connect();
    if (!lead_in_project(c, pid, lid)) return json_error(k_lead_missing, 404);
    db::move_pipeline(lid, stage, "crm_move_by=" + req.session->get_str("name"));
    return json_response(json{{"ok", true}});
  }, web::ProjectRefusal{"sem acesso"});

  web::project_route("POST", "/projects/{pid}/leads/{lid}/edit", Gate::login, [](Request& req, long long pid, const json&) {
    json body = web::body_json(req);
    const std::string name = core::trim(str_field(body, "name"));
    const std::string source = core::trim(str_field(body, "source"));
    const std::string phone = with_country_code(core::digits_only(str_field(body, "phone")));
    if (name.empty() && phone.empty()) return json_error("Nome ou telefone obrigatório", 400);
    const long long lid = req.path_id("lid");
    auto c = store::connect();
    if (!lead_in_project(c, pid, lid)) return json_error(k_lead_missing, 404);
    core::sql::Tx tx(c);
    if (!phone.empty()) {
      SQLite::Statement other(c.db(), "SELECT 1 FROM leads WHERE phone = ? AND id <> ?");
      other.bind(1, phone);
      other.bind(2, static_cast<int64_t>(lid));
      if (other.executeStep()) return json_error("Já existe outro lead com este telefone.", 409);
    }
    try {
      SQLite::Statement up(c.db(),
                           "UPDATE leads SET name = CASE WHEN ?1 <> '' THEN ?1 ELSE name END,"
                           " phone = CASE WHEN ?2 <> '' THEN ?2 ELSE phone END,"
                           " source = ?3, updated_at = datetime('now') WHERE id = ?4");
      up.bind(1, name);
      up.bind(2, phone);
      up.bind(3, source);
      up.bind(4, static_cast<int64_t>(lid));
      up.exec();
      tx.commit();
    } catch (const std::exception& e) {
      // A concurrent edit can still take the number between the check and the write.
      if (core::sql::is_constraint_error(e)) return json_error("Já existe outro lead com este telefone.", 409);
      throw;
    }
    return json_response(json{{"ok", true}});
  }, web::ProjectRefusal{"sem acesso"});

  web::project_route("POST", "/projects/{pid}/leads/{lid}/delete", Gate::login, [](Request& req, long long pid, const json&) {
    const long long lid = req.path_id("lid");
    auto c = store::connect();
    if (!lead_in_project(c, pid, lid)) return json_error(k_lead_missing, 404);
    delete_lead(c, lid);
    return json_response(json{{"ok", true}});
  }, web::ProjectRefusal{"sem acesso"});

  web::route("POST", "/projects/{pid}/import", Gate::admin, [](Request& req) -> Response {
    long long pid = req.path_id("pid");
    json proj;
    if (pid < 0 || !project_access(req, pid, proj)) {
      req.session->flash("error", "Sem acesso.");
      return Response::redirect("/dashboard");
    }
    auto c = store::connect();
    core::sql::Tx tx(c);
    SQLite::Statement q(c.db(),
                        "UPDATE leads SET project_id = ? WHERE (project_id IS NULL OR project_id = '') AND opt_out = 0");
    q.bind(1, static_cast<int64_t>(pid));
    int n = q.exec();
    tx.commit();
    req.session->flash("success", fmt::format("{} leads sem projeto atribuídos a este projeto.", n));
    return Response::redirect(fmt::format("/projects/{}", pid));
  });

  web::project_route("GET", "/projects/{pid}/report", Gate::login, [](Request&, long long pid, const json&) {
    auto c = store::connect();
    json cols = _get_or_seed_columns(c, pid);
    json pipeline = json::object();
    SQLite::Statement n(c.db(), "SELECT COUNT(*) FROM leads WHERE project_id = ? AND status = ?");
    for (const auto& col : cols) {
      const std::string key = col.value("name", "");
      n.reset();
      n.bind(1, static_cast<int64_t>(pid));
      n.bind(2, key);
      n.executeStep();
      pipeline[key] = n.getColumn(0).getInt64();
    }
    SQLite::Statement q(c.db(),
                        "SELECT i.intent AS intent, COUNT(*) AS n FROM inbox i JOIN leads l ON l.id = i.lead_id"
                        " WHERE l.project_id = ? AND i.intent IS NOT NULL AND i.intent <> ''"
                        " GROUP BY i.intent ORDER BY n DESC, i.intent LIMIT 8");
    q.bind(1, static_cast<int64_t>(pid));
    return json_response(json{{"pipeline", pipeline}, {"intents", rows_to_json(q)}});
  }, web::ProjectRefusal{"sem acesso"});
}

}  // namespace crm_app
