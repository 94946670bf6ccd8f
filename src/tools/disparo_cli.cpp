// `brenvo disparo`: the instance's groups, a broadcast to them, one number, or every number
// of a CSV file with its placeholders filled.
#include "tools/disparo_cli.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/csv.h"
#include "core/text.h"
#include "store/db.h"
#include "store/messages.h"
#include "tools/cli.h"
#include "tools/disparo.h"
#include "whatsapp/evo.h"

namespace disparo {

using nlohmann::json;
namespace cli = tools::cli;

// Gives the gateway's answer on a 2xx status, else an object with "error". "status" is added only
// when the gateway did answer, which lets grupos_ou_erro() prefix "HTTP 401: " to a refusal and
// leave an unreachable gateway's message bare.
json _req(const std::string& method, const std::string& path, const json* body) {
  auto [answer, status] = whatsapp::_evo(method, path, body, 15);
  if (status >= 200 && status < 300) return answer;
  if (whatsapp::_evo_unreachable(answer, status)) return {{"error", answer.value("error", "sem resposta")}};
  std::string text = answer.is_object() && answer.contains("raw") && answer["raw"].is_string()
                         ? answer["raw"].get<std::string>()
                         : answer.dump(-1, ' ', false, json::error_handler_t::replace);
  return {{"error", core::utf8_truncate(text, 400)}, {"status", status}};
}

// Writes `error` only on failure. Callers pass it in empty and test it afterwards, since an empty
// array by itself also means an instance with no groups.
json grupos_ou_erro(std::string& error) {
  json answer = _req("GET", "/group/fetchAllGroups/" + whatsapp::_seg(instancia()) + "?getParticipants=false");
  if (answer.is_object() && answer.contains("error")) {
    const json& e = answer["error"];
    error = e.is_string() ? e.get<std::string>() : e.dump();
    if (answer.contains("status")) error = "HTTP " + std::to_string(answer["status"].get<int>()) + ": " + error;
    return json::array();
  }
  // Accepts both shapes, a bare list or one wrapped in "data".
  if (answer.is_object() && answer.contains("data")) answer = answer["data"];
  if (!answer.is_array()) {
    error = "o gateway respondeu uma lista de grupos ilegível";
    return json::array();
  }
  json out = json::array();
  for (const auto& g : answer)
    if (g.is_object() && g.contains("id") && g["id"].is_string()) out.push_back(g);
  return out;
}

// Falls back to the group's id when the subject is missing, empty or not text, so a report line
// still names the group.
std::string nome_do_grupo(const json& g) {
  if (auto it = g.find("subject"); it != g.end() && it->is_string() && !it->get<std::string>().empty())
    return it->get<std::string>();
  return g.value("id", "");
}

namespace {

double draw(double lo, double hi) {
  // Seeded once per process; later calls continue the same sequence.
  static std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

// The result must fit 32 bytes with its terminator, as strftime leaves the buffer unspecified
// otherwise; "%Y%m%d_%H%M" takes 13 characters.
std::string stamp(const char* format) {
  std::time_t t = core::Clock::to_time_t(core::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Goes through fprintf, where braces are plain text, so `{{campos}}` prints doubled as the user
// must type it. fmt would halve the braces, and a percent sign added here must be doubled.
void usage(std::FILE* to) {
  std::fprintf(to,
               "Uso: brenvo disparo COMANDO [argumentos]\n"
               "  grupos [--json]                  lista os grupos do número (INSTANCE)\n"
               "  broadcast [TEXTO] [JID]          envia o texto a todos os grupos, ou ao grupo JID, mencionando todos\n"
               "  x1 NUMERO TEXTO                  envia o texto (com {{campos}} preenchidos) a um número\n"
               "  x1-lista ARQUIVO.csv TEXTO       envia a cada número do arquivo, com 45 a 75 s entre envios\n"
               "  preview ARQUIVO.csv TEXTO        mostra o texto de cada número, sem enviar\n"
               "Opções: --sim não pergunta antes de um envio em massa; --desde N começa a lista na linha N.\n");
}

int bad_usage(const std::string& why) { return cli::usage_error("disparo", usage, why); }

int grupos(const cli::Args& a) {
  std::string error;
  json list = grupos_ou_erro(error);
  // Errors go to standard error, so with --json standard output carries nothing but the JSON.
  if (!error.empty()) {
    std::fprintf(stderr, "[disparo] não foi possível listar os grupos: %s\n", error.c_str());
    return cli::k_failed;
  }
  if (a.has("--json")) {
    std::printf("%s\n", list.dump(2, ' ', false, json::error_handler_t::replace).c_str());
    return cli::k_ok;
  }
  std::printf("%s %s %s\n", cli::col("JID", 45).c_str(), cli::col("Nome", 40).c_str(),
              cli::col("Participantes", 13, true).c_str());
  // 100 is the table's width: columns of 45, 40 and 13 plus the two blanks between them.
  std::printf("%s\n", std::string(100, '-').c_str());
  for (const auto& g : list) {
    // A missing or non-numeric size leaves the cell blank, to tell it from a group of 0.
    std::string size = g.contains("size") && g["size"].is_number() ? std::to_string(g["size"].get<long long>()) : "";
    std::printf("%s %s %s\n", cli::col(g.value("id", ""), 45).c_str(), cli::col(nome_do_grupo(g), 40).c_str(),
                cli::col(size, 13, true).c_str());
  }
  std::printf("\nTotal: %zu grupos\n\n", list.size());
  return cli::k_ok;
}

// Sends the same text to each chosen group with no placeholder filled, one at a time with a random
// wait after each. positional[0] is the command itself, so a JID can only follow a text.
int broadcast(const cli::Args& a) {
  const std::string text = a.positional.size() > 1 ? a.positional[1] : "Olá!";
  const std::string jid = a.positional.size() > 2 ? a.positional[2] : "";
  std::string error;
  json list = grupos_ou_erro(error);
  if (!error.empty()) {
    std::fprintf(stderr, "[disparo] não foi possível listar os grupos: %s\n", error.c_str());
    return cli::k_failed;
  }
  json chosen = json::array();
  for (const auto& g : list)
    if (jid.empty() || g.value("id", "") == jid) chosen.push_back(g);
  if (chosen.empty()) {
    std::printf("[disparo] nenhum grupo encontrado\n");
    return cli::k_failed;
  }
  // The estimate takes 45 s a group, the middle of the 30 to 60 s drawn below: 4 groups give 180
  // s, shown as "3 min". Only the first line of the text is quoted, cut to 60 characters.
  if (!cli::confirm(fmt::format("Enviar \"{}\" a {} grupos (≈ {})?", core::utf8_truncate(core::split(text, '\n')[0], 60),
                                chosen.size(), cli::duration(45.0 * static_cast<double>(chosen.size()))),
                    a.has("--sim"))) {
    std::printf("[disparo] cancelado\n");
    return cli::k_failed;
  }
  // One campaign id for the whole run, taken at its start.
  const std::string campaign = "broadcast_" + stamp("%Y%m%d_%H%M");
  std::printf("[disparo] broadcast → %zu grupos\n", chosen.size());
  std::fflush(stdout);
  size_t failures = 0, done = 0;
  for (const auto& g : chosen) {
    // Catches a signal that came before the first send or just as a wait ended; one that comes
    // during a send is seen by pause() below.
    if (cli::interrupted()) break;
    const double wait = draw(30, 60);
    const std::string name = nome_do_grupo(g);
    std::string reason = enviar(g.value("id", ""), text, true);
    if (reason.empty()) {
      std::printf("  OK | %s | delay=%.0fs\n", cli::col(name, 40).c_str(), wait);
      // A touch that cannot be stored does not count as a failure, because the group already has
      // the message. It carries no lead id, as a group is no lead.
      try {
        db::log_touch(std::nullopt, "out", text, "text", campaign);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[disparo] envio não registrado: %s\n", e.what());
      }
    } else {
      ++failures;
      std::printf("  ERRO | %s | delay=%.0fs\n", cli::col(name, 40).c_str(), wait);
      std::fprintf(stderr, "  ERRO | %s | %s\n", name.c_str(), reason.c_str());
    }
    std::fflush(stdout);
    // Counts groups tried, failed ones included, for the interrupted report.
    ++done;
    if (!cli::pause(wait)) break;
  }
  if (cli::interrupted()) {
    std::printf("[disparo] interrompido: %zu de %zu grupos, %zu ERRO\n", done, chosen.size(), failures);
    return cli::k_failed;
  }
  std::printf("[disparo] broadcast concluído\n");
  return failures ? cli::k_failed : cli::k_ok;
}

int um(const cli::Args& a) {
  if (a.positional.size() < 3) return bad_usage("x1 precisa de NUMERO e TEXTO");
  // Punctuation goes first, so "+55 (11) 5555-0100" becomes the 12 digits 551155550100. The length
  // is checked on the digits, and no country code is added here as lista() does.
  const std::string number = core::digits_only(a.positional[1]);
  if (number.size() < 10 || number.size() > 15) return bad_usage("número inválido: " + a.positional[1]);
  std::string reason = x1_motivo(number, a.positional[2]);
  if (reason.empty()) {
    std::printf("[x1] enviado\n");
    return cli::k_ok;
  }
  std::printf("[x1] ERRO\n");
  std::fprintf(stderr, "[x1] %s\n", reason.c_str());
  return cli::k_failed;
}

struct Contact {
  size_t line = 0;  // the data row's number, from 1
  std::string phone;
  json record;
};

// Serves both x1-lista and preview, so a preview shows text filled by the same steps as a send.
// Preview leaves the loop body before the repeat and opt-out checks, so it also shows rows a send
// would skip.
int lista(const cli::Args& a, bool preview) {
  if (a.positional.size() < 3) return bad_usage(a.positional[0] + " precisa de ARQUIVO.csv e TEXTO");
  const std::string path = a.positional[1];
  const std::string text = a.positional[2];
  long long from = 1;
  // parse_long() fills `from` inside the condition; without the option it stays 1, the first data
  // row.
  if (auto it = a.options.find("--desde"); it != a.options.end() && (!core::parse_long(it->second, from) || from < 1))
    return bad_usage("--desde precisa de um número de linha a partir de 1: " + it->second);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    std::printf("[x1] arquivo não encontrado: %s\n", path.c_str());
    return cli::k_failed;
  }
  std::vector<std::string> header;
  std::vector<Contact> contacts;
  int phone_col = -1, telefone_col = -1;
  std::string error = core::csv::read_file(path, [&](size_t n, const std::vector<std::string>& fields) {
    if (n == 1) {
      header = fields;
      for (size_t i = 0; i < header.size(); ++i) {
        if (header[i] == "phone") phone_col = static_cast<int>(i);
        if (header[i] == "telefone") telefone_col = static_cast<int>(i);
      }
      return true;
    }
    Contact c;
    // Row 1 is the header, so data rows count from 1. --desde, `from` and `next_line` all use this
    // number, and rows passed over keep theirs.
    c.line = n - 1;
    c.record = json::object();
    // A short row gets empty text for its missing columns and surplus fields are dropped, so each
    // record has a key for every header name. The first_name test below relies on that.
    for (size_t i = 0; i < header.size(); ++i) c.record[header[i]] = i < fields.size() ? fields[i] : "";
    // `phone` wins when the file has both columns.
    const int col = phone_col >= 0 ? phone_col : telefone_col;
    c.phone = col >= 0 && static_cast<size_t>(col) < fields.size() ? core::digits_only(fields[col]) : "";
    contacts.push_back(std::move(c));
    return true;
  });
  if (!error.empty()) {
    std::fprintf(stderr, "[x1] %s: %s\n", path.c_str(), error.c_str());
    return cli::k_failed;
  }
  std::printf("[x1] %zu contatos | preview=%s\n", contacts.size(), preview ? "True" : "False");
  if (phone_col < 0 && telefone_col < 0) {
    std::fprintf(stderr, "[x1] nenhuma coluna de número no cabeçalho (phone ou telefone): nada a enviar\n");
    return cli::k_failed;
  }
  // Only the rows that will be written to count for the question and the plan.
  size_t planned = 0;
  // An upper bound: repeats and opt-outs are only found during the run and are still counted here.
  for (const auto& c : contacts)
    if (static_cast<long long>(c.line) >= from && c.phone.size() >= 10) ++planned;
  if (!preview && planned > 0 &&
      !cli::confirm(fmt::format("Enviar a {} números \"{}\" (≈ {})?", planned,
                                core::utf8_truncate(core::split(text, '\n')[0], 60),
                                cli::duration(60.0 * static_cast<double>(planned))),
                    a.has("--sim"))) {
    std::printf("[x1] cancelado\n");
    return cli::k_failed;
  }

  size_t ok = 0, errors = 0, skipped = 0, sent_or_tried = 0;
  std::set<std::string> seen;
  size_t next_line = 0;
  for (auto& c : contacts) {
    if (static_cast<long long>(c.line) < from) continue;
    if (cli::interrupted()) {
      // This row has not been written to yet, so a new run must start at it.
      next_line = c.line;
      break;
    }
    if (c.phone.size() < 10) continue;
    // Must come before the repeat check, so that a number listed once with 55 and once without
    // compares equal.
    if (c.phone.compare(0, 2, "55") != 0) c.phone = "55" + c.phone;
    c.record["phone"] = c.phone;
    std::string first = c.record.value("first_name", "");
    // A first_name column is used even when its cell is empty. Without that column the first word
    // of `nome` serves, "Maria Clara" giving "Maria", and the number itself when there is no name.
    if (!c.record.contains("first_name")) {
      auto words = core::split(core::trim(c.record.value("nome", "")), ' ');
      first = words.empty() || words[0].empty() ? c.phone : words[0];
    }
    c.record["first_name"] = first;
    const std::string filled = _renderizar(text, c.record);
    if (preview) {
      std::printf("  → %s: %s\n", c.phone.c_str(), core::utf8_truncate(filled, 80).c_str());
      continue;
    }
    // One person is written to once, whichever spelling each row uses.
    const std::string other = db::other_spelling(c.phone);
    // `seen` holds only this run's numbers; a run resumed with --desde starts with it empty.
    if (seen.count(c.phone) || (!other.empty() && seen.count(other))) {
      std::printf("  PULADO | %s | repetido\n", c.phone.c_str());
      ++skipped;
      continue;
    }
    // Marked before the send, so a number whose send fails is not tried again by a later row.
    seen.insert(c.phone);
    long long lead_id = 0;
    // The stored lead is read only for its opt-out, which enviar() does not check; the text was
    // already filled from the file's row.
    if (_registro(c.phone, &lead_id).value("opt_out", 0) == 1) {
      std::printf("  PULADO | %s | opt-out\n", c.phone.c_str());
      ++skipped;
      continue;
    }
    // Drawn before the send so that the result line can show the wait that follows it.
    const double wait = draw(45, 75);
    std::string reason = enviar(c.phone, filled);
    ++sent_or_tried;
    if (reason.empty()) {
      ++ok;
      std::printf("  OK | %s | delay=%.0fs\n", c.phone.c_str(), wait);
    } else {
      ++errors;
      std::printf("  ERRO | %s | delay=%.0fs\n", c.phone.c_str(), wait);
      std::fprintf(stderr, "  ERRO | %s | %s\n", c.phone.c_str(), reason.c_str());
    }
    std::fflush(stdout);
    // Skipped rows stay in `planned`, so the time left runs high when there are repeats or
    // opt-outs.
    if (cli::progress_shown())
      std::fprintf(stderr, "%s/%s · %zu ERRO · termina em ≈ %s\n", cli::thousands(static_cast<long long>(sent_or_tried)).c_str(),
                   cli::thousands(static_cast<long long>(planned)).c_str(), errors,
                   cli::duration(60.0 * static_cast<double>(planned > sent_or_tried ? planned - sent_or_tried : 0)).c_str());
    if (!cli::pause(wait)) {
      // This row has already been tried, so the next run starts after it: stopped in the wait
      // after row 12, it continues with --desde 13.
      next_line = c.line + 1;
      break;
    }
  }
  if (preview) return cli::k_ok;
  std::printf("\n[x1] resultado: %zu OK | %zu ERRO%s\n", ok, errors,
              skipped ? fmt::format(" | {} PULADO", skipped).c_str() : "");
  if (cli::interrupted()) {
    // With 20 rows, a stop in the wait after row 20 gives 21, past the end, so no line to continue
    // from is offered.
    if (next_line > contacts.size()) std::printf("[x1] interrompido depois da última linha\n");
    else std::printf("[x1] interrompido: para continuar, rode de novo com --desde %zu\n", next_line);
    return cli::k_failed;
  }
  return errors ? cli::k_failed : cli::k_ok;
}

}  // namespace

int disparo_main(int argc, char** argv) {
  if (cli::help_asked(argc, argv, usage)) return cli::k_ok;
  // `--desde` must be named as taking a value, or in `x1-lista --desde 13 lista.csv Oi` the 13
  // would be read as the file. Help is answered before this, so it does not open the store.
  cli::Args a = cli::open_store_tool(argc, argv, {"--desde"});
  if (a.positional.empty() || a.positional[0] == "grupos") return grupos(a);
  const std::string& cmd = a.positional[0];
  if (cmd == "broadcast") return broadcast(a);
  if (cmd == "x1") return um(a);
  if (cmd == "x1-lista") return lista(a, false);
  if (cmd == "preview") return lista(a, true);
  return bad_usage("comando desconhecido: " + cmd);
}

}  // namespace disparo
