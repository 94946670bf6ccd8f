// The terminal's WhatsApp daemon: the webhook, the poller, pull, watch and the triage that
// answers contacts and alerts the operator.
#include "tools/inbox.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/crm_agent.h"
#include "app/boot.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/json.h"
#include "core/service.h"
#include "core/text.h"
#include "core/work_queue.h"
#include "store/agents.h"
#include "store/instances.h"
#include "store/messages.h"
#include "store/triage.h"
#include "tools/cli.h"
#include "tools/disparo_cli.h"
#include "tools/tools.h"
#include "whatsapp/channel.h"
#include "whatsapp/evo.h"
#include "whatsapp/inbound.h"
#include "whatsapp/sincronizar.h"

namespace inbox {

namespace cli = tools::cli;
using nlohmann::json;
using core::member;
using core::text_of;

namespace {

// Read once at the start, after the working folder's .env.
struct Config {
  std::string instance = "morvi";
  int port = 8765;
  // Kept exactly as the environment gives it, unlike its trimmed neighbours. While it is empty,
  // serve skips registering the webhook and leaves receiving to the poller.
  std::string secret;
  // Held without a trailing slash, because register_webhook appends "/webhook" to it.
  std::string host;
  // When empty, a contact who wants to schedule causes an operator alert instead of receiving the
  // link.
  std::string calendly;
  std::string operador;  // digits; empty: no alerts
};
// One instance for the process, read without a lock. That works because inbox_main fills it
// through read_config before the server, the poller or a queue starts; changing it later would
// race with those threads.
Config& config() {
  static Config c;
  return c;
}

constexpr double k_poll_first_s = 10;
constexpr double k_poll_every_s = 15;
constexpr int k_poll_window = 30;
constexpr double k_watch_every_s = 30;
// Counted from the moment the lookup was asked for, not from when its job starts.
constexpr double k_lookup_wait_s = 1;
constexpr double k_stop_grace_s = 5;
// Bounds how long a webhook request is held, not the store itself: the job goes on after the
// request has been answered with 503.
constexpr auto k_store_wait = std::chrono::seconds(30);

// Webhook requests, queue jobs and the poller all print, so the lock keeps their lines whole and
// in one piece.
std::mutex g_out_mu;
void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_out_mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string clock_hms() {
  std::time_t t = std::chrono::system_clock::to_time_t(core::now());
  std::tm tm{};
  // The reentrant form is needed because several threads stamp their lines at once; localtime
  // would share one static buffer.
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// The gateway's event names come in a dotted and an upper-case form, and both are accepted. A
// connection update, which register_webhook also subscribes to, is not in the set, so
// processar_evento drops it.
bool is_message_event(const std::string& e) {
  static const std::set<std::string> k = {"messages.upsert", "messages.update", "send.message",
                                          "MESSAGES_UPSERT", "MESSAGES_UPDATE", "SEND_MESSAGE"};
  return k.count(e) > 0;
}

// The event's message record: `data`, or the first element of a list.
const json& record_of(const json& event) {
  const json& data = member(event, "data");
  // Calling front() on an empty list is undefined behaviour, so that case is turned aside first.
  if (data.is_array()) return data.empty() ? member(data, "") : data.front();
  return data;
}

// The daemon reads only typed text and captions of pictures.
std::string text_of_record(const json& record) {
  const json& m = member(record, "message");
  // The first non-empty place wins. A record with none of the three gives an empty text, and
  // processar_evento then stores nothing for it.
  std::string t = text_of(member(m, "conversation"));
  if (t.empty()) t = text_of(member(member(m, "extendedTextMessage"), "text"));
  if (t.empty()) t = text_of(member(member(m, "imageMessage"), "caption"));
  return t;
}

std::string first_word(const std::string& name) {
  // Trimming first keeps a leading space from giving an empty word: "  Ana Maria" gives "Ana".
  // With no blank left, find_first_of gives npos and substr takes the whole name.
  const std::string t = core::trim(name);
  return t.substr(0, t.find_first_of(" \t\n"));
}

// One contact's lane: both Brazilian spellings of a number share it.
std::string lane_of(const std::string& phone) {
  const std::string other = db::other_spelling(phone);
  // Taking the smaller string gives the same key from either side: if A and B are spellings of
  // each other and A sorts first, both give A. Queue order and the one-lookup rule both rest on
  // this key.
  return other.empty() ? phone : std::min(phone, other);
}

bool is_operator(const std::string& phone) {
  const std::string& op = config().operador;
  // The empty check comes first so that an unset operator matches nobody, not even a number whose
  // other spelling is empty.
  return !op.empty() && (phone == op || db::other_spelling(phone) == op);
}

// An empty result means success, so every failure must give some text. For example, error "x" with
// status 404 gives "HTTP 404: x", and an empty error string becomes "erro" rather than passing for
// success.
std::string error_of(const json& answer) {
  if (!answer.is_object() || !answer.contains("error")) return "";
  const json& e = answer["error"];
  // An error that is not a string is shown as JSON. The replace handler keeps invalid UTF-8 from
  // making dump throw while a failure is being reported.
  std::string text = e.is_string() ? e.get<std::string>() : e.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.empty()) text = "erro";
  if (answer.contains("status") && answer["status"].is_number_integer())
    text = "HTTP " + std::to_string(answer["status"].get<int>()) + ": " + text;
  return text;
}

// ---------------------------------------------------------------- queues

// Stores run one contact at a time in arrival order; the webhook waits for its event's.
core::WorkQueue& store_queue() {
  // Built on first use and never deleted, so no static destructor takes the queue away from a job
  // still running at exit. The other two queues do the same.
  static auto* q = new core::WorkQueue("inbox", 8, 2000);
  return *q;
}
// Replies and alerts, after the store: one contact's in order, a slow gateway holding only
// that contact.
core::WorkQueue& reply_queue() {
  static auto* q = new core::WorkQueue("inbox-respostas", 4, 2000);
  return *q;
}
// Kept apart from the replies because a lookup may sleep before it asks the gateway, and that
// sleep should not delay an answer.
core::WorkQueue& lookup_queue() {
  static auto* q = new core::WorkQueue("inbox-contatos", 2, 2000);
  return *q;
}

// ---------------------------------------------------------------- sends

bool reply(const std::string& jid, const std::string& text) {
  const json body = {{"number", jid}, {"text", text}};
  const std::string err = error_of(disparo::_req("POST", "/message/sendText/" + whatsapp::_seg(config().instance), &body));
  if (!err.empty()) say("[inbox] resposta não enviada a " + jid + ": " + err);
  return err.empty();
}

// Tries two routes, the channel's own send and then a direct call to the gateway with the full
// WhatsApp address. Only when both fail is a line printed, carrying both errors.
void alert(const std::string& message) {
  const std::string& op = config().operador;
  if (op.empty()) return;
  const std::string text = "[ALERTA AGENTE]\n" + message;
  const std::string first = error_of(whatsapp::enviar_texto(config().instance, op, text));
  if (first.empty()) return;
  const json body = {{"number", op + "@s.whatsapp.net"}, {"text", text}};
  const std::string second =
      error_of(disparo::_req("POST", "/message/sendText/" + whatsapp::_seg(config().instance), &body));
  if (!second.empty()) say("[inbox] alerta não enviado ao operador: " + first + " / " + second);
}

// ---------------------------------------------------------------- contact lookup

// Numbers already looked up in this run: one lookup per number, whatever arrives after.
std::mutex g_lookup_mu;
// Holds lanes rather than raw numbers, so the two spellings of one number count as one lookup.
// Guarded by g_lookup_mu.
std::set<std::string> g_looked_up;
constexpr size_t k_max_looked_up = 100000;

// Accepts a bare list or one under "data". Each entry is checked against the address because
// look_up's second query has no filter and may list other contacts; null means no match.
json contact_in(const json& answer, const std::string& jid) {
  const json& list = answer.is_array() ? answer : member(answer, "data");
  if (!list.is_array()) return nullptr;
  for (const json& c : list)
    if (text_of(member(c, "remoteJid")) == jid || text_of(member(c, "id")) == jid) return c;
  return nullptr;
}

void look_up(long long lead_id, const std::string& phone, const std::string& instance) {
  {
    std::lock_guard<std::mutex> lock(g_lookup_mu);
    // Emptying the whole set at the cap bounds its memory; the only cost is that some numbers may
    // be looked up again.
    if (g_looked_up.size() >= k_max_looked_up) g_looked_up.clear();
    // The test and the mark are one step under the lock, so two messages arriving together cannot
    // both queue a lookup.
    if (!g_looked_up.insert(lane_of(phone)).second) return;
  }
  // The gateway knows a new contact's name a moment after its first message: the lookup
  // waits that long after it was asked for (a queued one has waited already).
  const auto asked = std::chrono::steady_clock::now();
  // Everything is captured by value, since the job runs on a queue thread after this call has
  // returned.
  auto job = [lead_id, phone, instance, asked] {
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    const double scale = core::parse_timer_scale(core::env("BRENVO_TIMER_SCALE"));
    // Only the rest of the wait is slept: at scale 1, a job that sat queued for 0.4 s pauses 0.6
    // s, and one queued for 2 s does not pause. A pause cut short by a stop abandons the lookup.
    if (waited * scale < k_lookup_wait_s && !cli::pause(k_lookup_wait_s - waited * scale)) return;
    const std::string jid = phone + "@s.whatsapp.net";
    const std::string path = "/chat/findContacts/" + whatsapp::_seg(instance);
    json body = {{"where", {{"remoteJid", jid}}}};
    json contact = contact_in(disparo::_req("POST", path, &body), jid);
    // The filtered query found no match, so ask once more without a filter and pick the contact
    // out of the list.
    if (contact.is_null()) {
      body = {{"where", json::object()}};
      contact = contact_in(disparo::_req("POST", path, &body), jid);
    }
    std::string name = text_of(member(contact, "pushName"));
    if (name.empty()) name = text_of(member(contact, "name"));
    // Without a name nothing is written, not even a picture that was found.
    if (name.empty()) return;
    std::string pic = text_of(member(contact, "profilePicUrl"));
    if (pic.empty()) pic = text_of(member(contact, "profilePictureUrl"));
    try {
      db::set_contact(lead_id, name, pic);
    } catch (const std::exception&) {
      // A lookup is a nicety: the contact keeps the name it had.
    }
  };
  // When the queue refuses the job, the mark is taken back; otherwise this number would count as
  // looked up and later messages would not try again.
  if (!lookup_queue().post(lane_of(phone), job)) {
    std::lock_guard<std::mutex> lock(g_lookup_mu);
    g_looked_up.erase(lane_of(phone));
  }
}

// ---------------------------------------------------------------- triage

struct Triage {
  // A self-contained copy of what the reply needs, because the queued job outlives the event it
  // came from.
  long long lead_id = 0;
  std::optional<long long> project_id;
  bool opted_out = false;  // after this message's action
  std::string jid, intent, name, text;
};

// The project's knowledge agent answers with the lead's last received texts as history.
bool agent_answered(const Triage& t) {
  // A false result sends triage on to its fixed answers. That covers a lead without a project, a
  // project without an agent, a blank answer and an exception.
  if (t.text.empty() || !t.project_id) return false;
  try {
    auto project = agents::project_agent(*t.project_id);
    if (!project || !project->agent_id) return false;
    std::vector<crm_agent::Message> history;
    for (auto& text : db::recent_received(t.lead_id, 8)) history.push_back({"user", std::move(text)});
    auto answer = crm_agent::responder(*project->agent_id, t.text, history);
    if (!answer || core::trim(*answer).empty()) return false;
    reply(t.jid, *answer);
    return true;
  } catch (const std::exception& e) {
    say(std::string("[inbox] agente erro: ") + e.what());
    return false;
  }
}

// Runs on the reply queue once the message is stored. An opt-out is confirmed before the agent is
// consulted, so the agent never writes to someone asking to leave. After that, an agent's answer
// replaces the fixed ones.
void triage(const Triage& t) {
  // A contact who left gets nothing more, whatever they write afterwards.
  if (t.opted_out && t.intent != "opt_out") return;
  std::string first = first_word(t.name);
  if (first.empty()) first = "voce";
  const std::string who = t.name.empty() ? t.jid : t.name;
  if (t.intent == "opt_out") {
    reply(t.jid, "Tudo bem! Removido da lista. Qualquer coisa estarei por aqui.");
    return;
  }
  // Once the agent has written, no fixed reply follows, so a scheduling request gets no link from
  // here. The operator still hears of interest and of price objections.
  if (agent_answered(t)) {
    if (t.intent == "interessado") alert("Lead QUENTE " + who + " (" + t.jid + ") — agente respondeu.");
    if (t.intent == "objecao_preco") alert("Lead " + who + " (" + t.jid + ") com objecao de preco — agente respondeu.");
    return;
  }
  if (t.intent == "agendamento") {
    if (config().calendly.empty())
      alert("Lead " + who + " (" + t.jid + ") quer agendar, mas CALENDLY_URL não está configurado.");
    else
      reply(t.jid, "Ola " + first + "! Otimo, vou te passar o link para agendar:\n" + config().calendly);
  } else if (t.intent == "interessado") {
    alert("Lead QUENTE " + who + " (" + t.jid + ") demonstrou interesse!");
  } else if (t.intent == "objecao_preco") {
    alert("Lead " + who + " (" + t.jid + ") com objecao de preco — aguarda resposta humana.");
  } else if (t.intent == "saudacao") {
    // The chain ends with greetings and questions: sem_interesse and ruido match no branch, so
    // they cause neither a reply nor an alert.
    reply(t.jid, "Ola " + first + "! Tudo bem? Como posso ajudar?");
  } else if (t.intent == "pergunta") {
    alert("Pergunta de " + who + " (" + t.jid + ") aguarda resposta humana.");
  }
}

// ---------------------------------------------------------------- processing

// One event: stored (with its action) before this returns; what follows a new row is
// queued. A repeat of a stored message, by any path, does nothing. Throws store::Error
// when the message could not be stored.
void processar_evento(const json& event) {
  if (!is_message_event(text_of(member(event, "event")))) return;
  const json& record = record_of(event);
  const auto key = whatsapp::read_record_key(record);
  // Without a readable key there is no phone or message id to store under, so the event is dropped
  // without an error and the webhook still answers 200.
  if (!key) return;
  const std::string text = text_of_record(record);
  if (text.empty()) return;
  std::string instance = text_of(member(event, "instance"));
  if (instance.empty()) instance = config().instance;

  db::IncomingMessage in;
  in.instance = instance;
  in.reach = db::LeadReach::company_and_unowned;
  in.phone = key->phone;
  in.push_name = key->push_name;
  in.from_me = key->from_me;
  in.msg_id = key->msg_id;
  in.content = text;
  in.when = whatsapp::stored_time(record);
  in.daemon.on = true;
  in.daemon.calendly = config().calendly;
  // A message sent from the linked account is stored for the history only. It gets no intent, so
  // it can never set off a reply, and its raw event is not kept.
  if (key->from_me) {
    in.daemon.campaign_id = "whatsapp_phone";
  } else {
    in.daemon.raw = event.dump(-1, ' ', false, json::error_handler_t::replace);
    // The operator's own answers to alerts are kept, never sorted and alerted on again.
    if (!is_operator(key->phone)) in.daemon.intent = intent::classificar(text);
  }
  const db::StoredMessage stored = db::store_message(in);
  // This is what makes a reply happen once. The webhook and the poller may both bring the same
  // message, but only the call that created the row goes on to the lookup and the triage.
  if (!stored.lead_id || !stored.new_row) return;

  if (key->from_me) {
    // For a sent message the lookup is after the name, so it runs only when the lead has none or
    // has just its number in that place. For a received one, below, a missing picture is what asks
    // for it.
    if (stored.lead_name.empty() || stored.lead_name == stored.phone) look_up(*stored.lead_id, stored.phone, instance);
    say("[inbox] " + clock_hms() + " | ENVIADA → " + stored.phone + " | " + core::utf8_truncate(text, 40));
    return;
  }
  if (!stored.has_picture) look_up(*stored.lead_id, stored.phone, instance);
  const std::string shown = key->push_name.empty() ? key->jid : key->push_name;
  // Sent messages have already returned, so a missing intent here can only mean the operator
  // wrote.
  if (!in.daemon.intent) {
    say("[inbox] " + clock_hms() + " | " + cli::pad(shown, 20) + " | " + cli::pad("operador", 16) + " | armazenada");
    return;
  }
  say("[inbox] " + clock_hms() + " | " + cli::pad(shown, 20) + " | " + cli::pad(*in.daemon.intent, 16) + " | " +
      stored.action);
  // Both dereferences rely on the checks above: a missing lead or a missing intent has already
  // returned.
  Triage t{*stored.lead_id, stored.project_id, stored.opted_out, key->jid, *in.daemon.intent, key->push_name, text};
  // The message and its action are already stored by now, so a full queue costs only the answer.
  if (!reply_queue().post(lane_of(stored.phone), [t] { triage(t); }))
    say("[inbox] fila de respostas cheia: " + key->jid + " não respondido");
}

// Messages a poll or pull found, oldest first, each not yet stored handed to processing.
int process_new(const std::string& instance, std::vector<json> records, bool received_only) {
  // Stable, so messages with the same second keep the order in which the gateway listed them.
  // Order matters because processing stores them and queues their replies in turn.
  std::stable_sort(records.begin(), records.end(), [](const json& a, const json& b) {
    return whatsapp::message_seconds(a) < whatsapp::message_seconds(b);
  });
  int handed = 0;
  for (const json& r : records) {
    const json& key = member(r, "key");
    if (text_of(member(key, "id")).empty()) continue;
    // The type is tested before get<bool>, which throws on anything but a boolean. A record with
    // no such flag counts as received.
    if (received_only && member(key, "fromMe").is_boolean() && member(key, "fromMe").get<bool>()) continue;
    // Spares work for messages already held. It does not replace the new-row check in
    // processar_evento, which settles the case of the webhook storing the same message in between.
    if (sincronizar::armazenada(r)) continue;
    try {
      // The record is wrapped like a webhook event so that both paths share one set of rules. The
      // catch is inside the loop, so one failed store does not stop the rest.
      processar_evento({{"event", "messages.upsert"}, {"instance", instance}, {"data", r}});
      ++handed;
    } catch (const std::exception& e) {
      say(std::string("[inbox] erro ao armazenar: ") + e.what());
    }
  }
  return handed;
}

// Handed to sincronizar::recentes as its test for a message already held. A record without an id
// is never reported as known.
bool known(const json& r) {
  return !text_of(member(member(r, "key"), "id")).empty() && sincronizar::armazenada(r);
}

void poll_loop() {
  if (!cli::pause(k_poll_first_s)) return;
  do {
    std::vector<std::string> names;
    try {
      // Read anew each round, so an instance linked while the daemon runs is polled without a
      // restart. If the read fails, the list stays empty and the round does nothing.
      names = instances::linked_names();
    } catch (const std::exception&) {
      // The next round reads them again.
    }
    for (const std::string& instance : names) {
      if (cli::interrupted() || core::stopping()) return;
      try {
        // Passes false to take sent messages too, unlike pull, so what the operator types on the
        // phone reaches the history even when the webhook missed it.
        process_new(instance, sincronizar::recentes(instance, json::object(), k_poll_window, known), false);
      } catch (const std::exception& e) {
        say("[inbox] polling " + instance + ": " + e.what());
      }
    }
  } while (cli::pause(k_poll_every_s) && !core::stopping());
}

// `pull`: the newest received messages of INSTANCE, read back past a burst; 1 when the
// gateway gave no answer.
int pull(int limit, const char* tag) {
  std::string error;
  const json where = {{"key", {{"fromMe", false}}}};
  auto records = sincronizar::recentes(config().instance, where, limit, known, &error);
  if (records.empty()) {
    // An empty list has two meanings, told apart by the error text: the gateway failed, or there
    // is nothing to show. Only the first is a failure status.
    if (!error.empty()) {
      say(std::string("[") + tag + "] erro: " + error);
      return cli::k_failed;
    }
    say("[pull] sem mensagens");
    return cli::k_ok;
  }
  // The count must be read before the records are moved away on the next line.
  say(fmt::format("[pull] {} mensagens recebidas", records.size()));
  process_new(config().instance, std::move(records), true);
  return cli::k_ok;
}

// ---------------------------------------------------------------- serve

void register_webhook() {
  const Config& c = config();
  const std::string url = c.host + "/webhook";
  const std::string seg = whatsapp::_seg(c.instance);
  // Read only to tell the user which address is about to be replaced. The url may sit at the top
  // of the answer or under "webhook", so both are tried.
  const json before = disparo::_req("GET", "/webhook/find/" + seg);
  std::string old = text_of(member(before, "url"));
  if (old.empty()) old = text_of(member(member(before, "webhook"), "url"));
  if (!old.empty() && old != url) say("[inbox] substituindo o webhook anterior: " + old);
  const json body = {{"webhook",
                      {{"url", url},
                       {"enabled", true},
                       {"webhookByEvents", false},
                       {"webhookBase64", false},
                       {"events", {"MESSAGES_UPSERT", "CONNECTION_UPDATE", "SEND_MESSAGE"}},
                       {"headers", {{"X-Webhook-Secret", c.secret}}}}}};
  const json answer = disparo::_req("POST", "/webhook/set/" + seg, &body);
  const std::string text = answer.dump(-1, ' ', false, json::error_handler_t::replace);
  // Success is judged by the word "error" being absent from the whole answer. A failure only
  // prints a warning, and the daemon goes on with polling.
  if (text.find("error") == std::string::npos) say("[inbox] webhook registrado → " + url);
  else say("[inbox] aviso webhook: " + text);
}

int serve(const Listen& listen) {
  const Config& c = config();
  // Listening before registering: the gateway delivers as soon as it knows the address.
  auto stop = listen(c.port, webhook);
  // An empty function means the port could not be opened; the listener has already printed why.
  if (!stop) return cli::k_failed;
  if (c.secret.empty())
    say("[inbox] aviso: WEBHOOK_SECRET vazio — o webhook recusa todo pedido; só o polling recebe mensagens");
  else register_webhook();
  say(fmt::format("[inbox] webhook em http://0.0.0.0:{}/webhook", c.port));
  say("[inbox] pressione Ctrl+C para parar");
  // Started even when the webhook is registered: it picks up messages whose delivery was lost, and
  // the new-row check drops the ones that came both ways.
  core::spawn("inbox-polling", poll_loop);
  // The loop has no work of its own. It only keeps the main thread here until pause reports a
  // stop; the hour's length has no other effect.
  while (cli::pause(3600)) {
  }
  // The server goes first, so no further requests add work while the queued replies drain. The
  // services stop last, after the replies have had their few seconds.
  stop();
  // What was already stored is answered, for a short while.
  const auto grace = std::chrono::milliseconds(static_cast<long long>(k_stop_grace_s * 1000));
  reply_queue().wait_idle(grace);
  core::stop_services();
  say("[inbox] encerrado");
  return cli::k_ok;
}

bool read_config(std::string& why) {
  Config& c = config();
  // Starts again from the defaults, so a setting that is absent now cannot keep a value from an
  // earlier read.
  c = Config{};
  if (auto v = core::trim(core::env("INSTANCE")); !v.empty()) c.instance = v;
  if (auto v = core::trim(core::env("WEBHOOK_PORT")); !v.empty()) {
    long long p = 0;
    // The range is checked on the wide integer before the cast to int, so 70000 or 0 is refused
    // with a message instead of being narrowed or used.
    if (!core::parse_long(v, p) || p < 1 || p > 65535) {
      why = "WEBHOOK_PORT deve ser um número de porta (1 a 65535): " + v;
      return false;
    }
    c.port = static_cast<int>(p);
  }
  c.secret = core::env("WEBHOOK_SECRET");
  c.host = core::trim(core::env("WEBHOOK_HOST"));
  while (!c.host.empty() && c.host.back() == '/') c.host.pop_back();
  // Comes after the port is settled, because the default address is built from it.
  if (c.host.empty()) c.host = fmt::format("http://127.0.0.1:{}", c.port);
  c.calendly = core::trim(core::env("CALENDLY_URL"));
  // Reduced to digits so that a number written with a plus, spaces or dashes still compares equal
  // to a contact's phone in is_operator.
  c.operador = core::digits_only(core::env("OPERADOR_WHATSAPP"));
  return true;
}

void usage(std::FILE* to) {
  std::fprintf(to,
               "Uso: brenvo inbox [serve]   recebe o webhook do WhatsApp e faz a triagem (Ctrl+C para parar)\n"
               "     brenvo inbox pull      busca as últimas 50 mensagens recebidas e processa as novas\n"
               "     brenvo inbox triage    classifica e aplica as mensagens ainda não tratadas\n"
               "     brenvo inbox watch     busca mensagens a cada 30 s (Ctrl+C para parar)\n");
}

}  // namespace

// The checks run in order of cost: method, secret, parsing, then the store. The request thread
// does not store anything itself; it queues the job and waits for its result.
int webhook(const Delivery& request) {
  if (request.method != "POST") return 405;
  const Config& c = config();
  auto header = [&](const char* name) {
    auto it = request.headers.find(name);
    return it == request.headers.end() ? std::string() : it->second;
  };
  // The apikey header takes precedence: when it is present, x-webhook-secret is not consulted,
  // even if the first one is wrong.
  std::string presented = header("apikey");
  if (presented.empty()) presented = header("x-webhook-secret");
  // The comparison takes constant time, so its duration does not tell how much of a guess was
  // right. The emptiness tests come first so that an unset secret can never match an empty header.
  if (c.secret.empty() || presented.empty() || !core::ct_equal(presented, c.secret)) return 403;

  json event;
  try {
    // Nesting is measured on the raw text before parsing, so an over-deep body is turned down
    // before a tree is built for it.
    if (!core::json_nesting_within(request.body, core::k_max_json_depth))
      throw std::runtime_error(fmt::format("mais de {} níveis de aninhamento", core::k_max_json_depth));
    event = json::parse(request.body);
  } catch (const std::exception& e) {
    say(std::string("[webhook] erro parsing: ") + e.what());
    // Answered as received although nothing was stored: the same bytes would fail again, so asking
    // for another delivery would gain nothing.
    return 200;
  }
  // Must be read before the event is moved into the job below, which leaves this variable without
  // its contents.
  const auto key = whatsapp::read_record_key(record_of(event));
  // Shared between this call and the job, because after a timeout the job may set the value when
  // this function has already returned.
  auto done = std::make_shared<std::promise<int>>();
  auto answer = done->get_future();
  auto job = [event = std::move(event), done] {
    try {
      processar_evento(event);
      done->set_value(200);
    } catch (const std::exception& e) {
      say(std::string("[inbox] erro ao armazenar: ") + e.what());
      done->set_value(500);
    }
  };
  // With a key, the event waits its turn in the contact's lane. Without one there is no contact to
  // keep in order, and processar_evento will drop the event anyway.
  const bool queued = key ? store_queue().post(lane_of(key->phone), std::move(job)) : store_queue().post(std::move(job));
  if (!queued) return 503;
  // The job is not cancelled. If it stores the message later and the gateway delivers it again,
  // the repeat finds the row and does nothing.
  if (answer.wait_for(k_store_wait) != std::future_status::ready) return 503;
  return answer.get();
}

int inbox_main(int argc, char** argv, const Listen& listen) {
  if (cli::help_asked(argc, argv, usage)) return cli::k_ok;
  // A wrong command line touches neither the store nor the network.
  const cli::Args args = cli::parse(argc, argv);
  const std::string cmd = args.positional.empty() ? "serve" : args.positional[0];
  if (args.positional.size() > 1) return cli::usage_error("inbox", usage, "argumento a mais: " + args.positional[1]);
  if (cmd != "serve" && cmd != "pull" && cmd != "triage" && cmd != "watch")
    return cli::usage_error("inbox", usage, "comando desconhecido: " + cmd);
  std::string why;
  if (!read_config(why)) return cli::usage_error("inbox", usage, why);
  cli::start();
  // The project links and their companies live in the account store's tables.
  if (auto opened = app::open_store(app::Kind::tool); !opened) {
    std::fprintf(stderr, "[inbox] %s\n", opened.error().c_str());
    return cli::k_failed;
  }
  if (cmd == "serve") return serve(listen);
  if (cmd == "pull") {
    const int status = pull(50, "pull");
    // pull returns with replies and lookups still queued on other threads; leaving now would end
    // the process before they were sent. Each queue gets at most 60 seconds.
    reply_queue().wait_idle(std::chrono::seconds(60));
    lookup_queue().wait_idle(std::chrono::seconds(60));
    return status;
  }
  if (cmd == "watch") {
    say(fmt::format("[watch] polling a cada {:.0f}s — Ctrl+C para parar", k_watch_every_s));
    // The first fetch happens at once and the pause follows it. An exception is printed and the
    // next round goes ahead, so one bad round does not end the watch.
    do {
      try {
        pull(20, "watch");
      } catch (const std::exception& e) {
        say(std::string("[watch] erro: ") + e.what());
      }
    } while (cli::pause(k_watch_every_s));
    reply_queue().wait_idle(std::chrono::milliseconds(static_cast<long long>(k_stop_grace_s * 1000)));
    return cli::k_ok;
  }
  // Only triage is left, as the command was checked above. It works on rows already in the store,
  // without asking the gateway for messages or using the reply queue.
  return intent::processar_pendentes();
}

}  // namespace inbox
