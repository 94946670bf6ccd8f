/*
 * Copies SQLite cells into JSON by the type of each stored value, not the column's declared type,
 * so one column can give a number in one row and a string in the next. The array form does the
 * stepping; the single-row form only reads the current row.
 */
#include "store/rows.h"

#include <SQLiteCpp/Column.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace store {

nlohmann::json row_to_json(SQLite::Statement& q) {
  nlohmann::json row = nlohmann::json::object();
  const int n = q.getColumnCount();
  for (int i = 0; i < n; ++i) {
    SQLite::Column col = q.getColumn(i);
    nlohmann::json& v = row[q.getColumnName(i)];
    switch (col.getType()) {
      case SQLITE_INTEGER:
        v = static_cast<long long>(col.getInt64());
        break;
      case SQLITE_FLOAT:
        v = col.getDouble();
        break;
      case SQLITE_TEXT:
      case SQLITE_BLOB:
        // getString honours the stored length, so embedded NULs survive.
        v = col.getString();
        break;
      default:
        v = nullptr;
        break;
    }
  }
  return row;
}

nlohmann::json rows_to_json(SQLite::Statement& q) {
  // Made an array up front so that a query without rows gives [] and not null.
  nlohmann::json rows = nlohmann::json::array();
  while (q.executeStep()) rows.push_back(row_to_json(q));
  return rows;
}

}  // namespace store
