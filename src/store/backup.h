// Copies of the database file: a consistent copy while the program writes, and the checks
// a copy must pass before it is trusted or put back in place.
#pragma once
#include <cstdint>
#include <string>

#include "core/sqlite.h"

namespace store {

// The schema generation this program writes. A file marked with a higher one comes from a
// newer program: this one may not know its tables, so it never restores it.
inline constexpr int k_schema_version = 1;

// Marks the open database with k_schema_version (after the schema steps of a start).
void mark_schema_version(core::sql::Conn& c);

// Copies the database at `source` into a new file `dest` (mode 0600) through SQLite's
// online backup, in one read snapshot: writers of the source go on meanwhile, and the copy
// holds exactly what was committed when it began. Answers an empty text, or the reason in
// Portuguese (with `dest` removed).
std::string copy_database(const std::string& source, const std::string& dest);

// What a file holds, read without changing it.
struct DbCheck {
  std::string error;      // empty when the file is a sound SQLite database
  bool brenvo = false;    // it has the program's own tables
  int schema_version = 0; // its mark (0: written before the mark existed)
};

// One small read of `path` on a fresh read-only connection (a pooled one could answer from
// its cache after the file is gone). Empty when it answered, else SQLite's reason.
std::string probe_database(const std::string& path);

// Opens `path` read-only and runs PRAGMA integrity_check; never throws.
DbCheck check_database(const std::string& path);

}  // namespace store
