// The program's own sends (clone and agent replies, notices), remembered for a while so
// that their echo, the gateway's report of a message sent from the number, is told apart
// from what the operator typed on the phone: an echo adds no row and teaches the clone
// nothing, whether it arrives before or after the send's own answer.
#pragma once
#include <cstdint>
#include <string>

namespace whatsapp {

// Before a send: the instance, the number (any spelling) and the exact text. Returns the
// ticket that own_send_sent takes. Any thread.
uint64_t own_send_expect(const std::string& instance, const std::string& number, const std::string& text);
// After the send: the gateway's message id (empty when the answer gave none, or the send
// failed: the entry is then recognised by number and text until it expires).
void own_send_sent(uint64_t ticket, const std::string& msg_id);
// Whether an own message reported by the gateway is the echo of one of our sends: the
// same message id, or, while the send's id is not known yet, the same instance, number
// and text (each such entry matches one echo). Any thread.
bool is_own_send_echo(const std::string& instance, const std::string& number, const std::string& msg_id,
                      const std::string& text);

}  // namespace whatsapp
