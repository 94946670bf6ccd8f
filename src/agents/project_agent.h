// A project's knowledge agent answering the project's incoming WhatsApp messages, as its
// agent mode allows: never ("inactive"), always ("active", or no mode at all), or only
// while no operator has the conversation open ("hibernate").
#pragma once
#include <string>

namespace crm_agent {

// The modes a project may be set to (case-sensitive).
bool valid_agent_mode(const std::string& mode);

// Inbound's hand-off for an incoming text from a lead: finds the instance's project and
// its agent, keeps silent as the mode says, answers from the agent's documents with the
// lead's six newest incoming messages as history, sends the answer through the gateway
// and, once the gateway took it, stores it as the lead's outgoing touch (campaign_id
// "crm_agent") and shows it on the number's open pages. Its echo is recognised as the
// program's own send. Never throws: every failure is logged as "[agent-reply] erro: …".
void _try_agent_reply(const std::string& instance, const std::string& phone, long long lead_id,
                      const std::string& text);

// Sets inbound's agent hand-off to _try_agent_reply, keeping the other hooks.
void install_handoffs();

}  // namespace crm_agent
