// Inbound processing: every WhatsApp message that reaches the program, from either
// webhook or the synchroniser, is filed under its lead, stored once, shown on the open
// pages of its number and handed to the agent and the clone.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/chat.h"

namespace whatsapp {

// What a media message carries, as stored (media_json) and broadcast.
struct Media {
  std::string type;  // the kind, e.g. "audioMessage"
  std::string url;
  std::string base64;
  std::string mimetype;
  std::string caption;
  std::string fileName;
  bool ptt = false;  // a voice note
  double seconds = 0;
  bool isAnimated = false;
};

struct Extracted {
  std::string text;            // the display text
  std::optional<Media> media;  // none for text, reactions and unknown kinds
};

// The display text and media descriptor of a record's `message` object. Any JSON value
// is accepted (anything but an object counts as empty).
Extracted _extract_message(const nlohmann::json& message, const std::string& message_type);
// The descriptor as a JSON object.
nlohmann::json media_to_json(const Media& m);

// A record's chat and sender as every inbound path reads them.
struct RecordKey {
  std::string jid;    // the person's address: a @lid chat under its remoteJidAlt when known
  std::string phone;  // the digits before the address's first "@"
  bool from_me = false;
  std::string msg_id;
  std::string push_name;
};
// The record's key under the address rules; none for a chat that is no person's (groups,
// broadcast lists, status posts, channels) or an address without digits. Any JSON value.
std::optional<RecordKey> read_record_key(const nlohmann::json& record);

// Files, stores and broadcasts one message record under the instance and queues its
// hand-offs (off the caller's thread); the echo of one of the program's own sends
// (own_sends.h) is left to its sender. Returns once the row is on disk. Throws
// store::Error when it could not be stored (the caller may deliver again). Any thread.
void _process_webhook_message(const std::string& instance, const nlohmann::json& record);

// The record's time as inbound stores it (received_at, sent_at): local
// "YYYY-MM-DD HH:MM:SS", the present moment when the record has none.
std::string stored_time(const nlohmann::json& record);

// A record's messageTimestamp in seconds: numbers or numeric text, milliseconds above
// 100000000000 divided by 1000; unreadable, negative or past the year 9999 gives 0.
long long message_seconds(const nlohmann::json& record);

// ---------------------------------------------------------------- hand-offs
// The agent (knowledge agents) and the clone take over from here. Until their parts are
// built the hooks do nothing; tests set recording ones. They run on a small pool of
// background threads (never the webhook's), for a message whose row is new.

using AgentReplyHook = std::function<void(const std::string& instance, const std::string& phone, long long lead_id,
                                          const std::string& text)>;
using TranscribeHook = std::function<std::optional<std::string>(const std::string& instance, const Media& media)>;
using CloneReplyHook = std::function<void(const std::string& instance, const std::string& phone,
                                          const std::string& name, const std::string& text,
                                          const std::vector<core::ChatMessage>& history)>;
using HumanMessageHook =
    std::function<void(const std::string& instance, const std::string& phone, const std::string& text)>;

// A voice note without text whose descriptor carries Base64 content, handed over whole
// so that the clone transcribes it off inbound's threads and then answers it (incoming)
// or logs it (own). When set, it takes the place of the transcription, clone and log
// hooks for such a message.
using CloneAudioHook = std::function<void(const std::string& instance, const std::string& phone,
                                          const std::string& name, const Media& media, bool from_me)>;

struct Handoffs {
  AgentReplyHook try_agent_reply;
  TranscribeHook transcribe_audio_for_clone;
  CloneReplyHook try_clone_reply;
  HumanMessageHook log_human_message_for_clone;
  CloneAudioHook clone_audio;
};
// Replaces every hook (an empty one does nothing). Any thread.
void set_handoffs(Handoffs hooks);
// The hooks now set (to change some and keep the others).
Handoffs handoffs();

void _try_agent_reply(const std::string& instance, const std::string& phone, long long lead_id, const std::string& text);
std::optional<std::string> _transcribe_audio_for_clone(const std::string& instance, const Media& media);
void _try_clone_reply(const std::string& instance, const std::string& phone, const std::string& name,
                      const std::string& text, const std::vector<core::ChatMessage>& history);
void _log_human_message_for_clone(const std::string& instance, const std::string& phone, const std::string& text);

// Waits until no hand-off is queued or running (tests and benchmarks); false on time-out.
bool wait_handoffs_idle(std::chrono::milliseconds within);

// ---------------------------------------------------------------- media cache
// Message id → the whole record, for the media proxy: 500 entries, the one written
// longest ago dropped first (a rewrite makes an entry new again; reads change nothing).
// Any thread.
// `instance` is the number the record came to (what the media proxy checks access to).
void _media_cache_put(const std::string& msg_id, const nlohmann::json& record, const std::string& instance = "");
std::shared_ptr<const nlohmann::json> _media_cache_get(const std::string& msg_id);
// The number the cached record came to; empty when unknown or not cached.
std::string _media_cache_instance(const std::string& msg_id);
size_t _media_cache_size();

}  // namespace whatsapp
