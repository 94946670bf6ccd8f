/*
 * Serves the project list, each project's board and the JSON API that pages through cards and
 * edits columns. register_project_routes binds the handlers to their paths; they read the request,
 * call the store functions in `projects` and `db`, and shape the result as JSON or as values for a
 * template. The board page and the card API build cards through the same card_json, so a card
 * loaded later carries the same fields as one drawn with the page. Texts, flags and formatted
 * amounts are worked out here, which leaves the templates little to decide. The handlers keep no
 * state of their own between requests.
 */
#include "web/projects.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "calendar/calendar.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"
#include "store/leads.h"
#include "web/auth.h"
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
// The column API answers a refused access check with 403 {"error": "forbidden"}.
const web::ProjectRefusal k_api_refusal{"forbidden", ""};

// The column ids of `body.ids` that are whole numbers (or numeric text), each placed at its
// index in the list as sent (entries that are not ids still take their place); false when
// the list is missing or empty. `sent` is the list's length.
bool read_ids(const json& body, std::vector<projects::Placement>& ids, size_t& sent) {
  auto it = body.find("ids");
  // find on a JSON value that is not an object gives end(), so a body of another type is refused
  // here as well.
  if (it == body.end() || !it->is_array() || it->empty()) return false;
  sent = it->size();
  // Positions come from the list as sent and may therefore have gaps: [7, "x", 9] yields column 7
  // at 0 and column 9 at 2, with `sent` at 3.
  for (size_t i = 0; i < it->size(); ++i) {
    const auto& v = (*it)[i];
    long long id = 0;
    const auto position = static_cast<long long>(i);
    if (v.is_number_integer()) ids.push_back({v.get<long long>(), position});
    else if (v.is_string() && core::parse_long(v.get<std::string>(), id)) ids.push_back({id, position});
  }
  // True means the list was there, not that it held a usable id; `ids` can still be empty.
  return true;
}

// Cutting the label to the limit shortens it only when it is too long, so comparing byte sizes is
// enough. Characters are what count: 80 letters "ã" take 160 bytes and still fit.
bool label_fits(const std::string& label) {
  return core::utf8_truncate(label, k_max_label_chars).size() >= label.size();
}

Response label_too_long() {
  return json_error(fmt::format("O nome da coluna pode ter no máximo {} caracteres.", k_max_label_chars), 400);
}

// Reads the session without checking the pointer, so it may be called only where a session exists.
bool is_admin(const Request& req) {
  const std::string role = req.session->get_str("role");
  return role == "admin" || role == "superadmin";
}

// An absent number becomes null and not 0, which keeps a deal of zero cents distinct from no deal
// at all.
json or_null(const std::optional<long long>& v) { return v ? json(*v) : json(nullptr); }

// Records as a JSON list, each through `to_json`.
template <typename T, typename F>
json array_of(const std::vector<T>& items, F to_json) {
  // Starts as an explicit array so that no items gives [] in the output; a default json value
  // would give null.
  json out = json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// "1 lead", "2 leads".
std::string plural(long long n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

// "YYYY-MM-DD…" (either writer's form) → "dd/mm/aaaa".
json column_json(const projects::Column& c) {
  // The one shape of a column, shared by the column list, the replies to adding and editing, and
  // the board, which adds its counts and cards to it.
  return {{"id", c.id},       {"project_id", c.project_id}, {"name", c.name},
          {"label", c.label}, {"color", c.color},           {"position", c.position},
          {"created_at", c.created_at}};
}

// The date goes out twice: created_at as stored and created_fmt as the page shows it.
json join_request_json(const projects::JoinRequest& r) {
  return {{"id", r.id},
          {"project_id", r.project_id},
          {"user_id", r.user_id},
          {"created_at", r.created_at},
          {"created_fmt", web::date_br(r.created_at)},
          {"message", r.message},
          {"user_name", r.user_name},
          {"user_email", r.user_email},
          {"project_name", r.project_name}};
}

// The board page's values: `board` holds the columns in order, each with the cards drawn
// with the page (the newest `per_page`). Each card is in the context once: the whole
// context is converted for the template engine, so a second copy cost as much again.
json board_context(long long pid, const std::vector<projects::Column>& columns, long long per_page) {
  // The order of `keys` matters: the loop below pairs stages[i] with columns[i] by index alone.
  std::vector<std::string> keys;
  for (const auto& col : columns) keys.push_back(col.name);
  const auto stages = db::board(pid, keys, per_page);
  const long long stale = projects::stale_days(pid);
  const auto meetings = meeting_labels(pid);
  // The stale limit and the meeting labels are fetched once for the whole board and captured, so
  // drawing a card costs a map lookup and no further query from here. `meetings` is captured by
  // reference, so the lambda must not outlive this function.
  auto card = [stale, &meetings](const db::Lead& l) {
    auto m = meetings.find(l.id);
    return card_json(l, stale, m == meetings.end() ? "" : m->second);
  };
  long long sum_total = 0;
  json board = json::array(), options = json::array();
  long long shown_total = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& col = columns[i];
    const auto& stage = stages[i];
    json cards = array_of(stage.cards, card);
    // stage.count covers the whole column while stage.cards holds only those drawn. With 120 leads
    // and 50 cards drawn, `remaining` is 70 and `has_more` is true.
    const auto drawn = static_cast<long long>(stage.cards.size());
    // The board's totals add up whole columns, including leads whose cards are not drawn. Sums
    // stay in integer cents until brl formats them, so no rounding creeps in.
    shown_total += stage.count;
    sum_total += stage.sum_cents;
    json b = column_json(col);
    b.update({{"color_css", _safe_color(col.color)}, {"count", stage.count},
              {"count_label", plural(stage.count, "lead", "leads")}, {"sum_cents", stage.sum_cents},
              {"sum_fmt", brl(stage.sum_cents)},
              {"is_empty", stage.count == 0}, {"remaining", stage.count - drawn}, {"has_more", stage.count > drawn}});
    // Moved, since a column can hold many cards; `cards` must not be read after this.
    b["leads"] = std::move(cards);
    board.push_back(std::move(b));
    options.push_back({{"name", col.name}, {"label", col.label}});
  }
  return json{{"board", std::move(board)},        {"lead_total", shown_total}, {"stage_options", options},
              {"per_page", per_page},             {"has_columns", !columns.empty()},
              {"lead_total_label", plural(shown_total, "lead no quadro", "leads no quadro")},
              {"sum_total", sum_total}, {"sum_total_fmt", brl(sum_total)}, {"stale_days", stale}};
}

}  // namespace

json visible_projects_json(const web::Request& req) {
  const auto& s = *req.session;
  // A session without a company counts as company 1, the same fallback used when creating a
  // project and listing join requests.
  const auto visible = projects::get_user_projects(s.get_int("user_id"), s.get_str("role"), s.get_int("company_id", 1));
  std::vector<long long> ids;
  for (const auto& p : visible) ids.push_back(p.id);
  // Counts for all visible projects come from a single call instead of one per row.
  auto counts = projects::lead_counts(ids);
  json list = json::array();
  for (const auto& p : visible) {
    json row = project_json(p);
    // Indexing adds a default entry when a project has no counts, which is why `counts` is not
    // const.
    const auto& n = counts[p.id];
    // Empty text is truthy for the template engine: it gets real flags.
    row.update({{"lead_count", n.lead_count}, {"ganho_count", n.ganho_count}, {"active_count", n.active_count},
                {"has_client", !core::trim(p.client_name).empty()},
                {"has_description", !core::trim(p.description).empty()},
                {"has_company", !core::trim(p.company_name).empty()}});
    list.push_back(std::move(row));
  }
  return list;
}

namespace {

Response project_list(Request& req) {
  if (config().local_mode) {
    // The remembered project may have been deleted during this run: then the list
    // (usually its empty state) shows instead of a redirect to a page that no longer exists.
    auto pid = _ensure_local_project_id();
    if (pid && projects::find(*pid)) {
      // When there is no redirect to follow, control falls through to the normal list below.
      if (auto r = _local_project_redirect()) return *r;
    }
  }
  const long long company = req.session->get_int("company_id", 1);
  json list = visible_projects_json(req);
  // Join requests are queried only for administrators. Others get an empty list, so
  // has_join_requests is false and join_count is 0 without a special case in the template.
  const json requests = is_admin(req) ? array_of(projects::pending_join_requests(company), join_request_json)
                                      : json::array();
  return web::render(req, "projects_list.html",
                     {{"title", "Projetos"},
                      {"active_page", "projects"},
                      {"projects", list},
                      {"has_projects", !list.empty()},
                      {"join_requests", requests},
                      {"has_join_requests", !requests.empty()},
                      {"join_count", requests.size()}});
}

// The board's filter from the query: q, owner ("me" or an id), source, stale=1.
db::BoardFilter filter_from(const Request& req, long long pid) {
  // Starts from the filter's defaults and sets the owner and stale limit only when the query asks
  // for them. An owner that is neither "me" nor a number leaves owner_id alone, and the project's
  // stale limit is looked up only for stale=1.
  db::BoardFilter f;
  f.search = core::trim(req.query_value("q"));
  const std::string owner = req.query_value("owner");
  long long id = 0;
  if (owner == "me") f.owner_id = req.session->get_int("user_id");
  else if (core::parse_long(owner, id)) f.owner_id = id;
  f.source = core::trim(req.query_value("source"));
  if (req.query_value("stale") == "1") f.stale_days = projects::stale_days(pid);
  return f;
}

}  // namespace

// Formats by length and the 55 prefix: 13 characters split the local number 5-4, 12 split it 4-4.
// "5511900000000" becomes "+55 (11) 90000-0000" and "551130000000" becomes "+55 (11) 3000-0000".
// Any other text comes back unchanged.
std::string phone_display(const std::string& p) {
  if (p.size() == 13 && p.rfind("55", 0) == 0)
    return fmt::format("+55 ({}) {}-{}", p.substr(2, 2), p.substr(4, 5), p.substr(9));
  if (p.size() == 12 && p.rfind("55", 0) == 0)
    return fmt::format("+55 ({}) {}-{}", p.substr(2, 2), p.substr(4, 4), p.substr(8));
  return p;
}

std::string initials(const std::string& name) {
  std::vector<std::string> words;
  std::string word;
  // The added space closes the last word, which would otherwise never be pushed. Splitting byte by
  // byte is sound in UTF-8 because a space or tab byte cannot occur inside a longer character.
  for (char ch : name + " ") {
    if (ch == ' ' || ch == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += ch;
    }
  }
  if (words.empty()) return "";
  // First and last words only: "ana de souza" gives "AS" and "ana" gives "A". Truncating by
  // character keeps an accented initial whole.
  std::string out = core::utf8_truncate(words.front(), 1);
  if (words.size() > 1) out += core::utf8_truncate(words.back(), 1);
  return core::unicode_upper(out);
}

// A name that merely repeats the phone counts as no name, so the card shows the formatted number
// instead of raw digits.
std::string lead_title(const std::string& name, const std::string& phone) {
  const std::string n = core::trim(name);
  return n.empty() || n == phone ? phone_display(phone) : name;
}

std::string brl(long long cents) {
  const bool negative = cents < 0;
  // Negating the smallest long long would overflow, so one is added before the negation and again
  // afterwards as unsigned: -5 becomes 4, then 5.
  const unsigned long long v = negative ? static_cast<unsigned long long>(-(cents + 1)) + 1 : static_cast<unsigned long long>(cents);
  std::string whole = std::to_string(v / 100);
  // Dots go in from the right so that positions still to be visited do not shift. 123456789 cents
  // has the whole part "1234567"; dots at 4 and then 1 give "R$ 1.234.567,89". The index is signed
  // because it drops below zero for short amounts, and i > 0 prevents a leading dot.
  for (int i = static_cast<int>(whole.size()) - 3; i > 0; i -= 3) whole.insert(static_cast<size_t>(i), ".");
  return fmt::format("{}R$ {},{:02}", negative ? "-" : "", whole, v % 100);
}

// Every text is present, so the template never falls through to the column's own "name".
std::map<long long, std::string> meeting_labels(long long project_id) {
  // Leads without an upcoming event have no entry; callers turn a failed lookup into an empty
  // text, which card_json reports as has_meeting false.
  std::map<long long, std::string> out;
  for (const auto& [lead, e] : calendar::next_lead_events(project_id)) out.emplace(lead, calendar::meeting_label(e));
  return out;
}

json card_json(const db::Lead& l, long long stale_days, const std::string& meeting) {
  // A limit of zero or less turns the mark off. The limit itself counts: with 7 days, a lead is
  // stale from its seventh day in the stage.
  const bool stale = stale_days > 0 && l.days_in_stage >= stale_days;
  // Values go out raw beside their formatted form, and the has_ flags exist because the template
  // engine treats empty text as true. The chat link uses the stored phone, not the formatted one.
  return {{"id", l.id},
          {"phone", l.phone},
          {"name", l.name},
          {"source", l.source},
          {"status", l.status},
          {"project_id", or_null(l.project_id)},
          {"opt_out", l.opt_out ? 1 : 0},
          {"created_at", l.created_at},
          {"updated_at", l.updated_at},
          {"display_name", lead_title(l.name, l.phone)},
          {"phone_fmt", phone_display(l.phone)},
          {"updated_fmt", web::date_br(l.updated_at)},
          {"has_source", !core::trim(l.source).empty()},
          {"deal_cents", or_null(l.deal_cents)},
          {"has_deal", l.deal_cents.has_value()},
          {"deal_fmt", l.deal_cents ? brl(*l.deal_cents) : ""},
          {"owner_id", or_null(l.owner_id)},
          {"owner_name", l.owner_name},
          {"has_owner", !l.owner_name.empty()},
          {"owner_initials", initials(l.owner_name)},
          // A message time, stored in the installation's local time: with its offset.
          {"last_contact", core::local_text_with_offset(l.last_contact)},
          {"has_contact", !l.last_contact.empty()},
          {"stage_since", l.stage_since},
          {"days_in_stage", l.days_in_stage},
          {"is_stale", stale},
          {"stale_fmt", "parado há " + plural(l.days_in_stage, "dia", "dias")},
          {"chat_url", "https://wa.me/" + l.phone},
          {"meeting_fmt", meeting},
          {"has_meeting", !meeting.empty()}};
}

std::string _safe_color(const std::string& color) {
  // "#" and 3, 4, 6 or 8 hexadecimal digits; anything else draws the default colour.
  const size_t n = color.size();
  // The lengths include the "#", hence 4, 5, 7 and 9. An empty string fails on length before
  // color[0] is looked at.
  bool ok = (n == 4 || n == 5 || n == 7 || n == 9) && color[0] == '#';
  for (size_t i = 1; ok && i < n; ++i) ok = std::isxdigit(static_cast<unsigned char>(color[i])) != 0;
  return ok ? color : std::string(projects::k_default_column_color);
}

// Handlers bound with project_route receive the project's id and JSON as arguments, and the last
// argument sets the reply to a refused access check. Those bound with route read the path or form
// themselves. Creating and deleting a project sit behind the admin gate; the column and card
// routes ask for a login.
void register_project_routes() {
  using web::Gate;

  web::route("GET", "/projects", Gate::login, project_list);

  web::route("POST", "/projects/new", Gate::admin, [](Request& req) -> Response {
    const std::string name = core::trim(req.form_value("name"));
    if (name.empty()) {
      // The message is kept in the session because the redirect starts a new request, and the page
      // drawn there shows it.
      req.session->flash("error", "Nome do projeto obrigatório.");
      return Response::redirect("/projects");
    }
    const long long id =
        projects::create({name, core::trim(req.form_value("client_name")), core::trim(req.form_value("description")),
                          req.session->get_int("user_id"), req.session->get_int("company_id", 1)});
    req.session->flash("success", fmt::format("Projeto '{}' criado com sucesso!", name));
    // The new project's board is where its work starts.
    return Response::redirect(fmt::format("/projects/{}/kanban", id));
  });

  web::route("GET", "/projects/{pid}", Gate::login, [](Request& req) -> Response {
    long long pid = req.path_id("pid");
    // A negative id means the path held no usable one, so the visitor returns to the list.
    if (pid < 0) return Response::redirect("/projects");
    return Response::redirect(fmt::format("/projects/{}/kanban", pid));
  });

  web::project_route("GET", "/projects/{pid}/kanban", Gate::login, [](Request& req, long long pid, const json& proj) {
    json ctx = board_context(pid, projects::_get_or_seed_columns(pid), k_cards_per_page);
    ctx.update({{"proj", proj},
                {"has_client", !core::trim(proj.value("client_name", "")).empty()},
                {"title", "Quadro"},
                {"active_page", "kanban"},
                {"can_admin", is_admin(req)}});
    json owners = json::array(), sources = json::array();
    for (const auto& m : db::owner_choices(pid)) owners.push_back({{"id", m.id}, {"name", m.name}});
    for (const auto& src : db::board_sources(pid)) sources.push_back(src);
    ctx.update({{"owners", owners}, {"sources", sources}, {"user_id", req.session->get_int("user_id")}});
    // The move selects the overload that takes the values over; without it the whole board would
    // be copied.
    return web::render(req, "project_kanban.html", std::move(ctx));
  }, web::ProjectRefusal{"forbidden", "Sem acesso a este projeto."});

  // More cards of one column (the board draws the first ones with the page).
  web::project_route("GET", "/api/projects/{pid}/leads", Gate::login, [](Request& req, long long pid, const json&) {
    long long offset = 0, limit = k_cards_per_page;
    core::parse_long(req.query_value("offset", "0"), offset);
    // The "50" used when the parameter is absent is separate from k_cards_per_page; change them
    // together.
    core::parse_long(req.query_value("limit", "50"), limit);
    if (offset < 0) offset = 0;
    // A limit outside 1 to 200 falls back to the page size and is not clamped: 500 gives 50, not
    // 200.
    if (limit < 1 || limit > 200) limit = k_cards_per_page;
    auto page = db::stage_page(pid, req.query_value("stage", "novo"), filter_from(req, pid), offset, limit);
    const long long stale = projects::stale_days(pid);
    const auto meetings = meeting_labels(pid);
    json leads = json::array();
    for (const auto& l : page.leads) {
      auto m = meetings.find(l.id);
      leads.push_back(card_json(l, stale, m == meetings.end() ? "" : m->second));
    }
    return json_response(json{{"leads", leads},
                              {"total", page.total},
                              {"offset", page.offset},
                              {"sum_cents", page.sum_cents},
                              {"sum_fmt", brl(page.sum_cents)}});
  }, k_api_refusal);

  // The days after which the board marks a lead as stopped.
  web::project_route("POST", "/api/projects/{pid}/stale-days", Gate::login, [](Request& req, long long pid, const json&) {
    json body = web::body_json(req);
    auto it = body.find("days");
    // Zero stands for "nothing usable". A missing field, a fraction such as 7.5 or another type
    // leaves it there, and the range check below refuses it.
    long long days = 0;
    if (it != body.end() && it->is_number_integer()) days = it->get<long long>();
    else if (it != body.end() && it->is_string()) core::parse_long(core::trim(it->get<std::string>()), days);
    if (days < 1 || days > 365) return json_error("Informe um número de dias entre 1 e 365.", 400);
    projects::set_stale_days(pid, days);
    return json_response(json{{"ok", true}, {"days", days}});
  }, k_api_refusal);

  web::project_route("GET", "/api/projects/{pid}/columns", Gate::login, [](Request&, long long pid, const json&) {
    return json_response(array_of(projects::_get_or_seed_columns(pid), column_json));
  }, k_api_refusal);

  web::project_route("POST", "/api/projects/{pid}/columns", Gate::login, [](Request& req, long long pid, const json&) {
    json body = web::body_json(req);
    const std::string label = core::trim(core::text_field(body, "label"));
    // Checked after trimming, so a label of spaces is refused like a missing one.
    if (label.empty()) return json_error("label required", 400);
    if (!label_fits(label)) return label_too_long();
    auto added = projects::add_column(pid, label, core::trim(core::text_field(body, "color")));
    // A refusal by the store answers 409, and its own message is passed on to the client.
    if (!added) return json_error(added.error(), 409);
    return json_response(column_json(added.value()), 201);
  }, k_api_refusal);

  web::project_route("POST", "/api/projects/{pid}/columns/reorder", Gate::login,
                     [](Request& req, long long pid, const json&) {
    std::vector<projects::Placement> ids;
    size_t sent = 0;
    if (!read_ids(web::body_json(req), ids, sent)) return json_error("ids required", 400);
    projects::reorder_columns(pid, ids);
    return json_response(json{{"ok", true}});
  }, k_api_refusal);

  web::project_route("POST", "/api/projects/{pid}/columns/bulk-delete", Gate::login,
                     [](Request& req, long long pid, const json&) {
    std::vector<projects::Placement> listed;
    size_t sent = 0;
    if (!read_ids(web::body_json(req), listed, sent)) return json_error("ids required", 400);
    std::vector<long long> ids;
    // Deleting needs only the ids; the positions that read_ids records serve the reorder route.
    for (const auto& l : listed) ids.push_back(l.column_id);
    const auto blocked = projects::delete_columns(pid, ids);
    if (!blocked.empty()) {
      std::string entries;
      // Joins the blocked columns into one message, such as "Novo" (3 lead(s)), "Ganho" (1
      // lead(s)); the separator is left out before the first entry.
      for (const auto& b : blocked)
        entries += fmt::format("{}\"{}\" ({} lead(s))", entries.empty() ? "" : ", ", b.label, b.leads);
      return json_error("Colunas com leads não podem ser excluídas: " + entries, 409);
    }
    return json_response(json{{"ok", true}, {"deleted", sent}});
  }, k_api_refusal);

  web::project_route("PATCH", "/api/projects/{pid}/columns/{cid}", Gate::login,
                     [](Request& req, long long pid, const json&) {
    json body = web::body_json(req);
    const std::string label = core::trim(core::text_field(body, "label"));
    // Unlike when adding, an empty label is not refused here; edit_column receives it as it is.
    if (!label_fits(label)) return label_too_long();
    const long long cid = req.path_id("cid");
    // A negative id skips the store and gives the same empty 404 as a column that edit_column does
    // not return.
    auto col = cid < 0 ? std::nullopt : projects::edit_column(pid, cid, label, core::trim(core::text_field(body, "color")));
    if (!col) return Response::empty(404);
    return json_response(column_json(*col));
  }, k_api_refusal);

  web::project_route("DELETE", "/api/projects/{pid}/columns/{cid}", Gate::login,
                     [](Request& req, long long pid, const json&) {
    const long long cid = req.path_id("cid");
    // ?move_to={column id}: the column's leads go there first, in the same step.
    long long to = 0;
    const bool moving = core::parse_long(req.query_value("move_to"), to);
    // Three cases in order: an unusable column id counts as not found without touching the store,
    // a readable move_to moves the leads and deletes, and otherwise a plain delete is tried. The
    // text passed along with the move records the name of the user who deleted the column.
    const auto removal = cid < 0    ? projects::ColumnRemoval{projects::Removal::not_found}
                         : moving ? projects::delete_column_moving_leads(pid, cid, to,
                                                                         "coluna_excluida_por=" + req.session->get_str("name"))
                                  : projects::delete_column(pid, cid);
    // Only a removal with a move reports how many leads went along; the refusals below are shared
    // by both kinds of delete.
    if (moving && removal.outcome == projects::Removal::removed)
      return json_response(json{{"ok", true}, {"moved", removal.leads}});
    if (removal.outcome == projects::Removal::not_found) return json_error("Coluna não encontrada.", 404);
    if (removal.outcome == projects::Removal::has_leads)
      return json_error(fmt::format("Coluna tem {} lead(s). Mova-os antes de excluir.", removal.leads), 409);
    return json_response(json{{"ok", true}});
  }, k_api_refusal);

  web::project_route("DELETE", "/api/projects/{pid}", Gate::admin, [](Request& req, long long pid, const json& proj) {
    projects::delete_project(pid);
    // Clears the remembered project too, since project_list in local mode would otherwise start
    // from an id that is gone.
    _forget_local_project(pid);
    // The page goes to the project list next; the notice tells what happened.
    req.session->flash("success", fmt::format("Projeto “{}” excluído.", proj.value("name", "")));
    return json_response(json{{"ok", true}});
  }, k_api_refusal);
}

}  // namespace crm_app
