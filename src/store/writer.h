// The one writer: a thread that commits the writes of many callers in one transaction,
// so that a burst of small writes costs one disk flush per batch instead of one each.
#pragma once
#include <cstddef>
#include <functional>

#include "core/sqlite.h"

namespace store {

// Runs `work` on the writer thread inside the next batch's transaction, within a
// savepoint of its own (a failure undoes only its own writes), and returns once that
// batch is committed: with synchronous FULL the writes are then on disk. Rethrows what
// `work` threw; throws store::Error when the batch could not be committed (nothing of
// it is kept then). Any thread, except from inside `work`.
void write_batched(const std::function<void(core::sql::Conn&)>& work);

// Counts for benchmarks and tests: batches committed, writes in them.
struct WriterStats {
  size_t batches = 0;
  size_t writes = 0;
  size_t waiting = 0;  // writes queued for the next batch now
};
WriterStats writer_stats();

}  // namespace store
