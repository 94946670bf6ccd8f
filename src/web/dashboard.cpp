/*
 * Turns the figures that the dashboard store computes into the JSON that the HTML templates and
 * the figures endpoint receive, mostly as raw numbers with Brazilian-formatted text beside them.
 * The routes registered at the end receive a project id and hand it to page_context or
 * api_context, which share counts_json and money_json. The finance POST checks both amounts before
 * it stores either, then answers with the same finance_json the page was drawn from. The older
 * overview formats the projects the viewer can see and adds totals whose scope depends on the role
 * and the mode. No request leaves state behind in this code.
 */
#include "web/dashboard.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "core/text.h"
#include "store/dashboard.h"
#include "web/auth.h"
#include "web/central.h"
#include "web/json.h"
#include "web/page.h"
#include "web/projects.h"

namespace crm_app {

using nlohmann::json;
using web::json_error;
using web::json_response;
using web::Request;
using web::Response;

namespace {

const web::ProjectRefusal k_page_refusal{"sem acesso", "Sem acesso a este projeto."};
const web::ProjectRefusal k_api_refusal{"sem acesso", ""};

// The count passes through a double, which holds whole numbers exactly up to 2^53, far above a
// count of leads or messages.
std::string count_br(long long n) { return numero_br(static_cast<double>(n), 0); }
std::string percent_br(double v) { return numero_br(v, 1) + " %"; }
std::string money_br(double v) { return "R$ " + numero_br(v, 2); }

// "+12,5 %", "−3,0 p.p.", "0,0 %": a change with its sign, and how the page colours it.
json change_json(double v, const char* unit, bool has_base) {
  // The sign is taken from v and the digits from its absolute value, so the minus can be the
  // typographic U+2212 instead of the hyphen a number formatter would write. With v = -3.0 and
  // unit " p.p." the text is "−3,0 p.p.", the trend "down", and up is false.
  const char* trend = v > 0 ? "up" : v < 0 ? "down" : "flat";
  std::string text = numero_br(std::fabs(v), 1) + unit;
  if (v > 0) text = "+" + text;
  if (v < 0) text = "\u2212" + text;
  // has_base says whether there was an earlier period to compare with. Callers pass "previous >
  // 0", so a template can tell a true 0,0 % from a change that had nothing to be measured against.
  return {{"value", v}, {"text", text}, {"trend", trend}, {"up", v > 0}, {"down", v < 0}, {"has_base", has_base}};
}

// "YYYY-MM-DD…" → "dd/mm/aaaa"; other shapes stay as stored.
json counts_json(const std::vector<dashboard::Count>& list, const char* key, const char* n = "count") {
  // The keys go out exactly as stored, and the caller names both fields: a source counted 3 times
  // becomes {"source": …, "count": 3} for the page and {"source": …, "n": 3} for the endpoint.
  // Starting from json::array() makes an empty list print as [] and not as null, so scripts can
  // loop over it unchecked.
  json out = json::array();
  for (const auto& c : list) out.push_back({{key, c.key}, {n, c.n}});
  return out;
}

// A stage that has no label is shown by its stored key, so a lead keeps a readable status even
// when its stage is not among the labels.
std::string label_of(const dashboard::ProjectFigures& f, const std::string& stage) {
  auto it = f.labels.find(stage);
  return it == f.labels.end() ? stage : it->second;
}

// Both the page and the finance POST use this, so a script can refresh the panel from the reply
// with the very fields the template printed. The edit texts carry no "R$", because they refill
// inputs whose value is sent back as Brazilian money text.
json finance_json(const dashboard::Finance& fin) {
  return {{"cac_value", fin.cac_value},
          {"ltv_value", fin.ltv_value},
          {"ratio_ltv_cac", fin.ratio_ltv_cac},
          {"roi_medio", fin.roi_medio},
          {"fmt",
           {{"cac_value", money_br(fin.cac_value)},
            {"ltv_value", money_br(fin.ltv_value)},
            // What the inputs hold: blank for 0, so the placeholder shows.
            {"cac_edit", fin.cac_value > 0 ? numero_br(fin.cac_value, 2) : ""},
            {"ltv_edit", fin.ltv_value > 0 ? numero_br(fin.ltv_value, 2) : ""},
            {"ratio_ltv_cac", numero_br(fin.ratio_ltv_cac, 1) + ":1"},
            {"roi_medio", numero_br(fin.roi_medio, 0) + " %"},
            {"has_cac", fin.cac_value > 0}}}};
}

// "R$ 1.234,56"; a sum at the ceiling shows the ceiling itself, "R$ 999 bi".
std::string cents_br(long long cents) {
  return cents >= dashboard::k_max_sum_cents ? std::string("R$ 999 bi") : brl(cents);
}

// The money figures: values in centavos, and under "fmt" what the page prints.
json money_json(const dashboard::Money& m) {
  // The colour goes through _safe_color before it leaves here, and the amounts stay in centavos
  // next to their printed form.
  json stages = json::array();
  for (const auto& s : m.open_stages)
    stages.push_back({{"name", s.name}, {"label", s.label}, {"color", _safe_color(s.color)}, {"count", s.count},
                      {"valued", s.valued}, {"cents", s.cents}, {"count_fmt", count_br(s.count)},
                      {"cents_fmt", cents_br(s.cents)}});
  // An owner row may have no id, which goes out as null. Such a row is never marked inactive,
  // whatever its active flag says, because inactive needs an id as well.
  json owners = json::array();
  for (const auto& o : m.owners)
    owners.push_back({{"id", o.id ? json(*o.id) : json(nullptr)}, {"name", o.name}, {"active", o.active},
                      {"leads", o.leads}, {"won", o.won}, {"revenue_cents", o.revenue_cents},
                      {"conversion", o.conversion}, {"leads_fmt", count_br(o.leads)}, {"won_fmt", count_br(o.won)},
                      {"revenue_fmt", cents_br(o.revenue_cents)}, {"conversion_fmt", percent_br(o.conversion)},
                      {"inactive", o.id && !o.active}});
  // For average_ticket_edit, substr(3) cuts the three bytes of "R$ " that brl puts in front, so
  // "R$ 1.234,56" becomes "1.234,56"; a change to that prefix must be followed here. The two label
  // texts choose between singular and plural at exactly 1, so 0 takes the plural form.
  return {{"revenue_30d_cents", m.revenue_30d},
          {"revenue_prev_30d_cents", m.revenue_prev_30d},
          {"revenue_change", m.revenue_change},
          {"open_cents", m.open_cents},
          {"open_valued", m.open_valued},
          {"open_stages", stages},
          {"won_valued", m.won_valued},
          {"won_cents", m.won_cents},
          {"average_ticket_cents", m.average_ticket},
          {"owners", owners},
          {"fmt",
           {{"revenue_30d", cents_br(m.revenue_30d)},
            {"revenue_prev_30d", cents_br(m.revenue_prev_30d)},
            {"revenue_change", change_json(m.revenue_change, " %", m.revenue_prev_30d > 0)},
            {"open", cents_br(m.open_cents)},
            {"open_valued", count_br(m.open_valued)},
            {"average_ticket", cents_br(m.average_ticket)},
            // The finance input's own form ("1.234,56"), for "Usar este valor".
            {"average_ticket_edit", m.average_ticket > 0 ? brl(m.average_ticket).substr(3) : ""},
            {"won_valued", count_br(m.won_valued)},
            {"won_valued_label", m.won_valued == 1 ? std::string("de 1 ganho com valor")
                                                   : "de " + count_br(m.won_valued) + " ganhos com valor"},
            {"open_valued_label", m.open_valued == 1 ? std::string("1 negócio com valor em andamento")
                                                     : count_br(m.open_valued) + " negócios com valor em andamento"},
            {"has_average", m.won_valued > 0},
            {"has_stages", !m.open_stages.empty()},
            {"has_owners", !m.owners.empty()}}}};
}

json page_context(Request& req, long long pid, const json& proj) {
  // The figures are read once and the context is built from this one struct, so the cards, the
  // charts and the tables of a page agree with each other.
  const auto f = dashboard::project_figures(pid);

  json pipeline = json::array();
  // This list is used twice: as a value the template can loop over, and as script text through
  // _json_seguro.
  for (const auto& p : f.pipeline) pipeline.push_back({{"status", p.key}, {"n", p.n}, {"label", label_of(f, p.key)}});
  json stages = json::array();
  for (const auto& s : f.stages)
    stages.push_back({{"name", s.name}, {"label", s.label}, {"color", s.color}, {"count", s.count}});
  json stage_time = json::array();
  for (const auto& h : f.stage_time) stage_time.push_back({{"stage", h.stage}, {"hours", h.hours}, {"label", h.label}});
  json team = json::array(), team_rows = json::array();
  for (const auto& t : f.team) {
    json row = {{"name", t.name}, {"instance", t.instance}, {"contacted", t.contacted}, {"closed", t.closed},
                {"rate", t.rate}};
    // The copy for the chart script is taken here, before the printed texts are added. Moving this
    // below the update would put the formatted fields into team_json as well.
    team.push_back(row);
    row.update({{"contacted_fmt", count_br(t.contacted)}, {"closed_fmt", count_br(t.closed)},
                {"rate_fmt", percent_br(t.rate)}, {"same_name", t.name == t.instance}});
    // Moving is fine at this point because the row is not read again; the chart's list already
    // holds its own copy.
    team_rows.push_back(std::move(row));
  }
  json recent = json::array();
  // Each lead carries the stored value and the text to print. The card link opens the board at
  // that lead: project 7 and lead 42 give "/projects/7/kanban#lead-42".
  for (const auto& r : f.recent)
    recent.push_back({{"id", r.id},
                      {"name", lead_title(r.name, r.phone)},
                      {"phone", r.phone},
                      {"phone_fmt", phone_display(r.phone)},
                      {"status", r.status},
                      {"status_label", label_of(f, r.status)},
                      {"source", r.source},
                      {"fit_score", r.fit_score},
                      {"updated_at", r.updated_at},
                      {"updated_fmt", web::date_br(r.updated_at)},
                      {"sent", r.sent},
                      {"sent_fmt", count_br(r.sent)},
                      {"card_url", fmt::format("/projects/{}/kanban#lead-{}", pid, r.id)}});

  // Stays null when the project has no agent, which is how the template can tell the two cases
  // apart.
  json agent = json();
  if (f.agent)
    agent = {{"id", f.agent->id}, {"name", f.agent->name}, {"provider", f.agent->provider},
             {"model", f.agent->model}, {"active", f.agent->active}};
  // A superadmin's list is asked for without a company. Other roles pass the company of their
  // session, with 1 standing in when the session has none.
  const bool super = req.session->get_str("role") == "superadmin";
  json all_agents = json::array();
  for (const auto& a : dashboard::active_agents(super ? std::nullopt
                                                      : std::optional<long long>(req.session->get_int("company_id", 1))))
    all_agents.push_back({{"id", a.id}, {"name", a.name}, {"provider", a.provider}});

  const auto& fin = f.finance;
  // Values ending in _json are text already escaped for a script element, while the others are
  // plain JSON values for the template. Passing a list through _json_seguro and then looping over
  // it in the template would not work, as it is a string by then.
  json ctx = {
      {"title", "Painel"},
      {"active_page", "dashboard"},
      {"proj", proj},
      {"today", f.today},
      {"today_fmt", web::date_br(f.today)},
      {"total_leads", f.total_leads},
      {"sem_leads", f.total_leads == 0},
      {"total_ganhos", f.total_ganhos},
      {"total_perdidos", f.total_perdidos},
      {"active_leads", f.active_leads},
      {"conversion_rate", f.conversion_rate},
      {"leads_30d", f.leads_30d},
      {"leads_prev_30d", f.leads_prev_30d},
      {"leads_change", f.leads_change},
      {"conv_30d", f.conv_30d},
      {"conv_change", f.conv_change},
      {"pipeline", pipeline},
      {"pipeline_json", _json_seguro(pipeline)},
      {"stages_json", _json_seguro(stages)},
      {"monthly_json", _json_seguro(counts_json(f.monthly, "month"))},
      {"heatmap_json", _json_seguro(counts_json(f.heatmap, "date"))},
      {"sources_json", _json_seguro(counts_json(f.sources, "source"))},
      {"loss_json", _json_seguro(counts_json(f.losses, "reason"))},
      {"stage_time_json", _json_seguro(stage_time)},
      {"cycle_days", f.cycle_days},
      {"team_json", _json_seguro(team)},
      {"team", team_rows},
      {"has_team", !team_rows.empty()},
      {"recent", recent},
      {"has_recent", !recent.empty()},
      {"agent", agent},
      {"all_agents", all_agents},
      {"agent_count", all_agents.size()},
      {"agent_count_label", all_agents.size() == 1 ? std::string("1 agente ativo disponível")
                                                   : fmt::format("{} agentes ativos disponíveis", all_agents.size())},
      {"cac_value", fin.cac_value},
      {"ltv_value", fin.ltv_value},
      {"ratio_ltv_cac", fin.ratio_ltv_cac},
      {"roi_medio", fin.roi_medio},
      {"finance", finance_json(fin)},
      {"money", money_json(f.money)},
      {"has_client", !core::trim(proj.value("client_name", "")).empty()},
  };
  // What the page prints, in Brazilian form.
  ctx["fmt"] = {
      {"total_leads", count_br(f.total_leads)},
      {"total_ganhos", count_br(f.total_ganhos)},
      {"total_perdidos", count_br(f.total_perdidos)},
      {"active_leads", count_br(f.active_leads)},
      {"conversion_rate", percent_br(f.conversion_rate)},
      {"leads_30d", count_br(f.leads_30d)},
      {"conv_30d", percent_br(f.conv_30d)},
      {"cycle_days", numero_br(f.cycle_days, 1)},
      {"leads_change", change_json(f.leads_change, " %", f.leads_prev_30d > 0)},
      {"conv_change", change_json(f.conv_change, " p.p.", f.leads_prev_30d > 0)},
  };
  return ctx;
}

// The endpoint has its own, smaller set of figures from api_figures, with message and opt-out
// counts the page does not receive. Its recent entries are messages with content and a replied
// flag, not the leads of page_context, so the two "recent" lists must not be mixed up.
json api_context(long long pid) {
  const auto f = dashboard::api_figures(pid);
  json recent = json::array();
  for (const auto& r : f.recent)
    recent.push_back({{"name", r.name},
                      {"phone", r.phone},
                      {"status", r.status},
                      {"content", r.content},
                      {"intent", r.intent ? json(*r.intent) : json(nullptr)},
                      {"received_at", r.received_at},
                      {"replied", r.replied}});
  return {{"total_leads", f.total_leads},   {"total_ganhos", f.total_ganhos},
          {"opt_out", f.opt_out},           {"hot_leads", f.hot_leads},
          {"unresponded", f.unresponded},   {"msg_received", f.msg_received},
          {"msg_sent", f.msg_sent},         {"pipeline", counts_json(f.pipeline, "status", "n")},
          {"intents", counts_json(f.intents, "intent", "n")},
          {"sources", counts_json(f.sources, "source", "n")},
          {"recent", recent},
          {"money", money_json(f.money)}};
}

// A finance field of the body: missing, null or blank gives 0; a number or Brazilian
// money text must be finite, not negative and within the ceiling.
core::Result<double> finance_field(const json& body, const char* key, const char* label) {
  using R = core::Result<double>;
  auto it = body.find(key);
  R v = R::ok(0);
  // A boolean, an array or an object falls to the last branch and is refused. The number and text
  // branches leave the range checks to the store's own parsers.
  if (it == body.end() || it->is_null()) v = R::ok(0);
  else if (it->is_number()) v = dashboard::finance_number(it->get<double>());
  else if (it->is_string()) v = dashboard::finance_text(it->get<std::string>());
  else v = R::fail("Valor inválido: digite no formato 1.234,56.");
  // This tests whether parsing succeeded, not the amount, so a valid 0 is returned here too.
  if (v) return v;
  std::string why = v.error();
  // The reason follows a label and a colon, so its capital is lowered: "Valor inválido: …" for CAC
  // reads "CAC: valor inválido: …". A first byte outside A to Z, such as the start of an accented
  // letter, is left alone, since changing one byte of it would break the UTF-8.
  if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
  return R::fail(fmt::format("{}: {}", label, why));
}

Response overview_page(Request& req) {
  const auto& s = *req.session;
  const std::string role = s.get_str("role");
  const long long company = s.get_int("company_id", 1);
  json list = visible_projects_json(req);
  // The printed text is stored under the short name, so lead_count gives lead_fmt. Every row must
  // bring the three counts as numbers: a missing one would be created as null by the lookup, and
  // get would throw.
  for (auto& row : list)
    for (const char* key : {"lead", "ganho", "active"})
      row[std::string(key) + "_fmt"] = count_br(row[std::string(key) + "_count"].get<long long>());
  // The store-wide totals stay within the company on a shared server: one company never
  // learns how many leads or users another has.
  const bool whole_store = config().local_mode || role == "superadmin";
  const auto o = dashboard::overview(whole_store ? std::nullopt : std::optional<long long>(company));
  return web::render(req, "dashboard.html",
                     {{"title", "Visão geral"},
                      {"active_page", "dashboard"},
                      {"projects", list},
                      {"has_projects", !list.empty()},
                      {"total_leads", o.total_leads},
                      {"total_ganhos", o.total_ganhos},
                      {"total_users", o.total_users},
                      {"fmt",
                       {{"total_leads", count_br(o.total_leads)},
                        {"total_ganhos", count_br(o.total_ganhos)},
                        {"total_users", count_br(o.total_users)}}}});
}

}  // namespace

std::string _json_seguro(const json& value) {
  // The arguments ask for compact output, ASCII only, with bad UTF-8 replaced; the default handler
  // would throw on it and cost the whole page.
  const std::string plain = value.dump(-1, ' ', true, json::error_handler_t::replace);
  std::string out;
  out.reserve(plain.size() + plain.size() / 8);
  for (char ch : plain) {
    if (ch == '<') out += "\\u003c";
    else if (ch == '>') out += "\\u003e";
    else if (ch == '&') out += "\\u0026";
    else out += ch;
  }
  return out;
}

void register_dashboard_routes() {
  using web::Gate;

  web::route("GET", "/dashboard", Gate::login, [](Request&) { return Response::redirect("/projects"); });
  web::route("GET", "/dashboard_old", Gate::login, overview_page);

  web::project_route("GET", "/projects/{pid}/dashboard", Gate::admin, [](Request& req, long long pid, const json& proj) {
    return web::render(req, "project_dashboard.html", page_context(req, pid, proj));
  }, k_page_refusal);

  web::project_route("GET", "/api/dashboard/{pid}", Gate::admin, [](Request&, long long pid, const json&) {
    return json_response(api_context(pid));
  }, k_api_refusal);

  web::project_route("POST", "/api/projects/{pid}/finance", Gate::admin, [](Request& req, long long pid, const json&) {
    bool ok = true;
    const json body = web::body_json(req, &ok);
    if (!ok) return json_error("Requisição inválida: envie um objeto JSON.", 400);
    // A field left out of the body counts as 0 and is passed on as 0, not as the amount stored
    // before. A caller changing one amount must therefore send both.
    auto cac = finance_field(body, "cac_value", "CAC");
    if (!cac) return json_error(cac.error(), 400);
    auto ticket = finance_field(body, "ticket_medio", "Ticket médio");
    if (!ticket) return json_error(ticket.error(), 400);
    // Reached only when both amounts are valid, so a bad second field cannot leave the first one
    // saved alone.
    auto fin = dashboard::set_finance(pid, cac.value(), ticket.value());
    if (!fin) return json_error("Projeto não encontrado.", 404);
    json out = finance_json(*fin);
    out["ok"] = true;
    return json_response(out);
  }, k_api_refusal);
}

}  // namespace crm_app
