// `brenvo extrair_leads`: the instance's groups, their members turned into leads (with a CSV
// of them), and leads imported from a CSV file.
#include "tools/extrair_leads.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/access.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/csv.h"
#include "core/http.h"
#include "core/text.h"
#include "store/db.h"
#include "store/messages.h"
#include "tools/cli.h"
#include "tools/disparo.h"
#include "tools/disparo_cli.h"
#include "whatsapp/evo.h"

namespace extrair_leads {

using nlohmann::json;
namespace cli = tools::cli;
namespace fs = std::filesystem;

std::string _normalizar_phone(const std::string& member_id) {
  std::string digits = core::digits_only(member_id.substr(0, member_id.find('@')));
  if (digits.compare(0, 2, "55") != 0) digits = "55" + digits;
  // A mobile number written without its ninth digit gets it back.
  if (digits.size() == 12 && digits[4] >= '6' && digits[4] <= '9') digits.insert(4, "9");
  return digits;
}

namespace {

constexpr size_t k_import_batch = 300;

void usage(std::FILE* to) {
  std::fprintf(to,
               "Uso: brenvo extrair_leads COMANDO [argumentos]\n"
               "  grupos [--json]          lista os grupos do número (INSTANCE)\n"
               "  extrair [JID …]          transforma os membros dos grupos (todos, ou os JIDs dados) em leads\n"
               "                           e grava logs/leads_AAAAMMDD_HHMM.csv\n"
               "  importar ARQUIVO.csv     cria um lead para cada número novo do arquivo\n");
}

std::string stamp(const char* format) {
  std::time_t t = core::Clock::to_time_t(core::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

int grupos(const cli::Args& a) {
  std::string error;
  json list = disparo::grupos_ou_erro(error);
  if (!error.empty()) {
    std::fprintf(stderr, "[extrair] não foi possível listar os grupos: %s\n", error.c_str());
    return cli::k_failed;
  }
  if (a.has("--json")) {
    std::printf("%s\n", list.dump(2, ' ', false, json::error_handler_t::replace).c_str());
    return cli::k_ok;
  }
  std::printf("%s  %s  %s\n", cli::col("JID", 45).c_str(), cli::col("Nome", 35).c_str(), cli::col("Tamanho", 8, true).c_str());
  std::string rule;
  for (int i = 0; i < 92; ++i) rule += "─";
  std::printf("%s\n", rule.c_str());
  for (const auto& g : list) {
    std::string size = g.contains("size") && g["size"].is_number() ? std::to_string(g["size"].get<long long>()) : "";
    std::printf("%s  %s  %s\n", cli::col(g.value("id", ""), 45).c_str(), cli::col(disparo::nome_do_grupo(g), 35).c_str(),
                cli::col(size, 8, true).c_str());
  }
  std::printf("\nTotal: %zu grupos\n\n", list.size());
  return cli::k_ok;
}

// The members of a group, or why they could not be read.
json members(const std::string& jid, std::string& error) {
  json answer = disparo::_req("GET", "/group/findParticipants/" + whatsapp::_seg(disparo::instancia()) +
                                         "?id=" + core::http::escape(jid));
  if (answer.is_object() && answer.contains("error")) {
    error = answer["error"].is_string() ? answer["error"].get<std::string>() : answer["error"].dump();
    return json::array();
  }
  if (answer.is_object() && answer.contains("data") && answer["data"].is_object()) answer = answer["data"].value("participants", json::array());
  return answer.is_array() ? answer : json::array();
}

// A file name of its own: a second run in the same minute gets "_2", and the file appears
// whole or not at all.
bool write_csv(const std::string& base, const std::string& content, std::string& written) {
  fs::create_directories("logs");
  for (int n = 1; n < 1000; ++n) {
    std::string name = "logs/" + base + (n == 1 ? "" : "_" + std::to_string(n)) + ".csv";
    std::error_code ec;
    if (fs::exists(name, ec)) continue;
    std::string tmp = name + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary);
      f << content;
      if (!f.flush()) return false;
    }
    fs::rename(tmp, name, ec);
    if (ec) return false;
    written = name;
    return true;
  }
  return false;
}

int extrair(const cli::Args& a) {
  std::string error;
  json list = disparo::grupos_ou_erro(error);
  if (!error.empty()) {
    std::fprintf(stderr, "[extrair] não foi possível listar os grupos: %s\n", error.c_str());
    return cli::k_failed;
  }
  std::set<std::string> wanted(a.positional.begin() + 1, a.positional.end());
  struct Extracted {
    std::string phone, hash, source, source_id;
  };
  std::vector<Extracted> out;
  std::set<std::string> seen;
  size_t hidden = 0, failed_groups = 0;
  for (const auto& g : list) {
    const std::string jid = g.value("id", "");
    if (!wanted.empty() && !wanted.count(jid)) continue;
    std::string merr;
    json people = members(jid, merr);
    if (!merr.empty()) {
      ++failed_groups;
      std::fprintf(stderr, "[extrair] membros de %s não lidos: %s\n", jid.c_str(), merr.c_str());
      continue;
    }
    for (const auto& p : people) {
      std::string id = p.is_object() ? p.value("id", p.value("jid", "")) : "";
      // A hidden identifier is not a phone number.
      if (id.find("@lid") != std::string::npos) {
        ++hidden;
        continue;
      }
      std::string phone = _normalizar_phone(id);
      if (phone.size() < 12) continue;
      const std::string other = db::other_spelling(phone);
      if (seen.count(phone) || (!other.empty() && seen.count(other))) continue;
      seen.insert(phone);
      out.push_back({phone, core::sha256_hex(phone), disparo::nome_do_grupo(g), jid});
    }
  }
  if (hidden) std::fprintf(stderr, "[extrair] %zu membros com identificador oculto (@lid) ignorados\n", hidden);
  if (out.empty()) {
    std::printf("[extrair] nenhum lead encontrado\n");
    return failed_groups ? cli::k_failed : cli::k_ok;
  }
  std::vector<std::pair<std::string, json>> rows;
  for (const auto& e : out)
    rows.emplace_back(e.phone, json{{"phone_hash", e.hash}, {"source", e.source}, {"source_id", e.source_id}});
  size_t novos = 0;
  for (size_t i = 0; i < rows.size(); i += k_import_batch) {
    std::vector<std::pair<std::string, json>> chunk(rows.begin() + static_cast<long>(i),
                                                    rows.begin() + static_cast<long>(std::min(rows.size(), i + k_import_batch)));
    novos += db::add_new_leads(chunk, db::scope_of_none(crm_app::lead_reach()));
  }
  std::string content = core::csv::row({"phone", "phone_hash", "source", "source_id"});
  for (const auto& e : out) content += core::csv::row({e.phone, e.hash, e.source, e.source_id});
  std::string fname;
  if (!write_csv("leads_" + stamp("%Y%m%d_%H%M"), content, fname)) {
    std::fprintf(stderr, "[extrair] não foi possível gravar o CSV em logs/\n");
    return cli::k_failed;
  }
  std::printf("[extrair] %zu leads extraídos | %zu novos no banco | CSV: %s\n", out.size(), novos, fname.c_str());
  return failed_groups ? cli::k_failed : cli::k_ok;
}

int importar(const cli::Args& a) {
  if (a.positional.size() < 2) {
    std::fprintf(stderr, "[importar] falta o ARQUIVO.csv\n");
    usage(stderr);
    return cli::k_usage;
  }
  const std::string path = a.positional[1];
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    std::printf("[importar] arquivo não encontrado: %s\n", path.c_str());
    return cli::k_failed;
  }
  // The whole file is read once before anything is written: a bad line stops the import
  // with nothing half-done.
  std::string error = core::csv::read_file(path, [](size_t, const std::vector<std::string>&) { return true; });
  if (!error.empty()) {
    std::fprintf(stderr, "[importar] %s: %s; nada foi importado\n", path.c_str(), error.c_str());
    return cli::k_failed;
  }
  std::vector<std::string> header;
  int number_col = -1;
  std::vector<std::pair<std::string, json>> batch;
  size_t read = 0, novos = 0;
  std::set<std::string> number_names{"phone", "telefone", "numero"};
  // Every batch but the last is committed without its own disk flush; the last one's
  // flushes them all before the count is printed. After each batch the lock is left free
  // for a moment, so that a writer of another process (the app) waiting on it gets its turn.
  auto flush = [&](bool last) {
    if (!batch.empty()) novos += db::add_new_leads(batch, db::scope_of_none(crm_app::lead_reach()), last);
    batch.clear();
    if (!last) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  error = core::csv::read_file(path, [&](size_t n, const std::vector<std::string>& fields) {
    if (n == 1) {
      header = fields;
      for (const char* name : {"numero", "telefone", "phone"})
        for (size_t i = 0; i < header.size(); ++i)
          if (header[i] == name) number_col = static_cast<int>(i);
      return true;
    }
    ++read;
    std::string phone = number_col >= 0 && static_cast<size_t>(number_col) < fields.size()
                            ? core::digits_only(fields[static_cast<size_t>(number_col)])
                            : "";
    if (phone.size() < 10) return true;
    if (phone.compare(0, 2, "55") != 0) phone = "55" + phone;
    json f = json::object();
    for (size_t i = 0; i < header.size() && i < fields.size(); ++i)
      if (!fields[i].empty() && !number_names.count(header[i]) && header[i] != "id") f[header[i]] = fields[i];
    if (!f.contains("source")) f["source"] = "csv_importado";
    // A full batch is written only when the next row comes, so the last batch is never empty.
    if (batch.size() >= k_import_batch) flush(false);
    batch.emplace_back(phone, std::move(f));
    return true;
  });
  flush(true);
  if (number_col < 0) std::fprintf(stderr, "[importar] nenhuma coluna de número no cabeçalho (phone, telefone ou numero)\n");
  std::printf("[importar] %zu linhas lidas | %zu leads novos adicionados\n", read, novos);
  return number_col < 0 ? cli::k_failed : cli::k_ok;
}

}  // namespace

int extrair_leads_main(int argc, char** argv) {
  if (cli::help_asked(argc, argv, usage)) return cli::k_ok;
  cli::Args a = cli::open_store_tool(argc, argv);
  if (a.positional.empty() || a.positional[0] == "grupos") return grupos(a);
  if (a.positional[0] == "extrair") return extrair(a);
  if (a.positional[0] == "importar") return importar(a);
  std::fprintf(stderr, "[extrair] comando desconhecido: %s\n", a.positional[0].c_str());
  usage(stderr);
  return cli::k_usage;
}

}  // namespace extrair_leads
