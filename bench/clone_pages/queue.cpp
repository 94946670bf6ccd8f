// The approval queue's costs: a page of the queue list over 100,000 items, and a bulk
// approval of 200 items against a stand-in gateway that answers at once (the cost per item
// is the program's own: claim, send request, record).
//
//   build/bench_clone_queue [items, default 100000] [folder of the database, default a temporary one]
//
// Every approval commits twice (the claim, then the record), each flushed to disk: on a busy
// disk the flushes are most of the time. A folder in memory (/dev/shm) leaves the program's
// own cost.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "clone/queue.h"
#include "core/env.h"
#include "fakes/fake_server.h"
#include "store/clone.h"
#include "store/clone_queue.h"
#include "store/crm_db.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/support.h"
#include "../bench_app.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

void fill(const std::string& path, int items) {
  SQLite::Database d(path, SQLite::OPEN_READWRITE);
  d.exec("BEGIN");
  d.exec("INSERT INTO crm_projects (id, name) VALUES (1, 'Vendas'), (2, 'Outro')");
  d.exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (1, 'loja'), (1, 'loja2'), (2, 'x')");
  SQLite::Statement q(d, "INSERT INTO clone_pending (project_id, instance_name, contact_phone, contact_name, message_in,"
                         " generated_response, intimacy_level, confidence, status, created_at)"
                         " VALUES (?, ?, ?, 'Cliente', 'Vocês entregam no sábado? Preciso até as 18h', ?, 'formal', 60, ?, ?)");
  char when[32];
  for (int i = 0; i < items; ++i) {
    std::snprintf(when, sizeof when, "2026-%02d-%02d %02d:%02d:%02d", 1 + i / 250000 % 12, 1 + i / 9000 % 28,
                  i / 360 % 24, i / 60 % 60, i % 60);
    q.bind(1, i % 10 == 9 ? 2 : 1);
    q.bind(2, i % 3 ? "loja" : "loja2");
    q.bind(3, "55629" + std::to_string(90000000 + i % 20000));
    q.bind(4, "Olá! Entregamos sim no sábado, até as 14h. Quer que eu separe o pedido? " + std::to_string(i));
    q.bind(5, i % 7 == 6 ? "sent" : "pending");
    q.bind(6, when);
    q.exec();
    q.reset();
  }
  d.exec("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::atoi(argv[1]) : 100000;
  ts::TempDir tmp;
  const std::string db_file = argc > 2 ? std::string(argv[2]) + "/bench-clone-queue.db" : tmp.file("bench.db");
  std::remove(db_file.c_str());
  bench::prepare_store(db_file);
  fill(db_file, items);

  std::printf("| queue page (%d items) | median ms | p95 ms | max ms |\n| --- | --- | --- | --- |\n", items);
  struct Case {
    const char* name;
    clone_db::QueueFilter filter;
  };
  std::vector<Case> cases(4);
  cases[0].name = "first page";
  cases[1].name = "page at offset 50,000";
  cases[1].filter.offset = 50000;
  cases[2].name = "one number, 200 a page";
  cases[2].filter.instance = "loja";
  cases[2].filter.limit = 200;
  cases[3].name = "contact filter";
  cases[3].filter.contact_digits = "9000012";
  for (const Case& c : cases) {
    std::vector<double> ms;
    for (int i = 0; i < 30; ++i) {
      const auto t0 = Clock::now();
      const std::string body = clone_db::queue_page(1, c.filter).dump();  // as the route answers it
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (body.size() < 10) return 1;
    }
    std::printf("| %s | %.2f | %.2f | %.2f |\n", c.name, bench::percentile(ms, 0.5), bench::percentile(ms, 0.95),
                *std::max_element(ms.begin(), ms.end()));
  }

  // One request per connection: a kept-alive connection of the stand-in polls with 1 ms sleeps,
  // which would be counted as ours.
  fakes::FakeServer gateway(0, 0);
  gateway.on("POST", "/chat/whatsappNumbers/*", [](const fakes::Recorded& r) {
    json body = json::parse(r.body);
    return fakes::json(json::array({{{"exists", true}, {"jid", body["numbers"][0].get<std::string>() + "@s.whatsapp.net"}}}).dump());
  });
  int sends = 0;
  gateway.on("POST", "/message/sendText/*", [&](const fakes::Recorded&) {
    ++sends;
    return fakes::json(R"({"key":{"id":"EVO-)" + std::to_string(sends) + R"("}})", 201);
  });
  core::set_runtime_env("EVOLUTION_URL", gateway.base_url());
  core::set_runtime_env("EVOLUTION_APIKEY", "chave-bench");

  {
    // The parts of one approval, for a reading of where the time goes.
    auto time = [](const char* what, const std::function<void(int)>& f) {
      const auto t0 = Clock::now();
      for (int i = 0; i < 50; ++i) f(i);
      std::fprintf(stderr, "%s: %.3f ms\n", what, std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / 50);
    };
    time("item", [](int i) { (void)clone_db::queue_item(1, 1000 + i); });
    time("claim", [](int i) { (void)clone_db::claim_for_send(1, 1000 + i); });
    time("send", [](int i) { (void)clone_agent::deliver("loja", "55629" + std::to_string(80000000 + i), "oi"); });
    time("send again", [](int i) { (void)clone_agent::deliver("loja", "55629" + std::to_string(80000000 + i), "oi"); });
    time("record", [](int i) {
      clone_db::record_sent_reply(1, "loja", "55629" + std::to_string(80000000 + i), "a", "b", "formal", "EVO", "2027-01-01 10:00:00");
    });
  }
  std::printf("\n| bulk approval | items | total ms | ms an item |\n| --- | --- | --- | --- |\n");
  for (int round = 0; round < 3; ++round) {
    std::vector<long long> ids;
    {
      SQLite::Database d(db_file);
      SQLite::Statement q(d, "SELECT id FROM clone_pending WHERE project_id = 1 AND status = 'pending'"
                             " ORDER BY created_at DESC LIMIT 200");
      while (q.executeStep()) ids.push_back(q.getColumn(0).getInt64());
    }
    const int before = sends;
    const auto t0 = Clock::now();
    const auto r = clone_agent::bulk_queue(1, clone_agent::BulkAction::approve, ids);
    const double total = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (r.processed != static_cast<long long>(ids.size()) || sends - before != static_cast<int>(ids.size())) {
      std::fprintf(stderr, "aprovados %lld de %zu\n", r.processed, ids.size());
      return 1;
    }
    std::printf("| round %d | %zu | %.1f | %.3f |\n", round + 1, ids.size(), total, total / static_cast<double>(ids.size()));
  }
  if (argc > 2)
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((db_file + suffix).c_str());
  return 0;
}
