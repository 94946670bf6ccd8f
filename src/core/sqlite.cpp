#include "core/sqlite.h"

#include <map>
#include <mutex>
#include <vector>

#include <sqlite3.h>

namespace core::sql {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(std::string path) : m_path(std::move(path)) {}

  std::unique_ptr<SQLite::Database> take() {
    {
      std::lock_guard lock(m_mutex);
      if (!m_idle.empty()) {
        auto db = std::move(m_idle.back());
        m_idle.pop_back();
        return db;
      }
    }
    auto db = std::make_unique<SQLite::Database>(m_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE |
                                                             SQLite::OPEN_FULLMUTEX);
    db->setBusyTimeout(5000);
    db->exec("PRAGMA journal_mode=WAL");
    db->exec("PRAGMA foreign_keys=ON");
    return db;
  }

  void give_back(std::unique_ptr<SQLite::Database> db) {
    if (!db) return;
    if (!sqlite3_get_autocommit(db->getHandle())) {
      try {
        db->exec("ROLLBACK");
      } catch (...) {
        return;  // a connection that cannot roll back is closed, not reused
      }
    }
    std::lock_guard lock(m_mutex);
    if (m_idle.size() < k_max_idle) m_idle.push_back(std::move(db));
  }

 private:
  static constexpr size_t k_max_idle = 16;
  std::string m_path;
  std::mutex m_mutex;
  std::vector<std::unique_ptr<SQLite::Database>> m_idle;
};

namespace {
std::mutex g_pools_mutex;
std::map<std::string, std::shared_ptr<Pool>>& pools() {
  // Never destroyed: the last connection's close would otherwise run at exit in any order.
  static auto* p = new std::map<std::string, std::shared_ptr<Pool>>();
  return *p;
}

void configure_once() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}
}  // namespace

Conn::Conn(std::shared_ptr<Pool> pool, std::unique_ptr<SQLite::Database> db)
    : m_pool(std::move(pool)), m_db(std::move(db)) {}

Conn::Conn(Conn&& o) noexcept : m_pool(std::move(o.m_pool)), m_db(std::move(o.m_db)) {}

Conn::~Conn() {
  if (m_pool && m_db) m_pool->give_back(std::move(m_db));
}

bool Conn::has_column(const std::string& table, const std::string& column) {
  SQLite::Statement q(*m_db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  q.bind(1, table);
  q.bind(2, column);
  return q.executeStep();
}

Conn open(const std::string& path) {
  configure_once();
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lock(g_pools_mutex);
    auto& p = pools()[path];
    if (!p) p = std::make_shared<Pool>(path);
    pool = p;
  }
  auto db = pool->take();
  return Conn(pool, std::move(db));
}

Tx::Tx(Conn& c) : m_db(c.db()) { m_db.exec("BEGIN IMMEDIATE"); }

Tx::~Tx() {
  if (!m_done) {
    try {
      m_db.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void Tx::commit() {
  m_db.exec("COMMIT");
  m_done = true;
}

bool is_constraint_error(const std::exception& e) {
  if (auto* se = dynamic_cast<const SQLite::Exception*>(&e)) return (se->getErrorCode() & 0xff) == SQLITE_CONSTRAINT;
  return false;
}

}  // namespace core::sql
