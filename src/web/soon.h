// Menu areas whose pages are not built yet: an "em breve" page inside the normal layout.
#pragma once

namespace crm_app {

// Registers one page per area still to come; an area's real routes replace its entry.
void register_soon_routes();

}  // namespace crm_app
