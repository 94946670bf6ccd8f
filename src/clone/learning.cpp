#include "clone/learning.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/llm_settings.h"
#include "clone/context.h"
#include "clone/llm.h"
#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "store/clone_learning.h"
#include "whatsapp/contacts.h"
#include "whatsapp/evo.h"
#include "whatsapp/inbound.h"

namespace clone_agent {

using nlohmann::json;
using core::member;
using core::text_of;

namespace {

constexpr size_t k_sample_max = 160;
constexpr size_t k_sample_min = 5;

const char* const k_persona_system =
    "Você é um analista de comunicação especializado em estilo de escrita no WhatsApp.\n"
    "Analise as mensagens enviadas por esta pessoa e descreva seu estilo detalhadamente.\n"
    "Baseie-se APENAS no que está nas mensagens — não invente características.\n\n"
    "Retorne APENAS um JSON válido:\n"
    "{\"persona_description\":\"quem esta pessoa parece ser, seu papel/contexto baseado no conteúdo\","
    "\"personality_notes\":\"análise detalhada: tom (formal/informal), emojis usados e frequência, expressões "
    "recorrentes, comprimento típico das mensagens, pontuação característica, formas de cumprimentar e despedir, "
    "vocabulário do setor/negócio, como lida com dúvidas\"}";

// The text of a history record: its display text, else the plain or extended text.
std::string record_text(const json& record) {
  const json& message = member(record, "message");
  std::string type = text_of(member(record, "messageType"));
  if (type.empty()) type = "conversation";
  std::string text;
  try {
    text = whatsapp::_extract_message(message, type).text;
  } catch (const std::exception&) {
    text.clear();
  }
  if (core::trim(text).empty()) text = text_of(member(message, "conversation"));
  if (core::trim(text).empty()) text = text_of(member(member(message, "extendedTextMessage"), "text"));
  return core::trim(text).empty() ? std::string() : text;
}

bool from_operator(const json& record) {
  const json& f = member(member(record, "key"), "fromMe");
  return f.is_boolean() && f.get<bool>();
}

// The chat's records, oldest first; none when the gateway gave none.
std::vector<json> chat_records(const std::string& instance, const std::string& address) {
  const json body = {{"where", {{"key", {{"remoteJid", address}}}}}, {"limit", k_import_messages_per_chat}, {"offset", 0}};
  auto [answer, status] = whatsapp::_evo("POST", "/chat/findMessages/" + whatsapp::_seg(instance), &body);
  std::vector<json> records;
  if (const json* list = whatsapp::message_records(answer))
    for (const json& r : *list)
      if (r.is_object()) records.push_back(r);
  std::stable_sort(records.begin(), records.end(), [](const json& a, const json& b) {
    return whatsapp::message_seconds(a) < whatsapp::message_seconds(b);
  });
  return records;
}

// Each operator reply paired with the contact text just before it.
void walk_chat(const std::string& phone, const std::vector<json>& records, std::vector<MessagePair>& pairs,
               std::vector<std::string>& operator_texts) {
  std::string waiting;
  for (const json& r : records) {
    std::string text = record_text(r);
    if (text.empty()) continue;
    if (!from_operator(r)) {
      waiting = std::move(text);
      continue;
    }
    pairs.push_back({phone, waiting, text});
    operator_texts.push_back(std::move(text));
    waiting.clear();
  }
}

}  // namespace

int import_history_messages(long long project_id, const std::string& instance, const std::vector<MessagePair>& pairs) {
  std::vector<clone_db::HumanReply> replies;
  replies.reserve(pairs.size());
  for (const auto& p : pairs) {
    std::string sent = core::trim(p.sent);
    if (sent.empty()) continue;
    replies.push_back({p.phone, p.received, std::move(sent)});
  }
  return clone_db::add_human_replies(project_id, instance, replies);
}

bool has_model_access(const clone_db::CloneConfig& cfg) {
  if (core::ascii_lower(core::trim(cfg.llm_provider)) == "ollama") return true;
  return !_get_keys({cfg.llm_provider, cfg.llm_model, cfg.llm_api_key, cfg.llm_api_keys}).empty();
}

clone_db::CloneConfig config_or_installation(long long project_id, const std::string& instance) {
  if (auto cfg = clone_db::find_config(project_id, instance)) return *cfg;
  const crm_app::GlobalLlm llm = crm_app::_global_llm();
  clone_db::CloneConfig cfg;
  cfg.project_id = project_id;
  cfg.instance_name = instance;
  cfg.llm_provider = llm.provider;
  cfg.llm_model = llm.model;
  cfg.llm_api_key = llm.api_key;
  cfg.llm_api_keys = json(llm.extra_keys).dump(-1, ' ', false, json::error_handler_t::replace);
  return cfg;
}

core::Result<std::optional<json>> analyze_persona_from_history(const std::vector<std::string>& texts,
                                                               const clone_db::CloneConfig* cfg) {
  using R = core::Result<std::optional<json>>;
  if (texts.empty() || !cfg) return R::ok(std::nullopt);
  std::vector<const std::string*> sample;
  for (const auto& t : texts) {
    if (sample.size() == k_sample_max) break;
    const std::string trimmed = core::trim(t);
    // A photo or voice note sent is a label of ours, not the operator's writing.
    if (is_media_label(trimmed)) continue;
    if (core::utf8_truncate(trimmed, 3) != trimmed) sample.push_back(&t);  // more than three characters
  }
  if (sample.size() < k_sample_min) return R::ok(std::nullopt);
  std::string lines;
  for (const std::string* t : sample) {
    if (!lines.empty()) lines += '\n';
    lines += "- " + *t;
  }
  const std::string user = fmt::format(
      "Mensagens enviadas pela pessoa no WhatsApp ({} exemplos):\n\n{}\n\nAnalise o estilo e retorne o JSON:",
      sample.size(), lines);
  auto answer = llm_call({cfg->llm_provider, cfg->llm_model, cfg->llm_api_key, cfg->llm_api_keys},
                         {{"system", k_persona_system}, {"user", user}}, 700, 0.75);
  if (!answer) return R::fail(answer.error());
  if (!answer.value() || answer.value()->empty()) return R::ok(std::nullopt);
  const std::string& text = *answer.value();
  const size_t open = text.find('{'), close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return R::ok(std::nullopt);
  json data;
  if (!core::parse_json(std::string_view(text).substr(open, close - open + 1), data) || !data.is_object())
    return R::ok(std::nullopt);
  return R::ok(std::move(data));
}

core::Result<ImportSummary> import_history(long long project_id, const std::string& instance, int max_chats,
                                           bool analyze) {
  using R = core::Result<ImportSummary>;
  const json empty = json::object();
  auto [answer, status] = whatsapp::_evo("POST", "/chat/findChats/" + whatsapp::_seg(instance), &empty);
  const json* chats = status == 200 ? whatsapp::chat_list(answer) : nullptr;
  if (!chats) return R::fail(fmt::format("Erro ao buscar conversas (HTTP {})", status));

  max_chats = std::clamp(max_chats, 0, k_import_max_chats);
  std::vector<whatsapp::ChatAddress> kept;
  for (const json& chat : *chats) {
    if (static_cast<int>(kept.size()) == max_chats) break;
    whatsapp::ChatAddress a = whatsapp::chat_address(chat);
    if (a.listed.find("@g.us") != std::string::npos) continue;
    kept.push_back(std::move(a));
  }

  ImportSummary out;
  out.chats_processed = static_cast<int>(kept.size());
  std::vector<MessagePair> pairs;
  std::vector<std::string> operator_texts;
  for (const auto& a : kept) {
    // A hidden (@lid) chat's messages stay under its own address; its phone is the real one.
    const std::string phone = core::digits_only(a.real.substr(0, a.real.find('@')));
    if (phone.size() < 8) continue;
    walk_chat(phone, chat_records(instance, a.listed), pairs, operator_texts);
  }
  out.messages_found = static_cast<int>(pairs.size());
  out.imported = import_history_messages(project_id, instance, pairs);

  if (analyze && !operator_texts.empty()) {
    const clone_db::CloneConfig cfg = config_or_installation(project_id, instance);
    if (has_model_access(cfg)) {
      auto analysis = analyze_persona_from_history(operator_texts, &cfg);
      if (!analysis) core::log("[clone/import] análise falhou: " + analysis.error());
      else if (analysis.value()) out.analysis = analysis.value()->dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }
  return R::ok(std::move(out));
}

}  // namespace clone_agent
