#include "clone/orchestration.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <mutex>
#include <ctime>

#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "clone/generate.h"
#include "clone/queue.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/http.h"
#include "core/log.h"
#include "core/text.h"
#include "core/work_queue.h"
#include "store/instances.h"
#include "whatsapp/channel.h"
#include "whatsapp/evo.h"
#include "whatsapp/inbound.h"
#include "whatsapp/live.h"
#include "whatsapp/own_sends.h"

namespace clone_agent {

using nlohmann::json;

namespace {

// The longest a contact's message may be in a prompt (also the incoming text itself).
constexpr size_t k_body_chars = 2000;
// The transcription service refuses files above 25 MB.
constexpr size_t k_max_audio_bytes = 25u * 1024 * 1024;

// Base64 is a third larger than the bytes: what cannot be under the limit is refused unread.
bool audio_too_large(const std::string& base64_audio) { return base64_audio.size() / 4 * 3 > k_max_audio_bytes + 3; }

// Generations and transcriptions: a fixed set of threads, so that a 180-second Ollama call
// holds one of them rather than inbound's, and a bound, past which a message is dropped
// with a line and an activity entry instead of growing memory.
core::WorkQueue& pool() {
  static auto* q = new core::WorkQueue("clone", 8, 400);  // lives as long as the process
  return *q;
}

std::string lane_of(const std::string& instance, const std::string& phone) {
  return instance + "|" + _normalize_phone(phone);
}

std::string utc_sql(core::Clock::time_point t) {
  return date::format("%Y-%m-%d %H:%M:%S", date::floor<std::chrono::seconds>(t));
}
std::string utc_iso(core::Clock::time_point t) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::seconds>(t));
}
std::string local_sql(core::Clock::time_point t) {
  std::time_t tt = core::Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// One activity line of the conversation; a store failure only costs the line.
void activity(long long project_id, const std::string& instance, const std::string& phone, const std::string& text) {
  try {
    clone_db::add_activity(project_id, instance, phone, text, utc_sql(core::now()));
  } catch (const std::exception& e) {
    core::log(std::string("[clone] atividade não registrada: ") + e.what());
  }
}

std::string schedule_start(const clone_db::CloneConfig& c) { return c.schedule_start.empty() ? "08:00" : c.schedule_start; }
std::string schedule_end(const clone_db::CloneConfig& c) { return c.schedule_end.empty() ? "18:00" : c.schedule_end; }

double tz_offset_hours(const std::string& zone) {
  static const std::pair<const char*, double> k_offsets[] = {
      {"America/Sao_Paulo", -3}, {"America/Fortaleza", -3},   {"America/Recife", -3},     {"America/Belem", -3},
      {"America/Manaus", -4},    {"America/Cuiaba", -4},      {"America/Porto_Velho", -4}, {"America/Boa_Vista", -4},
      {"America/Rio_Branco", -5}, {"America/Noronha", -2}};
  for (const auto& [name, off] : k_offsets)
    if (zone == name) return off;
  return -3;
}

// The number is on the allowed list (an empty or unreadable list allows everybody).
bool allowed(const std::string& stored, const std::string& phone) {
  json list = json::parse(stored.empty() ? std::string("[]") : stored, nullptr, false);
  if (!list.is_array() || list.empty()) return true;
  const std::string me = _normalize_phone(phone);
  for (const auto& e : list) {
    std::string v = e.is_string() ? e.get<std::string>() : e.is_number_integer() ? std::to_string(e.get<long long>()) : "";
    if (!v.empty() && _normalize_phone(v) == me) return true;
  }
  return false;
}

struct Handed {
  long long project_id = 0;
  clone_db::CloneConfig cfg;
};

// Steps 1–2 of every hand-off: the project of the instance and its enabled clone.
std::optional<Handed> enabled_clone(const std::string& instance) {
  auto project = instances::project_of(instance);
  if (!project) return std::nullopt;
  auto cfg = clone_db::find_config(*project, instance);
  if (!cfg || !cfg->enabled) return std::nullopt;
  return Handed{*project, std::move(*cfg)};
}

// A send's outcome as the gateway answered it: the message id, or why it failed.
struct Sent {
  bool ok = false;
  std::string msg_id;
  std::string why;
};
Sent read_send(const json& answer, int status) {
  Sent s;
  if ((status == 200 || status == 201) && answer.is_object() && !answer.contains("error")) {
    s.ok = true;
    if (answer.contains("key") && answer["key"].is_object() && answer["key"].contains("id") &&
        answer["key"]["id"].is_string())
      s.msg_id = answer["key"]["id"].get<std::string>();
    else if (answer.contains("messages") && answer["messages"].is_array() && !answer["messages"].empty() &&
             answer["messages"][0].is_object() && answer["messages"][0].contains("id") &&
             answer["messages"][0]["id"].is_string())
      s.msg_id = answer["messages"][0]["id"].get<std::string>();  // Meta's answer
    return s;
  }
  if (answer.is_object() && answer.contains("error") && answer["error"].is_string())
    s.why = core::utf8_truncate(answer["error"].get<std::string>(), 160);
  else
    s.why = fmt::format("o gateway respondeu {}", status);
  return s;
}

std::string confidence_text(long long c) { return std::to_string(c); }

void generate_and_act(const Handed& h, const std::string& instance, const std::string& phone, const std::string& name,
                      const std::string& text_in, std::vector<HistoryItem> history) {
  const clone_db::CloneConfig& cfg = h.cfg;
  const std::string text = core::utf8_truncate(text_in, k_body_chars);
  try {
    // Read now, not at the hand-off: a contact's second message sees the first reply.
    if (auto stored = clone_db::lead_history(h.project_id, phone)) {
      history.clear();
      for (auto& m : *stored) history.push_back({std::move(m.body), m.from_me});
    }
    auto gen = generate_response(h.project_id, instance, phone, name, text, history, &cfg);
    if (!gen) {
      core::log("[clone] erro geração: " + gen.error());
      activity(h.project_id, instance, phone, "Clone em silêncio: erro na geração (" + gen.error() + ")");
      return;
    }
    if (!gen.value().reply) {
      activity(h.project_id, instance, phone, "Clone em silêncio: " + gen.value().silence);
      return;
    }
    const Reply& r = *gen.value().reply;
    if (r.action && *r.action == "search_needed") {
      const std::string query = r.search_query.empty() ? text : r.search_query;
      clone_db::insert_search_request(h.project_id, instance, phone, query, text);
      activity(h.project_id, instance, phone,
               "Pesquisa na web pedida: “" + core::utf8_truncate(query, 200) + "” (aguardando aprovação)");
      whatsapp::_broadcast_later(instance, {{"type", "clone_search"}, {"project_id", h.project_id}});
      return;
    }
    const long long threshold = cfg.min_confidence > 0 ? cfg.min_confidence : 75;
    bool queued_after_failure = false;
    std::string failure;
    if (cfg.auto_respond && r.confidence >= threshold) {
      const std::string jid = _br_jid(instance, phone);
      const std::string to = jid.substr(0, jid.find('@'));
      const uint64_t ticket = whatsapp::own_send_expect(instance, jid, r.response);
      const json body = {{"number", jid}, {"text", r.response}};
      auto [answer, status] = whatsapp::_evo("POST", "/message/sendText/" + whatsapp::_seg(instance), &body);
      Sent sent = read_send(answer, status);
      if (sent.ok) {
        whatsapp::own_send_sent(ticket, sent.msg_id);
        const auto now = core::now();
        clone_db::record_sent_reply(h.project_id, instance, phone, text, r.response, r.intimacy, sent.msg_id,
                                    local_sql(now));
        // The activity line first: the page reads it when the events arrive.
        activity(h.project_id, instance, phone,
                 fmt::format("Respondido pelo clone (confiança {} ≥ {})", r.confidence, threshold));
        // Behind the customer's message on the number's ordered fan-out.
        whatsapp::_broadcast_later(instance, {{"type", "message"},
                                              {"phone", to},
                                              {"dir", "out"},
                                              {"body", r.response},
                                              {"msg_type", "conversation"},
                                              {"msg_id", sent.msg_id},
                                              {"received_at", utc_iso(now)}});
        tell_queue_pages(instance, h.project_id);
        return;
      }
      // Never sent again by itself: a time-out may have gone out. An operator decides.
      core::log("[clone] envio falhou: " + sent.why);
      queued_after_failure = true;
      failure = sent.why;
    }
    clone_db::insert_pending({h.project_id, instance, phone, name, text, r.response, r.intimacy, r.confidence});
    if (cfg.notify_on_defer && !core::trim(cfg.responsible_phone).empty()) {
      try {
        notify_responsible(cfg, instance, name, phone, text);
      } catch (const std::exception& e) {
        core::log(std::string("[clone/notify] ") + e.what());
      }
    }
    if (queued_after_failure)
      activity(h.project_id, instance, phone,
               "Falha no envio (" + failure + "): resposta na fila de aprovação (confiança " +
                   confidence_text(r.confidence) + ")");
    else if (!cfg.auto_respond)
      activity(h.project_id, instance, phone,
               "Na fila de aprovação (resposta automática desligada, confiança " + confidence_text(r.confidence) + ")");
    else
      activity(h.project_id, instance, phone,
               fmt::format("Na fila de aprovação (confiança {} < {})", r.confidence, threshold));
    tell_queue_pages(instance, h.project_id);
  } catch (const std::exception& e) {
    core::log(std::string("[clone] erro geração: ") + e.what());
    activity(h.project_id, instance, phone, "Clone em silêncio: erro na geração");
  }
}

// The checks of an incoming message, in order; false (with its activity line) when the
// clone stays out.
bool takes_part(const Handed& h, const std::string& instance, const std::string& phone) {
  const clone_db::CloneConfig& cfg = h.cfg;
  // The responsible person writing to the number is a colleague, not a customer.
  if (!core::trim(cfg.responsible_phone).empty() && _normalize_phone(cfg.responsible_phone) == _normalize_phone(phone)) {
    activity(h.project_id, instance, phone, "Clone em silêncio: mensagem do número responsável");
    return false;
  }
  if (!_is_within_schedule(cfg, core::now())) {
    core::log("[clone] fora do horario de atuacao — ignorando mensagem de " + phone);
    activity(h.project_id, instance, phone,
             "Clone em silêncio: fora do horário de atuação (" + schedule_start(cfg) + "–" + schedule_end(cfg) + ")");
    return false;
  }
  if (!allowed(cfg.allowed_phones, phone)) {
    activity(h.project_id, instance, phone, "Clone em silêncio: número fora da lista de números permitidos");
    return false;
  }
  return true;
}

// The lines of messages dropped by a full queue, written together: in a burst there is one
// per message, and a write of its own for each cost the messages' writer a commit each.
struct DroppedLines {
  std::mutex mu;
  std::vector<clone_db::NewActivity> lines;
};
DroppedLines& dropped_lines() {
  static auto* d = new DroppedLines();
  return *d;
}
core::WorkQueue& dropped_writer() {
  static auto* q = new core::WorkQueue("clone/atividade", 1, 4);  // lives as long as the process
  return *q;
}

void write_dropped_lines() {
  // A moment for the rest of the burst to join this write.
  core::wait_or_stop(0.2);
  std::vector<clone_db::NewActivity> lines;
  {
    std::lock_guard<std::mutex> lock(dropped_lines().mu);
    lines.swap(dropped_lines().lines);
  }
  try {
    clone_db::add_activities(lines, utc_sql(core::now()));
  } catch (const std::exception& e) {
    core::log(std::string("[clone] atividade não registrada: ") + e.what());
  }
}

void post_or_drop(const Handed& h, const std::string& instance, const std::string& phone, std::function<void()> job) {
  if (pool().post(lane_of(instance, phone), std::move(job))) return;
  core::log("[clone] fila do clone cheia — mensagem de " + phone + " descartada");
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(dropped_lines().mu);
    first = dropped_lines().lines.empty();
    dropped_lines().lines.push_back({h.project_id, instance, phone,
                                     "Clone em silêncio: fila do clone cheia (muitas mensagens ao mesmo tempo)",
                                     utc_sql(core::now())});
  }
  // One write in flight at a time takes every line queued until it runs.
  if (first && !dropped_writer().post(write_dropped_lines)) {
    std::lock_guard<std::mutex> lock(dropped_lines().mu);
    dropped_lines().lines.clear();
  }
}

// The key transcription may use: the clone's own only when it is an OpenAI key.
std::string transcription_key(const clone_db::CloneConfig& cfg) {
  const std::string provider = core::ascii_lower(core::trim(cfg.llm_provider));
  if ((provider.empty() || provider == "openai") && !cfg.llm_api_key.empty()) return cfg.llm_api_key;
  return core::env("OPENAI_API_KEY");
}

std::optional<std::string> transcribe_for(const clone_db::CloneConfig& cfg, const whatsapp::Media& media) {
  const std::string key = transcription_key(cfg);
  if (key.empty() || media.base64.empty()) return std::nullopt;
  try {
    return transcribe_audio(media.base64, key, media.mimetype.empty() ? "audio/ogg" : media.mimetype);
  } catch (const std::exception& e) {
    core::log(std::string("[clone/audio] ") + e.what());
    return std::nullopt;
  }
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string _normalize_phone(const std::string& phone) {
  std::string d = core::digits_only(phone);
  if (d.size() == 10 || d.size() == 11) d = "55" + d;
  if (d.size() == 13 && core::starts_with(d, "55") && d[4] == '9') d.erase(4, 1);
  return d;
}

bool _is_within_schedule(const clone_db::CloneConfig& cfg, core::Clock::time_point now) {
  if (!cfg.schedule_enabled) return true;
  const std::string start = schedule_start(cfg), end = schedule_end(cfg);
  const std::string zone = cfg.schedule_timezone.empty() ? "America/Sao_Paulo" : cfg.schedule_timezone;
  std::vector<long long> days;
  json d = json::parse(cfg.schedule_days.empty() ? std::string("[1,2,3,4,5]") : cfg.schedule_days, nullptr, false);
  if (d.is_array()) {
    for (const auto& v : d)
      if (v.is_number_integer()) days.push_back(v.get<long long>());
  } else {
    days = {1, 2, 3, 4, 5};
  }
  using namespace std::chrono;
  const auto secs = floor<seconds>(now);
  date::local_seconds local;
  try {
    local = date::locate_zone(zone)->to_local(secs);
  } catch (const std::exception&) {
    const auto off = seconds(static_cast<long long>(std::llround(tz_offset_hours(zone) * 3600)));
    local = date::local_seconds((secs + off).time_since_epoch());
  }
  const auto day = date::floor<date::days>(local);
  const long long wd = date::weekday(day).c_encoding();
  if (std::find(days.begin(), days.end(), wd) == days.end()) return false;
  const std::string hhmm = date::format("%H:%M", local);
  if (start <= end) return start <= hhmm && hhmm <= end;
  return hhmm >= start || hhmm <= end;
}

std::string _br_jid(const std::string& instance, const std::string& phone) {
  const std::string digits = core::digits_only(phone);
  try {
    std::string addr = whatsapp::_endereco_para_envio(instance, digits);
    if (addr.find('@') != std::string::npos) return addr;
  } catch (const std::exception&) {
  }
  std::string d = digits;
  if (d.size() == 12 && core::starts_with(d, "55")) d.insert(4, "9");
  return d + "@s.whatsapp.net";
}

// ---------------------------------------------------------------- hand-offs

void _try_clone_reply(const std::string& instance, const std::string& phone, const std::string& name,
                      const std::string& text, const std::vector<LlmMessage>& history) {
  try {
    auto h = enabled_clone(instance);
    if (!h || !takes_part(*h, instance, phone)) return;
    std::vector<HistoryItem> live;
    for (const auto& m : history) live.push_back({m.content, m.role == "assistant"});
    auto handed = std::make_shared<Handed>(std::move(*h));
    post_or_drop(*handed, instance, phone, [handed, instance, phone, name, text, live] {
      generate_and_act(*handed, instance, phone, name, text, live);
    });
  } catch (const std::exception& e) {
    core::log(std::string("[clone] erro: ") + e.what());
  }
}

void _clone_audio(const std::string& instance, const std::string& phone, const std::string& name,
                  const whatsapp::Media& media, bool from_me) {
  try {
    auto h = enabled_clone(instance);
    if (!h) return;
    if (!from_me && !takes_part(*h, instance, phone)) return;
    if (audio_too_large(media.base64)) {
      // Refused before it is copied into the queue: the transcription service takes 25 MB.
      core::log("[clone/whisper] áudio grande demais para transcrever");
      if (!from_me)
        activity(h->project_id, instance, phone, "Clone em silêncio: áudio grande demais para transcrever (mais de 25 MB)");
      return;
    }
    auto handed = std::make_shared<Handed>(std::move(*h));
    post_or_drop(*handed, instance, phone, [handed, instance, phone, name, media, from_me] {
      auto text = transcribe_for(handed->cfg, media);
      if (!text || text->empty()) {
        if (!from_me)
          activity(handed->project_id, instance, phone, "Clone em silêncio: não foi possível transcrever o áudio");
        return;
      }
      if (from_me) _log_human_message_for_clone(instance, phone, *text);
      else generate_and_act(*handed, instance, phone, name, *text, {});
    });
  } catch (const std::exception& e) {
    core::log(std::string("[clone/audio] ") + e.what());
  }
}

std::optional<std::string> _transcribe_audio_for_clone(const std::string& instance, const whatsapp::Media& media) {
  try {
    auto h = enabled_clone(instance);
    if (!h) return std::nullopt;
    return transcribe_for(h->cfg, media);
  } catch (const std::exception& e) {
    core::log(std::string("[clone/audio] ") + e.what());
    return std::nullopt;
  }
}

void _log_human_message_for_clone(const std::string& instance, const std::string& phone, const std::string& text) {
  try {
    auto h = enabled_clone(instance);
    if (!h) return;
    const std::string last = clone_db::last_incoming(instance, phone).value_or("");
    clone_db::log_human_message(h->project_id, instance, phone, last, text);
  } catch (const std::exception& e) {
    core::log(std::string("[clone/log] erro: ") + e.what());
  }
}

void install_handoffs() {
  whatsapp::Handoffs h = whatsapp::handoffs();
  h.try_clone_reply = _try_clone_reply;
  h.transcribe_audio_for_clone = _transcribe_audio_for_clone;
  h.log_human_message_for_clone = _log_human_message_for_clone;
  h.clone_audio = _clone_audio;
  whatsapp::set_handoffs(std::move(h));
}

bool wait_clone_idle(std::chrono::milliseconds within) {
  return pool().wait_idle(within) && dropped_writer().wait_idle(within);
}

// ---------------------------------------------------------------- suggestions

namespace {

struct Proposal {
  std::string id;
  long long project_id = 0;
  std::string instance, phone, message_in, response;
};
// The proposals shown lately, until sent; the oldest are forgotten first.
struct Proposals {
  static constexpr size_t k_max = 1000;
  std::mutex mu;
  std::deque<Proposal> items;
};
Proposals& proposals() {
  static auto* p = new Proposals();
  return *p;
}

}  // namespace

core::Result<Suggestion> suggest_reply(long long project_id, const std::string& instance, const std::string& phone,
                                       clone_db::CloneConfig cfg) {
  using R = core::Result<Suggestion>;
  try {
    const auto last = clone_db::last_incoming(instance, phone);
    if (!last || core::trim(*last).empty()) return R::fail("Nenhuma mensagem recebida deste contato neste número.");
    std::vector<HistoryItem> history;
    if (auto stored = clone_db::lead_history(project_id, phone))
      for (auto& m : *stored) history.push_back({std::move(m.body), m.from_me});
    cfg.enabled = true;  // a suggestion is asked for by hand, also with the clone off
    auto gen = generate_response(project_id, instance, phone, clone_db::lead_name(project_id, phone),
                                 core::utf8_truncate(*last, k_body_chars), history, &cfg);
    if (!gen) return R::fail("O modelo não respondeu: " + gen.error());
    if (!gen.value().reply) return R::fail("Sem sugestão: " + gen.value().silence + ".");
    const Reply& r = *gen.value().reply;
    if (core::trim(r.response).empty())
      return R::fail("O clone pediria uma pesquisa na web antes de responder: “" + r.search_query + "”.");
    Suggestion s{core::random_hex(8), r.response, r.confidence};
    Proposals& p = proposals();
    std::lock_guard<std::mutex> lock(p.mu);
    p.items.push_back({s.id, project_id, instance, _normalize_phone(phone), *last, r.response});
    while (p.items.size() > Proposals::k_max) p.items.pop_front();
    return R::ok(s);
  } catch (const std::exception& e) {
    core::log(std::string("[clone] erro na sugestão: ") + e.what());
    return R::fail("Não foi possível gerar a sugestão agora.");
  }
}

void operator_sent(const std::string& instance, const std::string& phone, const std::string& text,
                   const std::string& suggestion_id) {
  try {
    std::optional<Proposal> used;
    if (!suggestion_id.empty()) {
      Proposals& p = proposals();
      std::lock_guard<std::mutex> lock(p.mu);
      for (auto it = p.items.begin(); it != p.items.end(); ++it) {
        if (it->id != suggestion_id || it->instance != instance || it->phone != _normalize_phone(phone)) continue;
        used = *it;
        p.items.erase(it);
        break;
      }
    }
    if (used) clone_db::log_suggestion_sent(used->project_id, instance, phone, used->message_in, used->response, text);
    else _log_human_message_for_clone(instance, phone, text);
  } catch (const std::exception& e) {
    core::log(std::string("[clone/log] erro: ") + e.what());
  }
}

// ---------------------------------------------------------------- transcription and notice

std::optional<std::string> transcribe_audio(const std::string& base64_audio, const std::string& api_key,
                                            const std::string& mimetype_in) {
  const std::string mimetype = mimetype_in.empty() ? "audio/ogg" : mimetype_in;
  if (audio_too_large(base64_audio)) {
    core::log("[clone/whisper] áudio grande demais para transcrever");
    return std::nullopt;
  }
  std::string audio;
  if (!core::base64_decode(base64_audio, audio) || audio.empty()) {
    core::log("[clone/whisper] áudio inválido (Base64 ilegível)");
    return std::nullopt;
  }
  const std::string ext = mimetype.find("mp4") != std::string::npos                                          ? "mp4"
                          : mimetype.find("mpeg") != std::string::npos || mimetype.find("mp3") != std::string::npos ? "mp3"
                          : mimetype.find("wav") != std::string::npos                                        ? "wav"
                          : mimetype.find("webm") != std::string::npos                                       ? "webm"
                                                                                                             : "ogg";
  core::http::Request req;
  req.method = "POST";
  req.url = core::http::base_url("OPENAI_BASE_URL", "https://api.openai.com") + "/v1/audio/transcriptions";
  req.headers = {{"Authorization", "Bearer " + api_key}};
  req.form = {{"file", std::move(audio), "audio." + ext, mimetype}, {"model", "whisper-1", "", ""}, {"language", "pt", "", ""}};
  req.timeout_ms = 30000;
  req.max_body_bytes = 1024 * 1024;
  auto res = core::http::send(req);
  if (!res.error.empty()) {
    core::log("[clone/whisper] " + res.error);
    return std::nullopt;
  }
  if (res.status >= 400) {
    core::log(fmt::format("[clone/whisper] erro {}: {}", res.status,
                          core::utf8_truncate(whatsapp::_utf8_limpo(res.body), 120)));
    return std::nullopt;
  }
  json data = json::parse(res.body, nullptr, false);
  if (!data.is_object() || !data.contains("text") || !data["text"].is_string()) {
    core::log("[clone/whisper] resposta sem texto");
    return std::nullopt;
  }
  std::string text = core::trim(data["text"].get<std::string>());
  if (text.empty()) return std::nullopt;
  return text;
}

void notify_responsible(const clone_db::CloneConfig& cfg, const std::string& instance, const std::string& contact_name,
                        const std::string& contact_phone, const std::string& text) {
  const std::string number = core::trim(cfg.responsible_phone);
  if (number.empty()) return;
  const std::string persona = cfg.persona_name.empty() ? std::string("Clone") : cfg.persona_name;
  const std::string preview = core::utf8_truncate(text, 300);
  const std::string contact = contact_name.empty() ? contact_phone : contact_name;
  const std::string msg = "*[" + persona + " — precisando de você]*\n\nNova mensagem de *" + contact + "* (" +
                          contact_phone + ") aguardando resposta manual:\n\n_" + preview +
                          "_\n\nResponda pelo painel ou diretamente no WhatsApp.";
  const uint64_t ticket = whatsapp::own_send_expect(instance, number, msg);
  json answer = whatsapp::enviar_texto(instance, number, msg, cfg.project_id);
  if (answer.is_object() && answer.contains("error")) {
    core::log("[clone/notify] " + (answer["error"].is_string() ? answer["error"].get<std::string>() : answer["error"].dump()));
    return;
  }
  Sent s = read_send(answer, 200);
  whatsapp::own_send_sent(ticket, s.msg_id);
}

}  // namespace clone_agent
