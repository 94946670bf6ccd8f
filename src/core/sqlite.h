// SQLite connections: a small pool per database file, each lease used by one operation alone.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

namespace core::sql {

class Pool;

// One open database with the statements prepared on it, kept together so that the
// statements never outlive their database.
struct Cached {
  std::unique_ptr<SQLite::Statement> statement;
  bool in_use = false;
};
struct Handle {
  std::unique_ptr<SQLite::Database> db;
  std::map<std::string, Cached> statements;  // by SQL text
  ~Handle() { statements.clear(); }
};

// A prepared statement lent for one use: reset, with its bindings cleared, when the
// use ends. Statements of the connection's cache are prepared once.
class Stmt {
 public:
  explicit Stmt(Cached& cached) : m_q(cached.statement.get()), m_cached(&cached) { cached.in_use = true; }
  explicit Stmt(std::unique_ptr<SQLite::Statement> own) : m_q(own.get()), m_own(std::move(own)) {}
  Stmt(Stmt&& o) noexcept : m_q(o.m_q), m_own(std::move(o.m_own)), m_cached(o.m_cached) {
    o.m_q = nullptr;
    o.m_cached = nullptr;
  }
  Stmt(const Stmt&) = delete;
  ~Stmt();
  SQLite::Statement& operator*() { return *m_q; }
  SQLite::Statement* operator->() { return m_q; }

 private:
  SQLite::Statement* m_q;
  std::unique_ptr<SQLite::Statement> m_own;  // set when the cached one was in use
  Cached* m_cached = nullptr;
};

// A connection borrowed for one operation. On release any transaction it left open is
// rolled back, so no operation sees another's uncommitted writes.
class Conn {
 public:
  Conn(std::shared_ptr<Pool> pool, std::unique_ptr<Handle> handle);
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn();
  SQLite::Database& db() { return *m_handle->db; }
  SQLite::Database* operator->() { return m_handle->db.get(); }
  // Whether a table has a column of that name (for names that come from input).
  bool has_column(const std::string& table, const std::string& column);
  // The statement for `sql`, prepared once per connection (a statement still in use,
  // as in a nested query, gets a fresh one). Throws SQLite::Exception on bad SQL.
  Stmt prepare(const std::string& sql);
  // The lock that this process's writers of the same file take turns on.
  std::timed_mutex& write_turn();

 private:
  std::shared_ptr<Pool> m_pool;
  std::unique_ptr<Handle> m_handle;
};

// ---------------------------------------------------------------- query helpers
// Values bind by type: whole numbers as INTEGER, floating point as REAL, text as TEXT,
// std::nullopt and nullptr as NULL.

inline void bind_value(SQLite::Statement& q, int i, std::nullptr_t) { q.bind(i); }
inline void bind_value(SQLite::Statement& q, int i, const std::string& v) { q.bind(i, v); }
inline void bind_value(SQLite::Statement& q, int i, const char* v) { q.bind(i, v); }
inline void bind_value(SQLite::Statement& q, int i, double v) { q.bind(i, v); }
inline void bind_value(SQLite::Statement& q, int i, bool v) { q.bind(i, static_cast<int64_t>(v ? 1 : 0)); }
template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
void bind_value(SQLite::Statement& q, int i, T v) {
  q.bind(i, static_cast<int64_t>(v));
}
template <typename T>
void bind_value(SQLite::Statement& q, int i, const std::optional<T>& v) {
  if (v) bind_value(q, i, *v);
  else q.bind(i);
}

template <typename... Args>
void bind_all(SQLite::Statement& q, const Args&... args) {
  int i = 0;
  (bind_value(q, ++i, args), ...);
}

// Runs a statement that returns no rows; answers the number of rows changed.
template <typename... Args>
int exec(Conn& c, const std::string& sql, const Args&... args) {
  auto q = c.prepare(sql);
  bind_all(*q, args...);
  return q->exec();
}

// Calls `on_row(statement)` for every row.
template <typename F, typename... Args>
void query_each(Conn& c, const std::string& sql, F&& on_row, const Args&... args) {
  auto q = c.prepare(sql);
  bind_all(*q, args...);
  while (q->executeStep()) on_row(*q);
}

// Every row, read into a record by `read(statement)`.
template <typename F, typename... Args>
auto query_all(Conn& c, const std::string& sql, F&& read, const Args&... args) {
  std::vector<std::decay_t<decltype(read(std::declval<SQLite::Statement&>()))>> out;
  query_each(c, sql, [&](SQLite::Statement& q) { out.push_back(read(q)); }, args...);
  return out;
}

// The first row, read into a record, or nothing.
template <typename F, typename... Args>
auto query_one(Conn& c, const std::string& sql, F&& read, const Args&... args) {
  std::optional<std::decay_t<decltype(read(std::declval<SQLite::Statement&>()))>> out;
  auto q = c.prepare(sql);
  bind_all(*q, args...);
  if (q->executeStep()) out = read(*q);
  return out;
}

// The first column of the first row, or nothing when there is no row or it is NULL.
template <typename T, typename... Args>
std::optional<T> query_value(Conn& c, const std::string& sql, const Args&... args) {
  auto q = c.prepare(sql);
  bind_all(*q, args...);
  if (!q->executeStep() || q->getColumn(0).isNull()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) return q->getColumn(0).getString();
  else if constexpr (std::is_floating_point_v<T>) return static_cast<T>(q->getColumn(0).getDouble());
  else return static_cast<T>(q->getColumn(0).getInt64());
}

// A column by name as text ("" for NULL), whole number (fallback for NULL) or real.
std::string text(SQLite::Statement& q, const char* column);
long long integer(SQLite::Statement& q, const char* column, long long fallback = 0);
double real(SQLite::Statement& q, const char* column, double fallback = 0);
std::optional<long long> optional_integer(SQLite::Statement& q, const char* column);

// Opens (or borrows) a connection to the file at `path`: WAL, foreign keys on,
// busy timeout 5000 ms. Throws SQLite::Exception when the file cannot be opened.
Conn open(const std::string& path);

// A write transaction begun with BEGIN IMMEDIATE; rolled back unless committed.
// Writers of this process take turns on a lock first: SQLite's own wait polls with
// growing sleeps (up to 100 ms), which made an unlucky write wait far longer than the
// one before it. Other processes still meet the 5-second busy wait.
class Tx {
 public:
  explicit Tx(Conn& c);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  void commit();

 private:
  SQLite::Database& m_db;
  std::timed_mutex* m_turn = nullptr;  // held while the transaction is open
  bool m_done = false;
};

// Whether the database error is a UNIQUE or other constraint violation.
bool is_constraint_error(const std::exception& e);

}  // namespace core::sql
