// The clone page of a project: configuration per number, knowledge base and the test boxes.
#pragma once

namespace crm_app {

// The page, the configuration and the knowledge routes (no outside call).
void register_clone_config_routes();
// The clone test and the provider list, which wait on the models.
void register_clone_try_routes();

}  // namespace crm_app
