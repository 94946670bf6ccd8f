// Answering from the interface: text, voice notes and files sent from a conversation, and
// the checks that keep a bad phone, file name or payload from reaching the gateway.
#pragma once
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace whatsapp {

// The number a send goes to: the digits of `raw` with "55" in front when they do not start
// with it. None for no digits or more than 15 (no phone number is longer).
std::optional<std::string> chat_phone(const std::string& raw);

// A file name as the gateway may take it: the part after the last "/" or "\", without
// control characters, cut to 120 characters; "arquivo" when nothing is left or it is a
// bare "." or "..".
std::string clean_file_name(const std::string& name);

// Whether the text is a media type ("type/subtype", optionally with parameters) with no
// line break or other control character.
bool valid_mimetype(const std::string& mimetype);

// The Base64 text of a payload: a leading "data:…;base64," is dropped and blanks removed.
// None when what is left is empty or not Base64.
std::optional<std::string> clean_base64(const std::string& text);

// What a send from the chat answered: `ok` only when the gateway took the message.
struct ChatSendResult {
  bool ok = false;
  bool reached = true;  // false: the gateway gave no answer at all
  int status = 0;       // the gateway's HTTP status (0 when none came)
  std::string msg_id;   // the gateway's key.id, when it gave one
  std::string error;    // why it failed, in Portuguese, for the person who sent it
};

// A text to the number's address for sending (the lookup with its cache), through the
// gateway or, for a Meta project, through Meta. Marked as one of the program's own sends,
// so its echo adds no second row. On success a known lead gets an outgoing touch with the
// message id and campaign_id "crm_chat" (a store failure there is ignored), and the open
// pages of the number receive it. Never throws.
ChatSendResult send_chat_text(const std::string& instance, const std::string& phone, const std::string& text,
                              std::optional<long long> lead_id);

// What a file send carries.
struct ChatFile {
  std::string base64;
  std::string filename = "arquivo";
  std::string mimetype = "application/octet-stream";
  std::string type = "document";  // image goes as a picture, anything else as a document
};
// A voice note (`audio`) or a file to phone@s.whatsapp.net through the gateway (15 s);
// nothing is recorded here, the gateway reports the message back. Never throws.
ChatSendResult send_chat_audio(const std::string& instance, const std::string& phone, const std::string& base64);
ChatSendResult send_chat_file(const std::string& instance, const std::string& phone, const ChatFile& file);

// Why the gateway's answer is not a success, in Portuguese; empty for a success (status
// 200 or 201 and no "error" in the answer).
std::string send_refusal(const nlohmann::json& answer, int status);

}  // namespace whatsapp
