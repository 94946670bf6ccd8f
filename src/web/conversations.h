// Answering from the interface: the chat's sends, the contact's picture and name, the
// gateway's chats and history, the media proxy, groups and the group import.
#pragma once

namespace crm_app {

// Registers /api/send/text, /api/send/audio and /api/send/media.
void register_conversation_routes();

}  // namespace crm_app
