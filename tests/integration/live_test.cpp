// The live streams, presence, the inbox and the local conversation list, against the
// real server in this process (keep-alive every 0.5 s: timer scale 50).
#include <cctype>
#include <thread>

#include <fmt/format.h>

#include "integration/inbound_fixture.h"
#include "whatsapp/live.h"

namespace {

using inbound_test::SseReader;
using nlohmann::json;

class Live : public inbound_test::App {
 protected:
  // The installation's zone is São Paulo's, the machine's may be any: message times reach
  // the page with the offset of the installation.
  static void SetUpTestSuite() {
    setenv("TZ", "America/Sao_Paulo", 1);
    tzset();
    App::SetUpTestSuite();
  }
  const std::string& cookie_of(const std::string& email) {
    auto& c = m_cookies[email];
    if (c.empty()) c = signed_in(email).cookie();
    return c;
  }
  std::unique_ptr<SseReader> open(const std::string& path, const std::string& email = "ana@loja.com", int rcvbuf = 0) {
    auto s = std::make_unique<SseReader>(port, path, cookie_of(email), rcvbuf);
    EXPECT_EQ(s->status(), 200) << s->head();
    return s;
  }
  // Waits until the registry holds `n` pages of the instance.
  static bool clients_become(const std::string& instance, size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (whatsapp::live_clients(instance) == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static void seed_lead(long long id, const std::string& phone, const std::string& name) {
    exec("INSERT INTO leads (id, phone, name, project_id) VALUES (" + std::to_string(id) + ", '" + phone + "', '" + name +
         "', 1)");
  }

  std::map<std::string, std::string> m_cookies;
};

TEST_F(Live, TheStreamOpensWithConnectedAndKeepsAliveWithPings) {
  auto s = open("/stream/instance/loja");
  const std::string head = s->head();
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;
  EXPECT_EQ(head.find("no-store"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Accel-Buffering: no"), std::string::npos) << head;
  EXPECT_EQ(s->next_raw(), "data: {\"type\":\"connected\"}\n\n");
  // The keep-alive comes after 0.5 s here, so 3000 ms leaves room for a slow machine without
  // hiding a missing ping.
  EXPECT_EQ(s->next_raw(3000), "data: {\"type\":\"ping\"}\n\n") << "25 s / 50 without an event";
  EXPECT_EQ(s->next_raw(3000), "data: {\"type\":\"ping\"}\n\n");
  // An event resets the quiet time: the next thing after it is the event, not a ping.
  whatsapp::_broadcast("loja", {{"type", "clone_pending"}, {"project_id", 1}});
  // The broadcast follows a ping directly, so it arrives before the next quiet interval is over.
  // The keys come out sorted because nlohmann::json orders object keys, so project_id precedes
  // type although it was given second.
  EXPECT_EQ(s->next_raw(), "data: {\"project_id\":1,\"type\":\"clone_pending\"}\n\n");
}

TEST_F(Live, ABroadcastReachesEveryPageOfTheNumberAndNoOther) {
  // The registry belongs to the process, not to this test, so the counts below are taken relative
  // to this starting value.
  const size_t before = whatsapp::live_clients("loja");
  auto a = open("/stream/instance/loja");
  auto b = open("/stream/instance/loja");
  auto other = open("/stream/instance/suporte");
  // Reading "connected" from all three first leaves only broadcasts to be read below. It also
  // fixes an order: a page must be registered by the time it is told it is connected, or the count
  // in the next check could fall short.
  for (auto* s : {a.get(), b.get(), other.get()}) ASSERT_EQ(s->next().value("type", ""), "connected");
  EXPECT_EQ(whatsapp::live_clients("loja"), before + 2);
  whatsapp::_broadcast("loja", {{"type", "message"}, {"body", "para a loja"}});
  EXPECT_EQ(a->next().value("body", ""), "para a loja");
  EXPECT_EQ(b->next().value("body", ""), "para a loja");
  // The wait is longer than one 0.5 s keep-alive, so a ping can arrive during it. Null is still
  // expected because next() reports events, while next_raw() shows the pings too.
  EXPECT_TRUE(other->next(700).is_null());
  // Closing a page takes it out of the registry.
  b->close();
  EXPECT_TRUE(clients_become("loja", before + 1));
  whatsapp::_broadcast("loja", {{"type", "message"}, {"body", "segunda"}});
  EXPECT_EQ(a->next().value("body", ""), "segunda");
}

TEST_F(Live, APageThatFallsBehindIsClosedSoItReconnects) {
  // The page stops reading (a tiny receive window); a healthy page beside it.
  auto slow = open("/stream/instance/atraso", "ana@loja.com", 2048);
  // Read now: once the server cuts the page, what still sits unread may be lost with it.
  ASSERT_EQ(slow->next(30000).value("type", ""), "connected");
  auto healthy = open("/stream/instance/atraso");
  ASSERT_EQ(healthy->next(30000).value("type", ""), "connected");
  const std::string pad(1500, 'x');
  int sent = 0;
  while (whatsapp::live_clients("atraso") == 2 && sent < 5000) {
    whatsapp::_broadcast("atraso", {{"type", "message"}, {"n", sent++}, {"pad", pad}});
    // The healthy page keeps up.
    ASSERT_EQ(healthy->next(30000).value("n", -1), sent - 1);
  }
  EXPECT_EQ(whatsapp::live_clients("atraso"), 1u);
  // The page finds its answer ended (and reconnects) instead of waiting on keep-alives. It
  // first reads what the kernel still held for it through its tiny window, which on a
  // loaded machine takes a while: the deadline only stops a hang.
  EXPECT_TRUE(slow->ended(60000));
}

TEST_F(Live, AccessToANumbersStreamFollowsItsProjects) {
  // The table shows three kinds of access: beto and caio each reach only the number of their own
  // project, ana reaches even a name that no project has, and a visitor without a session is
  // redirected.
  struct Case {
    const char* who;  // empty: no session
    const char* instance;
    int status;
  } cases[] = {
      {"beto@loja.com", "loja", 200},     {"beto@loja.com", "suporte", 403}, {"caio@loja.com", "loja", 403},
      {"caio@loja.com", "suporte", 200},  {"ana@loja.com", "qualquer-nome", 200}, {"", "loja", 302},
  };
  for (const auto& k : cases) {
    // The reader is built directly because open() expects a 200. An empty who sends an empty
    // cookie.
    SseReader s(port, std::string("/stream/instance/") + k.instance, *k.who ? cookie_of(k.who) : "");
    EXPECT_EQ(s.status(), k.status) << k.who << " " << k.instance;
    if (k.status == 403) {
      EXPECT_NE(s.head().find("application/json"), std::string::npos);
    }
  }
  // A refusal is an ordinary answer that ends, so a plain client can read its whole body; an
  // accepted stream would stay open.
  ts::Client c(base());
  c.set_cookie(cookie_of("caio@loja.com"));
  auto r = c.get("/stream/instance/loja");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json::parse(r.body), json({{"error", "sem acesso"}}));
}

TEST_F(Live, TheMessageStreamSendsOnlyRowsAddedAfterItOpened) {
  seed_lead(1, "5511900001111", "Bia");
  for (int i = 0; i < 5; ++i)
    exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content) VALUES (1, 'x', 'OLD" + std::to_string(i) + "', 'antiga')");
  auto s = open("/stream/messages");
  ASSERT_EQ(s->next().value("type", ""), "connected");
  exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, intent, received_at)"
       " VALUES (1, 'x', 'NEW', 'a sexta', 'pergunta', '2025-03-01 10:00:00')");
  exec("INSERT INTO touches (lead_id, direction, content, campaign_id, sent_at) VALUES (1, 'out', 'resposta', 'crm_chat',"
       " '2025-03-01 10:01:00'), (1, 'in', 'não é de saída', NULL, NULL)");
  json in = s->next(6000);
  const long long new_id = scalar("SELECT id FROM inbox WHERE msg_id = 'NEW'");
  EXPECT_EQ(in, json({{"type", "message"}, {"id", new_id}, {"name", "Bia"}, {"phone", "5511900001111"}, {"body", "a sexta"},
                      {"intent", "pergunta"}, {"received_at", "2025-03-01T10:00:00-03:00"}, {"dir", "in"}, {"project_id", 1}, {"owner_id", nullptr}}));
  json out = s->next(1000);
  EXPECT_EQ(out.value("dir", ""), "out");
  EXPECT_EQ(out.value("body", ""), "resposta");
  EXPECT_EQ(out.value("intent", ""), "crm_chat");
  EXPECT_EQ(out.value("received_at", ""), "2025-03-01T10:01:00-03:00");
  EXPECT_EQ(s->next_raw(1000), "data: {\"type\":\"ping\"}\n\n") << "each round ends with a ping";
  EXPECT_EQ(s->next_raw(4000), "data: {\"type\":\"ping\"}\n\n") << "the next round sends nothing twice";

  SseReader member(port, "/stream/messages", cookie_of("beto@loja.com"));
  EXPECT_EQ(member.status(), 302) << "admins only";
}

TEST_F(Live, PresenceKeepsOneRowPerContactWithTheLatestOperator) {
  // Signs in afresh on each call, so the session and the CSRF token sent with the post belong
  // together.
  auto as = [&](const std::string& email, const std::string& body, long long pid = 1) {
    ts::Client c = signed_in(email);
    return c.post_json("/api/projects/" + std::to_string(pid) + "/presence", body, {{"X-CSRFToken", c.csrf()}});
  };
  auto r = as("beto@loja.com", R"({"jid": "5511900001111@s.whatsapp.net"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body), json({{"ok", true}}));
  // Ages the row so that the next post must visibly move last_seen; two posts within the same
  // second could otherwise leave equal times.
  exec("UPDATE agent_presence SET last_seen = '2000-01-01 00:00:00'");
  // The same contact with spaces around the jid. Without trimming it would become a second row and
  // the count below would be 2.
  EXPECT_EQ(as("ana@loja.com", R"({"jid": " 5511900001111@s.whatsapp.net "})").status, 200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_presence"), 1);
  EXPECT_EQ(text("SELECT u.email FROM agent_presence p JOIN crm_users u ON u.id = p.operator_id"), "ana@loja.com");
  // Comparing as text works because year-first, fixed-width timestamps sort in time order.
  EXPECT_GT(text("SELECT last_seen FROM agent_presence"), "2000-01-01 00:00:00");

  auto refused = as("caio@loja.com", R"({"jid": "5511900002222@s.whatsapp.net"})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(json::parse(refused.body), json({{"error", "sem acesso"}}));
  // Blank, missing, non-string and unparsable input all end in the same 400.
  for (const char* body : {R"({"jid": "   "})", R"({})", R"({"jid": 5})", "not json"}) {
    auto empty = as("beto@loja.com", body);
    EXPECT_EQ(empty.status, 400) << body;
    EXPECT_EQ(empty.body, R"({"error":"jid obrigatório"})") << body;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_presence"), 1);
}

TEST_F(Live, InboxAndRecentMessagesKeepTheirOrdersAndCuts) {
  seed_lead(1, "5511900001111", "Bia");
  // 70 incoming rows at even seconds, 70 outgoing at odd ones, plus rows that must not show.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 70)"
       " INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at)"
       " SELECT 1, '5511900001111@s.whatsapp.net', 'R' || i, 'in ' || i, datetime(1700000000 + 2 * i, 'unixepoch') FROM n");
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 70)"
       " INSERT INTO touches (lead_id, direction, content, campaign_id, sent_at)"
       " SELECT 1, 'out', 'out ' || i, 'crm_chat', datetime(1700000001 + 2 * i, 'unixepoch') FROM n");
  exec("INSERT INTO touches (lead_id, direction, content, sent_at) VALUES (1, 'in', 'entrada antiga', '2099-01-01 00:00:00')");
  ts::Client c = signed_in("ana@loja.com");
  json recent = json::parse(c.get("/api/messages/recent").body)["messages"];
  ASSERT_EQ(recent.size(), 80u);
  EXPECT_EQ(recent[0].value("body", ""), "out 70");
  EXPECT_EQ(recent[1].value("body", ""), "in 70");
  EXPECT_EQ(recent[79].value("body", ""), "in 31");
  for (size_t i = 1; i < recent.size(); ++i) EXPECT_GE(recent[i - 1]["received_at"], recent[i]["received_at"]) << i;
  EXPECT_EQ(recent[0], json({{"dir", "out"}, {"id", scalar("SELECT id FROM touches WHERE content = 'out 70'")},
                             {"name", "Bia"}, {"phone", "5511900001111"}, {"body", "out 70"}, {"intent", "crm_chat"},
                             {"received_at", "2023-11-14T22:15:41-03:00"}, {"project_id", 1}, {"owner_id", nullptr}}));

  // The inbox: newest first by time (ids disagree on purpose), its intents, its unread count.
  exec("UPDATE inbox SET received_at = '2030-01-01 00:00:00', intent = 'interessado' WHERE msg_id = 'R1'");
  exec("UPDATE inbox SET intent = 'interessado' WHERE msg_id IN ('R2', 'R3')");
  exec("UPDATE inbox SET intent = 'pergunta', read_at = '2025-01-01 00:00:00' WHERE msg_id = 'R4'");
  json list = json::parse(c.get("/api/inbox/messages").body)["messages"];
  ASSERT_EQ(list.size(), 70u);
  EXPECT_EQ(list[0], json({{"id", scalar("SELECT id FROM inbox WHERE msg_id = 'R1'")}, {"lead_id", 1},
                           {"from_number", "5511900001111@s.whatsapp.net"}, {"body", "in 1"}, {"intent", "interessado"},
                           {"received_at", "2030-01-01T00:00:00-03:00"}, {"read_at", nullptr}, {"name", "Bia"},
                           {"project_id", 1}, {"owner_id", nullptr}}));
  EXPECT_EQ(list[1].value("body", ""), "in 70");
  EXPECT_EQ(json::parse(c.get("/api/inbox/unread").body), json({{"count", 69}}));
  auto page = c.get("/inbox");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("70 mensagens"), std::string::npos);
  const auto a = page.body.find("interessado: 3"), b = page.body.find("pergunta: 1");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b) << "most frequent intent first";

  // A file whose inbox lacks read_at counts nothing unread; the page adds the column back.
  exec("ALTER TABLE inbox DROP COLUMN read_at");
  EXPECT_EQ(json::parse(c.get("/api/inbox/unread").body), json({{"count", 0}}));
  EXPECT_EQ(c.get("/inbox").status, 200);
  EXPECT_EQ(json::parse(c.get("/api/inbox/unread").body), json({{"count", 70}}));

  ts::Client member = signed_in("beto@loja.com");
  EXPECT_EQ(member.get("/api/inbox/unread").status, 403);
  EXPECT_EQ(member.get("/live").status, 302);
  EXPECT_EQ(c.get("/live").status, 200);
}

TEST_F(Live, ContactListAndConversationFromTheLedger) {
  seed_lead(1, "5511900001111", "Bia");
  seed_lead(2, "5511900002222", "Caco");
  seed_lead(3, "5511900003333", "");
  exec("UPDATE leads SET wa_name = 'Bia no Zap' WHERE id = 1");
  // Bia: 2 unread incoming (one on the support number), 3 outgoing, the newest outgoing after them.
  exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at, instance_name) VALUES"
       " (1, 'j', 'B1', 'primeira', '2025-01-01 10:00:00', 'loja'),"
       " (1, 'j', 'B2', 'segunda', '2025-01-01 11:00:00', 'suporte')");
  exec("INSERT INTO touches (lead_id, direction, content, campaign_id, sent_at) VALUES"
       " (1, 'out', 'r1', 'crm_chat', '2025-01-01 09:00:00'), (1, 'out', 'r2', 'crm_chat', '2025-01-01 10:30:00'),"
       " (1, 'out', 'a resposta mais nova de todas, que passa de sessenta caracteres com folga', 'crm_chat',"
       " '2025-01-01 12:00:00')");
  // Caco: only outgoing, newer than everything of Bia's incoming. Lead 3: nothing at all.
  exec("INSERT INTO touches (lead_id, direction, content, sent_at) VALUES (2, 'out', 'oi Caco', '2025-01-01 11:30:00')");
  ts::Client c = signed_in("beto@loja.com");
  json contacts = json::parse(c.get("/api/projects/1/contacts").body)["contacts"];
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(contacts[0], json({{"phone", "5511900002222"}, {"name", "Caco"}, {"last_msg", "oi Caco"},
                               {"last_time", "2025-01-01T11:30:00-03:00"}, {"unread", 0}, {"lead_id", 2}, {"owner_id", nullptr}}));
  EXPECT_EQ(contacts[1], json({{"phone", "5511900001111"}, {"name", "Bia no Zap"},
                               {"last_msg", "a resposta mais nova de todas, que passa de sessenta caracte"},
                               {"last_time", "2025-01-01T11:00:00-03:00"}, {"unread", 2}, {"lead_id", 1}, {"owner_id", nullptr}}));
  json shop = json::parse(c.get("/api/projects/1/contacts?instance=loja").body)["contacts"];
  ASSERT_EQ(shop.size(), 2u);
  EXPECT_EQ(shop[0].value("phone", ""), "5511900002222");
  EXPECT_EQ(shop[1].value("last_time", ""), "2025-01-01T10:00:00-03:00") << "only the shop's incoming rows";
  EXPECT_EQ(shop[1].value("unread", 0), 1);
  EXPECT_EQ(signed_in("caio@loja.com").get("/api/projects/1/contacts").status, 403);

  // Opening the conversation marks it read and starts the receipts.
  std::mutex mu;
  std::vector<std::string> receipts;
  std::string receipt_instance;
  whatsapp::set_read_receipts_hook([&](const std::string& inst, const std::string&, const std::vector<std::string>& ids) {
    std::lock_guard<std::mutex> lock(mu);
    receipt_instance = inst;
    receipts = ids;
  });
  ts::Client admin = signed_in("ana@loja.com");
  json conv = json::parse(admin.get("/api/conversation/5511900001111").body);
  EXPECT_EQ(conv.value("marked_read", -1), 2);
  EXPECT_EQ(conv.value("name", ""), "Bia");
  EXPECT_EQ(conv.value("lead_id", 0), 1) << "the lead beside the chat";
  EXPECT_EQ(conv.value("project_id", 0), 1);
  ASSERT_EQ(conv["messages"].size(), 5u);
  std::vector<std::string> bodies;
  for (const auto& m : conv["messages"]) bodies.push_back(m.value("dir", "") + ":" + m.value("body", ""));
  EXPECT_EQ(bodies, (std::vector<std::string>{"out:r1", "in:primeira", "out:r2", "in:segunda",
                                              "out:a resposta mais nova de todas, que passa de sessenta caracteres com folga"}));
  EXPECT_EQ(conv["messages"][0]["intent"], "crm_chat");
  EXPECT_TRUE(conv["messages"][0]["read_at"].is_null());
  EXPECT_FALSE(conv["messages"][1]["read_at"].is_null());
  EXPECT_EQ(conv["messages"][1].value("received_at", ""), "2025-01-01T10:00:00-03:00");
  // The read mark is stored in UTC: it reaches the page as the same moment on São Paulo's clock.
  EXPECT_EQ(conv["messages"][1].value("read_at", ""),
            text("SELECT strftime('%Y-%m-%dT%H:%M:%S', read_at, '-3 hours') || '-03:00' FROM inbox WHERE msg_id = 'B1'"));
  const std::string page = admin.get("/projects/1/messages").body;
  EXPECT_NE(page.find(R"(data-tz="America/Sao_Paulo" data-tz-offset="-180")"), std::string::npos)
      << "the page knows the installation's clock";
  EXPECT_EQ(json::parse(admin.get("/api/conversation/5511900001111").body).value("marked_read", -1), 0);
  EXPECT_EQ(json::parse(admin.get("/api/inbox/unread").body), json({{"count", 0}}));
  for (int i = 0; i < 200; ++i) {
    std::lock_guard<std::mutex> lock(mu);
    if (!receipts.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(receipts, (std::vector<std::string>{"B1", "B2"}));
    EXPECT_EQ(receipt_instance, "loja") << "the first number of the lead's project";
  }
  whatsapp::set_read_receipts_hook({});
  EXPECT_EQ(admin.get("/api/conversation/5599999999999").body, R"({"messages":[]})");

  // A stored picture comes back with its kind and descriptor, ready for the media proxy;
  // a broken descriptor is no descriptor.
  exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at, instance_name, msg_type, media_json)"
       " VALUES (2, 'k', 'IMG1', 'Foto', '2025-01-02 08:00:00', 'loja', 'imageMessage',"
       " '{\"type\":\"imageMessage\",\"caption\":\"Foto\",\"base64\":\"\"}'),"
       " (2, 'k', 'IMG2', 'x', '2025-01-02 09:00:00', 'loja', 'imageMessage', '{corrompido')");
  json caco = json::parse(admin.get("/api/conversation/5511900002222").body)["messages"];
  ASSERT_EQ(caco.size(), 3u);
  EXPECT_EQ(caco[0].value("msg_type", ""), "text") << "a touch written by the ledger keeps its kind";
  EXPECT_TRUE(caco[0]["media"].is_null());
  EXPECT_EQ(caco[1].value("msg_type", ""), "imageMessage");
  EXPECT_EQ(caco[1]["media"], json({{"type", "imageMessage"}, {"caption", "Foto"}, {"evo_id", "IMG1"}}));
  EXPECT_TRUE(caco[2]["media"].is_null());
  EXPECT_FALSE(caco[2].contains("media_json"));
}

// "Minhas conversas" follows the lead's owner, and giving a conversation to a colleague
// (the board's owner field) moves it from one user's list to the other's.
TEST_F(Live, MyConversationsFollowTheLeadsOwner) {
  const long long ana = scalar("SELECT id FROM crm_users WHERE email = 'ana@loja.com'");
  const long long beto = scalar("SELECT id FROM crm_users WHERE email = 'beto@loja.com'");
  seed_lead(1, "5511900001111", "Bia");
  seed_lead(2, "5511900002222", "Caco");
  seed_lead(3, "5511900003333", "Duda");
  exec("UPDATE leads SET owner_id = " + std::to_string(beto) + " WHERE id = 1");
  exec("UPDATE leads SET owner_id = " + std::to_string(ana) + " WHERE id = 2");
  exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at, instance_name) VALUES"
       " (1, 'j', 'M1', 'da Bia', '2025-01-01 10:00:00', 'loja'), (2, 'j', 'M2', 'do Caco', '2025-01-01 11:00:00', 'loja'),"
       " (3, 'j', 'M3', 'da Duda', '2025-01-01 12:00:00', 'loja')");
  auto phones = [](const json& list, const char* key) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.value(key, ""));
    return out;
  };
  ts::Client b = signed_in("beto@loja.com");
  ts::Client a = signed_in("ana@loja.com");
  EXPECT_EQ(phones(json::parse(b.get("/api/projects/1/contacts?mine=1").body)["contacts"], "phone"),
            (std::vector<std::string>{"5511900001111"}));
  EXPECT_EQ(json::parse(b.get("/api/projects/1/contacts").body)["contacts"].size(), 3u) << "everyone's without the filter";
  EXPECT_EQ(phones(json::parse(a.get("/api/inbox/messages?mine=1").body)["messages"], "body"),
            (std::vector<std::string>{"do Caco"}));
  auto page = a.get("/inbox?mine=1");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("1 mensagem recebida"), std::string::npos) << "the count is of the user's rows";
  EXPECT_EQ(page.body.find("da Duda"), std::string::npos);

  // Beto gives Bia to Ana from the conversation's header.
  auto given = b.post_json("/projects/1/leads/1/deal", json{{"owner_id", ana}}.dump(), {{"X-CSRFToken", b.csrf()}});
  ASSERT_EQ(given.status, 200) << given.body;
  EXPECT_TRUE(json::parse(b.get("/api/projects/1/contacts?mine=1").body)["contacts"].empty());
  EXPECT_EQ(phones(json::parse(a.get("/api/projects/1/contacts?mine=1").body)["contacts"], "phone"),
            (std::vector<std::string>{"5511900002222", "5511900001111"}));
  EXPECT_EQ(phones(json::parse(a.get("/api/projects/1/contacts?mine=1&q=bia").body)["contacts"], "phone"),
            (std::vector<std::string>{"5511900001111"}))
      << "the search stays within the user's leads";
}

// The page asks for the newest messages first and older pages as the reader scrolls up:
// every entry comes exactly once across the pages, also where a page ends inside a
// second shared by several entries, and only the first page marks anything read.
TEST_F(Live, TheConversationComesNewestPageFirstAndEachEntryOnce) {
  seed_lead(1, "5511900001111", "Bia");
  exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at, read_at) VALUES"
       " (1, 'j', 'A', 'a', '2025-01-01 10:00:00', NULL), (1, 'j', 'B', 'b', '2025-01-01 10:00:00', NULL),"
       " (1, 'j', 'D', 'd', '2025-01-01 11:00:00', NULL)");
  exec("INSERT INTO touches (lead_id, direction, content, sent_at) VALUES (1, 'out', 'c', '2025-01-01 09:00:00'),"
       " (1, 'out', 'b2', '2025-01-01 10:00:00'), (1, 'out', 'e', '2025-01-01 12:00:00')");
  ts::Client admin = signed_in("ana@loja.com");
  const json all = json::parse(admin.get("/api/conversation/5511900001111").body);
  EXPECT_FALSE(all.value("more", true)) << "without a limit, the whole conversation";
  ASSERT_EQ(all["messages"].size(), 6u);
  exec("UPDATE inbox SET read_at = NULL");

  auto encoded = [](const std::string& v) {
    std::string out;
    for (unsigned char ch : v) out += std::isalnum(ch) || ch == '-' || ch == ':' ? std::string(1, ch) : fmt::format("%{:02X}", ch);
    return out;
  };
  std::vector<std::string> seen;
  std::string before;
  int pages = 0, marked = 0;
  do {
    const std::string url = "/api/conversation/5511900001111?limit=2" + (before.empty() ? "" : "&before=" + encoded(before));
    const json page = json::parse(admin.get(url).body);
    marked += page.value("marked_read", 0);
    if (pages == 0) {
      EXPECT_EQ(page.value("marked_read", 0), 3) << "opening it reads it";
    }
    std::vector<std::string> bodies;
    for (const auto& m : page["messages"]) bodies.push_back(m.value("body", ""));
    seen.insert(seen.begin(), bodies.begin(), bodies.end());
    before = page.value("more", false) ? page.value("before", "") : "";
    ASSERT_LT(++pages, 10);
  } while (!before.empty());
  EXPECT_EQ(seen, (std::vector<std::string>{"c", "a", "b", "b2", "d", "e"})) << "oldest first, none twice or missing";
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(marked, 3) << "older pages mark nothing";
  EXPECT_EQ(json::parse(admin.get("/api/conversation/5511900001111?limit=2&before=inventado").body)["messages"].size(), 0u);

  // A member opens the conversations of the projects' leads; another project's lead is unknown.
  EXPECT_EQ(json::parse(signed_in("beto@loja.com").get("/api/conversation/5511900001111").body)["messages"].size(), 6u);
  EXPECT_EQ(signed_in("caio@loja.com").get("/api/conversation/5511900001111").body, R"({"messages":[]})");
}

}  // namespace
