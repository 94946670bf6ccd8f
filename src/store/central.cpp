/*
 * Keeps one snapshot row per installation for the receiving side, and computes the figures that a
 * sending installation reports about itself. Storing and listing snapshots let store errors
 * through to the caller. The figures take the opposite course: installation_figures sends its
 * queries through figure and each_row, which swallow a failure so that one unreadable table costs
 * only its own numbers. Derived ratios are worked out from metrics already placed in the map, so
 * the order of the assignments matters.
 */
#include "store/central.h"

#include <functional>

#include "core/clock.h"
#include "core/sqlite.h"
#include "store/schema.h"

namespace central {
namespace {

// Reads by column name, so both queries in snapshots must select all five columns under these
// names.
SnapshotRow read_row(SQLite::Statement& q) {
  return {core::sql::text(q, "install_id"), core::sql::text(q, "codigo_cliente"), core::sql::text(q, "empresa"),
          core::sql::text(q, "payload"), core::sql::text(q, "recebido_em")};
}

// One figure: the first column of a one-row query, 0 when it is NULL or cannot be read.
double figure(core::sql::Conn& c, const char* sql) {
  // The catch sits around a single query, so a missing table or column turns this figure into 0
  // and the caller goes on with the next one.
  try {
    return core::sql::query_value<double>(c, sql).value_or(0);
  } catch (const std::exception&) {
    return 0;
  }
}

// A breakdown read by itself: rows stay empty when the query fails.
void each_row(core::sql::Conn& c, const char* sql, const std::function<void(SQLite::Statement&)>& on_row) {
  // A failure midway keeps the rows that on_row has already received, since they were pushed
  // straight into the caller's vector.
  try {
    core::sql::query_each(c, sql, on_row);
  } catch (const std::exception&) {
  }
}

// Lead statuses that end a lead's way through the pipeline.
constexpr const char* k_open_lead = "COALESCE(status, '') NOT IN ('ganho', 'perdido')";

}  // namespace

// The upsert relies on install_id being unique in central_snapshots, because SQLite refuses an ON
// CONFLICT target without a matching unique constraint. A second snapshot from the same
// installation therefore overwrites the first, and no history is kept.
void save_snapshot(const std::string& install_id, const std::string& codigo_cliente, const std::string& empresa,
                   const std::string& payload) {
  auto c = store::connect();
  core::sql::exec(c,
                  "INSERT INTO central_snapshots (install_id, codigo_cliente, empresa, payload, recebido_em) "
                  "VALUES (?, ?, ?, ?, ?) ON CONFLICT(install_id) DO UPDATE SET "
                  "codigo_cliente = excluded.codigo_cliente, empresa = excluded.empresa, "
                  "payload = excluded.payload, recebido_em = excluded.recebido_em",
                  install_id, codigo_cliente, empresa, payload, core::utc_sql_now());
}

std::vector<SnapshotRow> snapshots(const std::optional<std::string>& codigo_cliente) {
  auto c = store::connect();
  constexpr const char* cols = "SELECT install_id, codigo_cliente, empresa, payload, recebido_em FROM central_snapshots ";
  // Only an absent code lists everything. An empty string is still a code and selects the rows
  // whose codigo_cliente is empty.
  if (codigo_cliente)
    return core::sql::query_all(c, std::string(cols) + "WHERE codigo_cliente = ? ORDER BY empresa, install_id",
                                read_row, *codigo_cliente);
  return core::sql::query_all(c, std::string(cols) + "ORDER BY codigo_cliente, empresa, install_id", read_row);
}

std::vector<std::string> customer_codes() {
  auto c = store::connect();
  return core::sql::query_all(
      c, "SELECT DISTINCT codigo_cliente FROM central_snapshots ORDER BY codigo_cliente",
      [](SQLite::Statement& q) { return q.getColumn(0).getString(); });
}

// Fills the scalar metrics first and the three breakdowns after them, all over one connection. The
// outer catch covers a failed connection, in which case metricas is an empty map rather than one
// full of zeros.
Figures installation_figures() {
  Figures f;
  try {
    auto c = store::connect();
    auto& m = f.metricas;
    const std::string open = k_open_lead;

    m["leads_total"] = figure(c, "SELECT COUNT(*) FROM leads");
    // Open means neither ganho nor perdido. COALESCE matters here: a NULL status compared with NOT
    // IN would give NULL and drop the lead, and a NULL opt_out likewise counts as not opted out.
    m["leads_ativos"] = figure(c, ("SELECT COUNT(*) FROM leads WHERE COALESCE(opt_out, 0) = 0 AND " + open).c_str());
    m["leads_ganhos"] = figure(c, "SELECT COUNT(*) FROM leads WHERE status = 'ganho'");
    m["leads_perdidos"] = figure(c, "SELECT COUNT(*) FROM leads WHERE status = 'perdido'");
    m["leads_30d"] = figure(c, "SELECT COUNT(*) FROM leads WHERE created_at >= datetime('now', '-30 days')");
    // The window is closed at 60 days and open at 30, so a lead created exactly 30 days ago falls
    // in leads_30d and is not counted twice.
    m["leads_30d_ant"] = figure(c,
                                "SELECT COUNT(*) FROM leads WHERE created_at >= datetime('now', '-60 days') "
                                "AND created_at < datetime('now', '-30 days')");
    // A lead counts as won in a window when its move to ganho happened in it.
    m["ganhos_30d"] = figure(c,
                             "SELECT COUNT(DISTINCT lead_id) FROM pipeline_events WHERE to_stage = 'ganho' "
                             "AND created_at >= datetime('now', '-30 days')");
    m["ganhos_30d_ant"] = figure(c,
                                 "SELECT COUNT(DISTINCT lead_id) FROM pipeline_events WHERE to_stage = 'ganho' "
                                 "AND created_at >= datetime('now', '-60 days') AND created_at < datetime('now', '-30 days')");
    m["mensagens"] = figure(c, "SELECT COUNT(*) FROM inbox");
    m["mensagens_enviadas"] = figure(c, "SELECT COUNT(*) FROM touches WHERE direction = 'out'");
    m["disparos"] = figure(c, "SELECT COUNT(*) FROM blast_logs WHERE status = 'sent'");
    m["campanhas"] = figure(c, "SELECT COUNT(*) FROM blast_campaigns");
    m["usuarios"] = figure(c, "SELECT COUNT(*) FROM crm_users WHERE active = 1");
    m["clone_pendentes"] = figure(c, "SELECT COUNT(*) FROM clone_pending WHERE status = 'pending'");
    m["clone_respostas"] = figure(c, "SELECT COUNT(*) FROM clone_message_log WHERE generated_by = 'clone'");
    m["clone_corrigidas"] =
        figure(c, "SELECT COUNT(*) FROM clone_message_log WHERE generated_by = 'clone' AND was_corrected = 1");
    m["clone_confianca"] = figure(c, "SELECT AVG(confidence) FROM clone_pending WHERE confidence IS NOT NULL");
    // Money is estimated from each project's own ticket and acquisition cost.
    m["receita_estimada"] = figure(c,
                                   "SELECT SUM(COALESCE(p.ticket_medio, 0) * "
                                   "(SELECT COUNT(*) FROM leads l WHERE l.project_id = p.id AND l.status = 'ganho')) "
                                   "FROM crm_projects p");
    m["investido_estimado"] = figure(c,
                                     "SELECT SUM(COALESCE(p.cac_value, 0) * "
                                     "(SELECT COUNT(*) FROM leads l WHERE l.project_id = p.id)) FROM crm_projects p");
    // Needs receita_estimada and leads_ganhos set above, and the check avoids dividing by zero.
    // Three won leads at a ticket of 100 and one at 200 make 500, and 500 / 4 gives 125.
    m["ticket_medio"] = m["leads_ganhos"] > 0 ? m["receita_estimada"] / m["leads_ganhos"] : 0;
    m["cac"] = m["leads_total"] > 0 ? m["investido_estimado"] / m["leads_total"] : 0;
    // Days from a lead's arrival to its (last) move to ganho.
    m["ciclo_dias"] = figure(c,
                             "SELECT AVG(julianday(e.created_at) - julianday(l.created_at)) FROM leads l "
                             "JOIN (SELECT lead_id, MAX(created_at) AS created_at FROM pipeline_events "
                             "WHERE to_stage = 'ganho' GROUP BY lead_id) e ON e.lead_id = l.id "
                             "WHERE l.status = 'ganho'");
    // Minutes from a received message to the next message sent to the same lead, over the
    // last 30 days (older rows may already have been cleaned up).
    m["resposta_media_min"] = figure(c,
                                     "SELECT AVG((julianday(r.first_reply) - julianday(r.received_at)) * 1440) FROM ("
                                     " SELECT i.received_at, (SELECT MIN(t.sent_at) FROM touches t WHERE t.lead_id = i.lead_id"
                                     "  AND t.direction = 'out' AND t.sent_at >= i.received_at) AS first_reply"
                                     " FROM inbox i WHERE i.received_at >= datetime('now', '-30 days')) r"
                                     " WHERE r.first_reply IS NOT NULL");
    // Adds the inbox to touches of both directions, unlike mensagens_enviadas, which takes only
    // those going out.
    const double all_messages = m["mensagens"] + figure(c, "SELECT COUNT(*) FROM touches");
    m["msgs_por_lead"] = m["leads_total"] > 0 ? all_messages / m["leads_total"] : 0;
    m["optout_pct"] = m["leads_total"] > 0
                          ? figure(c, "SELECT COUNT(*) FROM leads WHERE opt_out = 1") / m["leads_total"] * 100
                          : 0;
    m["fit_medio"] = figure(c, "SELECT AVG(fit_score) FROM leads");
    m["eng_medio"] = figure(c, "SELECT AVG(eng_score) FROM leads");

    // NULL and empty statuses are counted together with novo. Equal totals are ordered by status
    // name, which keeps the list stable between readings.
    each_row(c, "SELECT COALESCE(NULLIF(status, ''), 'novo'), COUNT(*) FROM leads GROUP BY 1 ORDER BY 2 DESC, 1",
             [&](SQLite::Statement& q) {
               f.por_etapa.push_back({q.getColumn(0).getString(), q.getColumn(1).getDouble()});
             });
    // TRIM joins sources that differ only in surrounding spaces, and a source made of spaces alone
    // falls under "sem origem".
    each_row(c,
             "SELECT COALESCE(NULLIF(TRIM(source), ''), 'sem origem'), COUNT(*), "
             "SUM(CASE WHEN status = 'ganho' THEN 1 ELSE 0 END) FROM leads GROUP BY 1 ORDER BY 2 DESC, 1",
             [&](SQLite::Statement& q) {
               f.por_origem.push_back(
                   {q.getColumn(0).getString(), q.getColumn(1).getDouble(), q.getColumn(2).getDouble()});
             });
    // The first seven characters of created_at are its "YYYY-MM". Going back 11 months from the
    // start of this month gives 12 calendar months with the current one: on 2024-05-20 the range
    // begins at 2023-06-01. A month without leads has no row.
    each_row(c,
             "SELECT substr(created_at, 1, 7), COUNT(*), SUM(CASE WHEN status = 'ganho' THEN 1 ELSE 0 END), "
             "SUM(CASE WHEN status = 'perdido' THEN 1 ELSE 0 END) FROM leads "
             "WHERE created_at >= date('now', 'start of month', '-11 months') GROUP BY 1 ORDER BY 1",
             [&](SQLite::Statement& q) {
               f.por_mes.push_back({q.getColumn(0).getString(), q.getColumn(1).getDouble(),
                                    q.getColumn(2).getDouble(), q.getColumn(3).getDouble()});
             });
  } catch (const std::exception&) {
    // No connection at all: the figures read so far (none) are what there is.
  }
  return f;
}

}  // namespace central
