// Sends per second through core::http to a local stand-in gateway, at 1 and 16 concurrent
// callers: the raw client, then the channel layer's text send with the address cache warm
// (one lookup per number, then none) and cold (every send asks the lookup first).
//
//   build/bench_http_client [seconds per case, default 3]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/http.h"
#include "fakes/fake_server.h"
#include "store/crm_db.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/support.h"
#include "whatsapp/channel.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figure {
  double per_s = 0;
  long failures = 0;
};

// Runs `one(thread, i)` on `threads` threads for `seconds`; answers calls per second.
Figure run(int threads, double seconds, const std::function<bool(int, long)>& one) {
  std::atomic<long> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  auto t0 = Clock::now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        if (!one(t, i)) failed.fetch_add(1);
        done.fetch_add(1);
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return {static_cast<double>(done.load()) / s, failed.load()};
}

void row(const char* what, int threads, const Figure& f) {
  std::printf("| %-44s | %2d | %9.0f | %ld |\n", what, threads, f.per_s, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (seconds <= 0) seconds = 3.0;
  core::http::global_init();
  ts::TempDir dir;
  store::set_db_path(dir.file("brenvo.db"));
  db::init();
  crm_db::init();

  fakes::FakeServer gw(0, 5);
  gw.reply("POST", "/message/sendText/*", fakes::json(R"({"key":{"id":"BAE5"},"status":"PENDING"})", 201));
  gw.on("POST", "/chat/whatsappNumbers/*", [](const fakes::Recorded& r) {
    auto at = r.body.find("\"numbers\":[\"");
    std::string digits = at == std::string::npos ? "" : r.body.substr(at + 12, r.body.find('"', at + 12) - at - 12);
    return fakes::json(R"([{"exists":true,"jid":")" + digits + R"(@s.whatsapp.net","number":")" + digits + "\"}]");
  });
  core::set_runtime_env("EVOLUTION_URL", gw.base_url());
  core::set_runtime_env("EVOLUTION_APIKEY", "chave-de-bancada-000000");

  std::printf("| case | callers | sends/s | failures |\n| --- | --- | --- | --- |\n");
  for (int threads : {1, 16}) {
    row("core::http::send (POST sendText)", threads, run(threads, seconds, [&](int, long) {
          core::http::Request q;
          q.method = "POST";
          q.url = gw.base_url() + "/message/sendText/bench";
          q.headers = {{"Content-Type", "application/json"}, {"apikey", "chave-de-bancada-000000"}};
          q.body = R"({"number":"5511987654321@s.whatsapp.net","text":"oi"})";
          return core::http::send(q).ok();
        }));
  }
  for (int threads : {1, 16}) {
    // 50 numbers per caller: after the first round every send finds its address cached.
    row("enviar_texto, address cache warm", threads, run(threads, seconds, [&](int t, long i) {
          std::string n = "55119" + std::to_string(10000000 + t * 100 + i % 50);
          return !whatsapp::enviar_texto("bench", n, "oi").contains("error");
        }));
  }
  for (int threads : {1, 16}) {
    // Every number new: each send makes the lookup first (two exchanges per send).
    row("enviar_texto, every number new (lookup + send)", threads, run(threads, seconds, [&](int t, long i) {
          std::string n = "55" + std::to_string(2100000000LL + t * 10000000LL + i);
          return !whatsapp::enviar_texto("bench", n, "oi").contains("error");
        }));
  }
  return 0;
}
