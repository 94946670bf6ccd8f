#include "clone/generate.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "clone/llm.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "whatsapp/channel.h"

namespace clone_agent {

using nlohmann::json;

namespace {

// The longest a contact's message may be in a prompt.
constexpr size_t k_body_chars = 2000;

const char* intimacy_guide(const std::string& level) {
  if (level == "semi-formal") return "Seja amigável e profissional. Use 'você'. Emojis com moderação.";
  if (level == "informal") return "Seja descontraído. Use expressões do dia-a-dia e emojis à vontade.";
  if (level == "muito-informal") return "Responda como a um amigo próximo. Gírias e linguagem casual são bem-vindos.";
  return "Use linguagem formal e profissional. Trate com 'você'. Seja cortês e objetivo.";
}

const char* intent_hint(const std::string& intent) {
  if (intent == "DUVIDA_COMERCIAL") return "Tire a dúvida com clareza, sem enrolar";
  if (intent == "OBJECAO_PRECO") return "Reconheça a preocupação, reforce o valor sem pressionar";
  if (intent == "URGENCIA") return "Responda com agilidade e mostre que está cuidando";
  if (intent == "RECLAMACAO") return "Valide o sentimento antes de resolver";
  if (intent == "INTERESSE") return "Aproveite o interesse, avance a conversa naturalmente";
  if (intent == "SAUDACAO") return "Seja caloroso e breve";
  return nullptr;
}

std::string cut(const std::string& s, size_t chars) { return core::utf8_truncate(s, chars); }
std::string trim(const std::string& s) { return core::trim(s); }
bool blank(const std::string& s) { return trim(s).empty(); }

// A raw answer in a log line: quoted, its escapes written out, on one line.
std::string quoted(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string standard_block(const std::string& stored) {
  json arr = json::parse(stored, nullptr, false);
  if (!arr.is_array()) return "";
  std::vector<std::pair<std::string, std::string>> entries;
  bool any = false;
  for (const auto& e : arr) {
    if (!e.is_object()) return "";  // not an array of objects: none at all
    const std::string t = e.contains("trigger") && e["trigger"].is_string() ? e["trigger"].get<std::string>() : "";
    const std::string r = e.contains("response") && e["response"].is_string() ? e["response"].get<std::string>() : "";
    if (t.empty() && r.empty()) continue;
    any = true;
    entries.emplace_back(trim(t), trim(r));
  }
  if (!any) return "";
  std::string out =
      "[RESPOSTAS PADRAO] Quando o cliente disser algo parecido com os gatilhos abaixo, use a resposta correspondente "
      "como base (adapte ao tom da conversa):";
  for (const auto& [t, r] : entries)
    if (!t.empty() && !r.empty()) out += "\n• Gatilho: \"" + t + "\" → Resposta: \"" + r + "\"";
  return out;
}

std::string forbidden_block(const std::string& topics) {
  if (blank(topics)) return "";
  std::vector<std::string> lines;
  for (auto line : core::split(topics, '\n')) {
    // Spaces, "-" and "•" stripped from both ends (• is three bytes).
    bool changed = true;
    while (changed) {
      changed = false;
      line = trim(line);
      for (const std::string mark : {"-", "•"}) {
        if (core::starts_with(line, mark)) line.erase(0, mark.size()), changed = true;
        if (line.size() >= mark.size() && line.compare(line.size() - mark.size(), mark.size(), mark) == 0)
          line.erase(line.size() - mark.size()), changed = true;
      }
    }
    if (!line.empty()) lines.push_back("• " + line);
  }
  if (lines.empty()) return "";
  return "NUNCA faça ou responda:\n" + join_lines(lines);
}

// Whether `text` starts with `prefix`, ignoring case; the rest after it when it does.
bool strip_prefix(std::string& text, const std::string& prefix) {
  // Count characters, not bytes: the prefix may hold accented letters.
  size_t chars = 0;
  for (unsigned char c : prefix)
    if ((c & 0xC0) != 0x80) ++chars;
  const std::string start = core::utf8_truncate(text, chars);
  if (core::unicode_lower(start) != core::unicode_lower(prefix)) return false;
  text = trim(text.substr(start.size()));
  return true;
}

std::string silence_of(const LlmReport& r) {
  using E = LlmReport::Ending;
  const std::string key = r.key_tail.empty() ? std::string() : " …" + r.key_tail;
  switch (r.ending) {
    case E::no_keys: return "nenhuma chave de IA configurada";
    case E::unknown_provider: return "provedor de IA desconhecido";
    case E::cooling_down: return "todas as chaves em pausa por limite de uso (chave" + key + " em cooldown)";
    case E::rate_limited: return "limite de uso do provedor (HTTP 429, chave" + key + " em cooldown)";
    case E::http_error: return fmt::format("o provedor de IA respondeu erro {}", r.status);
    case E::timed_out: return "o modelo não respondeu a tempo";
    case E::unreachable: return "o provedor de IA não está acessível";
    case E::unreadable: return "resposta do provedor ilegível";
    case E::no_text:
    case E::answered: break;
  }
  return "o modelo não devolveu texto";
}

// `confidence` as a whole number; 80 when missing or of any other kind.
double model_confidence(const json& obj) {
  if (!obj.contains("confidence")) return 80;
  const json& v = obj["confidence"];
  if (v.is_number_integer()) return static_cast<double>(v.get<long long>());
  if (v.is_number_unsigned()) return static_cast<double>(v.get<unsigned long long>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? std::trunc(d) : 80;
  }
  if (v.is_string()) {
    long long n = 0;
    if (core::parse_long(v.get<std::string>(), n)) return static_cast<double>(n);
  }
  return 80;
}

std::string text_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ---------------------------------------------------------------- tolerant JSON reading

std::string _fix_escapes(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (next == '"' || next == '\\' || next == '/' || next == 'b' || next == 'f' || next == 'n' || next == 'r' ||
        next == 't' || next == 'u' || (next >= '0' && next <= '9')) {
      // A valid escape stays whole, so "\\\\" is one escaped backslash, not two to inspect.
      out += text[i];
      out += next;
      ++i;
    }
  }
  return out;
}

bool _try_parse(const std::string& text, json& out) {
  auto object_of = [&out](const std::string& s) {
    json v = json::parse(s, nullptr, false);
    if (v.is_object()) {
      out = std::move(v);
      return true;
    }
    const size_t a = s.find('{'), b = s.rfind('}');
    if (a == std::string::npos || b == std::string::npos || b < a) return false;
    v = json::parse(s.substr(a, b - a + 1), nullptr, false);
    if (!v.is_object()) return false;
    out = std::move(v);
    return true;
  };
  std::string no_breaks = text;
  for (char& c : no_breaks)
    if (c == '\n') c = ' ';
  std::string no_controls = text;
  for (char& c : no_controls)
    if ((static_cast<unsigned char>(c) < 0x20) || c == 0x7F) c = ' ';
  for (const std::string* v : {&text, static_cast<const std::string*>(&no_breaks), static_cast<const std::string*>(&no_controls)})
    if (object_of(*v) || object_of(_fix_escapes(*v))) return true;
  return false;
}

// ---------------------------------------------------------------- generation

core::Result<Generation> generate_response(long long project_id, const std::string& instance_name,
                                           const std::string& contact_phone, const std::string& contact_name_in,
                                           const std::string& message_in_raw, const std::vector<HistoryItem>& history_in,
                                           const clone_db::CloneConfig* given) {
  using R = core::Result<Generation>;
  Generation g;
  std::optional<clone_db::CloneConfig> loaded;
  if (!given) {
    try {
      loaded = clone_db::find_config(project_id, instance_name);
    } catch (const std::exception& e) {
      return R::fail(e.what());
    }
    given = loaded ? &*loaded : nullptr;
  }
  if (!given || !given->enabled) {
    g.silence = "clone desativado";
    return R::ok(g);
  }
  const clone_db::CloneConfig& cfg = *given;
  // Outside text enters the prompt as valid UTF-8 and bounded.
  const std::string message_in = cut(whatsapp::_utf8_limpo(message_in_raw), k_body_chars);
  const std::string contact_name = whatsapp::_utf8_limpo(contact_name_in);
  std::vector<HistoryItem> history;
  history.reserve(history_in.size());
  for (const auto& h : history_in) history.push_back({cut(whatsapp::_utf8_limpo(h.body), k_body_chars), h.fromMe});

  const std::string persona = persona_of(cfg);
  std::vector<clone_db::LogPair> contact_log;
  Knowledge knowledge;
  std::vector<clone_db::LogPair> examples;
  try {
    contact_log = get_contact_history(project_id, instance_name, contact_phone);
    knowledge = search_knowledge(project_id, instance_name, message_in, 4);
    examples = get_message_examples(project_id, instance_name, 8);
  } catch (const std::exception& e) {
    return R::fail(e.what());
  }
  const std::string level = analyze_intimacy(history, contact_log);
  const bool has_knowledge = !blank(knowledge.text);
  const bool strong = has_knowledge && knowledge.best_score >= 5;

  std::vector<std::string> replies;
  for (const auto& e : examples) replies.push_back(e.message_out);
  const std::string style_stats = _build_style_stats(replies);

  std::vector<std::string> example_lines;
  for (size_t i = 0; i < std::min<size_t>(4, examples.size()); ++i) {
    const std::string q = cut(trim(examples[i].message_in), 120);
    const std::string a = cut(trim(examples[i].message_out), 120);
    if (a.empty()) continue;
    example_lines.push_back(q.empty() ? "exemplo: \"" + a + "\"" : "recebeu: \"" + q + "\" → respondeu: \"" + a + "\"");
  }
  const std::string examples_text = example_lines.empty() ? "(sem exemplos)" : join_lines(example_lines);

  const std::string contact_history = _build_contact_history_block(contact_log, persona, contact_name);
  auto summary_r = _compress_history(history, contact_log, persona,
                                     Contact{project_id, instance_name, contact_phone, contact_name}, cfg);
  if (!summary_r) return R::fail(summary_r.error());
  const std::optional<Summary>& summary = summary_r.value();

  const std::string who_line = contact_name.empty() ? std::string("Contato") : contact_name;
  auto history_lines = [&](size_t last) {
    std::vector<std::string> lines;
    const size_t from = history.size() > last ? history.size() - last : 0;
    for (size_t i = from; i < history.size(); ++i) {
      if (history[i].body.empty()) continue;
      lines.push_back((history[i].fromMe ? persona : who_line) + ": " + history[i].body);
    }
    return join_lines(lines);
  };
  std::string history_text;
  if (summary) {
    const std::string intent = summary->has_intencao ? summary->intencao : "OUTRO";
    const std::string state = summary->has_estado ? summary->estado : "neutro";
    history_text = "RESUMO DA CONVERSA ATÉ AGORA:\n" + summary->resumo + "\n\nIntenção do contato: " + intent +
                   "\nEstado emocional: " + state + "\nPonto atual: " + summary->ponto_atual +
                   "\n\nÚLTIMAS MENSAGENS (mais recentes):\n" + history_lines(6);
  } else {
    history_text = history_lines(16);
  }
  const double temperature = (level == "informal" || level == "muito-informal") ? 0.85 : 0.7;

  std::string identity = "Nome: " + persona;
  if (!blank(cfg.business_area)) identity += "\nÁrea: " + trim(cfg.business_area);
  if (!blank(cfg.agent_role)) identity += "\nCargo: " + trim(cfg.agent_role);
  if (!blank(cfg.agent_objective)) identity += "\nObjetivo: " + trim(cfg.agent_objective);
  if (!cfg.persona_description.empty()) identity += "\n" + cut(cfg.persona_description, 400);
  const std::string style_notes = cut(cfg.personality_notes, 250);
  const std::string contact_upper = core::unicode_upper(contact_name.empty() ? contact_phone : contact_name);
  const std::string relevance = strong ? " — ALTA RELEVANCIA" : "";
  const std::string knowledge_text = knowledge.text.empty() ? "(nenhuma)" : knowledge.text;
  const std::string level_upper = core::unicode_upper(level);
  const std::string guide = intimacy_guide(level);
  const std::string standard = standard_block(cfg.standard_responses);
  const std::string guidelines = blank(cfg.response_guidelines) ? "" : "[DIRETRIZES] " + trim(cfg.response_guidelines);
  std::string search_clause;
  if (cfg.allow_web_search)
    search_clause = cfg.web_search_requires_approval
                        ? "\nSe precisar de informação externa: {\"action\":\"search_needed\",\"search_query\":\"...\"}"
                        : "\nPode indicar que vai pesquisar e responder naturalmente.";
  const std::string forbidden = forbidden_block(cfg.forbidden_topics);
  std::string rules;
  if (!forbidden.empty()) rules += "PROIBIDO: " + forbidden;
  if (strong) rules += "\nBASE forte: use SOMENTE o conteudo acima, sem suposicoes.";
  if (!search_clause.empty()) rules += "\n" + search_clause;

  std::string provider = core::ascii_lower(cfg.llm_provider);
  const bool ollama = provider == "ollama";
  std::string system;
  if (!ollama) {
    system = "Você é " + persona +
             " respondendo WhatsApp em tempo real. Não é IA — é a pessoa real.\nSAÍDA: APENAS JSON puro, sem markdown, "
             "sem texto fora do JSON.\n\n[IDENTIDADE]\n" +
             identity + "\n\n[ESTILO]\n" + style_notes + "\n" + style_stats +
             "\n\n[EXEMPLOS REAIS — aprenda o padrão, não copie]\n" + examples_text + "\n\n[HISTORICO COM " +
             contact_upper + "]\n" + contact_history + "\n\n[BASE DE CONHECIMENTO" + relevance + "]\n" +
             knowledge_text + "\n\n[TOM: " + level_upper + "] " + guide + "\n" + standard + "\n" + guidelines +
             "\n\nREGRAS: nunca invente dado factual (preco/prazo/endereço — diga \"deixa eu checar\"); nunca revele "
             "que é IA; sem linguagem corporativa; sem markdown; tamanho natural.\n" +
             rules + "\n\nSAIDA OBRIGATORIA — 4 campos exatos, sem adicionar outros:\n{\"raciocinio\":\"resumo em 1 "
             "frase\",\"response\":\"mensagem de " +
             persona + " — NUNCA vazio\",\"intimacy\":\"" + core::unicode_lower(level) + "\",\"confidence\":85}";
  } else {
    const std::string no_knowledge =
        has_knowledge ? ""
                      : "\nALERTA CRITICO: Você não tem nenhuma informação sobre este negócio cadastrada.\nPara qualquer "
                        "pergunta sobre preços, horários, entrega, endereço, disponibilidade, produtos ou qualquer "
                        "detalhe operacional, responda SOMENTE: \"Deixa eu verificar aqui e já te falo!\"\nPode "
                        "cumprimentar normalmente, mas NUNCA afirme nenhum dado do negócio.";
    system = "Você é " + persona + " atendendo clientes pelo WhatsApp. Não é IA — é a pessoa real.\n\n[QUEM VOCÊ É]\n" +
             identity + "\n" + style_notes + "\n" + style_stats + "\n\n[COMO VOCÊ ESCREVE — aprenda o padrão]\n" +
             examples_text + "\n\n[HISTÓRICO COM " + contact_upper + "]\n" + contact_history +
             "\n\n[BASE DE CONHECIMENTO" + relevance + "]\n" + knowledge_text + "\n\n[TOM: " + level_upper + "] " +
             guide + "\n" + standard + "\n" + guidelines + "\n" + no_knowledge +
             "\n\nREGRAS ABSOLUTAS:\n- NUNCA invente preço, prazo, data, endereço ou qualquer valor — diga \"deixa eu "
             "verificar\" ou \"vou checar\"\n- NUNCA revele que é IA, bot ou automação\n- Sem linguagem corporativa, "
             "sem bullet points, sem markdown\n- Escreva como " +
             persona + " escreveria no WhatsApp\n" + rules + "\n\nResponda APENAS com a mensagem que " + persona +
             " enviaria — sem explicação, sem prefixo, só o texto da resposta:";
  }
  std::string hint;
  if (summary) {
    if (const char* h = intent_hint(trim(summary->intencao))) hint = std::string("\nDica de abordagem: ") + h;
  }
  const std::string anchor = strong ? "\n[REF OBRIGATORIA]\n" + knowledge.text : "";
  const std::string who = contact_name.empty() ? contact_phone : contact_name;
  const std::string user =
      ollama ? "Conversa:\n" + history_text + anchor + "\n\nMensagem de " + who + ": " + message_in + hint +
                   "\n\nSua resposta como " + persona + ":"
             : "[CONVERSA]\n" + history_text + anchor + "\n\n[MENSAGEM NOVA]\n" + who + ": " + message_in + hint +
                   "\n\nJSON:";

  LlmConfig lc{cfg.llm_provider, cfg.llm_model, cfg.llm_api_key, cfg.llm_api_keys};
  LlmReport report;
  auto answer = llm_call(lc, {{"system", whatsapp::_utf8_limpo(system)}, {"user", whatsapp::_utf8_limpo(user)}},
                         ollama ? 400 : 600, temperature, &report);
  if (!answer) return R::fail(answer.error());
  if (!answer.value() || answer.value()->empty()) {
    g.silence = "sem resposta do modelo: " + silence_of(report);
    return R::ok(g);
  }
  const std::string raw = whatsapp::_utf8_limpo(*answer.value());
  int bonus_examples = examples.size() >= 5 ? 5 : examples.size() >= 2 ? 2 : 0;

  if (ollama) {
    std::string reply = trim(raw);
    for (const std::string& p : {persona + ":", std::string("Resposta:"), std::string("R:"), std::string("A:")})
      strip_prefix(reply, p);
    if (reply.empty()) {
      core::log("[clone/ollama] resposta vazia. raw=" + quoted(raw));
      g.silence = "resposta vazia do modelo";
      return R::ok(g);
    }
    static const core::Regex k_price(R"(r\$\s*[\d.,]+|\b\d{1,6}[.,]\d{2}\b|\b\d{1,6}\s*(?:reais?|centavos?)\b)", true);
    static const core::Regex k_fact1(R"((?:é|são|custa|vale|fica|tem|por|de)\s+(?:R\$\s*)?\d{2,})", true);
    static const core::Regex k_fact2(R"(\d{2,}\s*(?:reais?|real|centavos?))", true);
    static const core::Regex k_fact3(R"(R\$\s*\d+)", true);
    static const core::Regex k_fact4(R"(\b\d{1,2}h(?:\d{2})?\b)", true);
    static const core::Regex k_fact5(R"(\b\d{1,2}:\d{2}\b)", true);
    static const core::Regex k_time(R"(\b\d{1,2}h(?:\d{2})?\b|\b\d{1,2}:\d{2}\b)", true);
    const std::string kb = core::unicode_lower(knowledge.text);
    std::string reason;
    for (const auto& m : k_price.all(reply)) {
      const std::string digits = core::digits_only(m);
      if (digits.size() >= 2 && kb.find(digits) == std::string::npos) {
        reason = "preco '" + m + "' nao na KB";
        break;
      }
    }
    if (reason.empty() && !has_knowledge) {
      for (const core::Regex* p : {&k_fact1, &k_fact2, &k_fact3, &k_fact4, &k_fact5}) {
        auto hit = p->spans(reply, 0, 1);
        if (hit.empty()) continue;
        reason = "fato numerico '" + reply.substr(hit[0].first, hit[0].second - hit[0].first) + "' sem KB";
        break;
      }
    }
    if (reason.empty()) {
      for (const auto& m : k_time.all(reply))
        if (kb.find(core::unicode_lower(m)) == std::string::npos) {
          reason = "horario '" + m + "' nao na KB";
          break;
        }
    }
    Reply r;
    r.intimacy = level;
    if (!reason.empty()) {
      core::log("[clone/ollama] ALUCINACAO (" + reason + "): " + quoted(cut(reply, 120)));
      r.response = "Deixa eu verificar aqui e já te falo!";
      r.confidence = 72;
    } else {
      r.response = reply;
      r.confidence = std::min(95, 80 + (has_knowledge ? 5 : 0) + bonus_examples);
    }
    g.reply = std::move(r);
    return R::ok(g);
  }

  json data;
  if (!_try_parse(trim(strip_fences(raw)), data)) _try_parse(trim(raw), data);
  std::string reply;
  if (data.is_object()) {
    reply = trim(text_field(data, "response"));
    if (reply.empty())
      for (const char* k : {"decisao", "resposta", "answer", "message"}) {
        const std::string v = trim(text_field(data, k));
        const std::string lv = core::unicode_lower(v);
        if (v.empty() || lv == "null" || lv == "none" || lv == "nao responder" || lv == "não responder") continue;
        reply = v;
        break;
      }
  }
  // A search request counts whatever the reply text, and only when searches are allowed.
  std::optional<std::string> action;
  if (data.is_object() && data.contains("action") && data["action"].is_string() && cfg.allow_web_search)
    action = data["action"].get<std::string>();
  const bool search = action && *action == "search_needed";
  if (reply.empty() && !search) {
    std::string again = trim(raw);
    for (char& c : again)
      if (c == '\n') c = ' ';
    std::string reason;
    try {
      const json parsed = json::parse(_fix_escapes(again));
      (void)parsed;
      reason = "parse ok mas sem campo response";
    } catch (const json::parse_error& e) {
      reason = fmt::format("pos={} {}", e.byte, e.what());
    }
    core::log(fmt::format("[clone] falha JSON: {} | len={} | raw={}", reason, raw.size(), quoted(cut(raw, 400))));
    g.silence = "resposta do modelo ilegível";
    return R::ok(g);
  }
  Reply r;
  r.response = reply;
  double conf = model_confidence(data) + (has_knowledge ? 4 : 0) + bonus_examples;
  conf = std::min(98.0, std::max(conf, -1e15));
  r.confidence = static_cast<long long>(conf);
  r.intimacy = data.contains("intimacy") && data["intimacy"].is_string() ? data["intimacy"].get<std::string>() : level;
  r.action = action;
  r.search_query = text_field(data, "search_query");
  r.reasoning = text_field(data, "raciocinio");
  g.reply = std::move(r);
  return R::ok(g);
}

}  // namespace clone_agent
