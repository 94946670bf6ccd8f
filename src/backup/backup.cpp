/*
 * Makes, restores and prunes copies of the database and of the `midia` folder beside it. A dated
 * file name ties the functions together: fazer_backup writes it, backup_day recognises it, and
 * rotacionar, ultimo_backup and rodada_diaria take the date from the name, not from file times.
 * The media archive is found from the database copy's name through media_archive_for, so the pair
 * must be renamed or moved together. Expected failures travel back as Portuguese text in an
 * `error` field; rodada_diaria turns that text into an exception. restaurar works in a fixed
 * order: check, refuse, stage, keep aside, swap, then media.
 */
#include "backup/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/process.h"
#include "store/backup.h"
#include "store/schema.h"

namespace backup {

namespace fs = std::filesystem;

namespace {

// backup_day compares against this prefix and ultimo_backup cuts it off by length, so copies named
// with an older prefix would drop out of the rotation and of the settings page.
constexpr const char* k_prefix = "brenvo-";
constexpr const char* k_media_suffix = "-midia.tar";

// localtime_r fills the caller's struct, where localtime would share one static buffer between
// threads.
std::tm local_tm(core::Clock::time_point t) {
  std::time_t tt = core::Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

// File names and rodada_diaria's idea of today both come from here, in local time, so a day
// changes at local midnight for both.
std::string stamp(const char* format) {
  std::tm tm = local_tm(core::now());
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// An absolute path makes parent_path() give a real folder even when the configured path is a bare
// file name. If the path cannot be made absolute, it is used as configured.
fs::path absolute_db() {
  std::error_code ec;
  fs::path p = fs::absolute(store::db_path(), ec);
  return ec ? fs::path(store::db_path()) : p;
}

// A missing or unreadable file counts as 0 bytes, which lets callers add the media archive's size
// without testing that it exists.
std::int64_t size_of(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::int64_t>(n);
}

// "x/brenvo-2027-01-03_101500.db" gives "x/brenvo-2027-01-03_101500-midia.tar". A name without
// ".db" just gets the suffix added. Backup, restore, rotation and size all rely on this one rule
// to find the archive.
std::string media_archive_for(const std::string& db_file) {
  std::string base = db_file;
  if (base.size() > 3 && base.compare(base.size() - 3, 3, ".db") == 0) base.resize(base.size() - 3);
  return base + k_media_suffix;
}

// Errors are dropped, since a path that does not exist is a normal case here; empty paths are
// skipped.
void remove_files(std::initializer_list<std::string> paths) {
  std::error_code ec;
  for (const auto& p : paths)
    if (!p.empty()) fs::remove(p, ec);
}

// The date part of a dated backup's name ("brenvo-2027-01-03_101500.db" → "2027-01-03").
std::optional<std::string> backup_day(const std::string& name) {
  const std::string prefix = k_prefix;
  // The 20 characters after the prefix are the date (10), "_", the time (6) and ".db" (3). The
  // exact length keeps media archives and hand-named copies out, so rotacionar never deletes them
  // as dated backups.
  if (name.size() != prefix.size() + 20 || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  if (name.compare(name.size() - 3, 3, ".db") != 0) return std::nullopt;
  std::string day = name.substr(prefix.size(), 10);
  std::tm tm{};
  if (!strptime(day.c_str(), "%Y-%m-%d", &tm)) return std::nullopt;
  return day;
}

// Monday-based week of a day, as a sortable key ("2027-W01").
std::string week_of(const std::string& day) {
  // ISO week and ISO year go together: "2027-01-03" is a Sunday and gives "2026-W53", while the
  // next day gives "2027-W01". With the calendar year instead of %G, a week across New Year would
  // split in two. timegm and gmtime_r fill in the weekday and day of the year that %V needs, and
  // work in UTC so no clock change can move the day.
  std::tm tm{};
  strptime(day.c_str(), "%Y-%m-%d", &tm);
  tm.tm_hour = 12;
  std::time_t t = timegm(&tm);
  std::tm norm{};
  gmtime_r(&t, &norm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%G-W%V", &norm);
  return buf;
}

}  // namespace

std::string pasta_backups() { return (absolute_db().parent_path() / "backups").string(); }

// Settles the target path first, then copies, checks the copy, and adds the media last. The fields
// of a successful result are filled only once the database copy has passed its check.
Made fazer_backup(const std::string& destination) {
  Made out;
  const fs::path db = absolute_db();
  std::error_code ec;
  if (!fs::is_regular_file(db, ec)) {
    out.error = "Banco de dados não encontrado: " + db.string() + ".";
    return out;
  }
  std::string target;
  const std::string dated = std::string(k_prefix) + stamp("%Y-%m-%d_%H%M%S") + ".db";
  if (destination.empty()) {
    fs::path folder = pasta_backups();
    fs::create_directories(folder, ec);
    ::chmod(folder.c_str(), 0700);  // the copies hold everything the database holds
    target = (folder / dated).string();
  } else if (fs::is_directory(destination, ec)) {
    target = (fs::path(destination) / dated).string();
  } else {
    // A bare file name has no parent, so "." stands for the current folder. The file itself need
    // not exist, but its folder must: a mistyped path is refused instead of created.
    fs::path parent = fs::path(destination).parent_path();
    if (parent.empty()) parent = ".";
    if (!fs::is_directory(parent, ec)) {
      out.error = "A pasta de destino não existe: " + parent.string() + ".";
      return out;
    }
    target = destination;
  }
  if (::access(fs::path(target).parent_path().empty() ? "." : fs::path(target).parent_path().c_str(), W_OK) != 0) {
    out.error = "Sem permissão para escrever em " + fs::path(target).parent_path().string() + ".";
    return out;
  }
  if (std::string e = store::copy_database(db.string(), target); !e.empty()) {
    out.error = e;
    return out;
  }
  // The check reads the finished copy, not the source. A copy that fails is removed, so it cannot
  // later be picked up as the newest backup.
  store::DbCheck check = store::check_database(target);
  if (!check.error.empty()) {
    remove_files({target});
    out.error = "A cópia não passou na verificação: " + check.error;
    return out;
  }
  out.db_file = target;
  out.bytes = size_of(target);

  const fs::path media = db.parent_path() / "midia";
  if (fs::is_directory(media, ec) && !fs::is_empty(media, ec)) {
    std::string archive = media_archive_for(target);
    // With -C the archive stores paths relative to the data folder, starting at "midia"; restaurar
    // asks tar for that same entry name.
    int status = core::run_and_wait({"tar", "-cf", archive, "-C", db.parent_path().string(), "midia"});
    if (status != 0) {
      remove_files({target, archive});
      // Starting again from an empty Made clears db_file and bytes, which were already set, so a
      // caller does not see a path to a file just deleted.
      out = Made{};
      out.error = "Não foi possível copiar a pasta de mídia (tar terminou com " + std::to_string(status) +
                  "). Verifique o espaço em disco.";
      return out;
    }
    ::chmod(archive.c_str(), 0600);
    out.media_file = archive;
    out.bytes += size_of(archive);
  }
  return out;
}

std::vector<std::string> processos_usando(const std::string& db_path) {
  std::vector<std::string> out;
  std::error_code ec;
  // The links under /proc/<pid>/fd hold resolved absolute paths, so a path through a symlink must
  // be resolved before the texts can match.
  fs::path canonical = fs::weakly_canonical(db_path, ec);
  if (ec) canonical = db_path;
  std::set<std::string> targets;
  // A process may hold the write-ahead log or its shared-memory file open too, so all three names
  // count as use of the database.
  for (const char* suffix : {"", "-wal", "-shm"}) targets.insert(canonical.string() + suffix);
  const std::string self = std::to_string(::getpid());
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit) || pid == self) continue;
    std::error_code fec;
    // With an error code passed, an fd folder that cannot be opened gives an empty loop, and the
    // scan goes on with the next process.
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fec)) {
      std::error_code lec;
      fs::path link = fs::read_symlink(fd.path(), lec);
      if (lec || !targets.count(link.string())) continue;
      std::string comm;
      if (FILE* f = std::fopen((proc.path() / "comm").c_str(), "r")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, f)) comm = buf;
        std::fclose(f);
      }
      while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
      out.push_back(pid + (comm.empty() ? "" : " (" + comm + ")"));
      // One match is enough; without the break a process with the database and its log open would
      // be listed twice.
      break;
    }
  }
  return out;
}

Restored restaurar(const std::string& file) {
  Restored out;
  store::DbCheck check = store::check_database(file);
  if (!check.error.empty()) {
    out.error = check.error;
    return out;
  }
  if (!check.brenvo) {
    out.error = "Este arquivo não é um banco de dados do Brenvo.";
    return out;
  }
  if (check.schema_version > store::k_schema_version) {
    out.error = fmt::format(
        "Este backup vem de uma versão mais nova do Brenvo (esquema {}; esta versão conhece até o {}). "
        "Atualize o Brenvo antes de restaurá-lo.",
        check.schema_version, store::k_schema_version);
    return out;
  }
  const fs::path db = absolute_db();
  std::error_code ec;
  // equivalent compares the files themselves, not the path texts, so a symlink or hard link to the
  // live database is caught as well.
  if (fs::exists(db, ec) && fs::equivalent(db, fs::path(file), ec)) {
    out.error = "O backup é o próprio banco em uso; escolha outro arquivo.";
    return out;
  }
  if (auto users = processos_usando(db.string()); !users.empty()) {
    std::string list;
    for (const auto& u : users) list += (list.empty() ? "" : ", ") + u;
    out.error = "O banco " + db.string() + " está em uso pelo processo " + list +
                ". Feche o Brenvo (janela e servidor) antes de restaurar.";
    return out;
  }
  fs::create_directories(db.parent_path(), ec);

  // The backup is copied in first, beside the database: a failure up to the rename leaves
  // the current file as it was.
  const std::string staging = db.string() + ".restaurando";
  // Leftovers of an interrupted restore go first, so an old staging log cannot be paired with the
  // new copy.
  remove_files({staging, staging + "-wal", staging + "-shm"});
  if (std::string e = store::copy_database(file, staging); !e.empty()) {
    out.error = e;
    return out;
  }
  // Taken once, so the database and the media folder put aside by one restore carry the same
  // stamp.
  const std::string when = stamp("%Y%m%d-%H%M%S");
  if (fs::exists(db, ec)) {
    // A consistent copy (it takes in what the write-ahead log still holds), not a rename.
    const std::string aside = db.string() + ".antes-de-restaurar-" + when;
    if (std::string e = store::copy_database(db.string(), aside); !e.empty()) {
      remove_files({staging});
      out.error = "Não foi possível guardar o banco atual antes de restaurar: " + e;
      return out;
    }
    out.kept_aside = aside;
  }
  // The old log must not be replayed onto the restored file.
  remove_files({db.string() + "-wal", db.string() + "-shm", db.string() + "-journal"});
  fs::rename(staging, db, ec);
  if (ec) {
    remove_files({staging});
    out.error = "Não foi possível pôr o backup no lugar (" + ec.message() + "). O banco anterior está em " +
                out.kept_aside + ".";
    return out;
  }
  ::chmod(db.c_str(), 0600);

  const std::string archive = media_archive_for(file);
  if (fs::is_regular_file(archive, ec)) {
    const fs::path media = db.parent_path() / "midia";
    if (fs::exists(media, ec)) fs::rename(media, db.parent_path() / ("midia.antes-de-restaurar-" + when), ec);
    int status = core::run_and_wait({"tar", "-xf", archive, "-C", db.parent_path().string(), "--no-same-owner", "midia"});
    // The database is already in place by now. A caller that sees this error must not take it to
    // mean that nothing changed; kept_aside still names the previous database.
    if (status != 0) {
      out.error = "O banco foi restaurado, mas a pasta de mídia não (tar terminou com " + std::to_string(status) + ").";
      return out;
    }
    out.media = true;
  }
  return out;
}

// Days are walked from newest to oldest. With one copy a day for January 2027, the 25th to the
// 31st are the seven days; then the 24th, 17th, 10th and 3rd are the first met of four further
// weeks and stay, and the 1st and 2nd go. Days without a backup do not count, so after a gap the
// seven reach further back.
std::vector<std::string> rotacionar(const std::string& folder) {
  std::vector<std::string> deleted;
  std::error_code ec;
  // Newest file of each day.
  std::map<std::string, std::vector<std::string>, std::greater<>> by_day;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::string name = e.path().filename().string();
    if (auto day = backup_day(name)) by_day[*day].push_back(e.path().string());
  }
  std::set<std::string> keep;
  std::set<std::string> weeks_kept;
  size_t days = 0;
  for (auto& [day, files] : by_day) {
    // Paths in one folder differ only in date and time, so descending text order puts the day's
    // latest copy in front; the day's other copies are deleted even when the day is kept.
    std::sort(files.begin(), files.end(), std::greater<>());
    bool kept = false;
    if (days < 7) {
      kept = true;
      ++days;
    } else {
      std::string week = week_of(day);
      if (weeks_kept.size() < 4 && !weeks_kept.count(week)) {
        weeks_kept.insert(week);
        kept = true;
      }
    }
    if (kept) keep.insert(files.front());
    for (const auto& f : files) {
      if (keep.count(f)) continue;
      remove_files({f, media_archive_for(f)});
      deleted.push_back(f);
    }
  }
  return deleted;
}

std::optional<Ultimo> ultimo_backup() {
  std::error_code ec;
  std::string newest;
  for (const auto& e : fs::directory_iterator(pasta_backups(), ec)) {
    std::string name = e.path().filename().string();
    // Zero-padded fields from year down to second make text order equal to time order. An empty
    // `newest` has an empty file name, which sorts before any dated one.
    if (backup_day(name) && name > fs::path(newest).filename().string()) newest = e.path().string();
  }
  if (newest.empty()) return std::nullopt;
  Ultimo u;
  u.file = newest;
  u.bytes = size_of(newest) + size_of(media_archive_for(newest));
  std::string name = fs::path(newest).filename().string();
  std::tm tm{};
  // The 17 characters are "2027-01-03_101500". If they do not read as a date and time, `when`
  // stays empty and the rest of the answer still stands.
  if (strptime(name.substr(std::string(k_prefix).size(), 17).c_str(), "%Y-%m-%d_%H%M%S", &tm)) {
    char buf[32];
    std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M", &tm);
    u.when = buf;
  }
  return u;
}

void rodada_diaria(const std::string& folder) {
  std::error_code ec;
  // The folder must exist before fazer_backup runs: given an existing folder it makes a dated name
  // inside, while a missing path would be taken as the name of the file to write.
  fs::create_directories(folder, ec);
  ::chmod(folder.c_str(), 0700);
  const std::string today = stamp("%Y-%m-%d");
  bool have_today = false;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (backup_day(e.path().filename().string()) == today) have_today = true;
  if (!have_today) {
    Made m = fazer_backup(folder);
    // Throwing before the rotation means a round that could not make a new copy deletes no old
    // ones.
    if (!m.error.empty()) throw std::runtime_error(m.error);
    core::log("[backup] " + m.db_file + " (" + std::to_string(m.bytes) + " bytes)");
  }
  rotacionar(folder);
}

}  // namespace backup
