// One message of a conversation as the model gateways take it; the message list of a
// reply is a std::vector of these, oldest first.
#pragma once
#include <string>

namespace core {

struct ChatMessage {
  std::string role;  // "system", "user" or "assistant"
  std::string content;
};

}  // namespace core
