/*
 * Collects snapshots sent by installations and shows them together on the super-admin's page. An
 * ingest request passes the token, size and content checks in turn before its snapshot is stored.
 * The page takes the combined figures from the store, and page_context turns them into ready-made
 * pt-BR text and bar widths, so that the template has no arithmetic or formatting to do. Number
 * formatting goes through numero_br throughout.
 */
#include "web/central.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/env.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "store/central.h"
#include "telemetria/painel.h"
#include "web/json.h"
#include "web/page.h"
#include "web/router.h"

namespace crm_app {

using nlohmann::json;
using web::Request;
using web::Response;

namespace {

constexpr size_t k_max_empresa_chars = 120;

// Compares the digests, so that neither the token's content nor its length shows in
// the time the comparison takes.
bool token_matches(const std::string& header, const std::string& token) {
  return core::ct_equal(core::sha256(header), core::sha256("Bearer " + token));
}

Response ingest(Request& req) {
  const std::string token = core::env("CENTRAL_TOKEN");
  // An unset token turns the ingest off. This test has to come first: with an empty token, a
  // header of just "Bearer " would match the comparison below.
  if (token.empty()) return web::json_error("central não habilitada", 503);
  if (!token_matches(req.header("authorization"), token)) return web::json_error("não autorizado", 401);
  if (req.body.size() > k_max_snapshot_bytes)
    return web::json_error("Resumo grande demais: o limite é de 1 MiB.", 413);

  json snap;
  // A body that does not parse, or is not an object, is replaced by an empty object, so it ends in
  // the 400 for missing ids and needs no error path of its own.
  if (!core::parse_json(req.body, snap) || !snap.is_object()) snap = json::object();
  const std::string install_id = core::trim(core::text_field(snap, "install_id"));
  const std::string codigo = core::trim(core::text_field(snap, "codigo_cliente"));
  if (install_id.empty() || codigo.empty())
    return web::json_error("install_id e codigo_cliente obrigatórios", 400);
  // The company name is optional: when it is missing, blank or not a string, "Empresa" stands in.
  // The limit is applied last, to the trimmed name.
  std::string empresa;
  if (auto it = snap.find("empresa"); it != snap.end() && it->is_string()) empresa = core::trim(it->get<std::string>());
  if (empresa.empty()) empresa = "Empresa";
  empresa = core::utf8_truncate(empresa, k_max_empresa_chars);

  // The parsed snapshot is written out again in compact form instead of storing the raw body. The
  // replace handler matters because dump throws on invalid UTF-8 by default; here such bytes
  // become the replacement character and the snapshot is still saved.
  central::save_snapshot(install_id, codigo, empresa, snap.dump(-1, ' ', false, json::error_handler_t::replace));
  return web::json_response(json{{"ok", true}});
}

// ------------------------------------------------------------------ the page

std::string money_br(double v) { return "R$ " + numero_br(v, 2); }

// "2025-03" → "03/2025"; anything else as it is.
std::string month_display(const std::string& m) {
  if (m.size() == 7 && m[4] == '-') return m.substr(5, 2) + "/" + m.substr(0, 4);
  return m;
}

// "YYYY-MM-DD HH:MM:SS" (UTC) → "dd/mm/aaaa HH:MM".
std::string when_display(const std::string& t) {
  // The last piece read is characters 11 to 15, hence the minimum length of 16. For example,
  // "2025-03-07 14:05:09" becomes "07/03/2025 14:05"; the hour is not converted to local time.
  // Text of another shape is returned unchanged.
  if (t.size() < 16 || t[4] != '-' || t[7] != '-') return t;
  return t.substr(8, 2) + "/" + t.substr(5, 2) + "/" + t.substr(0, 4) + " " + t.substr(11, 5);
}

// Lets the page show 0 for a figure that a snapshot does not carry, and for metrics that are not
// an object at all.
double num(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return 0;
  return central::as_number(obj.at(key));
}

// A signed percentage for growth figures: "+12,5%" or "−3,0%".
std::string growth(double v) {
  // The sign is put on here, so a negative value is negated first; otherwise numero_br would add
  // its own hyphen after the minus sign. NaN fails both comparisons and reads "0,0%".
  if (v > 0) return "+" + numero_br(v, 1) + "%";
  if (v < 0) return "−" + numero_br(-v, 1) + "%";
  return "0,0%";
}

// Shares of the largest amount, for the bars beside the breakdown tables.
int bar(double v, double max) { return max <= 0 ? 0 : static_cast<int>(std::lround(v / max * 100)); }

// Expects the layout of _central_dados: stages as [name, total], origins as [name, total, won] and
// months as ["YYYY-MM", total, won, lost]. The keys read straight from d must exist, because
// operator[] on a const json has no handling for a missing key; the figures inside total may be
// absent, as they go through num.
json page_context(const json& d) {
  const json& t = d["total"];
  auto n = [&](const char* k) { return num(t, k); };
  json cards = json::array({
      json{{"label", "Leads"}, {"value", numero_br(n("leads_total"), 0)},
           {"sub", numero_br(n("leads_ativos"), 0) + " em andamento"}},
      json{{"label", "Ganhos"}, {"value", numero_br(n("leads_ganhos"), 0)},
           {"sub", "conversão de " + numero_br(n("conversao_pct"), 1) + "%"}},
      json{{"label", "Leads em 30 dias"}, {"value", numero_br(n("leads_30d"), 0)},
           {"sub", growth(n("cresc_leads_pct")) + " sobre os 30 dias anteriores"}},
      json{{"label", "Ganhos em 30 dias"}, {"value", numero_br(n("ganhos_30d"), 0)},
           {"sub", growth(n("cresc_ganhos_pct")) + " sobre os 30 dias anteriores"}},
      json{{"label", "Receita estimada"}, {"value", money_br(n("receita_estimada"))},
           {"sub", "investido " + money_br(n("investido_estimado")) + " · ROI " + numero_br(n("roi_pct"), 1) + "%"}},
      json{{"label", "Mensagens"}, {"value", numero_br(n("mensagens"), 0)},
           {"sub", numero_br(n("mensagens_enviadas"), 0) + " enviadas · " + numero_br(n("disparos"), 0) + " disparos"}},
      json{{"label", "Clone IA"}, {"value", numero_br(n("clone_respostas"), 0) + " respostas"},
           {"sub", "precisão " + numero_br(n("clone_precisao_pct"), 1) + "% · " + numero_br(n("clone_pendentes"), 0) +
                       " aguardando"}},
      json{{"label", "Usuários"}, {"value", numero_br(n("usuarios"), 0)},
           {"sub", numero_br(n("campanhas"), 0) + " campanhas"}},
  });
  json averages = json::array({
      json{{"label", "Ticket médio"}, {"value", money_br(n("ticket_medio"))}},
      json{{"label", "CAC"}, {"value", money_br(n("cac"))}},
      json{{"label", "Ciclo de venda"}, {"value", numero_br(n("ciclo_dias"), 1) + " dias"}},
      json{{"label", "Tempo de resposta"}, {"value", numero_br(n("resposta_media_min"), 1) + " min"}},
      json{{"label", "Mensagens por lead"}, {"value", numero_br(n("msgs_por_lead"), 1)}},
      json{{"label", "Confiança do clone"}, {"value", numero_br(n("clone_confianca"), 1) + "%"}},
      json{{"label", "Descadastros"}, {"value", numero_br(n("optout_pct"), 1) + "%"}},
      json{{"label", "Fit médio"}, {"value", numero_br(n("fit_medio"), 1)}},
      json{{"label", "Engajamento médio"}, {"value", numero_br(n("eng_medio"), 1)}},
  });

  // The maxima need a pass of their own before any row is built, since a bar is a share of the
  // largest row and not of the sum: stages of 40 and 10 get bars of 100 and 25. Starting from 0
  // makes bar return 0 when there are no leads, without a division by zero.
  double max_stage = 0, max_origin = 0, max_month = 0;
  for (const auto& e : d["etapas"]) max_stage = std::max(max_stage, e[1].get<double>());
  for (const auto& o : d["origens"]) max_origin = std::max(max_origin, o[1].get<double>());
  for (const auto& m : d["meses"]) max_month = std::max(max_month, m[1].get<double>());
  json etapas = json::array(), origens = json::array(), meses = json::array();
  for (const auto& e : d["etapas"])
    etapas.push_back({{"etapa", e[0]}, {"total", numero_br(e[1].get<double>(), 0)}, {"bar", bar(e[1].get<double>(), max_stage)}});
  for (const auto& o : d["origens"]) {
    // Conversion is won over total, so 5 won out of 40 gives "12,5%"; an origin with no leads
    // shows "0,0%" instead of dividing by zero.
    const double total = o[1].get<double>(), won = o[2].get<double>();
    origens.push_back({{"origem", o[0]},
                       {"total", numero_br(total, 0)},
                       {"ganhos", numero_br(won, 0)},
                       {"conversao", numero_br(total == 0 ? 0 : central::round1(won / total * 100), 1) + "%"},
                       {"bar", bar(total, max_origin)}});
  }
  // Months carry each count twice: as text for display, and under the _raw names as the untouched
  // JSON number, because "1.234" can no longer be used as a number.
  for (const auto& m : d["meses"])
    meses.push_back({{"mes", m[0]},
                     {"mes_fmt", month_display(m[0].get<std::string>())},
                     {"total", numero_br(m[1].get<double>(), 0)},
                     {"ganhos", numero_br(m[2].get<double>(), 0)},
                     {"perdidos", numero_br(m[3].get<double>(), 0)},
                     {"total_raw", m[1]},
                     {"ganhos_raw", m[2]},
                     {"perdidos_raw", m[3]},
                     {"bar", bar(m[1].get<double>(), max_month)}});

  json empresas = json::array();
  // One row per installation, computed from its own metrics with the same zero guard as the
  // origins, so an installation without leads still gets a row.
  for (const auto& e : d["empresas"]) {
    const json& m = e["metricas"];
    const double leads = num(m, "leads_total"), won = num(m, "leads_ganhos");
    empresas.push_back({{"install_id", e["install_id"]},
                        {"codigo", e["codigo"]},
                        {"empresa", e["empresa"]},
                        {"recebido_fmt", when_display(e["recebido_em"].get<std::string>())},
                        {"leads", numero_br(leads, 0)},
                        {"ganhos", numero_br(won, 0)},
                        {"conversao", numero_br(leads == 0 ? 0 : central::round1(won / leads * 100), 1) + "%"},
                        {"usuarios", numero_br(num(m, "usuarios"), 0)},
                        {"mensagens", numero_br(num(m, "mensagens"), 0)},
                        {"receita", money_br(num(m, "receita_estimada"))}});
  }
  json clientes = json::array();
  // The client that equals the current filter is marked as selected.
  for (const auto& c : d["clientes"]) clientes.push_back({{"codigo", c}, {"selected", c == d["codigo"]}});

  // The untouched data sits at the top level and the formatted copy under view. enabled repeats
  // the test that ingest makes on CENTRAL_TOKEN, so the page can tell when snapshots are being
  // refused; filtered is true when a client code is set.
  return json{{"title", "Painel central"},
              {"active_page", "central"},
              {"empresas", d["empresas"]},
              {"total", t},
              {"etapas", d["etapas"]},
              {"origens", d["origens"]},
              {"meses", d["meses"]},
              {"clientes", d["clientes"]},
              {"codigo", d["codigo"]},
              {"view",
               {{"cards", cards},
                {"averages", averages},
                {"etapas", etapas},
                {"origens", origens},
                {"meses", meses},
                {"empresas", empresas},
                {"clientes", clientes},
                {"has_empresas", !empresas.empty()},
                {"has_etapas", !etapas.empty()},
                {"has_origens", !origens.empty()},
                {"has_meses", !meses.empty()},
                {"has_clientes", !clientes.empty()},
                {"install_count", empresas.size()},
                {"filtered", !d["codigo"].get<std::string>().empty()},
                {"enabled", !core::env("CENTRAL_TOKEN").empty()}}}};
}

}  // namespace

std::string numero_br(double value, int decimals) {
  // NaN and infinity are written as zero, as fmt would otherwise yield "nan" or "inf", and the
  // grouping below would treat those letters as digits.
  if (!std::isfinite(value)) value = 0;
  std::string s = fmt::format("{:.{}f}", std::fabs(value), decimals);
  // Judged on the rounded text, so that -0.04 with one decimal gives "0,0" and not "-0,0".
  const bool negative = value < 0 && s.find_first_not_of("0.") != std::string::npos;
  std::string whole = s.substr(0, s.find('.'));
  std::string frac = s.find('.') == std::string::npos ? "" : s.substr(s.find('.') + 1);
  std::string grouped;
  // A dot goes before a digit when the number of digits left is a multiple of three: in 1234567
  // that happens at positions 1 and 4, giving "1.234.567". The test on i keeps a dot from leading
  // a number such as 123456.
  for (size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += '.';
    grouped += whole[i];
  }
  return (negative ? "-" : "") + grouped + (frac.empty() ? "" : "," + frac);
}

void register_central_routes() {
  using web::Gate;
  // The sender is an installation with a bearer token and not a signed-in browser, so there is no
  // session to gate on and no CSRF token to check; ingest does its own authorization.
  web::route("POST", "/api/central/ingest", Gate::none, ingest, web::Csrf::exempt);
  web::route("GET", "/central", Gate::superadmin, [](Request& req) {
    const std::string codigo = core::trim(req.query_value("cliente"));
    return web::render(req, "central.html", page_context(central::_central_dados(codigo)));
  });
}

}  // namespace crm_app
