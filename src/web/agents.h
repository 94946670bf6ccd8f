// The knowledge agents' pages, their documents and test box, and a project's agent and
// agent mode.
#pragma once

namespace crm_app {

// Registers /agents…, /projects/{pid}/agent (the project's panel and its form) and
// /api/projects/{pid}/agent-mode, /api/projects/{pid}/agent-status.
void register_agent_routes();

}  // namespace crm_app
