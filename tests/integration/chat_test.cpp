// The conversation's endpoints against the real server in this process and a stand-in
// gateway: sending text, voice notes and files (bodies, the number's forms, the instance
// chosen, the touch only on success, refusals that never look like a send), the contact's
// picture and name, the group import, the gateway's chats and history, and the media proxy.
#include <cstdlib>

#include "core/http.h"
#include "integration/inbound_fixture.h"
#include "whatsapp/channel.h"
#include "whatsapp/contacts.h"
#include "whatsapp/inbound.h"
#include "whatsapp/received_media.h"

namespace {

using nlohmann::json;

class Chat : public inbound_test::WithGateway {
 protected:
  // The base goes first, since the inserts need its database. The second company and its project
  // stay for the whole suite, while the leads are inserted for each test.
  static void SetUpTestSuite() {
    WithGateway::SetUpTestSuite();
    ::setenv("EVOLUTION_APIKEY", "chave-do-gateway", 1);
    ::setenv("INSTANCE", "padrao", 1);
    // Another company with its own project, number and lead.
    exec("INSERT INTO companies (id, name, email, status) VALUES (2, 'Outra', 'outra@x', 'active')");
    // Project 3 and its number alheia are the foreign side of the isolation checks: users of
    // company 1 must neither send through that number nor read what belongs to it.
    exec("INSERT INTO crm_projects (id, name, company_id) VALUES (3, 'Alheio', 2)");
    exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (3, 'alheia')");
  }
  void SetUp() override {
    WithGateway::SetUp();
    // An address remembered from an earlier test would let a send skip the lookup this test counts
    // on.
    whatsapp::_jid_cache_clear();
    gw->on("POST", "/chat/whatsappNumbers/*", [](const fakes::Recorded& r) {
      json b = json::parse(r.body);
      std::string n = b["numbers"][0];
      return fakes::json(json::array({{{"exists", true}, {"jid", n + "@s.whatsapp.net"}, {"number", n}}}).dump());
    });
    // Catches the text, audio and media routes alike with a success. Tests that need a failure
    // register the exact route over it.
    gw->reply("POST", "/message/*", fakes::json(R"({"key":{"id":"GW-ID-1","fromMe":true}})", 201));
    // Applies to each project, which also reverts the 'meta' provider set by the audio and files
    // test.
    exec("UPDATE crm_projects SET wa_provider = 'evolution'");
    // Lead 10 is in project 1 and reachable for Ana. Lead 11 is in the other company's project and
    // must look unknown to her.
    exec("INSERT INTO leads (id, phone, name, project_id) VALUES (10, '5511987654321', 'Joana', 1),"
         " (11, '5521977776666', 'Estranho', 3)");
  }
  // Sends JSON with the CSRF token and folds the HTTP status into the parsed answer as _http.
  // Parsing does not throw: for a body that is not JSON the result is a discarded value without
  // _http.
  static json call(ts::Client& c, const std::string& path, const json& body) {
    auto r = c.post_json(path, body.dump(), {{"X-CSRFToken", c.csrf()}});
    json j = json::parse(r.body, nullptr, false);
    if (j.is_object()) j["_http"] = r.status;
    return j;
  }
  static std::vector<fakes::Recorded> sends(const std::string& path) { return gw->requests("POST", path); }
};

// One text from typing to display. "(11) 8765-4321" has 10 digits, becomes 551187654321 with the
// 55, and still has to find the lead stored as 5511987654321.
TEST_F(Chat, TextGoesToTheLookedUpAddressOfTheLeadsNumberAndIsRecordedOnce) {
  auto ana = signed_in("ana@loja.com");
  // Without the 55 and with the old 12-digit spelling: the same lead.
  json r = call(ana, "/api/send/text", {{"phone", "(11) 8765-4321"}, {"text", "  Olá, Joana!  "}});
  ASSERT_EQ(r["_http"], 200) << r;
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["instance"], "loja") << "the lead's project's first number";
  EXPECT_EQ(r["msg_id"], "GW-ID-1");
  auto sent = sends("/message/sendText/loja");
  ASSERT_EQ(sent.size(), 1u);
  json body = json::parse(sent[0].body);
  // The lookup's echo was used as it came, so the address keeps 12 digits even though the matched
  // lead has 13.
  EXPECT_EQ(body["number"], "551187654321@s.whatsapp.net");
  // The spaces around the typed text are gone both here and in the stored touch checked below.
  EXPECT_EQ(body["text"], "Olá, Joana!");
  EXPECT_EQ(sent[0].header("apikey"), "chave-do-gateway");
  EXPECT_EQ(text("SELECT content || '|' || campaign_id || '|' || msg_id FROM touches WHERE lead_id = 10"),
            "Olá, Joana!|crm_chat|GW-ID-1");

  // The gateway reports the same message back as the number's own: no second row.
  post(json{{"event", "messages.upsert"},
            {"instance", "loja"},
            {"data", record("5511987654321@s.whatsapp.net", "GW-ID-1", {{"conversation", "Olá, Joana!"}}, "", true)}});
  // Without this wait the single-row check could pass merely because the reported message had not
  // been handled yet.
  ASSERT_TRUE(whatsapp::wait_handoffs_idle(std::chrono::seconds(10)));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches WHERE lead_id = 10"), 1);
  // A message sent by the CRM and reported back must not be recorded as a "human" event.
  EXPECT_TRUE(recorder().of("human").empty());

  json conv = json::parse(ana.get("/api/conversation/5511987654321").body);
  ASSERT_EQ(conv["messages"].size(), 1u);
  EXPECT_EQ(conv["messages"][0]["dir"], "out");
  EXPECT_EQ(conv["messages"][0]["intent"], "crm_chat");
}

// Text failures answer 200 with ok false and a reason taken from the gateway. None of the failures
// here may leave a touch, since that would show a message as sent.
TEST_F(Chat, ARefusedOrFailedSendAnswersOkFalseWithItsReasonAndRecordsNothing) {
  auto ana = signed_in("ana@loja.com");
  struct Case {
    const char* name;
    fakes::Reply reply;
    const char* reason_part;
  } cases[] = {
      {"gateway error status", fakes::json(R"({"response":{"message":["Número inexistente"]}})", 400),
       "Número inexistente"},
      {"error inside a 200", fakes::json(R"({"error":"sessão fechada"})", 200), "sessão fechada"},
      {"not JSON", fakes::text("Bad Gateway", 502), "Bad Gateway"},
  };
  for (auto& c : cases) {
    gw->reply("POST", "/message/sendText/loja", c.reply);
    json r = call(ana, "/api/send/text", {{"phone", "5511987654321"}, {"text", "oi"}, {"instance", "loja"}});
    EXPECT_EQ(r["ok"], false) << c.name << ": " << r;
    // Only a part is looked for, so the server may wrap the gateway's reason in words of its own.
    EXPECT_NE(r.value("error", "").find(c.reason_part), std::string::npos) << c.name << ": " << r;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches"), 0);

  for (const char* path : {"/message/sendWhatsAppAudio/loja", "/message/sendMedia/loja"}) {
    // Here error is a generic title and the detail is in response.message. The test asks for some
    // reason that is not empty and leaves open which one.
    gw->reply("POST", path, fakes::json(R"({"status":400,"error":"Bad Request","response":{"message":"mídia"}})", 400));
    json r = call(ana, std::string(path).find("Audio") != std::string::npos ? "/api/send/audio" : "/api/send/media",
                  {{"phone", "5511987654321"}, {"base64", "aGVsbG8="}, {"instance", "loja"}});
    EXPECT_EQ(r["ok"], false) << path << ": " << r;
    EXPECT_EQ(r["status"], 400) << path;
    EXPECT_FALSE(r.value("error", "").empty()) << path;
  }

  // No gateway at all: text answers ok false, files 500.
  ::setenv("EVOLUTION_URL", "http://127.0.0.1:9", 1);
  // Nothing is expected to listen at this address, so the connection itself fails, with no gateway
  // answer to take a reason from.
  json t = call(ana, "/api/send/text", {{"phone", "5511987654321"}, {"text", "oi"}, {"instance", "loja"}});
  json a = call(ana, "/api/send/audio", {{"phone", "5511987654321"}, {"base64", "aGVsbG8="}, {"instance", "loja"}});
  ::setenv("EVOLUTION_URL", gw->base_url().c_str(), 1);
  // The two endpoints differ on purpose when the connection fails: text keeps 200 with ok false,
  // audio answers 500 with ok false.
  EXPECT_EQ(t["_http"], 200);
  EXPECT_EQ(t["ok"], false);
  EXPECT_EQ(a["_http"], 500);
  EXPECT_EQ(a["ok"], false);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches"), 0);
}

// Checks what reaches the gateway for voice notes and files, then that the same endpoints refuse
// once the project's provider is Meta.
TEST_F(Chat, AudioAndFilesCarryTheirBodiesAndMetaNumbersRefuseThem) {
  auto ana = signed_in("ana@loja.com");
  json a = call(ana, "/api/send/audio", {{"phone", "11987654321"}, {"base64", "data:audio/ogg;base64,T2dnUw=="}});
  ASSERT_EQ(a["ok"], true) << a;
  json ab = json::parse(sends("/message/sendWhatsAppAudio/loja").at(0).body);
  // Whole-object equality: the content arrives without its data: prefix, the number with 55, and
  // encoding is switched on.
  EXPECT_EQ(ab, json({{"number", "5511987654321@s.whatsapp.net"}, {"audio", "T2dnUw=="}, {"encoding", true}}));

  struct Case {
    const char* type;
    const char* mediatype;
  } kinds[] = {{"image", "image"}, {"video", "document"}, {"", "document"}};
  for (auto& k : kinds) {
    // Forgets the sends of the round before while the replies stay in force, so the first recorded
    // request is the current one.
    gw->clear();
    json body = {{"phone", "5511987654321"}, {"base64", "JVBERi0="}, {"filename", "../../etc/pro\nposta.pdf"},
                 {"mimetype", "application/pdf"}};
    if (*k.type) body["type"] = k.type;
    json r = call(ana, "/api/send/media", body);
    ASSERT_EQ(r["ok"], true) << k.type << ": " << r;
    json sent = json::parse(sends("/message/sendMedia/loja").at(0).body);
    EXPECT_EQ(sent["mediatype"], k.mediatype) << k.type;
    // Both the path and the line break in the name given are removed: "../../etc/pro\nposta.pdf"
    // arrives as "proposta.pdf".
    EXPECT_EQ(sent["fileName"], "proposta.pdf") << k.type;
    EXPECT_EQ(sent["mimetype"], "application/pdf");
    EXPECT_EQ(sent["media"], "JVBERi0=");
  }
  // Audio and files record nothing: the gateway reports them back.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches"), 0);

  // Project 1 owns the number loja, so naming that instance now leads to a Meta number. The next
  // SetUp turns the provider back.
  exec("UPDATE crm_projects SET wa_provider = 'meta' WHERE id = 1");
  gw->clear();
  for (const char* path : {"/api/send/audio", "/api/send/media"}) {
    json r = call(ana, path, {{"phone", "5511987654321"}, {"base64", "aGVsbG8="}, {"instance", "loja"}});
    EXPECT_EQ(r["_http"], 400) << path;
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], "Envio de arquivos pelo chat só está disponível na Evolution API.");
  }
  // No request at all since clear(), not even a number lookup.
  EXPECT_EQ(gw->count(), 0u);
}

// Each bad request must end in 400 with its exact message before any gateway call. "abc" has no
// digits and counts as missing, an empty base64 likewise, while content that is present but
// malformed is named as such.
TEST_F(Chat, BadInputIsRefusedBeforeTheGateway) {
  auto ana = signed_in("ana@loja.com");
  struct Case {
    const char* path;
    json body;
    const char* error;
  } cases[] = {
      {"/api/send/text", {{"phone", "abc"}, {"text", "oi"}}, "phone e text obrigatorios"},
      {"/api/send/text", {{"phone", "5511987654321"}, {"text", "   "}}, "phone e text obrigatorios"},
      {"/api/send/text", {{"phone", std::string(30, '9')}, {"text", "oi"}}, "telefone inválido"},
      {"/api/send/audio", {{"phone", "5511987654321"}}, "phone e base64 obrigatorios"},
      {"/api/send/audio", {{"phone", "5511987654321"}, {"base64", "não é base64!"}},
       "arquivo inválido: o conteúdo não está em Base64"},
      {"/api/send/media", {{"phone", "5511987654321"}, {"base64", ""}}, "phone e base64 obrigatorios"},
      {"/api/send/media", {{"phone", "5511987654321"}, {"base64", "aGVsbG8="}, {"mimetype", "text/plain\r\nX: y"}},
       "mimetype inválido"},
  };
  for (auto& c : cases) {
    // Each case is valid apart from one field, so the message received points to the check that
    // refused it.
    json r = call(ana, c.path, c.body);
    EXPECT_EQ(r["_http"], 400) << c.path << " " << c.body;
    EXPECT_EQ(r["error"], c.error) << c.path << " " << c.body;
  }
  EXPECT_EQ(gw->count(), 0u);
}

// The instance decides who may send: Caio is refused with and without naming it, Beto may use it,
// and Ana may not use another company's.
TEST_F(Chat, TheInstanceRuleAndOtherCompaniesLeads) {
  // Caio works on the support project only: the lead's number is out of his reach.
  auto caio = signed_in("caio@loja.com");
  json r = call(caio, "/api/send/text", {{"phone", "5511987654321"}, {"text", "oi"}});
  // No instance was given, so the refusal shows that the one derived from the lead goes through
  // the same access check.
  EXPECT_EQ(r["_http"], 403);
  EXPECT_EQ(r["error"], "sem acesso a esta instância");
  r = call(caio, "/api/send/text", {{"phone", "5511987654321"}, {"text", "oi"}, {"instance", "loja"}});
  EXPECT_EQ(r["_http"], 403);
  // Beto is a member: he may answer the lead.
  auto beto = signed_in("beto@loja.com");
  r = call(beto, "/api/send/text", {{"phone", "5511987654321"}, {"text", "oi"}});
  EXPECT_EQ(r["ok"], true) << r;

  // Another company's lead is an unknown number to Ana: its number is not chosen, and
  // nothing is written to its history.
  auto ana = signed_in("ana@loja.com");
  r = call(ana, "/api/send/text", {{"phone", "5521977776666"}, {"text", "oi"}, {"instance", "alheia"}});
  EXPECT_EQ(r["_http"], 403);
  // The number is allowed, so the text goes out, but the lead with that phone belongs to company 2
  // and its history stays empty.
  r = call(ana, "/api/send/text", {{"phone", "5521977776666"}, {"text", "oi"}, {"instance", "loja"}});
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM touches WHERE lead_id = 11"), 0);
}

// Covers the stored picture, the fallback to the whole contact list, the name taken from WhatsApp,
// and refresh. Lead 12 is named by its own phone, which marks a name that may be replaced.
TEST_F(Chat, ThePictureIsAskedOnceAnHourOnlyWhenThereIsOneAndOnlyForReachableLeads) {
  auto ana = signed_in("ana@loja.com");
  exec("INSERT INTO leads (id, phone, name, project_id) VALUES (12, '5511955554444', '5511955554444', 1),"
       " (13, '5511933332222', 'Sem Foto', 1), (14, '5511922221111', 'Estranha', 1)");
  // Answers by the address asked for. A missing remoteJid means that the whole list was requested.
  gw->on("POST", "/chat/findContacts/loja", [](const fakes::Recorded& r) {
    const std::string jid = json::parse(r.body)["where"].value("remoteJid", "");
    if (jid == "5511955554444@s.whatsapp.net")
      return fakes::json(R"([{"remoteJid":"5511955554444@s.whatsapp.net","pushName":"Lia","profilePicUrl":"https://pps.example/lia.jpg"}])");
    // The raw string below uses the delimiter j because its text contains a parenthesis followed
    // by a quote, which would end a plain raw string early.
    if (jid == "5511922221111@s.whatsapp.net")
      return fakes::json(R"j([{"remoteJid":"5511922221111@s.whatsapp.net","profilePicUrl":"javascript:alert(1)"}])j");
    if (jid.empty())  // the whole list: the contact without a picture is in it
      return fakes::json(R"([{"remoteJid":"5511933332222@s.whatsapp.net","name":"Sem Foto"}])");
    return fakes::json("[]");
  });
  // Two rounds tell a remembered answer from a new question: the second redirect must come without
  // a gateway call, while the missing picture is asked for again.
  for (int i = 0; i < 2; ++i) {
    auto r = ana.get("/api/contact/photo/5511955554444");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "https://pps.example/lia.jpg");
    EXPECT_EQ(ana.get("/api/contact/photo/5511933332222").status, 404);
  }
  // Five requests: 1 for the found picture, then 2 rounds with 2 questions each for lead 13, which
  // is first asked by address and then sought in the full list.
  EXPECT_EQ(gw->requests("POST", "/chat/findContacts/loja").size(), 1u + 2u * 2u)
      << "the picture once; the one without a picture each time, by address and then in the list";
  // pushName fills wa_name and also replaces the name, since that was just the phone number.
  EXPECT_EQ(text("SELECT wa_name || '|' || name FROM leads WHERE id = 12"), "Lia|Lia");
  EXPECT_EQ(ana.get("/api/contact/photo/5511922221111").status, 404) << "only http and https";

  // Another company's lead is unknown here, and the gateway is not asked.
  gw->clear();
  EXPECT_EQ(ana.get("/api/contact/photo/5521977776666").status, 404);
  EXPECT_EQ(ana.post_json("/api/contact/refresh/5521977776666", "{}", {{"X-CSRFToken", ana.csrf()}}).status, 404);
  EXPECT_EQ(gw->count(), 0u);

  // The expected object includes the status added by call(), so the comparison covers the full
  // answer.
  json r = call(ana, "/api/contact/refresh/5511955554444", json::object());
  EXPECT_EQ(r, json({{"ok", true}, {"name", "Lia"}, {"pic", "https://pps.example/lia.jpg"}, {"_http", 200}}));
  EXPECT_EQ(text("SELECT profile_pic_url FROM leads WHERE id = 12"), "https://pps.example/lia.jpg");
  gw->on("POST", "/chat/findContacts/loja", [](const fakes::Recorded&) { return fakes::json("[]"); });
  // The picture is already stored, yet refresh reports failure once the gateway no longer finds
  // the contact: it asks anew and does not fall back on what it has.
  r = call(ana, "/api/contact/refresh/5511955554444", json::object());
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "contato nao encontrado no WhatsApp");
}

// Eight participants are sorted into new, ignored and already known. Numbers are normalised first,
// and a phone counts as known only through a lead of the same company.
TEST_F(Chat, TheGroupImportSkipsHiddenIdsAndShortNumbersAndKeepsExistingLeads) {
  auto ana = signed_in("ana@loja.com");
  // The three existing leads cover the possible owners of a phone: another project of the same
  // company, no project, and another company.
  exec("INSERT INTO leads (id, phone, name, project_id) VALUES (15, '5511977770001', 'De outro projeto', 2),"
       " (16, '5511977770002', 'Sem projeto', NULL), (17, '5511977770005', 'Da outra empresa', 3)");
  // The group is read through padrao, the number from INSTANCE, not through the project's own
  // loja.
  gw->reply("GET", "/group/findParticipants/padrao", fakes::json(json{{"data", {{"participants", json::array({
      {{"id", "551177770003@s.whatsapp.net"}},    // 12 digits, 7 as fifth: gets the 9
      {{"id", "5511977770001@s.whatsapp.net"}},   // already in another project
      {{"id", "5511977770002@s.whatsapp.net"}},   // without a project: the installation's, stays so
      {{"jid", "11966660004@s.whatsapp.net"}},    // no 55: added
      {{"id", "551133334444@s.whatsapp.net"}},    // a landline: 12 digits kept
      {{"id", "123456789012345@lid"}},            // hidden id: no phone
      {{"id", "5512345@s.whatsapp.net"}},         // too short
      {{"id", "5511977770005@s.whatsapp.net"}},   // another company's lead: this company gets its own
  })}}}}.dump()));
  json r = call(ana, "/projects/1/sync-group", {{"jid", "120363000000000001@g.us"}});
  ASSERT_EQ(r["_http"], 200) << r;
  // New are the phones ending in 0003, 0002, 0004, 4444 and 0005. The lead already in project 2 is
  // counted neither here nor as ignored, so 5 + 2 + 1 makes the 8 participants.
  EXPECT_EQ(r["novos"], 5);
  // The hidden @lid id and the number that is too short.
  EXPECT_EQ(r["ignorados"], 2);
  EXPECT_EQ(gw->requests("GET", "/group/findParticipants/padrao").at(0).param("id"), "120363000000000001@g.us");
  // Sorted as text, so 551133334444 comes first: its fifth digit 3 is below the 9 of the others.
  EXPECT_EQ(text("SELECT group_concat(phone, ',') FROM (SELECT phone FROM leads WHERE source LIKE 'grupo_wa:%' ORDER BY phone)"),
            "551133334444,5511966660004,5511977770002,5511977770003,5511977770005");
  // The source keeps the first 20 characters of the group's jid, which cuts "@g.us" down to "@g".
  EXPECT_EQ(text("SELECT source FROM leads WHERE phone = '5511977770003'"), "grupo_wa:120363000000000001@g");
  // The import must not move a lead out of another project of the company.
  EXPECT_EQ(scalar("SELECT project_id FROM leads WHERE id = 15"), 2);
  EXPECT_EQ(text("SELECT COALESCE(project_id, 'none') FROM leads WHERE id = 16"), "none")
      << "a company's administrator on a server never takes a lead of no company";
  EXPECT_EQ(scalar("SELECT project_id FROM leads WHERE id = 17"), 3);
  // The super-admin takes a lead of no company, unless the company already has its own.
  exec("INSERT INTO leads (id, phone, name, project_id) VALUES (99, '5511977770006', 'Sem projeto 2', NULL);"
       " UPDATE crm_users SET role = 'superadmin' WHERE email = 'ana@loja.com'");
  // One phone for each side of the rule: 0002 now has a lead of this company from the first
  // import, 0006 has only the one without a project.
  gw->reply("GET", "/group/findParticipants/padrao", fakes::json(json{{"data", {{"participants", json::array({
      {{"id", "5511977770002@s.whatsapp.net"}}, {{"id", "5511977770006@s.whatsapp.net"}}})}}}}.dump()));
  // The same account as ana, signed in again after its role was changed.
  auto sara = signed_in("ana@loja.com");
  r = call(sara, "/projects/1/sync-group", {{"jid", "120363000000000001@g.us"}});
  ASSERT_EQ(r["_http"], 200) << r;
  // Taking over lead 99 is not counted as new, and 0002 is already known to the company.
  EXPECT_EQ(r["novos"], 0);
  EXPECT_EQ(text("SELECT COALESCE(project_id, 'none') FROM leads WHERE id = 16"), "none");
  EXPECT_EQ(scalar("SELECT project_id FROM leads WHERE id = 99"), 1);
  // Back to administrator, so the checks below run with the ordinary role.
  exec("UPDATE crm_users SET role = 'admin' WHERE email = 'ana@loja.com'");
  EXPECT_EQ(call(ana, "/projects/1/sync-group", json::object())["error"], "jid obrigatorio");
  // Caio is no member of this project.
  auto caio = signed_in("caio@loja.com");
  EXPECT_EQ(call(caio, "/projects/1/sync-group", {{"jid", "1@g.us"}})["_http"], 403);
}

// Five gateway chats become two: the group and the number that is too short are dropped, and
// Joana's two entries, one by phone and one by hidden address, are joined through remoteJidAlt.
// The other fields come under varying names, such as id for remoteJid and lastMessageAt for
// updatedAt.
TEST_F(Chat, TheGatewayChatListResolvesHiddenAddressesAndMergesByPhone) {
  auto ana = signed_in("ana@loja.com");
  gw->reply("POST", "/chat/findChats/loja", fakes::json(json::array({
      {{"remoteJid", "5511987654321@s.whatsapp.net"}, {"updatedAt", "2026-01-01T10:00:00Z"},
       {"lastMessage", {{"message", {{"conversation", "antiga"}}}}}},
      {{"remoteJid", "120363@g.us"}, {"name", "Grupo"}, {"updatedAt", "2026-01-09T00:00:00Z"}},
      {{"remoteJid", "99887766554433@lid"}, {"name", "Joana Prado"}, {"unreadCount", 2},
       {"updatedAt", "2026-01-02T10:00:00Z"},
       {"lastMessage", {{"key", {{"remoteJidAlt", "5511987654321@s.whatsapp.net"}}}, {"message", {{"conversation", "nova"}}}}}},
      {{"id", "552133334444@s.whatsapp.net"}, {"pushName", "Rui"}, {"lastMessageAt", "2026-01-03T00:00:00Z"}},
      {{"remoteJid", "1234@s.whatsapp.net"}},
  }).dump()));
  auto r = ana.get("/api/projects/1/evo/chats");
  json chats = json::parse(r.body);
  EXPECT_EQ(chats["instance"], "loja");
  ASSERT_EQ(chats["chats"].size(), 2u) << r.body;
  // Here 552133334444 becomes 5521933334444, although the group import keeps 551133334444 at 12
  // digits. The two places follow different rules.
  EXPECT_EQ(chats["chats"][0]["phone"], "5521933334444") << "12 digits get the 9; newest first";
  EXPECT_EQ(chats["chats"][0]["name"], "Rui");
  const json& joana = chats["chats"][1];
  EXPECT_EQ(joana["name"], "Joana Prado");
  // The joined entry keeps both addresses: jid holds the one with the phone, lid the hidden one.
  EXPECT_EQ(joana["jid"], "5511987654321@s.whatsapp.net");
  EXPECT_EQ(joana["lid"], "99887766554433@lid");
  EXPECT_EQ(joana["unread"], 2);
  // The entry of January 2 is newer than that of January 1, so its text wins.
  EXPECT_EQ(joana["last_msg"], "nova");

  // A gateway error gives an empty list, so the page still receives a chats array it can read.
  gw->reply("POST", "/chat/findChats/loja", fakes::json(R"({"error":"x"})", 500));
  EXPECT_EQ(json::parse(ana.get("/api/projects/1/evo/chats").body)["chats"], json::array());
  // Another company's number through this project: refused.
  EXPECT_EQ(ana.get("/api/projects/1/evo/chats?instance=alheia").status, 403);
}

// The handler notes each address with its limit, which lets the test check the order of questions
// as well as the merged result. The replies differ in shape: a nested records list, a bare array,
// and a value that is no list.
TEST_F(Chat, TheGatewayHistoryAsksItsAddressesInOrderAndIsBounded) {
  auto ana = signed_in("ana@loja.com");
  std::vector<std::string> asked;
  std::mutex mu;
  gw->on("POST", "/chat/findMessages/loja", [&](const fakes::Recorded& r) {
    json b = json::parse(r.body);
    const std::string jid = b["where"]["key"]["remoteJid"];
    {
      // The handler may run on the gateway's own thread, so the list is guarded while it grows.
      std::lock_guard<std::mutex> lock(mu);
      asked.push_back(jid + "|" + std::to_string(b["limit"].get<int>()));
    }
    // W2 is in seconds, W1 in milliseconds and without an id of its own, and the string at the end
    // must be skipped without losing the other two.
    if (jid == "777@lid")
      return fakes::json(json{{"messages", {{"records", json::array({
          {{"id", "R2"}, {"key", {{"id", "W2"}, {"fromMe", true}}}, {"message", {{"conversation", "depois"}}},
           {"messageTimestamp", 1700000200}, {"status", "READ"}},
          {{"key", {{"id", "W1"}}}, {"message", {{"imageMessage", {{"caption", "foto"}}}}}, {"messageType", "imageMessage"},
           {"messageTimestamp", 1700000100000LL}},
          "não é um registro",
      })}}}}.dump());
    // W2 is repeated here without text, time or fromMe, so the result shows whether the fuller
    // copy was kept. W0 is found only under this spelling.
    if (jid == "551187654321@s.whatsapp.net")  // the other spelling has the older ones
      return fakes::json(json::array({{{"id", "R2"}, {"key", {{"id", "W2"}}}}, {{"id", "R0"}, {"key", {{"id", "W0"}}},
          {"message", {{"conversation", "primeira"}}}, {"messageTimestamp", 1700000000}}}).dump());
    return fakes::json(R"({"messages":"não é uma lista"})");
  });
  auto r = ana.get("/api/projects/1/evo/messages?instance=loja&phone=5511987654321&lid=777@lid&limit=100000");
  json m = json::parse(r.body)["messages"];
  // W2 and W1 come from the hidden address, nothing from the first phone form, and W0 from the
  // second. The repeated W2 is merged by its key id.
  ASSERT_EQ(m.size(), 3u) << r.body;
  // The requested limit of 100000 is lowered to 500 for each address, and the hidden address is
  // asked before the two phone spellings.
  EXPECT_EQ(asked, (std::vector<std::string>{"777@lid|500", "5511987654321@s.whatsapp.net|500",
                                             "551187654321@s.whatsapp.net|500"}));
  EXPECT_EQ(m[0]["body"], "primeira");
  EXPECT_EQ(m[1]["msg_id"], "W1") << "milliseconds read as seconds";
  // The record has no id field, so the message's key id stands in for it.
  EXPECT_EQ(m[1]["id"], "W1");
  // 1700000100000 milliseconds are 1700000100 seconds, which is 22:15:00 UTC on that day.
  EXPECT_EQ(m[1]["received_at"], "2023-11-14T22:15:00Z");
  // Sent by the number itself and read: these values come from the first copy of W2, since the
  // second has neither fromMe nor status.
  EXPECT_EQ(m[2]["dir"], "out");
  EXPECT_EQ(m[2]["status"], "READ");
  EXPECT_EQ(m[1]["media"].value("evo_id", ""), "") << "a record without its own id is not fetchable";

  // Without a lid: the first phone address, and the second only when the first had nothing.
  asked.clear();
  json none = json::parse(ana.get("/api/projects/1/evo/messages?instance=loja&phone=5511987654321&limit=0").body);
  EXPECT_EQ(none["messages"].size(), 2u);
  // A limit of 0 is raised to 1. The second spelling is asked here because the first gave no
  // usable list.
  EXPECT_EQ(asked, (std::vector<std::string>{"5511987654321@s.whatsapp.net|1", "551187654321@s.whatsapp.net|1"}));
  // Without an instance the history is empty: none is picked from the project.
  EXPECT_EQ(ana.get("/api/projects/1/evo/messages?phone=5511987654321").body, R"({"messages":[]})");
}

// The proxy fetches content only for a message it knows, and judges access by the number stored
// with that record, not by the one in the request.
TEST_F(Chat, TheMediaProxyServesOnlyCachedRecordsOfReachableNumbers) {
  auto ana = signed_in("ana@loja.com");
  // A missing evo_id is a bad request, whereas an unknown one is simply not found.
  EXPECT_EQ(ana.get("/api/media/proxy?instance=loja").status, 400);
  auto miss = ana.get("/api/media/proxy?instance=loja&evo_id=NADA");
  EXPECT_EQ(miss.status, 404);
  EXPECT_EQ(miss.body, "media not in cache");
  EXPECT_EQ(gw->count(), 0u);

  const json rec = {{"key", {{"id", "FOTO1"}}}, {"message", {{"imageMessage", {{"url", "https://mmg/x"}}}}}};
  whatsapp::_media_cache_put("FOTO1", rec, "loja");
  whatsapp::_media_cache_put("ALHEIA1", rec, "alheia");
  // The copy needs its own key id, because the handler below tells the two records apart by it.
  json page_rec = rec;
  page_rec["key"]["id"] = "PAGINA1";
  whatsapp::_media_cache_put("PAGINA1", page_rec, "loja");
  gw->on("POST", "/chat/getBase64FromMediaMessage/loja", [](const fakes::Recorded& r) {
    json b = json::parse(r.body);
    // The picture is returned only when the server passes the record's key and convertToMp4 as
    // false. Anything else gets the HTML answer, which would fail the checks on FOTO1.
    if (b["message"]["key"]["id"] == "FOTO1" && b["convertToMp4"] == false)
      return fakes::json(R"({"base64":"iVBORw0K","mimetype":"image/png"})");
    return fakes::json(R"({"base64":"PHNjcmlwdD4=","mimetype":"text/html","fileName":"../a.html"})");
  });
  // The page asks without the number: the record knows it.
  auto ok = ana.get("/api/media/proxy?instance=&evo_id=FOTO1");
  EXPECT_EQ(ok.status, 200);
  // The proxy returns the decoded bytes, not the Base64 text that the gateway sent.
  EXPECT_EQ(ok.body, std::string("\x89PNG\r\n", 6));
  EXPECT_EQ(ok.header("content-type"), "image/png");
  EXPECT_EQ(ok.header("cache-control"), "max-age=3600");
  auto page = ana.get("/api/media/proxy?evo_id=PAGINA1");
  // The gateway said text/html. Passing that on would let a received file run as a page under the
  // CRM's own address, so the type is made neutral and the file is offered as a download.
  EXPECT_EQ(page.header("content-type"), "application/octet-stream") << "a page is never shown from here";
  // The name was "../a.html"; the directory part is dropped before it goes into the header.
  EXPECT_EQ(page.header("content-disposition"), "attachment; filename=\"a.html\"");
  // Another company's number: as if it were not there.
  EXPECT_EQ(ana.get("/api/media/proxy?instance=loja&evo_id=ALHEIA1").status, 404);
  EXPECT_TRUE(gw->requests("POST", "/chat/getBase64FromMediaMessage/alheia").empty());
}

// Content can reach the proxy from three places: a file written on arrival, Base64 inside an older
// row, or the gateway. This test covers the first two and checks that the third is left alone.
TEST_F(Chat, ContentThatArrivesInsideARecordIsKeptAsAFileAndServedFromIt) {
  auto ana = signed_in("ana@loja.com");
  // A picture with its content, one whose content is not Base64, and a row an older
  // version stored with the content inline.
  ASSERT_EQ(post(upsert(record("5511987654321@s.whatsapp.net", "COM-ARQUIVO",
                               {{"imageMessage", {{"mimetype", "image/png"}, {"base64", "iVBORw0K"}}}})))
                .status,
            200);
  // The message is accepted with 200 even though its content cannot be decoded: the message is
  // kept, only the content is lost.
  ASSERT_EQ(post(upsert(record("5511987654321@s.whatsapp.net", "RUIM",
                               {{"imageMessage", {{"mimetype", "image/png"}, {"base64", "%%%não%%%"}}}})))
                .status,
            200);
  exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at, instance_name, msg_type, media_json)"
       " VALUES (10, 'x', 'ANTIGA', '📷 Imagem', '2026-01-01 10:00:00', 'loja', 'imageMessage',"
       " '{\"type\":\"imageMessage\",\"mimetype\":\"image/jpeg\",\"base64\":\"/9j/4A==\"}')");
  // Received messages are handled in the background; the rows and files checked below must be
  // finished first.
  ASSERT_TRUE(whatsapp::wait_handoffs_idle(std::chrono::seconds(10)));
  // The content moves out of the row: media_json keeps an empty base64, and the bytes are read
  // back from the file under the message id.
  EXPECT_EQ(text("SELECT json_extract(media_json, '$.base64') FROM inbox WHERE msg_id = 'COM-ARQUIVO'"), "");
  EXPECT_EQ(whatsapp::read_received_media("COM-ARQUIVO").value_or(""), std::string("\x89PNG\r\n", 6));
  EXPECT_EQ(text("SELECT json_extract(media_json, '$.base64') FROM inbox WHERE msg_id = 'RUIM'"), "")
      << "what cannot be decoded is no content";
  EXPECT_FALSE(whatsapp::read_received_media("RUIM"));

  json conv = json::parse(ana.get("/api/conversation/5511987654321").body);
  ASSERT_EQ(conv["messages"].size(), 3u);
  for (const json& m : conv["messages"]) {
    // The conversation must not carry the content itself. The page gets evo_id, with which it can
    // ask the proxy.
    EXPECT_FALSE(m["media"].contains("base64")) << m;
    EXPECT_EQ(m["media"]["evo_id"], m["msg_id"]);
    // file tells the page that content is stored here. It is true for the saved file and for the
    // older inline row, and false for the one that could not be decoded.
    EXPECT_EQ(m["media"].value("file", false), m["msg_id"] != "RUIM") << m;
  }
  auto file = ana.get("/api/media/proxy?evo_id=COM-ARQUIVO");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header("content-type"), "image/png");
  EXPECT_EQ(file.body.size(), 6u);
  // The older row has no file, so its bytes are decoded from media_json.
  auto old = ana.get("/api/media/proxy?evo_id=ANTIGA");
  EXPECT_EQ(old.status, 200);
  EXPECT_EQ(old.body, std::string("\xff\xd8\xff\xe0", 4));
  EXPECT_TRUE(gw->requests("POST", "/chat/getBase64FromMediaMessage/*").empty()) << "stored content needs no gateway";

  // A stored message of another company's number is not reachable.
  exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, instance_name, media_json)"
       " VALUES (11, 'x', 'DELES', 'x', 'alheia', '{\"base64\":\"/9j/4A==\"}')");
  // This row has its content at hand, yet access is still decided by its instance before any of it
  // is served.
  EXPECT_EQ(ana.get("/api/media/proxy?evo_id=DELES").status, 404);
}

// Checks the installation's list and the project's list over the same rows. They differ in the
// name shown and in which projects they span, and the project's list can also be narrowed by
// number or by search.
TEST_F(Chat, ContactListsFollowTheirUnreadTimeAndLastMessageRules) {
  auto ana = signed_in("ana@loja.com");
  // Lead 10 now has two names, so the checks can tell which list shows which: Joana in the
  // installation's, Jô in the project's.
  exec("UPDATE leads SET wa_name = 'Jô' WHERE id = 10");
  // A second board of Ana's: the installation's list spans every project she may open
  // (and no other: a company's administrator is not shown boards she is not on).
  exec("INSERT INTO crm_projects (id, name, company_id) VALUES (4, 'Terceiro', 1)");
  // The user's id is looked up by email, since this test does not set it.
  exec("INSERT INTO crm_project_members (project_id, user_id) SELECT 4, id FROM crm_users WHERE email = 'ana@loja.com'");
  // Lead 30 will have only outgoing messages, lead 31 an outgoing one newer than its incoming one,
  // and lead 32 no name.
  exec("INSERT INTO leads (id, phone, name, project_id) VALUES (30, '5511930000001', 'Só Saída', 4),"
       " (31, '5511930000002', 'Resposta Nova', 1), (32, '5511930000003', '', 1)");
  // Joana: 2 unread incoming and 3 outgoing, the newest an incoming one.
  exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at, instance_name) VALUES"
       " (10, 'x', 'J1', 'oi', '2026-02-01 10:00:00', 'loja'), (10, 'x', 'J2', 'tem?', '2026-02-01 12:00:00', 'loja'),"
       " (31, 'x', 'R1', 'pergunta', '2026-02-01 09:00:00', 'suporte'),"
       " (32, 'x', 'S1', 'sem nome', '2026-01-01 09:00:00', 'loja')");
  // Joana's 2 incoming and 3 outgoing rows guard the unread count: joining both tables directly
  // would give 6 instead of 2. The text of 70 letters is there to be cut.
  exec("INSERT INTO touches (lead_id, direction, content, sent_at) VALUES"
       " (10, 'out', 'a', '2026-02-01 10:30:00'), (10, 'out', 'b', '2026-02-01 11:00:00'), (10, 'out', 'c', '2026-02-01 11:30:00'),"
       " (30, 'out', 'só enviada', '2026-02-02 08:00:00'),"
       " (31, 'out', '" + std::string(70, 'r') + "', '2026-02-01 09:30:00')");
  json all = json::parse(ana.get("/api/contacts").body)["contacts"];
  struct Case {
    const char* phone;
    const char* name;
    long long unread;
    std::string last_msg;
    const char* last_time;
  } cases[] = {
      {"5511930000001", "Só Saída", 0, "só enviada", "2026-02-02T08:00:00"},
      {"5511987654321", "Joana", 2, "tem?", "2026-02-01T12:00:00"},
      // Ordered by its incoming time; the newer outgoing text shows, cut to 60.
      {"5511930000002", "Resposta Nova", 1, std::string(60, 'r'), "2026-02-01T09:00:00"},
      {"5511930000003", "5511930000003", 1, "sem nome", "2026-01-01T09:00:00"},
  };
  // Leads 10, 30, 31 and 32; lead 11 of the other company is absent. A wrong size stops here,
  // because the loop indexes by position and so checks the order too.
  ASSERT_EQ(all.size(), std::size(cases)) << all;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(all[i]["phone"], c.phone) << i;
    // Lead 32 has an empty name, so its phone is shown instead.
    EXPECT_EQ(all[i]["name"], c.name) << c.phone;
    EXPECT_EQ(all[i]["unread"], c.unread) << c.phone;
    EXPECT_EQ(all[i]["last_msg"], c.last_msg) << c.phone;
    // The wall clock as stored; the zone's offset follows it.
    EXPECT_EQ(all[i]["last_time"].get<std::string>().substr(0, 19), c.last_time) << c.phone;
  }
  // The project's list names by the WhatsApp name, and may keep to one number's rows.
  json proj = json::parse(ana.get("/api/projects/1/contacts").body)["contacts"];
  // Leads 10, 31 and 32. Lead 30 is on project 4 and appears only in the installation's list.
  ASSERT_EQ(proj.size(), 3u);
  EXPECT_EQ(proj[0]["name"], "Jô");
  json suporte = json::parse(ana.get("/api/projects/1/contacts?instance=suporte").body)["contacts"];
  // Lead 32 has just an incoming row from loja and drops out. Touches carry no number here, so
  // they keep Joana in whichever one is chosen.
  ASSERT_EQ(suporte.size(), 2u) << "Joana stays by her outgoing rows";
  EXPECT_EQ(suporte[0]["phone"], "5511987654321");
  // Both of her incoming messages came through loja, so none counts for suporte, and her time
  // falls back to the last outgoing one at 11:30.
  EXPECT_EQ(suporte[0]["unread"], 0);
  EXPECT_EQ(suporte[0]["last_time"].get<std::string>().substr(0, 19), "2026-02-01T11:30:00");

  // A search finds message text, accents and case aside, besides names and numbers.
  exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at, instance_name) VALUES"
       " (31, 'x', 'R2', 'Entregam em NITERÓI?', '2026-02-01 09:10:00', 'loja')");
  // The four searches cover message text without its accent, a name in another case, a phone typed
  // with punctuation, and a term that must give an empty list.
  struct Search {
    const char* q;
    std::vector<std::string> phones;
  } searches[] = {{"niteroi", {"5511930000002"}}, {"JO", {"5511987654321"}}, {"(11) 93000-0003", {"5511930000003"}},
                  {"100%", {}}};
  for (const auto& q : searches) {
    // Escaping is needed because the terms contain spaces, parentheses and a percent sign, which
    // would otherwise change the query string.
    json found = json::parse(ana.get("/api/projects/1/contacts?q=" + core::http::escape(q.q)).body)["contacts"];
    std::vector<std::string> phones;
    for (const json& c : found) phones.push_back(c["phone"]);
    EXPECT_EQ(phones, q.phones) << q.q;
  }
}

// A shortcut is stored without its leading slash and in lower case, so "/Pix" and "pix" are the
// same one and the second save replaces the text of the first.
TEST_F(Chat, QuickRepliesBelongToTheCompanyAndOneShortcutHoldsOneText) {
  auto ana = signed_in("ana@loja.com");
  EXPECT_EQ(call(ana, "/api/quick-replies", {{"atalho", "/Pix"}, {"texto", "Chave: CNPJ"}})["ok"], true);
  EXPECT_EQ(call(ana, "/api/quick-replies", {{"atalho", "pix"}, {"texto", "Chave nova"}})["ok"], true);
  // Refused are an empty shortcut, a slash alone, one with a space, and one with a slash inside.
  for (const char* bad : {"", "/", "duas palavras", "a/b"})
    EXPECT_EQ(call(ana, "/api/quick-replies", {{"atalho", bad}, {"texto", "x"}})["_http"], 400) << bad;
  EXPECT_EQ(call(ana, "/api/quick-replies", {{"atalho", "vazio"}, {"texto", "  "}})["_http"], 400);
  exec("INSERT INTO quick_replies (company_id, atalho, texto) VALUES (2, 'deles', 'segredo')");
  auto beto = signed_in("beto@loja.com");
  json list = json::parse(beto.get("/api/quick-replies").body)["respostas"];
  // Beto sees his company's single reply: the two saves made one row, and the row of company 2
  // stays hidden.
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["atalho"], "pix");
  EXPECT_EQ(list[0]["texto"], "Chave nova");
  EXPECT_EQ(call(beto, "/api/quick-replies", {{"atalho", "x"}, {"texto", "y"}})["_http"], 403) << "members only use them";
  const long long theirs = scalar("SELECT id FROM quick_replies WHERE company_id = 2");
  // Another company's reply answers 404, as if it did not exist, so its id is not confirmed.
  EXPECT_EQ(ana.send("DELETE", "/api/quick-replies/" + std::to_string(theirs), "", "application/json",
                     {{"X-CSRFToken", ana.csrf()}}).status, 404);
  // The id is a JSON value, and dump() turns it into the text needed in the path.
  EXPECT_EQ(ana.send("DELETE", "/api/quick-replies/" + list[0]["id"].dump(), "", "application/json",
                     {{"X-CSRFToken", ana.csrf()}}).status, 200);
  // What remains is the reply of company 2, untouched by both deletions.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM quick_replies"), 1);
}

}  // namespace
