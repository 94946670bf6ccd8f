// `brenvo disparo`, `extrair_leads` and `followup` as an operator runs them: a temporary
// database and working folder, and a stand-in gateway that records every request.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_server.h"
#include "support/support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* k_groups = R"([
  {"id": "111@g.us", "subject": "Clientes VIP", "size": 3},
  {"id": "222@g.us", "subject": "Feira", "size": 2}])";

class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    gw.reply("POST", "/message/sendText/loja", fakes::json(R"({"key":{"id":"M1"}})"));
    gw.reply("POST", "/chat/whatsappNumbers/loja", fakes::json("[]"));
    gw.reply("GET", "/group/fetchAllGroups/loja", fakes::json(k_groups));
    ASSERT_EQ(run({"db"}).status, 0);
  }

  ts::Env env() const {
    return {{"DB_PATH", db}, {"HOME", dir.path}, {"EVOLUTION_URL", gw.base_url()}, {"EVOLUTION_APIKEY", "chave-1"},
            {"INSTANCE", "loja"}, {"BRENVO_TIMER_SCALE", "1000"}};
  }
  // Runs the tool with the temporary folder as its working folder.
  ts::RunResult run(std::vector<std::string> args) {
    std::vector<std::string> full{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path, ts::exe()};
    full.insert(full.end(), args.begin(), args.end());
    return ts::run(full, env());
  }
  void sql(const std::string& q) {
    SQLite::Database d(db, SQLite::OPEN_READWRITE);
    d.setBusyTimeout(5000);
    d.exec(q);
  }
  std::string scalar(const std::string& q) {
    SQLite::Database d(db, SQLite::OPEN_READONLY);
    SQLite::Statement s(d, q);
    if (!s.executeStep() || s.getColumn(0).isNull()) return "";
    return s.getColumn(0).getString();
  }
  std::vector<json> sends() {
    std::vector<json> out;
    for (const auto& r : gw.requests("POST", "/message/sendText/loja")) out.push_back(json::parse(r.body));
    return out;
  }

  ts::TempDir dir;
  std::string db = dir.file("data.db");
  fakes::FakeServer gw;
};

TEST_F(Tools, ListSendFillsEachRowWaitsAndSkipsRepeatsAndOptOuts) {
  sql("INSERT INTO leads (phone, name, opt_out) VALUES ('5521988887777', 'Saiu', 1)");
  ts::write_file(dir.file("l.csv"),
                 "phone,nome,cidade\n"
                 "11 98765-4321,Maria Silva,Niterói\n"
                 "5511 8765-4321,Maria de novo,x\n"  // the same person in the other spelling
                 "123,curto,y\n"
                 "\"21999990102\",\"João, o \"\"Bom\"\"\",\"Rio\nde Janeiro\"\n"
                 "552188887777,Optou por sair,z\n"
                 "21977776666,,\n");
  auto r = run({"disparo", "x1-lista", "l.csv", "Oi {{first_name}} de {{cidade}} {{nada}}", "--sim"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto s = sends();
  ASSERT_EQ(s.size(), 3u) << r.out;
  EXPECT_EQ(s[0]["number"], "5511987654321");
  EXPECT_EQ(s[0]["text"], "Oi Maria de Niterói {{nada}}");
  EXPECT_EQ(s[1]["text"], "Oi João, de Rio\nde Janeiro {{nada}}");
  EXPECT_EQ(s[2]["text"], "Oi 5521977776666 de  {{nada}}");  // no name: the number
  EXPECT_EQ(gw.requests()[0].header("apikey"), "chave-1");
  EXPECT_NE(r.out.find("[x1] 6 contatos | preview=False\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  PULADO | 551187654321 | repetido\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  PULADO | 552188887777 | opt-out\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n[x1] resultado: 3 OK | 0 ERRO | 2 PULADO\n"), std::string::npos) << r.out;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches"), "0");  // the list send records no touch

  gw.clear();
  r = run({"disparo", "preview", "l.csv", "Oi {{first_name}}"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(gw.requests("POST", "/message/sendText/loja").size(), 0u);
  EXPECT_NE(r.out.find("  → 5511987654321: Oi Maria\n"), std::string::npos) << r.out;
}

TEST_F(Tools, BadFilesSayWhatIsWrongAndSendNothing) {
  ts::write_file(dir.file("bom.csv"), "\xEF\xBB\xBFphone,nome\n11987654321,Ana\n");
  ts::write_file(dir.file("aberta.csv"), "phone,nome\n11987654321,\"Ana\n");
  ts::write_file(dir.file("latin1.csv"), "phone,nome\n11987654321,Jos\xE9\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {{"disparo", "x1-lista", "nada.csv", "Oi"}, 1, "[x1] arquivo não encontrado: nada.csv"},
      {{"disparo", "x1-lista", "bom.csv", "Oi"}, 1, "nenhuma coluna de número"},
      {{"disparo", "x1-lista", "aberta.csv", "Oi"}, 1, "aspas"},
      {{"disparo", "x1-lista", "latin1.csv", "Oi"}, 1, "linha 2: o texto não está em UTF-8"},
      {{"disparo", "x1-lista", "bom.csv"}, 2, "precisa de ARQUIVO.csv e TEXTO"},
      {{"disparo", "x1", "abc", "Oi"}, 2, "número inválido: abc"},
      {{"disparo", "enviar"}, 2, "comando desconhecido: enviar"},
      {{"extrair_leads", "importar", "nada.csv"}, 1, "[importar] arquivo não encontrado: nada.csv"},
      {{"followup", "agendar", "abc"}, 2, "LEAD_ID inválido: abc"},
      {{"followup", "agendar", "99"}, 1, "[followup] lead#99 não encontrado"},
      {{"followup", "agendar", "1", "nenhuma"}, 2, "cadência 'nenhuma' não existe. Use: followup_padrao, recuperacao_carrinho, pos_proposta, reativacao"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << (c.args.size() > 2 ? c.args[2] : "") << ": " << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << c.args[1] << ": " << r.out << r.err;
  }
  EXPECT_EQ(gw.requests("POST", "/message/sendText/loja").size(), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM followup_jobs"), "0");
  // --help needs no database and no gateway.
  auto help = ts::run({ts::exe(), "followup", "--help"}, {{"DB_PATH", dir.file("nao-criar.db")}});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Uso: brenvo followup"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.file("nao-criar.db")));
}

TEST_F(Tools, SingleSendFillsFromTheLeadInEitherSpellingAndRefusesOptOuts) {
  sql("INSERT INTO leads (id, phone, name, first_name, custom_fields) VALUES (7, '5511987654321', 'Ana', 'Ana', '{\"plano\": \"ouro\"}')");
  sql("INSERT INTO leads (id, phone, name, opt_out) VALUES (8, '5521988887777', 'Bia', 1)");
  auto r = run({"disparo", "x1", "551187654321", "Oi {{first_name}}, plano {{plano}}"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find("[x1]")), "[x1] enviado\n");
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0]["text"], "Oi Ana, plano ouro");
  EXPECT_EQ(scalar("SELECT lead_id || ':' || content FROM touches"), "7:Oi Ana, plano ouro");

  r = run({"disparo", "x1", "552188887777", "Oi"});  // Bia, in the other spelling
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[x1] ERRO"), std::string::npos);
  EXPECT_NE(r.err.find("opt-out"), std::string::npos);
  EXPECT_EQ(sends().size(), 1u);

  gw.reply("POST", "/message/sendText/loja", fakes::json(R"({"error":"Not Found"})", 404));
  r = run({"disparo", "x1", "5531999990000", "Oi {{first_name}}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("recusou"), std::string::npos) << r.err;
  EXPECT_EQ(sends().back()["text"], "Oi 5531999990000");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches"), "1");
}

TEST_F(Tools, GroupsBroadcastAndExtraction) {
  auto r = run({"disparo", "grupos"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(std::string("JID") + std::string(43, ' ') + "Nome" + std::string(37, ' ') + "Participantes\n" +
                       std::string(100, '-')),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nTotal: 2 grupos\n\n"), std::string::npos);

  r = run({"disparo", "broadcast", "Promoção!", "222@g.us", "--sim"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0], json({{"number", "222@g.us"}, {"text", "Promoção!"}, {"mentionEveryOne", true}}));
  EXPECT_NE(r.out.find("  OK | Feira" + std::string(35, ' ') + " | delay="), std::string::npos) << r.out;
  EXPECT_EQ(scalar("SELECT (lead_id IS NULL) || ':' || substr(campaign_id, 1, 10) FROM touches"), "1:broadcast_");
  r = run({"disparo", "broadcast", "Oi", "999@g.us"});
  EXPECT_NE(r.out.find("[disparo] nenhum grupo encontrado"), std::string::npos);

  sql("INSERT INTO leads (phone, name) VALUES ('5511987654321', 'Já era lead')");
  gw.reply("GET", "/group/findParticipants/loja", fakes::json(R"({"data": {"participants": [
      {"id": "551187654321@s.whatsapp.net"}, {"id": "5521933334444@s.whatsapp.net"},
      {"id": "552133335555@s.whatsapp.net"}, {"id": "123456789012345@lid"}, {"jid": "55119@s.whatsapp.net"}]}})"));
  r = run({"extrair_leads", "extrair", "111@g.us"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[extrair] 3 leads extraídos | 2 novos no banco | CSV: logs/leads_"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("1 membros com identificador oculto"), std::string::npos) << r.err;
  EXPECT_EQ(scalar("SELECT group_concat(phone, ',') FROM (SELECT phone FROM leads ORDER BY id)"),
            "5511987654321,5521933334444,552133335555");
  EXPECT_EQ(scalar("SELECT source || '|' || source_id FROM leads WHERE phone = '5521933334444'"), "Clientes VIP|111@g.us");
  // A second run in the same minute keeps the first file.
  r = run({"extrair_leads", "extrair", "111@g.us"});
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.file("logs"))) files += e.path().extension() == ".csv";
  EXPECT_EQ(files, 2u) << r.out;

  gw.reply("GET", "/group/fetchAllGroups/loja", fakes::json(R"({"error":"Unauthorized"})", 401));
  for (auto args : {std::vector<std::string>{"disparo", "grupos"}, {"disparo", "broadcast", "Oi"},
                    {"extrair_leads", "extrair"}, {"extrair_leads", "grupos"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 1) << args[0] << " " << args[1];
    EXPECT_NE(r.err.find("não foi possível listar os grupos: HTTP 401"), std::string::npos) << r.err;
  }
}

TEST_F(Tools, ImportChecksTheWholeFileFirstAndCreatesEachPersonOnce) {
  sql("INSERT INTO leads (phone, name) VALUES ('5511987654321', 'Existente')");
  ts::write_file(dir.file("ok.csv"),
                 "telefone,name,tag,cor_favorita\n"
                 "11 8765-4321,Outra grafia,x,azul\n"  // 12 digits: the existing lead's other spelling
                 "21999990000,Novo,vip,verde\n"
                 "(21) 99999-0000,Repetido,,\n"
                 "12,curto,,\n");
  auto r = run({"extrair_leads", "importar", "ok.csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[importar] 4 linhas lidas | 1 leads novos adicionados"), std::string::npos) << r.out;
  EXPECT_EQ(scalar("SELECT name || '|' || tag || '|' || source FROM leads WHERE phone = '5521999990000'"),
            "Novo|vip|csv_importado");
  EXPECT_EQ(scalar("SELECT name FROM leads WHERE phone = '5511987654321'"), "Existente");

  std::string big = "phone,name\n";
  for (int i = 0; i < 700; ++i) big += "55319" + std::to_string(10000000 + i) + ",N" + std::to_string(i) + "\n";
  big += "5531900000000,\"sem fim\n";
  ts::write_file(dir.file("ruim.csv"), big);
  r = run({"extrair_leads", "importar", "ruim.csv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("linha 702"), std::string::npos) << r.err;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM leads"), "2");

  // Whole batches only, and the first number again in its other spelling in a later batch.
  big = "phone,name\n";
  for (int i = 0; i < 600; ++i) big += "55319" + std::to_string(10000000 + i) + ",N" + std::to_string(i) + "\n";
  big += "553110000000,de novo\n";
  ts::write_file(dir.file("lotes.csv"), big);
  r = run({"extrair_leads", "importar", "lotes.csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[importar] 601 linhas lidas | 600 leads novos adicionados"), std::string::npos) << r.out;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM leads"), "602");
}

TEST_F(Tools, FollowupSendsEachDueJobOnceAndKeepsClosedLeadsPending) {
  sql("INSERT INTO leads (id, phone, name, first_name) VALUES (1, '5511987654321', 'Ana Souza', 'Ana'), "
      "(2, '5521999990000', 'Caio', 'Caio')");
  ASSERT_EQ(run({"followup", "agendar", "1", "pos_proposta"}).status, 0);
  auto r = run({"followup", "agendar", "1", "pos_proposta"});  // replaces the first plan
  EXPECT_NE(r.out.find("[followup] 5 toques agendados para lead#1 — cadência: pos_proposta"), std::string::npos);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM followup_jobs WHERE done = 0"), "5");
  // Day offsets from the moment of scheduling: the first touch of this cadence is a day later.
  EXPECT_EQ(scalar("SELECT CAST(round((julianday(max(scheduled_at)) - julianday(min(scheduled_at)))) AS INTEGER) "
                   "FROM followup_jobs WHERE done = 0"),
            "29");
  r = run({"followup", "rodar"});
  EXPECT_NE(r.out.find("[followup] nenhum job vencido"), std::string::npos) << r.out;
  ASSERT_EQ(run({"followup", "agendar", "2"}).status, 0);

  // Make two touches due; the lead that is won keeps its job pending.
  sql("UPDATE followup_jobs SET scheduled_at = '2020-01-01T10:00:00.000000' WHERE step = 0");
  sql("UPDATE leads SET status = 'ganho' WHERE id = 2");
  r = run({"followup", "rodar"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("  OK | lead#1 (Ana Souza) | pos_proposta step 1/5"), std::string::npos) << r.out;
  ASSERT_EQ(sends().size(), 1u);
  EXPECT_EQ(sends()[0]["text"],
            "Ana, conseguiu analisar a proposta que enviei? Fico à disposição para tirar qualquer dúvida!");
  EXPECT_EQ(scalar("SELECT campaign_id FROM touches WHERE lead_id = 1"), "followup_pos_proposta");
  EXPECT_EQ(scalar("SELECT done FROM followup_jobs WHERE lead_id = 2 AND step = 0"), "0");

  // A failed touch is not tried again; two runs at once send each job once.
  sql("UPDATE leads SET status = 'novo' WHERE id = 2");
  gw.reply("POST", "/message/sendText/loja", fakes::json(R"({"error":"offline"})", 500));
  r = run({"followup", "rodar"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("  ERRO | lead#2 | "), std::string::npos) << r.out;
  EXPECT_EQ(run({"followup", "rodar"}).out.find("ERRO"), std::string::npos);

  gw.reply("POST", "/message/sendText/loja", fakes::json(R"({"key":{"id":"M2"}})"));
  sql("UPDATE followup_jobs SET scheduled_at = '2020-01-01T10:00:00.000000' WHERE done = 0");
  gw.clear();
  std::vector<std::thread> runs;
  for (int i = 0; i < 3; ++i) runs.emplace_back([&] { run({"followup", "rodar"}); });
  for (auto& t : runs) t.join();
  EXPECT_EQ(sends().size(), 8u);  // 4 left of lead 1, 4 of lead 2
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM followup_jobs WHERE done = 0"), "0");

  r = run({"followup", "listar"});
  EXPECT_NE(r.out.find("[followup] nenhum job pendente"), std::string::npos) << r.out;
}

TEST_F(Tools, AnInterruptedListStopsBetweenSendsAndResumesWhereItStopped) {
  std::string csv = "phone,nome\n";
  for (int i = 0; i < 5; ++i) csv += "5511987650" + std::to_string(100 + i) + ",Pessoa" + std::to_string(i) + "\n";
  ts::write_file(dir.file("l.csv"), csv);
  // The real waits (45 s and more): the interrupt comes during the first one.
  ts::Env e = env();
  e["BRENVO_TIMER_SCALE"] = "1";
  std::vector<std::string> args{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.path, ts::exe(), "disparo", "x1-lista", "l.csv", "Oi", "--sim"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** p = environ; *p; ++p)
    if (std::string(*p).rfind("PATH=", 0) == 0) env_text.push_back(*p);
  for (const auto& [k, v] : e) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, dir.file("out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, dir.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_TRUE(gw.wait_for("POST", "/message/sendText/loja", 1, std::chrono::seconds(60)));
  // The line of the first send is printed before the wait begins.
  for (int i = 0; i < 2000 && ts::read_file(dir.file("out.txt")).find("  OK |") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(pid, SIGINT);
  int st = 0;
  ::waitpid(pid, &st, 0);
  const std::string out = ts::read_file(dir.file("out.txt"));
  EXPECT_EQ(WEXITSTATUS(st), 1) << out;
  EXPECT_EQ(sends().size(), 1u);
  EXPECT_NE(out.find("[x1] resultado: 1 OK | 0 ERRO"), std::string::npos) << out;
  EXPECT_NE(out.find("rode de novo com --desde 2"), std::string::npos) << out;

  auto r = run({"disparo", "x1-lista", "l.csv", "Oi", "--desde", "2", "--sim"});
  EXPECT_EQ(r.status, 0) << r.out;
  auto s = sends();
  ASSERT_EQ(s.size(), 5u);
  std::set<std::string> numbers;
  for (const auto& m : s) numbers.insert(m["number"].get<std::string>());
  EXPECT_EQ(numbers.size(), 5u);
}

}  // namespace
