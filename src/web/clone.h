// The clone at the operator's hand in the conversations panel: what it did with each of
// the contact's messages, and a proposed reply for the send box.
#pragma once

namespace crm_app {

void register_clone_routes();

}  // namespace crm_app
