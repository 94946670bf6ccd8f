/*
 * Turns a list of chat messages into an HTTP request for the configured provider, and the reply
 * into text, nothing or an error. llm_call picks the provider and walks the keys; call_one hands a
 * key to a provider function, which builds the JSON body, sends it through post_json and
 * classifies the response as an Outcome. to_answer then converts that Outcome into the caller's
 * LlmAnswer and optional LlmReport. A 429 puts the key in cool-down and moves on to the next; any
 * other outcome ends the walk. Time-outs and cool-downs are shared by the whole process.
 */
#include "clone/llm.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/clock.h"
#include "core/http.h"
#include "core/log.h"
#include "core/secrets.h"
#include "core/service.h"
#include "core/text.h"

namespace clone_agent {
namespace {

using nlohmann::json;

constexpr double k_cooldown_seconds = 3600;
constexpr long k_connect_timeout_ms = 10000;
constexpr size_t k_log_body_chars = 200;
constexpr int k_gemini_attempts = 3;
// A model's answer is a few kilobytes; anything far larger is refused, not held.
constexpr size_t k_max_answer_bytes = 8 * 1024 * 1024;

// Atomic because the setters may run while other threads are reading the values for their
// requests.
std::atomic<long> g_ollama_timeout_ms{180000};
std::atomic<long> g_hosted_timeout_ms{30000};

// Key text → moment (seconds since the epoch) it went into cool-down.
std::mutex g_rl_lock;
// Hands out the map without locking, so callers must hold g_rl_lock for as long as they use the
// reference or an iterator into it.
std::map<std::string, double>& rate_limited() {
  // Never destroyed: a generation thread may still look a key up while the process exits.
  static auto* m = new std::map<std::string, double>();
  return *m;
}

double now_seconds() {
  return std::chrono::duration<double>(core::now().time_since_epoch()).count();
}

using core::key_tail;
using Ending = LlmReport::Ending;

// The internal result of one provider call. kind decides what the caller gets, while ending,
// status and detail feed only the report. The factories below fill the members by position, so
// reordering the fields means changing them too.
struct Outcome {
  enum class Kind { text, nothing, rate_limited, failure };
  Kind kind = Kind::nothing;
  std::string value;  // the text, or the reason of the failure
  Ending ending = Ending::answered;
  int status = 0;
  std::string detail;  // an error body, already cut and redacted

  static Outcome got(std::string t) { return {Kind::text, std::move(t), Ending::answered, 0, {}}; }
  // detail is copied unchanged into the report, so the text passed here must already have the key
  // removed.
  static Outcome none(Ending why, int status = 0, std::string detail = {}) {
    return {Kind::nothing, {}, why, status, std::move(detail)};
  }
  static Outcome limited() { return {Kind::rate_limited, {}, Ending::rate_limited, 429, {}}; }
  static Outcome fail(std::string reason, Ending why) { return {Kind::failure, std::move(reason), why, 0, {}}; }
};

std::string url_escape(const std::string& s) {
  // curl allocates the result, so it is copied into a std::string and released with curl_free. As
  // an example, "a b&c" becomes "a%20b%26c". If curl returns null, the text goes back unescaped.
  char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
  if (!e) return s;
  std::string out(e);
  curl_free(e);
  return out;
}

// An answer body fit for a log line or a message: cut short, and without the key (nor its
// form inside an address) should the provider echo it.
std::string body_excerpt(const std::string& body, const std::string& key) {
  // Ollama calls have no key, so there is nothing to remove from the body.
  if (key.empty()) return core::excerpt(body, {}, k_log_body_chars);
  return core::excerpt(body, {key, url_escape(key)}, k_log_body_chars);
}

// An HTTP error ends as "nothing" rather than as a failure: the caller's LlmAnswer is ok but
// empty, and the status and excerpt survive only in the log and the report.
Outcome http_error(const std::string& tag, const core::http::Response& res, const std::string& key) {
  std::string body = body_excerpt(res.body, key);
  core::log("[clone/" + tag + "] erro " + std::to_string(res.status) + ": " + body);
  return Outcome::none(Ending::http_error, static_cast<int>(res.status), std::move(body));
}

// The response carries its error as text, not as a curl code, so the test compares wording. It
// holds only while the HTTP layer passes curl's own message on unchanged; otherwise a time-out
// would be reported as unreachable.
bool timed_out(const core::http::Response& res) { return res.error == curl_easy_strerror(CURLE_OPERATION_TIMEDOUT); }

// The transport failure in the words of the people who read it; never the address.
std::string transport_reason(const std::string& error) {
  struct Known {
    CURLcode code;
    const char* reason;
  };
  // Matched by asking curl for each code's message at run time, so a curl release that rewords its
  // messages does not break the lookup.
  static const Known known[] = {
      {CURLE_OPERATION_TIMEDOUT, "o tempo de espera acabou sem resposta"},
      {CURLE_COULDNT_CONNECT, "a conexão foi recusada"},
      {CURLE_COULDNT_RESOLVE_HOST, "o endereço do serviço não foi encontrado"},
      {CURLE_COULDNT_RESOLVE_PROXY, "o endereço do proxy não foi encontrado"},
      {CURLE_PARTIAL_FILE, "a resposta veio interrompida"},
      {CURLE_GOT_NOTHING, "a resposta veio vazia"},
      {CURLE_RECV_ERROR, "a resposta veio interrompida"},
      {CURLE_SEND_ERROR, "o envio foi interrompido"},
      {CURLE_SSL_CONNECT_ERROR, "a conexão segura (TLS) falhou"},
      {CURLE_PEER_FAILED_VERIFICATION, "o certificado do serviço não foi aceito"},
      {CURLE_URL_MALFORMAT, "o endereço configurado para o serviço é inválido"},
      {CURLE_UNSUPPORTED_PROTOCOL, "o endereço configurado para o serviço é inválido"},
  };
  for (const auto& k : known)
    if (error == curl_easy_strerror(k.code)) return k.reason;
  return error;  // already ours ("resposta grande demais", …) or rare: curl's words name no address
}

// Produces a failure, so the caller receives an error text such as "Não foi possível contatar
// OpenAI: a conexão foi recusada." A time-out takes the same path and differs only in the report's
// ending.
Outcome unreachable(const std::string& service, const core::http::Response& res) {
  return Outcome::fail("Não foi possível contatar " + service + ": " + transport_reason(res.error) + ".",
                       timed_out(res) ? Ending::timed_out : Ending::unreachable);
}

Outcome unreadable(const std::string& service) {
  return Outcome::fail("Resposta inesperada de " + service + ".", Ending::unreadable);
}

// Anthropic takes the system text in a field of its own, so its caller passes false to keep those
// messages out of the list.
json messages_json(const std::vector<LlmMessage>& messages, bool with_system) {
  json out = json::array();
  for (const auto& m : messages) {
    if (!with_system && m.role == "system") continue;
    out.push_back({{"role", m.role}, {"content", m.content}});
  }
  return out;
}

// The content of the last system message; empty when there is none.
std::string system_text(const std::vector<LlmMessage>& messages) {
  // Each system message overwrites the one before: with "A" and then "B", Anthropic and Gemini
  // receive only "B", whereas the providers given the full list receive both.
  std::string s;
  for (const auto& m : messages)
    if (m.role == "system") s = m.content;
  return s;
}

core::http::Response post_json(const std::string& url, core::http::Headers headers, const json& body,
                               long timeout_ms) {
  core::http::Request req;
  req.method = "POST";
  req.url = url;
  headers.emplace_back("Content-Type", "application/json");
  req.headers = std::move(headers);
  req.body = body.dump();
  req.timeout_ms = timeout_ms;
  // The connection phase may not outlast the whole request: a 30000 ms time-out leaves 10000 ms to
  // connect, while a time-out of 50 ms limits both to 50 ms.
  req.connect_timeout_ms = std::min(timeout_ms, k_connect_timeout_ms);
  req.max_body_bytes = k_max_answer_bytes;
  return send(req);
}

// Looks at the status alone, so callers test res.error first, and the keyed ones also test for
// 429.
bool success(const core::http::Response& res) { return res.status < 400; }

// choices[0].message.content of the chat-completions answer shared by OpenAI and OpenRouter.
Outcome chat_completion_text(const std::string& service, const std::string& body) {
  // With exceptions turned off, invalid JSON yields a discarded value, which is not an object and
  // so ends as unreadable. Each contains test must come before its lookup, since indexing a const
  // object by an absent key is undefined.
  json data = json::parse(body, nullptr, false);
  if (!data.is_object() || !data.contains("choices") || !data["choices"].is_array() || data["choices"].empty())
    return unreadable(service);
  const json& first = data["choices"][0];
  if (!first.is_object() || !first.contains("message") || !first["message"].is_object() ||
      !first["message"].contains("content"))
    return unreadable(service);
  const json& content = first["message"]["content"];
  // A null content is a well-formed reply without text, so it gives nothing. An empty string still
  // counts as answered, and any other type is an error.
  if (content.is_null()) return Outcome::none(Ending::no_text);
  if (!content.is_string()) return unreadable(service);
  return Outcome::got(content.get<std::string>());
}

// The keyed providers share this order of checks: transport error, then 429, then other error
// statuses, then the body. Testing 429 after the general error check would hide it from llm_call,
// and the next key would never be tried.
Outcome call_openai(const std::string& model, const std::string& key, const std::vector<LlmMessage>& messages,
                    int max_tokens, double temperature) {
  json body = {{"model", model},
               {"messages", messages_json(messages, true)},
               {"max_tokens", max_tokens},
               {"temperature", temperature}};
  auto res = post_json(core::http::base_url("OPENAI_BASE_URL", "https://api.openai.com") + "/v1/chat/completions",
                       {{"Authorization", "Bearer " + key}}, body, g_hosted_timeout_ms.load());
  if (!res.error.empty()) return unreachable("OpenAI", res);
  if (res.status == 429) return Outcome::limited();
  if (!success(res)) return http_error("openai", res, key);
  return chat_completion_text("OpenAI", res.body);
}

Outcome call_anthropic(const std::string& model, const std::string& key, const std::vector<LlmMessage>& messages,
                       int max_tokens, double temperature) {
  json body = {{"model", model},
               {"max_tokens", max_tokens},
               {"messages", messages_json(messages, false)},
               {"temperature", temperature}};
  std::string system = system_text(messages);
  // The field is left out when there is no system text, instead of being sent empty.
  if (!system.empty()) body["system"] = system;
  auto res = post_json(core::http::base_url("ANTHROPIC_BASE_URL", "https://api.anthropic.com") + "/v1/messages",
                       {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}}, body, g_hosted_timeout_ms.load());
  if (!res.error.empty()) return unreachable("Anthropic", res);
  if (res.status == 429) return Outcome::limited();
  if (!success(res)) return http_error("anthropic", res, key);
  json data = json::parse(res.body, nullptr, false);
  if (!data.is_object()) return unreadable("Anthropic");
  // A missing content field gives nothing, while one that is present but empty or not an array is
  // an error.
  if (!data.contains("content")) return Outcome::none(Ending::no_text);
  const json& content = data["content"];
  if (!content.is_array() || content.empty()) return unreadable("Anthropic");
  // Only the first block is read. If it holds no text, the result is nothing, even when a later
  // block has some.
  const json& first = content[0];
  if (!first.is_object() || !first.contains("text") || !first["text"].is_string()) return Outcome::none(Ending::no_text);
  return Outcome::got(first["text"].get<std::string>());
}

// Takes no temperature, so the value given to llm_call has no effect with this provider.
Outcome call_openrouter(const std::string& model, const std::string& key, const std::vector<LlmMessage>& messages,
                        int max_tokens) {
  json body = {{"model", model}, {"messages", messages_json(messages, true)}, {"max_tokens", max_tokens}};
  core::http::Headers headers = {{"Authorization", "Bearer " + key}, {"X-Title", "Brenvo Clone"}};
  // No public address is built in; without one the header is left out.
  std::string site = core::http::base_url("BRENVO_SITE_URL", "");
  if (!site.empty()) headers.emplace_back("HTTP-Referer", site);
  auto res = post_json(core::http::base_url("OPENROUTER_BASE_URL", "https://openrouter.ai") + "/api/v1/chat/completions",
                       std::move(headers), body, g_hosted_timeout_ms.load());
  if (!res.error.empty()) return unreachable("OpenRouter", res);
  if (res.status == 429) return Outcome::limited();
  if (!success(res)) return http_error("openrouter", res, key);
  return chat_completion_text("OpenRouter", res.body);
}

Outcome call_gemini(const std::string& model, const std::string& key, const std::vector<LlmMessage>& messages,
                    int max_tokens, double temperature) {
  json contents = json::array();
  for (const auto& m : messages) {
    if (m.role == "system") continue;
    // Gemini calls the assistant's side "model"; every other role that gets this far is sent as
    // "user".
    contents.push_back({{"role", m.role == "assistant" ? "model" : "user"},
                        {"parts", json::array({{{"text", m.content}}})}});
  }
  json body = {{"contents", contents},
               {"generationConfig", {{"maxOutputTokens", max_tokens}, {"temperature", temperature}}}};
  std::string system = system_text(messages);
  if (!system.empty()) body["system_instruction"] = {{"parts", json::array({{{"text", system}}})}};
  // The key travels in the query string, hence the escaping. This address must therefore stay out
  // of logs and error texts.
  std::string url = core::http::base_url("GEMINI_BASE_URL", "https://generativelanguage.googleapis.com") +
                    "/v1beta/models/" + model + ":generateContent?key=" + url_escape(key);

  // Only a 503 goes round again; every other response returns from inside the loop.
  for (int attempt = 1; attempt <= k_gemini_attempts; ++attempt) {
    auto res = post_json(url, {}, body, g_hosted_timeout_ms.load());
    if (!res.error.empty()) return unreachable("Gemini", res);
    if (res.status == 429) return Outcome::limited();
    if (res.status == 503) {
      core::log("[clone/gemini] 503 overload tentativa " + std::to_string(attempt) + "/3, aguardando...");
      // The wait grows with the attempt and blocks the calling thread: at a timer scale of 1 it is
      // 3 s after the first 503 and 6 s after the second; a scale of 10 makes them 0.3 s and 0.6
      // s.
      std::this_thread::sleep_for(std::chrono::duration<double>(3.0 * attempt / core::timer_scale()));
      continue;
    }
    if (!success(res)) return http_error("gemini", res, key);
    json data = json::parse(res.body, nullptr, false);
    const json::json_pointer path("/candidates/0/content/parts/0/text");
    // The pointer lookup checks the whole path at once, so a gap at any level, such as an empty
    // candidates array, gives nothing. A body that is not JSON ends the same way.
    if (!data.is_object() || !data.contains(path) || !data[path].is_string()) return Outcome::none(Ending::no_text);
    return Outcome::got(data[path].get<std::string>());
  }
  core::log("[clone/gemini] 503 persistente apos 3 tentativas");
  // The report gets the 503 status but no error body.
  return Outcome::none(Ending::http_error, 503);
}

Outcome call_ollama(const std::string& model, const std::vector<LlmMessage>& messages, int max_tokens) {
  json body = {{"model", model},
               {"messages", messages_json(messages, true)},
               {"stream", false},
               {"options", {{"num_predict", max_tokens}}}};
  auto res = post_json(core::http::base_url("OLLAMA_URL", "http://localhost:11434") + "/api/chat", {}, body,
                       g_ollama_timeout_ms.load());
  if (!res.error.empty()) {
    // Unlike with the hosted providers, a time-out here gives nothing instead of an error text;
    // the report still says timed_out.
    if (timed_out(res)) {
      core::log("[clone/ollama] timeout apos 180s com modelo " + model);
      return Outcome::none(Ending::timed_out);
    }
    return unreachable("Ollama", res);
  }
  if (!success(res)) return http_error("ollama", res, "");
  json data = json::parse(res.body, nullptr, false);
  if (data.is_discarded()) return unreadable("Ollama");
  if (data.is_object() && data.contains("message") && data["message"].is_object() &&
      data["message"].contains("content") && data["message"]["content"].is_string())
    return Outcome::got(data["message"]["content"].get<std::string>());
  // Valid JSON without the expected text counts as an empty answer, not as unreadable.
  return Outcome::got("");
}

// Compares names exactly, so provider must already be in lower case. An unknown name returns
// without sending anything. Ollama is handled by llm_call before this point because it needs no
// key.
Outcome call_one(const std::string& provider, std::string model, const std::string& key,
                 const std::vector<LlmMessage>& messages, int max_tokens, double temperature) {
  if (provider == "openai") return call_openai(model.empty() ? "gpt-4o-mini" : model, key, messages, max_tokens, temperature);
  if (provider == "claude")
    return call_anthropic(model.empty() ? "claude-haiku-4-5-20251001" : model, key, messages, max_tokens, temperature);
  if (provider == "openrouter")
    return call_openrouter(model.empty() ? "meta-llama/llama-3.1-8b-instruct:free" : model, key, messages, max_tokens);
  if (provider == "gemini")
    return call_gemini(model.empty() ? "gemini-1.5-flash" : model, key, messages, max_tokens, temperature);
  return Outcome::none(Ending::unknown_provider);
}

// Python-style falsiness of a JSON element: such elements are skipped, not refused.
bool is_blank(const json& v) {
  // null, false, 0, [] and {} count as blank. Strings are dealt with by the caller before it asks.
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

LlmAnswer to_answer(const Outcome& o, LlmReport* report, const std::string& key) {
  // A short key would be nearly whole in its last six characters: it goes unnamed.
  if (report) *report = {o.ending, o.status, key.size() < 12 ? "" : key_tail(key), o.detail};
  // A rate-limited Outcome falls under default along with nothing: both give an ok answer without
  // text, and only the report tells them apart.
  switch (o.kind) {
    case Outcome::Kind::text: return LlmAnswer::ok(o.value);
    case Outcome::Kind::failure: return LlmAnswer::fail(o.value);
    default: return LlmAnswer::ok(std::nullopt);
  }
}

}  // namespace

std::vector<std::string> _get_keys(const LlmConfig& cfg) {
  std::vector<std::string> candidates;
  // The primary key is taken untrimmed, whereas the extra keys are trimmed below.
  candidates.push_back(cfg.api_key);
  if (!cfg.api_keys_json.empty()) {
    json extras = json::parse(cfg.api_keys_json, nullptr, false);
    std::vector<std::string> found;
    bool valid = extras.is_array();
    if (valid) {
      for (const auto& e : extras) {
        if (e.is_string()) {
          std::string k = core::trim(e.get<std::string>());
          if (!k.empty()) found.push_back(k);
        } else if (!is_blank(e)) {
          // One element that is neither text nor blank discards the whole extra list: ["a", 0, " b
          // "] gives a and b, but ["a", 5] gives no extras, not even a. The primary key is kept
          // either way.
          valid = false;
          break;
        }
      }
    }
    if (valid) candidates.insert(candidates.end(), found.begin(), found.end());
  }
  std::vector<std::string> keys;
  for (auto& k : candidates) {
    if (k.empty()) continue;
    bool seen = false;
    // The first occurrence keeps its place: primary k1 with extras k2 and k1 gives k1, k2. This
    // also stops a key from being tried twice in one call.
    for (const auto& have : keys) seen = seen || have == k;
    if (!seen) keys.push_back(std::move(k));
  }
  return keys;
}

bool _is_rate_limited(const std::string& key) {
  std::lock_guard lock(g_rl_lock);
  auto& m = rate_limited();
  auto it = m.find(key);
  if (it == m.end()) return false;
  // Expired entries are removed only when their key is looked up again. At exactly 3600 seconds
  // the key is still held back.
  if (now_seconds() - it->second > k_cooldown_seconds) {
    m.erase(it);
    return false;
  }
  return true;
}

void _mark_rate_limited(const std::string& key) {
  double t = now_seconds();
  std::lock_guard lock(g_rl_lock);
  // Marking a key again replaces the old moment, so its hour starts over.
  rate_limited()[key] = t;
}

void _set_ollama_timeout_ms_for_tests(long ms) { g_ollama_timeout_ms = ms; }
void _set_hosted_timeout_ms_for_tests(long ms) { g_hosted_timeout_ms = ms; }

LlmAnswer llm_call(const LlmConfig& cfg, const std::vector<LlmMessage>& messages, int max_tokens, double temperature,
                   LlmReport* report) {
  std::string provider = core::ascii_lower(cfg.provider);
  if (provider.empty()) provider = "openai";
  // Runs before the keys are gathered, so Ollama works with none configured.
  if (provider == "ollama")
    return to_answer(call_ollama(cfg.model.empty() ? "llama3.2" : cfg.model, messages, max_tokens), report, "");

  auto keys = _get_keys(cfg);
  // Comes before the provider name is checked, so an unknown provider without keys is reported as
  // no_keys.
  if (keys.empty()) {
    core::log("[clone/keys] nenhuma chave configurada");
    return to_answer(Outcome::none(Ending::no_keys), report, "");
  }
  // What the last key went through, for the report when none answers.
  Outcome last = Outcome::none(Ending::cooling_down);
  std::string last_key = keys.front();
  for (const auto& key : keys) {
    if (_is_rate_limited(key)) {
      core::log("[clone/keys] pulando chave ..." + key_tail(key) + " (em cooldown)");
      continue;
    }
    Outcome o = call_one(provider, cfg.model, key, messages, max_tokens, temperature);
    if (o.kind == Outcome::Kind::rate_limited) {
      _mark_rate_limited(key);
      core::log("[clone/keys] chave ..." + key_tail(key) + " em cooldown por 1h (429)");
      last = std::move(o);
      last_key = key;
      continue;
    }
    // Text, nothing and failure all stop here: an HTTP error or an unreachable provider does not
    // lead to another key.
    return to_answer(o, report, key);
  }
  core::log("[clone/keys] todas as chaves estão em cooldown ou falharam");
  // If key A answers 429 and key B is skipped in cool-down, the report says rate_limited with
  // status 429 and concerns A, the last key actually sent. The caller gets an ok answer without
  // text.
  return to_answer(Outcome::none(last.ending, last.status), report, last_key);
}

}  // namespace clone_agent
