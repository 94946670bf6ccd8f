// Backups of the user's data: the database (a consistent copy taken while the program runs)
// and the media folder beside it; restoring one; the automatic daily copies.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace backup {

// A backup made, or why not.
struct Made {
  std::string error;       // empty on success; the reason in Portuguese otherwise
  std::string db_file;     // the database copy
  std::string media_file;  // the media folder as a tar beside it; empty when there was none
  std::int64_t bytes = 0;  // both files together
};

// Copies the database (store::db_path()) and its media folder. `destination` is an existing
// folder (a dated name is made inside it) or the path of a new .db file in an existing folder;
// empty means the data folder's `backups/`. The copy passes PRAGMA integrity_check before it
// is reported; a failed backup leaves no file behind. Never throws.
Made fazer_backup(const std::string& destination = {});

// The processes other than this one that have `db_path` (or its journal) open: "1234 (brenvo)".
std::vector<std::string> processos_usando(const std::string& db_path);

// A restore done, or why not.
struct Restored {
  std::string error;       // empty on success
  std::string kept_aside;  // where the replaced database went (empty when there was none)
  bool media = false;      // whether a media archive came back too
};

// Puts the backup `file` in place of store::db_path(): refuses while another process uses
// the database, checks the file (sound, a Brenvo database, a schema this program knows),
// keeps the current database aside under a dated name, then replaces it (and the media
// folder, when a "-midia.tar" lies beside the file). The current database is untouched on
// any refusal. Never throws.
Restored restaurar(const std::string& file);

// The automatic backups' folder for the current database: `backups/` beside it.
std::string pasta_backups();

// Keeps, among the dated backups in `folder`, the 7 newest days and the newest of each of the
// 4 weeks before them; deletes the rest (with their media archives). Answers what it deleted.
std::vector<std::string> rotacionar(const std::string& folder);

// The newest backup in pasta_backups(), for the settings page.
struct Ultimo {
  std::string file;
  std::string when;  // local "dd/mm/aaaa HH:MM"
  std::int64_t bytes = 0;
};
std::optional<Ultimo> ultimo_backup();

// One round of the daily service: a backup into `folder` unless one of today is already
// there, then the rotation. Throws with the reason when the backup fails (the service prints it).
void rodada_diaria(const std::string& folder);

}  // namespace backup
