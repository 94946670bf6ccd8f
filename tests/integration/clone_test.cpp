// The clone's decisions through real webhook deliveries: one row per case of the decision
// table, checking what reached the gateway, the rows written, the live events and the
// conversation's activity line; then the echo of a reply, order within one contact, a
// burst while the model hangs, and the mends around sending and learning.
#include <set>
#include <thread>

#include "integration/clone_fixture.h"
#include "whatsapp/live.h"

namespace {

using clone_test::CloneApp;
using nlohmann::json;

class Clone : public CloneApp {
 protected:
  // The live events the clone sent after the message's own, up to a marker.
  std::vector<json> clone_events(inbound_test::SseReader& s) {
    whatsapp::_broadcast("loja", {{"type", "marker"}});
    std::vector<json> out;
    for (json e = s.next(); !e.is_null(); e = s.next()) {
      if (e.value("type", "") == "marker") break;
      if (e.value("event", "") == "messages.upsert") continue;  // inbound's own broadcast
      out.push_back(e);
    }
    return out;
  }
  std::unique_ptr<inbound_test::SseReader> watch() {
    if (cookie.empty()) cookie = signed_in("ana@loja.com").cookie();
    auto s = std::make_unique<inbound_test::SseReader>(port, "/stream/instance/loja", cookie);
    EXPECT_EQ(s->status(), 200);
    EXPECT_EQ(s->next().value("type", ""), "connected");
    return s;
  }
  std::string cookie;
};

TEST_F(Clone, EachRowOfTheDecisionTable) {
  struct Row {
    const char* name;
    bool configured;
    std::string set;  // the clone_configs columns that differ from the defaults, as an UPDATE sets them
    std::string model_content;
    int model_status;
    int send_status;
    // Expected.
    size_t sends;            // requests to sendText (replies and notices)
    long long log_rows, pending_rows, search_rows, touches_rows;
    std::vector<std::string> events;  // types of the clone's live events, in order
    std::string activity;             // the one activity line; empty: none
  };
  const std::string sure = answer("Oi Maria! Temos sim, posso te mandar o catálogo?", 88);
  const std::vector<Row> rows = {
      {"no clone on the number", false, "", sure, 200, 200, 0, 0, 0, 0, 0, {}, ""},
      {"clone disabled", true, "enabled = 0", sure, 200, 200, 0, 0, 0, 0, 0, {}, ""},
      {"outside the business hours", true, "schedule_enabled = 1, schedule_start = '08:00', schedule_end = '09:00'",
       sure, 200, 200, 0, 0, 0, 0, 0, {}, "Clone em silêncio: fora do horário de atuação (08:00–09:00)"},
      {"not an allowed number", true, "allowed_phones = '[\"(11) 99999-8888\"]'", sure, 200, 200, 0, 0, 0, 0, 0, {},
       "Clone em silêncio: número fora da lista de números permitidos"},
      {"the responsible number writes", true, "auto_respond = 1, responsible_phone = '62 99112-5523'", sure, 200,
       200, 0, 0, 0, 0, 0, {}, "Clone em silêncio: mensagem do número responsável"},
      {"the model fails", true, "auto_respond = 1", "", 500, 200, 0, 0, 0, 0, 0, {},
       "Clone em silêncio: sem resposta do modelo: o provedor de IA respondeu erro 500"},
      {"the only key is rate-limited", true, "auto_respond = 1", "", 429, 200, 0, 0, 0, 0, 0, {},
       "Clone em silêncio: sem resposta do modelo: limite de uso do provedor (HTTP 429, chave …ABC123 em cooldown)"},
      {"an unreadable answer", true, "auto_respond = 1", "<html><body>Bad gateway</body></html>", 200, 200, 0, 0,
       0, 0, 0, {}, "Clone em silêncio: resposta do modelo ilegível"},
      {"the model asks for a search (action only)", true, "auto_respond = 1, allow_web_search = 1",
       R"({"action":"search_needed","search_query":"frete para Goiânia"})", 200, 200, 0, 0, 0, 1, 0,
       {"clone_search"}, "Pesquisa na web pedida: “frete para Goiânia” (aguardando aprovação)"},
      {"a search without web search allowed is a plain reply", true, "auto_respond = 1",
       R"({"response":"Vou ver o frete e te falo","action":"search_needed","search_query":"frete","confidence":90})",
       200, 200, 1, 1, 0, 0, 1, {"message", "clone_pending"}, "Respondido pelo clone (confiança 90 ≥ 75)"},
      {"sure enough: sent at once", true, "auto_respond = 1, min_confidence = 75", sure, 200, 200, 1, 1, 0, 0, 1,
       {"message", "clone_pending"}, "Respondido pelo clone (confiança 88 ≥ 75)"},
      {"a threshold of 0 is 75, and 75 is enough", true, "auto_respond = 1, min_confidence = 0",
       answer("Claro!", 75), 200, 200, 1, 1, 0, 0, 1, {"message", "clone_pending"},
       "Respondido pelo clone (confiança 75 ≥ 75)"},
      {"below the threshold: queued, the responsible told", true,
       "auto_respond = 1, notify_on_defer = 1, responsible_phone = '5562988887777'", answer("Acho que sim", 62), 200,
       200, 1, 0, 1, 0, 0, {"clone_pending"}, "Na fila de aprovação (confiança 62 < 75)"},
      {"auto-reply off: queued even at 98", true, "auto_respond = 0, notify_on_defer = 0", answer("Temos!", 98), 200,
       200, 0, 0, 1, 0, 0, {"clone_pending"}, "Na fila de aprovação (resposta automática desligada, confiança 98)"},
      {"the send fails: queued, nothing logged as sent, no second try", true, "auto_respond = 1, notify_on_defer = 0", sure, 200, 500, 1, 0, 1, 0, 0, {"clone_pending"},
       "Falha no envio (Connection Closed): resposta na fila de aprovação (confiança 88)"},
  };
  auto stream = watch();
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new contact each time: with more than five messages a summary would be asked first.
    exec("DELETE FROM clone_configs; DELETE FROM clone_message_log; DELETE FROM clone_pending;"
         " DELETE FROM clone_search_requests; DELETE FROM clone_activity; DELETE FROM touches; DELETE FROM inbox;"
         " DELETE FROM leads");
    gateway->clear();
    model->clear();
    if (row.configured) clone_config(row.set);
    model_says(row.model_content, row.model_status);
    send_status = row.send_status;
    incoming("ROW-" + std::to_string(++n), "Vocês têm o modelo azul?");

    EXPECT_EQ(sends().size(), row.sends);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_message_log"), row.log_rows);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_pending WHERE status = 'pending'"), row.pending_rows);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_search_requests WHERE status = 'pending'"), row.search_rows);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches WHERE origin = 'clone'"), row.touches_rows);
    std::vector<std::string> types;
    for (const auto& e : clone_events(*stream)) types.push_back(e.value("type", ""));
    EXPECT_EQ(types, row.events);
    const auto lines = activity_texts();
    if (row.activity.empty()) EXPECT_TRUE(lines.empty());
    else EXPECT_EQ(lines, std::vector<std::string>{row.activity});
  }
}

TEST_F(Clone, ASentReplyGoesToTheSendingNumbersAddressAndIsRecordedUnderItsId) {
  clone_config("auto_respond = 1");
  model_says(answer("Temos sim! Quer ver fotos?", 90));
  auto stream = watch();
  incoming("IN-1", "Tem o azul?");

  auto lookups = gateway->requests("POST", "/chat/whatsappNumbers/*");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].path, "/chat/whatsappNumbers/loja") << "the sending instance, not INSTANCE";
  auto s = sends();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].path, "/message/sendText/loja");
  EXPECT_EQ(json::parse(s[0].body), json({{"number", "5562991125523@s.whatsapp.net"}, {"text", "Temos sim! Quer ver fotos?"}}));
  EXPECT_EQ(text("SELECT generated_by || '|' || message_in || '|' || message_out || '|' || intimacy_level"
                 " FROM clone_message_log"),
            "clone|Tem o azul?|Temos sim! Quer ver fotos?|formal");
  EXPECT_EQ(text("SELECT msg_id || '|' || direction || '|' || content FROM touches WHERE origin = 'clone'"),
            "EVO-" + std::to_string(send_ids.load()) + "|out|Temos sim! Quer ver fotos?");
  auto events = clone_events(*stream);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].value("phone", ""), "5562991125523");
  EXPECT_EQ(events[0].value("dir", ""), "out");
  EXPECT_EQ(events[0].value("body", ""), "Temos sim! Quer ver fotos?");
  EXPECT_EQ(events[0].value("msg_type", ""), "conversation");
  EXPECT_EQ(events[0].value("received_at", ""), "2027-01-06T13:00:00Z");
  EXPECT_EQ(events[1], json({{"type", "clone_pending"}, {"project_id", 1}}));
}

TEST_F(Clone, TheEchoOfAReplyIsNeitherARowNorTheOperatorsWritingWhicheverComesFirst) {
  clone_config("auto_respond = 1");
  model_says(answer("Chega amanhã 😊", 90));
  // A waiting item that an operator's own message would close.
  exec("INSERT INTO clone_pending (project_id, instance_name, contact_phone, message_in, generated_response)"
       " VALUES (1, 'loja', '5562991125523', 'antes', 'talvez')");
  auto echo = [](const std::string& id) {
    return upsert(record("5562991125523@s.whatsapp.net", id, {{"conversation", "Chega amanhã 😊"}}, "", true)).dump();
  };

  // Before the send's answer: the gateway delivers the echo while the send is still open.
  on_send = [&](const fakes::Recorded&) {
    EXPECT_EQ(post_raw(echo("EVO-" + std::to_string(send_ids.load() + 1))).status, 200);
  };
  incoming("IN-A", "Quando chega?");
  on_send = nullptr;
  // After it: a second delivery of the same echo.
  ASSERT_EQ(post_raw(echo("EVO-" + std::to_string(send_ids.load()))).status, 200);
  settle();

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches"), 1) << "only the clone's own row";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_message_log WHERE generated_by = 'human'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_pending WHERE status = 'pending'"), 1);

  // The conversation shows the reply once.
  auto c = signed_in("ana@loja.com");
  auto r = c.get("/api/conversation/5562991125523");
  ASSERT_EQ(r.status, 200);
  int shown = 0;
  const json conversation = json::parse(r.body);
  for (const auto& m : conversation["messages"])
    if (m.dump().find("Chega amanhã") != std::string::npos) ++shown;
  EXPECT_EQ(shown, 1) << r.body;
}

TEST_F(Clone, TwentyMessagesOfOneContactAreAnsweredOnceEachInOrder) {
  clone_config("auto_respond = 1");
  // Each reply names the message it answers; the model sees the replies before it.
  std::mutex mu;
  std::vector<std::string> prompts;
  model->on("POST", "/v1/chat/completions", [&](const fakes::Recorded& r) {
    json body = json::parse(r.body);
    if (body["messages"].size() == 1)  // the conversation summary
      return fakes::json(json({{"choices", {{{"message", {{"content", R"({"resumo":"perguntas","intencao":"OUTRO"})"}}}}}}}).dump());
    const std::string user = body["messages"][1]["content"].get<std::string>();
    {
      std::lock_guard<std::mutex> lock(mu);
      prompts.push_back(user);
    }
    const auto at = user.find("[MENSAGEM NOVA]\nMaria: pergunta ");
    const std::string n = user.substr(at + 32, user.find('\n', at + 32) - at - 32);
    return fakes::json(json({{"choices", {{{"message", {{"content", answer("resposta " + n, 90)}}}}}}}).dump());
  });
  for (int i = 1; i <= 20; ++i) {
    // Webhook deliveries in order, each answered before the next (as the gateway does).
    ASSERT_EQ(post(upsert(record("5562991125523@s.whatsapp.net", "SEQ-" + std::to_string(i),
                                 {{"conversation", "pergunta " + std::to_string(i)}}, "Maria", false,
                                 1700000000 + i)))
                  .status,
              200);
  }
  settle();
  auto s = sends();
  ASSERT_EQ(s.size(), 20u);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(json::parse(s[i].body).value("text", ""), "resposta " + std::to_string(i + 1)) << i;
  ASSERT_EQ(prompts.size(), 20u);
  for (int i = 1; i < 20; ++i)
    EXPECT_NE(prompts[i].find("Ana: resposta " + std::to_string(i)), std::string::npos)
        << "the reply to message " << i << " is in the history of message " << i + 1;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_message_log WHERE generated_by = 'clone'"), 20);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT message_in) FROM clone_message_log"), 20);
}

}  // namespace
