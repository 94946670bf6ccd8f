/*
 * Stores blast campaigns and their queue of one row per phone, and moves both through sending.
 * create writes a running campaign with its pending rows; claim_next marks the next row k_sending,
 * and record_outcome settles it as sent or failed and adjusts the campaign's counters in the same
 * write. mark_done closes the campaign once nothing is pending or being sent, and fail_interrupted
 * settles rows that were claimed but never got an outcome. The steps of sending go through
 * store::write_batched, and their conditional updates make a repeated or late call change nothing.
 * Opt-outs are looked up per company, both when an audience is chosen and again when a row is
 * claimed.
 */
#include "store/campaigns.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/sqlite.h"
#include "store/messages.h"
#include "store/rows.h"
#include "store/schema.h"
#include "store/writer.h"

namespace blasts {
namespace {

using core::sql::Conn;
using core::sql::integer;
using core::sql::optional_integer;
using core::sql::text;
using nlohmann::json;

// The one spelling of "pending" every query uses, so that the partial index serves them.
#define PENDING "(status = 'pending' OR status = '' OR status IS NULL)"
// Leads of the company's projects, and leads without a project (local installations and
// the command-line tools create those).
#define COMPANY_LEADS \
  "(project_id IS NULL OR project_id IN (SELECT id FROM crm_projects WHERE COALESCE(company_id, 1) = ?))"

// Reads by column name from SELECT *, for running_due and find. The failure streak and the pause
// reason are not carried in Campaign; the JSON readers below return them because they copy the
// whole row.
Campaign read_campaign(SQLite::Statement& q) {
  Campaign c;
  c.id = integer(q, "id");
  c.project_id = integer(q, "project_id");
  c.company_id = integer(q, "company_id", 1);
  c.instance = text(q, "instance");
  c.message = text(q, "message");
  c.status = text(q, "status");
  c.media_tipo = text(q, "media_tipo");
  c.media_url = text(q, "media_url");
  c.media_arquivo = text(q, "media_arquivo");
  c.legenda = text(q, "legenda");
  c.dias = integer(q, "dias", 1);
  c.limite_diario = integer(q, "limite_diario", 0);
  c.hora_inicio = text(q, "hora_inicio");
  c.hora_fim = text(q, "hora_fim");
  c.delay_min = optional_integer(q, "delay_min");
  c.delay_max = optional_integer(q, "delay_max");
  c.inicia_em = text(q, "inicia_em");
  c.ultimo_envio = text(q, "ultimo_envio");
  c.enviados_hoje = integer(q, "enviados_hoje", 0);
  c.dia_contagem = text(q, "dia_contagem");
  c.created_at = text(q, "created_at");
  c.aquecimento_dias = integer(q, "aquecimento_dias", 0);
  c.total = integer(q, "total", 0);
  c.sent = integer(q, "sent", 0);
  c.failed = integer(q, "failed", 0);
  return c;
}

// Takes the caller's connection so that summary can reuse its own. Rows being sent do not count:
// of 10 rows with 3 sent and 1 claimed, 6 are pending.
long long pending_in(Conn& c, long long campaign_id) {
  return core::sql::query_value<long long>(c, "SELECT COUNT(*) FROM blast_logs WHERE campaign_id = ? AND " PENDING,
                                           campaign_id)
      .value_or(0);
}

}  // namespace

// Must run before the functions that name these columns, and the columns come before the indexes.
void prepare_schema() {
  auto c = store::connect();
  // SQLite adds a NOT NULL column only with a non-null default, since existing rows must get a
  // value; keep a default on any such column added here.
  store::add_columns_together(c, {
      {"blast_campaigns", "media_tipo", "TEXT"},
      {"blast_campaigns", "media_url", "TEXT"},
      {"blast_campaigns", "media_arquivo", "TEXT"},
      {"blast_campaigns", "legenda", "TEXT"},
      {"blast_campaigns", "dias", "INTEGER NOT NULL DEFAULT 1"},
      {"blast_campaigns", "limite_diario", "INTEGER NOT NULL DEFAULT 0"},
      {"blast_campaigns", "hora_inicio", "TEXT NOT NULL DEFAULT '08:00'"},
      {"blast_campaigns", "hora_fim", "TEXT NOT NULL DEFAULT '18:00'"},
      {"blast_campaigns", "delay_min", "INTEGER NOT NULL DEFAULT 20"},
      {"blast_campaigns", "delay_max", "INTEGER NOT NULL DEFAULT 45"},
      {"blast_campaigns", "inicia_em", "TEXT"},
      {"blast_campaigns", "ultimo_envio", "TEXT"},
      {"blast_campaigns", "enviados_hoje", "INTEGER NOT NULL DEFAULT 0"},
      {"blast_campaigns", "dia_contagem", "TEXT"},
      {"blast_campaigns", "aquecimento_dias", "INTEGER NOT NULL DEFAULT 0"},
      {"blast_campaigns", "falhas_seguidas", "INTEGER NOT NULL DEFAULT 0"},
      {"blast_campaigns", "motivo_pausa", "TEXT"},
  });
  // A campaign's queue is found without reading the rows already attempted. A file too old
  // for an index keeps working without it.
  for (const char* sql : {"CREATE INDEX IF NOT EXISTS idx_blast_logs_queue ON blast_logs(campaign_id, id) WHERE " PENDING,
                          "CREATE INDEX IF NOT EXISTS idx_blast_campaigns_status ON blast_campaigns(status, id)"}) {
    // One try per index, so a failure of the first does not prevent the second. The queries give
    // the same results without them, only more slowly.
    try {
      c->exec(sql);
    } catch (const std::exception& e) {
      core::log(std::string("[campanhas] índice não criado: ") + e.what());
    }
  }
}

// A missing or empty start time means due at once. Otherwise the comparison is by text, so now_iso
// must have the format inicia_em is stored in. Daily limits and sending hours are not looked at
// here; the caller finds them in the campaign.
std::vector<Campaign> running_due(const std::string& now_iso) {
  auto c = store::connect();
  return core::sql::query_all(c,
                              "SELECT * FROM blast_campaigns WHERE status = 'running' AND (inicia_em IS NULL OR "
                              "inicia_em = '' OR inicia_em <= ?) ORDER BY id",
                              read_campaign, now_iso);
}

std::optional<Campaign> find(long long campaign_id) {
  auto c = store::connect();
  return core::sql::query_one(c, "SELECT * FROM blast_campaigns WHERE id = ?", read_campaign, campaign_id);
}

// Sets the count and the day it belongs to in one update. It does not compare the stored day, so
// the caller must call it only when the day has changed: a second call on the same day would
// forget what was already sent.
void reset_day(long long campaign_id, const std::string& today) {
  store::write_batched([&](Conn& c) {
    core::sql::exec(c, "UPDATE blast_campaigns SET enviados_hoje = 0, dia_contagem = ? WHERE id = ?", today,
                    campaign_id);
  });
}

long long pending_count(long long campaign_id) {
  auto c = store::connect();
  return pending_in(c, campaign_id);
}

// The check and the change are one statement, so no row can be claimed between them. With 99 rows
// sent and one being sent the answer is false; it becomes true after that row's outcome. False
// also covers a paused or missing campaign. The 'sending' spelled out here must stay equal to
// k_sending. A campaign without rows is done at the first call.
bool mark_done(long long campaign_id, const std::string& utc_now) {
  bool done = false;
  store::write_batched([&](Conn& c) {
    done = core::sql::exec(c,
                           "UPDATE blast_campaigns SET status = 'done', finished_at = ? WHERE id = ? AND status = "
                           "'running' AND NOT EXISTS (SELECT 1 FROM blast_logs WHERE campaign_id = blast_campaigns.id "
                           "AND (" PENDING " OR status = 'sending'))",
                           utc_now, campaign_id) > 0;
  });
  return done;
}

// Claims the campaign's oldest pending row, settling refused phones on the way. With row 5 refused
// and row 6 not, row 5 becomes failed, skipped is 1 and row 6 is returned. None can mean an empty
// queue or that k_max_skips was reached with rows still waiting, so a caller must look at
// opt_out.skipped before taking the queue as finished.
std::optional<Claimed> claim_next(long long campaign_id, Pace pace, const std::string& utc_now,
                                  const std::string& local_now, OptOut& opt_out) {
  std::optional<Claimed> out;
  // The count is for this call alone, even when the caller reuses the same OptOut.
  opt_out.skipped = 0;
  store::write_batched([&](Conn& c) {
    // The writer runs one transaction at a time: between the read and the update no other
    // sender can take the row; the condition of the update keeps the claim exact even so.
    while (opt_out.skipped < k_max_skips) {
      // The lowest id goes first, which is the order create inserted the phones in.
      auto row = core::sql::query_one(
          c, "SELECT id, phone FROM blast_logs WHERE campaign_id = ? AND " PENDING " ORDER BY id LIMIT 1",
          [](SQLite::Statement& q) { return std::pair{integer(q, "id"), text(q, "phone")}; }, campaign_id);
      // Leaves only the callback; rows already failed as refused in this call stay part of the
      // write.
      if (!row) return;
      // Asked at the moment of sending, so a lead that opted out after the campaign was created is
      // still left out. Both spellings of the number are tried, since the lead may be stored under
      // the other one.
      const bool refused = core::sql::query_value<long long>(
                               c, "SELECT 1 FROM leads WHERE phone IN (?, ?) AND opt_out = 1 AND " COMPANY_LEADS
                               " LIMIT 1",
                               row->second, db::other_spelling(row->second), opt_out.company_id)
                               .has_value();
      if (refused) {
        // Taking the row out of pending is what moves the loop on; otherwise the next turn would
        // read the same row again.
        core::sql::exec(c, "UPDATE blast_logs SET status = 'failed', error = ?, sent_at = ? WHERE id = ?",
                        opt_out.reason, utc_now, row->first);
        // Counts as failed but leaves falhas_seguidas alone, so refusals do not bring the campaign
        // closer to a pause.
        core::sql::exec(c, "UPDATE blast_campaigns SET failed = failed + 1 WHERE id = ?", campaign_id);
        ++opt_out.skipped;
        continue;
      }
      // sent_at holds the time of the claim until record_outcome replaces it with the time of the
      // outcome.
      if (core::sql::exec(c, "UPDATE blast_logs SET status = ?, error = NULL, sent_at = ? WHERE id = ? AND " PENDING,
                          k_sending, utc_now, row->first) != 1)
        return;
      // The day's count rises at the claim, not at the outcome, so an attempt that fails still
      // uses up part of the daily limit. Claims at another pace leave both fields alone.
      if (pace == Pace::engine)
        core::sql::exec(c,
                        "UPDATE blast_campaigns SET enviados_hoje = enviados_hoje + 1, ultimo_envio = ? WHERE id = ?",
                        local_now, campaign_id);
      out = Claimed{row->first, campaign_id, row->second};
      return;
    }
  });
  return out;
}

// Answers true only when this very call paused the campaign, so the caller can report the pause
// once.
bool record_outcome(const Claimed& row, Outcome outcome, const std::string& error, const std::string& utc_now,
                    const std::string& pause_reason) {
  bool paused = false;
  store::write_batched([&](Conn& c) {
    const char* status = outcome == Outcome::sent ? "sent" : "failed";
    // Only a row still being sent is settled. A second report, or one arriving after
    // fail_interrupted, matches nothing and returns before the counters, so no row is counted
    // twice.
    if (core::sql::exec(c, "UPDATE blast_logs SET status = ?, error = ?, sent_at = ? WHERE id = ? AND status = ?",
                        status, error, utc_now, row.id, k_sending) != 1)
      return;
    // One success ends the streak: failures have to follow each other directly to lead to a pause.
    if (outcome == Outcome::sent) {
      core::sql::exec(c, "UPDATE blast_campaigns SET sent = sent + 1, falhas_seguidas = 0 WHERE id = ?",
                      row.campaign_id);
    } else {
      core::sql::exec(c, "UPDATE blast_campaigns SET failed = failed + 1, falhas_seguidas = falhas_seguidas + 1 "
                         "WHERE id = ?",
                      row.campaign_id);
      // Runs after the increment and so sees the new streak: with a limit of 3, the third failure
      // in a row pauses. Asking for 'running' keeps a campaign that was already paused or done as
      // it is, with its own reason.
      paused = core::sql::exec(c,
                               "UPDATE blast_campaigns SET status = 'paused', motivo_pausa = ? WHERE id = ? AND "
                               "status = 'running' AND falhas_seguidas >= ?",
                               pause_reason, row.campaign_id, k_max_failures_in_row) > 0;
    }
  });
  return paused;
}

// Covers all campaigns at once, so it must not run while a sender is waiting for an outcome: that
// row would become failed and its real outcome would be ignored. The rows do not return to
// pending, because their message may already have gone out and would be sent twice. The campaigns
// keep their status and streak.
long long fail_interrupted(const std::string& reason) {
  auto c = store::connect();
  core::sql::Tx tx(c);
  // Has to come before the rows change, since it counts them by their k_sending status. A campaign
  // with failed = 3 and two such rows goes to 5; in the other order it would find none and stay at
  // 3.
  core::sql::exec(c,
                  "UPDATE blast_campaigns SET failed = failed + (SELECT COUNT(*) FROM blast_logs WHERE campaign_id = "
                  "blast_campaigns.id AND status = ?) WHERE id IN (SELECT campaign_id FROM blast_logs WHERE status = ?)",
                  k_sending, k_sending);
  const long long n = core::sql::exec(c, "UPDATE blast_logs SET status = 'failed', error = ? WHERE status = ?",
                                      reason, k_sending);
  tx.commit();
  return n;
}

// Accepts any status text and does not look at the current one. Resuming clears the streak as well
// as the reason: a streak left at the limit would pause the campaign again at its next failure.
bool set_status(long long campaign_id, const std::string& status) {
  bool found = false;
  store::write_batched([&](Conn& c) {
    if (status == "running")
      found = core::sql::exec(c,
                              "UPDATE blast_campaigns SET status = ?, falhas_seguidas = 0, motivo_pausa = NULL "
                              "WHERE id = ?",
                              status, campaign_id) > 0;
    else
      found = core::sql::exec(c, "UPDATE blast_campaigns SET status = ? WHERE id = ?", status, campaign_id) > 0;
  });
  return found;
}

// An empty text stands for a campaign that does not exist, so a comparison with "running" is
// simply false.
std::string status_of(long long campaign_id) {
  auto c = store::connect();
  return core::sql::query_value<std::string>(c, "SELECT status FROM blast_campaigns WHERE id = ?", campaign_id)
      .value_or("");
}

// The whole campaign row plus restantes, the rows still pending, without those being sent. A
// missing campaign gives an empty object, where of_project gives null.
json summary(long long campaign_id) {
  auto c = store::connect();
  auto q = c.prepare("SELECT * FROM blast_campaigns WHERE id = ?");
  q->bind(1, static_cast<int64_t>(campaign_id));
  if (!q->executeStep()) return json::object();
  json row = store::row_to_json(*q);
  row["restantes"] = pending_in(c, campaign_id);
  return row;
}

// Writes the campaign and its queue in one transaction. Phones are taken as given: a number listed
// twice gets two rows and counts twice in total, so filtering repeats and opt-outs is up to the
// caller.
long long create(const NewCampaign& n, const std::vector<std::string>& phones) {
  // Looked up before the transaction starts, because it opens a connection of its own.
  const long long company = company_of_project(n.project_id);
  auto c = store::connect();
  core::sql::Tx tx(c);
  core::sql::exec(c,
                  "INSERT INTO blast_campaigns (project_id, company_id, user_id, name, instance, message, total, "
                  "status, media_tipo, media_url, media_arquivo, legenda, dias, limite_diario, hora_inicio, hora_fim, "
                  "delay_min, delay_max, inicia_em, aquecimento_dias) VALUES (?, ?, ?, ?, ?, ?, ?, 'running', ?, ?, "
                  "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                  n.project_id, company, n.user_id, n.name, n.instance, n.message,
                  static_cast<long long>(phones.size()), n.media_tipo, n.media_url, n.media_arquivo, n.legenda, n.dias,
                  n.limite_diario, n.hora_inicio, n.hora_fim, n.delay_min, n.delay_max, n.inicia_em,
                  n.aquecimento_dias);
  const long long id = c->getLastInsertRowid();
  auto q = c.prepare("INSERT INTO blast_logs (campaign_id, phone, status) VALUES (?, ?, 'pending')");
  for (const auto& p : phones) {
    q->bind(1, static_cast<int64_t>(id));
    q->bind(2, p);
    q->exec();
    // SQLite refuses new bindings on a statement that has run and not been reset.
    q->reset();
  }
  // The campaign is inserted as running, so it must become visible together with its rows: seen
  // without them, mark_done would close it.
  tx.commit();
  return id;
}

// Company 1 is the answer for a missing project and for a failed read alike, so create goes on in
// both cases. COMPANY_LEADS uses the same fallback for projects without a company.
long long company_of_project(long long project_id) {
  try {
    auto c = store::connect();
    return core::sql::query_value<long long>(c, "SELECT company_id FROM crm_projects WHERE id = ?", project_id)
        .value_or(1);
  } catch (const std::exception&) {
    return 1;
  }
}

// Holds each phone in the spelling its lead has. A caller testing a number against the set must
// also try its other spelling, which opted_out does by itself.
std::unordered_set<std::string> opted_out_phones(long long company_id) {
  auto c = store::connect();
  std::unordered_set<std::string> out;
  core::sql::query_each(
      c, "SELECT phone FROM leads WHERE opt_out = 1 AND " COMPANY_LEADS,
      [&](SQLite::Statement& q) { out.insert(text(q, "phone")); }, company_id);
  return out;
}

// The same test claim_next makes, for one phone outside the queue.
bool opted_out(const std::string& phone, long long company_id) {
  auto c = store::connect();
  return core::sql::query_value<long long>(
             c, "SELECT 1 FROM leads WHERE phone IN (?, ?) AND opt_out = 1 AND " COMPANY_LEADS " LIMIT 1", phone,
             db::other_spelling(phone), company_id)
      .has_value();
}

// Returns the spelling stored with the lead, which may differ from the one asked for. The
// comparison in ORDER BY is 0 for the exact spelling and 1 for the other, so the exact one wins
// when both exist.
std::optional<std::string> lead_phone(const std::string& phone, long long company_id) {
  auto c = store::connect();
  // The spelling as written first, then the other one.
  return core::sql::query_value<std::string>(
      c, "SELECT phone FROM leads WHERE phone IN (?, ?) AND " COMPANY_LEADS " ORDER BY phone <> ? LIMIT 1", phone,
      db::other_spelling(phone), company_id, phone);
}

// The lead count includes those opted out, so the reachable ones are the difference. Leads with
// opt_out 1, 0 and NULL give 3 leads and 1 opted out; the outer COALESCE covers a stage where all
// are NULL, for which SUM gives NULL. Leads without a status form the stage "".
std::vector<StageAudience> stage_audience(long long project_id) {
  auto c = store::connect();
  return core::sql::query_all(
      c,
      "SELECT COALESCE(status, '') AS stage, COUNT(*) AS leads, COALESCE(SUM(opt_out = 1), 0) AS opted_out "
      "FROM leads WHERE project_id = ? GROUP BY COALESCE(status, '')",
      [](SQLite::Statement& q) {
        return StageAudience{text(q, "stage"), integer(q, "leads"), integer(q, "opted_out")};
      },
      project_id);
}

// Phones come stage by stage in the order given, and by lead id within a stage. A stage named
// twice is read twice, so its phones and its opt-outs are repeated.
std::vector<std::string> stage_phones(long long project_id, const std::vector<std::string>& stages,
                                      long long* opted_out_count) {
  auto c = store::connect();
  std::vector<std::string> out;
  long long skipped = 0;
  auto q = c.prepare("SELECT phone, opt_out FROM leads WHERE project_id = ? AND COALESCE(status, '') = ? ORDER BY id");
  for (const auto& stage : stages) {
    q->bind(1, static_cast<int64_t>(project_id));
    q->bind(2, stage);
    while (q->executeStep()) {
      if (integer(*q, "opt_out") == 1) ++skipped;
      else out.push_back(text(*q, "phone"));
    }
    // The statement is reused for the next stage and must be reset before it is bound again.
    q->reset();
  }
  // The count is optional; pass null when it is not needed.
  if (opted_out_count) *opted_out_count = skipped;
  return out;
}

// Tries the stages in the order given and stops at the first with a usable lead. Within a stage,
// named leads come before unnamed ones because the name test gives 0 for them, and the latest
// updated wins among equals.
std::optional<std::string> sample_lead_phone(long long project_id, const std::vector<std::string>& stages) {
  auto c = store::connect();
  for (const auto& stage : stages) {
    auto p = core::sql::query_value<std::string>(
        c,
        "SELECT phone FROM leads WHERE project_id = ? AND COALESCE(status, '') = ? AND opt_out = 0 ORDER BY "
        "(COALESCE(name, '') = ''), updated_at DESC LIMIT 1",
        project_id, stage);
    if (p) return p;
  }
  // None of the stages had one, so any lead of the project that has not opted out will do; the
  // sample may therefore come from a stage that was not chosen.
  return core::sql::query_value<std::string>(
      c,
      "SELECT phone FROM leads WHERE project_id = ? AND opt_out = 0 ORDER BY (COALESCE(name, '') = ''), "
      "updated_at DESC LIMIT 1",
      project_id);
}

// The condition in the subquery is PENDING written out for the alias l; change the two together,
// or restantes here will differ from the one in summary.
json list_with_remaining(long long project_id, int limit) {
  auto c = store::connect();
  auto q = c.prepare(
      "SELECT b.*, (SELECT COUNT(*) FROM blast_logs l WHERE l.campaign_id = b.id AND (l.status = 'pending' OR "
      "l.status = '' OR l.status IS NULL)) AS restantes FROM blast_campaigns b WHERE b.project_id = ? ORDER BY b.id "
      "DESC LIMIT ?");
  core::sql::bind_all(*q, project_id, limit);
  return store::rows_to_json(*q);
}

// Orders by creation time, with the id deciding between campaigns of the same moment. It leaves
// out the remaining count and so does not touch blast_logs.
json list_newest(long long project_id, int limit) {
  auto c = store::connect();
  auto q = c.prepare("SELECT * FROM blast_campaigns WHERE project_id = ? ORDER BY created_at DESC, id DESC LIMIT ?");
  core::sql::bind_all(*q, project_id, limit);
  return store::rows_to_json(*q);
}

// Both ids must match, so a campaign of another project gives null just as a missing one does.
json of_project(long long project_id, long long campaign_id) {
  auto c = store::connect();
  auto q = c.prepare("SELECT * FROM blast_campaigns WHERE id = ? AND project_id = ?");
  core::sql::bind_all(*q, campaign_id, project_id);
  if (!q->executeStep()) return nullptr;
  return store::row_to_json(*q);
}

// Listed in the order claim_next works through them, including rows not yet attempted. For a row
// still being sent, sent_at is the time of its claim.
json logs(long long campaign_id) {
  auto c = store::connect();
  auto q = c.prepare("SELECT phone, status, error, sent_at FROM blast_logs WHERE campaign_id = ? ORDER BY id");
  core::sql::bind_all(*q, campaign_id);
  return store::rows_to_json(*q);
}

}  // namespace blasts
