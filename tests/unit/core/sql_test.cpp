// The query helpers on a real SQLite file: binding by type, records, the statement cache.
#include <gtest/gtest.h>

#include "core/sqlite.h"
#include "support/support.h"

namespace {

struct Pessoa {
  long long id = 0;
  std::string nome;
  std::optional<long long> idade;
};

Pessoa read_pessoa(SQLite::Statement& q) {
  return Pessoa{core::sql::integer(q, "id"), core::sql::text(q, "nome"), core::sql::optional_integer(q, "idade")};
}

TEST(Sql, BindsByTypeAndReadsRecords) {
  ts::TempDir d;
  auto c = core::sql::open(d.file("t.db"));
  core::sql::exec(c, "CREATE TABLE p (id INTEGER PRIMARY KEY, nome TEXT, idade INTEGER, peso REAL)");
  EXPECT_EQ(core::sql::exec(c, "INSERT INTO p (nome, idade, peso) VALUES (?, ?, ?)", std::string("Ana"), 31, 58.5), 1);
  core::sql::exec(c, "INSERT INTO p (nome, idade, peso) VALUES (?, ?, ?)", "João", std::optional<int>{}, nullptr);

  auto all = core::sql::query_all(c, "SELECT * FROM p ORDER BY id", read_pessoa);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].nome, "Ana");
  EXPECT_EQ(all[0].idade, 31);
  EXPECT_EQ(all[1].nome, "João");
  EXPECT_FALSE(all[1].idade.has_value()) << "an empty optional binds NULL";

  EXPECT_EQ(core::sql::query_value<double>(c, "SELECT peso FROM p WHERE nome = ?", "Ana"), 58.5);
  EXPECT_FALSE(core::sql::query_value<double>(c, "SELECT peso FROM p WHERE nome = ?", "João").has_value());
  EXPECT_FALSE(core::sql::query_one(c, "SELECT * FROM p WHERE id = ?", read_pessoa, 99).has_value());
}

TEST(Sql, CachedStatementsAreResetAndNestedUsesGetTheirOwn) {
  ts::TempDir d;
  auto c = core::sql::open(d.file("t.db"));
  core::sql::exec(c, "CREATE TABLE n (v INTEGER)");
  for (int i = 1; i <= 3; ++i) core::sql::exec(c, "INSERT INTO n VALUES (?)", i);
  // The same text inside its own loop: the inner query must not disturb the outer one.
  long long pairs = 0;
  core::sql::query_each(c, "SELECT v FROM n WHERE v >= ? ORDER BY v", [&](SQLite::Statement&) {
    core::sql::query_each(c, "SELECT v FROM n WHERE v >= ? ORDER BY v", [&](SQLite::Statement&) { ++pairs; }, 1);
  }, 1);
  EXPECT_EQ(pairs, 9);
  // A statement left half-read is reset for the next use, with new bindings.
  EXPECT_EQ(core::sql::query_value<long long>(c, "SELECT v FROM n WHERE v >= ? ORDER BY v", 2), 2);
  EXPECT_EQ(core::sql::query_value<long long>(c, "SELECT v FROM n WHERE v >= ? ORDER BY v", 3), 3);
}

}  // namespace
