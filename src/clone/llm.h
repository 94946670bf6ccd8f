// The one door of the AI clone to the model providers: picks the configured provider,
// tries the configured keys in order and keeps keys that hit a rate limit aside for an
// hour, for the whole process.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/chat.h"
#include "core/result.h"

namespace clone_agent {

// What the gateway reads of a clone configuration; the callers copy it from the record.
struct LlmConfig {
  std::string provider;       // empty: "openai"; compared in lower case
  std::string model;          // empty: the provider's default model
  std::string api_key;        // tried first, exactly as stored
  std::string api_keys_json;  // extra keys: a JSON array of texts, may be empty
};

// The chat message of core/chat.h, which the channel's hand-offs carry too.
using LlmMessage = core::ChatMessage;

// The model's text (possibly empty: callers treat it as no answer) or nothing. The call
// fails (the error is Portuguese text for the caller's own report) when the provider
// could not be reached or answered success in a shape we cannot read; an HTTP error is
// logged and gives nothing instead. Never throws; safe from any thread.
using LlmAnswer = core::Result<std::optional<std::string>>;

// How a call ended, for a caller that explains it to a person (the settings page's
// test). It never holds a key: only the last six characters of the one concerned.
struct LlmReport {
  enum class Ending {
    answered,          // text came back (possibly empty)
    no_keys,           // a keyed provider without any key: nothing was sent
    unknown_provider,  // the provider names no provider of the gateway
    cooling_down,      // every key was skipped, in cool-down after an earlier 429
    rate_limited,      // the last key tried answered 429 (and is now in cool-down)
    http_error,        // the provider answered another error status
    no_text,           // a success without the text where it should be
    timed_out,         // no answer within the time-out
    unreachable,       // no connection to the provider
    unreadable,        // a success in a shape that cannot be read
  };
  Ending ending = Ending::answered;
  int status = 0;        // the provider's HTTP status, when one came
  std::string key_tail;  // the key concerned, its last six characters only; empty for a key
                         // shorter than 12 characters
  std::string detail;    // the provider's error body, cut and without the key
};

LlmAnswer llm_call(const LlmConfig& cfg, const std::vector<LlmMessage>& messages, int max_tokens = 600,
                   double temperature = 0.75, LlmReport* report = nullptr);

// The keys to try, in order: the primary one, then the extra ones, without empty entries
// or repeats.
std::vector<std::string> _get_keys(const LlmConfig& cfg);
// Cool-down of keys the provider answered 429 for: one hour, shared by the process.
bool _is_rate_limited(const std::string& key);
void _mark_rate_limited(const std::string& key);

// Ollama's time-out (180 s) and the hosted providers' (30 s); tests shorten them.
void _set_ollama_timeout_ms_for_tests(long ms);
void _set_hosted_timeout_ms_for_tests(long ms);

}  // namespace clone_agent
