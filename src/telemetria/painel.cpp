/*
 * Turns the stored snapshots of many installations into the one JSON object the central panel
 * shows. Each payload is parsed and its figures go into running totals: plain sums, weighted
 * averages held as two sums, and breakdowns by stage, origin and month. Only after the last row
 * are averages and percentages derived, values rounded and lists sorted, so no rounding error
 * builds up on the way. Payloads are read leniently: a missing or odd value counts as zero or as
 * "?", and a row that is not a JSON object is left out.
 */
#include "telemetria/painel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "core/log.h"

namespace central {
namespace {

using nlohmann::json;

// The three names are keys into the sums of consolidar and must appear in summed_metrics; any
// other name reads as 0 there.
struct Percentage {
  const char* key;
  const char* plus;   // part = plus - minus (minus may be empty)
  const char* minus;
  const char* whole;
};
// The growth rows divide the change by the earlier period: 30 leads now against 20 before give (30
// - 20) / 20, so 50.0. In the same way 50 clone answers with 5 corrected give 90.0.
const Percentage k_percentages[] = {
    {"conversao_pct", "leads_ganhos", "", "leads_total"},
    {"clone_precisao_pct", "clone_respostas", "clone_corrigidas", "clone_respostas"},
    {"cresc_leads_pct", "leads_30d", "leads_30d_ant", "leads_30d_ant"},
    {"cresc_ganhos_pct", "ganhos_30d", "ganhos_30d_ant", "ganhos_30d_ant"},
    {"roi_pct", "receita_estimada", "investido_estimado", "investido_estimado"},
};

// A zero whole gives 0.0, where the division would give infinity or NaN.
double pct(double part, double whole) { return whole == 0 ? 0.0 : round1(part / whole * 100); }

// Returns a shared null for a missing key or a non-object, so calls can be chained without checks.
// Otherwise the reference points into `obj` and lasts only as long as it does.
const json& field(const json& obj, const char* key) {
  static const json k_null;
  if (!obj.is_object()) return k_null;
  auto it = obj.find(key);
  return it == obj.end() ? k_null : *it;
}

// A breakdown's name: missing or empty names count as "?".
std::string name_of(const json& v) {
  // Zero and false count as missing too, while 7 becomes "7", true becomes "true" and a list or
  // object its JSON text. Each value thus gets a text usable as a map key.
  if (v.is_string()) return v.get<std::string>().empty() ? "?" : v.get<std::string>();
  if (v.is_null()) return "?";
  if (v.is_boolean()) return v.get<bool>() ? v.dump() : "?";
  if (v.is_number()) return as_number(v) == 0 ? "?" : v.dump();
  return v.dump();
}

// Sums per name, keeping the order in which names first appeared.
template <size_t N>
struct Breakdown {
  // Each name is here once and has its entry in `sums`, which is what lets rows() use at() without
  // a check. The map alone would lose the order of appearance.
  std::vector<std::string> order;
  std::map<std::string, std::array<double, N>> sums;
  void add(const std::string& name, const std::array<double, N>& amounts) {
    auto [it, fresh] = sums.try_emplace(name, std::array<double, N>{});
    if (fresh) order.push_back(name);
    for (size_t i = 0; i < N; ++i) it->second[i] += amounts[i];
  }
  // One array per name, the name first and its sums after it: "A" added with {3, 1} and then {2,
  // 0} gives ["A", 5.0, 1.0].
  json rows() const {
    json out = json::array();
    for (const auto& name : order) {
      json row = json::array({name});
      for (double v : sums.at(name)) row.push_back(v);
      out.push_back(std::move(row));
    }
    return out;
  }
};

// Returns a copy, so a range-for over the result keeps it alive for the whole loop.
json list_or_empty(const json& v) { return v.is_array() ? v : json::array(); }

}  // namespace

const std::vector<std::string>& summed_metrics() {
  static const std::vector<std::string> k{
      "disparos",         "usuarios",        "campanhas",       "leads_30d",         "mensagens",
      "ganhos_30d",       "leads_total",     "leads_ativos",    "leads_ganhos",      "leads_30d_ant",
      "ganhos_30d_ant",   "leads_perdidos",  "clone_pendentes", "clone_respostas",   "clone_corrigidas",
      "receita_estimada", "investido_estimado", "mensagens_enviadas"};
  return k;
}

// Each metric with the count that weighs it. A ticket_medio of 100 over 1 won lead and of 200 over
// 3 gives (100 + 600) / 4 = 175, not the plain mean of 150.
const std::vector<Weighted>& weighted_metrics() {
  static const std::vector<Weighted> k{
      {"ciclo_dias", "leads_ganhos"},   {"ticket_medio", "leads_ganhos"},  {"cac", "leads_total"},
      {"resposta_media_min", "mensagens"}, {"msgs_por_lead", "leads_total"}, {"clone_confianca", "clone_respostas"},
      {"optout_pct", "leads_total"},    {"fit_medio", "leads_total"},      {"eng_medio", "leads_total"}};
  return k;
}

double round1(double value) {
  if (!std::isfinite(value)) return 0.0;
  // printf rounds the exact binary value, and an exact tie to even: what the panel wants.
  char buf[512];
  // The largest double takes 309 digits before the point, so the buffer holds any finite value. An
  // exact 0.25 becomes 0.2, and 0.35 becomes 0.3 because the double lies just below it.
  std::snprintf(buf, sizeof buf, "%.1f", value);
  double out = std::strtod(buf, nullptr);
  return out == 0 ? 0.0 : out;  // no "-0.0"
}

double as_number(const json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) ? d : 0;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    char* end = nullptr;
    // strtod skips leading blanks and the loop below skips trailing ones, so " 12.5 " reads as
    // 12.5. Any other leftover makes the whole text 0, as in "12abc", and so does a result that is
    // infinite or NaN.
    double d = std::strtod(s.c_str(), &end);
    if (s.empty() || end == s.c_str()) return 0;
    while (*end == ' ' || *end == '\t' || *end == '\n') ++end;
    return *end == '\0' && std::isfinite(d) ? d : 0;
  }
  return 0;
}

json consolidar(const std::vector<SnapshotRow>& rows) {
  std::map<std::string, double> sums;
  // Puts every metric in the map at zero, so the totals are complete even without rows.
  for (const auto& k : summed_metrics()) sums[k] = 0;
  std::map<std::string, std::pair<double, double>> weighted;  // metric → (Σ v·w, Σ w)
  Breakdown<1> etapas;
  Breakdown<2> origens;
  Breakdown<3> meses;
  std::vector<json> empresas;

  for (const auto& row : rows) {
    // With exceptions turned off, broken text comes back as a discarded value, and one bad
    // snapshot costs only its own row.
    json p = json::parse(row.payload, nullptr, false);
    if (p.is_discarded() || !p.is_object()) continue;
    const json& m_raw = field(p, "metricas");
    const json m = m_raw.is_object() ? m_raw : json::object();
    // The metrics are passed on as the installation sent them, neither converted nor rounded; only
    // the totals are.
    empresas.push_back({{"install_id", row.install_id},
                        {"codigo", row.codigo_cliente},
                        {"empresa", row.empresa},
                        {"recebido_em", row.recebido_em},
                        {"metricas", m},
                        {"por_etapa", list_or_empty(field(p, "por_etapa"))},
                        {"por_origem", list_or_empty(field(p, "por_origem"))},
                        {"por_mes", list_or_empty(field(p, "por_mes"))}});

    for (const auto& k : summed_metrics()) sums[k] += as_number(field(m, k.c_str()));
    for (const auto& w : weighted_metrics()) {
      const double weight = as_number(field(m, w.weight));
      const double value = as_number(field(m, w.metric));
      auto& acc = weighted[w.metric];
      // An installation with a zero value or weight stays out of both sums, so it does not pull
      // the average down: 100 with weight 1 and 0 with weight 5 give 100.
      if (weight != 0 && value != 0) {
        acc.first += value * weight;
        acc.second += weight;
      }
    }
    for (const auto& e : list_or_empty(field(p, "por_etapa")))
      if (e.is_object()) etapas.add(name_of(field(e, "etapa")), {as_number(field(e, "total"))});
    for (const auto& o : list_or_empty(field(p, "por_origem")))
      if (o.is_object())
        origens.add(name_of(field(o, "origem")), {as_number(field(o, "total")), as_number(field(o, "ganhos"))});
    for (const auto& mo : list_or_empty(field(p, "por_mes")))
      if (mo.is_object())
        meses.add(name_of(field(mo, "mes")),
                  {as_number(field(mo, "total")), as_number(field(mo, "ganhos")), as_number(field(mo, "perdidos"))});
  }

  json total = json::object();
  for (const auto& w : weighted_metrics()) {
    const auto& acc = weighted[w.metric];
    total[w.metric] = acc.second == 0 ? 0.0 : round1(acc.first / acc.second);
  }
  // Worked out from the sums before rounding. An empty `minus` is tested by its first character
  // and subtracts nothing.
  for (const auto& p : k_percentages) {
    const double part = sums[p.plus] - (*p.minus ? sums[p.minus] : 0.0);
    total[p.key] = pct(part, sums[p.whole]);
  }
  for (const auto& k : summed_metrics()) total[k] = round1(sums[k]);

  // The sort is stable, which keeps row order among equals. Each entry was given "metricas" above,
  // as reading a key from a const json requires.
  std::stable_sort(empresas.begin(), empresas.end(), [](const json& a, const json& b) {
    return as_number(field(a["metricas"], "leads_ganhos")) > as_number(field(b["metricas"], "leads_ganhos"));
  });
  json etapa_rows = etapas.rows(), origem_rows = origens.rows(), mes_rows = meses.rows();
  // Index 1 is the total in the rows of Breakdown, index 0 the name.
  auto by_total_desc = [](const json& a, const json& b) { return a[1].get<double>() > b[1].get<double>(); };
  std::stable_sort(etapa_rows.begin(), etapa_rows.end(), by_total_desc);
  std::stable_sort(origem_rows.begin(), origem_rows.end(), by_total_desc);
  // Months compare as text, which is calendar order when they are written year first with zero
  // padding. A "?" sorts after names that begin with a digit.
  std::stable_sort(mes_rows.begin(), mes_rows.end(),
                   [](const json& a, const json& b) { return a[0].get<std::string>() < b[0].get<std::string>(); });

  return json{{"empresas", empresas}, {"total", total}, {"etapas", etapa_rows}, {"origens", origem_rows},
              {"meses", mes_rows}};
}

json _central_dados(const std::string& codigo) {
  std::vector<SnapshotRow> rows;
  std::vector<std::string> codes;
  try {
    rows = snapshots(codigo.empty() ? std::nullopt : std::optional<std::string>(codigo));
    codes = customer_codes();
  } catch (const std::exception& e) {
    core::log(std::string("[central] ") + e.what());
    // The snapshots may have been read before the codes failed; clearing both shows an empty panel
    // instead of a partial one. consolidar still gives its full shape for no rows.
    rows.clear();
    codes.clear();
  }
  json out = consolidar(rows);
  out["clientes"] = codes;
  out["codigo"] = codigo;
  return out;
}

}  // namespace central
