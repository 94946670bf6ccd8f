// The campaign engine's benchmark: one step's own work over many running campaigns and
// a million pending rows, steps while one instance's gateway hangs, and creating a
// campaign from a pasted list of 100,000 numbers. Prints a Markdown table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "campaigns/campanhas.h"
#include "campaigns/criacao.h"
#include "core/clock.h"
#include "core/env.h"
#include "fakes/fake_server.h"
#include "store/campaigns.h"
#include "store/crm_db.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/support.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes the upper of the two middle values when the count is even: the third of 4 runs, as of 5.
// An empty sample is not allowed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Points the process-wide store at a new database, so each case starts empty. Project 1 is the one
// that seed and the creation case refer to.
void fresh_store(const ts::TempDir& dir) {
  store::set_db_path(dir.file("bench.db"));
  db::init();
  crm_db::init();
  campanhas::migrar();
  auto c = store::connect();
  c->exec("INSERT INTO crm_projects (id, name, company_id) VALUES (1, 'P', 1)");
}

// The local date, taken from the program's own clock, in the form stored in dia_contagem.
std::string today() {
  std::time_t t = std::chrono::system_clock::to_time_t(core::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// `campaigns` running campaigns of `rows` pending rows each, on `instances` instances.
// `sql_set` sets columns of every campaign.
void seed(int campaigns, int rows, int instances, const std::string& sql_set) {
  auto c = store::connect();
  // One transaction for up to a million rows, which would otherwise be committed one by one.
  core::sql::Tx tx(c);
  auto camp = c.prepare(
      "INSERT INTO blast_campaigns (project_id, name, instance, message, total, status, hora_inicio, hora_fim, "
      "delay_min, delay_max) VALUES (1, 'B', ?, 'Oi', ?, 'running', '00:00', '23:59', 5, 5)");
  auto row = c.prepare("INSERT INTO blast_logs (campaign_id, phone, status) VALUES (?, ?, 'pending')");
  for (int i = 0; i < campaigns; ++i) {
    // Instances are dealt out in turn: with 50 of them, campaign 53 goes to inst3.
    camp->bind(1, "inst" + std::to_string(i % instances));
    camp->bind(2, rows);
    camp->exec();
    camp->reset();
    // Must be read before the log rows are inserted, since each insert replaces the last row id.
    const long long id = c->getLastInsertRowid();
    for (int r = 0; r < rows; ++r) {
      row->bind(1, static_cast<int64_t>(id));
      // The remainder keeps the number at eight digits, 10000000 to 99999999. With 1000 rows each,
      // campaign 1 starts at 5511910001000, just after the last number of campaign 0.
      row->bind(2, "55119" + std::to_string(10000000 + (i * rows + r) % 90000000));
      row->exec();
      row->reset();
    }
  }
  // The text goes into the statement as it is and, with no WHERE, applies to every campaign, so
  // pass only fixed SQL.
  if (!sql_set.empty()) c->exec("UPDATE blast_campaigns SET " + sql_set);
  tx.commit();
}

}  // namespace

int main(int argc, char** argv) {
  // Applies to the first and third cases. At least one run is kept because the median needs a
  // value.
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  fakes::FakeServer gw(0, 5);
  // Reports the first number asked about as existing on WhatsApp, with a jid made from its own
  // digits.
  gw.on("POST", "/chat/whatsappNumbers/*", [](const fakes::Recorded& r) {
    auto digits = nlohmann::json::parse(r.body)["numbers"][0].get<std::string>();
    return fakes::json(R"([{"exists":true,"jid":")" + digits + R"(@s.whatsapp.net"}])");
  });
  gw.reply("POST", "/message/*", fakes::json("{}", 201));
  core::set_runtime_env("EVOLUTION_URL", gw.base_url());
  core::set_runtime_env("EVOLUTION_APIKEY", "chave-do-benchmark");

  std::printf("| case | figure |\n| --- | --- |\n");

  // 1. A step's own work: every campaign is read, counted and found at its ceiling, so
  // nothing is sent.
  for (auto [campaigns, rows] : {std::pair{1000, 1000}, std::pair{1000, 100}, std::pair{100, 10000}}) {
    ts::TempDir dir;
    fresh_store(dir);
    // One sent out of a limit of one, counted under today's date, puts every campaign at its
    // ceiling. As no row is sent, each run meets the same pending rows.
    seed(campaigns, rows, 50, "limite_diario = 1, enviados_hoje = 1, dia_contagem = '" + today() + "'");
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
      auto start = Clock::now();
      campanhas::passo();
      t.push_back(ms_since(start));
    }
    std::printf("| step without sends, %d campaigns × %d pending rows | %.1f ms (median of %d) |\n", campaigns, rows,
                median(t), runs);
  }

  // 2. Eleven instances, one of whose gateway hangs: rounds that do not wait.
  {
    ts::TempDir dir;
    fresh_store(dir);
    fakes::Reply hang = fakes::json("{}", 201);
    // Far longer than the rounds should take, so inst0 stays without an answer while the other ten
    // get theirs at once.
    hang.delay = std::chrono::seconds(30);
    gw.reply("POST", "/message/sendText/inst0", hang);
    // Eleven campaigns on eleven instances is one each, with 50 rows so that ten rounds do not use
    // them up.
    seed(11, 50, 11, "");
    auto at = std::chrono::system_clock::now();
    // The clock reads the local variable by reference, so moving it moves the program's time. It
    // has to be removed before the variable goes out of scope.
    core::set_clock_for_tests([&at] { return at; });
    const int rounds = 10;
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
      campanhas::rodada();
      // Each other instance's attempt of this round has been recorded before the next.
      for (int w = 0; w < 2000; ++w) {
        auto c = store::connect();
        auto n = core::sql::query_value<long long>(c, "SELECT SUM(sent) FROM blast_campaigns WHERE instance <> 'inst0'");
        // Ten sends are expected per round, so the third round waits for a total of 30. After 2000
        // polls the next round starts regardless, and the shortfall shows in the printed total.
        if (n.value_or(0) >= 10LL * (i + 1)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // Moves well past the 5-second delay between sends without really waiting for it.
      at += std::chrono::seconds(60);
    }
    const double took = ms_since(start);
    auto c = store::connect();
    const long long others = core::sql::query_value<long long>(c, "SELECT SUM(sent) FROM blast_campaigns WHERE instance <> 'inst0'").value_or(0);
    // Counts every row that has left pending, so an attempt still waiting for its answer is
    // included.
    const long long hung = core::sql::query_value<long long>(
        c, "SELECT COUNT(*) FROM blast_logs l JOIN blast_campaigns b ON b.id = l.campaign_id WHERE b.instance = 'inst0' "
           "AND l.status <> 'pending'").value_or(0);
    std::printf("| %d rounds, 10 instances sending and 1 hung | others sent %lld of %d; the hung one attempted %lld; %.0f ms |\n",
                rounds, others, 10 * rounds, hung, took);
    core::set_clock_for_tests({});
    gw.stop();  // ends the hung answer; its outcome is written before the store goes
    // Waits until no row is still marked as sending, giving up after 5000 polls, at least 10
    // seconds.
    for (int w = 0; w < 5000; ++w) {
      auto c2 = store::connect();
      if (core::sql::query_value<long long>(c2, "SELECT COUNT(*) FROM blast_logs WHERE status = 'sending'").value_or(0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // 3. Creating a campaign from a paste of 100,000 numbers.
  {
    ts::TempDir dir;
    fresh_store(dir);
    std::string paste;
    // Distinct numbers in a written form, one per line, from (11) 910000000 to (11) 910099999.
    for (int i = 0; i < 100000; ++i) paste += "(11) 9" + std::to_string(10000000 + i) + "\n";
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
      campanhas::PedidoCampanha p;
      p.project_id = 1;
      p.campos = {{"instance", "inst0"}, {"phones", paste}, {"message", "Oi {{first_name}}"}, {"dias", "10"}};
      p.instancia_permitida = true;
      // The request, with its copy of the paste, is built before the clock starts.
      auto start = Clock::now();
      auto r = campanhas::criar_campanha(p);
      t.push_back(ms_since(start));
      if (r.status != 200) std::fprintf(stderr, "criar_campanha: %s\n", r.corpo.c_str());
      auto c = store::connect();
      // Leaves no campaign active for the next run, which pastes the same numbers. Nothing is
      // deleted, so the database keeps what earlier runs stored.
      c->exec("UPDATE blast_campaigns SET status = 'canceled'");
    }
    std::printf("| create from a paste of 100,000 numbers | %.0f ms (median of %d) |\n", median(t), runs);
  }
  return 0;
}
