// The settings page's backups: the newest one, and "Fazer backup agora".
#pragma once

namespace web {
struct Request;
}

namespace crm_app {
void register_backup_routes();

// A backup copies every company's data: on a server only the super-admin may take one
// from the page; on the desktop, its owner.
bool may_back_up(const web::Request& req);
}  // namespace crm_app
