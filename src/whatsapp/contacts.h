// The gateway's side of a conversation: a contact's picture and name (with a bounded
// cache of pictures), the chat list with hidden (@lid) addresses resolved and merged, the
// message history in both Brazilian spellings, and the media of a cached record.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace whatsapp {

// ---------------------------------------------------------------- contact and picture
struct ContactInfo {
  bool found = false;
  std::string pic;   // profilePicUrl, else profilePictureUrl
  std::string name;  // pushName, else name
};
// The contact of phone@s.whatsapp.net on the instance: asked by address, else picked from
// the whole contact list. Never throws.
ContactInfo _find_contact(const std::string& instance, const std::string& phone);

// The photo cache: phone → (address, time of lookup). An entry serves for 3600 s when its
// address is not empty; past k_photo_cache_max entries the oldest goes. Any thread.
inline constexpr size_t k_photo_cache_max = 5000;
std::optional<std::string> cached_photo(const std::string& phone);
void remember_photo(const std::string& phone, const std::string& address);
size_t photo_cache_size();
// Whether a picture address may be redirected to: http or https with a host.
bool photo_address_ok(const std::string& address);

// ---------------------------------------------------------------- gateway chats
// The chat list of a findChats answer: the answer when it is a list; for an object its
// `chats`, else its `records` (a missing or empty one passes to the next), else an empty
// list. Null when that is not a list, or the answer is neither.
const nlohmann::json* chat_list(const nlohmann::json& answer);

// Where a listed chat is: `listed` is its remoteJid, else its id (empty when neither);
// `real` is the phone's address of a hidden (@lid) chat when its last message names it
// (remoteJidAlt), else `listed`.
struct ChatAddress {
  std::string listed, real;
  bool lid = false;
};
ChatAddress chat_address(const nlohmann::json& chat);

// The records of a findMessages answer: the answer when it is a list; otherwise its
// `messages` (the whole answer when that is missing), whose `records`, else `messages`,
// when it is an object, or itself when it is a list. Null when there is no list.
const nlohmann::json* message_records(const nlohmann::json& answer);

// The entries of a findChats answer (list, or an object's chats or records): groups
// skipped, @lid addresses resolved through their last message, one entry per phone (a
// proper name wins), newest first.
nlohmann::json _chats_from(const nlohmann::json& answer, const std::string& instance);

// ---------------------------------------------------------------- history
// The history of the phone (digits) on the instance, oldest first: the `lid` address
// first when given, then the phone's addresses in order (both Brazilian spellings) until
// one has messages. Records with media are put in the media cache. Never throws.
nlohmann::json _evo_history(const std::string& instance, const std::string& phone, int limit, const std::string& lid);
inline constexpr int k_history_max = 500;

}  // namespace whatsapp
