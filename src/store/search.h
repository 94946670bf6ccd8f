// The search patterns of the lists: folded text (accents and case, as the SQL function
// fold() gives it) and phone numbers typed with their usual separators.
#pragma once
#include <string>

namespace store {

// `search` folded as a LIKE pattern (escape character "\") that matches it literally anywhere.
std::string like_pattern(const std::string& search);
// A number is typed the way it is written ("41 99876", "(41) 9 9876-5432"): a search of
// only digits and such separators matches the stored digits; any other is like_pattern.
std::string phone_pattern(const std::string& search);

}  // namespace store
