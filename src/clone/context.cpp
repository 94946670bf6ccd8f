#include "clone/context.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "clone/llm.h"
#include "core/crypto.h"
#include "core/regex.h"
#include "core/text.h"
#include "store/schema.h"

namespace clone_agent {

using nlohmann::json;

namespace {

// The longest a contact's message may be in a prompt: a 60,000-character message would
// make every reply costly or refused.
constexpr size_t k_body_chars = 2000;

const std::unordered_set<std::string>& stop_words() {
  static const std::unordered_set<std::string> s{
      "não", "você", "a",   "e",   "o",   "ao",  "da",  "de",  "do",  "em",   "eu",   "me",
      "na",  "no",   "ou",  "se",  "te",  "um",  "aos", "com", "das", "dos",  "ela",  "ele",
      "mas", "nas",  "nos", "por", "que", "uma", "como", "eles", "esse", "este", "isso", "para"};
  return s;
}

constexpr const char* k_question_markers[] = {"qual", "como", "o que", "quando", "onde", "quanto", "quem",
                                              "?",    "tem",  "existe", "posso", "pode", "aceita", "funciona"};

constexpr const char* k_very_informal[] = {"mano",  "cara",    "brother", "amiga", "irmão",    "irmã",
                                           "beijo", "abraço",  "saudade", "crush", "te amo",   "viu mano",
                                           "hahaha", "kkkkk",  "kkk",     "rsrsrs"};
constexpr const char* k_informal[] = {"vc",  "pq",    "blz",   "tmb",    "tb",       "mt",       "né",
                                      "tá bom", "tá ótimo", "tá certo", "opa", "valeu", "show", "top",
                                      "beleza", "tudo bem", "tudo bom", "até mais", "falou"};
constexpr const char* k_semi_formal[] = {"bom dia",   "boa tarde", "boa noite", "obrigado",       "obrigada",
                                         "por favor", "poderia",   "agradeço",  "prezado",        "atenciosamente",
                                         "senhor",    "senhora",   "solicito",  "gostaria"};

constexpr const char* k_media_labels[] = {"📷 Imagem", "🎥 Vídeo", "🎵 Áudio", "📄 Documento", "😊 Figurinha", "🎞️ GIF"};

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// The code points of valid UTF-8 (an invalid byte counts as one character of its own).
std::vector<char32_t> code_points(const std::string& s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    bool ok = true;
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok) {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

size_t char_count(const std::string& s) { return code_points(s).size(); }

bool has_emoji(const std::string& s) {
  for (char32_t cp : code_points(s))
    if ((cp >= 0x1F300 && cp <= 0x1FFFF) || (cp >= 0x2600 && cp <= 0x27FF) || (cp >= 0xFE00 && cp <= 0xFEFF))
      return true;
  return false;
}

std::string cut(const std::string& s, size_t chars) { return core::utf8_truncate(s, chars); }

// ---------------------------------------------------------------- summary cache

constexpr size_t k_hist_cache_max = 400;
constexpr size_t k_hist_cache_evict = 80;

struct HistCache {
  std::mutex mu;  // _HIST_LOCK
  std::unordered_map<std::string, Summary> map;
  std::deque<std::string> order;  // insertion order
};
HistCache& hist_cache() {
  static auto* c = new HistCache();
  return *c;
}

std::string json_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string persona_of(const clone_db::CloneConfig& cfg) {
  return cfg.persona_name.empty() ? std::string("Responsável") : cfg.persona_name;
}

// ---------------------------------------------------------------- knowledge

namespace {

// The items of one number with their title and content lower-cased once.
struct LoweredKnowledge {
  std::vector<clone_db::KnowledgeItem> items;
  std::vector<std::string> titles, contents;
};

void lower_all(LoweredKnowledge& k) {
  k.titles.reserve(k.items.size());
  k.contents.reserve(k.items.size());
  for (const auto& item : k.items) {
    k.titles.push_back(core::unicode_lower(item.title));
    k.contents.push_back(core::unicode_lower(item.content));
  }
}

Knowledge rank(const LoweredKnowledge& k, const std::string& query, int limit) {
  Knowledge out;
  const auto& items = k.items;
  if (items.empty()) return out;
  static const core::Regex k_not_word(R"([^\w\s])");
  static const core::Regex k_word(R"(\S+)");
  const std::string lower = core::unicode_lower(query);
  const std::string cleaned = k_not_word.replace(lower, "");
  std::vector<std::string> words;
  std::unordered_set<std::string> seen;
  for (auto& w : k_word.all(cleaned)) {
    if (char_count(w) < 3 || stop_words().count(w) || !seen.insert(w).second) continue;
    words.push_back(w);
  }
  std::vector<std::string> phrases;
  for (size_t i = 0; i + 1 < words.size(); ++i) phrases.push_back(words[i] + " " + words[i + 1]);
  bool question = false;
  for (const char* m : k_question_markers) question = question || contains(lower, m);

  std::vector<std::pair<int, size_t>> scored;  // (score, load order)
  scored.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& title = k.titles[i];
    const std::string& content = k.contents[i];
    int score = 0;
    for (const auto& w : words) {
      if (contains(title, w)) score += 3;
      if (contains(content, w)) score += 1;
    }
    for (const auto& p : phrases)
      if (contains(content, p)) score += 4;
    if (question && items[i].content_type == "faq") score += 3;
    scored.emplace_back(score, i);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });

  std::vector<std::pair<int, size_t>> chosen;
  const size_t top = std::min(scored.size(), static_cast<size_t>(std::max(limit, 0)));
  for (size_t i = 0; i < top; ++i)
    if (scored[i].first > 0) chosen.push_back(scored[i]);
  if (chosen.empty()) {
    // Nothing matches: the two most recently updated items, best score 0.
    for (size_t i = 0; i < std::min<size_t>(2, items.size()); ++i) chosen.emplace_back(0, i);
  }
  std::string text;
  for (size_t i = 0; i < chosen.size(); ++i) {
    const auto& item = items[chosen[i].second];
    if (i) text += "\n\n---\n\n";
    text += "**" + item.title + "**\n" + cut(item.content, 900);
  }
  out.text = std::move(text);
  out.best_score = chosen.front().first;
  return out;
}

// Each number's knowledge, lower-cased once: scoring a message reads every item, and
// lower-casing 1,000 items of 2,000 characters for each message was most of a reply's
// own cost. An entry holds while the number's items keep their count and newest id and
// knowledge_changed was not called for the project (edits in place).
struct KnowledgeCache {
  std::mutex mu;
  struct Entry {
    std::pair<long long, long long> stamp;
    unsigned long long generation = 0;
    std::shared_ptr<const LoweredKnowledge> knowledge;
  };
  // By database file, project and number: a test, or a tool, may open another file.
  std::map<std::tuple<std::string, long long, std::string>, Entry> entries;
  std::unordered_map<long long, unsigned long long> generations;  // per project
};
KnowledgeCache& knowledge_cache() {
  static auto* c = new KnowledgeCache();
  return *c;
}
// Enough for every number of a large installation; past it the cache starts over.
constexpr size_t k_knowledge_cache_max = 256;

std::shared_ptr<const LoweredKnowledge> cached_knowledge(long long project_id, const std::string& instance) {
  auto& cache = knowledge_cache();
  const auto key = std::make_tuple(store::db_path(), project_id, instance);
  const auto stamp = clone_db::knowledge_stamp(project_id, instance);
  unsigned long long generation = 0;
  {
    std::lock_guard<std::mutex> lock(cache.mu);
    generation = cache.generations[project_id];
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && it->second.stamp == stamp && it->second.generation == generation)
      return it->second.knowledge;
  }
  // Loaded and lowered outside the lock: another number's reply need not wait for it.
  auto fresh = std::make_shared<LoweredKnowledge>();
  fresh->items = clone_db::knowledge_items(project_id, instance);
  lower_all(*fresh);
  std::lock_guard<std::mutex> lock(cache.mu);
  // A change that came while this was read leaves it unkept, to be read again next time.
  if (cache.generations[project_id] == generation) {
    if (cache.entries.size() >= k_knowledge_cache_max && !cache.entries.count(key)) cache.entries.clear();
    cache.entries[key] = {stamp, generation, fresh};
  }
  return fresh;
}

}  // namespace

Knowledge rank_knowledge(const std::vector<clone_db::KnowledgeItem>& items, const std::string& query, int limit) {
  LoweredKnowledge k;
  k.items = items;
  lower_all(k);
  return rank(k, query, limit);
}

Knowledge search_knowledge(long long project_id, const std::string& instance_name, const std::string& query, int limit) {
  return rank(*cached_knowledge(project_id, instance_name), query, limit);
}

void knowledge_changed(long long project_id) {
  auto& cache = knowledge_cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  ++cache.generations[project_id];
  for (auto it = cache.entries.begin(); it != cache.entries.end();)
    it = std::get<1>(it->first) == project_id ? cache.entries.erase(it) : std::next(it);
}

// ---------------------------------------------------------------- log and examples

std::vector<clone_db::LogPair> get_contact_history(long long project_id, const std::string& instance_name,
                                                   const std::string& contact_phone, int limit) {
  return clone_db::contact_log(project_id, instance_name, contact_phone, limit);
}

bool is_media_label(const std::string& text) {
  const std::string t = core::trim(text);
  for (const char* l : k_media_labels)
    if (t == l) return true;
  return false;
}

std::vector<clone_db::LogPair> get_message_examples(long long project_id, const std::string& instance_name, int limit) {
  std::vector<clone_db::LogPair> out;
  if (limit <= 0) return out;
  // A few more rows than needed, since a bare media label is not the operator's writing.
  auto keep = [&](std::vector<clone_db::LogPair> rows, size_t most) {
    size_t taken = 0;
    for (auto& r : rows) {
      if (taken >= most) break;
      if (is_media_label(r.message_out)) continue;
      out.push_back(std::move(r));
      ++taken;
    }
  };
  const int corrected = limit / 2 + 2;
  keep(clone_db::corrected_pairs(project_id, instance_name, corrected * 3), static_cast<size_t>(corrected));
  keep(clone_db::human_pairs(project_id, instance_name, limit * 3), static_cast<size_t>(limit));
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

// ---------------------------------------------------------------- intimacy and style

std::string analyze_intimacy(const std::vector<HistoryItem>& history, const std::vector<clone_db::LogPair>& contact_log) {
  std::vector<std::string> out_texts, in_texts;
  for (const auto& h : history) (h.fromMe ? out_texts : in_texts).push_back(h.body);
  for (const auto& r : contact_log) out_texts.push_back(r.message_out);
  for (const auto& r : contact_log) in_texts.push_back(r.message_in);
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) s += ' ';
      s += v[i];
    }
    return core::unicode_lower(s);
  };
  const std::string out = join(out_texts), in = join(in_texts);
  const std::string all = core::trim(out + " " + out + " " + in);
  if (all.empty()) return "formal";
  for (const char* s : k_very_informal)
    if (contains(all, s)) return "muito-informal";
  int informal = 0;
  for (const char* s : k_informal)
    if (contains(all, s)) ++informal;
  if (informal >= 2) return "informal";
  for (const char* s : k_semi_formal)
    if (contains(all, s)) return "semi-formal";
  if (informal == 1) return "semi-formal";
  return "formal";
}

std::string _build_style_stats(const std::vector<std::string>& all_replies) {
  std::vector<std::string> replies;
  for (const auto& r : all_replies)
    if (!r.empty()) replies.push_back(r);
  if (replies.empty()) return "";
  const double n = static_cast<double>(replies.size());
  double total_chars = 0, emoji = 0, lower_only = 0, unpunctuated = 0;
  std::string joined;
  for (const auto& r : replies) {
    total_chars += static_cast<double>(char_count(r));
    if (has_emoji(r)) emoji += 1;
    if (core::unicode_lower(r) == r) lower_only += 1;
    if (r.find_first_of(".!?") == std::string::npos) unpunctuated += 1;
    if (!joined.empty()) joined += ' ';
    joined += r;
  }
  joined = core::unicode_lower(joined);
  static const core::Regex k_ks("k{2,}");
  static const core::Regex k_rs("(?:rs){2,}");
  const size_t ks = k_ks.spans(joined).size();
  const size_t rs = k_rs.spans(joined).size();
  const double avg = total_chars / n;
  std::vector<std::string> lines;
  if (avg <= 30) lines.push_back("respostas muito curtas (média ≤30 chars) — frases de 1 a 5 palavras são normais");
  else if (avg <= 70) lines.push_back(fmt::format("respostas curtas (média ~{} chars)", static_cast<long long>(avg)));
  else lines.push_back(fmt::format("respostas médias (~{} chars por mensagem)", static_cast<long long>(avg)));
  const double share = emoji / n;
  if (share >= 0.5) lines.push_back("usa emojis com frequência (>50% das mensagens)");
  else if (share >= 0.2) lines.push_back("usa emojis ocasionalmente");
  else lines.push_back("raramente usa emojis");
  if (ks > 3) lines.push_back("ri com 'kkk' (não 'haha' ou 'rs')");
  else if (rs > 3) lines.push_back("ri com 'rsrs'");
  if (lower_only / n > 0.7) lines.push_back("escreve quase sempre em minúsculas, sem maiúsculas");
  if (unpunctuated / n > 0.6)
    lines.push_back("raramente usa pontuação final (sem ponto, vírgula ou exclamação no fim)");
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += "• " + lines[i];
  }
  return out;
}

std::string _build_contact_history_block(const std::vector<clone_db::LogPair>& contact_log, const std::string& persona,
                                         const std::string& contact_name, int limit) {
  const size_t n = std::min(contact_log.size(), static_cast<size_t>(std::max(limit, 0)));
  if (n == 0) return "(primeira conversa com este contato)";
  const std::string contact = contact_name.empty() ? std::string("Contato") : contact_name;
  std::vector<std::string> lines;
  for (size_t i = n; i-- > 0;) {
    const auto& r = contact_log[i];
    if (!r.message_in.empty()) lines.push_back(contact + ": " + cut(r.message_in, k_body_chars));
    lines.push_back(persona + ": " + cut(r.message_out, k_body_chars));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// ---------------------------------------------------------------- summary

std::string strip_fences(const std::string& text) {
  static const core::Regex k_fence(R"(\s*```(?:json)?\s*)");
  return k_fence.replace(text, "");
}

core::Result<std::optional<Summary>> _compress_history(const std::vector<HistoryItem>& history,
                                                       const std::vector<clone_db::LogPair>& contact_log,
                                                       const std::string& persona, const Contact& contact,
                                                       const clone_db::CloneConfig& cfg) {
  using R = core::Result<std::optional<Summary>>;
  std::vector<HistoryItem> all;
  const size_t from_log = std::min<size_t>(10, contact_log.size());
  for (size_t i = from_log; i-- > 0;) {
    const auto& r = contact_log[i];
    if (!r.message_in.empty()) all.push_back({r.message_in, false});
    if (!r.message_out.empty()) all.push_back({r.message_out, true});
  }
  for (const auto& h : history) all.push_back(h);
  all.erase(std::remove_if(all.begin(), all.end(), [](const HistoryItem& h) { return core::trim(h.body).empty(); }),
            all.end());
  if (all.size() <= 5) return R::ok(std::nullopt);
  const size_t first = all.size() > 20 ? all.size() - 20 : 0;

  std::string fingerprint;
  for (size_t i = first; i < all.size(); ++i) {
    if (i > first) fingerprint += '|';
    fingerprint += std::string(all[i].fromMe ? "1" : "0") + ":" + cut(all[i].body, 60);
  }
  // The project, number and phone keep two same-named contacts apart, across companies too.
  const std::string key = core::md5_hex(fmt::format("{}:{}:{}:{}:{}:{}", contact.project_id, contact.instance,
                                                    contact.phone, persona, contact.name, fingerprint));
  {
    HistCache& c = hist_cache();
    std::lock_guard<std::mutex> lock(c.mu);
    auto it = c.map.find(key);
    if (it != c.map.end()) return R::ok(it->second);
  }

  const std::string who = contact.name.empty() ? std::string("Contato") : contact.name;
  std::string transcript;
  for (size_t i = first; i < all.size(); ++i) {
    if (i > first) transcript += '\n';
    transcript += (all[i].fromMe ? persona : who) + ": " + core::trim(cut(all[i].body, k_body_chars));
  }
  const std::string prompt =
      "Analise esta conversa WhatsApp e retorne um resumo contextual compacto.\n\nConversa:\n" + transcript +
      "\n\nRetorne APENAS JSON (sem markdown):\n{\"resumo\":\"2-3 linhas: o que o contato quer/precisa e o que já foi "
      "discutido\",\"intencao\":\"DUVIDA_COMERCIAL|OBJECAO_PRECO|SAUDACAO|URGENCIA|RECLAMACAO|INTERESSE|OUTRO\","
      "\"estado\":\"ansioso|curioso|impaciente|satisfeito|frustrado|neutro\",\"ponto_atual\":\"uma frase: onde a "
      "conversa está agora e o próximo passo natural\"}";
  LlmConfig lc{cfg.llm_provider, cfg.llm_model, cfg.llm_api_key, cfg.llm_api_keys};
  auto answer = llm_call(lc, {{"user", prompt}}, 220, 0.3);
  if (!answer) return R::fail(answer.error());
  if (!answer.value() || answer.value()->empty()) return R::ok(std::nullopt);

  const std::string text = core::trim(strip_fences(*answer.value()));
  const size_t open = text.find('{'), close = text.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return R::ok(std::nullopt);
  json data = json::parse(text.substr(open, close - open + 1), nullptr, false);
  if (!data.is_object()) return R::ok(std::nullopt);
  Summary s;
  s.resumo = json_text(data.value("resumo", json()));
  if (data.contains("intencao")) {
    const json& v = data["intencao"];
    s.has_intencao = !v.is_null() && !(v.is_array() && v.empty());
    s.intencao = v.is_array() ? (v.empty() ? "" : json_text(v[0])) : json_text(v);
  }
  if (data.contains("estado") && !data["estado"].is_null()) {
    s.has_estado = true;
    s.estado = json_text(data["estado"]);
  }
  s.ponto_atual = json_text(data.value("ponto_atual", json()));
  {
    HistCache& c = hist_cache();
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.map.insert_or_assign(key, s).second) c.order.push_back(key);
    if (c.map.size() > k_hist_cache_max)
      for (size_t i = 0; i < k_hist_cache_evict && !c.order.empty(); ++i) {
        c.map.erase(c.order.front());
        c.order.pop_front();
      }
  }
  return R::ok(s);
}

size_t _hist_cache_size() {
  HistCache& c = hist_cache();
  std::lock_guard<std::mutex> lock(c.mu);
  return c.map.size();
}

void _hist_cache_clear() {
  HistCache& c = hist_cache();
  std::lock_guard<std::mutex> lock(c.mu);
  c.map.clear();
  c.order.clear();
}

}  // namespace clone_agent
