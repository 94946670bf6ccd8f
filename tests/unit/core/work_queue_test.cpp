// The work queue, the one-off job helper and the service runner: order, bounds, errors and
// stopping. Tests that call stop_services() run in a child process (it is once per process).
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/service.h"
#include "core/work_queue.h"

namespace {

using namespace std::chrono_literals;

// A door that jobs wait at until the test opens it; also tells the test who is waiting.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(m_mu);
    ++m_arrived;
    m_cv.notify_all();
    m_cv.wait(lock, [this] { return m_open; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_open = true;
    m_cv.notify_all();
  }
  // Waits until `n` jobs stand at the door; false after 10 s (a test that would hang fails).
  bool arrived(int n) {
    std::unique_lock<std::mutex> lock(m_mu);
    return m_cv.wait_for(lock, 10s, [&] { return m_arrived >= n; });
  }

 private:
  std::mutex m_mu;
  std::condition_variable m_cv;
  int m_arrived = 0;
  bool m_open = false;
};

TEST(WorkQueue, JobsOfOneKeyRunInOrderAndNeverTogether) {
  core::WorkQueue q("teste", 4, 10000);
  std::mutex mu;
  std::map<std::string, std::vector<int>> seen;
  std::map<std::string, std::atomic<int>> inside;
  for (const char* k : {"a", "b", "c"}) inside[k] = 0;
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 200; ++i)
    for (const char* k : {"a", "b", "c"})
      ASSERT_TRUE(q.post(k, [&, k, i] {
        if (inside[k]++ != 0) overlapped = true;
        std::this_thread::yield();
        {
          std::lock_guard<std::mutex> lock(mu);
          seen[k].push_back(i);
        }
        --inside[k];
      }));
  ASSERT_TRUE(q.wait_idle(30s));
  EXPECT_FALSE(overlapped) << "two jobs of one key ran at the same time";
  for (const char* k : {"a", "b", "c"}) {
    ASSERT_EQ(seen[k].size(), 200u) << k;
    for (int i = 0; i < 200; ++i) ASSERT_EQ(seen[k][i], i) << "key " << k << " out of order at " << i;
  }
}

// Different keys, and jobs without one, do not wait for each other: two jobs each wait
// until both have started.
TEST(WorkQueue, DifferentKeysRunSideBySide) {
  for (bool keyed : {true, false}) {
    core::WorkQueue q("teste", 2, 10);
    Gate both;
    auto job = [&] { both.wait(); };
    if (keyed) {
      q.post("um", job);
      q.post("outro", job);
    } else {
      q.post(job);
      q.post(job);
    }
    EXPECT_TRUE(both.arrived(2)) << (keyed ? "keyed" : "unkeyed") << " jobs did not run together";
    both.open();
    EXPECT_TRUE(q.wait_idle(10s));
  }
}

TEST(WorkQueue, RefusesPastCapacityWithALine) {
  core::WorkQueue q("fila-teste", 1, 2);
  Gate gate;
  ASSERT_TRUE(q.post([&] { gate.wait(); }));
  ASSERT_TRUE(gate.arrived(1));  // the running job does not count against the capacity
  EXPECT_TRUE(q.post([] {}));
  EXPECT_TRUE(q.post("k", [] {}));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(q.post([] {}));
  EXPECT_FALSE(q.post("k", [] {})) << "a job behind a busy lane counts too";
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[fila-teste] fila cheia: tarefa recusada"), std::string::npos) << out;
  EXPECT_FALSE(q.wait_idle(0ms));
  gate.open();
  EXPECT_TRUE(q.wait_idle(10s));
  EXPECT_EQ(q.waiting(), 0u);
  EXPECT_TRUE(q.post([] {})) << "room again once the jobs ran";
}

TEST(WorkQueue, AThrowingJobIsLoggedAndTheQueueGoesOn) {
  core::WorkQueue q("fila-teste", 1, 10);
  std::atomic<int> ran{0};
  testing::internal::CaptureStdout();
  q.post("k", [] { throw std::runtime_error("falhou de propósito"); });
  q.post("k", [] { throw 42; });
  q.post("k", [&] { ++ran; });
  ASSERT_TRUE(q.wait_idle(10s));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ran, 1) << "the lane went on after its jobs threw";
  EXPECT_NE(out.find("[fila-teste] erro: falhou de propósito"), std::string::npos) << out;
  EXPECT_NE(out.find("[fila-teste] erro desconhecido"), std::string::npos) << out;
}

// Stopping drops what waits, lets the running job finish, and refuses later posts.
TEST(WorkQueue, StopWhileAJobRuns) {
  core::WorkQueue q("teste", 1, 10);
  Gate gate;
  std::atomic<bool> finished{false};
  std::atomic<int> later{0};
  q.post([&] {
    gate.wait();
    finished = true;
  });
  ASSERT_TRUE(gate.arrived(1));
  for (int i = 0; i < 5; ++i) q.post("k", [&] { ++later; });
  std::thread stopper([&] { q.stop(); });
  // Once stop() has dropped the waiting jobs it waits for the running one, which the test
  // releases only now.
  while (q.waiting() != 0) std::this_thread::yield();
  gate.open();
  stopper.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(later, 0) << "waiting jobs were dropped";
  EXPECT_FALSE(q.post([] {}));
  EXPECT_TRUE(q.wait_idle(0ms));
  q.stop();  // idempotent
}

// stop_services() stops every live queue, wakes a service in its long wait and joins a
// spawned job that watches for the stop; afterwards nothing new starts.
TEST(ServicesDeathTest, StopServicesEndsQueuesServicesAndSpawnedJobs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        core::WorkQueue q("fila", 1, 10);
        Gate gate;
        q.post([&] { gate.wait(); });
        if (!gate.arrived(1)) std::exit(10);
        q.post([] { std::exit(11); });  // waiting when the stop comes: dropped

        std::atomic<int> rounds{0};
        core::run_service({"servico", 0, 3600, [&] { ++rounds; }});
        while (rounds == 0) std::this_thread::yield();  // now in its hour-long wait
        std::atomic<bool> spawned_saw_stop{false};
        core::spawn("tarefa", [&] {
          while (!core::wait_or_stop(3600)) {
          }
          spawned_saw_stop = true;
        });
        std::atomic<bool> woken{false};
        core::on_stop([&] { woken = true; });  // a job's own condition is woken too
        // The running job ends only once the stop has reached the queue and dropped the
        // waiting one.
        std::thread opener([&] {
          while (!core::stopping() || q.waiting() != 0) std::this_thread::yield();
          gate.open();
        });
        core::stop_services();  // returns only once all of the above ended
        opener.join();
        if (!spawned_saw_stop) std::exit(12);
        if (!woken) std::exit(17);
        if (rounds != 1) std::exit(13);
        if (q.post([] {})) std::exit(14);
        if (core::spawn("tarde", [] { std::exit(15); })) std::exit(16);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// The service runner: the first round after the delay, then one per period, each divided
// by the timer scale; a round that throws is logged and the next one still comes.
TEST(ServicesDeathTest, RunServiceRepeatsAndSurvivesItsErrors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(2, 1);  // log lines go to standard output; the check reads standard error
        core::set_timer_scale(1000);  // 5 s period -> 5 ms
        std::mutex mu;
        std::condition_variable cv;
        int rounds = 0;
        core::run_service({"servico-teste", 5, 5, [&] {
                             std::lock_guard<std::mutex> lock(mu);
                             ++rounds;
                             cv.notify_all();
                             if (rounds == 1) throw std::runtime_error("primeira falha");
                           }});
        {
          std::unique_lock<std::mutex> lock(mu);
          if (!cv.wait_for(lock, 30s, [&] { return rounds >= 3; })) std::exit(10);
        }
        core::stop_services();
        std::exit(0);
      },
      testing::ExitedWithCode(0), "\\[servico-teste\\] erro: primeira falha");
}

TEST(SpawnDeathTest, AnErrorIsLoggedWithTheJobsName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        core::spawn("geracao", [] { throw std::runtime_error("sem modelo"); });
        core::stop_services();  // joins the job
        std::exit(0);
      },
      testing::ExitedWithCode(0), "\\[geracao\\] erro: sem modelo");
}

TEST(TimerScale, ParsesPositiveNumbersOnly) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {{"", 1}, {"20", 20}, {"0.5", 0.5}, {"0", 1}, {"-3", 1}, {"abc", 1}, {"5x", 1}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(core::parse_timer_scale(c.text), c.want) << "'" << c.text << "'";
}

}  // namespace
