#include "store/writer.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "core/work_queue.h"
#include "store/error.h"
#include "store/schema.h"

namespace store {
namespace {

// Enough to take a whole burst from every worker in one flush, small enough that one
// transaction never holds the file for long.
constexpr size_t k_max_batch = 512;

struct Job {
  const std::function<void(core::sql::Conn&)>* work = nullptr;
  std::exception_ptr error;
  bool done = false;
};

class Writer {
 public:
  Writer() {
    core::on_stop([this] {
      std::lock_guard<std::mutex> lock(m_mu);
      m_stopping = true;
      m_work.notify_all();
    });
    m_running = core::spawn("db", [this] { run(); });
  }

  void submit(Job& job) {
    std::unique_lock<std::mutex> lock(m_mu);
    if (m_stopping || !m_running) {
      job.error = std::make_exception_ptr(
          Error(Error::Kind::failed, "Não foi possível gravar. Tente novamente.", "o programa está terminando"));
      return;
    }
    m_queue.push_back(&job);
    m_work.notify_one();
    m_done.wait(lock, [&] { return job.done; });
  }

  WriterStats stats() {
    std::lock_guard<std::mutex> lock(m_mu);
    WriterStats s = m_stats;
    s.waiting = m_queue.size();
    return s;
  }

 private:
  void run() {
    std::vector<Job*> batch;
    while (true) {
      {
        std::unique_lock<std::mutex> lock(m_mu);
        m_work.wait(lock, [&] { return !m_queue.empty() || m_stopping; });
        // What was handed in before the stop is still written: its callers are waiting.
        if (m_queue.empty()) return;
        while (!m_queue.empty() && batch.size() < k_max_batch) {
          batch.push_back(m_queue.front());
          m_queue.pop_front();
        }
      }
      commit(batch);
      {
        std::lock_guard<std::mutex> lock(m_mu);
        for (Job* j : batch) j->done = true;
        ++m_stats.batches;
        m_stats.writes += batch.size();
      }
      m_done.notify_all();
      batch.clear();
    }
  }

  // One transaction for the batch; each job in a savepoint so that its failure stays its own.
  static void commit(std::vector<Job*>& batch) {
    try {
      auto c = connect();
      // The default, said out loud: a write we answered for must survive a power cut.
      c->exec("PRAGMA synchronous=FULL");
      core::sql::Tx tx(c);
      for (Job* j : batch) {
        c->exec("SAVEPOINT ingest");
        try {
          (*j->work)(c);
          c->exec("RELEASE ingest");
        } catch (...) {
          j->error = std::current_exception();
          c->exec("ROLLBACK TO ingest");
          c->exec("RELEASE ingest");
        }
      }
      tx.commit();
    } catch (const std::exception& e) {
      core::log(std::string("[db] lote não gravado: ") + e.what());
      auto failed = std::make_exception_ptr(Error(Error::Kind::failed, "Não foi possível gravar. Tente novamente.", e.what()));
      for (Job* j : batch)
        if (!j->error) j->error = failed;
    }
  }

  std::mutex m_mu;
  std::condition_variable m_work, m_done;
  std::deque<Job*> m_queue;
  WriterStats m_stats;
  bool m_stopping = false;
  bool m_running = false;  // false when the services had stopped before the writer began
};

Writer& writer() {
  // Never destroyed: its job runs until the services stop.
  static auto* w = new Writer();
  return *w;
}

}  // namespace

void write_batched(const std::function<void(core::sql::Conn&)>& work) {
  Job job;
  job.work = &work;
  writer().submit(job);
  if (job.error) std::rethrow_exception(job.error);
}

WriterStats writer_stats() { return writer().stats(); }

}  // namespace store
