// Quick replies ("Respostas rápidas"): short texts a company's people insert in the send
// box with "/". Table quick_replies, created on first use.
#pragma once
#include <string>
#include <vector>

namespace quick_replies {

struct QuickReply {
  long long id = 0;
  std::string atalho;  // the word typed after "/", e.g. "pix"
  std::string texto;
};

inline constexpr size_t k_max_atalho = 30;
inline constexpr size_t k_max_texto = 2000;

// The company's quick replies by shortcut. Store failures throw.
std::vector<QuickReply> of_company(long long company_id);
// Adds or, for a shortcut the company already has, replaces the text. Answers the id.
long long save(long long company_id, const std::string& atalho, const std::string& texto);
// Removes the company's quick reply; false when it has none with that id.
bool remove(long long company_id, long long id);

}  // namespace quick_replies
