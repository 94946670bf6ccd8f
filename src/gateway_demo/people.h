// The demo gateway's simulated contacts: who they are, which numbers have WhatsApp, what
// they write on their own and how they answer. Plain data and pure functions.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace gateway_demo {

struct Person {
  std::string name;
  std::string phone;  // 13 digits: 55, area code, 9 and eight digits
};

// The five simulated people, in a range of numbers no real line uses.
const std::vector<Person>& people();

// The person with this number, in either Brazilian spelling; nullptr when none.
const Person* person_by_phone(const std::string& digits);

// The 13-digit spelling of a Brazilian mobile number given with or without the 9 after
// the area code; empty when the digits are not a Brazilian mobile number.
std::string brazilian_mobile(const std::string& digits);

// The WhatsApp address of a number ("digits@s.whatsapp.net", a Brazilian mobile in its
// 13-digit spelling), or empty when the number has no WhatsApp here: only the simulated
// people and Brazilian mobile numbers do. Accepts an address and keeps its digits.
std::string whatsapp_jid(const std::string& number);

// What a contact writes on its own at the given step (0, 1, 2, …) once the number is
// connected: text mostly, one picture with a caption and one voice note.
struct Spontaneous {
  enum class Kind { text, image, voice };
  size_t person = 0;  // index into people()
  Kind kind = Kind::text;
  std::string text;   // the text, or the picture's caption
};
Spontaneous spontaneous_message(size_t step);

// A short reply to what the operator sent (`text` is empty for media); `turn` counts the
// replies already given in this chat, so that a chat does not repeat itself at once.
std::string reply_to(const std::string& text, size_t turn);

}  // namespace gateway_demo
