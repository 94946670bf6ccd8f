/*
 * Turns typed searches into LIKE patterns: phone_pattern keeps the bare digits, so "(41) 9-98"
 * becomes "%41998%", and hands the whole text to like_pattern at the first other character.
 */
#include "store/search.h"

#include <cstring>

#include "core/text.h"

namespace store {

std::string like_pattern(const std::string& search) {
  std::string esc;
  for (char ch : core::search_fold(search)) {
    if (ch == '%' || ch == '_' || ch == '\\') esc += '\\';
    esc += ch;
  }
  return "%" + esc + "%";
}

std::string phone_pattern(const std::string& search) {
  std::string digits;
  for (char ch : search) {
    if (ch >= '0' && ch <= '9') digits += ch;
    else if (!std::strchr(" ()-+./", ch)) return like_pattern(search);
  }
  // Separators alone, such as "()", leave no digits, and "%%" would match every stored number.
  return digits.empty() ? like_pattern(search) : "%" + digits + "%";
}

}  // namespace store
