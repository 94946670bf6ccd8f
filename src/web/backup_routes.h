// The settings page's backups: the newest one, and "Fazer backup agora".
#pragma once

namespace crm_app {
void register_backup_routes();
}  // namespace crm_app
