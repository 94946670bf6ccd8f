// The clone at work on a WhatsApp number: whether it takes part in an incoming message
// (enabled, allowed number, business hours), the generation on a bounded pool of its own
// (one ordered lane per contact), and then a reply sent at once, a proposal queued for
// approval (with a notice to the responsible person) or a web-search request; the
// operator's own messages as learning examples; voice notes transcribed. Every message
// handed to an enabled clone leaves one activity line in its conversation.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "clone/llm.h"
#include "core/clock.h"
#include "core/result.h"
#include "store/clone.h"

namespace whatsapp {
struct Media;
}

namespace clone_agent {

// Makes inbound hand incoming texts, voice notes and own messages to the clone (start-up,
// both modes); the agent's hook stays as it is.
void install_handoffs();

// Hand-offs (inbound's threads). They return at once; the work goes on in the clone's pool.
void _try_clone_reply(const std::string& instance, const std::string& phone, const std::string& name,
                      const std::string& text, const std::vector<LlmMessage>& history);
void _log_human_message_for_clone(const std::string& instance, const std::string& phone, const std::string& text);
// A voice note: transcribed in the contact's lane, then answered (incoming) or logged (own).
void _clone_audio(const std::string& instance, const std::string& phone, const std::string& name,
                  const whatsapp::Media& media, bool from_me);
// The transcription of a voice note for the instance's enabled clone, or nothing.
std::optional<std::string> _transcribe_audio_for_clone(const std::string& instance, const whatsapp::Media& media);

// Base64 audio → text through the OpenAI transcription path, or nothing (logged).
std::optional<std::string> transcribe_audio(const std::string& base64_audio, const std::string& api_key,
                                            const std::string& mimetype = "audio/ogg");
// Tells the responsible number that a message waits for a manual answer.
void notify_responsible(const clone_db::CloneConfig& cfg, const std::string& instance, const std::string& contact_name,
                        const std::string& contact_phone, const std::string& text);
// The address to send to through the instance that sends.
std::string _br_jid(const std::string& instance, const std::string& phone);

bool _is_within_schedule(const clone_db::CloneConfig& cfg, core::Clock::time_point now);
// Digits; 10 or 11 digits get "55"; a 13-digit Brazilian mobile loses its "9".
std::string _normalize_phone(const std::string& phone);

// ---------------------------------------------------------------- the operator's hand

struct Suggestion {
  std::string id;  // names it when the operator sends it (operator_sent)
  std::string response;
  long long confidence = 0;
};
// The clone's proposal for the contact's last incoming message on the instance, from the
// same context as an automatic reply; nothing is sent or queued. `cfg` is the number's
// clone configuration (used even when disabled) or one carrying the installation's model.
// The error is Portuguese, for the operator.
core::Result<Suggestion> suggest_reply(long long project_id, const std::string& instance, const std::string& phone,
                                       clone_db::CloneConfig cfg);
// The operator sent `text` to the contact from the send box: a proposal (by its id) is
// logged as the clone's reply, or as a correction when edited; any other text as the
// operator's own message. Either way the contact's waiting items are resolved. Never
// throws.
void operator_sent(const std::string& instance, const std::string& phone, const std::string& text,
                   const std::string& suggestion_id);

// Until the clone's pool has nothing queued or running (tests, benchmarks).
bool wait_clone_idle(std::chrono::milliseconds within);

}  // namespace clone_agent
