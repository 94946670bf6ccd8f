// The campaign page and the campaign, blast and single-message routes of a project.
#pragma once

namespace crm_app {

void register_campaign_routes();

}  // namespace crm_app
