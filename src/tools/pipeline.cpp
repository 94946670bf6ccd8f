// `brenvo pipeline`: the leads by stage, a weighted forecast, the funnel, stalled leads, and a
// move by hand, over the whole lead store.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/text.h"
#include "store/db.h"
#include "store/toolkit.h"
#include "tools/cli.h"
#include "tools/tools.h"

namespace pipeline {

namespace cli = tools::cli;
using nlohmann::json;

// One row per pipeline stage: `key` is the text the store is queried with and the user types,
// `prob` is the weight of a lead in the forecast, and `label` is for printed tables alone, since
// the JSON output carries `key`.
struct Stage {
  const char* key;
  double prob;
  const char* label;
};
// The order is part of the contract. `kanban` and `funil` pair their counts with these rows by
// index, and `funil` needs "novo" first, "ganho" just before the end and "perdido" last, so that
// skipping "perdido" shifts no index.
constexpr Stage STAGES[] = {{"novo", 0.05, "Novo"},          {"mql", 0.10, "MQL"},
                            {"sql", 0.25, "SQL"},            {"em_conversa", 0.40, "Em Conversa"},
                            {"proposta", 0.60, "Proposta"},  {"negociacao", 0.75, "Negociação"},
                            {"ganho", 1.0, "Ganho"},         {"perdido", 0.0, "Perdido"}};

namespace {

// The line character takes several bytes in UTF-8, so it is appended as a string; the fill
// constructor of std::string repeats a single char and could not hold it. `n` counts characters,
// and zero or less gives an empty string.
std::string rule(int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += "─";
  return r;
}

void usage(std::FILE* to) {
  std::fprintf(to,
               "Uso: brenvo pipeline COMANDO [argumentos]\n"
               "  kanban [--json]                   leads por estágio (também sem comando)\n"
               "  forecast [--json]                 receita ponderada por estágio (TICKET_MEDIO, padrão 3500)\n"
               "  funil [--json]                    funil de novo a ganho\n"
               "  audit [DIAS]                      leads abertos sem movimento há mais de DIAS (padrão 7)\n"
               "  mover LEAD_ID ESTAGIO [MOTIVO]    move o lead (motivo padrão: manual)\n");
}

int bad_usage(const std::string& why) { return cli::usage_error("pipeline", usage, why); }

// TICKET_MEDIO as a number of reais; false for a text that is not one.
bool ticket(double& out) {
  // A variable holding only spaces becomes empty after the trim and falls back to 3500, instead of
  // being reported as a bad number.
  std::string t = core::trim(core::env("TICKET_MEDIO", "3500"));
  if (t.empty()) t = "3500";
  // std::stod throws when the text starts with no number or the number overflows a double; the
  // catch turns both into false.
  try {
    size_t used = 0;
    out = std::stod(t, &used);
    // std::stod stops at the first character it cannot use, so "3500 reais" would pass as 3500:
    // `used` is 4 and the text has 10 characters, hence false. It also accepts "nan" and "inf",
    // which the finite test rejects.
    return used == t.size() && std::isfinite(out) && out >= 0;
  } catch (...) {
    return false;
  }
}

// Two passes are needed, because a percentage can only be worked out once every stage has been
// counted.
int kanban(bool as_json) {
  std::vector<db::StageLeads> per;
  long long total = 0;
  for (const auto& s : STAGES) {
    // Pushed in STAGES order, so that per[i] belongs to STAGES[i] in both outputs below.
    per.push_back(db::stage_leads(s.key));
    total += per.back().count;
  }
  // With no leads at all the divisor becomes 1, so each stage shows 0% rather than the NaN of 0/0.
  const double t = total == 0 ? 1 : static_cast<double>(total);
  if (as_json) {
    json out = json::array();
    // The percentage keeps one decimal: 1 lead of 3 gives 333.33, rounded to 333, then 33.3.
    for (size_t i = 0; i < per.size(); ++i)
      out.push_back({{"estagio", STAGES[i].key}, {"leads", per[i].count},
                     {"percentual", std::round(per[i].count / t * 1000) / 10}, {"ultimos", per[i].latest}});
    std::printf("%s\n", out.dump(2).c_str());
    return cli::k_ok;
  }
  std::printf("\n%s %s  %s  Últimas atualizações\n", cli::pad("Estágio", 18).c_str(), cli::pad("Leads", 6, true).c_str(),
              cli::pad("%", 5, true).c_str());
  std::printf("%s\n", rule(65).c_str());
  for (size_t i = 0; i < per.size(); ++i) {
    std::string names;
    for (const auto& n : per[i].latest) names += (names.empty() ? "" : ", ") + n;
    std::printf("%s %s  %s%%  %s\n", cli::pad(STAGES[i].label, 18).c_str(),
                cli::pad(std::to_string(per[i].count), 6, true).c_str(),
                cli::pad(fmt::format("{:.1f}", per[i].count / t * 100), 4, true).c_str(),
                core::utf8_truncate(names, 40).c_str());
  }
  std::printf("\n");
  return cli::k_ok;
}

// Each stage adds leads × average ticket × probability. With a ticket of 3500, 10 leads in
// "proposta" add 10 × 3500 × 0.60 = 21000; "ganho" counts in full and "perdido" adds nothing.
int forecast(bool as_json) {
  double tm = 0;
  // The ticket is checked before any query or output, so a bad setting leaves just the message on
  // stderr and no half-printed table.
  if (!ticket(tm)) {
    std::fprintf(stderr, "[pipeline] TICKET_MEDIO inválido: \"%s\". Use um número em reais, como 3500 ou 3500.50.\n",
                 core::env("TICKET_MEDIO").c_str());
    return cli::k_failed;
  }
  double total = 0;
  json out = json::array();
  std::vector<std::string> rows;
  for (const auto& s : STAGES) {
    const long long n = db::stage_leads(s.key, 0).count;
    const double value = static_cast<double>(n) * tm * s.prob;
    total += value;
    out.push_back({{"estagio", s.key}, {"leads", n}, {"prob", s.prob}, {"forecast", value}});
    // The probability is rounded, not truncated, because a binary fraction times 100 may land just
    // under the whole number and would then show one point less.
    rows.push_back(fmt::format("{} {}  {}%  R$ {}", cli::pad(s.label, 18), cli::pad(std::to_string(n), 6, true),
                               cli::pad(std::to_string(static_cast<int>(std::lround(s.prob * 100))), 4, true),
                               cli::pad(cli::reais(value), 11, true)));
  }
  if (as_json) {
    std::printf("%s\n", json{{"estagios", out}, {"total", total}, {"ticket_medio", tm}}.dump(2).c_str());
    return cli::k_ok;
  }
  std::printf("\n%s %s  %s  %s\n", cli::pad("Estágio", 18).c_str(), cli::pad("Leads", 6, true).c_str(),
              cli::pad("Prob", 5, true).c_str(), cli::pad("Forecast (R$)", 14, true).c_str());
  std::printf("%s\n", rule(55).c_str());
  for (const auto& r : rows) std::printf("%s\n", r.c_str());
  std::printf("%s\n", rule(55).c_str());
  std::printf("%s %s  %s  R$ %s\n", cli::pad("TOTAL PONDERADO", 18).c_str(), cli::pad("", 6).c_str(), cli::pad("", 5).c_str(),
              cli::pad(cli::reais(total), 11, true).c_str());
  std::printf("\n");
  return cli::k_ok;
}

// The counts are of leads now in each stage, not of leads that ever passed through it. A stage can
// therefore hold more than the one before: with 10 "novo", 4 "mql" and 6 "sql", the "sql" row
// shows 60.0% of the top and a conversion of 150%.
int funil(bool as_json) {
  std::vector<long long> counts;
  for (const auto& s : STAGES)
    if (std::string(s.key) != "perdido") counts.push_back(db::stage_leads(s.key, 0).count);
  // Shares are measured against "novo"; an empty first stage counts as 1 to avoid a division by
  // zero.
  const long long top = counts[0] == 0 ? 1 : counts[0];
  const long long won = counts.back();
  if (as_json) {
    json out = json::array();
    for (size_t i = 0; i < counts.size(); ++i) out.push_back({{"estagio", STAGES[i].key}, {"leads", counts[i]}});
    std::printf("%s\n", json{{"funil", out}, {"taxa_final", std::round(won * 1000.0 / top) / 10}}.dump(2).c_str());
    return cli::k_ok;
  }
  std::printf("\n─── Funil de Conversão ───\n");
  for (size_t i = 0; i < counts.size(); ++i) {
    const double share = static_cast<double>(counts[i]) / static_cast<double>(top) * 100;
    std::string bar;
    // One block stands for each full 5%, so 47% draws 9 blocks and 100% fills the 20 columns the
    // bar is padded to.
    for (int b = 0; b < static_cast<int>(share / 5); ++b) bar += "█";
    std::string conv;
    if (i > 0) {
      const long long prev = counts[i - 1] == 0 ? 1 : counts[i - 1];
      // The cast cuts the fraction off: 2 leads after 3 read as 66%. An empty previous stage again
      // divides by 1.
      conv = fmt::format("  (conv {}% do anterior)", static_cast<long long>(static_cast<double>(counts[i]) / prev * 100));
    }
    std::printf("  %s %s  %s  %s%%%s\n", cli::pad(STAGES[i].label, 18).c_str(),
                cli::pad(std::to_string(counts[i]), 4, true).c_str(), cli::pad(bar, 20).c_str(),
                cli::pad(fmt::format("{:.1f}", share), 4, true).c_str(), conv.c_str());
  }
  std::printf("\n  Taxa final: %lld/%lld = %.1f%% novo→ganho\n\n", won, top,
              static_cast<double>(won) / static_cast<double>(top) * 100);
  return cli::k_ok;
}

int audit(const cli::Args& a) {
  long long days = 7;
  // positional[0] is the command itself, so the days come second. The upper bound also keeps the
  // value within int for the cast below; 0 is accepted, and a missing argument leaves 7.
  if (a.positional.size() > 1 && (!core::parse_long(core::trim(a.positional[1]), days) || days < 0 || days > 100000))
    return bad_usage("número de dias inválido: " + a.positional[1]);
  auto rows = db::stalled_leads(static_cast<int>(days), 30);
  if (rows.empty()) {
    std::printf("[audit] nenhum lead parado há mais de %lld dias.\n", days);
    return cli::k_ok;
  }
  std::printf("\n[audit] %zu leads sem movimento há >%lld dias:\n\n", rows.size(), days);
  std::printf("  %s  %s  %s  %s  Última atividade\n", cli::pad("ID", 5, true).c_str(), cli::pad("Nome", 20).c_str(),
              cli::pad("Telefone", 15).c_str(), cli::pad("Estágio", 15).c_str());
  std::printf("  %s\n", rule(80).c_str());
  for (const auto& r : rows)
    std::printf("  %s  %s  %s  %s  %s\n", cli::pad(std::to_string(r.id), 5, true).c_str(),
                cli::pad(r.name.empty() ? "?" : r.name, 20).c_str(), cli::pad(r.phone, 15).c_str(),
                cli::pad(r.status, 15).c_str(), r.updated_at.empty() ? "—" : core::utf8_truncate(r.updated_at, 16).c_str());
  std::printf("\n");
  return cli::k_ok;
}

// Everything is checked before the one write: the form of the arguments first, then the stage,
// then that the lead exists. A malformed call answers with the usage text, while an unknown stage
// or lead returns k_failed.
int mover(const cli::Args& a) {
  if (a.positional.size() < 3) return bad_usage("mover precisa de LEAD_ID e ESTAGIO");
  long long id = 0;
  if (!core::parse_long(core::trim(a.positional[1]), id) || id <= 0) return bad_usage("LEAD_ID inválido: " + a.positional[1]);
  // Taken exactly as typed, with no trim or change of case: "sql" matches and "SQL" is refused.
  const std::string stage = a.positional[2];
  bool known = false;
  std::string keys;
  // The loop runs to the end even after a match, because it also collects the full list of keys
  // for the error message.
  for (const auto& s : STAGES) {
    known = known || stage == s.key;
    keys += (keys.empty() ? "" : ", ") + std::string(s.key);
  }
  if (!known) {
    std::printf("[pipeline] estágio inválido: %s\n  Válidos: %s\n", stage.c_str(), keys.c_str());
    return cli::k_failed;
  }
  if (!db::get_lead_by_id(id)) {
    std::printf("[pipeline] lead#%lld não encontrado\n", id);
    return cli::k_failed;
  }
  // Only one argument is read as the reason, so a reason of several words has to be quoted in the
  // shell.
  db::move_pipeline(id, stage, a.positional.size() > 3 ? a.positional[3] : "manual");
  std::printf("[pipeline] lead#%lld → %s\n", id, stage.c_str());
  return cli::k_ok;
}

}  // namespace

int pipeline_main(int argc, char** argv) {
  // Help is answered before the store is opened, so it needs no database.
  if (cli::help_asked(argc, argv, usage)) return cli::k_ok;
  cli::Args a = cli::open_store_tool(argc, argv);
  const bool as_json = a.has("--json");
  // The empty test comes first, which makes the reads of positional[0] here and below valid.
  if (a.positional.empty() || a.positional[0] == "kanban") return kanban(as_json);
  const std::string& cmd = a.positional[0];
  if (cmd == "forecast") return forecast(as_json);
  if (cmd == "funil") return funil(as_json);
  if (cmd == "audit") return audit(a);
  if (cmd == "mover") return mover(a);
  return bad_usage("comando desconhecido: " + cmd);
}

}  // namespace pipeline
