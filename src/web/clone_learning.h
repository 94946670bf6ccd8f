// The clone page's learning side: the message log browser, the statistics, the import of
// a number's past chats and the project's latest clone activity.
#pragma once

namespace crm_app {

void register_clone_learning_routes();

}  // namespace crm_app
