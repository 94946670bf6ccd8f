// The one writer: many callers' writes share transactions, yet a failing write undoes
// only itself and reaches only its own caller.
#include <atomic>
#include <thread>
#include <vector>

#include "store/writer.h"
#include "unit/store/fixture.h"

namespace {

class Writer : public store_test::StoreTest {};

TEST_F(Writer, AFailingWriteUndoesOnlyItselfAndReachesOnlyItsCaller) {
  exec("CREATE TABLE w (k TEXT PRIMARY KEY, n INTEGER)");
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 16; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string key = std::to_string(t) + "-" + std::to_string(i);
        try {
          store::write_batched([&](core::sql::Conn& c) {
            core::sql::exec(c, "INSERT INTO w (k, n) VALUES (?, 1)", key);
            // Every fifth write of the first caller fails after writing: its row must go.
            if (t == 0 && i % 5 == 0) core::sql::exec(c, "INSERT INTO w (k, n) VALUES (?, 2)", key);
          });
        } catch (const std::exception& e) {
          EXPECT_TRUE(core::sql::is_constraint_error(e)) << e.what();
          ++failures;
        }
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM w"), 16 * 20 - 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM w WHERE k IN ('0-0', '0-5', '0-10', '0-15')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM w WHERE n != 1"), 0);
}

}  // namespace
