#include "store/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

namespace store {

namespace fs = std::filesystem;

namespace {
// How much of the copy is written between two flushes, and the pause that lets the
// program's writers reach the disk between them.
constexpr std::size_t k_copy_step_bytes = 4u << 20;
constexpr std::chrono::milliseconds k_copy_step_pause{2};
}  // namespace

void mark_schema_version(core::sql::Conn& c) {
  c->exec("PRAGMA user_version = " + std::to_string(k_schema_version));
}

namespace {

void remove_with_journals(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix, ec);
}

}  // namespace

std::string copy_database(const std::string& source, const std::string& dest) {
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return "Banco de dados não encontrado: " + source + ".";
  if (fs::exists(dest, ec)) return "O destino já existe: " + dest + ".";
  // Private from the first byte: a backup holds the same leads, messages and keys.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return "Não foi possível criar " + dest + ": " + std::strerror(errno) + ".";
  // Kept open until SQLite has let go of the copy: closing any descriptor of a file drops
  // every POSIX lock this process holds on it, SQLite's included.
  struct Fd {
    int fd;
    ~Fd() { ::close(fd); }
  } keep{fd};
  try {
    SQLite::Database src(source, SQLite::OPEN_READONLY);
    src.setBusyTimeout(5000);
    // One read snapshot for the whole copy: with a read transaction open on the source, the
    // steps below all read the same committed state, so a write committed meanwhile neither
    // restarts the copy nor half-enters it.
    src.exec("BEGIN");
    {
      SQLite::Statement first(src, "SELECT COUNT(*) FROM sqlite_master");
      first.executeStep();
    }
    int page_size = 4096;
    {
      SQLite::Statement ps(src, "PRAGMA page_size");
      if (ps.executeStep()) page_size = std::max(512, ps.getColumn(0).getInt());
    }
    const int pages_per_step = std::max(1, static_cast<int>(k_copy_step_bytes / page_size));
    {
      SQLite::Database out(dest, SQLite::OPEN_READWRITE);
      SQLite::Backup backup(out, src);
      // In bounded steps, each flushed to the disk before the next, with a short pause: a copy
      // in one go leaves the whole file dirty in the page cache, and the flush of that much
      // data stalls the program's own log flushes (each webhook is answered after one).
      while (backup.executeStep(pages_per_step) != SQLITE_DONE) {
        ::fdatasync(fd);
        std::this_thread::sleep_for(k_copy_step_pause);
      }
      // A copy is one self-contained file: no log beside it to lose when it is moved.
      out.exec("PRAGMA journal_mode=DELETE");
    }
    src.exec("COMMIT");
    ::chmod(dest.c_str(), 0600);
    return {};
  } catch (const std::exception& e) {
    remove_with_journals(dest);
    std::string why = e.what();
    if (why.find("full") != std::string::npos) return "Sem espaço no disco para o backup (" + why + ").";
    return "Não foi possível copiar o banco de dados: " + why + ".";
  }
}

std::string probe_database(const std::string& path) {
  try {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    db.setBusyTimeout(1000);
    SQLite::Statement q(db, "SELECT COUNT(*) FROM sqlite_master");
    q.executeStep();
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

DbCheck check_database(const std::string& path) {
  DbCheck out;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    out.error = "Arquivo não encontrado: " + path + ".";
    return out;
  }
  try {
    SQLite::Database db(path, SQLite::OPEN_READONLY);
    SQLite::Statement ic(db, "PRAGMA integrity_check");
    std::string first;
    if (ic.executeStep()) first = ic.getColumn(0).getString();
    if (first != "ok") {
      out.error = "O arquivo está danificado (" + (first.empty() ? std::string("sem resposta") : first) + ").";
      return out;
    }
    SQLite::Statement tables(db,
                             "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' "
                             "AND name IN ('crm_users', 'crm_projects', 'companies', 'leads')");
    tables.executeStep();
    out.brenvo = tables.getColumn(0).getInt() >= 2;
    SQLite::Statement v(db, "PRAGMA user_version");
    if (v.executeStep()) out.schema_version = v.getColumn(0).getInt();
  } catch (const std::exception& e) {
    out.error = std::string("Não é um banco de dados SQLite legível (") + e.what() + ").";
  }
  return out;
}

}  // namespace store
