#include "web/projects.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "store/rows.h"
#include "store/schema.h"
#include "web/auth.h"
#include "web/config.h"
#include "web/json.h"
#include "web/page.h"

namespace crm_app {

using nlohmann::json;
using web::json_error;
using web::json_response;
using web::Request;
using web::Response;

namespace {

// A label longer than this is refused: it would only break the board's layout.
constexpr size_t k_max_label_chars = 80;
// Cards drawn with the page; the rest of a column comes on demand.
constexpr long long k_cards_per_page = 50;

json read_columns(core::sql::Conn& c, long long pid) {
  SQLite::Statement q(c.db(), "SELECT * FROM kanban_columns WHERE project_id = ? ORDER BY position, id");
  q.bind(1, static_cast<int64_t>(pid));
  return rows_to_json(q);
}

bool find_column(core::sql::Conn& c, long long pid, long long cid, json& row) {
  SQLite::Statement q(c.db(), "SELECT * FROM kanban_columns WHERE id = ? AND project_id = ?");
  q.bind(1, static_cast<int64_t>(cid));
  q.bind(2, static_cast<int64_t>(pid));
  if (!q.executeStep()) return false;
  row = row_to_json(q);
  return true;
}

long long leads_in_stage(core::sql::Conn& c, long long pid, const std::string& stage) {
  SQLite::Statement q(c.db(), "SELECT COUNT(*) FROM leads WHERE project_id = ? AND status = ?");
  q.bind(1, static_cast<int64_t>(pid));
  q.bind(2, stage);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

std::string str_field(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return core::trim(it->get<std::string>());
}

// `ids` as whole numbers; entries that are neither numbers nor numeric text are dropped
// (they can match no column). False when the list is missing or empty.
// The column ids of `body.ids` that are whole numbers, each with its index in the list
// as sent (entries that are not ids still take their place); false when the list is
// missing or empty.
struct ListedId {
  size_t index;
  long long id;
};
bool read_ids(const json& body, std::vector<ListedId>& ids, size_t& sent) {
  auto it = body.find("ids");
  if (it == body.end() || !it->is_array() || it->empty()) return false;
  sent = it->size();
  for (size_t i = 0; i < it->size(); ++i) {
    const auto& v = (*it)[i];
    long long id = 0;
    if (v.is_number_integer()) ids.push_back({i, v.get<long long>()});
    else if (v.is_string() && core::parse_long(v.get<std::string>(), id)) ids.push_back({i, id});
  }
  return true;
}

Response label_too_long() {
  return json_error(fmt::format("O nome da coluna pode ter no máximo {} caracteres.", k_max_label_chars), 400);
}


json project_counts(core::sql::Conn& c, long long pid) {
  SQLite::Statement q(c.db(),
                      "SELECT COALESCE(SUM(opt_out = 0), 0), COALESCE(SUM(status = 'ganho'), 0),"
                      " COALESCE(SUM(COALESCE(status, '') NOT IN ('ganho', 'perdido') AND opt_out = 0), 0)"
                      " FROM leads WHERE project_id = ?");
  q.bind(1, static_cast<int64_t>(pid));
  q.executeStep();
  return json{{"lead_count", q.getColumn(0).getInt64()},
              {"ganho_count", q.getColumn(1).getInt64()},
              {"active_count", q.getColumn(2).getInt64()}};
}

json join_requests(core::sql::Conn& c, long long company_id) {
  SQLite::Statement q(c.db(),
                      "SELECT r.id, r.project_id, r.user_id, r.created_at, COALESCE(r.message, '') AS message,"
                      " COALESCE(u.name, '') AS user_name, COALESCE(u.email, '') AS user_email,"
                      " p.name AS project_name"
                      " FROM project_join_requests r JOIN crm_projects p ON p.id = r.project_id"
                      " LEFT JOIN crm_users u ON u.id = r.user_id"
                      " WHERE r.status = 'pending' AND p.company_id = ? ORDER BY r.created_at DESC, r.id DESC");
  q.bind(1, static_cast<int64_t>(company_id));
  return rows_to_json(q);
}

bool project_exists(core::sql::Conn& c, long long pid) {
  SQLite::Statement q(c.db(), "SELECT 1 FROM crm_projects WHERE id = ?");
  q.bind(1, static_cast<int64_t>(pid));
  return q.executeStep();
}

void delete_project(core::sql::Conn& c, long long pid) {
  core::sql::Tx tx(c);
  const int64_t id = static_cast<int64_t>(pid);
  // First every row that points at one of the project's leads or at the project itself
  // (messages, history, follow-ups, join requests, clone settings and knowledge)...
  for (const auto& [table, col] : store::references_to(c, "leads", {"leads"})) {
    SQLite::Statement q(c.db(), "DELETE FROM " + store::quote_ident(table) + " WHERE " + store::quote_ident(col) +
                                    " IN (SELECT id FROM leads WHERE project_id = ?)");
    q.bind(1, id);
    q.exec();
  }
  const std::set<std::string> fixed = {"kanban_columns", "crm_project_instances", "crm_project_members", "leads",
                                       "crm_projects"};
  for (const auto& [table, col] : store::references_to(c, "crm_projects", fixed)) {
    SQLite::Statement q(c.db(), "DELETE FROM " + store::quote_ident(table) + " WHERE " + store::quote_ident(col) + " = ?");
    q.bind(1, id);
    q.exec();
  }
  // ...then the project's own rows, in this order.
  for (const char* sql : {"DELETE FROM kanban_columns WHERE project_id = ?",
                          "DELETE FROM crm_project_instances WHERE project_id = ?",
                          "DELETE FROM crm_project_members WHERE project_id = ?",
                          "DELETE FROM leads WHERE project_id = ?", "DELETE FROM crm_projects WHERE id = ?"}) {
    SQLite::Statement q(c.db(), sql);
    q.bind(1, id);
    q.exec();
  }
  tx.commit();
}

// "5511999999999" → "+55 (11) 99999-9999"; other shapes stay as stored.
std::string phone_display(const std::string& p) {
  if (p.size() == 13 && p.rfind("55", 0) == 0)
    return fmt::format("+55 ({}) {}-{}", p.substr(2, 2), p.substr(4, 5), p.substr(9));
  if (p.size() == 12 && p.rfind("55", 0) == 0)
    return fmt::format("+55 ({}) {}-{}", p.substr(2, 2), p.substr(4, 4), p.substr(8));
  return p;
}

// "YYYY-MM-DD…" (either writer's form) → "dd/mm/aaaa".
std::string date_display(const std::string& t) {
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return t;
  return t.substr(8, 2) + "/" + t.substr(5, 2) + "/" + t.substr(0, 4);
}

std::string text_of(const json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The lead row plus what a card shows.
json card(json row) {
  const std::string phone = text_of(row, "phone");
  std::string name = text_of(row, "name");
  // The template must never fall through to the column's own "name" for a null one.
  row["name"] = name;
  row["source"] = text_of(row, "source");
  row["status"] = text_of(row, "status");
  row["display_name"] = core::trim(name).empty() ? phone_display(phone) : name;
  row["phone_fmt"] = phone_display(phone);
  row["updated_fmt"] = date_display(text_of(row, "updated_at"));
  row["has_source"] = !core::trim(text_of(row, "source")).empty();
  return row;
}

constexpr const char* k_card_select =
    "SELECT * FROM leads WHERE project_id = ? AND status = ? AND opt_out = 0";

json stage_leads(core::sql::Conn& c, long long pid, const std::string& stage, long long offset, long long limit) {
  SQLite::Statement q(c.db(), std::string(k_card_select) + " ORDER BY updated_at DESC, id DESC LIMIT ? OFFSET ?");
  q.bind(1, static_cast<int64_t>(pid));
  q.bind(2, stage);
  q.bind(3, static_cast<int64_t>(limit));
  q.bind(4, static_cast<int64_t>(offset));
  json out = json::array();
  while (q.executeStep()) out.push_back(card(row_to_json(q)));
  return out;
}

// One column's cards from `offset`, optionally only those whose name or number holds `q`.
json stage_page(core::sql::Conn& c, long long pid, const std::string& stage, const std::string& search,
                long long offset, long long limit) {
  std::string where;
  std::string like;
  if (!search.empty()) {
    std::string esc;
    for (char ch : core::unicode_lower(search)) {
      if (ch == '%' || ch == '_' || ch == '\\') esc += '\\';
      esc += ch;
    }
    like = "%" + esc + "%";
    where = " AND (lower(COALESCE(name, '')) LIKE ?3 ESCAPE '\\' OR phone LIKE ?3 ESCAPE '\\')";
  }
  SQLite::Statement cnt(c.db(), "SELECT COUNT(*) FROM leads WHERE project_id = ?1 AND status = ?2 AND opt_out = 0" + where);
  cnt.bind(1, static_cast<int64_t>(pid));
  cnt.bind(2, stage);
  if (!like.empty()) cnt.bind(3, like);
  cnt.executeStep();
  const long long total = cnt.getColumn(0).getInt64();
  SQLite::Statement q(c.db(), "SELECT * FROM leads WHERE project_id = ?1 AND status = ?2 AND opt_out = 0" + where +
                                  " ORDER BY updated_at DESC, id DESC LIMIT ?4 OFFSET ?5");
  q.bind(1, static_cast<int64_t>(pid));
  q.bind(2, stage);
  if (!like.empty()) q.bind(3, like);
  q.bind(4, static_cast<int64_t>(limit));
  q.bind(5, static_cast<int64_t>(offset));
  json leads = json::array();
  while (q.executeStep()) leads.push_back(card(row_to_json(q)));
  return json{{"leads", leads}, {"total", total}, {"offset", offset}};
}

// The board page's values. `pipeline` holds, per stage, the cards drawn with the page
// (the newest `per_page`); `board` is the same data in column order for the template.
json board_context(core::sql::Conn& c, long long pid, const json& columns, long long per_page) {
  std::map<std::string, long long> counts;
  {
    SQLite::Statement q(c.db(),
                        "SELECT status, COUNT(*) FROM leads WHERE project_id = ? AND opt_out = 0 GROUP BY status");
    q.bind(1, static_cast<int64_t>(pid));
    while (q.executeStep())
      if (!q.getColumn(0).isNull()) counts[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
  }
  json stages = json::array();
  json pipeline = json::object();
  json board = json::array();
  long long shown_total = 0;
  for (const auto& col : columns) {
    const std::string name = col.value("name", "");
    stages.push_back(name);
    json leads = stage_leads(c, pid, name, 0, per_page);
    pipeline[name] = leads;
    const long long count = counts.count(name) ? counts[name] : 0;
    shown_total += count;
    json b = col;
    b["color_css"] = _safe_color(col.value("color", ""));
    b["count"] = count;
    b["leads"] = leads;
    b["is_empty"] = count == 0;
    b["remaining"] = count - static_cast<long long>(leads.size());
    b["has_more"] = count > static_cast<long long>(leads.size());
    board.push_back(b);
  }
  json stage_opts = json::array();
  for (const auto& col : columns) stage_opts.push_back({{"name", col.value("name", "")}, {"label", col.value("label", "")}});
  return json{{"columns", columns},   {"stages", stages},         {"pipeline", pipeline},
              {"board", board},       {"lead_total", shown_total}, {"stage_options", stage_opts},
              {"per_page", per_page}, {"has_columns", !columns.empty()}};
}

}  // namespace

const std::vector<DefaultStage>& _default_stages() {
  static const std::vector<DefaultStage> stages = {
      {"novo", "Novo", "#8a8078"},          {"mql", "MQL", "#3b82f6"},
      {"sql", "SQL", "#8b5cf6"},            {"em_conversa", "Em Conversa", "#10b981"},
      {"proposta", "Proposta", "#f59e0b"},  {"negociacao", "Negociação", "#f97316"},
      {"ganho", "Ganho", "#00a846"},        {"perdido", "Perdido", "#ef4444"},
  };
  return stages;
}

json _get_or_seed_columns(core::sql::Conn& c, long long project_id) {
  json cols = read_columns(c, project_id);
  if (!cols.empty()) return cols;
  {
    core::sql::Tx tx(c);
    int pos = 0;
    for (const auto& s : _default_stages()) {
      try {
        SQLite::Statement q(c.db(),
                            "INSERT OR IGNORE INTO kanban_columns (project_id, name, label, color, position)"
                            " VALUES (?, ?, ?, ?, ?)");
        q.bind(1, static_cast<int64_t>(project_id));
        q.bind(2, s.name);
        q.bind(3, s.label);
        q.bind(4, s.color);
        q.bind(5, pos);
        q.exec();
      } catch (const std::exception&) {
        // A clash with a concurrent first view (or any other error) leaves that stage as it is.
      }
      ++pos;
    }
    tx.commit();
  }
  return read_columns(c, project_id);
}

std::string _column_key(const std::string& label) {
  std::string lower = core::unicode_lower(label);
  std::string key;
  size_t chars = 0;
  for (size_t i = 0; i < lower.size() && chars < 32; ++chars) {
    unsigned char ch = static_cast<unsigned char>(lower[i]);
    size_t step = ch < 0x80 ? 1 : (ch >> 5) == 6 ? 2 : (ch >> 4) == 14 ? 3 : (ch >> 3) == 30 ? 4 : 1;
    bool keep = step == 1 && ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_');
    key += keep ? static_cast<char>(ch) : '_';
    i += step;
  }
  return key;
}

std::string _safe_color(const std::string& color) {
  // "#" and 3, 4, 6 or 8 hexadecimal digits; anything else draws the default colour.
  const size_t n = color.size();
  bool ok = (n == 4 || n == 5 || n == 7 || n == 9) && color[0] == '#';
  for (size_t i = 1; ok && i < n; ++i) ok = std::isxdigit(static_cast<unsigned char>(color[i])) != 0;
  return ok ? color : std::string(k_default_column_color);
}

void register_project_routes() {
  using web::Gate;

  web::route("GET", "/projects", Gate::login, [](Request& req) -> Response {
    auto c = store::connect();
    if (config().local_mode) {
      // The remembered project may have been deleted during this run: then the list
      // (usually its empty state) shows instead of a redirect to a page that no longer exists.
      auto pid = _ensure_local_project_id();
      if (pid && project_exists(c, *pid)) {
        if (auto r = _local_project_redirect()) return *r;
      }
    }
    const std::string role = req.session->get_str("role");
    const long long company = req.session->get_int("company_id", 1);
    json projects = get_user_projects(req.session->get_int("user_id"), role, company);
    if (!projects.is_array()) projects = json::array();
    for (auto& p : projects) {
      if (!p.is_object() || !p.contains("id") || !p["id"].is_number_integer()) continue;
      json counts = project_counts(c, p["id"].get<long long>());
      p.update(counts);
      // Empty text is truthy for the template engine: it gets real flags.
      p["has_client"] = !core::trim(text_of(p, "client_name")).empty();
      p["has_description"] = !core::trim(text_of(p, "description")).empty();
      p["has_company"] = !core::trim(text_of(p, "company_name")).empty();
    }
    const bool admin = role == "admin" || role == "superadmin";
    json requests = admin ? join_requests(c, company) : json::array();
    for (auto& r : requests) r["created_fmt"] = date_display(text_of(r, "created_at"));
    json ctx = {{"title", "Projetos"},
                {"active_page", "projects"},
                {"projects", projects},
                {"has_projects", !projects.empty()},
                {"join_requests", requests},
                {"has_join_requests", !requests.empty()},
                {"join_count", requests.size()}};
    return web::render(req, "projects_list.html", ctx);
  });

  web::route("POST", "/projects/new", Gate::admin, [](Request& req) -> Response {
    const std::string name = core::trim(req.form_value("name"));
    if (name.empty()) {
      req.session->flash("error", "Nome do projeto obrigatório.");
      return Response::redirect("/projects");
    }
    auto c = store::connect();
    core::sql::Tx tx(c);
    SQLite::Statement ins(c.db(),
                          "INSERT INTO crm_projects (name, client_name, description, owner_id, company_id)"
                          " VALUES (?, ?, ?, ?, ?)");
    ins.bind(1, name);
    ins.bind(2, core::trim(req.form_value("client_name")));
    ins.bind(3, core::trim(req.form_value("description")));
    ins.bind(4, static_cast<int64_t>(req.session->get_int("user_id")));
    ins.bind(5, static_cast<int64_t>(req.session->get_int("company_id", 1)));
    ins.exec();
    const int64_t pid = c->getLastInsertRowid();
    SQLite::Statement mem(c.db(),
                          "INSERT OR IGNORE INTO crm_project_members (project_id, user_id, role) VALUES (?, ?, 'admin')");
    mem.bind(1, pid);
    mem.bind(2, static_cast<int64_t>(req.session->get_int("user_id")));
    mem.exec();
    tx.commit();
    req.session->flash("success", fmt::format("Projeto '{}' criado com sucesso!", name));
    return Response::redirect("/projects");
  });

  web::route("GET", "/projects/{pid}", Gate::login, [](Request& req) -> Response {
    long long pid = req.path_id("pid");
    if (pid < 0) return Response::redirect("/projects");
    return Response::redirect(fmt::format("/projects/{}/kanban", pid));
  });

  web::project_route("GET", "/projects/{pid}/kanban", Gate::login, [](Request& req, long long pid, const json& proj) {
    auto c = store::connect();
    json columns = _get_or_seed_columns(c, pid);
    json ctx = board_context(c, pid, columns, k_cards_per_page);
    ctx["proj"] = proj;
    ctx["has_client"] = !core::trim(text_of(proj, "client_name")).empty();
    ctx["title"] = "Quadro";
    ctx["active_page"] = "kanban";
    const std::string role = req.session->get_str("role");
    ctx["can_admin"] = role == "admin" || role == "superadmin";
    return web::render(req, "project_kanban.html", ctx);
  }, web::ProjectRefusal{"forbidden", "Sem acesso a este projeto."});

  // More cards of one column (the board draws the first ones with the page).
  web::project_route("GET", "/api/projects/{pid}/leads", Gate::login, [](Request& req, long long pid, const json&) {
    long long offset = 0, limit = k_cards_per_page;
    core::parse_long(req.query_value("offset", "0"), offset);
    core::parse_long(req.query_value("limit", "50"), limit);
    if (offset < 0) offset = 0;
    if (limit < 1 || limit > 200) limit = k_cards_per_page;
    auto c = store::connect();
    return json_response(stage_page(c, pid, req.query_value("stage", "novo"), core::trim(req.query_value("q")),
                                    offset, limit));
  }, web::ProjectRefusal{"forbidden"});

  web::project_route("GET", "/api/projects/{pid}/columns", Gate::login, [](Request&, long long pid, const json&) {
    auto c = store::connect();
    return json_response(_get_or_seed_columns(c, pid));
  }, web::ProjectRefusal{"forbidden"});

  web::project_route("POST", "/api/projects/{pid}/columns", Gate::login, [](Request& req, long long pid, const json&) {
    json body = web::body_json(req);
    const std::string label = str_field(body, "label");
    if (label.empty()) return json_error("label required", 400);
    if (core::utf8_truncate(label, k_max_label_chars).size() < label.size()) return label_too_long();
    std::string color = str_field(body, "color");
    if (color.empty()) color = k_default_column_color;
    const std::string key = _column_key(label);
    auto c = store::connect();
    try {
      core::sql::Tx tx(c);
      SQLite::Statement q(c.db(),
                          "INSERT INTO kanban_columns (project_id, name, label, color, position)"
                          " VALUES (?1, ?2, ?3, ?4,"
                          " COALESCE((SELECT MAX(position) + 1 FROM kanban_columns WHERE project_id = ?1), 1))");
      q.bind(1, static_cast<int64_t>(pid));
      q.bind(2, key);
      q.bind(3, label);
      q.bind(4, color);
      q.exec();
      tx.commit();
    } catch (const std::exception& e) {
      return json_error(e.what(), 409);
    }
    SQLite::Statement back(c.db(), "SELECT * FROM kanban_columns WHERE project_id = ? AND name = ?");
    back.bind(1, static_cast<int64_t>(pid));
    back.bind(2, key);
    if (!back.executeStep()) return json_error("not found", 404);
    return json_response(row_to_json(back), 201);
  }, web::ProjectRefusal{"forbidden"});

  web::project_route("POST", "/api/projects/{pid}/columns/reorder", Gate::login,
             [](Request& req, long long pid, const json&) {
               json body = web::body_json(req);
               std::vector<ListedId> ids;
               size_t sent = 0;
               if (!read_ids(body, ids, sent)) return json_error("ids required", 400);
               auto c = store::connect();
               core::sql::Tx tx(c);
               SQLite::Statement q(c.db(), "UPDATE kanban_columns SET position = ? WHERE id = ? AND project_id = ?");
               // The position is the index in the list as sent.
               for (const auto& [index, id] : ids) {
                 q.reset();
                 q.bind(1, static_cast<int64_t>(index));
                 q.bind(2, static_cast<int64_t>(id));
                 q.bind(3, static_cast<int64_t>(pid));
                 q.exec();
               }
               tx.commit();
               return json_response(json{{"ok", true}});
             }, web::ProjectRefusal{"forbidden"});

  web::project_route("POST", "/api/projects/{pid}/columns/bulk-delete", Gate::login,
             [](Request& req, long long pid, const json&) {
               json body = web::body_json(req);
               std::vector<ListedId> ids;
               size_t sent = 0;
               if (!read_ids(body, ids, sent)) return json_error("ids required", 400);
               auto c = store::connect();
               core::sql::Tx tx(c);
               std::vector<std::string> blocked;
               std::vector<long long> found;
               for (const auto& listed : ids) {
                 const long long id = listed.id;
                 json col;
                 if (!find_column(c, pid, id, col)) continue;
                 found.push_back(id);
                 long long n = leads_in_stage(c, pid, col["name"].get<std::string>());
                 if (n > 0) blocked.push_back(fmt::format("\"{}\" ({} lead(s))", col["label"].get<std::string>(), n));
               }
               if (!blocked.empty()) {
                 std::string entries;
                 for (size_t i = 0; i < blocked.size(); ++i) entries += (i ? ", " : "") + blocked[i];
                 return json_error("Colunas com leads não podem ser excluídas: " + entries, 409);
               }
               SQLite::Statement del(c.db(), "DELETE FROM kanban_columns WHERE id = ? AND project_id = ?");
               for (long long id : found) {
                 del.reset();
                 del.bind(1, static_cast<int64_t>(id));
                 del.bind(2, static_cast<int64_t>(pid));
                 del.exec();
               }
               tx.commit();
               return json_response(json{{"ok", true}, {"deleted", sent}});
             }, web::ProjectRefusal{"forbidden"});

  web::project_route("PATCH", "/api/projects/{pid}/columns/{cid}", Gate::login,
             [](Request& req, long long pid, const json&) {
               json body = web::body_json(req);
               const std::string label = str_field(body, "label");
               const std::string color = str_field(body, "color");
               if (core::utf8_truncate(label, k_max_label_chars).size() < label.size()) return label_too_long();
               const long long cid = req.path_id("cid");
               auto c = store::connect();
               json col;
               if (cid < 0 || !find_column(c, pid, cid, col)) return Response::empty(404);
               core::sql::Tx tx(c);
               if (!label.empty()) {
                 SQLite::Statement q(c.db(), "UPDATE kanban_columns SET label = ? WHERE id = ? AND project_id = ?");
                 q.bind(1, label);
                 q.bind(2, static_cast<int64_t>(cid));
                 q.bind(3, static_cast<int64_t>(pid));
                 q.exec();
               }
               if (!color.empty()) {
                 SQLite::Statement q(c.db(), "UPDATE kanban_columns SET color = ? WHERE id = ? AND project_id = ?");
                 q.bind(1, color);
                 q.bind(2, static_cast<int64_t>(cid));
                 q.bind(3, static_cast<int64_t>(pid));
                 q.exec();
               }
               tx.commit();
               find_column(c, pid, cid, col);
               return json_response(col);
             }, web::ProjectRefusal{"forbidden"});

  web::project_route("DELETE", "/api/projects/{pid}/columns/{cid}", Gate::login,
             [](Request& req, long long pid, const json&) {
               const long long cid = req.path_id("cid");
               auto c = store::connect();
               core::sql::Tx tx(c);
               json col;
               if (cid < 0 || !find_column(c, pid, cid, col)) return json_error("not found", 404);
               long long n = leads_in_stage(c, pid, col["name"].get<std::string>());
               if (n > 0) return json_error(fmt::format("Coluna tem {} lead(s). Mova-os antes de excluir.", n), 409);
               SQLite::Statement del(c.db(), "DELETE FROM kanban_columns WHERE id = ? AND project_id = ?");
               del.bind(1, static_cast<int64_t>(cid));
               del.bind(2, static_cast<int64_t>(pid));
               del.exec();
               tx.commit();
               return json_response(json{{"ok", true}});
             }, web::ProjectRefusal{"forbidden"});

  web::project_route("DELETE", "/api/projects/{pid}", Gate::admin, [](Request& req, long long pid, const json& proj) {
    auto c = store::connect();
    try {
      delete_project(c, pid);
    } catch (const std::exception& e) {
      core::log(fmt::format("[projects] exclusão do projeto {} falhou: {}", pid, e.what()));
      return json_error("Não foi possível excluir o projeto. Nada foi removido; tente novamente.", 500);
    }
    // The page goes to the project list next; the notice tells what happened.
    req.session->flash("success", fmt::format("Projeto '{}' excluído.", proj.value("name", "")));
    return json_response(json{{"ok", true}});
  }, web::ProjectRefusal{"forbidden"});
}

}  // namespace crm_app
