// What a clone reply is written from: the knowledge items that match the message, the
// exchanges with the contact, the operator's real replies and how they write, how close
// the relationship is, and a model-written summary of longer conversations (cached).
// Lower-casing and letter classes are Unicode; every cut counts characters.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "store/clone.h"

namespace clone_agent {

// One message of the live history, oldest first.
struct HistoryItem {
  std::string body;
  bool fromMe = false;  // sent by the operator's number
};

// The persona's name, or "Responsável".
std::string persona_of(const clone_db::CloneConfig& cfg);

// The best `limit` knowledge items for the query, rendered, and the first one's score.
struct Knowledge {
  std::string text;
  int best_score = 0;
};
Knowledge search_knowledge(long long project_id, const std::string& instance_name, const std::string& query,
                           int limit = 4);
// The project's knowledge was written (an item added, edited or removed): the next reply of
// each of its numbers reads it again. Writes of knowledge call it.
void knowledge_changed(long long project_id);
// The same over items already loaded (most recently updated first).
Knowledge rank_knowledge(const std::vector<clone_db::KnowledgeItem>& items, const std::string& query, int limit = 4);

std::vector<clone_db::LogPair> get_contact_history(long long project_id, const std::string& instance_name,
                                                   const std::string& contact_phone, int limit = 40);
// Corrections first, then the operator's replies; bare media labels are not writing.
std::vector<clone_db::LogPair> get_message_examples(long long project_id, const std::string& instance_name,
                                                    int limit = 8);

// "formal", "semi-formal", "informal" or "muito-informal".
std::string analyze_intimacy(const std::vector<HistoryItem>& history, const std::vector<clone_db::LogPair>& contact_log);

std::string _build_style_stats(const std::vector<std::string>& replies);
std::string _build_contact_history_block(const std::vector<clone_db::LogPair>& contact_log, const std::string& persona,
                                         const std::string& contact_name, int limit = 6);

// The model's summary of the conversation: resumo, intencao (first element of a list),
// estado, ponto_atual, each as text (missing: empty).
struct Summary {
  std::string resumo, intencao, estado, ponto_atual;
  bool has_intencao = false, has_estado = false;
};
// Who the conversation is with, for the summary cache: two contacts never share one.
struct Contact {
  long long project_id = 0;
  std::string instance, phone, name;
};
// None for five messages or fewer, or when the model gives nothing readable. Transport
// failures of the model call reach the caller as an error.
core::Result<std::optional<Summary>> _compress_history(const std::vector<HistoryItem>& history,
                                                       const std::vector<clone_db::LogPair>& contact_log,
                                                       const std::string& persona, const Contact& contact,
                                                       const clone_db::CloneConfig& cfg);
size_t _hist_cache_size();
void _hist_cache_clear();

// ---------------------------------------------------------------- shared text helpers

// The text with code fences (``` with an optional "json" and the blanks around) removed.
std::string strip_fences(const std::string& text);
// Whether the text is only a media label as inbound writes it ("🎵 Áudio", "📷 Imagem"…).
bool is_media_label(const std::string& text);

}  // namespace clone_agent
