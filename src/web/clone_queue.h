// The clone's approval queue, its web-search requests and replies sent from the clone page.
#pragma once

namespace crm_app {

void register_clone_queue_routes();

}  // namespace crm_app
