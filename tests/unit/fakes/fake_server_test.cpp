// The stand-in server that every outside-service test leans on: what it records and what
// it answers must be exactly what the test asked for.
#include "fakes/fake_server.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/http.h"

namespace {

using namespace std::chrono_literals;

// Sends one request through the real HTTP client. A transport failure shows in the response's
// error, not as an exception, so tests can check a time-out like any other answer.
core::http::Response call(const fakes::FakeServer& fs, const std::string& method, const std::string& path,
                          const std::string& body = "", core::http::Headers headers = {}, long timeout_ms = 5000) {
  core::http::Request r;
  r.method = method;
  r.url = fs.base_url() + path;
  r.body = body;
  r.headers = std::move(headers);
  r.timeout_ms = timeout_ms;
  return core::http::send(r);
}

// The comparison is exact, so callers pass names in lower case, the form in which the client hands
// back "X-Fake". The first match wins, and an empty result means either an absent header or an
// empty value.
std::string header_of(const core::http::Response& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "";
}

TEST(FakeServer, RecordsEveryPartOfTheRequestAndAnswers404WhenUnscripted) {
  fakes::FakeServer fs;
  EXPECT_EQ(fs.base_url(), "http://127.0.0.1:" + std::to_string(fs.port()));

  // The query holds an escaped "ã" to tell two views apart: the recorded query keeps the raw text,
  // while param() decodes it to "João". The header checks further down use another case than the
  // one sent, since lookup ignores case.
  auto res = call(fs, "POST", "/message/sendText/morvi?x=1&nome=Jo%C3%A3o", R"({"number":"5511"})",
                  {{"apikey", "k-123"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(res.error, "");
  EXPECT_EQ(res.status, 404);
  EXPECT_NE(res.body.find("not scripted"), std::string::npos);

  auto reqs = fs.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/message/sendText/morvi");
  EXPECT_EQ(r.query, "x=1&nome=Jo%C3%A3o");
  EXPECT_EQ(r.param("nome"), "João");
  EXPECT_EQ(r.header("APIKEY"), "k-123");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"number":"5511"})");

  fs.clear();
  EXPECT_EQ(fs.count(), 0u);
}

TEST(FakeServer, QueueIsUsedUpBeforeTheFixedReplyThenTheDefault) {
  fakes::FakeServer fs;
  // Queued replies go out once each, in the order they were added, so the first call gets 200 and
  // the second 503.
  fs.enqueue("GET", "/v", fakes::json(R"({"n":1})"));
  fs.enqueue("GET", "/v", fakes::text("dois", 503));
  auto a = call(fs, "GET", "/v");
  auto b = call(fs, "GET", "/v");
  auto c = call(fs, "GET", "/v");  // queue empty, nothing fixed: the default
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"n":1})");
  EXPECT_EQ(header_of(a, "content-type"), "application/json");
  EXPECT_EQ(b.status, 503);
  EXPECT_EQ(b.body, "dois");
  EXPECT_EQ(header_of(b, "content-type"), "text/plain");
  EXPECT_EQ(c.status, 404);

  fs.set_default(fakes::text("nada", 418));
  fakes::Reply fixed = fakes::json("{}", 201);
  fixed.headers.emplace("X-Fake", "sim");
  fs.reply("*", "/v", fixed);
  // Queued after the fixed reply is already in place, yet it must be answered first; the next GET
  // falls back to the fixed 201.
  fs.enqueue("GET", "/v", fakes::json("[]", 202));
  EXPECT_EQ(call(fs, "GET", "/v").status, 202);
  auto d = call(fs, "DELETE", "/v");  // "*" matches any method
  EXPECT_EQ(d.status, 201);
  EXPECT_EQ(header_of(d, "x-fake"), "sim");
  EXPECT_EQ(call(fs, "GET", "/v").status, 201);
  EXPECT_EQ(call(fs, "GET", "/outro").status, 418);
  // Three GETs from the first half, then GET, DELETE and GET make six. The call to /outro is left
  // out by the path filter.
  EXPECT_EQ(fs.requests("*", "/v").size(), 6u);

  // Clears the fixed reply and the default set above, so the answer is the built-in 404 again,
  // neither 201 nor 418.
  fs.reset();
  EXPECT_EQ(call(fs, "GET", "/v").status, 404);
}

TEST(FakeServer, ExactPathBeatsPrefixAndLongerPrefixBeatsShorter) {
  fakes::FakeServer fs;
  // The replies are registered from least to most specific, so a server that took the first match
  // would answer "curto" every time and fail the last two cases.
  fs.reply("GET", "/instance/*", fakes::text("curto"));
  fs.reply("GET", "/instance/connectionState/*", fakes::text("longo"));
  fs.reply("GET", "/instance/connectionState/x", fakes::text("exato"));
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/instance/fetchInstances", "curto"},
      {"/instance/connectionState/morvi", "longo"},
      {"/instance/connectionState/x", "exato"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(fs, "GET", c.path).body, c.body) << c.path;
  EXPECT_EQ(call(fs, "POST", "/instance/fetchInstances").status, 404) << "method must match";
  // The pattern filters the log by path alone: it counts /morvi and also /x, although an exact
  // reply answered the latter.
  EXPECT_EQ(fs.requests("GET", "/instance/connectionState/*").size(), 2u);
}

TEST(FakeServer, HandlerComputesTheReplyFromTheRequest) {
  fakes::FakeServer fs;
  // The handler sees the recorded request, so one route can both echo the body and refuse a call
  // without the right key: "[1]" with the header gives 200, "[2]" without it gives 401.
  fs.on("POST", "/v1/chat/completions", [](const fakes::Recorded& r) {
    return fakes::json("{\"eco\":" + r.body + "}", r.header("authorization") == "Bearer sk" ? 200 : 401);
  });
  auto ok = call(fs, "POST", "/v1/chat/completions", "[1]", {{"Authorization", "Bearer sk"}});
  auto bad = call(fs, "POST", "/v1/chat/completions", "[2]");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"eco":[1]})");
  EXPECT_EQ(bad.status, 401);
}

TEST(FakeServer, RecordsMultipartFields) {
  fakes::FakeServer fs;
  // Each part has its headers, a blank line and then its content. The line break before the next
  // boundary belongs to the boundary, which is why the file content must be exactly "OGGDATA".
  std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.ogg\"\r\n"
      "Content-Type: audio/ogg\r\n\r\nOGGDATA\r\n--XyZ--\r\n";
  call(fs, "POST", "/v1/audio/transcriptions", body, {{"Content-Type", "multipart/form-data; boundary=XyZ"}});
  auto reqs = fs.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Both pointers lead into reqs, so that copy must stay alive while they are used.
  const auto* model = reqs[0].part("model");
  const auto* file = reqs[0].part("file");
  ASSERT_TRUE(model && file);
  EXPECT_EQ(model->content, "whisper-1");
  EXPECT_EQ(file->filename, "a.ogg");
  EXPECT_EQ(file->content_type, "audio/ogg");
  EXPECT_EQ(file->content, "OGGDATA");
}

TEST(FakeServer, DelayOutlastsAShortClientTimeoutAndWaitForSeesLateRequests) {
  fakes::FakeServer fs;
  fakes::Reply slow = fakes::json("{}");
  // Ten times the client's 300 ms limit, so the client gives up well before the reply is due.
  slow.delay = 3s;
  fs.reply("GET", "/lento", slow);
  auto res = call(fs, "GET", "/lento", "", {}, 300);
  EXPECT_NE(res.error, "") << "the client should have timed out";
  EXPECT_EQ(fs.count(), 1u) << "recorded before the answer";

  // Only one request has been recorded, so waiting for a second must end in false after 50 ms.
  EXPECT_FALSE(fs.wait_for(2, 50ms));
  std::thread late([&] {
    std::this_thread::sleep_for(100ms);
    call(fs, "POST", "/tarde", "x");
  });
  // The wait normally starts before the late thread sends, so it has to wake on arrival and not
  // only look at what is already recorded.
  EXPECT_TRUE(fs.wait_for("POST", "/tarde", 1, 5s));
  late.join();
  // The destructor must cut the pending delay short instead of hanging.
}

TEST(FakeServer, ParallelClientsAreAllRecorded) {
  fakes::FakeServer fs;
  fs.reply("POST", "/webhook", fakes::json(R"({"ok":true})"));
  std::vector<std::thread> ts;
  // The loop counter is captured by value; by reference, threads would read it while it changes
  // and bodies could repeat.
  for (int i = 0; i < 24; ++i)
    ts.emplace_back([&, i] { EXPECT_EQ(call(fs, "POST", "/webhook", std::to_string(i)).status, 200); });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(fs.wait_for(24, 1s));
  // One slot per body number: a request recorded twice in place of another leaves a slot false,
  // which a count of 24 alone would not show.
  std::vector<bool> seen(24);
  for (const auto& r : fs.requests()) seen.at(std::stoul(r.body)) = true;
  for (int i = 0; i < 24; ++i) EXPECT_TRUE(seen[i]) << "body " << i;
}

TEST(FakeServer, TwoServersNeverShareAPort) {
  fakes::FakeServer a;
  // Asking for a port that is already taken must throw from the constructor, not quietly share it
  // or pick another.
  EXPECT_THROW(fakes::FakeServer b(a.port()), std::runtime_error);
}

}  // namespace
