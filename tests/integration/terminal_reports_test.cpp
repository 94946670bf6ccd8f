// `brenvo pipeline`, `relatorio` and `health_check` on fixed stores, compared line by line.
#include <filesystem>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include "fakes/fake_server.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own directory, database and fake gateway, so unlike a suite with one server,
// the tests here do not see each other's rows. A test fills the store by SQL, runs the real
// program as a child process and compares its output and exit status.
class TerminalReports : public ::testing::Test {
 protected:
  // Running this command once creates the tables that sql needs, as sql opens an existing file and
  // creates none.
  void SetUp() override { ASSERT_EQ(run({"db"}).status, 0); }
  ts::RunResult run(std::vector<std::string> args, ts::Env extra = {}) {
    // The shell takes the directory as $0 and the rest as "$@", so the program runs inside the
    // temporary directory and what it writes under logs/ lands there. The exec makes the exit
    // status the program's own, and the quotes keep arguments with spaces whole.
    std::vector<std::string> full{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path, ts::exe()};
    full.insert(full.end(), args.begin(), args.end());
    ts::Env e{{"DB_PATH", db}, {"HOME", dir.path}, {"EVOLUTION_URL", gw.base_url()}, {"INSTANCE", "loja"}, {"TZ", "America/Sao_Paulo"}};
    // Applied after the defaults, so a test can replace one, such as DB_PATH, as well as add to
    // them.
    for (auto& [k, v] : extra) e[k] = v;
    return ts::run(full, e);
  }
  // What the tool printed after the store's start-up line.
  static std::string body(const ts::RunResult& r) {
    auto at = r.out.find('\n');
    return at == std::string::npos ? r.out : r.out.substr(at + 1);
  }
  void sql(const std::string& q) {
    SQLite::Database d(db, SQLite::OPEN_READWRITE);
    d.setBusyTimeout(5000);
    d.exec(q);
  }
  ts::TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  std::string db = dir.file("data.db");
  fakes::FakeServer gw;
};

// The line character takes several bytes in UTF-8, so it is appended as a string rather than
// repeated as a char.
std::string rule(int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += "─";
  return r;
}

// A kanban row: the label in 18, the count right in 6, the share right in 4.
std::string kanban_row(const std::string& label, const std::string& n, const std::string& share, const std::string& names) {
  size_t chars = 0;
  // Counts characters, not bytes, by skipping UTF-8 continuation bytes, those of the form
  // 10xxxxxx. "Negociação" has 12 bytes but 10 characters, so it is padded with 8 spaces; counting
  // bytes would give 6 and shift the columns. A label may have at most 18 characters and a count
  // at most 6 digits, or the subtraction wraps around.
  for (unsigned char c : label) chars += (c & 0xC0) != 0x80;
  return label + std::string(18 - chars, ' ') + " " + std::string(6 - n.size(), ' ') + n + "  " +
         std::string(4 - std::min<size_t>(4, share.size()), ' ') + share + "%  " + names + "\n";
}

// With no leads each share is 0.0 and every stage is still listed; the funnel shows 0/1, a divisor
// of one in place of zero.
TEST_F(TerminalReports, AnEmptyStoreShowsZerosAndDividesByOne) {
  auto r = run({"pipeline", "kanban"});
  EXPECT_EQ(r.status, 0);
  std::string expected = "\nEstágio             Leads      %  Últimas atualizações\n" + rule(65) + "\n";
  for (const char* label : {"Novo", "MQL", "SQL", "Em Conversa", "Proposta", "Negociação", "Ganho", "Perdido"})
    expected += kanban_row(label, "0", "0.0", "");
  expected += "\n";
  EXPECT_EQ(body(r), expected);
  r = run({"pipeline", "funil"});
  EXPECT_NE(body(r).find("\n  Taxa final: 0/1 = 0.0% novo→ganho\n\n"), std::string::npos) << body(r);
}

TEST_F(TerminalReports, ForecastFunnelAndKanbanOfAFilledStore) {
  for (int i = 0; i < 10; ++i)
    sql("INSERT INTO leads (phone, name, status, updated_at) VALUES ('55119000000" + std::to_string(10 + i) +
        "', 'Lead " + std::to_string(i) + "', 'proposta', '2026-12-0" + std::to_string(1 + i % 9) + " 10:00:00')");
  sql("INSERT INTO leads (phone, name, status) VALUES ('5511900000099', 'Novo Um', 'novo')");
  // This lead has opted out and must not count, so proposta stays at 10 instead of 11.
  sql("INSERT INTO leads (phone, name, status, opt_out) VALUES ('5511900000098', 'Saiu', 'proposta', 1)");
  auto r = run({"pipeline", "forecast"});
  EXPECT_EQ(r.status, 0);
  // Ten leads at 60% of an average ticket of 3,500 make 21,000. The 175 more in the total come
  // from the one lead in novo, 5% of 3,500.
  EXPECT_NE(body(r).find("\nProposta               10    60%  R$      21,000\n"), std::string::npos) << body(r);
  EXPECT_NE(body(r).find("\nTOTAL PONDERADO                   R$      21,175\n"), std::string::npos) << body(r);

  r = run({"pipeline", "funil"});
  // Ten in proposta against one in novo: 1000 % and a bar of 200 blocks.
  std::string bar;
  for (int i = 0; i < 200; ++i) bar += "█";
  EXPECT_NE(body(r).find("  Proposta             10  " + bar + "  1000.0%  (conv 1000% do anterior)\n"), std::string::npos)
      << body(r);
  EXPECT_NE(body(r).find("Taxa final: 0/1 = 0.0%"), std::string::npos);

  // The share is 10 of the 11 leads that have not opted out, 90.9%.
  r = run({"pipeline"});
  // The three most recently updated, in both time forms.
  EXPECT_NE(body(r).find(kanban_row("Proposta", "10", "90.9", "Lead 8, Lead 7, Lead 6")), std::string::npos) << body(r);

  // An amount written with a point for thousands and a comma for decimals is refused with an
  // error, not read as some other number.
  EXPECT_EQ(run({"pipeline", "forecast"}, {{"TICKET_MEDIO", "3.500,00"}}).status, 1);
  EXPECT_NE(run({"pipeline", "forecast"}, {{"TICKET_MEDIO", "3.500,00"}}).err.find("TICKET_MEDIO inválido"), std::string::npos);
  r = run({"pipeline", "mover", "999", "ganho"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[pipeline] lead#999 não encontrado"), std::string::npos);
  r = run({"pipeline", "mover", "1", "fechado"});
  EXPECT_EQ(body(r), "[pipeline] estágio inválido: fechado\n  Válidos: novo, mql, sql, em_conversa, proposta, negociacao, ganho, perdido\n");
  EXPECT_EQ(run({"pipeline", "audit", "x"}).status, 2);
}

// Timestamps are stored both as UTC text with a space and as local ISO text with a T, and the
// report must place both in the same seven days. The leads lie a full day to either side of the
// limit, more than any time zone's offset.
TEST_F(TerminalReports, TheReportCountsMomentsInEitherStoredFormAndSavesInEitherOrder) {
  // Inside the week: one in UTC text, one in local ISO text; outside: eight days ago in both.
  sql("INSERT INTO leads (id, phone, status, created_at) VALUES "
      "(1, '5511900000001', 'novo', datetime('now', '-6 days')),"
      "(2, '5511900000002', 'ganho', strftime('%Y-%m-%dT%H:%M:%f', 'now', 'localtime', '-6 days')),"
      "(3, '5511900000003', 'novo', datetime('now', '-8 days')),"
      "(4, '5511900000004', 'novo', strftime('%Y-%m-%dT%H:%M:%f', 'now', 'localtime', '-8 days'))");
  sql("INSERT INTO touches (lead_id, direction, content, sent_at) VALUES (1, 'out', 'a', datetime('now', '-1 hours')),"
      "(1, 'out', 'b', strftime('%Y-%m-%dT%H:%M:%f', 'now', 'localtime', '-2 hours'))");
  sql("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, intent, received_at) VALUES "
      "(1, 'x', 'a', 'x', 'interesse', datetime('now', '-1 hours')), (1, 'x', 'b', 'y', 'interesse', datetime('now', '-2 hours')),"
      "(1, 'x', 'c', 'z', 'preco', strftime('%Y-%m-%dT%H:%M:%f', 'now', 'localtime', '-3 hours'))");
  sql("INSERT INTO pipeline_events (lead_id, from_stage, to_stage, created_at) VALUES (2, 'novo', 'ganho', datetime('now', '-2 days'))");
  auto r = run({"relatorio", "semana"}, {{"EMPRESA_NOME", "Loja Teste"}});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string b = body(r);
  EXPECT_EQ(b.substr(0, b.find('\n')), "# Relatório Semanal (7d) — Loja Teste");
  const std::string summary = b.substr(b.find("\n## Resumo"));
  // Leads 1 and 2 fall inside the week. Three replies to two messages sent give 150.0%, and one
  // sale gives 3,500. The current pipeline is not limited to the week: it counts all four leads,
  // three in novo and one in ganho.
  EXPECT_EQ(summary,
            "\n## Resumo\n| Métrica | Valor |\n|---------|-------|\n| Leads novos | 2 |\n| Disparos enviados | 2 |\n"
            "| Respostas recebidas | 3 |\n| Taxa de resposta | 150.0% |\n| Ganhos no período | 1 |\n"
            "| Receita estimada | R$ 3,500 |\n| Opt-outs | 0 |\n\n## Intenções das Respostas\n- **interesse**: 2\n"
            "- **preco**: 1\n\n## Pipeline Atual\n- **novo**: 3\n- **ganho**: 1\n");

  for (auto args : {std::vector<std::string>{"relatorio", "semana", "salvar"}, {"relatorio", "salvar", "semana"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("[relatorio] salvo em logs/relatorio_"), std::string::npos) << r.out;
  }
  std::vector<std::string> saved;
  for (const auto& e : fs::directory_iterator(dir.file("logs"))) saved.push_back(ts::read_file(e.path().string()));
  ASSERT_EQ(saved.size(), 2u);  // the second save of the minute keeps the first
  // These runs set no EMPRESA_NOME, so the title shows the default name; it is weekly in both
  // files, whichever way round the arguments came.
  for (const auto& s : saved) EXPECT_EQ(s.substr(0, s.find('\n')), "# Relatório Semanal (7d) — Morvi Digital Studio");
}

// Goes from all green to one yellow to all red on the same fixture. The output is compared whole,
// without body, because this command prints no start-up line.
TEST_F(TerminalReports, HealthCheckLinesAndScore) {
  gw.reply("GET", "/", fakes::json(R"({"status":200})"));
  gw.reply("GET", "/instance/fetchInstances", fakes::json(R"([{"instance":{"instanceName":"loja","connectionStatus":"open"}}])"));
  gw.reply("GET", "/webhook/find/loja", fakes::json(R"({"url":"http://crm/webhook"})"));
  auto r = run({"health_check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n=== HEALTH CHECK ===\n\n"
                   "  🟢 Evolution API    online  (" + gw.base_url() + ")\n"
                   "  🟢 WhatsApp         conectado (loja)\n"
                   "  🟢 Banco SQLite     ok  (0 leads)\n"
                   "  🟢 Webhook          configurado (http://crm/webhook)\n"
                   "\n  Score: 4/4 ✅ tudo OK\n\n");

  // Replaces the earlier reply for this route, so only the webhook check changes and the score
  // drops from 4 to 3.
  gw.reply("GET", "/webhook/find/loja", fakes::json("null"));
  r = run({"health_check"});
  EXPECT_EQ(r.status, 0);  // yellow is not red
  EXPECT_NE(r.out.find("  🟡 Webhook          não configurado\n     Execute: brenvo inbox serve\n"), std::string::npos);
  EXPECT_NE(r.out.find("Score: 3/4 ⚠️  verificar itens acima"), std::string::npos);

  // The gateway down and the database missing: every check still runs, nothing is created.
  const std::string base = gw.base_url();
  gw.stop();
  // Not even the folder of this path exists; the last check of the test makes sure that a failed
  // check does not create it.
  r = run({"health_check"}, {{"DB_PATH", dir.file("nao/existe.db")}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("  🔴 Evolution API    OFFLINE → "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  🔴 WhatsApp         DESCONECTADO → escaneie o QR Code\n     Acesse: " + base + "/manager\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("  🔴 Banco SQLite     ERRO → "), std::string::npos);
  EXPECT_NE(r.out.find("Score: 0/4"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.file("nao")));
}

// Six messages, of which one is already handled, go through the batch in the order they were
// received. A second run must pick up only what failed in the first.
TEST_F(TerminalReports, TheIntentBatchAppliesEachMessageOnce) {
  sql("INSERT INTO leads (id, phone, status) VALUES (1, '5511900000001', 'novo'), (2, '5511900000002', 'novo'),"
      " (3, '5511900000003', 'novo')");
  // The ids printed as msg#1 to msg#6 follow the order of these rows. The last one names lead 99,
  // which does not exist; SQLite checks foreign keys only on connections that turn them on.
  sql("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at, handled) VALUES "
      "(1, 'a', 'm1', 'quero contratar', '2027-01-01 10:00:00', 0), (2, 'b', 'm2', 'sair', '2027-01-01 10:01:00', 0),"
      "(3, 'c', 'm3', 'vamos marcar uma call?', '2027-01-01 10:02:00', 0), (3, 'c', 'm4', 'ok', '2027-01-01 10:03:00', 1),"
      // After the opt-out its contact stays out; a row whose action fails is left for later.
      "(2, 'b', 'm5', 'quero comprar', '2027-01-01 10:04:00', 0), (99, 'z', 'm6', 'quero', '2027-01-01 10:05:00', 0)");
  auto r = run({"intent", "--batch"}, {{"CALENDLY_URL", "https://agenda.exemplo/ana"}});
  // One failed message neither stops the batch nor changes the exit status.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(body(r), "[intent] processando 5 mensagens...\n"
                     "  msg#1 | interessado        | movido para SQL + tag quente\n"
                     "  msg#2 | opt_out            | opt_out aplicado\n"
                     "  msg#3 | agendamento        | state=aguardando_reuniao | enviar: https://agenda.exemplo/ana\n"
                     "  msg#5 | interessado        | opt_out mantido (intent=interessado)\n"
                     "  msg#6 | erro: lead 99 não encontrado\n");
  SQLite::Database d(db, SQLite::OPEN_READONLY);
  // Gives an empty string when no row matches. The statement ends with each call, so the next call
  // sees what the program has written in between.
  auto one = [&](const std::string& q) {
    SQLite::Statement s(d, q);
    return s.executeStep() ? s.getColumn(0).getString() : std::string();
  };
  EXPECT_EQ(one("SELECT status || ':' || tag FROM leads WHERE id = 1"), "sql:quente");
  EXPECT_EQ(one("SELECT status || ':' || opt_out || ':' || tag FROM leads WHERE id = 2"), "perdido:1:opt_out");
  EXPECT_EQ(one("SELECT state FROM conversations WHERE lead_id = 3"), "aguardando_reuniao");
  // Only lead 1's move to SQL is recorded as an event; the opt-out puts lead 2 in perdido without
  // one.
  EXPECT_EQ(one("SELECT COUNT(*) FROM pipeline_events"), "1");
  // The failed message keeps no intent and stays unhandled, which is why the next run takes it up
  // again.
  EXPECT_EQ(one("SELECT COALESCE(intent, '') || ':' || handled FROM inbox WHERE id = 6"), ":0");
  r = run({"intent", "--batch"});
  EXPECT_EQ(body(r), "[intent] processando 1 mensagens...\n  msg#6 | erro: lead 99 não encontrado\n");
  // Still one event, so lead 1's move was not applied a second time.
  EXPECT_EQ(one("SELECT COUNT(*) FROM pipeline_events"), "1");
}

}  // namespace
