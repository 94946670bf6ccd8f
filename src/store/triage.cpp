/*
 * Turns classified inbox messages into changes on their leads. Rows from pending_inbox come back
 * to handle_inbox with one intent each; take_row claims the row and apply_intent then changes the
 * lead on the same connection, so claim and effects commit or roll back together. The inbox row's
 * handled flag is the state that concurrent runs share. The remaining functions read a lead's
 * recent texts and store its contact details.
 */
#include "store/triage.h"

#include "store/db.h"

namespace db {

std::string apply_intent(core::sql::Conn& c, long long lead_id, const std::string& intent, const std::string& calendly) {
  // Runs before the opt-out check, so a message from an opted-out lead still refreshes updated_at.
  core::sql::exec(c, "UPDATE leads SET updated_at = datetime('now') WHERE id = ?", lead_id);
  // Whatever arrives after a "sair", in whichever order the messages land, the contact
  // stays out: no later intent gives an opted-out lead a new stage or tag.
  const bool out = core::sql::query_value<long long>(c, "SELECT opt_out FROM leads WHERE id = ?", lead_id).value_or(0) != 0;
  // A repeated opt_out passes this check and is applied again, which sets the same values.
  if (out && intent != "opt_out") return "opt_out mantido (intent=" + intent + ")";
  if (intent == "opt_out") {
    core::sql::exec(c, "UPDATE leads SET opt_out = 1, status = 'perdido', tag = 'opt_out' WHERE id = ?", lead_id);
    return "opt_out aplicado";
  }
  if (intent == "interessado") {
    core::sql::exec(c, "UPDATE leads SET tag = 'quente' WHERE id = ?", lead_id);
    move_pipeline_on(c, lead_id, "sql", "intent=interessado");
    return "movido para SQL + tag quente";
  }
  if (intent == "objecao_preco") {
    core::sql::exec(c, "UPDATE leads SET tag = 'objecao_preco' WHERE id = ?", lead_id);
    move_pipeline_on(c, lead_id, "em_conversa", "intent=objecao_preco");
    return "em_conversa + tag objecao_preco";
  }
  if (intent == "sem_interesse") {
    core::sql::exec(c, "UPDATE leads SET tag = 'frio', status = 'perdido' WHERE id = ?", lead_id);
    return "lead marcado como perdido";
  }
  if (intent == "agendamento") {
    // Delete then insert leaves the lead with a single conversation row, whatever states it had
    // before.
    core::sql::exec(c, "DELETE FROM conversations WHERE lead_id = ?", lead_id);
    core::sql::exec(c,
                    "INSERT INTO conversations (lead_id, state, updated_at) VALUES (?, 'aguardando_reuniao', datetime('now'))",
                    lead_id);
    // The link only travels in the result line; nothing is sent to the contact here.
    return "state=aguardando_reuniao | enviar: " + (calendly.empty() ? std::string("link do calendly") : calendly);
  }
  // An intent not matched above changes nothing but updated_at.
  return "ação registrada para intent=" + intent;
}

std::vector<PendingMessage> pending_inbox() {
  auto c = get_conn();
  return core::sql::query_all(
      c, "SELECT id, lead_id, COALESCE(content, '') AS content FROM inbox WHERE handled = 0 ORDER BY received_at, id",
      [](SQLite::Statement& q) {
        PendingMessage m;
        m.id = q.getColumn("id").getInt64();
        // A NULL lead_id stays an empty optional, since reading it as a number would give 0 and
        // look like a real id; take_row then answers "sem lead".
        if (!q.getColumn("lead_id").isNull()) m.lead_id = q.getColumn("lead_id").getInt64();
        m.content = q.getColumn("content").getString();
        return m;
      });
}

namespace {

std::optional<std::string> take_row(core::sql::Conn& c, const PendingMessage& m, const std::string& intent,
                                    const std::string& calendly) {
  // The claim is this conditional update: if another run has already set handled, no row changes
  // and the lead is left untouched. Without the handled = 0 test, two runs could both apply the
  // intent.
  if (core::sql::exec(c, "UPDATE inbox SET intent = ?, handled = 1 WHERE id = ? AND handled = 0", intent, m.id) != 1)
    return std::nullopt;
  return m.lead_id ? apply_intent(c, *m.lead_id, intent, calendly) : "sem lead";
}

}  // namespace

// The vectors are matched by index without a length check, so `intents` must be at least as long
// as `rows`.
std::vector<Handled> handle_inbox(const std::vector<PendingMessage>& rows, const std::vector<std::string>& intents,
                                  const std::string& calendly) {
  std::vector<Handled> out(rows.size());
  auto c = get_conn();
  try {
    core::sql::Tx tx(c);
    for (size_t i = 0; i < rows.size(); ++i) out[i].result = take_row(c, rows[i], intents[i], calendly);
    tx.commit();
    return out;
  } catch (const std::exception&) {
    // Rolled back whole; row by row now, so that only the failing rows stay untaken.
  }
  // Results left in `out` by the rolled-back pass are void, so every slot is overwritten. If the
  // second of three rows fails, the first pass keeps none, and this one takes the first and third
  // and puts the reason in out[1].
  for (size_t i = 0; i < rows.size(); ++i) {
    try {
      core::sql::Tx tx(c);
      out[i] = Handled{take_row(c, rows[i], intents[i], calendly), ""};
      tx.commit();
    } catch (const std::exception& e) {
      out[i] = Handled{std::nullopt, e.what()};
    }
  }
  return out;
}

std::vector<std::string> recent_received(long long lead_id, int limit) {
  auto c = get_conn();
  auto texts = core::sql::query_all(
      c, "SELECT COALESCE(content, '') FROM inbox WHERE lead_id = ? ORDER BY received_at DESC, id DESC LIMIT ?",
      [](SQLite::Statement& q) { return q.getColumn(0).getString(); }, lead_id, limit);
  // The query needs newest first for LIMIT to keep the right rows, so the order is turned here: of
  // texts 1 to 5 with limit 3 it reads 5, 4, 3 and returns 3, 4, 5.
  return {texts.rbegin(), texts.rend()};
}

void set_contact(long long lead_id, const std::string& name, const std::string& picture) {
  auto c = get_conn();
  // The numbered parameters let one bound value serve several places. The CASE tests see the row
  // as it was before the update, so a name equal to the phone is replaced, while one typed by a
  // person stays.
  core::sql::exec(c,
                  "UPDATE leads SET wa_name = ?1,"
                  " name = CASE WHEN name IS NULL OR name = '' OR name = phone THEN ?1 ELSE name END,"
                  " profile_pic_url = CASE WHEN ?2 != '' THEN ?2 ELSE profile_pic_url END WHERE id = ?3",
                  name, picture, lead_id);
}

}  // namespace db
