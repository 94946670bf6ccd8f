// The clone's own cost per message, from the hand-off to the send request reaching the
// gateway, less the time the stand-in model spent answering (it answers at once): a lead
// with 10,000 stored messages and 10,000 log rows, 50,000 operator rows of the number
// and 1,000 knowledge items of about 2,000 characters (every tenth of 15,000).
//
//   build/bench_clone [messages, default 100]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "clone/context.h"
#include "clone/orchestration.h"
#include "core/env.h"
#include "fakes/fake_server.h"
#include "store/crm_db.h"
#include "store/db.h"
#include "store/schema.h"
#include "support/support.h"
#include "../bench_app.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Builds filler text from a fixed word list with a small linear congruential generator, so equal
// seeds give equal text on each run. The length is counted in bytes and overshoots: the loop stops
// after the first word and space that reach `chars`, so the result ends in a space.
std::string words(size_t chars, unsigned seed) {
  static const char* k_words[] = {"entrega", "prazo",  "cartão", "pix",    "tamanho", "azul",  "modelo",
                                  "garantia", "troca", "frete",  "loja",   "horário", "preço", "desconto"};
  std::string s;
  while (s.size() < chars) {
    seed = seed * 1103515245u + 12345u;
    // The index comes from bits 16 and up because the low bits of such a generator repeat after a
    // few steps; 14 must match the size of k_words.
    s += k_words[(seed >> 16) % 14];
    s += ' ';
  }
  return s;
}

// Seeds the store through its own connection. The file and its tables must already exist, since
// OPEN_READWRITE alone does not create a database.
void fill(const std::string& path) {
  SQLite::Database d(path, SQLite::OPEN_READWRITE);
  // One transaction for all the rows; otherwise each of the 71,000 or so inserts would be a commit
  // of its own.
  d.exec("BEGIN");
  d.exec("INSERT INTO crm_projects (id, name) VALUES (1, 'Vendas')");
  d.exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (1, 'loja')");
  d.exec("INSERT INTO clone_configs (project_id, instance_name, enabled, auto_respond, persona_name, llm_provider,"
         " llm_model, llm_api_key) VALUES (1, 'loja', 1, 1, 'Ana', 'openai', 'gpt-4o-mini', 'sk-bench-000000123456')");
  d.exec("INSERT INTO leads (id, phone, name, project_id) VALUES (1, '5562991125523', 'Maria', 1)");
  SQLite::Statement in(d, "INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at, instance_name)"
                          " VALUES (1, '5562991125523@s.whatsapp.net', ?, ?, ?, 'loja')");
  SQLite::Statement out(d, "INSERT INTO touches (lead_id, msg_id, content, sent_at, direction) VALUES (1, ?, ?, ?, 'out')");
  char when[32];
  for (int i = 0; i < 10000; ++i) {
    // Days stay within 1 to 28, so the date is valid in every month: i = 1000 gives 2026-02-06
    // 16:40:00. All the rows fall in 2026, before the 2027 date of the messages that main adds.
    std::snprintf(when, sizeof when, "2026-%02d-%02d %02d:%02d:00", 1 + i / 900 % 12, 1 + i / 30 % 28, i / 60 % 24, i % 60);
    // Even rows are received and odd ones sent, 5,000 each. Both statements take id, text and time
    // in the same order, so the binds below serve either.
    auto& q = i % 2 ? out : in;
    q.bind(1, "M" + std::to_string(i));
    q.bind(2, words(120, static_cast<unsigned>(i)));
    q.bind(3, when);
    q.exec();
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    q.reset();
  }
  SQLite::Statement log(d, "INSERT INTO clone_message_log (project_id, instance_name, contact_phone, message_in,"
                           " message_out, generated_by) VALUES (1, 'loja', ?, ?, ?, ?)");
  for (int i = 0; i < 60000; ++i) {
    // The first 10,000 rows belong to the lead; each later one has a number of its own, from
    // 5562910010000 to 5562910059999, which never meets the lead's.
    log.bind(1, i < 10000 ? std::string("5562991125523") : "55629" + std::to_string(10000000 + i));
    log.bind(2, words(80, static_cast<unsigned>(i + 7)));
    log.bind(3, words(60, static_cast<unsigned>(i + 11)));
    log.bind(4, i < 10000 ? "clone" : "human");
    log.exec();
    log.reset();
  }
  SQLite::Statement kb(d, "INSERT INTO clone_knowledge (project_id, instance_name, title, content, content_type)"
                          " VALUES (1, NULL, ?, ?, ?)");
  for (int i = 0; i < 1000; ++i) {
    kb.bind(1, "Item " + std::to_string(i) + " " + words(30, static_cast<unsigned>(i)));
    kb.bind(2, words(i % 10 == 0 ? 15000 : 2000, static_cast<unsigned>(i * 3)));
    // Multiples of 5 are "faq", so the 15,000-byte items, at multiples of 10, are all of that
    // type.
    kb.bind(3, i % 5 ? "note" : "faq");
    kb.exec();
    kb.reset();
  }
  d.exec("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 100;
  ts::TempDir dir;
  // Must come before fill, which needs the file and its schema in place.
  bench::prepare_store(dir.file("bench.db"));
  fill(dir.file("bench.db"));

  fakes::FakeServer model(0, 30), gateway(0, 30);
  std::mutex mu;
  double model_ms = 0;
  Clock::time_point sent_at;
  std::atomic<int> sends{0};
  model.on("POST", "/v1/chat/completions", [&](const fakes::Recorded& r) {
    const auto t0 = Clock::now();
    json body = json::parse(r.body);
    // A request with a single message gets the summary fields; one with more gets the reply
    // fields. The content is itself JSON held in a string, and dump() below escapes it.
    std::string content = body["messages"].size() == 1
                              ? R"({"resumo":"quer comprar","intencao":"INTERESSE","estado":"curioso","ponto_atual":"preço"})"
                              : R"({"raciocinio":"ok","response":"Temos sim!","intimacy":"formal","confidence":90})";
    auto reply = fakes::json(json({{"choices", {{{"message", {{"content", content}}}}}}}).dump());
    std::lock_guard<std::mutex> lock(mu);
    // Adds up, since one reply may ask the model more than once.
    model_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return reply;
  });
  gateway.on("POST", "/chat/whatsappNumbers/*", [](const fakes::Recorded&) {
    return fakes::json(R"([{"exists":true,"jid":"5562991125523@s.whatsapp.net"}])");
  });
  gateway.on("POST", "/message/sendText/*", [&](const fakes::Recorded&) {
    {
      std::lock_guard<std::mutex> lock(mu);
      sent_at = Clock::now();
    }
    // Counted after sent_at is stored, so whoever sees the new count also finds the time of that
    // send.
    ++sends;
    return fakes::json(R"({"key":{"id":"EVO"}})", 201);
  });
  core::set_runtime_env("OPENAI_BASE_URL", model.base_url());
  core::set_runtime_env("EVOLUTION_URL", gateway.base_url());
  core::set_runtime_env("EVOLUTION_APIKEY", "chave-bench");

  {
    // The parts, for a reading of where the time goes.
    auto time = [](const char* what, const std::function<void()>& f) {
      // Prints the mean of ten calls, the first included, on stderr, which keeps the table on
      // stdout clean.
      const auto t0 = Clock::now();
      for (int i = 0; i < 10; ++i) f();
      std::fprintf(stderr, "%s: %.2f ms\n", what, std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / 10);
    };
    time("knowledge", [] { (void)clone_agent::search_knowledge(1, "loja", "Vocês entregam no sábado?"); });
    time("knowledge rows", [] { (void)clone_db::knowledge_items(1, "loja"); });
    time("contact log", [] { (void)clone_agent::get_contact_history(1, "loja", "5562991125523"); });
    time("examples", [] { (void)clone_agent::get_message_examples(1, "loja"); });
    time("history", [] { (void)clone_db::lead_history(1, "5562991125523"); });
  }
  std::vector<double> costs;
  // Runs one turn more than asked, as turn 0 is not recorded: 100 messages make 101 replies and
  // 100 costs.
  for (int i = 0; i <= messages; ++i) {
    {
      // The received message is stored, and this connection closed, before the clock starts. The
      // number i keeps both msg_id and text different on each turn.
      SQLite::Database d(dir.file("bench.db"), SQLite::OPEN_READWRITE);
      d.exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at, instance_name) VALUES (1,"
             " '5562991125523@s.whatsapp.net', 'N" + std::to_string(i) + "', 'Vocês entregam no sábado? " +
             std::to_string(i) + "', '2027-01-01 10:00:00', 'loja')");
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      model_ms = 0;
    }
    const int before = sends.load();
    const auto t0 = Clock::now();
    clone_agent::_try_clone_reply("loja", "5562991125523", "Maria", "Vocês entregam no sábado? " + std::to_string(i), {});
    // Waits for the background work to end, then demands exactly one send: with none, sent_at
    // would still hold an earlier turn's time, and with two it would hold the later one.
    if (!clone_agent::wait_clone_idle(std::chrono::seconds(60)) || sends.load() != before + 1) {
      std::fprintf(stderr, "mensagem %d não foi respondida\n", i);
      return 1;
    }
    std::lock_guard<std::mutex> lock(mu);
    // If the send arrives 12 ms after the hand-off and the model's handler took 2 ms in all, the
    // cost is 10 ms. The HTTP exchanges with the model remain in the figure, because only time
    // inside its handler is subtracted.
    const double ms = std::chrono::duration<double, std::milli>(sent_at - t0).count() - model_ms;
    if (i > 0) costs.push_back(ms);  // the first warms the caches
  }
  std::printf("| messages | median ms | p95 ms | max ms |\n| --- | --- | --- | --- |\n");
  std::printf("| %zu | %.2f | %.2f | %.2f |\n", costs.size(), bench::percentile(costs, 0.5), bench::percentile(costs, 0.95),
              *std::max_element(costs.begin(), costs.end()));
  return 0;
}
