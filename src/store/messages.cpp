/*
 * Files WhatsApp messages under leads and reads them back as an inbox page, a live feed, a contact
 * list and single conversations. store_message settles the lead from the receiving instance and
 * the phone, then writes an incoming message to inbox and an own one to touches; the readers join
 * both tables to leads and give outgoing rows the field names of incoming ones. What a user may
 * see is limited by the condition that visible() builds, whose three scope values must be bound at
 * the positions it was given. Times are compared, sorted and put into cursors as stored text, and
 * get their offset afterwards. A live reader takes a stream_mark first and passes it to
 * messages_after, which moves it forward.
 */
#include "store/messages.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/text.h"
#include "store/error.h"
#include "store/rows.h"
#include "store/schema.h"
#include "store/search.h"
#include "store/triage.h"
#include "store/writer.h"

namespace db {

using nlohmann::json;
using core::sql::Conn;

namespace {

// The phone is the spelling in the row, which may differ from the one searched for; store_message
// builds the jid and its answer from it.
struct LeadMatch {
  long long id = 0;
  std::string phone;
};

// The lead with the phone, or with its other Brazilian spelling, among the company's leads
// (and, within company_and_unowned, those of no company; the company's own first).
std::optional<LeadMatch> find_lead(Conn& c, const std::string& phone, long long company, LeadReach reach) {
  auto read = [](SQLite::Statement& q) { return LeadMatch{q.getColumn(0).getInt64(), q.getColumn(1).getString()}; };
  // The numbered parameters let the same text run for both spellings. The comparison company_id =
  // ?2 yields 1 or 0, so sorting it descending puts the company's own lead before one of company
  // 0, and the lowest id settles what is left.
  const char* sql =
      "SELECT id, phone FROM leads WHERE phone = ?1 AND (company_id = ?2 OR (?3 = 1 AND company_id = 0))"
      " ORDER BY company_id = ?2 DESC, id LIMIT 1";
  const int unowned = reach == LeadReach::company_and_unowned ? 1 : 0;
  auto hit = core::sql::query_one(c, sql, read, phone, company, unowned);
  if (hit) return hit;
  // The second spelling is tried only after the exact one found nothing, so an exact match wins
  // even when rows for both spellings exist.
  const std::string other = other_spelling(phone);
  if (other.empty()) return std::nullopt;
  return core::sql::query_one(c, sql, read, other, company, unowned);
}

struct Receiver {
  std::optional<long long> project;  // the first project linked to the number
  long long company = 0;             // its company; 0 for a number linked to none
};

// The row callback fills `r` directly and returns true only because query_one needs a value. With
// no link the callback does not run, and the defaults (no project, company 0) are the answer.
Receiver receiver_of(Conn& c, const std::string& instance) {
  Receiver r;
  core::sql::query_one(
      c,
      // One read per message: the first link's project and the company a lead of it has.
      "SELECT i.project_id, " + store::lead_company_of("i.project_id") +
          " FROM crm_project_instances i WHERE i.instance_name = ? ORDER BY i.id LIMIT 1",
      [&](SQLite::Statement& q) {
        r.project = q.getColumn(0).getInt64();
        r.company = q.getColumn(1).getInt64();
        return true;
      },
      instance);
  return r;
}

// Used for ids that may be missing. SQLite counts NULLs as distinct in a unique index, whereas two
// empty strings would be equal and a second message without an id would look like a repeat.
std::optional<std::string> null_if_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Everything except a constraint violation counts, so the insert helpers go on to a statement with
// fewer columns, while a broken constraint is rethrown to the caller.
bool is_schema_error(const std::exception& e) { return !core::sql::is_constraint_error(e); }

// Answers whether a row was written.
bool insert_inbox(Conn& c, long long lead_id, const IncomingMessage& m, const std::string& phone) {
  // `phone` is the lead's stored number, not the one the message came with, so the rows of one
  // lead keep one jid even if the contact arrives in both spellings.
  const std::string jid = phone + "@s.whatsapp.net";
  try {
    // OR IGNORE turns a repeated row into zero changed rows instead of an error; the `> 0` makes
    // that false, and store_message reports it as new_row.
    return core::sql::exec(c,
                           "INSERT OR IGNORE INTO inbox (lead_id, remote_jid, msg_id, push_name, content, received_at,"
                           " instance_name, msg_type, media_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           lead_id, jid, null_if_empty(m.msg_id), m.push_name, m.content, m.when, m.instance,
                           m.msg_type, m.media_json) > 0;
  } catch (const std::exception& e) {
    if (!is_schema_error(e)) throw;
  }
  // A file from before the newer columns.
  try {
    // Same row without push_name, msg_type and media_json. If this one fails for a reason other
    // than a constraint too, the message is reported as not written instead of throwing.
    return core::sql::exec(c,
                           "INSERT OR IGNORE INTO inbox (lead_id, remote_jid, msg_id, content, received_at, instance_name)"
                           " VALUES (?, ?, ?, ?, ?, ?)",
                           lead_id, jid, null_if_empty(m.msg_id), m.content, m.when, m.instance) > 0;
  } catch (const std::exception& e) {
    if (!is_schema_error(e)) throw;
    return false;
  }
}

// The insert here is a plain one, so repeats are found by a lookup first. The lookup is limited to
// this lead: the same msg_id under another lead does not stop the row, unlike in
// insert_daemon_touch.
bool insert_touch(Conn& c, long long lead_id, const IncomingMessage& m) {
  // The gateway delivers again after a failure or a time-out: one row per message.
  if (!m.msg_id.empty()) {
    // A lookup that fails for a reason other than a constraint does not end the attempt; the
    // inserts below are still tried, just without the check for repeats.
    try {
      if (core::sql::query_value<long long>(c, "SELECT 1 FROM touches WHERE lead_id = ? AND msg_id = ? LIMIT 1",
                                            lead_id, m.msg_id))
        return false;
    } catch (const std::exception& e) {
      if (!is_schema_error(e)) throw;
    }
  }
  try {
    core::sql::exec(c,
                    "INSERT INTO touches (lead_id, msg_id, content, sent_at, direction, msg_type, media_json)"
                    " VALUES (?, ?, ?, ?, 'out', ?, ?)",
                    lead_id, null_if_empty(m.msg_id), m.content, m.when, m.msg_type, m.media_json);
    return true;
  } catch (const std::exception& e) {
    if (!is_schema_error(e)) throw;
  }
  // Second try without msg_type and media_json, for a table that lacks them; text, time and id are
  // still kept.
  try {
    core::sql::exec(c, "INSERT INTO touches (lead_id, msg_id, content, sent_at, direction) VALUES (?, ?, ?, ?, 'out')",
                    lead_id, null_if_empty(m.msg_id), m.content, m.when);
    return true;
  } catch (const std::exception& e) {
    if (!is_schema_error(e)) throw;
    return false;
  }
}

// The daemon's rows: the intent and the whole event with the message, the row handled
// (its action is applied in the same write); an own message once per id, whoever its lead.
bool insert_daemon_inbox(Conn& c, long long lead_id, const IncomingMessage& m, const std::string& phone) {
  // Has no second try with fewer columns: any failure leaves through store_message's write. The
  // `handled` flag is the literal 1, and a repeat that OR IGNORE drops gives false, which keeps
  // store_message from applying the intent again.
  return core::sql::exec(c,
                         "INSERT OR IGNORE INTO inbox (lead_id, remote_jid, msg_id, push_name, content, intent, handled,"
                         " raw, received_at, instance_name, msg_type) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?)",
                         lead_id, phone + "@s.whatsapp.net", null_if_empty(m.msg_id), m.push_name, m.content,
                         m.daemon.intent, m.daemon.raw, m.when, m.instance, m.msg_type) > 0;
}

// Looks for the id across all leads, so an own message already stored under a different lead is
// not written a second time. A message without an id cannot be recognised and is always inserted.
bool insert_daemon_touch(Conn& c, long long lead_id, const IncomingMessage& m) {
  if (!m.msg_id.empty() &&
      core::sql::query_value<long long>(c, "SELECT 1 FROM touches WHERE msg_id = ? LIMIT 1", m.msg_id))
    return false;
  core::sql::exec(c,
                  "INSERT INTO touches (lead_id, direction, content, campaign_id, msg_id, sent_at, msg_type)"
                  " VALUES (?, 'out', ?, ?, ?, ?, ?)",
                  lead_id, m.content, null_if_empty(m.daemon.campaign_id), m.msg_id, m.when, m.msg_type);
  return true;
}

// The table a row came from is not one of its columns, so the direction is added here for the page
// to tell both kinds apart.
json stream_row(SQLite::Statement& q, const char* dir) {
  json r = row_to_json(q);
  r["dir"] = dir;
  return r;
}

// The incoming and outgoing rows of the feeds share one shape.
constexpr const char* k_in_cols =
    "i.id AS id, COALESCE(l.name, '') AS name, COALESCE(l.phone, '') AS phone, i.content AS body, i.intent AS intent,"
    " i.received_at AS received_at, l.project_id AS project_id, l.owner_id AS owner_id";
// campaign_id goes out under the name intent and sent_at under received_at. recent_messages relies
// on this when it sorts both kinds by received_at, so the aliases must stay equal to those of
// k_in_cols.
constexpr const char* k_out_cols =
    "t.id AS id, COALESCE(l.name, '') AS name, COALESCE(l.phone, '') AS phone, t.content AS body,"
    " t.campaign_id AS intent, t.sent_at AS received_at, l.project_id AS project_id, l.owner_id AS owner_id";

// A NULL column turns into an empty string, which compares lower than any time; newest-first
// sorting therefore puts rows without a time last.
std::string text_or_empty(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Message times are stored in the installation's local time, read marks in UTC; the pages
// get both with their offset, so no browser reads them in its own zone.
void with_offset(json& row, const char* key, bool utc = false) {
  // A missing key or a NULL is left as it is, which lets message_times run on feed rows that have
  // no read_at.
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return;
  *it = utc ? core::utc_text_with_offset(it->get<std::string>()) : core::local_text_with_offset(it->get<std::string>());
}
// Call it once per row and after any sorting or cursor building, because it replaces the stored
// text that those steps compare.
void message_times(json& row) {
  with_offset(row, "received_at");
  with_offset(row, "read_at", true);
}

// The condition that the lead `lead` (an alias of leads) is within the scope, with the
// scope's three values bound at ?{at}, ?{at+1}, ?{at+2} (see bind_scope): a project of the
// user's company that the user is a member of, or anything at all.
std::string visible(const char* lead, int at) {
  // With `at` = 2 the condition reads ?2 (see everything), ?3 (user) and ?4 (company). A lead
  // without a project, or a message row whose lead is gone, has a NULL project_id; the IN test is
  // then not true, so such rows appear only when the first value is 1.
  const std::string a = std::to_string(at), u = std::to_string(at + 1), co = std::to_string(at + 2);
  return std::string("(?") + a + " = 1 OR " + lead + ".project_id IN (SELECT m.project_id FROM crm_project_members m" +
         " JOIN crm_projects p ON p.id = m.project_id WHERE m.user_id = ?" + u + " AND p.company_id = ?" + co + "))";
}

}  // namespace

// The two spellings differ by a 9 after the country code and the two-digit area code: 551187654321
// (12 digits) gives 5511987654321, and that one gives the first back. Any other length, prefix or
// fifth digit gives an empty string, which callers take as "no second spelling to try".
std::string other_spelling(const std::string& phone) {
  if (phone.size() == 12 && core::starts_with(phone, "55")) return phone.substr(0, 4) + "9" + phone.substr(4);
  if (phone.size() == 13 && core::starts_with(phone, "55") && phone[4] == '9') return phone.substr(0, 4) + phone.substr(5);
  return "";
}

// The lead is settled first, then the message row is written, then, for the daemon only, the lead
// is completed and the intent applied. All of it runs in one write_batched call that fills `out`
// by reference, so the fields not reached keep their defaults.
StoredMessage store_message(const IncomingMessage& m) {
  StoredMessage out;
  out.phone = m.phone;
  store::write_batched([&](Conn& c) {
    const Receiver to = receiver_of(c, m.instance);
    // The desktop's one company owns a number even before it is linked.
    const long long company = to.project || m.reach == LeadReach::company ? to.company : 1;
    // Example for a number linked to no project: with the wider reach the search uses company 1
    // and also accepts company 0; with LeadReach::company it uses company 0 alone.
    auto lead = find_lead(c, m.phone, company, m.reach);
    // The daemon creates a lead for any unknown contact. Otherwise it takes an incoming message
    // with a push name on a number linked to a project; an own message to an unknown phone creates
    // nothing.
    const bool creates = m.daemon.on || (!m.from_me && !m.push_name.empty() && to.project);
    if (!lead && creates) {
      const std::string now = core::utc_sql_now();
      // On an own message the push name is the sender's, not the contact's, so the new lead starts
      // with an empty name.
      const std::string name = m.from_me ? std::string() : m.push_name;
      out.lead_created = core::sql::exec(c,
                                         "INSERT OR IGNORE INTO leads (phone, name, source, project_id, status, opt_out,"
                                         " created_at, updated_at, company_id) VALUES (?, ?, ?, ?, 'novo', 0, ?, ?, ?)",
                                         m.phone, name, "whatsapp", to.project, now, now,
                                         to.company) > 0;
      // Read again to get the id and stored phone, whether the insert wrote a row or was ignored.
      // A lead just stored with company 0 while `company` is 1 is still found, because the wider
      // reach admits company 0.
      lead = find_lead(c, m.phone, company, m.reach);
    }
    // No lead and none to be created: the message is not stored, and the caller gets back the
    // phone with no lead id.
    if (!lead) return;
    out.lead_id = lead->id;
    // Replaces the incoming spelling with the stored one. Exact lookups by phone, such as the one
    // in open_conversation, would miss the lead with the other spelling.
    out.phone = lead->phone;
    // Outside the daemon the work ends with the message row; project, name, intent and the
    // remaining answer fields are left alone.
    if (!m.daemon.on) {
      out.new_row = m.from_me ? insert_touch(c, lead->id, m) : insert_inbox(c, lead->id, m, lead->phone);
      return;
    }
    out.new_row = m.from_me ? insert_daemon_touch(c, lead->id, m) : insert_daemon_inbox(c, lead->id, m, lead->phone);
    // The IS NULL test means a lead is only ever given its first project here; writing through
    // another project's number does not move it.
    if (to.project)
      core::sql::exec(c, "UPDATE leads SET project_id = ? WHERE id = ? AND project_id IS NULL", *to.project, lead->id);
    // Fills a name that is missing, empty or just the number itself. A name that someone typed
    // fails all three tests and survives.
    if (!m.from_me && !m.push_name.empty())
      core::sql::exec(c, "UPDATE leads SET name = ? WHERE id = ? AND (name IS NULL OR name = '' OR name = phone)",
                      m.push_name, lead->id);
    // Tied to new_row so that a message delivered twice applies its intent once.
    if (out.new_row && m.daemon.intent) out.action = apply_intent(c, lead->id, *m.daemon.intent, m.daemon.calendly);
    // Must come after the updates and apply_intent: it reads the lead as they left it, so the
    // project, name and opt-out in the answer are the current ones.
    core::sql::query_one(
        c,
        "SELECT project_id, COALESCE(name, ''), COALESCE(profile_pic_url, '') != '', COALESCE(opt_out, 0) != 0"
        " FROM leads WHERE id = ?",
        [&](SQLite::Statement& q) {
          if (!q.getColumn(0).isNull()) out.project_id = q.getColumn(0).getInt64();
          out.lead_name = q.getColumn(1).getString();
          out.has_picture = q.getColumn(2).getInt() != 0;
          out.opted_out = q.getColumn(3).getInt() != 0;
          return true;
        },
        lead->id);
  });
  return out;
}

json inbox_page(const MessageScope& scope, std::optional<long long> owner) {
  auto c = store::connect();
  // Has to precede the queries, since they name read_at and would fail on an inbox table without
  // that column.
  store::add_column(c, {"inbox", "read_at", "TEXT"});
  const int all = scope.everything ? 1 : 0;
  // "Minhas conversas": only the rows of the leads the user is responsible for.
  const std::string mine = " AND (?4 IS NULL OR l.owner_id = ?4)";
  json out;
  // Only this list is capped. With 350 visible rows the page receives the newest 200, while the
  // intent counts and the total below still cover all 350.
  auto q = c.prepare(
      // The lead's name beside the row: a list of bare numbers is hard to read.
      "SELECT i.id, i.lead_id, i.remote_jid AS from_number, i.content AS body, i.intent, i.received_at, i.read_at,"
      " COALESCE(l.name, '') AS name, l.project_id AS project_id, l.owner_id AS owner_id"
      " FROM inbox i LEFT JOIN leads l ON l.id = i.lead_id WHERE " + visible("l", 1) + mine +
      " ORDER BY i.received_at DESC, i.id DESC LIMIT 200");
  // The first three values fill ?1 to ?3 of visible("l", 1) and the owner fills ?4 of `mine`; a
  // NULL owner switches that filter off. The two queries below bind the same way.
  core::sql::bind_all(*q, all, scope.user_id, scope.company_id, owner);
  out["messages"] = rows_to_json(*q);
  for (json& m : out["messages"]) message_times(m);
  auto qi = c.prepare(
      "SELECT i.intent AS intent, COUNT(*) AS n FROM inbox i LEFT JOIN leads l ON l.id = i.lead_id"
      " WHERE i.intent IS NOT NULL AND i.intent != '' AND " + visible("l", 1) + mine +
      " GROUP BY i.intent ORDER BY n DESC, i.intent");
  core::sql::bind_all(*qi, all, scope.user_id, scope.company_id, owner);
  out["intents"] = rows_to_json(*qi);
  out["total"] = core::sql::query_value<long long>(
                     c, "SELECT COUNT(*) FROM inbox i LEFT JOIN leads l ON l.id = i.lead_id WHERE " + visible("l", 1) + mine,
                     all, scope.user_id, scope.company_id, owner)
                     .value_or(0);
  return out;
}

// Any failure, from opening the store to a missing column, is answered as 0, so a caller cannot
// tell it from having nothing unread.
long long unread_count(const MessageScope& scope) {
  try {
    auto c = store::connect();
    return core::sql::query_value<long long>(c,
                                             "SELECT COUNT(*) FROM inbox i LEFT JOIN leads l ON l.id = i.lead_id"
                                             " WHERE (i.read_at IS NULL OR i.read_at = '') AND " + visible("l", 1),
                                             scope.everything ? 1 : 0, scope.user_id, scope.company_id)
        .value_or(0);
  } catch (const std::exception&) {
    return 0;
  }
}

// Takes up to 60 rows of each direction and merges them, so a burst in one direction cannot push
// the other out before the merge. With 60 incoming and 50 outgoing rows, the newest 80 of the 110
// remain.
json recent_messages(const MessageScope& scope) {
  auto c = store::connect();
  const int all = scope.everything ? 1 : 0;
  std::vector<json> all_rows;
  core::sql::query_each(c,
                        std::string("SELECT ") + k_in_cols + " FROM inbox i LEFT JOIN leads l ON l.id = i.lead_id WHERE " +
                            visible("l", 1) + " ORDER BY i.id DESC LIMIT 60",
                        [&](SQLite::Statement& q) { all_rows.push_back(stream_row(q, "in")); }, all, scope.user_id,
                        scope.company_id);
  core::sql::query_each(c,
                        std::string("SELECT ") + k_out_cols +
                            " FROM touches t LEFT JOIN leads l ON l.id = t.lead_id WHERE t.direction = 'out' AND " +
                            visible("l", 1) + " ORDER BY t.id DESC LIMIT 60",
                        [&](SQLite::Statement& q) { all_rows.push_back(stream_row(q, "out")); }, all, scope.user_id,
                        scope.company_id);
  // Compares the stored text, before the offsets are added. Being stable, it leaves rows of equal
  // time in the order read: incoming before outgoing, higher ids first.
  std::stable_sort(all_rows.begin(), all_rows.end(), [](const json& a, const json& b) {
    return text_or_empty(a["received_at"]) > text_or_empty(b["received_at"]);
  });
  if (all_rows.size() > 80) all_rows.resize(80);
  for (json& r : all_rows) message_times(r);
  return json(all_rows);
}

// The highest ids at this moment, 0 for an empty table. Starting messages_after from here delivers
// only rows added later, not the backlog.
StreamMark stream_mark() {
  auto c = store::connect();
  StreamMark m;
  m.inbox = core::sql::query_value<long long>(c, "SELECT COALESCE(MAX(id), 0) FROM inbox").value_or(0);
  m.touches = core::sql::query_value<long long>(c, "SELECT COALESCE(MAX(id), 0) FROM touches").value_or(0);
  return m;
}

// Gives at most 20 rows per direction and moves the mark to the highest id delivered, so the rest
// follow on the next call. With the mark at 100 and visible rows 101 to 135, the first call gives
// 101 to 120 and the second 121 to 135. This needs the ascending id order: newest first would jump
// the mark past rows not yet sent.
std::vector<json> messages_after(StreamMark& mark, const MessageScope& scope) {
  auto c = store::connect();
  std::vector<json> out;
  auto add = [&](SQLite::Statement& q, const char* dir, long long& high) {
    json r = stream_row(q, dir);
    r["type"] = "message";
    message_times(r);
    high = std::max(high, r.value("id", 0LL));
    out.push_back(std::move(r));
  };
  const int all = scope.everything ? 1 : 0;
  // Working copies: `mark` is assigned only after both queries have finished, so an exception
  // leaves it where it was and the next call reads the same rows again.
  long long in_high = mark.inbox, out_high = mark.touches;
  core::sql::query_each(c,
                        std::string("SELECT ") + k_in_cols + " FROM inbox i LEFT JOIN leads l ON l.id = i.lead_id" +
                            " WHERE i.id > ?4 AND " + visible("l", 1) + " ORDER BY i.id LIMIT 20",
                        [&](SQLite::Statement& q) { add(q, "in", in_high); }, all, scope.user_id, scope.company_id,
                        mark.inbox);
  core::sql::query_each(c,
                        std::string("SELECT ") + k_out_cols + " FROM touches t LEFT JOIN leads l ON l.id = t.lead_id" +
                            " WHERE t.id > ?4 AND t.direction = 'out' AND " + visible("l", 1) + " ORDER BY t.id LIMIT 20",
                        [&](SQLite::Statement& q) { add(q, "out", out_high); }, all, scope.user_id, scope.company_id,
                        mark.touches);
  mark.inbox = in_high;
  mark.touches = out_high;
  return out;
}

// One row per project and contact: a second operator on the same contact replaces the first, and a
// repeated call by the same one just renews last_seen.
void set_presence(long long project_id, const std::string& jid, long long operator_id) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  core::sql::exec(c,
                  "INSERT INTO agent_presence (project_id, contact_jid, operator_id, last_seen)"
                  " VALUES (?, ?, ?, datetime('now')) ON CONFLICT (project_id, contact_jid)"
                  " DO UPDATE SET operator_id = excluded.operator_id, last_seen = excluded.last_seen",
                  project_id, jid, operator_id);
  tx.commit();
}

namespace {

// The contact list: the leads with a phone of one project (`project_id`) or of every
// project within the scope, with their last message and unread count, newest first;
// `search` (may be empty) keeps those whose name, number or any message text holds it.
json contact_list(std::optional<long long> project_id, const std::string& instance, const MessageScope& scope,
                  bool wa_names, const std::string& search = "", std::optional<long long> owner = std::nullopt) {
  auto c = store::connect();
  // Incoming rows may be restricted to one instance; outgoing ones never are.
  const std::string in = "FROM inbox i WHERE i.lead_id = l.id AND (?1 = '' OR i.instance_name = ?1)";
  // Both fragments refer to the outer lead `l`, so they work only inside subqueries of the
  // statement below. `in` also uses ?1, the instance, where an empty string means no restriction.
  const std::string out = "FROM touches t WHERE t.lead_id = l.id AND t.direction = 'out'";
  // Parameters: ?1 instance, ?2 to ?4 scope, ?5 project, ?6 whether wa_name goes before name, ?7
  // and ?8 the text and number patterns, ?9 owner. The outer SELECT exists so that the computed
  // times can be filtered and sorted by name; leads without any message time drop out there. The
  // sort uses the newest incoming time if there is one, and the outgoing time otherwise.
  const std::string sql =
      "SELECT * FROM (SELECT l.phone AS phone,"
      " COALESCE(CASE WHEN ?6 = 1 THEN NULLIF(l.wa_name, '') END, NULLIF(l.name, ''), l.phone) AS name,"
      " (SELECT MAX(i.received_at) " + in + ") AS in_time,"
      " (SELECT MAX(t.sent_at) " + out + ") AS out_time,"
      " (SELECT COUNT(*) " + in + " AND (i.read_at IS NULL OR i.read_at = '')) AS unread,"
      " (SELECT i.content " + in + " ORDER BY i.id DESC LIMIT 1) AS in_msg,"
      " (SELECT COALESCE(i.received_at, '') " + in + " ORDER BY i.id DESC LIMIT 1) AS in_msg_time,"
      " (SELECT t.content " + out + " ORDER BY t.id DESC LIMIT 1) AS out_msg,"
      " (SELECT COALESCE(t.sent_at, '') " + out + " ORDER BY t.id DESC LIMIT 1) AS out_msg_time,"
      " l.id AS lead_id, l.owner_id AS owner_id"
      " FROM leads l WHERE (?5 IS NULL OR l.project_id = ?5) AND (?9 IS NULL OR l.owner_id = ?9) AND " + visible("l", 2) +
      " AND l.phone IS NOT NULL AND l.phone != ''"
      // A search finds the name, the number or the text of any message, accents and case aside.
      " AND (?7 = '' OR fold(COALESCE(l.name, '')) LIKE ?7 ESCAPE '\\' OR fold(COALESCE(l.wa_name, '')) LIKE ?7 ESCAPE '\\'"
      " OR l.phone LIKE ?8 ESCAPE '\\'"
      " OR EXISTS (SELECT 1 " + in + " AND fold(COALESCE(i.content, '')) LIKE ?7 ESCAPE '\\')"
      " OR EXISTS (SELECT 1 " + out + " AND fold(COALESCE(t.content, '')) LIKE ?7 ESCAPE '\\')))"
      " WHERE COALESCE(in_time, out_time) IS NOT NULL ORDER BY COALESCE(in_time, out_time) DESC LIMIT 200";
  // Starts as an array so that an empty result is [] and not null.
  json contacts = json::array();
  core::sql::query_each(
      c, sql,
      [&](SQLite::Statement& q) {
        // Repeats the COALESCE(in_time, out_time) choice of the query, so the time shown is the
        // one the list is sorted by.
        const bool has_in = !q.getColumn("in_time").isNull();
        // The preview is the later of the two last messages, and the incoming one wins a tie. With
        // an incoming message at 10:00 and an outgoing one at 10:05, the outgoing text is shown.
        std::string last;
        if (!q.getColumn("in_msg_time").isNull() &&
            core::sql::text(q, "in_msg_time") >= core::sql::text(q, "out_msg_time"))
          last = core::sql::text(q, "in_msg");
        else if (!q.getColumn("out_msg_time").isNull())
          last = core::sql::text(q, "out_msg");
        else
          last = core::sql::text(q, "in_msg");
        contacts.push_back({{"phone", core::sql::text(q, "phone")},
                            {"name", core::sql::text(q, "name")},
                            {"last_msg", core::utf8_truncate(last, 60)},
                            {"last_time", core::local_text_with_offset(has_in ? core::sql::text(q, "in_time")
                                                                              : core::sql::text(q, "out_time"))},
                            {"unread", core::sql::integer(q, "unread")},
                            {"lead_id", core::sql::integer(q, "lead_id")},
                            {"owner_id", q.getColumn("owner_id").isNull() ? json(nullptr) : json(core::sql::integer(q, "owner_id"))}});
      },
      instance, scope.everything ? 1 : 0, scope.user_id, scope.company_id, project_id, wa_names ? 1 : 0,
      search.empty() ? std::string() : store::like_pattern(search),
      search.empty() ? std::string() : store::phone_pattern(search), owner);
  return contacts;
}
}  // namespace

// The search is trimmed first, so one made only of blanks becomes empty and filters nothing.
json project_contacts(long long project_id, const std::string& instance, const std::string& search,
                      std::optional<long long> owner) {
  // The route has checked that the project may be opened.
  return contact_list(project_id, instance, MessageScope{}, true, core::trim(search), owner);
}

// Spans projects, so the scope decides what is listed. Names come from the lead's own name and
// then its number; wa_name is not shown here.
json installation_contacts(const MessageScope& scope) { return contact_list(std::nullopt, "", scope, false); }

namespace {
// A stored row's kind and media descriptor as the live broadcast gives them, so the page
// shows a stored picture or voice note like one that just arrived.
json with_media(json r) {
  json media = nullptr;
  if (r["media_json"].is_string()) {
    // Parsing with exceptions off yields a discarded value for broken text; it is not an object,
    // so the row goes out with null media instead of failing the whole conversation.
    media = json::parse(r["media_json"].get<std::string>(), nullptr, false);
    if (!media.is_object()) {
      media = nullptr;
    } else {
      // Content stored inline by older versions reaches the page through the media proxy
      // too: a conversation answer carries no file.
      if (media["base64"].is_string() && !media["base64"].get<std::string>().empty()) media["file"] = true;
      // Also removes the null entry that the [] lookup above adds when the key was absent. Without
      // this the full file content would travel inside the conversation.
      media.erase("base64");
      // The row's msg_id, which is the key message_media looks a stored file up by.
      if (r["msg_id"].is_string()) media["evo_id"] = r["msg_id"];
    }
  }
  r.erase("media_json");
  r["media"] = std::move(media);
  // Rows without a stored kind are given as plain text messages.
  if (!r["msg_type"].is_string()) r["msg_type"] = "conversation";
  return r;
}
}  // namespace

// Steps in order: find the lead, mark its incoming rows read (first page only), work out the
// instances, then read one page of both directions. `messages` is emptied to [] at the start, so
// each early return leaves a valid list.
Conversation open_conversation(const std::string& phone, json& messages, const MessageScope& scope,
                               const ConversationPage& page) {
  Conversation conv;
  messages = json::array();
  auto c = store::connect();
  struct Lead {
    long long id;
    std::string name;
    std::optional<long long> project;
  };
  // Matches the phone exactly as stored and does not try other_spelling, unlike chat_lead.
  auto lead = core::sql::query_one(
      // Another company's lead of the same customer answers as unknown.
      c,
      "SELECT l.id AS id, COALESCE(l.name, '') AS name, l.project_id AS project_id FROM leads l WHERE l.phone = ?4 AND " +
          visible("l", 1) + " ORDER BY l.id LIMIT 1",
      [](SQLite::Statement& q) {
        return Lead{q.getColumn("id").getInt64(), core::sql::text(q, "name"), core::sql::optional_integer(q, "project_id")};
      },
      scope.everything ? 1 : 0, scope.user_id, scope.company_id, phone);
  if (!lead) return conv;
  conv.found = true;
  conv.lead_id = lead->id;
  conv.name = lead->name;
  conv.phone = phone;
  // Older pages are read by someone already looking at the conversation: nothing new to mark.
  if (page.before.empty()) {
    // The ids are gathered before the update, since afterwards no row would match the unread
    // condition. Rows without a msg_id are marked read too but stay out of read_ids.
    core::sql::Tx tx(c);
    core::sql::query_each(
        c, "SELECT msg_id FROM inbox WHERE lead_id = ? AND (read_at IS NULL OR read_at = '') AND msg_id IS NOT NULL"
           " AND msg_id != '' ORDER BY id",
        [&](SQLite::Statement& q) { conv.read_ids.push_back(q.getColumn(0).getString()); }, lead->id);
    core::sql::exec(c, "UPDATE inbox SET read_at = datetime('now') WHERE lead_id = ? AND (read_at IS NULL OR read_at = '')",
                    lead->id);
    tx.commit();
  }
  conv.project_id = lead->project;
  if (lead->project)
    conv.receipt_instance = core::sql::query_value<std::string>(
                                c, "SELECT instance_name FROM crm_project_instances WHERE project_id = ? ORDER BY id LIMIT 1",
                                *lead->project)
                                .value_or("");
  // Prefers the instance of the newest incoming message that names one, so it follows the number
  // the contact last wrote to; without one it falls back to the project's first linked instance.
  conv.instance = core::sql::query_value<std::string>(
                      c, "SELECT COALESCE(instance_name, '') FROM inbox WHERE lead_id = ? AND instance_name IS NOT NULL"
                         " AND instance_name != '' ORDER BY id DESC LIMIT 1",
                      lead->id)
                      .value_or(conv.receipt_instance);
  std::vector<json> rows;
  // Both directions as one kind of entry, newest first as far as the page goes; outgoing
  // rows are never read by anyone. The next page starts just after the oldest entry of this
  // one in that order (time, direction, row), so no entry is skipped or repeated.
  const bool paged = page.limit > 0;
  std::string from_time, from_dir;
  long long from_id = 0;
  const bool after_cursor = !page.before.empty();
  if (after_cursor) {
    // The cursor is time|direction|id and is split from the right: "2024-05-01 10:00:00|in|42"
    // gives that time, "in" and 42. The b == 0 test matters because b - 1 would wrap round and
    // make rfind search the whole string.
    const auto b = page.before.rfind('|'), a = b == std::string::npos || b == 0 ? std::string::npos : page.before.rfind('|', b - 1);
    // A malformed cursor answers with the lead found but no messages and no further page.
    if (a == std::string::npos || !core::parse_long(page.before.substr(b + 1), from_id)) return conv;
    from_time = page.before.substr(0, a);
    from_dir = page.before.substr(a + 1, b - a - 1);
  }
  // The row comparison goes time first, then direction, then id, exactly as the ORDER BY does;
  // changing one without the other would skip or repeat entries at page borders. At equal times
  // "out" sorts above "in". One row more than the limit is read to learn whether older ones exist,
  // and -1 means no limit in SQLite.
  core::sql::query_each(
      c,
      "SELECT * FROM (SELECT 'in' AS dir, id, msg_id, content AS body, intent, received_at, read_at, msg_type, media_json,"
      " COALESCE(received_at, '') AS k FROM inbox WHERE lead_id = ?1"
      " UNION ALL SELECT 'out' AS dir, id, msg_id, content AS body, campaign_id AS intent, sent_at AS received_at,"
      " NULL AS read_at, msg_type, media_json, COALESCE(sent_at, '') AS k FROM touches WHERE lead_id = ?1 AND direction = 'out')"
      " WHERE ?2 = 0 OR (k, dir, id) < (?3, ?4, ?5)"
      " ORDER BY k DESC, dir DESC, id DESC LIMIT ?6",
      [&](SQLite::Statement& q) {
        json r = with_media(row_to_json(q));
        if (!r.contains("read_at")) r["read_at"] = nullptr;
        r["reply_body"] = nullptr;
        // `k` served only the ordering and the cursor comparison.
        r.erase("k");
        rows.push_back(std::move(r));
      },
      lead->id, after_cursor ? 1 : 0, from_time, from_dir, from_id, paged ? page.limit + 1 : -1);
  // With a limit of 50, a 51st row proves there is more. It is the oldest and still last here, so
  // it must be dropped before the reversal.
  if (paged && rows.size() > static_cast<size_t>(page.limit)) {
    rows.pop_back();
    conv.more = true;
  }
  // Oldest first, as the page draws them.
  std::reverse(rows.begin(), rows.end());
  // Built from the stored time, so it has to happen before message_times adds offsets; the next
  // call compares this text with `k`. A NULL time becomes an empty string, just as COALESCE makes
  // it in the query.
  if (conv.more && !rows.empty()) {
    const json& oldest = rows.front();
    conv.before = text_or_empty(oldest["received_at"]) + "|" + text_or_empty(oldest["dir"]) + "|" +
                  std::to_string(oldest.value("id", 0LL));
  }
  for (json& r : rows) message_times(r);
  messages = json(rows);
  return conv;
}

// Own messages are looked for in touches and others in inbox, where store_message puts them. A
// failing store answers false, the same as a message not stored.
bool message_stored(const std::string& msg_id, bool from_me) {
  try {
    auto c = store::connect();
    return core::sql::query_value<long long>(
               c, from_me ? "SELECT 1 FROM touches WHERE msg_id = ? LIMIT 1" : "SELECT 1 FROM inbox WHERE msg_id = ? LIMIT 1",
               msg_id)
        .has_value();
  } catch (const std::exception&) {
    return false;
  }
}

// The direction is not known, so inbox is tried first and touches second. A row without media
// still answers, with an empty media_json; none means that neither table has the id. Outgoing rows
// come with a blank instance, so the caller has to choose one from the project.
std::optional<StoredMedia> message_media(const std::string& msg_id) {
  auto c = store::connect();
  auto read = [](SQLite::Statement& q) {
    return StoredMedia{core::sql::text(q, "instance"), core::sql::optional_integer(q, "project_id"),
                       core::sql::text(q, "media_json")};
  };
  if (auto in = core::sql::query_one(c,
                                     "SELECT COALESCE(i.instance_name, '') AS instance, l.project_id AS project_id,"
                                     " COALESCE(i.media_json, '') AS media_json FROM inbox i"
                                     " LEFT JOIN leads l ON l.id = i.lead_id WHERE i.msg_id = ? LIMIT 1",
                                     read, msg_id))
    return in;
  return core::sql::query_one(c,
                              "SELECT '' AS instance, l.project_id AS project_id, COALESCE(t.media_json, '') AS media_json"
                              " FROM touches t LEFT JOIN leads l ON l.id = t.lead_id WHERE t.msg_id = ? LIMIT 1",
                              read, msg_id);
}

// Tries the number as given and then its other spelling, both within the scope, and returns the
// phone as stored. If several visible leads share the number, the lowest id is taken.
std::optional<ChatLead> chat_lead(const std::string& phone, const MessageScope& scope) {
  auto c = store::connect();
  auto read = [](SQLite::Statement& q) {
    return ChatLead{q.getColumn(0).getInt64(), q.getColumn(1).getString(), core::sql::optional_integer(q, "project_id")};
  };
  const std::string sql = "SELECT l.id, l.phone, l.project_id AS project_id FROM leads l WHERE l.phone = ?4 AND " +
                          visible("l", 1) + " ORDER BY l.id LIMIT 1";
  const int all = scope.everything ? 1 : 0;
  if (auto hit = core::sql::query_one(c, sql, read, all, scope.user_id, scope.company_id, phone)) return hit;
  const std::string other = other_spelling(phone);
  if (other.empty()) return std::nullopt;
  return core::sql::query_one(c, sql, read, all, scope.user_id, scope.company_id, other);
}

// The same choice of first link by id that open_conversation makes for receipt_instance; empty
// when the project has no linked number.
std::string first_instance_of(long long project_id) {
  auto c = store::connect();
  return core::sql::query_value<std::string>(
             c, "SELECT instance_name FROM crm_project_instances WHERE project_id = ? ORDER BY id LIMIT 1", project_id)
      .value_or("");
}

// Records a sent chat text as an outgoing touch, so the feeds and the conversation show it, with
// 'crm_chat' appearing as its intent. Keeping the msg_id lets insert_touch recognise the same
// message for this lead if the gateway reports it back, so it is not stored twice.
void log_chat_send(long long lead_id, const std::string& text, const std::string& msg_id, const std::string& when) {
  store::write_batched([&](Conn& c) {
    core::sql::exec(c,
                    "INSERT INTO touches (lead_id, direction, content, msg_type, campaign_id, status, sent_at, msg_id)"
                    " VALUES (?, 'out', ?, 'text', 'crm_chat', 'sent', ?, ?)",
                    lead_id, text, when, null_if_empty(msg_id));
  });
}

}  // namespace db
