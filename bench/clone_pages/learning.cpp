// The clone page's learning side through the real server: the statistics over 1,000,000
// log rows (and 20,000 queue items), the log browser's first page over the same rows, and
// an import of 60 chats of 40 messages from a stand-in gateway that answers at once (so
// the time is the program's own), first into 50,000 operator rows of the number and then
// again (every reply already held). Not part of the product.
//
//   build/bench_clone_learning [--runs 15] [--rows 1000000]
//
// Prints Markdown table rows; progress goes to stderr.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/config.h"
#include "core/env.h"
#include "core/template.h"
#include "fakes/fake_server.h"
#include "store/crm_db.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/support.h"
#include "../bench_app.h"
#include "web/router.h"
#include "web/server.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void row(const std::string& what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  std::printf("| %s | %zu | %.2f | %.2f | %.2f |\n", what.c_str(), v.size(), median, v.front(), v.back());
  std::fflush(stdout);
}

int arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

// `rows` log rows over two numbers and 5,000 contacts across a year: seven in ten the
// clone's, one in ten of those corrected; plus 20,000 queue items and 50,000 operator rows
// of the number the import writes to.
void fill(const std::string& path, long long pid, int rows) {
  SQLite::Database d(path, SQLite::OPEN_READWRITE);
  d.exec("BEGIN");
  SQLite::Statement log(d,
                        "INSERT INTO clone_message_log (project_id, instance_name, contact_phone, message_in, message_out,"
                        " generated_by, was_corrected, correction, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  char when[32];
  for (int i = 0; i < rows; ++i) {
    const bool clone = i % 10 < 7;
    const bool corrected = clone && i % 10 == 0;
    std::snprintf(when, sizeof when, "2026-%02d-%02d %02d:%02d:00", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
    log.bind(1, static_cast<int64_t>(pid));
    log.bind(2, i % 3 ? "loja" : "suporte");
    log.bind(3, fmt::format("55629{:08d}", i % 5000));
    log.bind(4, "Vocês têm o modelo azul em estoque?");
    log.bind(5, fmt::format("Temos sim! Posso separar um para você? #{}", i));
    log.bind(6, clone ? "clone" : "human");
    log.bind(7, corrected ? 1 : 0);
    if (corrected) log.bind(8, "Temos sim, quer que eu separe?");
    else log.bind(8);
    log.bind(9, when);
    log.exec();
    log.reset();
  }
  for (int i = 0; i < 50000; ++i) {
    log.bind(1, static_cast<int64_t>(pid));
    log.bind(2, "importa");
    log.bind(3, fmt::format("55629{:08d}", i % 3000));
    log.bind(4, "pergunta");
    log.bind(5, fmt::format("resposta antiga {}", i));
    log.bind(6, "human");
    log.bind(7, 0);
    log.bind(8);
    log.bind(9, "2026-06-01 10:00:00");
    log.exec();
    log.reset();
  }
  SQLite::Statement q(d,
                      "INSERT INTO clone_pending (project_id, instance_name, contact_phone, message_in, generated_response,"
                      " confidence, status) VALUES (?, 'loja', '5562900000001', 'oi', 'olá', ?, ?)");
  static const char* k_status[] = {"pending", "sent", "rejected", "resolved"};
  for (int i = 0; i < 20000; ++i) {
    q.bind(1, static_cast<int64_t>(pid));
    q.bind(2, static_cast<int64_t>(i % 101));
    q.bind(3, k_status[i % 4]);
    q.exec();
    q.reset();
  }
  d.exec("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = arg(argc, argv, "--runs", 15);
  const int rows = arg(argc, argv, "--rows", 1000000);

  // Connections kept open, as a gateway keeps them: the figures are the program's work.
  fakes::FakeServer gateway(0, 30);
  json chats = json::array();
  for (int c = 0; c < 60; ++c) chats.push_back({{"remoteJid", fmt::format("55629{:08d}@s.whatsapp.net", 90000 + c)}});
  gateway.reply("POST", "/chat/findChats/*", fakes::json(chats.dump()));
  gateway.on("POST", "/chat/findMessages/*", [](const fakes::Recorded& r) {
    const std::string jid = json::parse(r.body)["where"]["key"]["remoteJid"];
    json records = json::array();
    for (int m = 0; m < 40; ++m)
      records.push_back({{"key", {{"remoteJid", jid}, {"fromMe", m % 2 == 1}, {"id", fmt::format("{}-{}", jid, m)}}},
                         {"message", {{"conversation", fmt::format("mensagem {} de {}", m, jid)}}},
                         {"messageType", "conversation"},
                         {"messageTimestamp", 1700000000 + m}});
    return fakes::json(json({{"messages", {{"records", records}}}}).dump());
  });
  core::set_env("EVOLUTION_URL", gateway.base_url());
  core::set_env("EVOLUTION_APIKEY", "bench");

  ts::TempDir home;
  auto server = bench::start_desktop_app(home);
  if (!server) return 1;
  ts::Client c("http://127.0.0.1:" + std::to_string(server->port()));
  c.fetch_csrf("/agents");  // signs the desktop's owner in

  SQLite::Database d(home.file("bench.db"), SQLite::OPEN_READWRITE);
  d.setBusyTimeout(5000);
  const long long pid = d.execAndGet("SELECT MIN(id) FROM crm_projects").getInt64();
  d.exec(fmt::format("INSERT INTO crm_project_instances (project_id, instance_name) VALUES ({0}, 'loja'), ({0}, 'suporte'),"
                     " ({0}, 'importa')",
                     pid));
  std::fprintf(stderr, "[bench] %d linhas do registro...\n", rows);
  fill(home.file("bench.db"), pid, rows);
  const std::string api = fmt::format("/api/projects/{}/clone/", pid);

  std::printf("| measure | runs | median ms | min ms | max ms |\n| --- | --- | --- | --- | --- |\n");
  auto timed = [&](const std::string& what, const std::string& path) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
      const auto start = Clock::now();
      auto r = c.get(path);
      t.push_back(ms_since(start));
      if (r.status != 200) {
        std::fprintf(stderr, "%s: %d %s\n", path.c_str(), r.status, r.body.c_str());
        std::exit(1);
      }
    }
    row(what, t);
  };
  timed(fmt::format("stats, whole project ({} log rows)", rows), api + "stats");
  timed("stats, one number", api + "stats?instance=loja");
  timed("history, first page of 100", api + "history");
  timed("history, one contact's corrected rows", api + "history?contact=5562900000010&corrected=1");

  auto import = [&](const std::string& what) {
    const auto start = Clock::now();
    auto r = c.post_json(api + "import-history", R"({"instance_name":"importa","max_chats":60,"analyze":false})",
                         {{"X-CSRFToken", c.csrf()}});
    const double ms = ms_since(start);
    if (r.status != 200) {
      std::fprintf(stderr, "import: %d %s\n", r.status, r.body.c_str());
      std::exit(1);
    }
    row(what + " → " + r.body, {ms});
  };
  import("import 60 chats × 40 messages, new");
  import("import 60 chats × 40 messages, again");
  return 0;
}
