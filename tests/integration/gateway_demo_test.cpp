// `brenvo gateway-demo` as Brenvo and a new user meet it: the real executable on a free
// port, called in the shapes Brenvo sends, with a stand-in receiver for its webhook.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "fakes/fake_server.h"
#include "support/support.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The start banner may show just the last six characters of this key, and one test searches the
// output for them, so any replacement must be longer than that.
constexpr const char* k_key = "chave-de-teste-9f3a";
// Pairing in 80 ms, the contacts' messages about every half second, replies in 20–50 ms.
constexpr const char* k_scale = "100";

// With exceptions switched off, a body that isn't JSON becomes a discarded value for which
// is_object(), is_array() and is_string() are all false. Tests therefore check the type before
// they index into the result.
json parse(const ts::Reply& r) { return json::parse(r.body, nullptr, false); }

// An empty string counts as not numeric, since all_of alone would accept it.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A person's address as WhatsApp writes it: 55 and eleven digits.
bool brazilian_jid(const std::string& jid) {
  const std::string suffix = "@s.whatsapp.net";
  // The size test comes first because substr(13) throws on a shorter string. The suffix has 15
  // characters, so a full address has 28: thirteen digits, then the suffix.
  return jid.size() == 13 + suffix.size() && jid.rfind("55", 0) == 0 && all_digits(jid.substr(0, 13)) &&
         jid.substr(13) == suffix;
}

// Polls the condition every 20 ms until it holds or the time runs out. The condition itself is not
// interrupted, so one that makes an HTTP call can stretch the wait past the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = std::chrono::seconds(10)) {
  const auto until = Clock::now() + within;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last try after the deadline, so a condition that became true during the final sleep still
  // counts, and a window of zero still gets one check.
  return done();
}

// Each test gets its own gateway process, home folder and webhook receiver, because gtest builds a
// new fixture object per test. Helpers go from plain HTTP calls up to paired(), which leaves an
// instance connected, and wait_event(), which looks through what the receiver has collected.
class GatewayDemo : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a gateway
    // that did not start.
    ASSERT_TRUE(demo.up()) << demo.err();
    receiver.reply("POST", "/webhook/evolution", fakes::text("OK"));
  }

  // An empty key leaves the apikey header out altogether instead of sending it blank. The body is
  // dropped for GET, which is why call_json() can pass its default "{}" for every method.
  ts::Reply call(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& key = k_key) {
    ts::Env h;
    if (!key.empty()) h["apikey"] = key;
    if (method == "GET") return client.get(path, h);
    return client.send(method, path, body, "application/json", h);
  }
  // The status is not looked at here: an error answer comes back as its JSON body. Tests that care
  // about the status use call() directly.
  json call_json(const std::string& method, const std::string& path, const json& body = json::object()) {
    return parse(call(method, path, body.dump()));
  }

  // ASSERT_* returns only from this helper, not from the test that called it. After a failure the
  // test is marked failed but carries on with its next line.
  void create(const std::string& name) {
    auto r = call("POST", "/instance/create",
                  json{{"instanceName", name}, {"qrcode", true}, {"integration", "WHATSAPP-BAILEYS"}}.dump());
    ASSERT_EQ(r.status, 201) << r.body;
  }
  // Registers the stand-in receiver as Brenvo does after a create.
  void register_webhook(const std::string& name, bool base64, const std::string& url = "") {
    // The event list leaves out MESSAGES_UPDATE, and one test relies on that to show that events
    // nobody asked for are not delivered. Adding it here would break that check.
    json body{{"webhook",
               {{"url", url.empty() ? receiver.base_url() + "/webhook/evolution" : url},
                {"enabled", true},
                {"webhookByEvents", false},
                {"webhookBase64", base64},
                {"headers", {{"X-Webhook-Token", "segredo-do-brenvo"}}},
                {"events", {"MESSAGES_UPSERT", "CONNECTION_UPDATE", "SEND_MESSAGE"}}}}};
    auto r = call("POST", "/webhook/set/" + name, body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Ask only for an instance that exists. A missing state gives "", but when the answer has no
  // instance object, value() is called on null and throws.
  std::string state(const std::string& name) {
    return call_json("GET", "/instance/connectionState/" + name)["instance"].value("state", "");
  }
  // Create, webhook, QR, and wait until the number "scans" itself.
  void paired(const std::string& name, bool base64 = false) {
    create(name);
    // The webhook has to be set before the connect call, because pairing itself produces
    // connection.update events and they need an address by then.
    register_webhook(name, base64);
    ASSERT_EQ(call("GET", "/instance/connect/" + name).status, 200);
    ASSERT_TRUE(eventually([&] { return state(name) == "open"; })) << state(name);
  }

  // The delivered events, decoded, in arrival order.
  std::vector<json> events(const std::string& name = "") {
    // Rebuilt from all requests received so far at each call, so the result only grows during a
    // test. Bodies that are not JSON objects are skipped, and an empty name selects every event.
    std::vector<json> out;
    for (const auto& r : receiver.requests("POST", "/webhook/evolution")) {
      json e = json::parse(r.body, nullptr, false);
      if (e.is_object() && (name.empty() || e.value("event", "") == name)) out.push_back(e);
    }
    return out;
  }
  // Searches from the first delivery on every poll, so an event that arrived before the call is
  // found too, and the earliest match wins. The result is empty on timeout. The predicate sees
  // events of other kinds as well: it must test the event name, or another field they share,
  // before it reads a nested field that only some of them have, since indexing a const json by a
  // missing key is not allowed.
  std::optional<json> wait_event(const std::function<bool(const json&)>& match,
                                 std::chrono::milliseconds within = std::chrono::seconds(10)) {
    std::optional<json> found;
    eventually(
        [&] {
          // The comma expression stores the event and then yields true, which ends the polling in
          // eventually().
          for (const auto& e : events())
            if (match(e)) return found = e, true;
          return false;
        },
        within);
    return found;
  }

  // The order of these members matters. The process needs the home path, and the client needs the
  // address of the running process. Destruction goes the other way, so the gateway goes away
  // before the receiver it posts to and the folder it was given.
  ts::TempDir home;
  fakes::FakeServer receiver;
  ts::Process demo{ts::Process::Mode::gateway_demo, home.path, {{"DEMO_GATEWAY_KEY", k_key}, {"BRENVO_TIMER_SCALE", k_scale}}};
  ts::Client client{demo.base()};
};

TEST_F(GatewayDemo, KeyIsCheckedAndReachabilityNeedsNone) {
  auto root = call("GET", "/", "", "");
  EXPECT_EQ(root.status, 200);
  // Compares the whole object, so an extra field in this answer, the one given without a key,
  // fails the test too.
  EXPECT_EQ(parse(root), json({{"status", 200}, {"message", "Brenvo — gateway de demonstração"}, {"demo", true}}));

  // No key, a different key, and the right key with one character added. The last one would get
  // through a comparison that only looked at the beginning.
  for (const std::string& key : {std::string(), std::string("outra-chave"), std::string(k_key) + "x"}) {
    auto r = call("GET", "/instance/fetchInstances", "", key);
    EXPECT_EQ(r.status, 401) << "key '" << key << "'";
    EXPECT_TRUE(parse(r)["error"].is_string()) << r.body;
  }
  EXPECT_EQ(call_json("GET", "/instance/fetchInstances"), json::array());

  // The start tells where it listens; a key the user gave shows only by its end.
  const std::string out = demo.out();
  EXPECT_NE(out.find("Escutando em " + demo.base()), std::string::npos) << out;
  EXPECT_NE(out.find("Endereço do servidor: " + demo.base()), std::string::npos) << out;
  EXPECT_EQ(out.find(k_key), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(k_key).substr(std::string(k_key).size() - 6)), std::string::npos) << out;
}

// Does not use the fixture, which always supplies a key: here the gateway has to make its own.
// Both runs share one home folder, so a key kept there and used again would show up as two equal
// keys.
TEST(GatewayDemoStart, NewKeyEachStartAndCtrlCStops) {
  ts::TempDir home;
  std::vector<std::string> keys;
  for (int run = 0; run < 2; ++run) {
    ts::Process demo(ts::Process::Mode::gateway_demo, home.path);
    ASSERT_TRUE(demo.up()) << demo.err();
    const std::string out = demo.out();
    const std::string label = "Chave da API: ";
    const size_t at = out.find(label);
    ASSERT_NE(at, std::string::npos) << out;
    // The key is what stands between the label and the end of its line. With the label at 100 and
    // the line break at 146, the length is 146 - 100 - 14 = 32.
    keys.push_back(out.substr(at + label.size(), out.find('\n', at) - at - label.size()));
    EXPECT_EQ(keys.back().size(), 32u) << out;
    ts::Client c(demo.base());
    EXPECT_EQ(c.get("/instance/fetchInstances", {{"apikey", keys.back()}}).status, 200);
    EXPECT_EQ(c.get("/instance/fetchInstances", {{"apikey", ""}}).status, 401);
    demo.signal(SIGINT);
    EXPECT_EQ(demo.wait_exit(10), 0);
    // Read after wait_exit(), so that the farewell line has been written by the time the output is
    // searched.
    EXPECT_NE(demo.out().find("encerrado"), std::string::npos);
  }
  EXPECT_NE(keys[0], keys[1]);

  auto bad = ts::run({ts::exe(), "gateway-demo", "--port", "porta"}, {});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("Porta inválida"), std::string::npos) << bad.err;
}

TEST_F(GatewayDemo, InstanceLifecycle) {
  create("vendas");
  // Only the name is sent this time, and it alone decides the refusal. The list fetched next must
  // still hold a single entry.
  auto again = call("POST", "/instance/create", R"({"instanceName": "vendas"})");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(parse(again)["response"]["message"], json::array({"This name \"vendas\" is already in use."}));

  auto list = call_json("GET", "/instance/fetchInstances");
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["instance"]["instanceName"], "vendas");
  EXPECT_EQ(list[0]["instance"]["state"], "close");
  EXPECT_EQ(list[0]["instance"]["owner"], "");
  EXPECT_EQ(list[0]["instance"]["demo"], true);
  // Equality on the whole object pins the exact shape, so a field added to this answer means
  // changing the test as well.
  EXPECT_EQ(call_json("GET", "/instance/connectionState/vendas"),
            json({{"instance", {{"instanceName", "vendas"}, {"state", "close"}, {"demo", true}}}}));
  EXPECT_EQ(call("GET", "/instance/connectionState/outra").status, 404);
  EXPECT_EQ(call("GET", "/instance/connect/outra").status, 404);

  register_webhook("vendas", false);
  auto qr = call_json("GET", "/instance/connect/vendas");
  EXPECT_FALSE(qr.value("code", "").empty()) << qr;
  const std::string prefix = "data:image/png;base64,";
  const std::string data = qr.value("base64", "");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. It
  // is fatal because the substr() below needs the prefix to be there.
  ASSERT_EQ(data.rfind(prefix, 0), 0u) << data.substr(0, 40);
  std::string png;
  ASSERT_TRUE(core::base64_decode(data.substr(prefix.size()), png));
  // The eight bytes of the PNG signature, which a picture must begin with whatever it shows.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // It pairs by itself: "connecting" then "open", each told to the webhook.
  ASSERT_TRUE(eventually([&] { return state("vendas") == "open"; }));
  // The state call can say "open" a moment before the matching event is delivered. Waiting for
  // that event keeps the list collected next from missing its last entry.
  ASSERT_TRUE(wait_event([](const json& e) { return e["data"].value("state", "") == "open"; }));
  std::vector<std::string> states;
  for (const auto& e : events("connection.update")) states.push_back(e["data"].value("state", ""));
  // An exact comparison, so a repeated or swapped state fails as well as a missing one.
  EXPECT_EQ(states, (std::vector<std::string>{"connecting", "open"}));
  const std::string owner = call_json("GET", "/instance/fetchInstances")[0]["instance"].value("owner", "");
  EXPECT_TRUE(brazilian_jid(owner)) << owner;

  // A connected number gives no code: Brenvo then logs it out and asks again.
  EXPECT_FALSE(call_json("GET", "/instance/connect/vendas").contains("base64"));
  // A restart keeps the pairing, while a logout ends it. That is why the state stays "open" here,
  // and why a new code is offered only after the logout.
  EXPECT_EQ(call("POST", "/instance/restart/vendas").status, 200);
  EXPECT_EQ(state("vendas"), "open");
  EXPECT_EQ(call("DELETE", "/instance/logout/vendas").status, 200);
  EXPECT_EQ(state("vendas"), "close");
  EXPECT_TRUE(call_json("GET", "/instance/connect/vendas").contains("base64"));
  // The connect call just before has asked for a new pairing, so the delete may arrive while that
  // is still under way. The instance must be gone all the same, and a second delete finds nothing.
  EXPECT_EQ(call("DELETE", "/instance/delete/vendas").status, 200);
  EXPECT_EQ(call("GET", "/instance/connectionState/vendas").status, 404);
  EXPECT_EQ(call("DELETE", "/instance/delete/vendas").status, 404);
}

TEST_F(GatewayDemo, EventsReachTheWebhookWithItsHeadersOnly) {
  paired("vendas");
  auto hook = call_json("GET", "/webhook/find/vendas");
  EXPECT_EQ(hook.value("url", ""), receiver.base_url() + "/webhook/evolution");
  // Searches the whole answer as text, so the secret is caught under any field name.
  EXPECT_EQ(hook.dump().find("segredo-do-brenvo"), std::string::npos) << "the secret is never read back";

  // A contact writes in on their own.
  auto in = wait_event([](const json& e) { return e.value("event", "") == "messages.upsert"; });
  ASSERT_TRUE(in);
  EXPECT_EQ((*in)["instance"], "vendas");
  const json& rec = (*in)["data"];
  EXPECT_EQ(rec["key"]["fromMe"], false);
  EXPECT_TRUE(brazilian_jid(rec["key"].value("remoteJid", ""))) << rec;
  EXPECT_FALSE(rec["key"].value("id", "").empty());
  EXPECT_FALSE(rec.value("pushName", "").empty());
  EXPECT_TRUE(rec["messageTimestamp"].is_number());
  EXPECT_TRUE(rec["message"].is_object());

  // Covers every delivery so far, the connection updates as well as the messages.
  for (const auto& r : receiver.requests("POST", "/webhook/evolution")) {
    EXPECT_EQ(r.header("X-Webhook-Token"), "segredo-do-brenvo");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("apikey"), "") << "the gateway key never leaves with an event";
  }
  // Events the webhook did not ask for stay home.
  call("POST", "/message/sendText/vendas", R"({"number": "5511999990101", "text": "Oi"})");
  // Waits for the answer and not just for the send. The contact reads a message before answering
  // it, so by now an update event would have been due, and its absence below means something.
  ASSERT_TRUE(wait_event([](const json& e) { return e["data"].value("pushName", "") == "Ana Beatriz Souza" &&
                                                    e["data"]["message"].value("conversation", "") == "Oi! Tudo bem, e você?"; }));
  EXPECT_TRUE(events("messages.update").empty());
}

TEST_F(GatewayDemo, SentMessagesAreStoredToldAndAnswered) {
  paired("vendas");
  // A number in the 12-digit spelling: the gateway answers for its 13-digit address.
  auto sent = call("POST", "/message/sendText/vendas", R"({"number": "551187654321", "text": "Quanto custa o frete?"})");
  ASSERT_EQ(sent.status, 201) << sent.body;
  const json rec = parse(sent);
  const std::string id = rec["key"].value("id", "");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(rec["key"]["fromMe"], true);
  EXPECT_EQ(rec["key"]["remoteJid"], "5511987654321@s.whatsapp.net");
  EXPECT_EQ(rec["message"]["conversation"], "Quanto custa o frete?");

  // The id ties the event to the HTTP answer: both must describe the same message.
  ASSERT_TRUE(wait_event([&](const json& e) { return e["event"] == "send.message" && e["data"]["key"]["id"] == id; }));
  auto reply = wait_event([](const json& e) {
    return e["event"] == "messages.upsert" && e["data"]["key"]["remoteJid"] == "5511987654321@s.whatsapp.net";
  });
  ASSERT_TRUE(reply);
  EXPECT_FALSE((*reply)["data"].value("pushName", "").empty());
  EXPECT_FALSE((*reply)["data"]["message"].value("conversation", "").empty());

  // The history of that chat, asked in either spelling, newest first, in the paged form.
  for (const char* jid : {"5511987654321@s.whatsapp.net", "551187654321@s.whatsapp.net"}) {
    auto page = call_json("POST", "/chat/findMessages/vendas",
                          {{"where", {{"key", {{"remoteJid", jid}}}}}, {"limit", 50}, {"offset", 0}});
    const json& records = page["messages"]["records"];
    // Exactly the question and its answer. Both spellings must lead to this one chat, not to one
    // chat each.
    ASSERT_EQ(records.size(), 2u) << jid << ": " << page;
    EXPECT_EQ(page["messages"]["total"], 2);
    EXPECT_EQ(records[0]["key"]["fromMe"], false);
    EXPECT_EQ(records[1]["key"]["id"], id);
    EXPECT_EQ(records[1]["status"], "READ") << "the contact read it before answering";
    EXPECT_FALSE(records[1].value("id", "").empty());
  }
  // Has to come before the media and voice sends below, because each of them is another message of
  // our own and the total would no longer be 1.
  auto own = call_json("POST", "/chat/findMessages/vendas", {{"where", {{"key", {{"fromMe", true}}}}}, {"limit", 1}});
  EXPECT_EQ(own["messages"]["records"].size(), 1u);
  EXPECT_EQ(own["messages"]["total"], 1);

  // A picture sent as Base64 comes back whole from the media call.
  const std::string picture = core::base64_encode("not really a jpeg");
  auto media = call("POST", "/message/sendMedia/vendas",
                    json{{"number", "5511987654321"}, {"mediatype", "image"}, {"media", picture},
                         {"caption", "Catálogo"}, {"fileName", "catalogo.jpg"}, {"mimetype", "image/jpeg"}}
                        .dump());
  ASSERT_EQ(media.status, 201) << media.body;
  const json media_rec = parse(media);
  EXPECT_EQ(media_rec["messageType"], "imageMessage");
  EXPECT_EQ(media_rec["message"]["imageMessage"]["caption"], "Catálogo");
  // The record goes back just as the send returned it, the way a client would ask for the content
  // of a message it holds.
  auto content = call_json("POST", "/chat/getBase64FromMediaMessage/vendas", {{"message", media_rec}, {"convertToMp4", false}});
  EXPECT_EQ(content.value("base64", ""), picture);
  EXPECT_EQ(content.value("mimetype", ""), "image/jpeg");

  auto voice = call("POST", "/message/sendWhatsAppAudio/vendas",
                    json{{"number", "5511987654321"}, {"audio", core::base64_encode("ogg")}, {"encoding", true}}.dump());
  ASSERT_EQ(voice.status, 201) << voice.body;
  EXPECT_EQ(parse(voice)["message"]["audioMessage"]["ptt"], true);

  // No WhatsApp on a landline or abroad: refused with the lookup's answer.
  for (const char* number : {"551133334444", "4915112345678"}) {
    auto r = call("POST", "/message/sendText/vendas", json{{"number", number}, {"text", "Oi"}}.dump());
    EXPECT_EQ(r.status, 400) << number;
    EXPECT_EQ(parse(r)["response"]["message"][0]["exists"], false) << r.body;
  }
}

TEST_F(GatewayDemo, NumberLookupAnswersTheThirteenDigitAddress) {
  paired("vendas");
  // The address is expected for refused numbers too: their digits come back unchanged, with
  // nothing inserted.
  struct Case {
    json asked;
    bool exists;
    std::string jid;
  } cases[] = {
      {"5511987654321", true, "5511987654321@s.whatsapp.net"},
      {"551187654321", true, "5511987654321@s.whatsapp.net"},  // the old spelling
      {"553199990103", true, "5531999990103@s.whatsapp.net"},  // a simulated contact, old spelling
      {5541999990104LL, true, "5541999990104@s.whatsapp.net"},  // as a JSON number
      {"551133334444", false, "551133334444@s.whatsapp.net"},   // a landline
      {"4915112345678", false, "4915112345678@s.whatsapp.net"},
      {"11987654321", false, "11987654321@s.whatsapp.net"},  // no country code
  };
  json numbers = json::array();
  for (const auto& c : cases) numbers.push_back(c.asked);
  auto got = call_json("POST", "/chat/whatsappNumbers/vendas", {{"numbers", numbers}});
  ASSERT_TRUE(got.is_array()) << got;
  // One answer per question, in the order asked. The first two cases lead to the same address and
  // still need an entry each, so repeats must not be merged.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i]["exists"], cases[i].exists) << cases[i].asked;
    EXPECT_EQ(got[i]["jid"], cases[i].jid) << cases[i].asked;
  }
}

TEST_F(GatewayDemo, ContactsChatsReadMarksAndGroups) {
  paired("vendas");
  auto contacts = call_json("POST", "/chat/findContacts/vendas", {{"where", json::object()}});
  ASSERT_EQ(contacts.size(), 5u) << contacts;
  for (const auto& c : contacts) EXPECT_FALSE(c.value("pushName", "").empty()) << c;
  // The filter takes the full address, not the bare number.
  auto one = call_json("POST", "/chat/findContacts/vendas", {{"where", {{"remoteJid", "5571999990105@s.whatsapp.net"}}}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["pushName"], "Mariana Costa");

  // Ana writes first; her chat lists her message as unread until it is marked read.
  auto first = wait_event([](const json& e) { return e["event"] == "messages.upsert"; });
  ASSERT_TRUE(first);
  const std::string jid = (*first)["data"]["key"]["remoteJid"];
  // Fetches the chats anew on each call, so it shows the current unread count. Without a match it
  // returns a null value, hence the is_object() check before the first use.
  auto chat_of = [&] {
    for (const auto& c : call_json("POST", "/chat/findChats/vendas"))
      if (c["remoteJid"] == jid) return c;
    return json();
  };
  json chat = chat_of();
  ASSERT_TRUE(chat.is_object());
  // At least one and not exactly one, since the contact may have written again in the meantime.
  EXPECT_GE(chat.value("unreadCount", 0), 1);
  const std::string updated = chat.value("updatedAt", "");
  // The shortest form that fits is like 2030-01-31T10:20:30Z: 20 characters, with the T at index
  // 10.
  EXPECT_TRUE(updated.size() >= 20 && updated[10] == 'T' && updated.back() == 'Z') << chat;
  EXPECT_TRUE(chat["lastMessage"]["key"].is_object());
  json read = json::array();
  const json history = call_json("POST", "/chat/findMessages/vendas", {{"where", {{"key", {{"remoteJid", jid}}}}}});
  // Marks everything in the history and not just the first event, as more messages may have come
  // in. The fixed fromMe=false holds because this test sends nothing itself.
  for (const auto& r : history["messages"]["records"])
    read.push_back({{"id", r["key"]["id"]}, {"fromMe", false}, {"remoteJid", jid}});
  EXPECT_EQ(call("POST", "/chat/markMessageAsRead/vendas", json{{"readMessages", read}}.dump()).status, 200);
  // The fallback is -1 so that a missing counter fails instead of passing for zero.
  EXPECT_EQ(chat_of().value("unreadCount", -1), 0);

  auto groups = call_json("GET", "/group/fetchAllGroups/vendas?getParticipants=false");
  ASSERT_TRUE(groups.is_array() && !groups.empty()) << groups;
  const std::string gid = groups[0].value("id", "");
  EXPECT_NE(gid.find("@g.us"), std::string::npos);
  EXPECT_FALSE(groups[0].value("subject", "").empty());
  EXPECT_FALSE(groups[0].contains("participants"));
  auto members = call_json("GET", "/group/findParticipants/vendas?id=" + gid);
  ASSERT_TRUE(members.is_array());
  // The group list leaves the members out but still gives their number, which must agree with the
  // separate call.
  EXPECT_EQ(members.size(), groups[0].value("size", 0u));
  for (const auto& p : members) EXPECT_NE(p.value("id", "").find("@s.whatsapp.net"), std::string::npos) << p;
  EXPECT_EQ(call("GET", "/group/findParticipants/vendas?id=999@g.us").status, 404);
  EXPECT_EQ(call("GET", "/group/findParticipants/vendas").status, 400);
}

TEST_F(GatewayDemo, ContactsSendAPictureAndAVoiceNoteWithTheirContent) {
  paired("vendas", /*base64=*/true);
  // The event name is tested first because connection updates carry no messageType.
  auto media_event = [&](const char* type) {
    return wait_event([type](const json& e) { return e["event"] == "messages.upsert" && e["data"]["messageType"] == type; });
  };
  auto image = media_event("imageMessage");
  ASSERT_TRUE(image);
  const json& pic = (*image)["data"]["message"]["imageMessage"];
  EXPECT_FALSE(pic.value("caption", "").empty());
  EXPECT_EQ(pic["mimetype"], "image/png");
  std::string bytes;
  ASSERT_TRUE(core::base64_decode(pic.value("base64", ""), bytes));
  // Skips the first byte of the signature, which is not a letter.
  EXPECT_EQ(bytes.substr(1, 3), "PNG");

  auto voice = media_event("audioMessage");
  ASSERT_TRUE(voice);
  const json& audio = (*voice)["data"]["message"]["audioMessage"];
  EXPECT_EQ(audio["ptt"], true);
  EXPECT_GT(audio.value("seconds", 0), 0);
  ASSERT_TRUE(core::base64_decode(audio.value("base64", ""), bytes));
  // A WAV file is a RIFF container, which agrees with the audio/wav type checked at the end.
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");

  // Kept in the history without the content, which the media call gives.
  auto history = call_json("POST", "/chat/findMessages/vendas", {{"where", json::object()}, {"limit", 30}});
  // The loop has no break, so the last match stays. With the newest records first, that is the
  // oldest voice note, the same one wait_event() finds first, and so the two contents can be
  // compared.
  json stored;
  for (const auto& r : history["messages"]["records"])
    if (r["messageType"] == "audioMessage") stored = r;
  ASSERT_TRUE(stored.is_object()) << history;
  EXPECT_FALSE(stored["message"]["audioMessage"].contains("base64"));
  auto content = call_json("POST", "/chat/getBase64FromMediaMessage/vendas", {{"message", stored}});
  EXPECT_EQ(content.value("base64", ""), audio.value("base64", ""));
  EXPECT_EQ(content.value("mimetype", ""), "audio/wav");
}

TEST_F(GatewayDemo, AReceiverThatIsDownCostsOnlyALogLine) {
  create("vendas");
  // A port with nothing listening, so a connection attempt fails at once instead of waiting.
  const int closed = ts::free_port();
  register_webhook("vendas", false, "http://127.0.0.1:" + std::to_string(closed) + "/webhook/evolution");
  ASSERT_EQ(call("GET", "/instance/connect/vendas").status, 200);
  // Pairing has to finish although none of its events can be delivered.
  ASSERT_TRUE(eventually([&] { return state("vendas") == "open"; }));
  ASSERT_TRUE(eventually([&] { return demo.out().find("falhou") != std::string::npos; })) << demo.out();

  EXPECT_EQ(call("POST", "/message/sendText/vendas", R"({"number": "5511999990101", "text": "Oi"})").status, 201);

  // Deliveries go in order: once one reaches a working receiver, every earlier one was
  // tried, and the failing address was told once.
  register_webhook("vendas", false);
  ASSERT_TRUE(wait_event([](const json& e) { return e["event"] == "messages.upsert"; }));
  const std::string out = demo.out();
  size_t lines = 0;
  // Counts every occurrence, starting each search one character past the last hit. "connecting"
  // and "open" are both sent to the dead address, so logging once per failed delivery would give
  // more than 1.
  for (size_t at = out.find("falhou"); at != std::string::npos; at = out.find("falhou", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << out;
}

// A receiver that takes the delivery and never answers: the send is answered while that
// delivery still waits, so a send never waits on a delivery.
TEST_F(GatewayDemo, ASendIsAnsweredWhileItsDeliveryWaits) {
  // Pairing is done before any webhook is set, so its connection events do not use up the silent
  // receiver's connection.
  create("vendas");
  ASSERT_EQ(call("GET", "/instance/connect/vendas").status, 200);
  ASSERT_TRUE(eventually([&] { return state("vendas") == "open"; }));
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port was left at zero, so the system picks a free one, and getsockname() reads it back for
  // the webhook address.
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // From here on the kernel completes connections by itself, so the gateway can connect and send
  // its request before accept() is called.
  ASSERT_EQ(::listen(silent, 8), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  register_webhook("vendas", false, "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/webhook/evolution");
  EXPECT_EQ(call("POST", "/message/sendText/vendas", R"({"number": "5511999990101", "text": "Oi"})").status, 201);
  int held = ::accept(silent, nullptr, nullptr);  // the delivery of that send, still unanswered
  ASSERT_GE(held, 0);
  pollfd p{held, POLLIN, 0};
  std::string request;
  char buf[4096];
  // The request may arrive in pieces, so reading goes on until the blank line that ends the
  // headers. Each wait lasts at most 10 seconds.
  while (request.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    ssize_t n = ::recv(held, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(request.find("POST /webhook/evolution"), std::string::npos) << request;
  // Still waiting for our answer: a send that had waited for it would have given up first.
  errno = 0;
  // On an open connection with nothing to read, a non-blocking recv gives -1 with EAGAIN; had the
  // gateway closed it, the result would be 0. Clearing errno first keeps an older value from
  // passing the next check.
  EXPECT_EQ(::recv(held, buf, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN) << "the delivery had already ended";
  ::close(held);
  ::close(silent);
}

TEST_F(GatewayDemo, BadInputGetsAJsonErrorAndNoCrash) {
  create("vendas");
  // The brackets are balanced, so this is well-formed JSON and cannot be refused as a mere syntax
  // error.
  const std::string deep = std::string(2000, '[') + std::string(2000, ']');
  // All cases run in order against one gateway where "vendas" exists but was never connected. A
  // new case must not connect it or create another instance, or the "not yet connected" case and
  // the final count would change.
  struct Case {
    const char* what;
    std::string method, path, body;
    int status;
  } cases[] = {
      {"not JSON", "POST", "/instance/create", "instanceName=x", 400},
      {"a JSON list", "POST", "/instance/create", "[1, 2]", 400},
      {"nested 2000 deep", "POST", "/instance/create", deep, 400},
      {"no name", "POST", "/instance/create", "{}", 400},
      {"name with a slash", "POST", "/instance/create", R"({"instanceName": "a/b"})", 400},
      {"name with markup", "POST", "/instance/create", R"({"instanceName": "<b>x</b>"})", 400},
      {"name of 200 characters", "POST", "/instance/create", json{{"instanceName", std::string(200, 'a')}}.dump(), 400},
      {"unknown instance", "POST", "/message/sendText/outra", R"({"number": "5511999990101", "text": "Oi"})", 404},
      {"not yet connected", "POST", "/message/sendText/vendas", R"({"number": "5511999990101", "text": "Oi"})", 400},
      {"no text", "POST", "/message/sendText/vendas", R"({"number": "5511999990101"})", 400},
      {"empty body", "POST", "/message/sendMedia/vendas", "", 400},
      {"media neither address nor Base64", "POST", "/message/sendMedia/vendas",
       R"({"number": "5511999990101", "mediatype": "image", "media": "???"})", 400},
      {"webhook without url", "POST", "/webhook/set/vendas", R"({"webhook": {"enabled": true}})", 400},
      {"webhook header with a line break", "POST", "/webhook/set/vendas",
       R"({"webhook": {"url": "http://127.0.0.1:9/x", "headers": {"X-Webhook-Token": "a\r\nHost: outro"}}})", 400},
      {"webhook events not a list", "POST", "/webhook/set/vendas",
       R"({"webhook": {"url": "http://127.0.0.1:9/x", "events": "MESSAGES_UPSERT"}})", 400},
      {"webhook of an unknown instance", "POST", "/webhook/set/outra", R"({"webhook": {"url": "http://127.0.0.1:9/x"}})", 404},
      {"limit not a number", "POST", "/chat/findMessages/vendas", R"({"where": {}, "limit": "trinta"})", 400},
      {"where not an object", "POST", "/chat/findMessages/vendas", R"({"where": [1]})", 400},
      {"history of an unknown instance", "POST", "/chat/findMessages/outra", "{}", 404},
      {"numbers not a list", "POST", "/chat/whatsappNumbers/vendas", R"({"numbers": "5511999990101"})", 400},
      {"media call without the record", "POST", "/chat/getBase64FromMediaMessage/vendas", "{}", 400},
      {"media of an unknown message", "POST", "/chat/getBase64FromMediaMessage/vendas",
       R"({"message": {"key": {"id": "NAOEXISTE"}}})", 404},
      {"read marks not a list", "POST", "/chat/markMessageAsRead/vendas", R"({"readMessages": {}})", 400},
      {"unknown path", "GET", "/instance/qualquer/vendas", "", 404},
      {"wrong method", "GET", "/instance/create", "", 405},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    const json j = parse(r);
    // The type check stands first because indexing a value that is not an object by name throws.
    // This holds for the 404 and 405 answers too: each must carry a non-empty error text.
    EXPECT_TRUE(j.is_object() && j["error"].is_string() && !j["error"].get<std::string>().empty()) << c.what << ": " << r.body;
  }
  EXPECT_EQ(call("GET", "/", "", "").status, 200);
  EXPECT_EQ(call_json("GET", "/instance/fetchInstances").size(), 1u) << "nothing half-created";
}

}  // namespace
