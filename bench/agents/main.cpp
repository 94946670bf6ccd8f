// The knowledge agents' benchmark: the agent's own work on an incoming message over 5 MB
// of documents (stand-in model and gateway answering at once), adding a 10 MB text file
// and a 100-page PDF through the upload route of the real server, and the agents list
// with 200 agents and 20,000 documents. Not part of the product.
//
//   build/bench_agents [--messages 200] [--lists 30] [--uploads 3]
//
// Prints Markdown table rows; progress goes to stderr.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "agents/crm_agent.h"
#include "agents/project_agent.h"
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
#include "app/config.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes the sample by value, so sorting leaves the caller's vector in its order. An odd count
// gives the middle value; an even one the mean of the two middle ones, so 200 runs average sorted
// items 99 and 100. The sample must hold at least one value.
void row(const std::string& what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  std::printf("| %s | %zu | %.2f | %.2f | %.2f |\n", what.c_str(), v.size(), median, v.front(), v.back());
  std::fflush(stdout);
}

// Text of made-up words with a few common ones, in lines of about 12 words.
std::string words(size_t bytes, unsigned seed) {
  // The questions asked in main use some of these words, so the search has matches in every part
  // of the text.
  static const char* common[] = {"preço", "entrega", "plano", "prazo", "garantia", "pagamento", "cliente", "produto"};
  std::mt19937 rng(seed);
  std::string out;
  // A word is at most 9 bytes plus its separator, so the text ends no more than 9 bytes over the
  // target and never outgrows the reservation.
  out.reserve(bytes + 64);
  for (int n = 0; out.size() < bytes; ++n) {
    // About one word in five is a common one; the others are 3 to 9 random letters. The same seed
    // gives the same text on every run, which keeps figures comparable.
    if (rng() % 5 == 0) {
      out += common[rng() % 8];
    } else {
      const int len = 3 + static_cast<int>(rng() % 7);
      for (int i = 0; i < len; ++i) out += static_cast<char>('a' + rng() % 26);
    }
    out += (n % 12 == 11) ? '\n' : ' ';
  }
  return out;
}

// A PDF of `pages` pages of text in Helvetica, written as its objects and cross-reference.
std::string pdf(int pages) {
  std::vector<std::string> objs;  // object n is objs[n - 1]
  // Objects are numbered by push order: 1 is the catalog, 2 the page tree, page i is 3 + 2i with
  // its content at 4 + 2i, and the font comes last. For 100 pages, the pages are 3 to 201 and the
  // font is 203. Changing the push order breaks these references.
  const int font = 3 + 2 * pages;
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 3 + 2 * i);
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objs.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
  for (int i = 0; i < pages; ++i) {
    std::string content = "BT /F1 10 Tf 50 800 Td 12 TL\n";
    const std::string text = words(3000, static_cast<unsigned>(i));
    size_t at = 0;
    // At 12 points a line, the 60th line sits at 800 - 59 * 12 = 92, still on the page.
    for (int line = 0; line < 60 && at < text.size(); ++line) {
      size_t end = text.find('\n', at);
      // The last line may lack a newline; it then ends with the text, and the step past it ends
      // the loop.
      if (end == std::string::npos) end = text.size();
      std::string l;
      // Parentheses and backslashes have a meaning inside a PDF string, and bytes above ASCII
      // would need an encoding, so both are dropped: "preço" is written as "preo".
      for (char c : text.substr(at, end - at))
        if (static_cast<unsigned char>(c) < 0x80 && c != '(' && c != ')' && c != '\\') l += c;
      content += "(" + l + ") Tj T*\n";
      at = end + 1;
    }
    content += "ET";
    objs.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 {} 0 R >> >>"
                               " /Contents {} 0 R >>",
                               font, 4 + 2 * i));
    // The length counts the content alone, without the newline put before endstream.
    objs.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
  }
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // Taken before the object is appended, so the offset points at the first digit of its "n 0
    // obj" line.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
  }
  const size_t xref = out.size();
  // Entry 0 is the head of the free list and is counted too, so 203 objects give 204 entries.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
  // A cross-reference entry must be exactly 20 bytes, line end included; the space before the
  // newline makes up that length.
  for (size_t o : offsets) out += fmt::format("{:010d} 00000 n \n", o);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objs.size() + 1, xref);
  return out;
}

// The first match wins. A name given last, with no value after it, is ignored, and a value that is
// not a number becomes 0.
int arg(int argc, char** argv, const char* name, int fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = arg(argc, argv, "--messages", 200);
  const int lists = arg(argc, argv, "--lists", 30);
  const int uploads = arg(argc, argv, "--uploads", 3);

  // Connections kept open, as a gateway and a model server keep them: the figures are the
  // agent's own work, not the stand-in's accepts.
  fakes::FakeServer stand_in(0, 30);
  stand_in.reply("POST", "/api/chat", fakes::json(R"({"message": {"content": "O plano custa R$ 99,00."}})"));
  stand_in.reply("POST", "/message/sendText/*", fakes::json(R"({"key": {"id": "EVO-BENCH"}})"));
  core::set_env("OLLAMA_URL", stand_in.base_url());
  core::set_env("EVOLUTION_URL", stand_in.base_url());
  core::set_env("EVOLUTION_APIKEY", "bench");

  ts::TempDir home;
  auto server = bench::start_desktop_app(home);
  if (!server) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  ts::Client c(base);
  // The token fetched here is also what every upload sends in its X-CSRFToken header.
  c.fetch_csrf("/agents");  // signs the desktop's owner in

  // A second connection to the file the running server uses, so the name must match the one in
  // start_desktop_app, which also creates the tables. The busy timeout waits out the server's
  // locks instead of failing at once.
  SQLite::Database d(home.file("bench.db"), SQLite::OPEN_READWRITE);
  d.setBusyTimeout(5000);
  d.exec("INSERT INTO crm_agents (name, company_id, fallback_msg) VALUES ('Bench', 1, 'Já te respondo.')");
  const long long aid = d.execAndGet("SELECT MAX(id) FROM crm_agents").getInt64();
  // Links the instance name used in the calls below to the lowest project id; no project is
  // inserted here, so one must already exist.
  d.exec("INSERT INTO crm_project_instances (project_id, instance_name) SELECT MIN(id), 'bench' FROM crm_projects");
  d.exec(fmt::format("UPDATE crm_projects SET agent_id = {}, agent_mode = 'hibernate'", aid));
  d.exec("INSERT INTO leads (phone, name, project_id) SELECT '5511999990000', 'Cliente', MIN(id) FROM crm_projects");
  // Reads the first row, which relies on the lead just inserted being the only one.
  const long long lead = d.execAndGet("SELECT id FROM leads").getInt64();
  for (int i = 0; i < 6; ++i)
    d.exec(fmt::format("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at) VALUES ({}, "
                       "'5511999990000@s.whatsapp.net', 'B{}', 'Qual o prazo de entrega?', datetime('now'))",
                       lead, i));

  std::printf("| measure | runs | median ms | min ms | max ms |\n| --- | --- | --- | --- | --- |\n");

  // 1. The agent's own work on one incoming message over 5 MB of documents.
  std::fprintf(stderr, "[bench] 5 MB de documentos...\n");
  // 50 documents of 100 KiB make 5,120,000 bytes; seeds 100 to 149 make each one different.
  for (int i = 0; i < 50; ++i) crm_agent::add_document(aid, fmt::format("doc{}.txt", i), words(100 * 1024, 100 + i));
  // Left out of the sample, so the cost of building the index does not distort the per-message
  // figures.
  crm_agent::_try_agent_reply("bench", "5511999990000", lead, "qual o preço do plano?");  // builds the index
  std::vector<double> t;
  for (int i = 0; i < messages; ++i) {
    const auto t0 = Clock::now();
    // Two questions alternate, so no message repeats the one just before it.
    crm_agent::_try_agent_reply("bench", "5511999990000", lead, i % 2 ? "qual o preço do plano?" : "prazo de entrega e garantia");
    t.push_back(ms_since(t0));
  }
  row("`_try_agent_reply` per message, 5 MB of documents (hibernate, presence checked, model and gateway at once)", t);
  // Shows whether the replies really reached the model and the gateway. The untimed call counts
  // too: at one model call per message, 200 messages give 201.
  std::fprintf(stderr, "[bench] %zu model calls, %zu sends\n", stand_in.requests("POST", "/api/chat").size(),
               stand_in.requests("POST", "/message/sendText/*").size());

  // 2. Uploads through the route.
  const auto upload = [&](const std::string& name, const std::string& bytes) {
    const std::string b = "----bench-boundary";
    // Each delimiter is the boundary with two dashes in front, and the closing one has two more
    // behind. The boundary must not occur in the uploaded bytes.
    const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
    const auto t0 = Clock::now();
    auto r = c.send("POST", "/agents/" + std::to_string(aid) + "/docs/add", body, "multipart/form-data; boundary=" + b,
                    {{"X-CSRFToken", c.csrf()}});
    const double ms = ms_since(t0);
    if (r.status != 302) std::fprintf(stderr, "[bench] upload answered %d\n", r.status);
    return ms;
  };
  std::fprintf(stderr, "[bench] envios...\n");
  // Both inputs are built once, outside the timing, and the same bytes go up on every run.
  const std::string ten_mb = words(10 * 1024 * 1024, 7);
  const std::string hundred_pages = pdf(100);
  t.clear();
  for (int i = 0; i < uploads; ++i) t.push_back(upload("grande.txt", ten_mb));
  row("POST docs/add of a 10 MB text file", t);
  t.clear();
  for (int i = 0; i < uploads; ++i) t.push_back(upload("manual.pdf", hundred_pages));
  row(fmt::format("POST docs/add of a 100-page PDF ({} KB)", hundred_pages.size() / 1024), t);

  // 3. The list with 200 agents and 20,000 documents.
  std::fprintf(stderr, "[bench] 200 agentes...\n");
  {
    // One transaction spares a commit per insert, and the block closes it before the list is
    // requested.
    SQLite::Transaction tx(d);
    // With the agent inserted at the start, these 199 make 200.
    for (int a = 0; a < 199; ++a) d.exec(fmt::format("INSERT INTO crm_agents (name, company_id) VALUES ('Agente {}', 1)", a));
    // Each execution adds one document to every agent, 200 rows, so the 100 below add 20,000. The
    // 27 counts characters; the accented letter makes the text 28 bytes.
    SQLite::Statement q(d, "INSERT INTO agent_docs (agent_id, filename, content, char_count) "
                           "SELECT id, 'doc.txt', 'conteúdo curto do documento', 27 FROM crm_agents");
    for (int i = 0; i < 100; ++i) {
      q.exec();
      // A statement that has run must be reset before it can run again.
      q.reset();
    }
    tx.commit();
  }
  t.clear();
  for (int i = 0; i < lists; ++i) {
    const auto t0 = Clock::now();
    auto r = c.get("/agents");
    t.push_back(ms_since(t0));
    if (r.status != 200) std::fprintf(stderr, "[bench] list answered %d\n", r.status);
  }
  // The count is read from the table because the documents of the first two parts are in it as
  // well, so it exceeds 20,000.
  row(fmt::format("GET /agents, 200 agents, {} documents",
                  d.execAndGet("SELECT COUNT(*) FROM agent_docs").getInt64()),
      t);
  server->stop();
  // The stand-in would wait out its kept-alive connections before it ends.
  std::fflush(stdout);
  std::_Exit(0);
}
