#include "store/clone_learning.h"

#include <unordered_set>

#include "core/sqlite.h"
#include "store/schema.h"

namespace clone_db {
namespace {

using core::sql::integer;
using core::sql::text;

std::optional<std::string> nullable(SQLite::Statement& q, const char* column) {
  const SQLite::Column c = q.getColumn(column);
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

LogRow read_log_row(SQLite::Statement& q) {
  LogRow r;
  r.id = integer(q, "id");
  r.project_id = integer(q, "project_id");
  r.instance_name = text(q, "instance_name");
  r.contact_phone = text(q, "contact_phone");
  r.message_in = nullable(q, "message_in");
  r.message_out = nullable(q, "message_out");
  r.generated_by = text(q, "generated_by");
  r.was_corrected = integer(q, "was_corrected");
  r.correction = nullable(q, "correction");
  r.intimacy_level = nullable(q, "intimacy_level");
  r.created_at = text(q, "created_at");
  return r;
}

// A WHERE clause built from fixed pieces, with the values to bind in order.
struct Where {
  std::string sql;
  std::vector<std::string> texts;  // bound after the project id
  void add(const char* piece, const std::string& value) {
    sql += piece;
    texts.push_back(value);
  }
};

void bind_where(SQLite::Statement& q, long long project_id, const Where& w) {
  int i = 0;
  q.bind(++i, static_cast<int64_t>(project_id));
  for (const auto& t : w.texts) q.bind(++i, t);
}

Where history_where(const HistoryFilter& f) {
  Where w;
  w.sql = " WHERE project_id = ?";
  if (!f.instance.empty()) w.add(" AND instance_name = ?", f.instance);
  if (!f.contact_digits.empty()) w.add(" AND instr(contact_phone, ?) > 0", f.contact_digits);
  if (!f.generated_by.empty()) w.add(" AND generated_by = ?", f.generated_by);
  if (f.corrected_only) w.sql += " AND was_corrected = 1";
  if (!f.from.empty()) w.add(" AND created_at >= ?", f.from);
  if (!f.to.empty()) w.add(" AND created_at <= ?", f.to);
  return w;
}

}  // namespace

HistoryPage history_page(long long project_id, const HistoryFilter& filter) {
  auto c = store::connect();
  const Where w = history_where(filter);
  HistoryPage page;
  {
    auto q = c.prepare("SELECT COUNT(*) FROM clone_message_log" + w.sql);
    bind_where(*q, project_id, w);
    if (q->executeStep()) page.total = q->getColumn(0).getInt64();
  }
  auto q = c.prepare("SELECT * FROM clone_message_log" + w.sql + " ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?");
  bind_where(*q, project_id, w);
  const int next = static_cast<int>(w.texts.size()) + 2;
  q->bind(next, static_cast<int64_t>(filter.limit));
  q->bind(next + 1, static_cast<int64_t>(filter.offset));
  while (q->executeStep()) page.items.push_back(read_log_row(*q));
  return page;
}

CloneStats clone_stats(long long project_id, const std::optional<std::string>& instance, const std::string& since_utc) {
  auto c = store::connect();
  const std::string scope = instance ? " WHERE project_id = ?1 AND instance_name = ?2" : " WHERE project_id = ?1";
  auto bind_scope = [&](SQLite::Statement& q) {
    q.bind(1, static_cast<int64_t>(project_id));
    if (instance) q.bind(2, *instance);
  };
  // One count per figure: each is a range of an index of its own, not a pass over the rows.
  auto count = [&](const char* condition, bool since) {
    auto q = c.prepare("SELECT COUNT(*) FROM clone_message_log" + scope + " AND " + condition);
    bind_scope(*q);
    if (since) q->bind(3, since_utc);
    return q->executeStep() ? q->getColumn(0).getInt64() : 0;
  };
  CloneStats s;
  s.human = count("generated_by = 'human'", false);
  s.corrected = count("was_corrected = 1", false);
  s.last_7d = count("generated_by = 'clone' AND created_at >= ?3", true);
  {
    // The clone's rows per contact, and their sum (the clone's count) in the same pass.
    auto q = c.prepare("SELECT contact_phone, n, SUM(n) OVER () FROM (SELECT contact_phone, COUNT(*) AS n"
                       " FROM clone_message_log" +
                       scope +
                       " AND generated_by = 'clone' GROUP BY contact_phone) ORDER BY n DESC, contact_phone LIMIT 5");
    bind_scope(*q);
    while (q->executeStep()) {
      s.top_contacts.emplace_back(q->getColumn(0).getString(), q->getColumn(1).getInt64());
      s.auto_replies = q->getColumn(2).getInt64();
    }
  }
  {
    auto q = c.prepare(
        "SELECT status, COUNT(*), COUNT(confidence), COALESCE(SUM(confidence), 0), COALESCE(SUM(confidence >= 90), 0),"
        " COALESCE(SUM(confidence >= 70 AND confidence < 90), 0), COALESCE(SUM(confidence < 70), 0)"
        " FROM clone_pending" +
        scope + " GROUP BY status");
    bind_scope(*q);
    while (q->executeStep()) {
      const std::string status = q->getColumn(0).getString();
      const long long n = q->getColumn(1).getInt64();
      if (status == "pending") s.pending = n;
      else if (status == "sent") s.sent = n;
      else if (status == "rejected") s.rejected = n;
      s.with_confidence += q->getColumn(2).getInt64();
      s.confidence_sum += q->getColumn(3).getDouble();
      s.high += q->getColumn(4).getInt64();
      s.medium += q->getColumn(5).getInt64();
      s.low += q->getColumn(6).getInt64();
    }
  }
  s.knowledge_items =
      core::sql::query_value<long long>(c, "SELECT COUNT(*) FROM clone_knowledge WHERE project_id = ?", project_id).value_or(0);
  return s;
}

int add_human_replies(long long project_id, const std::string& instance, const std::vector<HumanReply>& replies) {
  if (replies.empty()) return 0;
  auto c = store::connect();
  // BEGIN IMMEDIATE: a second import waits here and then sees this one's rows.
  core::sql::Tx tx(c);
  std::unordered_set<std::string> held;
  core::sql::query_each(
      c,
      "SELECT message_out FROM clone_message_log WHERE project_id = ? AND instance_name = ? AND generated_by = 'human'"
      " AND message_out IS NOT NULL",
      [&](SQLite::Statement& q) { held.insert(q.getColumn(0).getString()); }, project_id, instance);
  int added = 0;
  for (const auto& r : replies) {
    if (r.sent.empty() || held.count(r.sent)) continue;
    try {
      core::sql::exec(c,
                      "INSERT INTO clone_message_log (project_id, instance_name, contact_phone, message_in, message_out,"
                      " generated_by) VALUES (?, ?, ?, ?, ?, 'human')",
                      project_id, instance, r.phone,
                      r.received.empty() ? std::nullopt : std::optional<std::string>(r.received), r.sent);
    } catch (const SQLite::Exception&) {
      continue;
    }
    held.insert(r.sent);
    ++added;
  }
  tx.commit();
  return added;
}

std::vector<ActivityLine> recent_activity(long long project_id, const std::string& instance, int limit) {
  auto c = store::connect();
  return core::sql::query_all(
      c,
      "SELECT id, instance_name, contact_phone, text, created_at FROM clone_activity"
      " WHERE project_id = ? AND (? = '' OR instance_name = ?) ORDER BY created_at DESC, id DESC LIMIT ?",
      [](SQLite::Statement& q) {
        return ActivityLine{integer(q, "id"), text(q, "instance_name"), text(q, "contact_phone"), text(q, "text"),
                            text(q, "created_at")};
      },
      project_id, instance, instance, limit);
}

}  // namespace clone_db
