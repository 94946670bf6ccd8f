// The clone page's learning side through the real server: the history import against a
// stand-in gateway (its answer shapes, the pairing walk, the duplicate rule, the number's
// scope, two imports at once), the persona analysis against stand-in providers, the
// statistics and the log browser.
#include <map>
#include <thread>

#include "integration/clone_fixture.h"

namespace {

using clone_test::CloneApp;
using nlohmann::json;

// One gateway record of a chat.
json rec(const std::string& jid, const std::string& id, const std::string& text, bool from_me, const json& ts) {
  json r = {{"key", {{"remoteJid", jid}, {"fromMe", from_me}, {"id", id}}},
            {"message", {{"conversation", text}}},
            {"messageType", "conversation"}};
  // A null ts leaves the time field out of the record. The parameter is json rather than a number
  // so that a test can send the time as text too, as M4 does with "1700000400".
  if (!ts.is_null()) r["messageTimestamp"] = ts;
  return r;
}

// Holds a small gateway in two members: chats is what the chat list answers, histories what each
// chat's message query answers. The handlers read both when a request arrives, so a test may fill
// or replace them after SetUp and before it calls import().
class CloneLearning : public CloneApp {
 protected:
  void SetUp() override {
    CloneApp::SetUp();
    exec("DELETE FROM clone_activity");
    chats = json::array();
    histories.clear();
    gateway->on("POST", "/chat/findChats/*", [this](const fakes::Recorded&) { return fakes::json(chats_answer().dump()); });
    // The records are chosen by the remoteJid inside the request's where filter, so the answer
    // depends on the address the import really asked for and not on the order of its requests.
    gateway->on("POST", "/chat/findMessages/*", [this](const fakes::Recorded& r) {
      const json body = json::parse(r.body, nullptr, false);
      const std::string jid = body["where"]["key"]["remoteJid"].get<std::string>();
      auto it = histories.find(jid);
      // An address that was listed without a history answers 500, which is how a test makes one
      // chat's query fail. An empty array stored by chat() is different: it answers 200 with total
      // 0.
      if (it == histories.end()) return fakes::json(R"({"error":"falhou"})", 500);
      return fakes::json(json({{"messages", {{"total", it->second.size()}, {"records", it->second}}}}).dump());
    });
  }
  // Called through the virtual function on each request, so a derived fixture can put any JSON in
  // place of the plain list.
  virtual json chats_answer() { return chats; }

  // A contact chat with its records, listed in the gateway's order.
  void chat(const std::string& jid, json records, json extra = json::object()) {
    // The extra fields are merged at the top level of the chat's entry, beside remoteJid. That is
    // where lastMessage goes for a hidden address.
    json c = {{"remoteJid", jid}};
    c.update(extra);
    chats.push_back(c);
    histories[jid] = std::move(records);
  }

  // Imports into project 1 in each test. The CSRF token comes from the same client that posts, so
  // two clients can import at once, each with its own session.
  ts::Reply import(ts::Client& c, const json& body) {
    return c.post_json("/api/projects/1/clone/import-history", body.dump(), {{"X-CSRFToken", c.csrf()}});
  }
  std::vector<std::string> asked_chats() {
    std::vector<std::string> out;
    for (const auto& r : gateway->requests("POST", "/chat/findMessages/*"))
      out.push_back(json::parse(r.body)["where"]["key"]["remoteJid"].get<std::string>());
    return out;
  }
  std::string log_rows() {
    auto d = db();
    // COALESCE turns a reply without a question into the visible word <null>, so that it can't be
    // mistaken for an empty text. Ordering by id gives the rows in the order they were stored.
    SQLite::Statement q(d,
                        "SELECT contact_phone, COALESCE(message_in, '<null>'), message_out, generated_by FROM clone_message_log"
                        " ORDER BY id");
    std::string out;
    while (q.executeStep())
      out += q.getColumn(0).getString() + "|" + q.getColumn(1).getString() + "|" + q.getColumn(2).getString() + "|" +
             q.getColumn(3).getString() + "\n";
    return out;
  }

  json chats = json::array();
  // Keyed by the address the gateway lists, which for a hidden contact is the @lid one and not the
  // phone the rows are stored under.
  std::map<std::string, json> histories;
};

// Sorted by time, the first chat reads M0, M1, M2, M3, M4. M3 takes the contact's latest text, M2,
// and uses it up; M4 follows with no new question in between, so it is stored with a null
// message_in. M1 is passed over because M2 came after it and before the reply.
TEST_F(CloneLearning, TheImportPairsEachReplyWithTheContactsTextBeforeItAndStoresItOnce) {
  const std::string maria = "5562991125523@s.whatsapp.net";
  // Out of order on purpose: the walk goes by time.
  chat(maria, json::array({rec(maria, "M3", "tenho sim, às 10h", true, 1700000300),
                           rec(maria, "M1", "oi", false, 1700000100),
                           rec(maria, "M4", "pode ser?", true, "1700000400"),
                           rec(maria, "M2", "tem horário amanhã?", false, 1700000200),
                           rec(maria, "M0", "", false, 1700000000)}));
  chats.push_back({{"remoteJid", "120363000000000@g.us"}});  // a group: never read
  // This chat has a history with a reply in it, so a request for it would succeed and add to the
  // counts. Its absence from asked_chats() therefore comes from the address alone.
  chat("1234567@s.whatsapp.net", json::array({rec("1234567@s.whatsapp.net", "S1", "olá", true, 1)}));
  // A hidden address: read under it, stored under the phone its last message names.
  chat("99887766554433@lid",
       json::array({rec("99887766554433@lid", "L1", "qual o preço?", false, 1),
                    rec("99887766554433@lid", "L2", "📷 Imagem", false, 2),
                    rec("99887766554433@lid", "L3", "R$ 90", true, 3),
                    rec("99887766554433@lid", "L4", "pode ser?", true, 4)}),  // already held: once
       {{"lastMessage", {{"key", {{"remoteJidAlt", "5511988887777@s.whatsapp.net"}}}}}});
  chats.push_back({{"remoteJid", "5562911112222@s.whatsapp.net"}});  // its query fails: skipped

  auto ana = signed_in("ana@loja.com");
  // The blanks around the instance name must be trimmed for the project's number to be recognised.
  // With analyze false the model isn't needed and analysis comes back null.
  auto r = import(ana, {{"instance_name", " loja "}, {"analyze", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The replies found are M3, M4, L3 and L4, which makes 4. L4 repeats the text of M4, so 3 are
  // stored. Five chats were listed and 4 count as processed, one more than the three whose
  // messages were asked for.
  EXPECT_EQ(json::parse(r.body), json({{"ok", true}, {"chats_processed", 4}, {"messages_found", 4}, {"imported", 3},
                                       {"analysis", nullptr}}));
  EXPECT_EQ(asked_chats(), (std::vector<std::string>{maria, "99887766554433@lid", "5562911112222@s.whatsapp.net"}))
      << "no group, no 7-digit address";
  // The duplicate rule goes by the reply's text across contacts: "pode ser?" stays under the first
  // phone and is not stored again for the second. The picture's placeholder text counts as a
  // question like any other.
  EXPECT_EQ(log_rows(),
            "5562991125523|tem horário amanhã?|tenho sim, às 10h|human\n"
            "5562991125523|<null>|pode ser?|human\n"
            "5511988887777|📷 Imagem|R$ 90|human\n");

  // The same history again adds nothing.
  r = import(ana, {{"instance_name", "loja"}, {"analyze", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Found is counted before the duplicate check and imported after it, so a repeated import still
  // finds 4 and stores 0.
  EXPECT_EQ(json::parse(r.body)["messages_found"], 4);
  EXPECT_EQ(json::parse(r.body)["imported"], 0);
}

// The gateway's shapes of the chat list and of a chat's messages.
class ImportShapes : public CloneLearning {
 protected:
  json chats_answer() override { return chat_shape; }
  json chat_shape;
};

// The same question and reply are wrapped in each shape, so one stored row means that the chat
// list and the records were both found. Rows that expect 0 still give a records answer that could
// be imported, so the result hangs on the chat list alone.
TEST_F(ImportShapes, EveryShapeOfTheGatewaysAnswersIsRead) {
  const std::string jid = "5562991125523@s.whatsapp.net";
  const json records = json::array({rec(jid, "A", "quanto custa?", false, 1), rec(jid, "B", "R$ 50", true, 2)});
  const json listed = json::array({{{"id", jid}}});  // the address under `id`
  struct Row {
    const char* name;
    json chats_answer;
    int chats_status;
    json messages_answer;
    // The status and count expected of the import route, as against chats_status, which is what
    // the gateway answers. The error text is compared just for rows that don't expect 200.
    int status;  // expected
    int imported;
    std::string error;
  };
  // The route answers 500 whenever the list can't be used, while the gateway's own status goes
  // into the text: a refusal with 401 gives "HTTP 401", and a 200 whose chats is a string gives
  // "HTTP 200". An object with no list at all is different and passes as an empty history with
  // status 200.
  const std::vector<Row> rows = {
      {"a plain list and a list of records", listed, 200, records, 200, 1, ""},
      {"chats, and messages.records", {{"chats", listed}}, 200, {{"messages", {{"records", records}}}}, 200, 1, ""},
      {"records, and messages.messages", {{"records", listed}}, 200, {{"messages", {{"messages", records}}}}, 200, 1, ""},
      {"an empty chats passes to records; messages as a list", {{"chats", json::array()}, {"records", listed}}, 200,
       {{"messages", records}}, 200, 1, ""},
      {"records at the top of the messages answer", listed, 200, {{"records", records}}, 200, 1, ""},
      {"an object without a list is no chat", {{"total", 0}}, 200, records, 200, 0, ""},
      {"chats that are not a list", {{"chats", "muitos"}}, 200, records, 500, 0, "Erro ao buscar conversas (HTTP 200)"},
      {"the gateway refuses", {{"error", "Unauthorized"}}, 401, records, 500, 0, "Erro ao buscar conversas (HTTP 401)"},
  };
  auto ana = signed_in("ana@loja.com");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row offers the same reply, so one left in the log by the row before would be taken as a
    // duplicate and imported would be 0 instead of 1.
    exec("DELETE FROM clone_message_log");
    // These handlers take the place of the ones from SetUp, so chats and histories play no part
    // here. They refer to the current row, whose vector outlives the requests made in the loop.
    gateway->on("POST", "/chat/findChats/*",
                [&](const fakes::Recorded&) { return fakes::json(row.chats_answer.dump(), row.chats_status); });
    gateway->on("POST", "/chat/findMessages/*", [&](const fakes::Recorded&) { return fakes::json(row.messages_answer.dump()); });
    auto r = import(ana, {{"instance_name", "loja"}, {"analyze", false}});
    EXPECT_EQ(r.status, row.status) << r.body;
    if (row.status == 200) EXPECT_EQ(json::parse(r.body)["imported"], row.imported);
    else EXPECT_EQ(json::parse(r.body), json({{"error", row.error}}));
  }
  // An unreachable gateway is 500 too.
  core::set_runtime_env("EVOLUTION_URL", "http://127.0.0.1:" + std::to_string(ts::free_port()));
  auto r = import(ana, {{"instance_name", "loja"}});
  core::set_runtime_env("EVOLUTION_URL", gateway->base_url());
  EXPECT_EQ(r.status, 500);
  // With no HTTP answer there is no gateway status to name, and the text carries 500 in its place.
  EXPECT_EQ(json::parse(r.body)["error"], "Erro ao buscar conversas (HTTP 500)");
}

TEST_F(CloneLearning, OnlyANumberOfTheProjectIsImportedAndBadFieldsAreNamed) {
  // Builds a number that exists and is linked, but to a project of another company. It differs in
  // that from "solta", which has no link, though both must get the same 403 and the same words.
  exec("INSERT INTO companies (id, name, email, status) VALUES (2, 'Outra', 'outra@x', 'active')");
  exec("INSERT INTO crm_projects (id, name, company_id) VALUES (3, 'Deles', 2)");
  exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (3, 'deles')");
  auto ana = signed_in("ana@loja.com");
  struct Row {
    json body;
    int status;
    std::string error;
  };
  // Numeric text is accepted for max_chats, as the end of this test shows, so "muitos" fails for
  // its content. A list and a boolean fail for their type: true must not pass as 1, nor [5] as 5.
  const std::vector<Row> rows = {
      {{{"instance_name", "deles"}}, 403, "sem acesso a esta instância"},    // another company's number
      {{{"instance_name", "suporte"}}, 403, "sem acesso a esta instância"},  // another project's
      {{{"instance_name", "solta"}}, 403, "sem acesso a esta instância"},    // linked nowhere
      {{{"instance_name", "  "}}, 400, "instance_name obrigatório"},
      {json::object(), 400, "instance_name obrigatório"},
      {{{"instance_name", "loja"}, {"max_chats", "muitos"}}, 400, "max_chats inválido: use um número inteiro."},
      {{{"instance_name", "loja"}, {"max_chats", json::array({5})}}, 400, "max_chats inválido: use um número inteiro."},
      {{{"instance_name", "loja"}, {"max_chats", true}}, 400, "max_chats inválido: use um número inteiro."},
  };
  for (const auto& row : rows) {
    auto r = import(ana, row.body);
    EXPECT_EQ(r.status, row.status) << row.body;
    EXPECT_EQ(json::parse(r.body), json({{"error", row.error}})) << row.body;
  }
  // The checks on fields and access must come before any gateway call. Were the chat list fetched
  // first, the answers above could still be right and this count would not be 0.
  EXPECT_EQ(gateway->count(), 0u) << "nothing was asked of the gateway";
  exec("DELETE FROM companies WHERE id = 2; DELETE FROM crm_project_instances WHERE project_id = 3;"
       " DELETE FROM crm_projects WHERE id = 3");

  // A member is no administrator.
  auto beto = signed_in("beto@loja.com");
  EXPECT_EQ(import(beto, {{"instance_name", "loja"}}).status, 403);

  // max_chats is held at 60; numeric text is read.
  for (int i = 0; i < 70; ++i) chat("55629900000" + std::to_string(10 + i) + "@s.whatsapp.net", json::array());
  // Seventy chats are listed and 100 asked for, so neither number limits the result: the 60 comes
  // from the cap. Their histories are empty, which still counts a chat as processed.
  auto r = import(ana, {{"instance_name", "loja"}, {"max_chats", 100}, {"analyze", false}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["chats_processed"], 60);
  EXPECT_EQ(asked_chats().size(), 60u);
  r = import(ana, {{"instance_name", "loja"}, {"max_chats", "3"}, {"analyze", false}});
  // Here asked_chats() would also hold the 60 requests of the import before, so the count is taken
  // from this import's own answer.
  EXPECT_EQ(json::parse(r.body)["chats_processed"], 3);
}

// Both imports work on the same twenty chats at the same time. A duplicate check that is separate
// from the insert could let both see a text as new and store it twice, which the counts at the end
// would show.
TEST_F(CloneLearning, TwoImportsAtOnceStoreEachReplyOnce) {
  for (int i = 0; i < 20; ++i) {
    const std::string jid = "55629911100" + std::to_string(10 + i) + "@s.whatsapp.net";
    // Each chat yields two replies: a greeting with the same text in all twenty, and a numbered
    // answer that occurs once. One import alone therefore meets the duplicate rule between
    // contacts, and the second one meets it for each text.
    chat(jid, json::array({rec(jid, "I" + std::to_string(i), "oi", false, 1),
                           rec(jid, "O" + std::to_string(i), "Bom dia! Em que posso ajudar?", true, 2),
                           rec(jid, "P" + std::to_string(i), "resposta " + std::to_string(i), true, 3)}));
  }
  // Both imports list the chats before either goes on.
  gateway->on("POST", "/chat/findChats/*", [this](const fakes::Recorded&) {
    // Holds each answer until two list requests have arrived, so neither import can finish before
    // the other starts. The ten seconds bound the wait, so a missing second request can't hang the
    // test for good.
    gateway->wait_for("POST", "/chat/findChats/*", 2, std::chrono::seconds(10));
    return fakes::json(chats.dump());
  });
  auto ana = signed_in("ana@loja.com");
  auto again = signed_in("ana@loja.com");
  // Sized before the threads start, so each writes an element of its own and the vector never
  // grows under them. The joins come before the values are read.
  std::vector<int> statuses(2);
  std::thread a([&] { statuses[0] = import(ana, {{"instance_name", "loja"}, {"analyze", false}}).status; });
  std::thread b([&] { statuses[1] = import(again, {{"instance_name", "loja"}, {"analyze", false}}).status; });
  a.join();
  b.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
  // Each import finds 20 × 2 = 40 replies, and both together offer 80. What may remain is 20
  // numbered answers and 1 greeting, which makes 21. The distinct count below must be equal, or
  // one text is stored twice while another is lost.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_message_log"), 21) << "the greeting once, each answer once";
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT message_out) FROM clone_message_log"), 21);
}

TEST_F(CloneLearning, ThePersonaIsAnalysedFromTheOperatorsTextsWhenTheModelCanBeReached) {
  const std::string jid = "5562991125523@s.whatsapp.net";
  // Question i has time 2i and its answer 2i + 1, so even 170 pairs end at 339, well before the
  // two extra records at 9999 and 10000. Those stay last in time, right where they would show at
  // the end of a sample if they were let in.
  auto history = [&](int replies) {
    json records = json::array();
    for (int i = 0; i < replies; ++i) {
      records.push_back(rec(jid, "in" + std::to_string(i), "pergunta " + std::to_string(i), false, 2 * i));
      records.push_back(rec(jid, "out" + std::to_string(i), "resposta número " + std::to_string(i), true, 2 * i + 1));
    }
    records.push_back(rec(jid, "short", "ok", true, 9999));  // three characters or fewer: not in the sample
    records.push_back(rec(jid, "voice", "🎵 Áudio", true, 10000));  // a voice note sent: not the operator's writing
    return records;
  };
  const json analysis = {{"persona_description", "Vendedora de loja de roupas"},
                         {"personality_notes", "informal, frases curtas"}};
  // An empty model_path means that no request may reach the model. A path together with analysed
  // false means that the model was asked and gave nothing usable, and the import must succeed all
  // the same.
  struct Row {
    const char* name;
    std::string config;  // clone_configs assignments; "none": no configuration
    int replies;
    int model_status;
    std::string model_path;  // where the analysis is asked; empty: nowhere
    bool analysed;
  };
  // The row with four texts has six records from the operator once "ok" and the voice note are
  // counted, so it also shows that these two don't help to reach the minimum. Six usable texts are
  // enough, four are not.
  const std::vector<Row> rows = {
      {"a keyed provider with its key", "", 6, 200, "/v1/chat/completions", true},
      {"Ollama needs no key", "llm_provider = 'ollama', llm_model = 'llama3.2', llm_api_key = NULL", 6, 200, "/api/chat",
       true},
      {"a keyed provider without a key", "llm_api_key = ''", 6, 200, "", false},
      {"four texts are too few", "", 4, 200, "", false},
      {"the model fails", "", 6, 500, "/v1/chat/completions", false},
      {"over 160 texts, the first 160", "", 170, 200, "/v1/chat/completions", true},
  };
  auto ana = signed_in("ana@loja.com");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The log goes too, because the rows share their reply texts and the duplicate rule would
    // otherwise carry over from one row to the next.
    exec("DELETE FROM clone_configs; DELETE FROM clone_message_log");
    model->reset();
    clone_config(row.config);
    // The JSON comes inside a fenced block, as chat models often write it, so the analysis has to
    // be taken out of the fence before it is parsed.
    const std::string content = "```json\n" + analysis.dump() + "\n```";
    model->reply("POST", "/v1/chat/completions",
                 row.model_status == 200
                     ? fakes::json(json({{"choices", {{{"message", {{"content", content}}}}}}}).dump())
                     : fakes::json(R"({"error":{"message":"falhou"}})", row.model_status));
    // Ollama's answer has the message at the top, without a choices list. Both paths are answered
    // in each row, so a request to the wrong one shows up in the recorded path and not as a failed
    // connection.
    model->reply("POST", "/api/chat", fakes::json(json({{"message", {{"content", content}}}}).dump()));
    chats = json::array();
    chat(jid, history(row.replies));
    // The analyze field is left out here, which asks for the analysis by default.
    auto r = import(ana, {{"instance_name", "loja"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["analysis"], row.analysed ? analysis : json(nullptr));
    const auto asked = model->requests();
    if (row.model_path.empty()) {
      EXPECT_TRUE(asked.empty());
      continue;
    }
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, row.model_path);
    const json req = json::parse(asked[0].body);
    const json& messages = req["messages"];
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["role"], "system");
    // Searching backwards from position 0 can match just at the start, so a result of 0 means that
    // the text begins with this line.
    EXPECT_EQ(messages[0]["content"].get<std::string>().rfind(
                  "Você é um analista de comunicação especializado em estilo de escrita no WhatsApp.\n", 0),
              0u);
    // With 170 replies n is 160: the heading names 160 examples and the last one is "resposta
    // número 159". With 6 it is 6 and the last one is number 5.
    const int n = std::min(row.replies, 160);
    const std::string user = messages[1]["content"];
    EXPECT_EQ(user.rfind("Mensagens enviadas pela pessoa no WhatsApp (" + std::to_string(n) +
                             " exemplos):\n\n- resposta número 0\n- resposta número 1\n",
                         0),
              0u)
        << user;
    EXPECT_EQ(user.find("- ok\n"), std::string::npos);
    EXPECT_EQ(user.find("Áudio"), std::string::npos);
    // The last sample must be followed at once by the closing instruction. That proves both the
    // cut at n and that nothing was added after it.
    EXPECT_NE(user.find("- resposta número " + std::to_string(n - 1) + "\n\nAnalise o estilo e retorne o JSON:"),
              std::string::npos);
    if (row.model_path == "/v1/chat/completions") {
      EXPECT_EQ(req["max_tokens"], 700);
      EXPECT_DOUBLE_EQ(req["temperature"].get<double>(), 0.75);
    }
  }
}

TEST_F(CloneLearning, TheStatisticsCountByBandAndInstance) {
  // The clone's rows in project 1 are a, b, c, e, f and g, so auto is 6. Of these c is from
  // December and falls outside the week, which leaves 5 for last_7d; d is recent but human, so it
  // isn't counted there. Row h belongs to project 2.
  exec("INSERT INTO clone_message_log (project_id, instance_name, contact_phone, message_out, generated_by,"
       " was_corrected, created_at) VALUES"
       " (1, 'loja', '5562911110001', 'a', 'clone', 0, '2027-01-05 10:00:00'),"
       " (1, 'loja', '5562911110001', 'b', 'clone', 1, '2027-01-01 09:00:00'),"
       " (1, 'loja', '5562911110002', 'c', 'clone', 0, '2026-12-20 10:00:00'),"
       " (1, 'loja', '5562911110002', 'd', 'human', 0, '2027-01-05 10:00:00'),"
       " (1, 'suporte', '5562911110003', 'e', 'clone', 0, '2027-01-06 12:00:00'),"
       " (1, 'suporte', '5562911110003', 'f', 'clone', 0, '2027-01-06 12:00:00'),"
       " (1, 'suporte', '5562911110003', 'g', 'clone', 0, '2027-01-06 12:00:00'),"
       " (2, 'loja', '5562911110009', 'h', 'clone', 0, '2027-01-06 12:00:00')");
  // The average of 95, 75, 40 and 89 is 299 / 4 = 74.75, shown as 74.8; the null confidence is
  // left out of it. 95 is high, 75 and 89 are medium, 40 is low. A resolved item has no place in
  // the queue counts, but its confidence still counts.
  exec("INSERT INTO clone_pending (project_id, instance_name, contact_phone, message_in, confidence, status) VALUES"
       " (1, 'loja', '1', 'x', 95, 'pending'), (1, 'loja', '1', 'x', 75, 'sent'), (1, 'loja', '1', 'x', 40, 'rejected'),"
       " (1, 'loja', '1', 'x', NULL, 'pending'), (1, 'suporte', '1', 'x', 89, 'resolved'),"
       " (2, 'loja', '1', 'x', 10, 'pending')");
  exec("INSERT INTO clone_knowledge (project_id, instance_name, title) VALUES (1, 'loja', 'a'), (1, NULL, 'b'),"
       " (1, 'suporte', 'c'), (2, NULL, 'd')");
  auto ana = signed_in("ana@loja.com");
  auto stats = [&](const std::string& query) {
    auto r = ana.get("/api/projects/1/clone/stats" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  };
  EXPECT_EQ(stats(""), json::parse(R"({
    "messages": {"auto": 6, "human": 1, "corrected": 1, "last_7d": 5},
    "queue": {"pending": 2, "sent": 1, "rejected": 1},
    "confidence": {"avg": 74.8, "distribution": {"high": 1, "medium": 2, "low": 1}},
    "knowledge_items": 3,
    "top_contacts": [{"phone": "5562911110003", "count": 3}, {"phone": "5562911110001", "count": 2},
                     {"phone": "5562911110002", "count": 1}]})"));
  // The average is now 210 / 3 = 70. The knowledge count stays at 3 although one of those items
  // belongs to the other number, so the instance filter doesn't apply to it.
  EXPECT_EQ(stats("?instance=loja"), json::parse(R"({
    "messages": {"auto": 3, "human": 1, "corrected": 1, "last_7d": 2},
    "queue": {"pending": 2, "sent": 1, "rejected": 1},
    "confidence": {"avg": 70.0, "distribution": {"high": 1, "medium": 1, "low": 1}},
    "knowledge_items": 3,
    "top_contacts": [{"phone": "5562911110001", "count": 2}, {"phone": "5562911110002", "count": 1}]})"));
  // Nothing on a number: every band absent, the average 0.
  EXPECT_EQ(stats("?instance=nenhum")["confidence"], json::parse(R"({"avg": 0, "distribution": {}})"));
  EXPECT_EQ(signed_in("caio@loja.com").get("/api/projects/1/clone/stats").status, 403);
}

TEST_F(CloneLearning, TheHistoryBrowserCombinesItsFilters) {
  // Row 5 is in project 2 but shares the instance, the phone and the clone's authorship with rows
  // of project 1. It would turn up under several filters if the project condition were lost.
  exec("INSERT INTO clone_message_log (id, project_id, instance_name, contact_phone, message_in, message_out,"
       " generated_by, was_corrected, correction, created_at) VALUES"
       " (1, 1, 'loja', '5562991125523', 'oi', 'olá', 'human', 0, NULL, '2027-01-01 08:00:00'),"
       " (2, 1, 'loja', '5562991125523', NULL, 'tem sim', 'clone', 1, 'temos sim', '2027-01-02 10:00:00'),"
       " (3, 1, 'suporte', '5511988887777', 'e aí', 'opa', 'clone', 0, NULL, '2027-01-02 23:00:00'),"
       " (4, 1, 'loja', '5511988887777', 'preço?', 'R$ 90', 'clone', 0, NULL, '2027-01-03 09:00:00'),"
       " (5, 2, 'loja', '5562991125523', 'x', 'y', 'clone', 0, NULL, '2027-01-03 10:00:00')");
  auto ana = signed_in("ana@loja.com");
  struct Row {
    std::string query;
    std::vector<long long> ids;  // newest first
    long long total;
  };
  // A contact filter is reduced to its digits and matched inside the phone: "(62) 9911" becomes
  // 629911, found in 5562991125523. Without digits it filters nothing. corrected=0 likewise means
  // no filter, not the uncorrected rows. The total counts the matches before paging, so limit=2
  // still reports 4.
  const std::vector<Row> rows = {
      {"", {4, 3, 2, 1}, 4},
      {"?instance=loja", {4, 2, 1}, 3},
      {"?contact=(62)%209911", {2, 1}, 2},
      {"?contact=sem-digitos", {4, 3, 2, 1}, 4},
      {"?generated_by=clone", {4, 3, 2}, 3},
      {"?corrected=1", {2}, 1},
      {"?corrected=0", {4, 3, 2, 1}, 4},
      {"?from=2027-01-02&to=2027-01-02", {}, 0},  // a bare date ends at the day's first second
      {"?from=2027-01-02&to=2027-01-02%2023:59:59", {3, 2}, 2},
      {"?instance=loja&generated_by=clone&contact=8888", {4}, 1},
      {"?limit=2&offset=1", {3, 2}, 4},
      {"?limit=-1", {4}, 4},
      {"?offset=-5&limit=9999", {4, 3, 2, 1}, 4},
  };
  for (const auto& row : rows) {
    auto r = ana.get("/api/projects/1/clone/history" + row.query);
    ASSERT_EQ(r.status, 200) << row.query << r.body;
    const json page = json::parse(r.body);
    std::vector<long long> ids;
    for (const auto& it : page["items"]) ids.push_back(it["id"]);
    EXPECT_EQ(ids, row.ids) << row.query;
    EXPECT_EQ(page["total"], row.total) << row.query;
  }
  // The page reports the limit and offset it used, not those asked for: 9999 becomes 500 and -5
  // becomes 0. A negative limit becomes 1, as the row with limit=-1 shows.
  const json page = json::parse(ana.get("/api/projects/1/clone/history?limit=9999&offset=-5").body);
  EXPECT_EQ(page["limit"], 500);
  EXPECT_EQ(page["offset"], 0);
  EXPECT_EQ(page["items"][2], json::parse(R"({"id": 2, "project_id": 1, "instance_name": "loja",
      "contact_phone": "5562991125523", "message_in": null, "message_out": "tem sim", "generated_by": "clone",
      "was_corrected": 1, "correction": "temos sim", "intimacy_level": null, "created_at": "2027-01-02 10:00:00"})"));
  // Text that merely starts with a number is refused as well, so "10x" isn't read as 10 nor "1.5"
  // as 1. Numbers out of range are brought into it instead, without an error.
  for (const std::string bad : {"limit=abc", "offset=1.5", "limit=10x"}) {
    auto r = ana.get("/api/projects/1/clone/history?" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(json::parse(r.body)["error"], bad.substr(0, bad.find('=')) + " inválido: use um número inteiro.");
  }
}

TEST_F(CloneLearning, TheProjectsLatestActivityIsListedNewestFirst) {
  // The entry of project 2 is the latest of the three, so it would head the list if the project
  // weren't checked.
  exec("INSERT INTO clone_activity (project_id, instance_name, contact_phone, text, created_at) VALUES"
       " (1, 'loja', '5562991125523', 'Respondido pelo clone (confiança 90 ≥ 75)', '2027-01-06 12:00:00'),"
       " (1, 'suporte', '5511988887777', 'Na fila de aprovação (confiança 62 < 75)', '2027-01-06 12:30:00'),"
       " (2, 'loja', '5511900001111', 'de outro projeto', '2027-01-06 12:40:00')");
  auto ana = signed_in("ana@loja.com");
  json all = json::parse(ana.get("/api/projects/1/clone/activity/recent").body)["entries"];
  ASSERT_EQ(all.size(), 2u) << all;
  EXPECT_EQ(all[0]["text"], "Na fila de aprovação (confiança 62 < 75)");
  EXPECT_EQ(all[1]["phone"], "5562991125523");
  json loja = json::parse(ana.get("/api/projects/1/clone/activity/recent?instance=loja").body)["entries"];
  ASSERT_EQ(loja.size(), 1u);
  EXPECT_EQ(loja[0]["instance"], "loja");
}

}  // namespace
