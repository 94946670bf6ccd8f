// The live streams, operator presence, the inbox pages and the local conversation list.
#pragma once

namespace crm_app {

// Registers /stream/instance/{instance}, /stream/messages, /live, /inbox,
// /api/inbox/unread, /api/inbox/messages, /api/messages/recent,
// /api/projects/{pid}/presence, /api/projects/{pid}/contacts and /api/conversation/{phone}.
void register_live_routes();

}  // namespace crm_app
