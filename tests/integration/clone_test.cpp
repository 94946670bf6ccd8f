// The clone's decisions through real webhook deliveries: one row per case of the decision
// table, checking what reached the gateway, the rows written, the live events and the
// conversation's activity line; then the echo of a reply, order within one contact, a
// burst while the model hangs, and the mends around sending and learning.
#include <condition_variable>
#include <set>
#include <thread>

#include "integration/clone_fixture.h"
#include "whatsapp/live.h"

namespace {

using clone_test::CloneApp;
using nlohmann::json;

// Drives the clone end to end: a test sets a configuration row and the fake model's answer,
// delivers a WhatsApp message through the webhook, and then reads back the gateway requests, the
// tables and the live stream. The helpers here serve the stream side: watch() opens it and takes
// the greeting, and clone_events() drains it up to a marker of its own. The stream must therefore
// be open before the message is delivered. Tests that post deliveries directly call settle()
// before they check, since the clone works after the webhook has answered.
class Clone : public CloneApp {
 protected:
  // The live events the clone sent after the message's own, up to a marker.
  std::vector<json> clone_events(inbound_test::SseReader& s) {
    // On the ordered fan-out, behind every event the clone handed to it.
    whatsapp::_broadcast_later("loja", {{"type", "marker"}});
    // The marker bounds the wait: without it, a case that expects no events could only be told
    // from a slow one by a timeout.
    std::vector<json> out;
    // A null event ends the loop as well as the marker does, so the caller then compares whatever
    // had arrived by that point.
    for (json e = s.next(); !e.is_null(); e = s.next()) {
      if (e.value("type", "") == "marker") break;
      if (e.value("event", "") == "messages.upsert") continue;  // inbound's own broadcast
      out.push_back(e);
    }
    return out;
  }
  // Takes the "connected" greeting off the stream, so the first event clone_events() reads belongs
  // to the test. The checks are EXPECT because GoogleTest's ASSERT macros need a function
  // returning void.
  std::unique_ptr<inbound_test::SseReader> watch() {
    if (cookie.empty()) cookie = signed_in("ana@loja.com").cookie();
    auto s = std::make_unique<inbound_test::SseReader>(port, "/stream/instance/loja", cookie);
    EXPECT_EQ(s->status(), 200);
    EXPECT_EQ(s->next().value("type", ""), "connected");
    return s;
  }
  // Filled by the first watch() and reused by later ones; GoogleTest builds a new fixture for each
  // test, so it does not carry over.
  std::string cookie;
};

// Runs the rows one after another against the same app and one stream. Each pass empties the
// tables, sets up the configuration, model and gateway, delivers one message and compares all the
// traces it left.
TEST_F(Clone, EachRowOfTheDecisionTable) {
  struct Row {
    const char* name;
    // When false, no clone_configs row is written and the next field is ignored.
    bool configured;
    std::string set;  // the clone_configs columns that differ from the defaults, as an UPDATE sets them
    // The content the model returns, not the whole HTTP body; some rows put text here that is not
    // the expected JSON.
    std::string model_content;
    int model_status;
    // The status the gateway gives to sendText. With 500 the request still counts in sends,
    // although nothing counts as sent.
    int send_status;
    // Expected.
    size_t sends;            // requests to sendText (replies and notices)
    // Rows are filled by position. In "sure enough", "200, 200, 1, 1, 0, 0, 1" reads: model 200,
    // gateway 200, one send, one log row, no pending, no search, one touch. Pending and search
    // count only status 'pending', and touches only origin 'clone'.
    long long log_rows, pending_rows, search_rows, touches_rows;
    // Compared as a whole list, so an extra event or a changed order fails the row as much as a
    // missing one.
    std::vector<std::string> events;  // types of the clone's live events, in order
    std::string activity;             // the one activity line; empty: none
  };
  // 88 is above the threshold of 75, so a row that uses this answer and expects silence or a queue
  // proves that something other than confidence decided it.
  const std::string sure = answer("Oi Maria! Temos sim, posso te mandar o catálogo?", 88);
  // The test clock stands at 10:00 local time, which is why 08:00–09:00 is outside the hours. In
  // "below the threshold" the single send is the notice to the responsible, hence no log row; the
  // failing send switches notices off, so its count of 1 can only be the reply.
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
  // One stream serves all the rows. This works because clone_events() reads through to its marker
  // each time, leaving nothing of one row for the next.
  auto stream = watch();
  // Gives every row its own message id, ROW-1, ROW-2 and so on, so that no delivery looks like a
  // repeat of an earlier one.
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new contact each time: with more than five messages a summary would be asked first.
    exec("DELETE FROM clone_configs; DELETE FROM clone_message_log; DELETE FROM clone_pending;"
         " DELETE FROM clone_search_requests; DELETE FROM clone_activity; DELETE FROM touches; DELETE FROM inbox;"
         " DELETE FROM leads");
    // Forgets the requests of the row before, because sends() is compared with this row's count
    // alone.
    gateway->clear();
    model->clear();
    if (row.configured) clone_config(row.set);
    model_says(row.model_content, row.model_status);
    // Set on every pass, so the 500 of one row cannot linger into another. It has to be in place
    // before the delivery, as do the configuration and the model's answer.
    send_status = row.send_status;
    incoming("ROW-" + std::to_string(++n), "Vocês têm o modelo azul?");

    EXPECT_EQ(sends().size(), row.sends);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_message_log"), row.log_rows);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_pending WHERE status = 'pending'"), row.pending_rows);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_search_requests WHERE status = 'pending'"), row.search_rows);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches WHERE origin = 'clone'"), row.touches_rows);
    std::vector<std::string> types;
    // Drained even when the row expects no events; skipping it would leave this row's events for
    // the next one to find.
    for (const auto& e : clone_events(*stream)) types.push_back(e.value("type", ""));
    EXPECT_EQ(types, row.events);
    const auto lines = activity_texts();
    if (row.activity.empty()) EXPECT_TRUE(lines.empty());
    else EXPECT_EQ(lines, std::vector<std::string>{row.activity});
  }
}

// Follows one confident reply through everything it leaves behind: the address lookup, the request
// to the gateway, the log, the conversation row and the two live events.
TEST_F(Clone, ASentReplyGoesToTheSendingNumbersAddressAndIsRecordedUnderItsId) {
  clone_config("auto_respond = 1");
  model_says(answer("Temos sim! Quer ver fotos?", 90));
  auto stream = watch();
  incoming("IN-1", "Tem o azul?");

  // The wildcard catches a lookup made through any instance, so a wrong one shows up in the path
  // check instead of as an empty list.
  auto lookups = gateway->requests("POST", "/chat/whatsappNumbers/*");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].path, "/chat/whatsappNumbers/loja") << "the sending instance, not INSTANCE";
  auto s = sends();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].path, "/message/sendText/loja");
  // Compared as parsed JSON: key order and spacing do not matter, but an extra field would fail.
  EXPECT_EQ(json::parse(s[0].body), json({{"number", "5562991125523@s.whatsapp.net"}, {"text", "Temos sim! Quer ver fotos?"}}));
  // Joining the columns checks them all in one query. In SQL a NULL in any of them makes the whole
  // result NULL, so a column left unset fails too.
  EXPECT_EQ(text("SELECT generated_by || '|' || message_in || '|' || message_out || '|' || intimacy_level"
                 " FROM clone_message_log"),
            "clone|Tem o azul?|Temos sim! Quer ver fotos?|formal");
  // send_ids holds the number of the gateway's latest send, so the row must carry the id that the
  // gateway answered with. That id is what lets a later echo be matched.
  EXPECT_EQ(text("SELECT msg_id || '|' || direction || '|' || content FROM touches WHERE origin = 'clone'"),
            "EVO-" + std::to_string(send_ids.load()) + "|out|Temos sim! Quer ver fotos?");
  auto events = clone_events(*stream);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].value("phone", ""), "5562991125523");
  EXPECT_EQ(events[0].value("dir", ""), "out");
  EXPECT_EQ(events[0].value("body", ""), "Temos sim! Quer ver fotos?");
  EXPECT_EQ(events[0].value("msg_type", ""), "conversation");
  // 10:00 on the test clock is 13:00 in UTC, the form in which the event carries the time.
  EXPECT_EQ(events[0].value("received_at", ""), "2027-01-06T13:00:00Z");
  // The project's waiting count rides along, for the side menu of every open page.
  EXPECT_EQ(events[1], json({{"type", "clone_pending"}, {"project_id", 1}, {"pending", 0}}));
}

// The gateway reports the clone's own reply back as a message sent from the number. It is
// delivered here twice, during the send and after it, and must not pass for an operator's message
// either time.
TEST_F(Clone, TheEchoOfAReplyIsNeitherARowNorTheOperatorsWritingWhicheverComesFirst) {
  clone_config("auto_respond = 1");
  model_says(answer("Chega amanhã 😊", 90));
  // A waiting item that an operator's own message would close.
  exec("INSERT INTO clone_pending (project_id, instance_name, contact_phone, message_in, generated_response)"
       " VALUES (1, 'loja', '5562991125523', 'antes', 'talvez')");
  // The last argument marks the record as sent from the number itself, and the text equals the
  // reply, so only the id can link it to the clone's send.
  auto echo = [](const std::string& id) {
    return upsert(record("5562991125523@s.whatsapp.net", id, {{"conversation", "Chega amanhã 😊"}}, "", true)).dump();
  };

  // Before the send's answer: the gateway delivers the echo while the send is still open.
  on_send = [&](const fakes::Recorded&) {
    // The hook runs before the counter moves, hence the + 1. With the counter at 0 this echo
    // carries EVO-1, the id the open send is about to receive; the later one uses the counter as
    // it stands, EVO-1 again.
    EXPECT_EQ(post_raw(echo("EVO-" + std::to_string(send_ids.load() + 1))).status, 200);
  };
  incoming("IN-A", "Quando chega?");
  // The hook refers to the local echo lambda, and no later send should trigger it.
  on_send = nullptr;
  // After it: a second delivery of the same echo.
  ASSERT_EQ(post_raw(echo("EVO-" + std::to_string(send_ids.load()))).status, 200);
  settle();

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches"), 1) << "only the clone's own row";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_message_log WHERE generated_by = 'human'"), 0);
  // The item inserted above is the detector: had either echo been taken for an operator's message,
  // it would no longer be waiting.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_pending WHERE status = 'pending'"), 1);

  // The conversation shows the reply once.
  auto c = signed_in("ana@loja.com");
  auto r = c.get("/api/conversation/5562991125523");
  ASSERT_EQ(r.status, 200);
  int shown = 0;
  // Kept in a named variable because a loop directly over json::parse(...)["messages"] would hold
  // a reference into a temporary that is already gone.
  const json conversation = json::parse(r.body);
  for (const auto& m : conversation["messages"])
    if (m.dump().find("Chega amanhã") != std::string::npos) ++shown;
  EXPECT_EQ(shown, 1) << r.body;
}

// Posts twenty messages without waiting for the clone in between, so the order of the replies has
// to come from the clone's own handling of one contact.
TEST_F(Clone, TwentyMessagesOfOneContactAreAnsweredOnceEachInOrder) {
  clone_config("auto_respond = 1");
  // Each reply names the message it answers; the model sees the replies before it.
  std::mutex mu;
  // Filled from the fake model's handler, hence the mutex; read without it only after settle(),
  // when no request is left running.
  std::vector<std::string> prompts;
  model->on("POST", "/v1/chat/completions", [&](const fakes::Recorded& r) {
    json body = json::parse(r.body);
    // A long conversation also triggers a summary request, which has a single message. It gets its
    // own answer and stays out of prompts, which would otherwise hold more than twenty entries.
    if (body["messages"].size() == 1)  // the conversation summary
      return fakes::json(json({{"choices", {{{"message", {{"content", R"({"resumo":"perguntas","intencao":"OUTRO"})"}}}}}}}).dump());
    const std::string user = body["messages"][1]["content"].get<std::string>();
    {
      std::lock_guard<std::mutex> lock(mu);
      prompts.push_back(user);
    }
    // The searched text is 32 bytes long: 15 for the bracketed heading, 1 for the line break, 7
    // for "Maria: " and 9 for "pergunta ". So at + 32 is where the number starts, and it runs to
    // the end of the line: "pergunta 7" gives "7" and the reply "resposta 7".
    const auto at = user.find("[MENSAGEM NOVA]\nMaria: pergunta ");
    const std::string n = user.substr(at + 32, user.find('\n', at + 32) - at - 32);
    return fakes::json(json({{"choices", {{{"message", {{"content", answer("resposta " + n, 90)}}}}}}}).dump());
  });
  // Ids differ and timestamps rise by one second, so the messages are distinct and their order is
  // clear from the data as well.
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
  // The list counts from 0 and the messages from 1: s[0] must be "resposta 1".
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(json::parse(s[i].body).value("text", ""), "resposta " + std::to_string(i + 1)) << i;
  ASSERT_EQ(prompts.size(), 20u);
  // prompts[i] belongs to message i + 1, so prompts[1], for message 2, must already contain "Ana:
  // resposta 1". This fails if a message is put to the model before the previous reply is
  // recorded.
  for (int i = 1; i < 20; ++i)
    EXPECT_NE(prompts[i].find("Ana: resposta " + std::to_string(i)), std::string::npos)
        << "the reply to message " << i << " is in the history of message " << i + 1;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_message_log WHERE generated_by = 'clone'"), 20);
  // Twenty clone rows with twenty different incoming texts means that none was answered twice and
  // none left out.
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT message_in) FROM clone_message_log"), 20);
}

// Covers the path where the operator asks for a text, changes it and sends it: the edit has to be
// recorded as a correction of the clone's answer, not as a human reply.
TEST_F(Clone, ASuggestionFillsTheBoxAndAnEditedOneTeachesTheClone) {
  // The clone is off and answers nothing by itself; a suggestion still works.
  clone_config("enabled = 0");
  // A waiting item for the same contact, there to be closed once the operator sends.
  exec("INSERT INTO clone_pending (project_id, instance_name, contact_phone, message_in, generated_response)"
       " VALUES (1, 'loja', '5562991125523', 'antes', 'talvez')");
  model_says(answer("Temos frete grátis acima de R$ 200!", 91));
  incoming("IN-S", "Tem frete grátis?");
  EXPECT_TRUE(sends().empty());
  // The disabled clone must not have asked the model about the incoming message; the single
  // request counted further down then belongs to the suggestion.
  const size_t asked_before = model->count();
  EXPECT_EQ(asked_before, 0u);

  auto c = signed_in("ana@loja.com");
  auto post_json = [&](const std::string& path, const json& body) {
    return c.post_json(path, body.dump(), {{"X-CSRFToken", c.csrf()}});
  };
  auto r = post_json("/api/projects/1/clone/suggest", {{"phone", "5562991125523"}});
  ASSERT_EQ(r.status, 200) << r.body;
  json s = json::parse(r.body);
  EXPECT_EQ(s["response"], "Temos frete grátis acima de R$ 200!");
  EXPECT_EQ(s["confidence"], 91);
  EXPECT_EQ(s["instance"], "loja");
  ASSERT_EQ(model->count(), 1u);
  // The suggestion is requested with only a phone, so the message to answer has to be found among
  // the stored ones and put into the prompt as the new one.
  EXPECT_NE(json::parse(model->requests()[0].body)["messages"][1]["content"].get<std::string>().find(
                "[MENSAGEM NOVA]\nMaria: Tem frete grátis?"),
            std::string::npos);
  EXPECT_TRUE(sends().empty()) << "nothing is sent by a suggestion";

  // The operator edits it and sends it from the box.
  r = post_json("/api/send/text", {{"phone", "5562991125523"},
                                   {"text", "Temos frete grátis acima de R$ 250!"},
                                   {"suggestion_id", s["suggestion_id"]}});
  ASSERT_EQ(r.status, 200) << r.body;
  settle();
  // message_out keeps what the clone proposed (R$ 200) and correction what was really sent (R$
  // 250). The row stays "clone" with was_corrected 1.
  EXPECT_EQ(text("SELECT generated_by || '|' || was_corrected || '|' || message_in || '|' || message_out || '|' ||"
                 " correction FROM clone_message_log"),
            "clone|1|Tem frete grátis?|Temos frete grátis acima de R$ 200!|Temos frete grátis acima de R$ 250!");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_pending WHERE status = 'pending'"), 0);

  // Errors are said plainly.
  struct Bad {
    json body;
    int status;
    const char* error;
  };
  // The first two are faults in the request itself and give 400; in the third the request is well
  // formed but there is no message to answer, which gives 502.
  for (const Bad& b : {Bad{{{"phone", ""}}, 400, "informe o telefone do contato"},
                       Bad{{{"phone", "5562991125523"}, {"instance", "suporte"}}, 400,
                           "este número não está ligado ao projeto"},
                       Bad{{{"phone", "5511900001111"}}, 502, "Nenhuma mensagem recebida deste contato neste número."}}) {
    auto e = post_json("/api/projects/1/clone/suggest", b.body);
    EXPECT_EQ(e.status, b.status) << b.body;
    EXPECT_EQ(json::parse(e.body).value("error", ""), b.error) << b.body;
  }
  // A member of another project cannot ask.
  auto caio = signed_in("caio@loja.com");
  EXPECT_EQ(caio.post_json("/api/projects/1/clone/suggest", R"({"phone":"5562991125523"})", {{"X-CSRFToken", caio.csrf()}})
                .status,
            403);
}

// Checks three things about the activity list: old entries go when a new one is written, either
// spelling of the phone finds the conversation, and users outside the project get 403.
TEST_F(Clone, TheActivityOfAConversationIsShownToItsProjectOnlyForThirtyDays) {
  clone_config("auto_respond = 1");
  model_says(answer("Oi!", 90));
  incoming("ACT-1", "Oi");
  // 31 days later a new entry clears the old one.
  core::set_clock_for_tests([] { return clone_test::wednesday_10h() + std::chrono::hours(24 * 31); });
  // 31 days after a Wednesday is a Saturday, so the schedule is switched off to keep the hours
  // from deciding the outcome.
  exec("UPDATE clone_configs SET enabled = 1, schedule_enabled = 0");
  // An unreadable answer gives a different line from the first message's, so the surviving entry
  // can be recognised by its text.
  model_says("<p>nada</p>");
  incoming("ACT-2", "Alô?");
  auto c = signed_in("ana@loja.com");
  auto r = c.get("/api/projects/1/clone/activity?phone=556291125523");  // the other spelling
  ASSERT_EQ(r.status, 200) << r.body;
  json entries = json::parse(r.body)["entries"];
  ASSERT_EQ(entries.size(), 1u) << entries;
  EXPECT_EQ(entries[0]["text"], "Clone em silêncio: resposta do modelo ilegível");
  // 2027-01-06 13:00 UTC plus 31 days. The first entry is thus past the thirty days when this one
  // is written.
  EXPECT_EQ(entries[0]["created_at"], "2027-02-06 13:00:00");
  EXPECT_EQ(signed_in("caio@loja.com").get("/api/projects/1/clone/activity?phone=5562991125523").status, 403);
}

// An operator writing by hand both closes the waiting item and leaves a "human" log row that pairs
// their text with the question it answered.
TEST_F(Clone, TheOperatorsMessageClosesItemsWithTheLastMessageOnThisNumber) {
  clone_config();
  model_says(answer("Talvez", 50));
  incoming("OP-IN-1", "Quanto custa?");
  // Checked with ASSERT because the closing tested below means nothing unless an item is waiting
  // first.
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM clone_pending WHERE status = 'pending'"), 1);
  // A newer message of the same phone on another company's number must not be taken.
  exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at, instance_name)"
       " SELECT id, '5562991125523@s.whatsapp.net', 'OUTRA', 'mensagem de outra empresa', '2099-01-01 00:00:00', 'suporte'"
       " FROM leads");
  // Sent from the number, but under an id the gateway did not issue for a clone send; that is what
  // makes it the operator's own.
  ASSERT_EQ(post(upsert(record("5562991125523@s.whatsapp.net", "OP-OUT-1", {{"conversation", "Custa R$ 90"}}, "", true)))
                .status,
            200);
  settle();
  // The year 2099 makes the other company's row the newest for this phone, so a search that
  // ignored the instance would show its text here in place of "Quanto custa?".
  EXPECT_EQ(text("SELECT message_in || '|' || message_out FROM clone_message_log WHERE generated_by = 'human'"),
            "Quanto custa?|Custa R$ 90");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_pending WHERE status = 'resolved'"), 1);
}

// A notice also comes back as a message sent from the number. Its echo must leave no trace in the
// log or in the responsible's own conversation.
TEST_F(Clone, TheNoticeToTheResponsibleIsNotTheirWritingWhenItComesBack) {
  clone_config("notify_on_defer = 1, responsible_phone = '5562988887777'");
  // Makes the responsible a known contact of the project, so an echo wrongly taken for a message
  // would have a conversation to land in.
  exec("INSERT INTO leads (phone, name, project_id) VALUES ('5562988887777', 'Chefe', 1)");
  // 40 is under the threshold of 75, so the answer is queued and the only request to the gateway
  // is the notice.
  model_says(answer("Vou ver", 40));
  incoming("N-1", "Vocês abrem sábado?");
  auto s = sends();
  ASSERT_EQ(s.size(), 1u);
  const json notice = json::parse(s[0].body);
  EXPECT_EQ(notice["number"], "5562988887777@s.whatsapp.net");
  EXPECT_EQ(notice["text"],
            "*[Ana — precisando de você]*\n\nNova mensagem de *Maria* (5562991125523) aguardando resposta manual:\n\n"
            "_Vocês abrem sábado?_\n\nResponda pelo painel ou diretamente no WhatsApp.");
  // The gateway reports the notice as a message sent from the number.
  ASSERT_EQ(post(upsert(record("5562988887777@s.whatsapp.net", "EVO-" + std::to_string(send_ids.load()),
                               {{"conversation", notice["text"]}}, "", true)))
                .status,
            200);
  settle();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_message_log"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches"), 0);
}

// Runs voice notes through different providers and keys, checking which key pays for the
// transcription, when none is asked for, and what the activity line says.
TEST_F(Clone, VoiceNotesUseAnOpenAIKeyOnlyAndRunOffInboundsThreads) {
  // Stands in for both AI services, so transcriptions and chat requests are recorded in one place.
  fakes::FakeServer whisper;
  core::set_runtime_env("OPENAI_BASE_URL", whisper.base_url());
  core::set_runtime_env("ANTHROPIC_BASE_URL", whisper.base_url());
  // The blanks around the text are deliberate: the log is expected to hold it trimmed.
  whisper.reply("POST", "/v1/audio/transcriptions", fakes::json(R"({"text":"  Quero o azul  "})"));
  // The providers differ in path and answer format, so the same reply is prepared in both forms.
  whisper.reply("POST", "/v1/messages",
                fakes::json(json({{"content", {{{"type", "text"}, {"text", answer("Temos o azul!", 90)}}}}}).dump()));
  whisper.reply("POST", "/v1/chat/completions",
                fakes::json(json({{"choices", {{{"message", {{"content", answer("Temos o azul!", 90)}}}}}}}).dump()));
  auto voice = [](const std::string& id, const std::string& b64) {
    json audio = {{"audioMessage", {{"mimetype", "audio/ogg; codecs=opus"}, {"ptt", true}, {"base64", b64}}}};
    ASSERT_EQ(post(upsert(record("5562991125523@s.whatsapp.net", id, audio))).status, 200);
    settle();
  };
  struct Case {
    const char* provider;
    const char* env_key;  // OPENAI_API_KEY, empty: unset
    std::string b64;
    // Compared as a prefix, because the stored key ends in the case number, as in
    // "sk-openai-chave-1".
    const char* bearer;   // the transcription's key; empty: no transcription asked
    const char* activity;
  };
  // A 30 MB voice note (40 MB as Base64), over what the transcription service takes.
  std::string heavy = "T2dnUw==";
  // 40 × 1024 × 1024 is 41,943,040 characters; at three bytes for every four characters that is
  // 31,457,280 bytes, above the 25 MB limit.
  heavy.resize(40u * 1024 * 1024, 'A');
  // The second case has a provider key that is not OpenAI's, so the transcription uses the one
  // from the environment; the third has neither and stays silent. The last two have a usable key,
  // so there it is the audio itself that stops the request.
  const Case cases[] = {
      {"openai", "", "T2dnUw==", "sk-openai-", "Respondido pelo clone (confiança 90 ≥ 75)"},
      {"claude", "sk-env-openai-999999", "T2dnUw==", "sk-env-openai-999999", "Respondido pelo clone (confiança 90 ≥ 75)"},
      {"gemini", "", "T2dnUw==", "", "Clone em silêncio: não foi possível transcrever o áudio"},
      {"openai", "", "isto não é base64!", "", "Clone em silêncio: não foi possível transcrever o áudio"},
      {"openai", "", heavy, "", "Clone em silêncio: áudio grande demais para transcrever (mais de 25 MB)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.b64.substr(0, 40));
    exec("DELETE FROM clone_configs; DELETE FROM clone_activity");
    // Drops the recorded requests only; the prepared answers have to survive, as the cases rely on
    // them.
    whisper.clear();
    if (*c.env_key) core::set_runtime_env("OPENAI_API_KEY", c.env_key);
    else core::unset_env("OPENAI_API_KEY");
    // n advances here, before the delivery, so the key and the message id of a case share a
    // number, and no two cases share a key.
    exec(std::string("INSERT INTO clone_configs (project_id, instance_name, enabled, auto_respond, llm_provider, llm_api_key)"
                     " VALUES (1, 'loja', 1, 1, '") + c.provider + "', 'sk-" + c.provider + "-chave-" +
         std::to_string(++n) + "')");
    voice("V-" + std::to_string(n), c.b64);
    auto asked = whisper.requests("POST", "/v1/audio/transcriptions");
    if (!*c.bearer) {
      EXPECT_TRUE(asked.empty());
    } else {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0].header("authorization").rfind(std::string("Bearer ") + c.bearer, 0), 0u);
      const auto* file = asked[0].part("file");
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->filename, "audio.ogg");
      // The uploaded file must hold the decoded bytes, not the Base64 text from the webhook.
      EXPECT_EQ(file->content, "OggS");
      ASSERT_NE(asked[0].part("model"), nullptr);
      EXPECT_EQ(asked[0].part("model")->content, "whisper-1");
      EXPECT_EQ(asked[0].part("language")->content, "pt");
    }
    EXPECT_EQ(activity_texts(), std::vector<std::string>{c.activity});
  }
  // The conversation keeps its audio label; the transcribed words go to the clone's log, not into
  // the stored message.
  EXPECT_EQ(text("SELECT content FROM inbox WHERE msg_id = 'V-1'"), "🎵 Áudio");
  EXPECT_EQ(text("SELECT content FROM inbox WHERE msg_id = 'V-5'"), "🎵 Áudio") << "the heavy note is still stored";
  EXPECT_EQ(text("SELECT message_in FROM clone_message_log WHERE generated_by = 'clone' LIMIT 1"), "Quero o azul");
  // The local server ends with this test, so the settings that point at it are put back for
  // whatever runs next.
  core::set_runtime_env("OPENAI_BASE_URL", model->base_url());
  core::set_runtime_env("ANTHROPIC_BASE_URL", model->base_url());
  core::unset_env("OPENAI_API_KEY");
}

// Overfills the clone's queue while the model is stuck, to show that deliveries are still accepted
// and stored, that the number of parallel requests is bounded, and that each dropped message is
// accounted for.
TEST_F(Clone, ABurstWhileTheModelHangsNeverHoldsTheWebhook) {
  clone_config("auto_respond = 1");
  // The model holds every request until released.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  // in_flight is the number of requests held now, most the highest it has reached. Both are atomic
  // because the handler runs on several threads at once.
  std::atomic<int> in_flight{0}, most{0};
  model->on("POST", "/v1/chat/completions", [&](const fakes::Recorded&) {
    const int now = ++in_flight;
    // Raises most to now without a lock. A failed exchange reloads m, and the loop stops once m is
    // at least now: with now 3 and m 2 it stores 3, but if another thread has stored 4 meanwhile
    // it leaves that alone.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::unique_lock<std::mutex> lock(mu);
    // The condition is checked under the lock, so a request that arrives after the release goes
    // straight through instead of waiting for a signal already given.
    cv.wait(lock, [&] { return released; });
    --in_flight;
    return fakes::json(json({{"choices", {{{"message", {{"content", answer("Oi!", 90)}}}}}}}).dump());
  });
  // More senders than the pool holds: up to 8 running and 400 waiting, the rest dropped
  // (how many are running when the queue fills depends on how soon each thread took its job).
  const int senders = 420;
  for (int i = 0; i < senders; ++i) {
    // Starting from 100000 keeps the suffix at six digits and every number different. They must be
    // different contacts, since messages of one contact are answered in order and would not fill
    // the pool.
    const std::string jid = "5562990" + std::to_string(100000 + i) + "@s.whatsapp.net";
    ASSERT_EQ(post(upsert(record(jid, "B-" + std::to_string(i), {{"conversation", "Oi"}}))).status, 200);
  }
  // Every delivery was stored and handed on while the model still holds its requests.
  ASSERT_TRUE(whatsapp::wait_handoffs_idle(std::chrono::seconds(20)));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox WHERE msg_id LIKE 'B-%'"), senders);
  // Waits for eight requests to arrive, so the peak is measured with the pool full.
  ASSERT_TRUE(model->wait_for("POST", "/v1/chat/completions", 8, std::chrono::seconds(20)));
  EXPECT_LE(most.load(), 8) << "the clone's pool is bounded";
  {
    // Releasing must come before settle(), which would otherwise wait for jobs that are themselves
    // waiting for this flag.
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  settle();
  // The exact number depends on thread timing, so the checks use a range and then require the
  // activity lines to agree with it.
  const int kept = static_cast<int>(sends().size());
  EXPECT_GE(kept, 400);
  EXPECT_LE(kept, 408);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_activity WHERE text LIKE 'Respondido%'"), kept);
  // Every message ends in one of the two lines: with 405 replies, there must be 15 saying that the
  // queue was full.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM clone_activity"
                   " WHERE text = 'Clone em silêncio: fila do clone cheia (muitas mensagens ao mesmo tempo)'"),
            senders - kept);
}

}  // namespace
