// A lead's qualification state: its one conversations row.
#pragma once
#include <optional>
#include <string>

namespace db {

struct Conversation {
  std::string state;  // qualificando, concluido, aguardando_reuniao, idle
  long long spin_q = 0;
  long long bant_score = 0;
};

// The lead's conversation row, or none.
std::optional<Conversation> get_conversation(long long lead_id);

// Replaces the lead's conversation rows by one, in one transaction.
void replace_conversation(long long lead_id, const Conversation& c);

// Moves a qualification on from question `from_q` (state qualificando) to `to`: true when
// this call did it, false when the row was no longer at `from_q` (another run took this answer).
bool advance_conversation(long long lead_id, long long from_q, const Conversation& to);

// Undoes advance_conversation when what had to follow it (a question sent) failed.
void restore_conversation(long long lead_id, long long at_q, const Conversation& back);

// Sets the lead's fit score.
void set_fit_score(long long lead_id, long long score);

}  // namespace db
