#include "whatsapp/own_sends.h"

#include <chrono>
#include <deque>
#include <mutex>

#include "core/text.h"

namespace whatsapp {
namespace {

// Enough for the sends of a busy hour; an echo comes within seconds.
constexpr size_t k_max_entries = 5000;
constexpr auto k_text_match_for = std::chrono::minutes(10);

struct Entry {
  uint64_t ticket = 0;
  std::string instance, number, text, msg_id;
  bool echo_seen = false;  // matched by text once: a second echo must bring the id
  std::chrono::steady_clock::time_point at;
};

// Every spelling of a Brazilian number as one: without the country code (10 or 11
// digits, as a responsible number is often typed) or with the mobile's 9.
std::string same_number(const std::string& number) {
  std::string d = core::digits_only(number.substr(0, number.find('@')));
  if (d.size() == 10 || d.size() == 11) d = "55" + d;
  if (d.size() == 13 && core::starts_with(d, "55") && d[4] == '9') d.erase(4, 1);
  return d;
}

struct Record {
  std::mutex mu;
  std::deque<Entry> entries;  // oldest first
  uint64_t next_ticket = 1;
};
Record& record() {
  static auto* r = new Record();
  return *r;
}

}  // namespace

uint64_t own_send_expect(const std::string& instance, const std::string& number, const std::string& text) {
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.mu);
  Entry e;
  e.ticket = r.next_ticket++;
  e.instance = instance;
  e.number = same_number(number);
  e.text = text;
  e.at = std::chrono::steady_clock::now();
  r.entries.push_back(std::move(e));
  while (r.entries.size() > k_max_entries) r.entries.pop_front();
  return r.entries.back().ticket;
}

void own_send_sent(uint64_t ticket, const std::string& msg_id) {
  if (msg_id.empty()) return;
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.mu);
  for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it) {
    if (it->ticket != ticket) continue;
    it->msg_id = msg_id;
    return;
  }
}

bool is_own_send_echo(const std::string& instance, const std::string& number, const std::string& msg_id,
                      const std::string& text) {
  const std::string n = same_number(number);
  const auto now = std::chrono::steady_clock::now();
  Record& r = record();
  std::lock_guard<std::mutex> lock(r.mu);
  if (!msg_id.empty())
    for (const auto& e : r.entries)
      if (e.msg_id == msg_id) return true;
  for (auto& e : r.entries) {
    if (!e.msg_id.empty() || e.echo_seen || now - e.at > k_text_match_for) continue;
    if (e.instance != instance || e.number != n || e.text != text) continue;
    // The echo beat the send's answer: its id is the send's, so a repeat of it matches too.
    e.echo_seen = true;
    e.msg_id = msg_id;
    return true;
  }
  return false;
}

}  // namespace whatsapp
