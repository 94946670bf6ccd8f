// `brenvo backup [DESTINO]` and `brenvo restore ARQUIVO`: the operator's copies of the data.
#include "tools/backup.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "backup/backup.h"
#include "core/env.h"
#include "core/log.h"
#include "store/schema.h"

namespace backup {

namespace {

// "12,3 MB": the size as a person reads it, with the Brazilian decimal comma.
std::string human_size(std::int64_t bytes) {
  // Steps are of 1000, not 1024. 12345678 is divided twice to 12.345678 and reads "12,3 MB"; 999
  // stays "999 bytes".
  const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes);
  int u = 0;
  // The bound on u keeps the index inside the five units, so anything larger is still given in TB.
  while (v >= 1000 && u < 4) {
    v /= 1000;
    ++u;
  }
  std::string s = u == 0 ? fmt::format("{} {}", bytes, units[0]) : fmt::format("{:.1f} {}", v, units[u]);
  for (auto& c : s)
    if (c == '.') c = ',';
  return s;
}

// The database these commands act on: DB_PATH (environment or the working folder's .env),
// else the desktop's own file when it exists, else the tools' default.
void choose_database() {
  // Loaded before the first lookup so that a DB_PATH written in .env is seen below.
  core::load_dotenv(".env", core::Replace::no);
  if (!core::env("DB_PATH").empty()) {
    store::set_db_path(core::env("DB_PATH"));
    return;
  }
  std::string base = core::env("XDG_DATA_HOME");
  // Without XDG_DATA_HOME the usual fallback under HOME applies; with neither set, `desktop` stays
  // empty and the store's default path is left in place.
  if (base.empty() && !core::env("HOME").empty()) base = core::env("HOME") + "/.local/share";
  std::string desktop = base.empty() ? std::string() : base + "/Brenvo/brenvo.db";
  std::error_code ec;
  // The error_code form reports a path that cannot be examined as false instead of throwing.
  if (!desktop.empty() && std::filesystem::is_regular_file(desktop, ec)) store::set_db_path(desktop);
}

// Starts at 1 because argv[0] is not an argument, so argc == 2 in the commands below means one
// argument.
bool wants_help(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string a = argv[i]; a == "--help" || a == "-h") return true;
  return false;
}

}  // namespace

int backup_main(int argc, char** argv) {
  if (wants_help(argc, argv) || argc > 2) {
    std::printf("Uso: brenvo backup [DESTINO]\n"
                "  Copia o banco de dados (e a pasta de mídia) enquanto o Brenvo roda.\n"
                "  DESTINO: uma pasta existente ou o caminho de um novo arquivo .db;\n"
                "  sem DESTINO, a pasta backups/ ao lado do banco.\n");
    // Too many arguments give 2 even when --help is among them; help alone gives 0.
    return argc > 2 ? 2 : 0;
  }
  // Must come before fazer_backup, which is given only the destination and not which database to
  // copy.
  choose_database();
  Made m = fazer_backup(argc == 2 ? argv[1] : "");
  if (!m.error.empty()) {
    core::log_err("[backup] " + m.error);
    return 1;
  }
  core::log("[backup] banco copiado para " + m.db_file);
  if (!m.media_file.empty()) core::log("[backup] mídia copiada para " + m.media_file);
  core::log("[backup] tamanho: " + human_size(m.bytes) + " (verificado com integrity_check)");
  return 0;
}

int restore_main(int argc, char** argv) {
  if (wants_help(argc, argv) || argc != 2) {
    std::printf("Uso: brenvo restore ARQUIVO\n"
                "  Põe um backup no lugar do banco de dados. O Brenvo precisa estar fechado;\n"
                "  o banco atual é guardado ao lado com a data no nome.\n");
    // Help gives 0 whatever the argument count; a missing or extra argument without it gives 2.
    return argc != 2 && !wants_help(argc, argv) ? 2 : 0;
  }
  // Sets the path that the closing message reads back through store::db_path, so it has to precede
  // the restore.
  choose_database();
  Restored r = restaurar(argv[1]);
  if (!r.error.empty()) {
    core::log_err("[restore] " + r.error);
    return 1;
  }
  // An empty kept_aside means there is no set-aside file to name, so the line is dropped.
  if (!r.kept_aside.empty()) core::log("[restore] banco anterior guardado em " + r.kept_aside);
  if (r.media) core::log("[restore] pasta de mídia restaurada");
  core::log("[restore] backup restaurado em " + store::db_path() + "; o próximo início atualiza o esquema.");
  return 0;
}

}  // namespace backup
