// The WhatsApp numbers of a project: the instance routes and the project's WhatsApp page.
#pragma once

namespace crm_app {

void register_instance_routes();

}  // namespace crm_app
