// The one door of the AI clone to the model providers: picks the configured provider,
// tries the configured keys in order and keeps keys that hit a rate limit aside for an
// hour, for the whole process.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace clone_agent {

// What the gateway reads of a clone configuration; the callers copy it from the record.
struct LlmConfig {
  std::string provider;       // empty: "openai"; compared in lower case
  std::string model;          // empty: the provider's default model
  std::string api_key;        // tried first, exactly as stored
  std::string api_keys_json;  // extra keys: a JSON array of texts, may be empty
};

struct LlmMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};

// The model's text (possibly empty: callers treat it as no answer) or nothing. The call
// fails (the error is Portuguese text for the caller's own report) when the provider
// could not be reached or answered success in a shape we cannot read; an HTTP error is
// logged and gives nothing instead. Never throws; safe from any thread.
using LlmAnswer = core::Result<std::optional<std::string>>;

LlmAnswer llm_call(const LlmConfig& cfg, const std::vector<LlmMessage>& messages, int max_tokens = 600,
                   double temperature = 0.75);

// The keys to try, in order: the primary one, then the extra ones, without empty entries
// or repeats.
std::vector<std::string> _get_keys(const LlmConfig& cfg);
// Cool-down of keys the provider answered 429 for: one hour, shared by the process.
bool _is_rate_limited(const std::string& key);
void _mark_rate_limited(const std::string& key);

// Ollama's time-out (180 s); tests shorten it.
void _set_ollama_timeout_ms_for_tests(long ms);

}  // namespace clone_agent
