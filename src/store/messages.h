// WhatsApp messages in the ledger: storing what arrives (through the one writer), and
// the reads behind the inbox, the live pages and the conversation list.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/db.h"

namespace db {

// One message as inbound processing hands it over for storage.
struct IncomingMessage {
  std::string instance;
  // Whose leads the phone is looked up among: the receiving number's company (that of its
  // first project link; none without a link), with the unowned ones on the desktop.
  LeadReach reach = LeadReach::company;
  std::string phone;      // digits of the chat's address
  std::string push_name;  // the sender's display name
  bool from_me = false;   // sent by the connected number itself
  std::string msg_id;     // empty: stored as null
  std::string content;    // the display text
  std::string msg_type = "conversation";
  std::optional<std::string> media_json;  // the descriptor as JSON text
  std::string when;       // received_at / sent_at: local "YYYY-MM-DD HH:MM:SS"
  // The terminal daemon's rules; off for the app's own inbound path.
  struct Daemon {
    bool on = false;
    // With a new row: stored as inbox.intent, its action applied to the lead in the same
    // write, and the row stored handled. None: stored handled with no action (the operator).
    std::optional<std::string> intent;
    std::string calendly;     // the action's meeting link (CALENDLY_URL)
    std::string raw;          // the whole event, as inbox.raw
    std::string campaign_id;  // touches.campaign_id of an own message
  } daemon;
};

struct StoredMessage {
  std::optional<long long> lead_id;  // none: nothing was stored
  std::string phone;                 // the lead's stored phone when one matched, else as given
  bool lead_created = false;
  bool new_row = false;              // an inbox/touches row was written now, not a repeat
  // With the daemon's rules, the lead as the write left it and the action's result line
  // (empty when no action was applied).
  std::optional<long long> project_id;
  std::string lead_name;
  bool has_picture = false;
  bool opted_out = false;
  std::string action;
};

// Finds the lead by the phone in either Brazilian spelling within the message's reach; creates one (status novo,
// source whatsapp, in the project of the instance's first link) for an incoming message
// with a display name when none matches; stores an incoming message once per message id
// in inbox, an own message once per lead and message id in touches (older files without
// the newer columns get the reduced rows). With the daemon's rules instead: a lead for any
// sender (the number, and the display name of an incoming message), the link's project
// given to a lead that has none, an own message once per message id whatever the lead, and
// the intent's action applied in the same write when the row is new. Returns once the row is on disk. Throws
// store::Error (nothing stored) when the batch could not be committed. Any thread.
StoredMessage store_message(const IncomingMessage& m);

// The other Brazilian spelling of a phone (12 digits ↔ 13 with the 9), or empty.
std::string other_spelling(const std::string& phone);

// Whose messages a read shows: every one (the desktop, the super-admin), or only those of
// leads in the projects the user may open (of the user's company, the user a member).
// The default shows everything.
struct MessageScope {
  bool everything = true;
  long long user_id = 0;
  long long company_id = 0;
};

// The inbox page: {messages: the 200 newest by received_at, intents, total}, within the
// scope. Adds inbox.read_at first when it is missing.
// `owner` (when given) keeps only the rows of leads that user is responsible for.
nlohmann::json inbox_page(const MessageScope& scope, std::optional<long long> owner = std::nullopt);
// Rows of inbox with an empty read_at within the scope; 0 when that cannot be read.
long long unread_count(const MessageScope& scope);
// The 60 newest incoming and 60 newest outgoing rows within the scope, merged newest first
// by time, 80 at most.
nlohmann::json recent_messages(const MessageScope& scope);

// The message stream's place: the highest ids it has sent of each table.
struct StreamMark {
  long long inbox = 0;
  long long touches = 0;
};
StreamMark stream_mark();
// At most 20 new inbox rows and 20 new outgoing touches rows past `mark`, each a stream
// event (type message); advances the mark. Throws on a store failure.
std::vector<nlohmann::json> messages_after(StreamMark& mark, const MessageScope& scope);

// Records that the operator has the conversation open (one row per project and jid).
void set_presence(long long project_id, const std::string& jid, long long operator_id);

// The project's contact list, 200 at most, newest first; `instance` (may be empty)
// restricts the incoming rows; `search` (may be empty) keeps the contacts whose name,
// number or any message text holds it, accents and case aside.
// `owner` (when given) keeps the leads that user is responsible for. Each entry also
// carries the lead's `lead_id` and `owner_id` (null: nobody's).
nlohmann::json project_contacts(long long project_id, const std::string& instance, const std::string& search = "",
                                std::optional<long long> owner = std::nullopt);
// The same list over the leads of every project within the scope (200 at most), each named
// by its name, else its phone.
nlohmann::json installation_contacts(const MessageScope& scope);

// A conversation read from the ledger; opening it marks its incoming rows read.
struct Conversation {
  bool found = false;
  long long lead_id = 0;
  std::string name;
  std::string phone;
  std::string receipt_instance;       // the lead's project's first link, else empty
  std::string instance;               // the number the newest incoming row came to, else receipt_instance
  std::optional<long long> project_id;
  std::vector<std::string> read_ids;  // the msg_ids just marked read
  bool more = false;                  // older entries than the page's remain
  std::string before;                 // then: the `before` of the next page (where this one ends)
};
// Which part of a conversation: everything (limit 0), or the newest `limit` entries older
// than `before` (a previous answer's; empty: the newest of all). An older page marks
// nothing read; a `before` that no answer gave finds nothing.
struct ConversationPage {
  int limit = 0;
  std::string before;
};
// The inbox and outgoing touches rows of the lead with exactly that phone (all of them, or
// the page asked for), oldest first, into `messages`; marks the unread ones read
// (database time). found false for no lead.
// Only a lead within the scope is found: another company's lead of the same customer is
// unknown, and nothing of it is marked read.
Conversation open_conversation(const std::string& phone, nlohmann::json& messages, const MessageScope& scope,
                               const ConversationPage& page = {});

// Whether a message with that id is stored: in touches for an own message, else in
// inbox. A store failure counts as not stored.
bool message_stored(const std::string& msg_id, bool from_me);

// A stored message's media, for the media proxy: the number it came to (inbox rows), the
// lead's project, and the descriptor as stored.
struct StoredMedia {
  std::string instance;
  std::optional<long long> project_id;
  std::string media_json;
};
std::optional<StoredMedia> message_media(const std::string& msg_id);

// The lead a send from the chat goes to: the phone in either Brazilian spelling.
struct ChatLead {
  long long id = 0;
  std::string phone;                    // as stored
  std::optional<long long> project_id;  // none: the lead has no project
};
std::optional<ChatLead> chat_lead(const std::string& phone, const MessageScope& scope);
// The instance of the project's first link, or empty.
std::string first_instance_of(long long project_id);
// The outgoing touch of a text sent from the chat (campaign_id crm_chat), with the
// gateway's message id (empty: none) and `when` in the form inbound rows use.
void log_chat_send(long long lead_id, const std::string& text, const std::string& msg_id, const std::string& when);

}  // namespace db
