// The webhook routes and inbound processing against the real server in this process
// (the hand-off hooks record their calls), and the durability of an answered delivery
// on the real executable killed mid-burst.
#include <signal.h>

#include <atomic>
#include <ctime>
#include <set>
#include <thread>

#include "core/crypto.h"
#include "integration/inbound_fixture.h"
#include "store/settings.h"
#include "whatsapp/live.h"
#include "whatsapp/received_media.h"

namespace {

using inbound_test::k_secret;
using nlohmann::json;

// Drives the webhook routes through the inherited server and reads results in three places: the
// database, an admin's event stream, and the recorder behind the hand-off hooks. The order
// matters. A stream is opened before the delivery whose event it should see, and settle() runs
// before the recorder is read, because hand-offs may finish after the answer. googletest builds a
// new fixture object for each test, so the cookie is shared only by streams of one test.
class Webhooks : public inbound_test::App {
 protected:
  // An admin's live stream on the shop's number, open and registered.
  std::unique_ptr<inbound_test::SseReader> watch(const std::string& instance = "loja") {
    // Signs in once per test; a second watch(), as in the connection test, reuses the session.
    if (admin_cookie.empty()) admin_cookie = signed_in("ana@loja.com").cookie();
    auto s = std::make_unique<inbound_test::SseReader>(port, "/stream/instance/" + instance, admin_cookie);
    // EXPECT rather than ASSERT, because googletest's fatal assertions only compile in functions
    // that return void.
    EXPECT_EQ(s->status(), 200);
    // Takes the greeting off the stream, so the caller's first next() returns the event of its own
    // delivery.
    EXPECT_EQ(s->next().value("type", ""), "connected");
    return s;
  }
  // Every hand-off that the delivery caused has run.
  static void settle() { ASSERT_TRUE(whatsapp::wait_handoffs_idle(std::chrono::seconds(10))); }

  // Gives the form in which received_at is stored: local time of this process, whereas the
  // broadcast event carries UTC. For 1700000000 the event says 2023-11-14T22:13:20Z, and a machine
  // at UTC-3 would store 2023-11-14 19:13:20. Computing the expected value here keeps the tests
  // independent of the machine's time zone.
  static std::string local_time(long long secs) {
    std::time_t t = secs;
    std::tm tm{};
    // The _r form fills the caller's own struct; plain localtime shares one static buffer, and the
    // server's threads run in this same process.
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
  }

  std::string admin_cookie;
};

// Follows one delivery through lead, inbox row, event and hand-offs, then posts the identical body
// again. Only the event may appear a second time; the counts of rows and hand-offs must stay at
// one.
TEST_F(Webhooks, ANewNumberBecomesALeadAndARepeatIsStoredAndHandedOnOnce) {
  auto stream = watch();
  // Neither a name nor a time is passed, so the Maria and 1700000000 expected below come from
  // record()'s defaults.
  const json body = upsert(record("5511987650001@s.whatsapp.net", "MSG-NOVO", {{"conversation", "Quero saber o preço"}}));
  ASSERT_EQ(post(body).status, 200);
  settle();

  // Joining the columns checks them in one query. In SQL, NULL || text is NULL, so a single unset
  // column also breaks the comparison.
  EXPECT_EQ(text("SELECT status || '/' || source || '/' || project_id || '/' || name FROM leads WHERE phone = '5511987650001'"),
            "novo/whatsapp/1/Maria");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox WHERE msg_id = 'MSG-NOVO'"), 1);
  EXPECT_EQ(text("SELECT remote_jid || '|' || content || '|' || instance_name || '|' || msg_type || '|' || received_at"
                 " FROM inbox WHERE msg_id = 'MSG-NOVO'"),
            "5511987650001@s.whatsapp.net|Quero saber o preço|loja|conversation|" + local_time(1700000000));
  json ev = stream->next();
  // Compares the whole object: a missing field, an extra one or a changed type (timestamp as text,
  // say) fails, while key order does not matter.
  EXPECT_EQ(ev, json({{"type", "message"},       {"event", "messages.upsert"}, {"instance", "loja"},
                      {"phone", "5511987650001"}, {"name", "Maria"},             {"dir", "in"},
                      {"msg_id", "MSG-NOVO"},     {"body", "Quero saber o preço"}, {"msg_type", "conversation"},
                      {"media", nullptr},         {"timestamp", 1700000000},     {"received_at", "2023-11-14T22:13:20Z"}}));
  auto agent = recorder().of("agent");
  // ASSERT, since the lines below index element 0 and would read past the end of an empty list.
  ASSERT_EQ(agent.size(), 1u);
  EXPECT_EQ(agent[0].phone, "5511987650001");
  EXPECT_EQ(agent[0].lead_id, scalar("SELECT id FROM leads WHERE phone = '5511987650001'"));
  ASSERT_EQ(recorder().of("clone").size(), 1u);
  EXPECT_EQ(recorder().of("clone")[0].text, "Quero saber o preço|Maria") << "an empty history";

  // The gateway delivers again (after a time-out): stored once, shown again, handed on once.
  ASSERT_EQ(post(body).status, 200);
  // Without this wait a wrongly repeated hand-off could still be queued when the counts are read,
  // and the test would pass.
  settle();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox WHERE msg_id = 'MSG-NOVO'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM leads"), 1);
  EXPECT_EQ(stream->next().value("msg_id", ""), "MSG-NOVO");
  EXPECT_EQ(recorder().of("agent").size(), 1u);
  EXPECT_EQ(recorder().of("clone").size(), 1u);
}

TEST_F(Webhooks, RecordsAreFiledByAddressSenderAndKind) {
  // A lead stored in the 12-digit spelling, and one for the operator's own messages.
  exec("INSERT INTO leads (phone, name, project_id) VALUES ('551187654321', 'Zeca', 1), ('5511911112222', 'Lia', 1)");
  auto stream = watch();
  const json image_caption = {{"imageMessage", {{"caption", "Olá"}, {"url", "https://mmg/x"}, {"mimetype", "image/jpeg"}}}};
  const json image_bare = {{"imageMessage", {{"url", "https://mmg/y"}}}};
  const json voice_b64 = {{"audioMessage", {{"ptt", true}, {"seconds", 7}, {"base64", "T2dnUw=="}}}};
  const json voice_url = {{"audioMessage", {{"ptt", true}, {"seconds", 4}, {"url", "https://mmg/a"}}}};
  json lid = record("123456789012345@lid", "M-LID", {{"conversation", "pelo lid"}});
  lid["key"]["remoteJidAlt"] = "5511933334444@s.whatsapp.net";
  // Only the type says what it is; the content sits under the same name.
  json typed_only = record("5511911112222@s.whatsapp.net", "M-DOC", {{"documentMessage", {{"fileName", "proposta.pdf"}}}});

  struct Case {
    const char* name;
    json record;
    const char* table;         // where a row must be: "inbox", "touches" or "" (nothing stored)
    std::string content;       // its content (and the broadcast body)
    std::string lead_phone;    // the lead it is filed under
    std::string shown_phone;   // the broadcast's phone; empty: no broadcast at all
    const char* dir;
    size_t agent, clone, human;
    std::string clone_text;    // the clone's or the learning log's text
  };
  const Case cases[] = {
      {"13-digit sender, lead stored with 12", record("5511987654321@s.whatsapp.net", "M-SPELL", {{"conversation", "oi"}}),
       "inbox", "oi", "551187654321", "5511987654321", "in", 1, 1, 0, "oi"},
      {"group message", record("120363000000@g.us", "M-GROUP", {{"conversation", "grupo"}}), "", "", "", "", "in", 0, 0, 0, ""},
      {"status post", record("status@broadcast", "M-STATUS", {{"conversation", "status"}}), "", "", "", "", "in", 0, 0, 0, ""},
      {"@lid with a phone behind it", lid, "inbox", "pelo lid", "5511933334444", "5511933334444", "in", 1, 1, 0, "pelo lid"},
      {"own message to a lead", record("5511911112222@s.whatsapp.net", "M-OWN", {{"conversation", "já te mando"}}, "", true),
       "touches", "já te mando", "5511911112222", "5511911112222", "out", 0, 0, 1, "já te mando"},
      {"own message to no lead", record("5511955556666@s.whatsapp.net", "M-OWN2", {{"conversation", "x"}}, "", true), "", "x",
       "", "5511955556666", "out", 0, 0, 1, "x"},
      {"unknown sender without a name", record("5511977778888@s.whatsapp.net", "M-ANON", {{"conversation", "quem?"}}, ""), "",
       "quem?", "", "5511977778888", "in", 0, 1, 0, "quem?"},
      {"image with a caption", record("5511911112222@s.whatsapp.net", "M-IMG1", image_caption), "inbox", "Olá",
       "5511911112222", "5511911112222", "in", 1, 1, 0, "Olá"},
      {"image without caption", record("5511911112222@s.whatsapp.net", "M-IMG2", image_bare), "inbox", "📷 Imagem",
       "5511911112222", "5511911112222", "in", 1, 1, 0, "📷 Imagem"},
      {"document by its type", typed_only, "inbox", "proposta.pdf", "5511911112222", "5511911112222", "in", 1, 1, 0,
       "proposta.pdf"},
      {"voice note with content", record("5511911112222@s.whatsapp.net", "M-VOZ1", voice_b64), "inbox", "🎵 Áudio",
       "5511911112222", "5511911112222", "in", 1, 1, 0, "transcrição do áudio"},
      {"voice note without content", record("5511911112222@s.whatsapp.net", "M-VOZ2", voice_url), "inbox", "🎵 Áudio",
       "5511911112222", "5511911112222", "in", 1, 0, 0, ""},
      {"own voice note with content", record("5511911112222@s.whatsapp.net", "M-VOZ3", voice_b64, "", true), "touches",
       "🎵 Áudio", "5511911112222", "5511911112222", "out", 0, 0, 1, "transcrição do áudio"},
      {"reaction", record("5511911112222@s.whatsapp.net", "M-REACT", {{"reactionMessage", {{"text", "👍"}}}}), "inbox",
       "Reação: 👍", "5511911112222", "5511911112222", "in", 1, 1, 0, "Reação: 👍"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    recorder().clear();
    const std::string id = k.record["key"]["id"];
    ASSERT_EQ(post(upsert(k.record)).status, 200);
    settle();
    for (const char* table : {"inbox", "touches"}) {
      const long long want = std::string(k.table) == table ? 1 : 0;
      EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table + " WHERE msg_id = '" + id + "'"), want) << table;
    }
    if (*k.table) {
      EXPECT_EQ(text(std::string("SELECT content FROM ") + k.table + " WHERE msg_id = '" + id + "'"), k.content);
      EXPECT_EQ(text(std::string("SELECT l.phone FROM ") + k.table + " r JOIN leads l ON l.id = r.lead_id WHERE r.msg_id = '" +
                     id + "'"),
                k.lead_phone);
    }
    if (k.shown_phone.empty()) {
      // Nothing was sent for it: the next event is the next delivery's.
      ASSERT_EQ(post({{"event", "connection.update"}, {"instance", "loja"}, {"data", {{"state", "marca"}}}}).status, 200);
      EXPECT_EQ(stream->next().value("status", ""), "marca");
    } else {
      json ev = stream->next();
      EXPECT_EQ(ev.value("msg_id", ""), id);
      EXPECT_EQ(ev.value("phone", ""), k.shown_phone);
      EXPECT_EQ(ev.value("dir", ""), k.dir);
      EXPECT_EQ(ev.value("body", ""), k.content);
    }
    EXPECT_EQ(recorder().of("agent").size(), k.agent);
    EXPECT_EQ(recorder().of("clone").size(), k.clone);
    EXPECT_EQ(recorder().of("human").size(), k.human);
    if (k.clone == 1) {
      EXPECT_EQ(recorder().of("clone")[0].text.substr(0, k.clone_text.size()), k.clone_text);
    }
    if (k.human == 1) {
      EXPECT_EQ(recorder().of("human")[0].text, k.clone_text);
    }
  }
  // Groups and unknown senders made no lead; the lid sender became one.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM leads"), 3);
  // The voice note's content is a file of the media folder; the row keeps the descriptor.
  EXPECT_EQ(text("SELECT media_json FROM inbox WHERE msg_id = 'M-VOZ1'"),
            R"({"base64":"","caption":"","file":true,"fileName":"","isAnimated":false,"mimetype":"","ptt":true,"seconds":7,"type":"audioMessage","url":""})");
  EXPECT_EQ(whatsapp::read_received_media("M-VOZ1").value_or(""), "OggS");
  EXPECT_EQ(text("SELECT msg_type FROM touches WHERE msg_id = 'M-OWN'"), "conversation");
  // Media is kept for the proxy; a descriptor without content names the message to fetch.
  EXPECT_NE(whatsapp::_media_cache_get("M-IMG2"), nullptr);
  EXPECT_EQ(whatsapp::_media_cache_get("M-REACT"), nullptr);
}

// The two posts follow each other without settle(), so the repeat can arrive while the first
// delivery's hand-offs are still pending. The duplicate must be recognised even then.
TEST_F(Webhooks, AnOwnMessageDeliveredTwiceIsOneTouchAndOneLearningExample) {
  exec("INSERT INTO leads (phone, name, project_id) VALUES ('5511911112222', 'Lia', 1)");
  const json body = upsert(record("5511911112222@s.whatsapp.net", "M-OWN-TWICE", {{"conversation", "segue o link"}}, "", true));
  ASSERT_EQ(post(body).status, 200);
  ASSERT_EQ(post(body).status, 200);
  settle();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches WHERE msg_id = 'M-OWN-TWICE' AND direction = 'out'"), 1);
  EXPECT_EQ(recorder().of("human").size(), 1u);
  // An unknown sender's repeat (nothing stored to tell) reaches the clone once too.
  const json anon = upsert(record("5511977770000@s.whatsapp.net", "M-ANON-TWICE", {{"conversation", "oi?"}}, ""));
  ASSERT_EQ(post(anon).status, 200);
  ASSERT_EQ(post(anon).status, 200);
  settle();
  // The recorder has not been cleared since the start, but own messages cause no clone call, so
  // the one call counted here belongs to the unknown sender.
  EXPECT_EQ(recorder().of("clone").size(), 1u);
}

// Each case sends the same moment in another form, or something that is no time. Milliseconds are
// cut to whole seconds: 1700000000123 becomes 1700000000. An unreadable time shows as timestamp 0
// and an empty received_at in the event, while the row gets the current time.
TEST_F(Webhooks, MessageTimesInSecondsOrMillisecondsAreTheSameMoment) {
  auto stream = watch();
  struct Case {
    const char* name;
    // Kept as json so that a number and the same digits as text stay different inputs; null means
    // the field is removed.
    json ts;
    long long seconds;  // 0: unreadable, stored with the present time
  } cases[] = {
      {"seconds", 1700000000, 1700000000},
      {"milliseconds", 1700000000123LL, 1700000000},
      {"numeric text", "1700000000", 1700000000},
      {"milliseconds as text", "1700000000123", 1700000000},
      {"text", "ontem", 0},
      {"negative", -5, 0},
      {"absent", nullptr, 0},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh id for each case keeps the later ones from being taken for repeats of the first.
    const std::string id = "M-TS-" + std::to_string(n++);
    json r = record("5511900000001@s.whatsapp.net", id, {{"conversation", "hora"}});
    if (k.ts.is_null()) r.erase("messageTimestamp");
    else r["messageTimestamp"] = k.ts;
    ASSERT_EQ(post(upsert(r)).status, 200);
    json ev = stream->next();
    // The default of -1 tells a missing timestamp from the expected 0.
    EXPECT_EQ(ev.value("timestamp", -1LL), k.seconds);
    const std::string stored = text("SELECT received_at FROM inbox WHERE msg_id = '" + id + "'");
    if (k.seconds) {
      EXPECT_EQ(stored, local_time(k.seconds));
      EXPECT_EQ(ev.value("received_at", ""), "2023-11-14T22:13:20Z");
    } else {
      // The default "x" makes a missing field fail; only a field that is present and empty passes.
      EXPECT_EQ(ev.value("received_at", "x"), "");
      // Comparing as text is valid because the format has fixed width and runs from year to
      // second. The 60 seconds leave room for a slow run.
      EXPECT_GE(stored, local_time(std::time(nullptr) - 60)) << "the present time";
    }
  }
}

// The refused cases come first and the accepted one last, so the inbox must still be empty after
// each 401.
TEST_F(Webhooks, TheSecretIsCheckedInEitherHeaderAndRefusalsStoreNothing) {
  const std::string body = upsert(record("5511900000002@s.whatsapp.net", "M-SECRET", {{"conversation", "x"}})).dump();
  struct Case {
    const char* name;
    ts::Env headers;
    int status;
  } cases[] = {
      {"no header", {}, 401},
      {"wrong token", {{"X-Webhook-Token", "segredo-errado"}}, 401},
      {"token one character short", {{"X-Webhook-Token", std::string(k_secret).substr(1)}}, 401},
      {"bearer, wrong", {{"Authorization", "Bearer nada"}}, 401},
      {"empty token, no bearer", {{"X-Webhook-Token", ""}}, 401},
      {"bearer, right", {{"Authorization", std::string("Bearer ") + k_secret}}, 200},
  };
  for (const auto& k : cases) {
    auto r = post_raw(body, k.headers);
    EXPECT_EQ(r.status, k.status) << k.name;
    EXPECT_EQ(r.body, k.status == 200 ? "OK" : "Unauthorized") << k.name;
    // rfind with position 0 is a starts-with test, so a charset after text/plain is allowed.
    EXPECT_EQ(r.header("Content-Type").rfind("text/plain", 0), 0u) << k.name;
    if (k.status == 401) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox"), 0) << k.name;
    }
  }
  // Removes what the accepted delivery stored, so the burst below can be checked against zero.
  exec("DELETE FROM inbox; DELETE FROM leads");
  // A burst of forged deliveries: every one refused, none stored.
  std::atomic<int> refused{0};
  std::vector<std::thread> senders;
  // Eight threads with 25 deliveries each give the 200 refusals expected below. Ids are t * 100 +
  // i, so they run from F-0 to F-724 without a clash. t is captured by value because the loop
  // changes it while threads run.
  for (int t = 0; t < 8; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto r = post_raw(upsert(record("5511900000003@s.whatsapp.net", "F-" + std::to_string(t * 100 + i),
                                        {{"conversation", "forjada"}}))
                              .dump(),
                          {{"X-Webhook-Token", "tentativa-" + std::to_string(i)}});
        if (r.status == 401) ++refused;
      }
    });
  // The threads hold references to locals and add to refused, so they must end before the total is
  // read.
  for (auto& s : senders) s.join();
  EXPECT_EQ(refused.load(), 200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM leads"), 0);
  EXPECT_EQ(ts::Client(base()).get("/webhook/evolution/loja").body, "OK");
}

// Malformed deliveries are answered with 200 but must leave neither a lead nor an inbox row. The
// untouched record is posted at the end and must be stored, which shows that the earlier bodies
// did not break the server.
TEST_F(Webhooks, BadBodiesGetTheirAnswerAndNothingHalfStored) {
  auto good = record("5511900000004@s.whatsapp.net", "M-BAD", {{"conversation", "x"}});
  std::string bad_utf8 = upsert(good).dump();
  // The bytes are replaced after dump(), because nlohmann::json throws when asked to serialise
  // invalid UTF-8. 0xFF and 0xFE never occur in valid UTF-8.
  bad_utf8.replace(bad_utf8.find("Maria"), 5, "Ma\xff\xferia");
  json no_at = good;
  no_at["key"]["remoteJid"] = "5511900000004";
  json object_data = upsert(good);
  // The list holds a valid record, so this case fails if the list is unpacked and its element
  // stored.
  object_data["data"] = json::array({good});
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"not JSON", "event=messages.upsert", 200},
      {"nested 1,000 deep", R"({"event":"messages.upsert","data":)" + std::string(1000, '[') + std::string(1000, ']') + "}", 200},
      {"address without @", upsert(no_at).dump(), 200},
      {"invalid UTF-8 in pushName", bad_utf8, 200},
      {"data that is a list", object_data.dump(), 200},
      {"empty body", "", 200},
      {"a JSON list", "[1,2,3]", 200},
      {"key that is text", upsert(json{{"key", "x"}, {"message", {{"conversation", "y"}}}}).dump(), 200},
  };
  for (const auto& k : cases) {
    // No headers are given and 200 is expected, so the helper's default must carry the secret; an
    // explicitly empty set is refused in the previous test.
    auto r = post_raw(k.body);
    EXPECT_EQ(r.status, k.status) << k.name;
    // Checked after each body, so a failure names the one that left something behind. The sum is
    // zero only when both tables are empty.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox") + scalar("SELECT COUNT(*) FROM leads"), 0) << k.name;
  }
  // Over 64 MiB is refused from its announced length, before a byte of it is read.
  const std::string over = ts::raw_exchange(port, "POST /webhook/evolution HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Webhook-Token: " +
                                                      std::string(k_secret) + "\r\nContent-Length: " +
                                                      std::to_string(64 * 1024 * 1024 + 1) + "\r\n\r\n");
  // The request announces 67108865 bytes and sends none, so only a server that decides from the
  // header can answer 413 here.
  EXPECT_EQ(over.rfind("HTTP/1.1 413", 0), 0u) << over.substr(0, 80);
  // 64 MiB exactly is read, and an event it does not know is ignored.
  std::string big = R"({"event":"outra","pad":")" + std::string(64 * 1024 * 1024 - 40, 'a') + "\"}";
  EXPECT_EQ(post_raw(big).status, 200);
  // The server is still whole.
  EXPECT_EQ(post(upsert(good)).status, 200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox"), 1);
}

TEST_F(Webhooks, AConnectionUpdateReachesTheNumbersPagesOnly) {
  auto shop = watch("loja");
  auto support = watch("suporte");
  ASSERT_EQ(post({{"event", "connection.update"}, {"instance", "loja"}, {"data", {{"state", "open"}}}}).status, 200);
  EXPECT_EQ(shop->next(), json({{"type", "connection"}, {"instance", "loja"}, {"status", "open"}}));
  // The path names the instance when the body does not; status stands in for state.
  ASSERT_EQ(post({{"event", "connection.update"}, {"data", {{"status", "close"}}}}, "/webhook/evolution/suporte").status, 200);
  EXPECT_EQ(support->next(), json({{"type", "connection"}, {"instance", "suporte"}, {"status", "close"}}));
  // Read after the support page has received its event, so that delivery is already broadcast when
  // this wait begins. A null result means nothing arrived in that time.
  EXPECT_TRUE(shop->next(300).is_null()) << "the other number's event is not the shop's";
}

// The Meta route uses settings from the database instead of the gateway's secret. Deliveries are
// checked by a signature over the body, and the GET request by a token, after which the challenge
// is returned unchanged.
TEST_F(Webhooks, MetaDeliveriesNeedTheirSignatureAndVerificationEchoesTheChallenge) {
  // The delivery names no instance of ours; the instance setting supplies the loja expected in the
  // inbox row.
  crm_db::write_app_settings({{"meta_app_secret", "segredo-meta"}, {"meta_verify_token", "verifica-42"}, {"instance", "loja"}});
  // Settings are cached in the process, so freshly written values might not be seen without this.
  crm_app::drop_settings_cache();
  const std::string body = json{{"entry", {{{"changes", {{{"value",
                                {{"contacts", {{{"wa_id", "5511922223333"}, {"profile", {{"name", "Rui"}}}}}},
                                 {"messages", {{{"from", "5511922223333"}, {"id", "wamid.1"}, {"timestamp", "1700000000"},
                                                {"type", "text"}, {"text", {{"body", "Olá pelo Meta"}}}}}}}}}}}}}}}
                               .dump();
  // The signature is an HMAC-SHA256 over the exact bytes sent, in hex after sha256=. That is why
  // body is kept as a string and not serialised again: one added space, as in the third case,
  // gives another digest.
  const std::string signature = "sha256=" + core::to_hex(core::hmac_sha256("segredo-meta", body));
  struct Case {
    const char* name;
    std::string header;
    int status;
  } cases[] = {{"no signature", "", 401},
               {"wrong signature", "sha256=" + std::string(64, '0'), 401},
               {"signature of another body", "sha256=" + core::to_hex(core::hmac_sha256("segredo-meta", body + " ")), 401},
               {"right signature", signature, 200}};
  for (const auto& k : cases) {
    ts::Env h;
    // An empty entry means the header is not sent at all, which differs from sending it blank.
    if (!k.header.empty()) h["X-Hub-Signature-256"] = k.header;
    auto r = post_raw(body, h, "/webhook/meta");
    EXPECT_EQ(r.status, k.status) << k.name;
    EXPECT_EQ(r.body, k.status == 200 ? "OK" : "Unauthorized") << k.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox"), k.status == 200 ? 1 : 0) << k.name;
  }
  EXPECT_EQ(text("SELECT i.instance_name || '|' || i.content || '|' || l.name FROM inbox i JOIN leads l ON l.id = i.lead_id"),
            "loja|Olá pelo Meta|Rui");

  ts::Client c(base());
  // A query and its exact answer. Both the mode and the token must match; a correct request
  // without a challenge still gets 200, with an empty body.
  struct Verify {
    const char* query;
    int status;
    const char* body;
  } verifications[] = {
      {"?hub.mode=subscribe&hub.verify_token=verifica-42&hub.challenge=1158201444", 200, "1158201444"},
      {"?hub.mode=subscribe&hub.verify_token=errado&hub.challenge=1", 403, "Forbidden"},
      {"?hub.mode=unsubscribe&hub.verify_token=verifica-42&hub.challenge=1", 403, "Forbidden"},
      {"?hub.mode=subscribe&hub.verify_token=verifica-42", 200, ""},
  };
  for (const auto& v : verifications) {
    auto r = c.get(std::string("/webhook/meta") + v.query);
    EXPECT_EQ(r.status, v.status) << v.query;
    EXPECT_EQ(r.body, v.body) << v.query;
  }
  crm_db::write_app_settings({{"meta_verify_token", ""}});
  EXPECT_EQ(c.get("/webhook/meta?hub.mode=subscribe&hub.verify_token=&hub.challenge=1").status, 403)
      << "an empty configured token verifies nothing";
  // Settings and their cache outlive this fixture object, so both are put back for the tests that
  // follow.
  crm_db::write_app_settings({{"meta_app_secret", ""}, {"instance", ""}});
  crm_app::drop_settings_cache();
}

// Blocks the agent hook on a condition the test controls, so the proof does not depend on timing:
// an answer that waited for the hook would find finished above 0.
TEST_F(Webhooks, ASlowHandOffNeverHoldsTheAnswer) {
  // The agent's model call takes 30 s here; the webhook answers as soon as the row is in.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> finished{0};
  auto hooks = recording_hooks();
  // Captures locals of this test by reference. No call of this hook may outlive the test body,
  // hence settle() and the restored hooks at the end.
  hooks.try_agent_reply = [&](const std::string&, const std::string&, long long, const std::string&) {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers spurious wake-ups and hooks that start after the release. The limit of
    // 30 seconds lets a hook end even if the release never comes.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    ++finished;
  };
  whatsapp::set_handoffs(hooks);
  for (int i = 0; i < 3; ++i) {
    auto r = post(upsert(record("5511900000005@s.whatsapp.net", "M-SLOW-" + std::to_string(i), {{"conversation", "oi"}})));
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(finished.load(), 0) << "answered while the hand-offs still run";
  }
  // The rows are counted while the hooks are still held, so storing does not depend on a hand-off
  // finishing.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox"), 3);
  {
    // Set under the mutex; otherwise a hook that has just tested the flag but is not yet waiting
    // could miss the notification.
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  settle();
  EXPECT_EQ(finished.load(), 3);
  // Replaces the hook that refers to this test's mutex and flag before they are destroyed.
  whatsapp::set_handoffs(recording_hooks());
}

// ---------------------------------------------------------------- the real executable

ts::Env server_env(const std::string& secret) {
  ts::Env e{{"BV_LOCAL", "0"}};
  // For an empty secret the variable is left out of the environment rather than set to an empty
  // value.
  if (!secret.empty()) e["WEBHOOK_SECRET"] = secret;
  return e;
}

// Gives the server's database a company, a project and the loja instance linked to it. It must run
// once the server is up, since the tables have to exist, and before the first delivery for loja.
void link_instance(const std::string& db_path) {
  SQLite::Database d(db_path, SQLite::OPEN_READWRITE);
  // The running server has the same file open; this waits up to 5 seconds for its lock instead of
  // failing at once.
  d.setBusyTimeout(5000);
  // OR IGNORE accepts a company 1 that already exists. The two plain inserts below throw on a
  // conflict, so call this once per database.
  d.exec("INSERT OR IGNORE INTO companies (id, name, email, status) VALUES (1, 'Loja', 'l@x', 'active')");
  d.exec("INSERT INTO crm_projects (id, name, company_id) VALUES (1, 'Vendas', 1)");
  d.exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (1, 'loja')");
}

TEST(WebhookServer, WithoutAConfiguredSecretEveryDeliveryIsRefused) {
  ts::TempDir home;
  ts::Process p(ts::Process::Mode::server, home.path, server_env(""));
  ASSERT_TRUE(p.up()) << p.err();
  ts::Client c(p.base());
  auto r = c.send("POST", "/webhook/evolution", R"({"event":"messages.upsert"})", "application/json",
                  {{"X-Webhook-Token", ""}, {"Authorization", "Bearer "}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "Unauthorized");
  // The answer is the same Unauthorized as for a wrong token, so only the server's output tells
  // that the secret is not configured.
  EXPECT_NE(p.out().find("[webhook] recusado: WEBHOOK_SECRET nao configurado"), std::string::npos) << p.out();
}

// An answer of 200 promises that the message is stored. The test collects the answered ids, kills
// the server under load, starts it again on the same directory and looks for each id. A message
// stored but not yet answered at the kill is allowed, so only the answered ones are compared.
TEST(WebhookServer, EveryMessageAnsweredBeforeAKillIsStoredOnce) {
  ts::TempDir home;
  // Held by pointer so that the killed process object can be released before a second server
  // starts on the same directory.
  auto p = std::make_unique<ts::Process>(ts::Process::Mode::server, home.path, server_env(k_secret));
  ASSERT_TRUE(p->up()) << p->err();
  const std::string db_path = p->db_path();
  link_instance(db_path);

  // Eight gateways deliver unique messages from 200 numbers until the server dies.
  std::mutex mu;
  std::vector<std::string> answered;
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t)
    senders.emplace_back([&, t] {
      ts::Client c(p->base());
      for (int i = 0; !stop; ++i) {
        const std::string id = "K-" + std::to_string(t) + "-" + std::to_string(i);
        // Always 13 digits: 55119 plus eight more. Thread 1 starts at 7919 % 200 = 119, giving
        // 5511910000119. With only 200 numbers the threads soon write to the same leads, while the
        // message ids stay unique.
        const std::string phone = "55119" + std::to_string(10000000 + (t * 7919 + i) % 200);
        json body = {{"event", "messages.upsert"},
                     {"instance", "loja"},
                     {"data", {{"key", {{"remoteJid", phone + "@s.whatsapp.net"}, {"id", id}}},
                               {"pushName", "Cliente"},
                               {"message", {{"conversation", "mensagem " + id}}}}}};
        auto r = c.send("POST", "/webhook/evolution", body.dump(), "application/json", {{"X-Webhook-Token", k_secret}});
        // Counts every attempt, answered or not; the main thread waits for 400 of these before the
        // kill.
        ++sent;
        if (r.status == 200) {
          std::lock_guard<std::mutex> lock(mu);
          answered.push_back(id);
        }
        if (r.status == 0) return;  // the server is gone
      }
    });
  while (sent < 400) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // SIGKILL cannot be caught, so the server gets no chance to flush or close anything. stop is set
  // only afterwards, which keeps the senders busy at the moment of the kill.
  p->signal(SIGKILL);
  stop = true;
  // After the join answered can be read without the lock, and no thread uses p any more when it is
  // reset.
  for (auto& s : senders) s.join();
  p->wait_exit(10);
  p.reset();
  // Guards against an empty proof: with few answers the check below would pass without showing
  // much.
  ASSERT_GE(answered.size(), 300u);

  ts::Process again(ts::Process::Mode::server, home.path, server_env(k_secret));
  ASSERT_TRUE(again.up()) << again.err();
  SQLite::Database d(db_path, SQLite::OPEN_READONLY);
  std::map<std::string, long long> stored;
  // Grouping by id exposes both failures: a lost message has no row here, and one stored twice has
  // a count of 2.
  SQLite::Statement q(d, "SELECT msg_id, COUNT(*) FROM inbox GROUP BY msg_id");
  while (q.executeStep()) stored[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
  // Despite its name this also counts duplicates, since any count other than 1 adds to it. For an
  // absent id, operator[] creates an entry of 0, which is counted too.
  size_t missing = 0;
  for (const auto& id : answered)
    if (stored[id] != 1) ++missing;
  EXPECT_EQ(missing, 0u) << "of " << answered.size() << " answered";
  // The first 13 characters of remote_jid are the phone before the @, since the numbers above all
  // have that length. A kill between creating a lead and storing its message would leave a lead
  // that this query finds.
  EXPECT_EQ(d.execAndGet("SELECT COUNT(*) FROM leads WHERE phone NOT IN (SELECT DISTINCT substr(remote_jid, 1, 13) FROM inbox)")
                .getInt64(),
            0)
      << "no lead without its message";
}

}  // namespace
