// `brenvo inbox` against a stand-in gateway: the webhook's checks, the registration, each
// event's row, action and answer, store-before-200 across a kill, one action per message
// whatever path delivers it, the poller and pull reading back past a burst, bad input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_server.h"
#include "support/support.h"

namespace {

using nlohmann::json;

// The daemon gets it as WEBHOOK_SECRET and post sends it as apikey. It must stay longer than 10
// characters, or the prefix case below would send the whole of it.
constexpr const char* k_secret = "s3gr3do-do-webhook";
// Digits only, without the JID suffix: sent_to matches by prefix, and the operator's own event
// adds the suffix itself.
constexpr const char* k_operador = "5511900001111";

// An empty name or instance is left out of the event rather than sent as an empty string, so the
// daemon sees a message that lacks the field.
json event(const std::string& id, const std::string& jid, const std::string& name, json message,
           const std::string& instance = "", bool from_me = false) {
  json data = {{"key", {{"remoteJid", jid}, {"id", id}, {"fromMe", from_me}}}, {"message", std::move(message)}};
  if (!name.empty()) data["pushName"] = name;
  json e = {{"event", "messages.upsert"}, {"data", data}};
  if (!instance.empty()) e["instance"] = instance;
  return e;
}
json text(const std::string& t) { return {{"conversation", t}}; }

// Each test has its own folder, gateway and daemon process. Most checks follow one pattern: post
// an event, read the row straight from the database, then wait for the background replies to reach
// the gateway.
class Inbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scripted before any test calls start(), because the daemon looks up and registers its
    // webhook when it comes up.
    gw.reply("POST", "/message/sendText/loja", fakes::json(R"({"key":{"id":"R1"}})"));
    gw.reply("GET", "/webhook/find/loja", fakes::json(R"({"url":"http://antigo.exemplo:9/webhook"})"));
    gw.reply("POST", "/webhook/set/loja", fakes::json(R"({"webhook":{"enabled":true}})"));
  }
  ts::Env env(ts::Env extra = {}) {
    // WEBHOOK_HOST ends in a slash on purpose: the registered address is expected to have just one
    // slash before "webhook".
    ts::Env e = {{"EVOLUTION_URL", gw.base_url()},    {"INSTANCE", "loja"},
                 {"WEBHOOK_SECRET", k_secret},        {"OPERADOR_WHATSAPP", k_operador},
                 {"CALENDLY_URL", "https://agenda.exemplo/ana"}, {"BRENVO_TIMER_SCALE", "50"},
                 {"WEBHOOK_HOST", "http://daemon.exemplo:8765/"}};
    // Assignment, so a test's value replaces the default: {"WEBHOOK_SECRET", ""} runs the daemon
    // with an empty secret.
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }
  // To restart, call proc.reset() first: make_unique starts the new process before the assignment
  // lets go of the old one.
  void start(ts::Env extra = {}) {
    proc = std::make_unique<ts::Process>(ts::Process::Mode::inbox, dir.path, env(std::move(extra)));
    ASSERT_TRUE(proc->up()) << proc->err();
  }
  // A client for each call, so threads can post at the same time without sharing a connection.
  int post(const std::string& body, ts::Env headers = {{"apikey", k_secret}}) {
    ts::Client c(proc->base());
    return c.send("POST", "/webhook", body, "application/json", headers).status;
  }
  int post(const json& e) { return post(e.dump()); }
  // No row and NULL both give "". A query that must tell them apart uses COALESCE, as the check of
  // the stored intent does.
  std::string scalar(const std::string& q) {
    SQLite::Database d(proc->db_path(), SQLite::OPEN_READONLY);
    d.setBusyTimeout(5000);
    SQLite::Statement s(d, q);
    return s.executeStep() && !s.getColumn(0).isNull() ? s.getColumn(0).getString() : "";
  }
  // Writes into the daemon's live database from outside, waiting up to 5 s when the daemon holds
  // the lock.
  void exec(const std::string& q) {
    SQLite::Database d(proc->db_path(), SQLite::OPEN_READWRITE);
    d.setBusyTimeout(5000);
    d.exec(q);
  }
  // Texts sent to `number` (a JID, or the operator's digits), in order.
  std::vector<std::string> sent_to(const std::string& number) {
    std::vector<std::string> out;
    for (const auto& r : gw.requests("POST", "/message/sendText/loja")) {
      json b = json::parse(r.body);
      // Matches by prefix, so plain digits also find sends addressed to the full JID.
      if (b.value("number", "").find(number) == 0) out.push_back(b.value("text", ""));
    }
    return out;
  }
  // Counts replies to contacts and alerts to the operator together.
  size_t sends() { return gw.requests("POST", "/message/sendText/loja").size(); }
  // Waits until `cond` holds (the daemon works in the background).
  template <class F>
  bool eventually(F cond, int seconds = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last look, for a condition that came true during the final sleep.
    return cond();
  }

  // Members are destroyed in reverse order: the daemon first, then the gateway it talks to, then
  // the folder with its database.
  ts::TempDir dir;
  fakes::FakeServer gw;
  std::unique_ptr<ts::Process> proc;
};

TEST_F(Inbox, TheSecretIsCheckedAndTheRegistrationCarriesIt) {
  start();
  struct Case {
    const char* name;
    ts::Env headers;
    int status;
  } cases[] = {
      {"apikey", {{"apikey", k_secret}}, 200},
      {"X-Webhook-Secret", {{"X-Webhook-Secret", k_secret}}, 200},
      {"apikey wins over the other", {{"apikey", "errado"}, {"X-Webhook-Secret", k_secret}}, 403},
      {"a prefix of it", {{"apikey", std::string(k_secret).substr(0, 10)}}, 403},
      {"none", {}, 403},
  };
  // Each case gets its own id, S1 to S5, so the row count belongs to that case alone: one row
  // after a 200, none after a 403.
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "S" + std::to_string(++n);
    EXPECT_EQ(post(event(id, "5511911110001@s.whatsapp.net", "Ana", text("ok")).dump(), c.headers), c.status) << c.name;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox WHERE msg_id = '" + id + "'"), c.status == 200 ? "1" : "0") << c.name;
  }
  ts::Client c(proc->base());
  // The right secret does not help here: the path does not take GET.
  EXPECT_EQ(c.get("/webhook", {{"apikey", k_secret}}).status, 405);

  // The registration replaced the old address (said so) and hands the gateway the secret.
  ASSERT_TRUE(gw.wait_for("POST", "/webhook/set/loja", 1));
  // The gateway sees the request before the daemon has its answer and prints the line, so the line
  // needs a wait of its own.
  ASSERT_TRUE(eventually([&] { return proc->out().find("[inbox] webhook registrado") != std::string::npos; }));
  // The HTTP client may send a request again when the kept connection it chose was just
  // closed: every copy that arrives must carry the same registration.
  auto set = gw.requests("POST", "/webhook/set/loja");
  ASSERT_FALSE(set.empty());
  for (const auto& r : set) {
    json w = json::parse(r.body)["webhook"];
    EXPECT_EQ(w["url"], "http://daemon.exemplo:8765/webhook");
    EXPECT_EQ(w["headers"]["X-Webhook-Secret"], k_secret);
    // Compares arrays, so the order of the event names counts too.
    EXPECT_EQ(w["events"], json({"MESSAGES_UPSERT", "CONNECTION_UPDATE", "SEND_MESSAGE"}));
    EXPECT_EQ(w["enabled"], true);
    EXPECT_EQ(w["webhookBase64"], false);
  }
  EXPECT_NE(proc->out().find("[inbox] substituindo o webhook anterior: http://antigo.exemplo:9/webhook"), std::string::npos);
  EXPECT_NE(proc->out().find("[inbox] webhook registrado → http://daemon.exemplo:8765/webhook"), std::string::npos);

  // Without a secret nothing is accepted, and no webhook is registered that would refuse all.
  proc.reset();
  // Drops the first run's requests, or the registration made then would fail the last check of
  // this test.
  gw.clear();
  start({{"WEBHOOK_SECRET", ""}});
  // An empty header equals the empty secret, and must be refused all the same.
  EXPECT_EQ(post(event("S9", "5511911110001@s.whatsapp.net", "Ana", text("ok")).dump(), {{"apikey", ""}}), 403);
  EXPECT_EQ(post(event("S9", "5511911110001@s.whatsapp.net", "Ana", text("ok"))), 403);
  // That no registration was sent says something only once the daemon has announced its choice,
  // hence the wait before the check.
  ASSERT_TRUE(eventually([&] { return proc->out().find("só o polling recebe mensagens") != std::string::npos; }))
      << proc->out();
  EXPECT_TRUE(gw.requests("POST", "/webhook/set/loja").empty());
}

// Works in two passes. The first posts each event and checks its row and lead. The second sends
// one more message per contact, whose answer can only follow all earlier ones, so that a surplus
// reply would be seen.
TEST_F(Inbox, EachEventIsStoredActedOnAndAnsweredByItsIntent) {
  start();
  // The lead that E7 must find: it is stored with the 9 after the area code, and the event comes
  // without it.
  exec("INSERT INTO leads (phone, name, status) VALUES ('5511911110007', 'Fábio', 'mql')");
  struct Case {
    const char* id;
    json event;
    const char* intent;       // "" for nothing stored
    const char* lead;         // status|tag|opt_out of the lead afterwards
    const char* to_contact;   // the one reply, or ""
    const char* alert;        // the one alert to the operator, or ""
  } cases[] = {
      {"E1", event("E1", "5511911110001@s.whatsapp.net", "Ana Lima", text("Oi!")), "saudacao", "novo||0",
       "Ola Ana! Tudo bem? Como posso ajudar?", ""},
      {"E2", event("E2", "5511911110002@s.whatsapp.net", "Bruno", text("oi, quanto custa?")), "interessado", "sql|quente|0",
       "", "[ALERTA AGENTE]\nLead QUENTE Bruno (5511911110002@s.whatsapp.net) demonstrou interesse!"},
      {"E3", event("E3", "5511911110003@s.whatsapp.net", "Carla Dias", {{"imageMessage", {{"caption", "Posso marcar uma call?"}}}}),
       "agendamento", "novo||0", "Ola Carla! Otimo, vou te passar o link para agendar:\nhttps://agenda.exemplo/ana", ""},
      {"E4", event("E4", "5511911110004@s.whatsapp.net", "", text("bom dia")), "saudacao", "novo||0",
       "Ola voce! Tudo bem? Como posso ajudar?", ""},
      {"E5", event("E5", "5511911110005@s.whatsapp.net", "Duda", text("me tira dessa lista")), "opt_out",
       "perdido|opt_out|1", "Tudo bem! Removido da lista. Qualquer coisa estarei por aqui.", ""},
      {"E6", event("E6", "5511911110006@s.whatsapp.net", "Edu", {{"extendedTextMessage", {{"text", "muito caro"}}}}),
       "objecao_preco", "em_conversa|objecao_preco|0", "",
       "[ALERTA AGENTE]\nLead Edu (5511911110006@s.whatsapp.net) com objecao de preco — aguarda resposta humana."},
      // The other spelling of a known number finds its lead: one person, one lead.
      {"E7", event("E7", "551111110007@s.whatsapp.net", "Fábio", text("Já tenho fornecedor")), "sem_interesse",
       "perdido|frio|0", "", ""},
      {"E8", event("E8", "5511911110008@s.whatsapp.net", "Gil", text("como funciona")), "pergunta", "novo||0", "",
       "[ALERTA AGENTE]\nPergunta de Gil (5511911110008@s.whatsapp.net) aguarda resposta humana."},
      {"E9", event("E9", "5511911110009@s.whatsapp.net", "Hugo", text("kkkk")), "ruido", "novo||0", "", ""},
      // Another number's message is answered through INSTANCE.
      {"E10", event("E10", "5511911110010@s.whatsapp.net", "Iara", text("Olá"), "outra"), "saudacao", "novo||0",
       "Ola Iara! Tudo bem? Como posso ajudar?", ""},
      // A hidden identifier is filed under the phone the gateway gives for it.
      {"E11", json{{"event", "MESSAGES_UPSERT"},
                   {"data", {{{"key", {{"remoteJid", "99887766@lid"}, {"remoteJidAlt", "5511911110011@s.whatsapp.net"}, {"id", "E11"}}},
                              {"pushName", "Jo"}, {"message", text("oi")}}}}},
       "saudacao", "novo||0", "Ola Jo! Tudo bem? Como posso ajudar?", ""},
      {"G1", event("G1", "120363000000@g.us", "Grupo", text("quero comprar")), "", "", "", ""},
      {"G2", event("G2", "status@broadcast", "Status", text("quero comprar")), "", "", "", ""},
      {"G3", event("G3", "5511911110012@s.whatsapp.net", "Kel", {{"imageMessage", {{"url", "http://x"}}}}), "", "", "", ""},
      {"G4", json{{"event", "connection.update"}, {"data", {{"state", "open"}}}}, "", "", "", ""},
      // The operator's own message is kept, never sorted or alerted on.
      {"OP", event("OP", std::string(k_operador) + "@s.whatsapp.net", "Operador", text("quero ver o lead")), "", "novo||0",
       "", ""},
  };
  // Ignored events, such as those of groups, get 200 as well.
  for (const auto& c : cases) EXPECT_EQ(post(c.event), 200) << c.id;
  // Each contact's answer is queued behind its store; a greeting from each contact then
  // comes after everything the first message led to.
  size_t expected = 0;
  // Six replies and three alerts in the table make 9.
  for (const auto& c : cases) expected += (*c.to_contact ? 1 : 0) + (*c.alert ? 1 : 0);
  ASSERT_TRUE(eventually([&] { return sends() >= expected; })) << sends() << " of " << expected;
  for (const auto& c : cases) {
    const std::string id = c.id;
    // COALESCE turns a missing intent into "-", so the operator's row reads "-|1": stored and
    // handled, but not sorted.
    const std::string stored = scalar("SELECT COALESCE(intent, '-') || '|' || handled FROM inbox WHERE msg_id = '" + id + "'");
    if (id == "OP") {
      EXPECT_EQ(stored, "-|1");
      continue;
    }
    // An event that must not be stored has no row, for which scalar gives "".
    EXPECT_EQ(stored, *c.intent ? std::string(c.intent) + "|1" : "") << id;
    if (!*c.intent) continue;
    // Joined through the message's lead_id, so this also shows that the row points at the right
    // lead.
    EXPECT_EQ(scalar("SELECT l.status || '|' || COALESCE(l.tag, '') || '|' || l.opt_out FROM leads l JOIN inbox i ON"
                     " i.lead_id = l.id WHERE i.msg_id = '" + id + "'"),
              c.lead)
        << id;
  }
  // Asking for a call also moves the conversation on, besides sending the link.
  EXPECT_EQ(scalar("SELECT state FROM conversations c JOIN leads l ON l.id = c.lead_id WHERE l.phone = '5511911110003'"),
            "aguardando_reuniao");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM leads WHERE phone IN ('5511911110007', '551111110007')"), "1");
  // A group, a status broadcast and an image without a caption must not create leads.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM leads WHERE phone LIKE '%120363%' OR phone LIKE 'status%' OR phone = '5511911110012'"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pipeline_events WHERE reason LIKE 'intent=%'"), "2");

  // A greeting from each contact flushes its lane; then every answer is known exactly.
  // E5 left: its greeting is stored and answered no more; a second "sair" flushes its lane.
  size_t n = 0;
  // Eleven cases have an intent, and each adds exactly one answer. For E5 it comes from the second
  // "sair", since its greeting stays unanswered.
  for (const auto& c : cases) {
    if (!*c.intent) continue;
    json e = c.event;
    // E11 carries its record in an array. The reference points into the copy e, so the table keeps
    // the original event.
    json& d = e["data"].is_array() ? e["data"][0] : e["data"];
    // A new id is needed: under the old one the message would count as a repeat and have no
    // effect.
    d["key"]["id"] = "F" + std::string(c.id);
    d["message"] = text("oi");
    ASSERT_EQ(post(e), 200);
    if (std::string(c.id) == "E5") {
      d["key"]["id"] = "G" + std::string(c.id);
      d["message"] = text("sair");
      ASSERT_EQ(post(e), 200);
    }
    ++n;
  }
  ASSERT_TRUE(eventually([&] { return sends() >= expected + n; }));
  // Opting out stops the answers, not the storing and sorting.
  EXPECT_EQ(scalar("SELECT intent FROM inbox WHERE msg_id = 'FE5'"), "saudacao");
  for (const auto& c : cases) {
    const json& d = c.event["data"].is_array() ? c.event["data"][0] : c.event["data"];
    // G4 has no key and so no contact; the operator's alerts are compared separately below.
    if (!d.contains("key") || std::string(c.id) == "OP") continue;
    const json& key = d["key"];
    // For E11 the answer must go to the phone and not to the hidden identifier, so the alternative
    // JID is preferred where there is one.
    auto to = sent_to(key.value("remoteJidAlt", key.value("remoteJid", "")));
    if (*c.intent) {
      // Guards pop_back, which must not be called on an empty vector.
      ASSERT_FALSE(to.empty()) << c.id;
      to.pop_back();  // the flush's answer
    }
    EXPECT_EQ(to, *c.to_contact ? std::vector<std::string>{c.to_contact} : std::vector<std::string>{}) << c.id;
  }
  std::vector<std::string> alerts, want;
  for (const auto& t : sent_to(k_operador)) alerts.push_back(t);
  for (const auto& c : cases)
    if (*c.alert) want.push_back(c.alert);
  // Alerts about different contacts may go out in any order, so both lists are sorted before they
  // are compared.
  std::sort(alerts.begin(), alerts.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(alerts, want);
  // 9 from the first pass and 11 from the second: exactly 20 sends, to whatever number.
  EXPECT_EQ(sends(), expected + n) << "a repeat or the operator's message was answered";
}

TEST_F(Inbox, TheProjectsAgentAnswersAndAMissingMeetingLinkGoesToTheOperator) {
  // The empty link takes away the default one, which the third message of this test depends on.
  start({{"CALENDLY_URL", ""}});
  // With this agent active, its fallback_msg is the text that the contact is expected to receive.
  exec("INSERT INTO crm_agents (id, name, fallback_msg, active) VALUES (1, 'Vendas', 'Nosso time já te responde.', 1)");
  exec("INSERT INTO crm_projects (id, name, agent_id) VALUES (1, 'Loja', 1)");
  exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (1, 'loja')");
  // The number's project goes to a lead that has none; another project stays.
  exec("INSERT INTO crm_projects (id, name) VALUES (2, 'Outra')");
  exec("INSERT INTO leads (phone, name) VALUES ('5511988880001', 'Ana')");
  exec("INSERT INTO leads (phone, name, project_id) VALUES ('5511988880002', 'Bia', 2)");
  // The event comes in on the number of project 1, but this lead is already in project 2 and must
  // stay there. Its text leads to no send, so the counts below belong to Ana alone.
  ASSERT_EQ(post(event("A0", "5511988880002@s.whatsapp.net", "Bia", text("kkkk"))), 200);
  EXPECT_EQ(scalar("SELECT project_id FROM leads WHERE phone = '5511988880002'"), "2");
  const std::string ana = "5511988880001@s.whatsapp.net";
  ASSERT_EQ(post(event("A1", ana, "Ana", text("quero contratar"))), 200);
  // The agent's reply and the operator's alert. Both must be out before the agent is switched off,
  // or the first message might be handled without it.
  ASSERT_TRUE(eventually([&] { return sends() >= 2; }));
  // An inactive agent answers nothing: the intent's own alert goes out.
  exec("UPDATE crm_agents SET active = 0");
  ASSERT_EQ(post(event("A2", ana, "Ana", text("quero fechar"))), 200);
  // No meeting link set: the contact gets none, the operator is told.
  ASSERT_EQ(post(event("A3", ana, "Ana", text("podemos agendar?"))), 200);
  // Two from before, then one alert each for A2 and A3.
  ASSERT_TRUE(eventually([&] { return sends() >= 4; }));
  // Still the one reply: neither the inactive agent nor the missing link sends the contact
  // anything.
  EXPECT_EQ(sent_to(ana), std::vector<std::string>{"Nosso time já te responde."});
  // Not sorted, unlike the alerts of several contacts: those about one contact must go out in the
  // order of its messages.
  EXPECT_EQ(sent_to(k_operador),
            (std::vector<std::string>{"[ALERTA AGENTE]\nLead QUENTE Ana (" + ana + ") — agente respondeu.",
                                      "[ALERTA AGENTE]\nLead QUENTE Ana (" + ana + ") demonstrou interesse!",
                                      "[ALERTA AGENTE]\nLead Ana (" + ana + ") quer agendar, mas CALENDLY_URL não está configurado."}));
  EXPECT_EQ(scalar("SELECT project_id FROM leads WHERE phone = '5511988880001'"), "1");
  EXPECT_NE(proc->out().find("state=aguardando_reuniao | enviar: link do calendly"), std::string::npos) << proc->out();

  // Ctrl+C or SIGTERM ends the daemon with 0.
  proc->signal(SIGTERM);
  // Exit code 0 within 20 s.
  EXPECT_EQ(proc->wait_exit(20), 0);
}

TEST_F(Inbox, OwnMessagesAreTouchesOncePerIdAndTheContactIsLookedUp) {
  // The message below has no pushName, so the contact's name can only come from this lookup.
  gw.reply("POST", "/chat/findContacts/loja",
           fakes::json(R"([{"remoteJid":"5511922223333@s.whatsapp.net","pushName":"Zé Contato","profilePicUrl":"http://pic/z"}])"));
  start();
  // The last argument makes it a message sent from the number itself.
  const json e = event("M1", "5511922223333@s.whatsapp.net", "", text("Segue a proposta"), "", true);
  EXPECT_EQ(post(e), 200);
  EXPECT_EQ(post(e), 200);  // delivered again
  // One value shows three things: a single row despite two deliveries, its campaign and its
  // direction.
  EXPECT_EQ(scalar("SELECT COUNT(*) || '|' || campaign_id || '|' || direction FROM touches WHERE msg_id = 'M1'"),
            "1|whatsapp_phone|out");
  // The lookup runs in the background after the 200, so the name may appear a little later.
  ASSERT_TRUE(eventually([&] { return scalar("SELECT name FROM leads WHERE phone = '5511922223333'") == "Zé Contato"; }));
  EXPECT_EQ(scalar("SELECT wa_name || '|' || profile_pic_url FROM leads WHERE phone = '5511922223333'"), "Zé Contato|http://pic/z");
  // The second delivery must not cause a second lookup.
  EXPECT_EQ(gw.requests("POST", "/chat/findContacts/loja").size(), 1u);
  EXPECT_EQ(sends(), 0u);
  EXPECT_NE(proc->out().find("| ENVIADA → 5511922223333 | Segue a proposta"), std::string::npos) << proc->out();
}

TEST_F(Inbox, AMessageAnswered200SurvivesAKillAndIsNotActedOnAgain) {
  start();
  const json e = event("K1", "5511933334444@s.whatsapp.net", "Lia", text("quero fechar"));
  // From here on the row must be on disk: SIGKILL leaves the process no chance to write anything
  // more.
  ASSERT_EQ(post(e), 200);
  ::kill(proc->pid(), SIGKILL);
  // The process must be gone before its database is read and a new one is started on the same
  // folder.
  proc->wait_exit(10);
  proc.reset();
  // Kept, with its action: the stage and its change.
  SQLite::Database d(dir.file("inbox.db"), SQLite::OPEN_READONLY);
  // Takes the place of scalar, which asks the process for its path, and there is none at this
  // point.
  auto one = [&](const std::string& q) {
    SQLite::Statement s(d, q);
    return s.executeStep() ? s.getColumn(0).getString() : std::string();
  };
  EXPECT_EQ(one("SELECT intent || '|' || handled FROM inbox WHERE msg_id = 'K1'"), "interessado|1");
  EXPECT_EQ(one("SELECT status || '|' || tag FROM leads WHERE phone = '5511933334444'"), "sql|quente");
  // The kill may have come before or after the alert went out, so the count is taken here instead
  // of assumed.
  const size_t before = sends();
  // The gateway delivers again after the restart: nothing more happens.
  start();
  ASSERT_EQ(post(e), 200);
  // A new message in the same contact's lane: its answer comes after whatever the repeat of K1
  // might have led to.
  ASSERT_EQ(post(event("K2", "5511933334444@s.whatsapp.net", "Lia", text("oi"))), 200);
  ASSERT_TRUE(eventually([&] { return sent_to("5511933334444").size() >= 1 && sends() >= before + 1; }));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox WHERE msg_id = 'K1'"), "1");
  // The first delivery's change of stage, and no other: neither the repeat nor the greeting adds
  // one.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pipeline_events"), "1");
  EXPECT_EQ(sent_to("5511933334444").back(), "Ola Lia! Tudo bem? Como posso ajudar?");
  // The kill may have lost the alert, so none is accepted, but two would mean that the repeat was
  // acted on.
  EXPECT_LE(sent_to(k_operador).size(), 1u);
}

TEST_F(Inbox, FiftyMessagesOfOneContactInAnyOrderEndOptedOut) {
  start({{"OPERADOR_WHATSAPP", ""}});  // and with no operator, no alert goes anywhere
  std::vector<json> events;
  // Even numbers object to the price and odd ones want to buy, 25 and 24 messages that pull the
  // lead's status in different directions.
  for (int i = 0; i < 49; ++i)
    events.push_back(event("B" + std::to_string(i), "5511944445555@s.whatsapp.net", "Rui",
                           text(i % 2 ? "quero comprar" : "muito caro")));
  events.push_back(event("B-sair", "5511944445555@s.whatsapp.net", "Rui", text("sair")));
  // The fixed seed repeats the same shuffle in each run; the eight threads below still mix the
  // arrival order further.
  std::shuffle(events.begin(), events.end(), std::mt19937(7));
  // Shared by the threads: each takes the next index in one atomic step, so each event is posted
  // once, and a thread ends when its index reaches 50.
  std::atomic<size_t> next{0};
  std::atomic<int> ok{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t)
    senders.emplace_back([&] {
      for (size_t i; (i = next++) < events.size();)
        if (post(events[i]) == 200) ++ok;
    });
  for (auto& t : senders) t.join();
  EXPECT_EQ(ok, 50);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox"), "50");
  // Wherever "sair" landed among the fifty, no later wish to buy or complaint about the price may
  // bring the lead back.
  EXPECT_EQ(scalar("SELECT status || '|' || tag || '|' || opt_out FROM leads WHERE phone = '5511944445555'"),
            "perdido|opt_out|1");
  ASSERT_TRUE(eventually([&] { return !sent_to("5511944445555").empty(); }));
  // A second "sair" is answered in the same lane, after everything before it.
  ASSERT_EQ(post(event("B-sair-2", "5511944445555@s.whatsapp.net", "Rui", text("sair"))), 200);
  // Two goodbyes in all, one for each "sair".
  ASSERT_TRUE(eventually([&] {
    auto to = sent_to("5511944445555");
    return std::count(to.begin(), to.end(), "Tudo bem! Removido da lista. Qualquer coisa estarei por aqui.") == 2;
  }));
  // If all sends went to this contact, none can have gone to anyone else.
  EXPECT_EQ(sends(), sent_to("5511944445555").size()) << "an alert went out without an operator";
}

TEST_F(Inbox, ThePollerAndTheWebhookActOnceAndABurstIsReadWhole) {
  // The number's history, newest first, paged by limit and offset.
  std::mutex mu;
  std::vector<json> history;  // oldest first
  gw.on("POST", "/chat/findMessages/loja", [&](const fakes::Recorded& r) {
    json b = json::parse(r.body);
    const size_t limit = b.value("limit", 50), offset = b.value("offset", 0);
    // The handler runs for the daemon's requests, outside the test's own flow.
    std::lock_guard<std::mutex> lock(mu);
    json page = json::array();
    // Turns the offset around: with 45 records, offset 0 is index 44, the newest. A page of 20
    // from offset 40 would hold the last 5 records, indexes 4 to 0.
    for (size_t i = offset; i < history.size() && i < offset + limit; ++i) page.push_back(history[history.size() - 1 - i]);
    return fakes::json(json{{"messages", {{"records", page}}}}.dump());
  });
  // 45 messages from 45 different numbers. Only the last one is a greeting, so it is the one whose
  // replies are counted below.
  for (int i = 0; i < 45; ++i) {
    json d = event("P" + std::to_string(i), "55119555500" + std::to_string(10 + i) + "@s.whatsapp.net", "Cli",
                   text(i == 44 ? "Oi" : "ok"))["data"];
    // Times rise with the index, so the order of the pages agrees with the timestamps.
    d["messageTimestamp"] = 1800000000 + i;
    history.push_back(d);
  }
  start();
  // The newest also comes by webhook while the poller is about to read it.
  exec("INSERT INTO crm_projects (id, name) VALUES (1, 'Loja')");
  exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (1, 'loja')");
  // The same record, id included, in the form the webhook gets.
  json last = {{"event", "messages.upsert"}, {"data", history.back()}};
  EXPECT_EQ(post(last), 200);
  ASSERT_TRUE(eventually([&] { return scalar("SELECT COUNT(*) FROM inbox") == "45"; })) << scalar("SELECT COUNT(*) FROM inbox");
  // Two more polls from here make sure that the poller has met the stored messages again before
  // the webhook repeats the last one.
  const size_t polls = gw.requests("POST", "/chat/findMessages/loja").size();
  ASSERT_TRUE(eventually([&] { return gw.requests("POST", "/chat/findMessages/loja").size() >= polls + 2; }));
  EXPECT_EQ(post(last), 200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox WHERE msg_id = 'P44'"), "1");
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT project_id) || '|' || MIN(project_id) FROM leads"), "1|1");
  // This is the number of record 44, as 10 + 44 = 54.
  ASSERT_TRUE(eventually([&] { return !sent_to("5511955550054").empty(); }));
  // Flush that contact's lane: the greeting's reply was sent once.
  ASSERT_EQ(post(event("P-flush", "5511955550054@s.whatsapp.net", "Cli", text("bom dia"))), 200);
  ASSERT_TRUE(eventually([&] { return sent_to("5511955550054").size() >= 2; }));
  // One reply to the greeting, though it came by poller and webhook, and one to the flush.
  EXPECT_EQ(sent_to("5511955550054").size(), 2u);
}

TEST_F(Inbox, PullReadsBackPastItsWindowAndSaysWhenTheGatewayIsDown) {
  std::vector<json> history;
  // 120 messages with ids of their own but only 50 senders, so rows are counted by message and not
  // by contact.
  for (int i = 0; i < 120; ++i) {
    json d = event("U" + std::to_string(i), "55119666600" + std::to_string(10 + i % 50) + "@s.whatsapp.net", "Cli",
                   text("ok"))["data"];
    d["messageTimestamp"] = 1800000000 + i;
    history.push_back(d);
  }
  std::vector<std::string> wheres;
  std::mutex mu;
  gw.on("POST", "/chat/findMessages/loja", [&](const fakes::Recorded& r) {
    json b = json::parse(r.body);
    const size_t limit = b.value("limit", 50), offset = b.value("offset", 0);
    std::lock_guard<std::mutex> lock(mu);
    // One entry for each request, so its size is also the number of pages asked for.
    wheres.push_back(b["where"].dump());
    json page = json::array();
    for (size_t i = offset; i < history.size() && i < offset + limit; ++i) page.push_back(history[history.size() - 1 - i]);
    // A bare array here, while the poller's test wraps the records in "messages": both forms of
    // answer have to be understood.
    return fakes::json(page.dump());
  });
  // Runs the command to its end instead of as a daemon, on a database of its own. A DB_PATH in
  // extra wins, as extra is applied last.
  auto run = [&](std::vector<std::string> args, ts::Env extra = {}) {
    ts::Env e = env({{"DB_PATH", dir.file("pull.db")}});
    for (auto& [k, v] : extra) e[k] = v;
    e["HOME"] = dir.path;
    args.insert(args.begin(), {ts::exe(), "inbox"});
    return ts::run(args, e);
  };
  auto r = run({"pull"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[pull] 120 mensagens recebidas"), std::string::npos) << r.out;
  // The filter leaves out messages sent from the number itself.
  EXPECT_EQ(wheres.at(0), R"({"key":{"fromMe":false}})");
  // Opened after the first pull because a read-only connection does not create the file. It stays
  // open and sees what later runs add.
  SQLite::Database d(dir.file("pull.db"), SQLite::OPEN_READONLY);
  auto count = [&] {
    SQLite::Statement s(d, "SELECT COUNT(*) FROM inbox");
    s.executeStep();
    return s.getColumn(0).getInt();
  };
  EXPECT_EQ(count(), 120);
  // Nothing new: the first page already holds stored messages.
  wheres.clear();
  r = run({"pull"});
  // One request is enough: pull stops reading back as soon as a page holds messages it already
  // has.
  EXPECT_EQ(wheres.size(), 1u);
  EXPECT_EQ(count(), 120);

  r = run({"pull"}, {{"EVOLUTION_URL", "http://127.0.0.1:9"}});
  // 1 stands for a gateway that cannot be reached, 2 below for a wrong command line.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[pull] erro: "), std::string::npos) << r.out;
  // A wrong command line touches no file.
  EXPECT_EQ(run({"nada"}, {{"DB_PATH", dir.file("nunca.db")}}).status, 2);
  EXPECT_EQ(run({"pull", "a_mais"}, {{"DB_PATH", dir.file("nunca.db")}}).status, 2);
  EXPECT_FALSE(std::filesystem::exists(dir.file("nunca.db")));
  // The pulls have already dealt with their messages, which leaves nothing for triage to do.
  r = run({"triage"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("[intent] nenhuma mensagem pendente"), std::string::npos) << r.out;
}

// The caller owns the descriptor and must close it; -1 means that no connection was made.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(Inbox, BadInputGetsAClearAnswerAndTheDaemonServesOn) {
  start();
  // Well-formed but 100,000 levels deep, which would cost a recursive reader as many stack frames.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  json many = event("D0", "5511977770000@s.whatsapp.net", "Ana", text("oi"));
  // Puts the single record in an array, so that it comes first and the 999 records without an id
  // follow it.
  many["data"] = json::array({many["data"]});
  for (int i = 0; i < 999; ++i) many["data"].push_back({{"key", {{"remoteJid", "x"}}}});
  // The bodies are plain strings because a json value could not hold the broken ones.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"empty", ""},
      {"not JSON", "isto não é json"},
      {"100,000 levels", deep},
      {"data a string", R"({"event":"messages.upsert","data":"abc"})"},
      {"invalid UTF-8", "{\"event\":\"messages.upsert\",\"data\":{\"key\":{\"remoteJid\":\"5511977770001@s.whatsapp.net\","
                        "\"id\":\"D1\"},\"message\":{\"conversation\":\"\xff\xfe\"}}}"},
      {"1,000 records, the first taken", many.dump()},
  };
  // Even unreadable input is answered with 200.
  for (const auto& c : cases) EXPECT_EQ(post(c.body), 200) << c.name;
  // Over the whole table the list of ids is just "D0": neither the broken bodies nor the 999 other
  // records left a row.
  EXPECT_EQ(scalar("SELECT group_concat(msg_id) FROM inbox"), "D0");
  EXPECT_NE(proc->out().find("[webhook] erro parsing: "), std::string::npos);

  // 100 MB announced: refused by its length, before it is read.
  const std::string big = "POST /webhook HTTP/1.1\r\nHost: x\r\napikey: " + std::string(k_secret) +
                          "\r\nContent-Type: application/json\r\nContent-Length: 104857600\r\n\r\n{\"a\":";
  // Sent raw so that the announced length, 100 x 1024 x 1024 bytes, can differ from the few bytes
  // that follow. The 413 can then only come from the header.
  EXPECT_NE(ts::raw_exchange(proc->port(), big).find(" 413 "), std::string::npos);

  // A thousand idle connections leave room for the gateway.
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // The test's own end of 1,000 connections needs that many descriptors. The soft limit goes up to
  // 4096 or to the hard limit if that is lower, and is not reduced: 1024 with a hard limit of 2048
  // becomes 2048.
  lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 4096));
  ::setrlimit(RLIMIT_NOFILE, &lim);
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i)
    if (int fd = connect_to(proc->port()); fd >= 0) idle.push_back(fd);
  // Allows for up to 100 connections that could not be made.
  EXPECT_GE(idle.size(), 900u);
  // Needs a new connection of its own while all the idle ones are still held open.
  EXPECT_EQ(post(event("D2", "5511977770002@s.whatsapp.net", "Ana", text("ok"))), 200);
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox WHERE msg_id = 'D2'"), "1");
}

}  // namespace
