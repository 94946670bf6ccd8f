// `brenvo relatorio [semana] [salvar]`: the last day's or week's figures as Markdown.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/env.h"
#include "core/text.h"
#include "store/db.h"
#include "store/toolkit.h"
#include "tools/cli.h"
#include "tools/tools.h"

namespace relatorio {

namespace cli = tools::cli;
namespace fs = std::filesystem;

namespace {

// Formats the current moment in the machine's local time. The result has to fit in 32 bytes with
// its terminator, because strftime leaves the buffer's contents unspecified when it does not; the
// longest format used here needs 17.
std::string stamp(const char* format) {
  std::time_t t = core::Clock::to_time_t(core::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// A report saved twice in one minute keeps both; each file appears whole or not at all.
std::string save(const std::string& text) {
  // Relative to the working folder; a folder that already exists is no error.
  fs::create_directories("logs");
  const std::string base = "logs/relatorio_" + stamp("%Y%m%d_%H%M");
  // The first free name wins: the plain one, then the suffixes _2, _3 and so on to _999. When all
  // are taken the function returns an empty string, which the caller reports as a failure.
  for (int n = 1; n < 1000; ++n) {
    std::string name = base + (n == 1 ? "" : "_" + std::to_string(n)) + ".md";
    std::error_code ec;
    if (fs::exists(name, ec)) continue;
    {
      // The text goes to a temporary name and is renamed when complete, so no reader meets a
      // half-written .md file. The inner block matters: it closes the stream before the rename.
      std::ofstream f(name + ".tmp", std::ios::binary);
      f << text;
      // The text may still sit in the stream's buffer after the write, so errors such as a full
      // disk may show up only on this flush.
      if (!f.flush()) return {};
    }
    fs::rename(name + ".tmp", name, ec);
    return ec ? std::string() : name;
  }
  return {};
}

}  // namespace

// Builds the text alone and leaves printing or saving to the caller. The summary and the answers'
// intents come from the same `report_counts` result, so one call settles the figures.
std::string gerar(int dias, double ticket_medio) {
  const db::ReportCounts r = db::report_counts(dias);
  const std::string empresa = core::env("EMPRESA_NOME", "Morvi Digital Studio");
  const std::string title =
      dias == 1 ? "Relatório Diário — " + empresa : fmt::format("Relatório Semanal ({}d) — {}", dias, empresa);
  // With nothing sent the divisor is 1, not 0. As an example, 12 replies to 80 messages give
  // 15.0%.
  const double rate = static_cast<double>(r.received) / static_cast<double>(std::max<long long>(r.sent, 1)) * 100;
  std::string out = "# " + title + "\n";
  out += "Gerado em: " + stamp("%d/%m/%Y %H:%M") + "\n";
  out += "\n## Resumo\n";
  out += "| Métrica | Valor |\n|---------|-------|\n";
  out += fmt::format("| Leads novos | {} |\n", r.new_leads);
  out += fmt::format("| Disparos enviados | {} |\n", r.sent);
  out += fmt::format("| Respostas recebidas | {} |\n", r.received);
  out += fmt::format("| Taxa de resposta | {:.1f}% |\n", rate);
  out += fmt::format("| Ganhos no período | {} |\n", r.wins);
  out += fmt::format("| Receita estimada | R$ {} |\n", cli::reais(static_cast<double>(r.wins) * ticket_medio));
  out += fmt::format("| Opt-outs | {} |\n", r.opt_outs);
  out += "\n## Intenções das Respostas\n";
  for (const auto& i : r.intents) out += fmt::format("- **{}**: {}\n", i.name, i.count);
  out += "\n## Pipeline Atual\n";
  for (const auto& s : r.statuses) out += fmt::format("- **{}**: {}\n", s.name, s.count);
  // The text ends in a line break even when there are no statuses, because the heading above adds
  // one, so exactly that character is removed.
  out.pop_back();  // lines are joined, not ended
  return out;
}

int relatorio_main(int argc, char** argv) {
  if (cli::wants_help(argc, argv)) {
    std::printf("Uso: brenvo relatorio [semana] [salvar]\n"
                "  sem argumentos: o relatório do último dia; semana: dos últimos 7 dias;\n"
                "  salvar: grava em logs/relatorio_AAAAMMDD_HHMM.md em vez de mostrar.\n");
    return cli::k_ok;
  }
  // The start-up and the tables' preparation come before `gerar`, which queries the store.
  cli::start();
  db::init();
  bool semana = false, salvar = false;
  // The two words may come in either order; other arguments are ignored. The scan starts at 1
  // because argv[0] is the subcommand's name.
  for (int i = 1; i < argc; ++i) {
    semana = semana || std::string(argv[i]) == "semana";
    salvar = salvar || std::string(argv[i]) == "salvar";
  }
  double ticket = 3500;
  std::string t = core::trim(core::env("TICKET_MEDIO", "3500"));
  // A blank setting means 3500. Trailing text, NaN, infinity and negative values are thrown by
  // hand, so that they share the message with the errors std::stod throws itself.
  try {
    size_t used = 0;
    ticket = t.empty() ? 3500 : std::stod(t, &used);
    if (!t.empty() && (used != t.size() || !std::isfinite(ticket) || ticket < 0)) throw std::invalid_argument(t);
  } catch (...) {
    std::fprintf(stderr, "[relatorio] TICKET_MEDIO inválido: \"%s\". Use um número em reais, como 3500 ou 3500.50.\n",
                 t.c_str());
    return cli::k_failed;
  }
  const std::string text = gerar(semana ? 7 : 1, ticket);
  if (!salvar) {
    std::printf("%s\n", text.c_str());
    return cli::k_ok;
  }
  const std::string name = save(text);
  // An empty name is how `save` reports failure.
  if (name.empty()) {
    std::fprintf(stderr, "[relatorio] não foi possível gravar em logs/\n");
    return cli::k_failed;
  }
  std::printf("[relatorio] salvo em %s\n", name.c_str());
  return cli::k_ok;
}

}  // namespace relatorio
