#include "core/sqlite.h"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include <sqlite3.h>

#include "core/text.h"

namespace core::sql {

namespace {

// fold(text): core::search_fold in SQL, so that searches ignore accents and case.
void sql_fold(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  // The text is fetched before the byte count because this call may convert the value, and the
  // count must describe the converted UTF-8.
  const auto* raw = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string folded = search_fold(std::string(raw ? raw : "", static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
  // SQLITE_TRANSIENT makes SQLite copy the bytes, since `folded` is gone once this function
  // returns.
  sqlite3_result_text(ctx, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

// SQLite's own busy wait sleeps longer and longer (up to 100 ms) between tries, so a writer
// waiting on another process keeps missing the short pauses that process leaves between its
// transactions. A try every millisecond takes the first one; the bound stays 5 s.
int busy_wait(void*, int tries) {
  using clock = std::chrono::steady_clock;
  thread_local clock::time_point since;
  const auto now = clock::now();
  if (tries == 0) since = now;
  if (now - since >= std::chrono::seconds(5)) return 0;
  sqlite3_sleep(1);
  return 1;
}

// SQL functions belong to one connection, so take() registers them on each handle it opens.
void register_functions(sqlite3* db) {
  sqlite3_create_function_v2(db, "fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sql_fold, nullptr, nullptr,
                             nullptr);
}

}  // namespace

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(std::string path) : m_path(std::move(path)) {}

  std::timed_mutex write_turn;

  std::unique_ptr<Handle> take() {
    {
      std::lock_guard lock(m_mutex);
      if (!m_idle.empty()) {
        auto h = std::move(m_idle.back());
        m_idle.pop_back();
        return h;
      }
    }
    auto h = std::make_unique<Handle>();
    h->db = std::make_unique<SQLite::Database>(m_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE |
                                                          SQLite::OPEN_FULLMUTEX);
    sqlite3_busy_handler(h->db->getHandle(), busy_wait, nullptr);
    // A new file gives freed pages back in small steps (the retention cleanup's); this only
    // takes effect before its first table, so an existing file is left as it is.
    h->db->exec("PRAGMA auto_vacuum=INCREMENTAL");
    h->db->exec("PRAGMA journal_mode=WAL");
    h->db->exec("PRAGMA foreign_keys=ON");
    register_functions(h->db->getHandle());
    return h;
  }

  void give_back(std::unique_ptr<Handle> h) {
    if (!h || !h->db) return;
    // Autocommit reads as 0 while a transaction is open, which is how an unfinished one is
    // noticed.
    if (!sqlite3_get_autocommit(h->db->getHandle())) {
      try {
        h->db->exec("ROLLBACK");
      } catch (...) {
        return;  // a connection that cannot roll back is closed, not reused
      }
    }
    // A schema change makes SQLite re-prepare by itself; a long-lived cache only needs
    // a bound on its size.
    if (h->statements.size() > k_max_statements) h->statements.clear();  // none is lent out now
    std::lock_guard lock(m_mutex);
    if (m_idle.size() < k_max_idle) m_idle.push_back(std::move(h));
  }

 private:
  static constexpr size_t k_max_idle = 16;
  static constexpr size_t k_max_statements = 256;
  std::string m_path;
  std::mutex m_mutex;
  std::vector<std::unique_ptr<Handle>> m_idle;
};

namespace {
std::mutex g_pools_mutex;
std::map<std::string, std::shared_ptr<Pool>>& pools() {
  // Never destroyed: the last connection's close would otherwise run at exit in any order.
  static auto* p = new std::map<std::string, std::shared_ptr<Pool>>();
  return *p;
}

// sqlite3_config works only before the library is initialised, so open() calls this ahead of its
// first connection.
void configure_once() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}
}  // namespace

Conn::Conn(std::shared_ptr<Pool> pool, std::unique_ptr<Handle> handle)
    : m_pool(std::move(pool)), m_handle(std::move(handle)) {}

Conn::Conn(Conn&& o) noexcept : m_pool(std::move(o.m_pool)), m_handle(std::move(o.m_handle)) {}

Conn::~Conn() {
  if (m_pool && m_handle) m_pool->give_back(std::move(m_handle));
}

bool Conn::has_column(const std::string& table, const std::string& column) {
  auto q = prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  q->bind(1, table);
  q->bind(2, column);
  return q->executeStep();
}

std::timed_mutex& Conn::write_turn() { return m_pool->write_turn; }

Stmt Conn::prepare(const std::string& sql) {
  // References into a std::map survive later insertions, so a Stmt can keep pointing at its slot.
  // If preparing throws, the slot stays empty and the next call tries again.
  auto& slot = m_handle->statements[sql];
  if (!slot.statement) slot.statement = std::make_unique<SQLite::Statement>(*m_handle->db, sql);
  // A cached statement still lent out belongs to an outer query.
  if (slot.in_use) return Stmt(std::make_unique<SQLite::Statement>(*m_handle->db, sql));
  return Stmt(slot);
}

// A moved-from Stmt, or one with its own statement, has no cache slot to release. Resetting can
// repeat the error of a failed step, which must not leave a destructor.
Stmt::~Stmt() {
  if (!m_cached) return;
  m_cached->in_use = false;
  try {
    m_q->reset();
    m_q->clearBindings();
  } catch (...) {
  }
}

std::string text(SQLite::Statement& q, const char* column) {
  auto c = q.getColumn(column);
  return c.isNull() ? std::string() : c.getString();
}

long long integer(SQLite::Statement& q, const char* column, long long fallback) {
  auto c = q.getColumn(column);
  return c.isNull() ? fallback : c.getInt64();
}

double real(SQLite::Statement& q, const char* column, double fallback) {
  auto c = q.getColumn(column);
  return c.isNull() ? fallback : c.getDouble();
}

std::optional<long long> optional_integer(SQLite::Statement& q, const char* column) {
  auto c = q.getColumn(column);
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}

Conn open(const std::string& path) {
  configure_once();
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lock(g_pools_mutex);
    // The key is the path exactly as given; callers share idle handles and the write turn only
    // when they spell it alike.
    auto& p = pools()[path];
    if (!p) p = std::make_shared<Pool>(path);
    pool = p;
  }
  auto h = pool->take();
  return Conn(pool, std::move(h));
}

Tx::Tx(Conn& c) : m_db(c.db()) {
  // A writer that waited this long goes on to SQLite's own wait, which then reports
  // the lock as an error instead of hanging.
  if (c.write_turn().try_lock_for(std::chrono::seconds(5))) m_turn = &c.write_turn();
  try {
    m_db.exec("BEGIN IMMEDIATE");
  } catch (...) {
    // The destructor does not run when a constructor throws, so the turn is released by hand here.
    if (m_turn) m_turn->unlock();
    throw;
  }
}

Tx::~Tx() {
  if (!m_done) {
    try {
      m_db.exec("ROLLBACK");
    } catch (...) {
    }
  }
  if (m_turn) m_turn->unlock();
}

// If COMMIT throws, m_done stays false and the turn stays held, so the destructor rolls back and
// unlocks.
void Tx::commit() {
  m_db.exec("COMMIT");
  if (m_turn) m_turn->unlock();
  m_turn = nullptr;
  m_done = true;
}

bool is_constraint_error(const std::exception& e) {
  // The low byte of an extended code is its primary code: a UNIQUE violation is 2067, and 2067 &
  // 0xff is 19, SQLITE_CONSTRAINT.
  if (auto* se = dynamic_cast<const SQLite::Exception*>(&e)) return (se->getErrorCode() & 0xff) == SQLITE_CONSTRAINT;
  return false;
}

}  // namespace core::sql
