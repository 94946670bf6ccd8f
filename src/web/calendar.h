// The calendar's routes: the page, the events as JSON, and the Google connection.
#pragma once

namespace crm_app {

// Registers /calendar, /api/calendar/…, /calendar/google/….
void register_calendar_routes();

}  // namespace crm_app
