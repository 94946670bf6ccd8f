/*
 * Answers a lead's incoming WhatsApp text through the agent of the project its instance belongs
 * to. Control enters by the hook that install_handoffs puts in place, and the catch-all wrapper
 * runs the real work in answer. That work goes through a chain of early exits (project, agent,
 * mode, operator presence, empty reply) before anything is sent. After that the order matters: the
 * send is announced, posted, confirmed, stored and only then shown on the pages.
 */
#include "agents/project_agent.h"

#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/crm_agent.h"
#include "core/clock.h"
#include "core/log.h"
#include "core/text.h"
#include "store/agents.h"
#include "store/instances.h"
#include "store/messages.h"
#include "whatsapp/evo.h"
#include "whatsapp/inbound.h"
#include "whatsapp/live.h"
#include "whatsapp/own_sends.h"

namespace crm_agent {

using nlohmann::json;

bool valid_agent_mode(const std::string& mode) {
  return mode == "inactive" || mode == "active" || mode == "hibernate";
}

namespace {

// An operator looking at the conversation: the page reports the contact under the
// number it lists, which may be either Brazilian spelling of the lead's phone.
bool operator_present(long long project_id, const std::string& phone) {
  // Presence is looked up by exact contact id, so both spellings are tried; an empty alternative
  // is skipped rather than turned into a bare suffix.
  for (const std::string& p : {phone, db::other_spelling(phone)})
    if (!p.empty() && agents::recent_presence(project_id, p + "@s.whatsapp.net")) return true;
  return false;
}

// The phone as the live pages key contacts: 12-digit Brazilian numbers with the 9.
std::string page_phone(const std::string& phone) {
  // Twelve digits means 55, a two-digit area code and an eight-digit number; the other spelling
  // adds the 9 and has thirteen. Any other length or prefix passes through unchanged.
  if (phone.size() == 12 && core::starts_with(phone, "55")) return db::other_spelling(phone);
  return phone;
}

void answer(const std::string& instance, const std::string& phone, long long lead_id, const std::string& text) {
  const auto project_id = instances::project_of(instance);
  if (!project_id) return;
  const auto project = agents::project_agent(*project_id);
  if (!project || !project->agent_id) return;
  // Only a missing mode is replaced here; the two tests below are the only ones that silence the
  // agent.
  const std::string mode = project->agent_mode.value_or("active");
  if (mode == "inactive") return;
  if (mode == "hibernate" && operator_present(*project_id, phone)) return;

  std::vector<Message> history;
  // Every entry has the role "user": the agent's own earlier answers are not part of the history.
  for (auto& content : agents::recent_incoming(lead_id, 6)) history.push_back({"user", std::move(content)});
  const auto reply = responder(*project->agent_id, text, history);
  // Trimming serves only this test; the reply is sent and stored as the model gave it.
  if (!reply || core::trim(*reply).empty()) return;

  // Must precede the POST, since the echo can arrive before the gateway's answer does. The ticket
  // later ties the expectation to the message id.
  const uint64_t ticket = whatsapp::own_send_expect(instance, phone, *reply);
  const json body = {{"number", phone}, {"text", *reply}};
  const auto [got, status] = whatsapp::_evo("POST", "/message/sendText/" + whatsapp::_seg(instance), &body);
  const auto sent = whatsapp::read_send_answer(got, status);
  if (!sent.ok) {
    // Nothing went out: the expectation simply expires unmatched.
    core::log("[agent-reply] erro: envio recusado (" + std::to_string(status) + ")");
    return;
  }
  whatsapp::own_send_sent(ticket, sent.msg_id);
  // Reached only after an accepted send. If storing throws, the message has already gone out, but
  // the pages are not told.
  agents::record_agent_send(lead_id, *reply, sent.msg_id, core::local_sql_now());
  // Behind the customer's message on the number's ordered fan-out: the page shows the
  // question before its answer.
  whatsapp::_broadcast_later(instance, {{"type", "message"},
                                        {"event", "send.message"},
                                        {"instance", instance},
                                        {"phone", page_phone(phone)},
                                        {"dir", "out"},
                                        {"msg_id", sent.msg_id},
                                        {"body", *reply},
                                        {"msg_type", "conversation"},
                                        {"intent", "crm_agent"},
                                        {"media", nullptr},
                                        {"timestamp", core::unix_now()},
                                        {"received_at", core::utc_iso_now()}});
}

}  // namespace

void _try_agent_reply(const std::string& instance, const std::string& phone, long long lead_id,
                      const std::string& text) {
  try {
    answer(instance, phone, lead_id, text);
  } catch (const std::exception& e) {
    core::log(std::string("[agent-reply] erro: ") + e.what());
  } catch (...) {
    core::log("[agent-reply] erro: falha desconhecida");
  }
}

void install_handoffs() {
  // Works on a copy of the whole set, because set_handoffs replaces all hooks at once.
  whatsapp::Handoffs h = whatsapp::handoffs();
  h.try_agent_reply = _try_agent_reply;
  whatsapp::set_handoffs(std::move(h));
}

}  // namespace crm_agent
