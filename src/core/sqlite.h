// SQLite connections: a small pool per database file, each lease used by one operation alone.
#pragma once
#include <memory>
#include <string>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace core::sql {

class Pool;

// A connection borrowed for one operation. On release any transaction it left open is
// rolled back, so no operation sees another's uncommitted writes.
class Conn {
 public:
  Conn(std::shared_ptr<Pool> pool, std::unique_ptr<SQLite::Database> db);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn();
  SQLite::Database& db() { return *m_db; }
  SQLite::Database* operator->() { return m_db.get(); }
  // Whether a table has a column of that name (for names that come from input).
  bool has_column(const std::string& table, const std::string& column);

 private:
  std::shared_ptr<Pool> m_pool;
  std::unique_ptr<SQLite::Database> m_db;
};

// Opens (or borrows) a connection to the file at `path`: WAL, foreign keys on,
// busy timeout 5000 ms. Throws SQLite::Exception when the file cannot be opened.
Conn open(const std::string& path);

// A write transaction begun with BEGIN IMMEDIATE; rolled back unless committed.
class Tx {
 public:
  explicit Tx(Conn& c);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  void commit();

 private:
  SQLite::Database& m_db;
  bool m_done = false;
};

// Whether the database error is a UNIQUE or other constraint violation.
bool is_constraint_error(const std::exception& e);

}  // namespace core::sql
