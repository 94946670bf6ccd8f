// The HTTP client against a stand-in: connections to a host are reused across calls and
// threads, and a host that never answers costs only the calls made to it their time-out.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/http.h"
#include "core/service.h"
#include "core/work_queue.h"
#include "fakes/fake_server.h"

namespace {

core::http::Request post(const std::string& url, long timeout_ms = 5000) {
  core::http::Request q;
  q.method = "POST";
  q.url = url;
  q.headers = {{"Content-Type", "application/json"}};
  q.body = R"({"text":"oi"})";
  q.timeout_ms = timeout_ms;
  return q;
}

TEST(HttpClient, CallsToOneHostShareAConnection) {
  fakes::FakeServer srv(0, 1);
  srv.reply("POST", "/x", fakes::json(R"({"ok":true})"));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(core::http::send(post(srv.base_url() + "/x")).ok());
  std::set<int> ports;
  for (const auto& r : srv.requests()) ports.insert(r.remote_port);
  EXPECT_EQ(ports.size(), 1u) << "five calls in a row, one connection";

  // Many threads at once: every call answered, far fewer connections than calls.
  srv.clear();
  std::atomic<int> failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 16; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        if (!core::http::send(post(srv.base_url() + "/x")).ok()) ++failed;
    });
  for (auto& th : pool) th.join();
  EXPECT_EQ(failed.load(), 0);
  ports.clear();
  for (const auto& r : srv.requests()) ports.insert(r.remote_port);
  EXPECT_EQ(srv.requests().size(), 400u);
  EXPECT_LE(ports.size(), 40u) << "connections are reused under load";
}

TEST(HttpClient, AHostThatNeverAnswersCostsOnlyItsTimeOut) {
  fakes::FakeServer srv(0, 1);
  fakes::Reply hang = fakes::json("{}");
  hang.delay = std::chrono::seconds(30);
  srv.reply("POST", "/lento", hang);
  srv.reply("POST", "/rapido", fakes::json("{}"));
  std::atomic<bool> fast_ok{false};
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fast_ok = core::http::send(post(srv.base_url() + "/rapido")).ok();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = core::http::send(post(srv.base_url() + "/lento", 500));
  auto took = std::chrono::steady_clock::now() - t0;
  other.join();
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(r.status, 0);
  EXPECT_LT(took, std::chrono::seconds(5)) << "ended at its own time-out";
  EXPECT_TRUE(fast_ok) << "another call to the same host went through meanwhile";
  // The connection the hung call used is not handed to the next call.
  EXPECT_TRUE(core::http::send(post(srv.base_url() + "/rapido")).ok());
  srv.stop();
}

// A call marked to end on stop gives up when the program stops instead of holding its end
// for the whole time-out. Stopping is once per process: the check runs in a child.
TEST(HttpClientDeathTest, ACallMarkedToEndOnStopGivesUpAtTheStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fakes::FakeServer srv(0, 1);
        fakes::Reply hang = fakes::json("{}");
        hang.delay = std::chrono::seconds(120);
        srv.reply("POST", "/webhook/set/x", hang);
        std::atomic<bool> given_up{false};
        core::spawn("webhook", [&] {
          auto q = post(srv.base_url() + "/webhook/set/x", 120000);
          q.ends_on_stop = true;
          const auto r = core::http::send(q);
          given_up = r.error == "interrompida: o programa está encerrando";
        });
        while (srv.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        core::stop_services();  // joins the job
        std::exit(given_up ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

TEST(HttpClient, EscapeAndUnescapeArePercentEncoding) {
  EXPECT_EQ(core::http::escape("loja sp/1?á"), "loja%20sp%2F1%3F%C3%A1");
  EXPECT_EQ(core::http::escape("a-b_c.d~e"), "a-b_c.d~e");
  EXPECT_EQ(core::http::unescape("loja%20sp%2f1%3F%C3%A1"), "loja sp/1?á");
  EXPECT_EQ(core::http::unescape("100%"), "100%");
  EXPECT_EQ(core::http::unescape("%zz%4"), "%zz%4");
}

}  // namespace
