// The dashboards on the real server and database file: every figure of a project's page
// and of the figures endpoint against hand-filled stores (window edges, opted-out leads,
// ties at the cut of the top lists, a board never opened), the finance rules and their
// refusals, and the gates in server mode.
#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/crm_db.h"
#include "support/suite.h"
#include "support/support.h"

namespace {

using nlohmann::json;

// With exceptions switched off, a body that is not JSON comes back as a discarded value. The
// assertions that follow then fail with their own message instead of the test ending in a parse
// error.
json body_of(const ts::Reply& r) { return json::parse(r.body, nullptr, false); }

// The project page as a test reads it: the HTML and the figures its charts are drawn from.
struct Page {
  int status = 0;
  std::string html;
  // Stays null when the page has no figures block and is a discarded value when the block does not
  // parse. Neither counts as an object, which is what the first test asserts.
  json data;
  // The text of the element marked data-stat="name", trimmed.
  std::string stat(const std::string& name) const {
    // The mark ends with the tag's closing bracket, so data-stat has to be the last attribute of
    // its element for this to match.
    const std::string mark = "data-stat=\"" + name + "\">";
    auto at = html.find(mark);
    // A figure read from the page stops before the next angle bracket, so this answer can't be
    // mistaken for a real one and names the cause in the failure message.
    if (at == std::string::npos) return "<missing>";
    at += mark.size();
    // When no bracket follows, the length comes out huge and substr cuts it at the end of the
    // string. Spaces are trimmed at the end alone; a leading space stays and would fail a
    // comparison.
    std::string v = html.substr(at, html.find('<', at) - at);
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
  }
  // Searches the raw HTML, script block included, so `text` must be spelled as the server escapes
  // it.
  bool has(const std::string& text) const { return html.find(text) != std::string::npos; }
};

// The tests write rows straight into the database file with SQL and read the results back over
// HTTP, so a figure is compared with data that did not pass through the server's own write rules.
class Dashboard : public ts::DesktopApiSuite {
 protected:
  // A lead of the project; `cols` and `vals` add columns as SQL text, e.g. "status, created_at"
  // and "'ganho', datetime('now')".
  long long lead(long long pid, const std::string& phone, const std::string& cols = "", const std::string& vals = "") {
    // One connection is kept for both steps because SQLite remembers the last inserted rowid per
    // connection.
    auto d = db();
    // The values are spliced in as SQL, so text needs its own quotes, while NULL and calls such as
    // datetime('now') are evaluated by SQLite. `cols` and `vals` must name the same number of
    // columns, in the same order.
    d.exec("INSERT INTO leads (phone, project_id" + (cols.empty() ? "" : ", " + cols) + ") VALUES ('" + phone +
           "', " + std::to_string(pid) + (vals.empty() ? "" : ", " + vals) + ")");
    return d.getLastInsertRowid();
  }
  // Static, so that lambdas without a captured `this`, such as `ev` in
  // HoursPerStageRunToTheNextChangeOrToNow, can call it.
  static void exec(const std::string& sql) { db().exec(sql); }
  // Doesn't check the status itself: the caller does, through the status kept in the result.
  Page page(long long pid) {
    auto r = api->c.get("/projects/" + std::to_string(pid) + "/dashboard");
    Page p{r.status, r.body, json()};
    // The opening tag is matched character for character, so a change in its attributes or their
    // order leaves `data` null.
    const std::string open = "<script type=\"application/json\" id=\"dashboard-data\">";
    auto at = r.body.find(open);
    if (at != std::string::npos) {
      at += open.size();
      // The block is read up to the first closing script tag, as a browser would. A lead's text
      // holding that tag unescaped would cut the JSON short and make it fail to parse.
      p.data = json::parse(r.body.substr(at, r.body.find("</script>", at) - at), nullptr, false);
    }
    return p;
  }
  json figures(long long pid) {
    auto r = api->c.get("/api/dashboard/" + std::to_string(pid));
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // After a failure the caller still gets whatever the body parsed to.
    EXPECT_EQ(r.status, 200) << r.body;
    return body_of(r);
  }
  // Takes the raw body rather than a JSON value so that malformed and empty requests can be sent
  // too.
  ts::Reply finance(long long pid, const std::string& body) {
    return api->post("/api/projects/" + std::to_string(pid) + "/finance", body);
  }
};

TEST_F(Dashboard, EmptyProjectAndABoardNeverOpened) {
  const long long pid = new_project("Vazio");
  auto p = page(pid);
  ASSERT_EQ(p.status, 200) << p.html.substr(0, 400);
  ASSERT_TRUE(p.data.is_object()) << "the figures block parses as JSON";
  // Indexing a JSON object that isn't const adds a missing key as null. A missing series is
  // therefore unequal to the empty array and fails here, just like one with entries.
  for (const char* key : {"stages", "pipeline", "monthly", "heatmap", "sources", "losses", "stage_time", "team"})
    EXPECT_EQ(p.data[key], json::array()) << key;
  for (const char* name : {"total_leads", "total_ganhos", "leads_30d"}) EXPECT_EQ(p.stat(name), "0") << name;
  // With no leads the rate would be 0 / 0; the page has to print a plain zero instead.
  EXPECT_EQ(p.stat("conversion_rate"), "0,0 %");
  EXPECT_EQ(p.stat("conv_30d"), "0,0 %");
  EXPECT_EQ(p.stat("cycle_days"), "0,0");
  // With nothing in the previous period there is no base for a percentage, so a sentence takes the
  // place of the trend.
  EXPECT_TRUE(p.has("sem leads nos 30 dias anteriores"));
  EXPECT_TRUE(p.has("data-fin=\"ratio_ltv_cac\">0,0:1<"));
  EXPECT_TRUE(p.has("data-fin=\"roi_medio\">0 %<"));
  EXPECT_TRUE(p.has("Nenhum lead ainda."));
  EXPECT_TRUE(p.has("data-dash-sem-leads")) << "an empty project says where leads come from";
  EXPECT_TRUE(p.has("aria-current=\"page\"><svg class=\"nav-icon\"><use href=\"#i-chart\"/></svg><span>Painel"))
      << "the menu's Painel leads here and is lit";

  // Leads on a board never opened: no columns (the dashboard seeds none), the statuses still listed.
  lead(pid, "5511900000101", "status", "'proposta'");
  lead(pid, "5511900000102");
  lead(pid, "5511900000103");
  p = page(pid);
  // One lead in the project is enough to remove the hint.
  EXPECT_FALSE(p.has("data-dash-sem-leads"));
  EXPECT_EQ(p.data["stages"], json::array());
  // The two leads inserted without a status count as "novo", the column's default. This list is
  // built from the statuses the leads have, so it doesn't need board columns.
  EXPECT_EQ(p.data["pipeline"], json::parse(R"([{"status":"novo","n":2,"label":"Novo"},
                                                {"status":"proposta","n":1,"label":"Proposta"}])"));
  // Viewing the dashboard twice must leave the columns table alone; opening the board is what
  // fills it.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM kanban_columns WHERE project_id = " + std::to_string(pid)), 0);

  // Once the board is opened, its columns in board order with their counts.
  api->c.get("/projects/" + std::to_string(pid) + "/kanban");
  // The reply of the board request above is ignored: it is sent for its side effect of creating
  // the columns that `stages` lists.
  p = page(pid);
  // ASSERT, because the lines below index into the array up to its last element.
  ASSERT_EQ(p.data["stages"].size(), 8u);
  EXPECT_EQ(p.data["stages"][0], json::parse(R"({"name":"novo","label":"Novo","color":"#8a8078","count":2})"));
  EXPECT_EQ(p.data["stages"][4]["name"], "proposta");
  EXPECT_EQ(p.data["stages"][4]["count"], 1);
  // A column without leads is still listed, with 0, whereas `pipeline` above lists just the
  // statuses that some lead has.
  EXPECT_EQ(p.data["stages"][7]["count"], 0);
}

// The current window runs from midnight of the date 30 days ago, the previous one from midnight of
// day 60 up to the end of day 31. The edge rows join a date to a fixed time of day, so the hour at
// which the test runs doesn't move them across an edge.
TEST_F(Dashboard, WindowsCountFromTheDatesThirtyAndSixtyDaysAgo) {
  const long long pid = new_project("Janelas");
  // The two won leads that count have both dates inside one window: the first has now for both,
  // the other was created on day 60 and updated on day 45. The expected conversions hold whichever
  // of the two dates places a win.
  const std::string c = "created_at, updated_at, status, opt_out";
  lead(pid, "5511900000201", c, "date('now', '-30 days') || ' 00:00:00', datetime('now'), 'novo', 0");
  lead(pid, "5511900000202", c, "date('now', '-30 days') || ' 23:59:59', datetime('now'), 'novo', 0");
  lead(pid, "5511900000203", c, "datetime('now'), datetime('now'), 'ganho', 0");
  // The lead ledger's writers use local ISO time with a T: still a plain text comparison.
  lead(pid, "5511900000204", c, "strftime('%Y-%m-%dT%H:%M:%f', 'now', '-29 days'), datetime('now'), 'mql', 0");
  lead(pid, "5511900000205", c, "date('now', '-31 days') || ' 23:59:59', datetime('now'), 'novo', 0");
  lead(pid, "5511900000206", c, "date('now', '-60 days') || ' 00:00:00', datetime('now', '-45 days'), 'ganho', 0");
  lead(pid, "5511900000207", c, "date('now', '-61 days') || ' 23:59:59', datetime('now'), 'perdido', 0");
  // Opted out: left out of the counts, kept in the series of created leads.
  lead(pid, "5511900000208", c, "datetime('now'), datetime('now'), 'ganho', 1");

  auto p = page(pid);
  ASSERT_EQ(p.status, 200);
  // Eight leads were inserted and the opted-out one is left out, so 7 remain.
  EXPECT_EQ(p.stat("total_leads"), "7");
  // The third won lead is the opted-out one.
  EXPECT_EQ(p.stat("total_ganhos"), "2");
  EXPECT_EQ(p.stat("conversion_rate"), "28,6 %") << "2 / 7";
  // These are the leads ending in 201, 202, 203 and 204; the one ending in 205 is a second short
  // of the window.
  EXPECT_EQ(p.stat("leads_30d"), "4") << "day 30 at any hour counts; day 31 does not";
  EXPECT_TRUE(p.has("+100,0 %")) << "(4 − 2) / 2, days 31 and 60 being the previous period";
  EXPECT_EQ(p.stat("conv_30d"), "25,0 %") << "1 won in the window / 4";
  EXPECT_TRUE(p.has("\u221225,0 p.p.")) << "25,0 − 50,0 (1 won in the previous period / 2)";
  EXPECT_TRUE(p.has("dash-trend-up\" data-trend=\"leads_change\""));
  EXPECT_TRUE(p.has("dash-trend-down\" data-trend=\"conv_change\""));
  // 7 leads − 2 won − 1 lost = 4 still in progress: three "novo" and one "mql".
  EXPECT_TRUE(p.has("4 em andamento · 1 perdidos"));

  // Both series are summed as a whole, since how the leads spread over the months depends on the
  // day the test runs.
  long long in_heatmap = 0, in_months = 0;
  for (const auto& d : p.data["heatmap"]) in_heatmap += d["count"].get<long long>();
  for (const auto& m : p.data["monthly"]) in_months += m["count"].get<long long>();
  EXPECT_EQ(in_heatmap, 8) << "opted-out leads included";
  EXPECT_EQ(in_months, 8);
  // SQLite works out the date here as it did for the inserted rows, so both use UTC whatever the
  // machine's time zone.
  const std::string day30 = text("SELECT date('now', '-30 days')");
  json on_day30;
  for (const auto& d : p.data["heatmap"])
    if (d["date"] == day30) on_day30 = d;
  // If the day were missing, `on_day30` would still be null and its "count" null as well, which is
  // not 2.
  EXPECT_EQ(on_day30["count"], 2) << p.data["heatmap"].dump();
  // Dates in year-month-day form sort as text in time order. The strict comparison also rules out
  // the same day appearing twice.
  for (size_t i = 1; i < p.data["heatmap"].size(); ++i)
    EXPECT_LT(p.data["heatmap"][i - 1]["date"], p.data["heatmap"][i]["date"]) << "oldest day first";

  // A lead older than a year is in neither series.
  lead(pid, "5511900000209", c, "datetime('now', '-400 days'), datetime('now'), 'novo', 0");
  p = page(pid);
  in_heatmap = 0;
  for (const auto& d : p.data["heatmap"]) in_heatmap += d["count"].get<long long>();
  // The same number as the total below but a different set: 7 counted leads plus the opted-out one
  // here, 7 plus the 400-day-old one there.
  EXPECT_EQ(in_heatmap, 8);
  EXPECT_EQ(p.stat("total_leads"), "8");
  // The won leads were inserted with their status already set and have no rows in pipeline_events,
  // which is where the cycle is measured.
  EXPECT_EQ(p.stat("cycle_days"), "0,0") << "no stage changes";
}

TEST_F(Dashboard, TopListsAreCutAtTheirSizeWithTiesInNameOrder) {
  const long long pid = new_project("Listas");
  // Numbers the phones from 10 upwards, which keeps them distinct and of equal length.
  int n = 0;
  auto add = [&](const std::string& source_sql, int opt_out = 0) {
    // The source is an SQL fragment, so NULL, empty text and blanks can each be stored as
    // themselves.
    return lead(pid, "55119000003" + std::to_string(10 + n++), "source, opt_out",
                source_sql + ", " + std::to_string(opt_out));
  };
  // Trimming, tab included, brings the three spellings of Site together, and the empty, NULL and
  // blank sources form the second group of three. The single letters go in out of order, so
  // insertion order can't pass for name order.
  for (const char* s : {"'Site'", "'Site'", "'  Site\t'", "''", "NULL", "'   '", "'b'", "'a'", "'d'", "'c'", "'f'",
                        "'e'", "'g'", "'<b>Feira</b>'"})
    add(s);
  // Five would make Z the largest source if these leads were counted. The page must leave it out,
  // while the figures endpoint at the end of this test puts it first.
  for (int i = 0; i < 5; ++i) add("'Z'", 1);  // opted out
  auto p = page(pid);
  // Eight entries: the two groups of three in name order, then the singles, of which f and g fall
  // past the cut. JSON arrays compare in order, so this checks the sorting too.
  EXPECT_EQ(p.data["sources"], json::parse(R"([{"source":"Orgânico","count":3},{"source":"Site","count":3},
      {"source":"<b>Feira</b>","count":1},{"source":"a","count":1},{"source":"b","count":1},{"source":"c","count":1},
      {"source":"d","count":1},{"source":"e","count":1}])"));
  // Inside the script block the markup has no angle brackets; the escapes parse back to it.
  EXPECT_TRUE(p.has("\"\\u003cb\\u003eFeira\\u003c/b\\u003e\""));
  // Covers the whole page, so the raw tag must not turn up outside the script block either.
  EXPECT_FALSE(p.has("<b>Feira"));
  EXPECT_TRUE(p.has("Org\\u00e2nico"));

  // Loss reasons: grouped trimmed, blank ones left out, other target stages ignored.
  const long long l = add("'x'");
  // All hand-written loss events hang on one lead, so the expected counts are of events, not of
  // leads.
  const std::string ev = "INSERT INTO pipeline_events (lead_id, from_stage, to_stage, reason) VALUES (" +
                         std::to_string(l) + ", 'novo', ";
  for (const char* r : {"'preço'", "'preço'", "' preço '", "''", "'   '", "NULL", "'w'", "'x'", "'y'", "'v'"})
    exec(ev + "'perdido', " + r + ")");
  // The same reason on a move to another stage; were it counted, "preço" would stand at 4.
  exec(ev + "'ganho', 'preço')");
  // A move on the board without a reason records who made it: the chart counts it as
  // "Sem motivo informado", not under the mover's name.
  const std::string moved = std::to_string(add("'y'"));
  // This move goes through the server because the reason it records by itself is what is being
  // tested; a row written by hand would not show it.
  ASSERT_EQ(api->post("/projects/" + std::to_string(pid) + "/leads/" + moved + "/move", R"({"stage": "perdido"})")
                .status,
            200);
  p = page(pid);
  // Five entries, with y past the cut. The blank reasons inserted by hand are dropped, not added
  // to "Sem motivo informado", whose single count is the move made above. Capital S sorts before
  // the small letters, hence its place ahead of v.
  EXPECT_EQ(p.data["losses"], json::parse(R"([{"reason":"preço","count":3},
      {"reason":"Sem motivo informado","count":1},{"reason":"v","count":1},{"reason":"w","count":1},
      {"reason":"x","count":1}])"));

  // The figures endpoint: every lead, a blank source as "manual", the 6 largest.
  auto f = figures(pid);
  // The opted-out Z leads are counted here. Site comes before manual at 3 each because capitals
  // sort first, and the x and y leads added meanwhile fall past the cut along with c to g.
  EXPECT_EQ(f["sources"], json::parse(R"([{"source":"Z","n":5},{"source":"Site","n":3},{"source":"manual","n":3},
      {"source":"<b>Feira</b>","n":1},{"source":"a","n":1},{"source":"b","n":1}])"));
}

// A stage's time starts at the event that enters it and ends at the same lead's next event, or
// now. The page shows the average per stage, longest first.
TEST_F(Dashboard, HoursPerStageRunToTheNextChangeOrToNow) {
  const long long pid = new_project("Tempo");
  const std::string a = std::to_string(lead(pid, "5511900000401", "status", "'ganho'"));
  const std::string b = std::to_string(lead(pid, "5511900000402", "status", "'mql'"));
  const std::string c = std::to_string(lead(pid, "5511900000403", "status", "'negociacao'"));
  const long long other = new_project("Tempo outro");
  const std::string d = std::to_string(lead(other, "5511900000404", "status", "'sql'"));
  // Each row says it came from "novo" whatever came before it, so the expected hours follow from
  // the target stages and times alone.
  auto ev = [](const std::string& lead_id, const char* to, const char* at) {
    exec("INSERT INTO pipeline_events (lead_id, from_stage, to_stage, created_at) VALUES (" + lead_id + ", 'novo', '" +
         to + "', datetime('now', '" + at + "'))");
  };
  ev(a, "mql", "-10 days");       // 72 h in mql
  ev(a, "proposta", "-7 days");   // 72 h in proposta
  ev(a, "ganho", "-4 days");      // 96 h in ganho until now, like any stage
  ev(b, "mql", "-2 days");        // 48 h until now
  // Two events with equal times must be taken in the order they were inserted. Taken the other way
  // round, "sql" would get the 24 hours and "negociacao" none.
  ev(c, "sql", "-1 days");        // followed in the same second: 0 h
  ev(c, "negociacao", "-1 days"); // 24 h until now
  // If this lead leaked in, "sql" would average (0 + 7200) / 2 = 3600 hours and head the list.
  ev(d, "sql", "-300 days");      // another project's lead
  auto p = page(pid);
  // For mql, two leads average (72 + 48) / 2 = 60. Hours are rounded to one decimal, so the
  // seconds the test takes don't show in the stages still running.
  EXPECT_EQ(p.data["stage_time"], json::parse(R"([{"stage":"ganho","hours":96.0,"label":"Ganho"},
      {"stage":"proposta","hours":72.0,"label":"Proposta"},
      {"stage":"mql","hours":60.0,"label":"MQL"},{"stage":"negociacao","hours":24.0,"label":"Negociação"},
      {"stage":"sql","hours":0.0,"label":"SQL"}])"));
  // The cycle is the sum of the stage averages in days, with the time spent in Ganho included: 252
  // / 24 = 10.5.
  EXPECT_EQ(p.stat("cycle_days"), "10,5") << "(96 + 72 + 60 + 24 + 0) / 24";

  // A time that is not a time makes no average: it shows as 0.
  const std::string e = std::to_string(lead(pid, "5511900000405", "status", "'proposta'"));
  // SQLite's date functions give NULL for text they can't read as a time, so this stage has an
  // event but no hours to average.
  exec("INSERT INTO pipeline_events (lead_id, from_stage, to_stage, created_at) VALUES (" + e +
       ", 'novo', 'em_conversa', 'ontem')");
  p = page(pid);
  ASSERT_EQ(p.data["stage_time"].size(), 6u);
  // The stage comes from the event, not from the lead's own status, which is "proposta". It stands
  // before "sql" at the same 0 hours.
  EXPECT_EQ(p.data["stage_time"][4], json::parse(R"({"stage":"em_conversa","hours":0.0,"label":"Em Conversa"})"))
      << "ties at 0 in name order";
}

TEST_F(Dashboard, ResultsPerLinkedNumber) {
  const long long pid = new_project("Números");
  const long long other = new_project("Números outro");
  const std::string p1 = std::to_string(pid);
  // Covers the label's three cases: a display name, a blank one and NULL. The last two fall back
  // to the instance name. The fourth number is linked to the other project and must not appear.
  exec("INSERT INTO crm_project_instances (project_id, instance_name, display_name) VALUES (" + p1 +
       ", 'vendas', 'Comercial'), (" + p1 + ", 'suporte', '  '), (" + p1 + ", 'noite', NULL), (" +
       std::to_string(other) + ", 'outro', 'Outro')");
  const std::string won = std::to_string(lead(pid, "5511900000501", "status", "'ganho'"));
  const std::string open = std::to_string(lead(pid, "5511900000502"));
  const std::string elsewhere = std::to_string(lead(other, "5511900000503", "status", "'ganho'"));
  int m = 0;
  // The counter gives each message its own msg_id, so that rows differ even when lead and instance
  // repeat.
  auto msg = [&](const std::string& lead_id, const char* inst) {
    exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, instance_name) VALUES (" + lead_id + ", 'j', 'n" +
         std::to_string(m++) + "', 'oi', '" + inst + "')");
  };
  // Two messages from one lead make one contact: "vendas" has four messages but three distinct
  // leads.
  msg(won, "vendas");
  msg(won, "vendas");
  msg(open, "vendas");
  msg(elsewhere, "vendas");  // counted as contacted, whatever its project, but not as closed
  msg(open, "noite");
  msg(elsewhere, "outro");
  auto p = page(pid);
  // One closed out of three contacted gives 33.3. A linked number without messages keeps its row,
  // and its rate is 0 rather than a division by zero.
  EXPECT_EQ(p.data["team"], json::parse(R"([
      {"name":"Comercial","instance":"vendas","contacted":3,"closed":1,"rate":33.3},
      {"name":"noite","instance":"noite","contacted":1,"closed":0,"rate":0.0},
      {"name":"suporte","instance":"suporte","contacted":0,"closed":0,"rate":0.0}])"));
  EXPECT_TRUE(p.has("<td class=\"num\">33,3 %</td>"));
}

TEST_F(Dashboard, RecentLeadsAreTheTwelveLastUpdated) {
  const long long pid = new_project("Recentes");
  std::vector<long long> ids;
  // Lead i was updated 100 − i minutes ago, so Lead 12 is the newest at 88 minutes and Lead 0 the
  // oldest at 100. Thirteen leads leave exactly one to drop from a list of twelve.
  for (int i = 0; i < 13; ++i)
    ids.push_back(lead(pid, "55119000006" + std::to_string(10 + i), "name, updated_at",
                       "'Lead " + std::to_string(i) + "', datetime('now', '-" + std::to_string(100 - i) + " minutes')"));
  // The newest of all, but opted out.
  lead(pid, "5511900000699", "name, updated_at, opt_out", "'Saiu', datetime('now'), 1");
  const std::string newest = std::to_string(ids.back());
  // These updates leave updated_at as it was, so the three changed leads keep the top places, in
  // the order the position checks below expect.
  exec("UPDATE leads SET name = NULL, wa_name = 'Zé do Zap', source = '  feira ' WHERE id = " + newest);
  // This is lead 11, whose phone was built as 55119000006 followed by 21; that is the number
  // searched for below in its printed form.
  exec("UPDATE leads SET name = '   ', wa_name = NULL, source = NULL WHERE id = " + std::to_string(ids[12 - 1]));
  exec("UPDATE leads SET name = '<i>Ana</i>' WHERE id = " + std::to_string(ids[12 - 2]));
  // One of the three is incoming, so a count of 3 in the row would mean that the direction was
  // ignored.
  exec("INSERT INTO touches (lead_id, direction, content) VALUES (" + newest + ", 'out', 'a'), (" + newest +
       ", 'out', 'b'), (" + newest + ", 'in', 'c')");
  auto p = page(pid);
  ASSERT_EQ(p.status, 200);
  size_t rows = 0;
  // The class name is searched without its closing quote so that links with further classes count
  // too. Stepping `at` past each hit keeps find from returning the same one again.
  for (size_t at = 0; (at = p.html.find("class=\"dash-lead-link", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 12u);
  EXPECT_FALSE(p.has(">Saiu<"));
  EXPECT_FALSE(p.has(">Lead 0<")) << "the oldest of the 13 falls off";
  const auto zap = p.html.find(">Zé do Zap<");
  const auto phone = p.html.find(">+55 (11) 90000-0621<");
  const auto ana = p.html.find(">&lt;i&gt;Ana&lt;/i&gt;<");
  ASSERT_NE(zap, std::string::npos) << "no name: the WhatsApp name";
  ASSERT_NE(phone, std::string::npos) << "a blank name and no WhatsApp name: the number, formatted";
  ASSERT_NE(ana, std::string::npos) << "markup escaped";
  EXPECT_LT(zap, phone);
  EXPECT_LT(phone, ana);
  EXPECT_TRUE(p.has("href=\"/projects/" + std::to_string(pid) + "/kanban#lead-" + newest + "\""));
  EXPECT_TRUE(p.has("<span class=\"truncate\">feira</span>"));
  EXPECT_TRUE(p.has("<span class=\"truncate\">Orgânico</span>"));
  // Searched from the newest lead's name onwards; the other leads have no touches, so their sent
  // count is 0.
  EXPECT_NE(p.html.find("<td class=\"num\">2</td>", zap), std::string::npos) << "two sent messages";
}

// The money on a hand-filled store: revenue by the time a lead entered Ganho (in and out
// of the windows, a lead won twice, one no longer won, one never moved), leads without
// values, the open value per stage with a sum past the ceiling, and one row per owner
// (active without leads, deactivated, deleted, none).
TEST_F(Dashboard, MoneyFigures) {
  const long long pid = new_project("Receita");
  // Without this the project has no columns, and the open value per stage, which is listed by
  // column, would be empty.
  api->c.get("/projects/" + std::to_string(pid) + "/kanban");  // the board's columns
  // Caio is deactivated but gets a won lead below, Bruno is active with none, and the last user
  // belongs to another company. Together they cover who gets a row in the owners' table.
  exec("INSERT INTO crm_users (name, email, password_hash, company_id, active) VALUES"
       " ('Ana', 'ana@x', 'x', 1, 1), ('Bruno', 'bruno@x', 'x', 1, 1), ('Caio', 'caio@x', 'x', 1, 0),"
       " ('De outra', 'o@x', 'x', 2, 1)");
  const long long ana = scalar("SELECT id FROM crm_users WHERE name = 'Ana'");
  const long long caio = scalar("SELECT id FROM crm_users WHERE name = 'Caio'");
  const std::string cols = "status, deal_cents, owner_id, opt_out";
  // Writes the stage change alone and leaves the lead's status as inserted. That is how a lead
  // that entered Ganho and was lost afterwards can be set up.
  auto won_at = [&](long long id, const std::string& when) {
    exec("INSERT INTO pipeline_events (lead_id, from_stage, to_stage, created_at) VALUES (" + std::to_string(id) +
         ", 'proposta', 'ganho', datetime('now', '" + when + "'))");
  };
  won_at(lead(pid, "5511900001001", cols, "'ganho', 100000, " + std::to_string(ana) + ", 0"), "-5 days");
  // Its latest entry into Ganho decides, so the 50000 counts once, in the current window. Counting
  // the earlier entry as well would raise the previous period from 20000 to 70000.
  const long long twice = lead(pid, "5511900001002", cols, "'ganho', 50000, " + std::to_string(ana) + ", 0");
  won_at(twice, "-45 days");
  won_at(twice, "-3 days");
  won_at(lead(pid, "5511900001003", cols, "'ganho', 20000, " + std::to_string(caio) + ", 0"), "-40 days");
  // Day 70 lies before both windows, so this amount is missing from the two period figures but is
  // part of the total won. No user has this id, which is what makes the owner a deleted one.
  won_at(lead(pid, "5511900001004", cols, "'ganho', 30000, 99999, 0"), "-70 days");  // owner deleted
  won_at(lead(pid, "5511900001005", cols, "'ganho', NULL, NULL, 0"), "-2 days");      // no value
  lead(pid, "5511900001006", cols, "'ganho', 1000, NULL, 0");  // added straight into Ganho: its creation counts
  won_at(lead(pid, "5511900001007", cols, "'perdido', 999999, NULL, 0"), "-10 days");  // won, then lost
  lead(pid, "5511900001008", cols, "'proposta', 25050, " + std::to_string(ana) + ", 0");
  lead(pid, "5511900001009", cols, "'proposta', NULL, NULL, 0");
  lead(pid, "5511900001010", cols, "'novo', 10000, NULL, 1");  // opted out: left out
  // Each amount alone is already above the ceiling of 99 900 000 000 000 cents that the open sums
  // stop at.
  lead(pid, "5511900001011", cols, "'negociacao', 99999999999999, NULL, 0");
  lead(pid, "5511900001012", cols, "'negociacao', 99999999999999, NULL, 0");

  const json m = figures(pid)["money"];
  // 100000 + 50000 + 1000: the leads won 5 and 3 days ago and the one inserted straight into
  // Ganho. The win without a value adds nothing.
  EXPECT_EQ(m["revenue_30d_cents"], 151000);
  EXPECT_EQ(m["revenue_prev_30d_cents"], 20000);
  // (151000 − 20000) / 20000 = 6.55, given as a percentage.
  EXPECT_EQ(m["revenue_change"], 655.0);
  // Six counted leads are won but one has no value. It is left out of the divisor too: 201000 / 5
  // = 40200, where dividing by 6 would give 33500.
  EXPECT_EQ(m["won_valued"], 5);
  EXPECT_EQ(m["won_cents"], 201000);
  EXPECT_EQ(m["average_ticket_cents"], 40200);
  EXPECT_EQ(m["open_cents"], 99'900'000'000'000LL) << "a sum past the ceiling stops there";
  // The proposal of 25050 and the two large ones; the proposal without a value and the opted-out
  // lead don't count.
  EXPECT_EQ(m["open_valued"], 3);
  std::map<std::string, std::pair<long long, long long>> open;  // stage → (leads, cents)
  for (const auto& st : m["open_stages"]) open[st["name"]] = {st["count"], st["cents"]};
  // Checked before the lookups below, because indexing a std::map adds the missing key and would
  // change the size. Eight columns less two leaves six, the ones without leads included.
  EXPECT_EQ(open.size(), 6u) << "every open column, Ganho and Perdido left out";
  EXPECT_EQ(open["proposta"], std::make_pair(2LL, 25050LL));
  EXPECT_EQ(open["novo"], std::make_pair(0LL, 0LL));
  EXPECT_EQ(open["negociacao"], std::make_pair(2LL, 99'900'000'000'000LL));

  // Each owner becomes one string of name, leads, won, revenue in cents and conversion, so a
  // single comparison covers the figures and the order of the rows.
  std::vector<std::string> owners;
  for (const auto& o : m["owners"])
    owners.push_back(o["name"].get<std::string>() + "|" + std::to_string(o["leads"].get<long long>()) + "|" +
                     std::to_string(o["won"].get<long long>()) + "|" +
                     std::to_string(o["revenue_cents"].get<long long>()) + "|" + o["conversion_fmt"].get<std::string>());
  // Sorted by revenue, highest first, then by name. Ana's 150000 holds the lead won twice just
  // once. The leads without an owner number six, two of them won, which gives 33,3 %. Caio is
  // listed although inactive because leads still carry his id.
  EXPECT_EQ(owners, (std::vector<std::string>{"Ana|3|2|150000|66,7 %", "Responsável removido|1|1|30000|100,0 %",
                                              "Caio|1|1|20000|100,0 %", "Sem responsável|6|2|1000|33,3 %",
                                              "Administrador|0|0|0|0,0 %", "Bruno|0|0|0|0,0 %"}));

  // The page prints them in Brazilian form; the ceiling reads "R$ 999 bi".
  const auto p = page(pid);
  EXPECT_TRUE(p.has("data-money-stat=\"revenue_30d\">R$ 1.510,00<"));
  EXPECT_TRUE(p.has("data-money-stat=\"revenue_prev_30d\">R$ 200,00<"));
  // 99 900 000 000 000 cents are 999 000 000 000 reais, hence exactly 999 bi.
  EXPECT_TRUE(p.has("data-money-stat=\"open\">R$ 999 bi<"));
  EXPECT_TRUE(p.has("data-ticket-real=\"402,00\""));
  EXPECT_TRUE(p.has("+655,0 %"));
  EXPECT_TRUE(p.has("Caio <span class=\"badge badge-muted\">inativo</span>"));
  EXPECT_FALSE(p.has("De outra")) << "another company's user is not listed";
}

TEST_F(Dashboard, FinanceStoresOnlyFiniteNonNegativeNumbers) {
  const long long pid = new_project("Finanças");
  // Both columns are read as one text with two decimals, so a single comparison shows whether
  // either of them changed.
  const std::string stored_sql =
      "SELECT printf('%.2f/%.2f', cac_value, ticket_medio) FROM crm_projects WHERE id = " + std::to_string(pid);
  struct Case {
    std::string body;
    int status;
    std::string stored;  // cac/ticket afterwards
    double ratio = 0;
    double roi = 0;
    std::string error = "";  // with status 400: the message, "" for any
  };
  // The order matters, since the cases run one after another on the same project. The last
  // accepted one leaves 50.00/75.50, which each refused case below must find untouched. The ratio
  // is ticket / CAC to one decimal and the return (ticket − CAC) / CAC in whole percent, as in
  // 75.5 / 50 = 1.51 → 1.5 and 51 %. A CAC of 0 gives 0 for both instead of a division by zero.
  const std::vector<Case> cases = {
      {R"({"cac_value": 100, "ticket_medio": 250})", 200, "100.00/250.00", 2.5, 150},
      {R"({"cac_value": "1.234,56", "ticket_medio": "R$ 2.469,12"})", 200, "1234.56/2469.12", 2.0, 100},
      // Ties go to the even neighbour: 0,25 → 0,2; 12,5 % → 12 %; 37,5 % → 38 %.
      {R"({"cac_value": 4, "ticket_medio": 1})", 200, "4.00/1.00", 0.2, -75},
      {R"({"cac_value": 8, "ticket_medio": 9})", 200, "8.00/9.00", 1.1, 12},
      {R"({"cac_value": 8, "ticket_medio": 11})", 200, "8.00/11.00", 1.4, 38},
      {R"({"cac_value": 0, "ticket_medio": 300})", 200, "0.00/300.00", 0, 0},
      {R"({"cac_value": null, "ticket_medio": "  "})", 200, "0.00/0.00", 0, 0},
      {R"({"cac_value": 50, "ticket_medio": 75.5})", 200, "50.00/75.50", 1.5, 51},
      // Refused, nothing written.
      {"não é JSON", 400, "50.00/75.50", 0, 0, "Requisição inválida: envie um objeto JSON."},
      {"", 400, "50.00/75.50", 0, 0, "Requisição inválida: envie um objeto JSON."},
      {"[1, 2]", 400, "50.00/75.50", 0, 0, "Requisição inválida: envie um objeto JSON."},
      {R"({"cac_value": NaN})", 400, "50.00/75.50"},
      {R"({"cac_value": 1e309})", 400, "50.00/75.50"},
      {R"({"cac_value": "1e309"})", 400, "50.00/75.50"},
      {R"({"cac_value": "NaN"})", 400, "50.00/75.50"},
      {R"({"cac_value": "Infinity"})", 400, "50.00/75.50"},
      {R"({"cac_value": "abc"})", 400, "50.00/75.50"},
      {R"({"cac_value": true})", 400, "50.00/75.50"},
      {R"({"cac_value": 1e13})", 400, "50.00/75.50", 0, 0, "CAC: valor alto demais: o máximo é R$ 999.999.999.999,99."},
      {R"({"cac_value": -1, "ticket_medio": 10})", 400, "50.00/75.50", 0, 0, "CAC: o valor não pode ser negativo."},
      {R"({"cac_value": 10, "ticket_medio": "-5"})", 400, "50.00/75.50", 0, 0,
       "Ticket médio: o valor não pode ser negativo."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    auto r = finance(pid, k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    const json b = body_of(r);
    if (k.status == 200) {
      EXPECT_EQ(b["ok"], true);
      EXPECT_DOUBLE_EQ(b["ratio_ltv_cac"].get<double>(), k.ratio);
      EXPECT_DOUBLE_EQ(b["roi_medio"].get<double>(), k.roi);
    } else {
      ASSERT_TRUE(b.contains("error")) << r.body;
      if (!k.error.empty()) EXPECT_EQ(b["error"], k.error);
      else EXPECT_FALSE(b["error"].get<std::string>().empty());
    }
    // Checked after refusals as well. In the last case the CAC of 10 is valid by itself but must
    // not be stored, because the ticket sent with it is refused.
    EXPECT_EQ(text(stored_sql), k.stored);
  }

  // Just the acceptance of amounts with a thousands separator is checked here; the next call
  // replaces both values.
  ASSERT_EQ(finance(pid, R"({"cac_value": "1.000", "ticket_medio": "2.500,00"})").status, 200);
  auto r = finance(pid, R"({"cac_value": "100", "ticket_medio": "250"})");
  // The reply also carries the figures as printed text, which must match what the page shows for
  // the same stored values.
  EXPECT_EQ(body_of(r)["fmt"]["ratio_ltv_cac"], "2,5:1");
  EXPECT_EQ(body_of(r)["fmt"]["roi_medio"], "150 %");
  auto p = page(pid);
  EXPECT_TRUE(p.has("data-fin=\"ratio_ltv_cac\">2,5:1<"));
  EXPECT_TRUE(p.has("data-fin=\"roi_medio\">150 %<"));
  EXPECT_TRUE(p.has("value=\"100,00\""));
  EXPECT_TRUE(p.has("value=\"250,00\""));

  // A value written by an older program that is not a finite number reads as 0.
  exec("UPDATE crm_projects SET cac_value = 9e999, ticket_medio = -5 WHERE id = " + std::to_string(pid));
  p = page(pid);
  EXPECT_TRUE(p.has("data-fin=\"ratio_ltv_cac\">0,0:1<"));
  EXPECT_TRUE(p.has("data-fin=\"roi_medio\">0 %<"));
  EXPECT_TRUE(p.has("placeholder=\"0,00\" value=\"\"")) << "no infinity reaches the inputs";
}

TEST_F(Dashboard, FiguresEndpoint) {
  const long long pid = new_project("Endpoint");
  // The five leads differ in what they can be called by: a name, just a phone, or a WhatsApp name.
  const std::string hot = std::to_string(lead(pid, "5511900000801", "name", "'Quente'"));
  const std::string cold = std::to_string(lead(pid, "5511900000802", "source", "'site'"));
  lead(pid, "5511900000803", "status, opt_out", "'ganho', 1");
  lead(pid, "5511900000804", "status", "'ganho'");
  const std::string answered = std::to_string(lead(pid, "5511900000805", "name, wa_name", "NULL, 'Zap'"));
  int m = 0;
  // The intent is passed as SQL, which keeps NULL and the empty text apart. The counter also
  // numbers the content, so "msg 5" below is the sixth message inserted.
  auto in = [&](const std::string& lead_id, const char* intent, const char* when) {
    const std::string k = std::to_string(m++);
    exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, intent, received_at) VALUES (" + lead_id +
         ", 'j', 'e" + k + "', 'msg " + k + "', " + intent + ", datetime('now', '" + when + "'))");
  };
  in(hot, "'interessado'", "-1 days");
  in(hot, "'interessado'", "-2 days");
  in(cold, "'interessado'", "-8 days");  // older than 7 × 24 hours
  in(cold, "'pergunta'", "-1 hours");
  in(cold, "NULL", "-1 hours");
  in(cold, "''", "-1 hours");
  in(answered, "'saudacao'", "-3 hours");  // the newest id
  exec("INSERT INTO touches (lead_id, direction, content) VALUES (" + answered + ", 'out', 'olá'), (" + answered +
       ", 'out', 'tudo?')");
  auto f = figures(pid);
  // Five leads less the opted-out one. The count of won leads on the next line does include it.
  EXPECT_EQ(f["total_leads"], 4);
  EXPECT_EQ(f["total_ganhos"], 2) << "opted-out leads included";
  EXPECT_EQ(f["opt_out"], 1);
  // Counts leads, not messages: the first lead was interested twice within the week, and the
  // second lead's interest is 8 days old.
  EXPECT_EQ(f["hot_leads"], 1);
  // Leads that wrote and have no outgoing touch: two of the three that wrote. The leads without
  // any message don't count as waiting.
  EXPECT_EQ(f["unresponded"], 2);
  EXPECT_EQ(f["msg_received"], 7);
  EXPECT_EQ(f["msg_sent"], 2);
  // NULL and empty intents are left out. There is no time limit here, so the message from 8 days
  // ago makes the third "interessado".
  EXPECT_EQ(f["intents"], json::parse(R"([{"intent":"interessado","n":3},{"intent":"pergunta","n":1},
                                          {"intent":"saudacao","n":1}])"));
  // Unlike the page's list, the entries carry no label. The opted-out won lead is left out, so
  // "ganho" stands at 1 although total_ganhos is 2.
  EXPECT_EQ(f["pipeline"], json::parse(R"([{"status":"novo","n":3},{"status":"ganho","n":1}])"));
  // One row for each lead that wrote, ordered by its latest message id rather than by time: "Zap"
  // comes first although its message is 3 hours old and the next lead's is 1 hour old.
  ASSERT_EQ(f["recent"].size(), 3u);
  EXPECT_EQ(f["recent"][0]["name"], "Zap");
  EXPECT_EQ(f["recent"][0]["intent"], "saudacao");
  // The number of outgoing touches, not a yes or no.
  EXPECT_EQ(f["recent"][0]["replied"], 2);
  EXPECT_EQ(f["recent"][1]["name"], "5511900000802");
  EXPECT_EQ(f["recent"][1]["content"], "msg 5") << "the lead's message with the highest id";
  EXPECT_EQ(f["recent"][2]["name"], "Quente");
  EXPECT_EQ(f["recent"][2]["replied"], 0);
  EXPECT_EQ(f["recent"][1]["intent"], "") << "an empty intent stays text";
  // A latest message without an intent says so with null.
  in(hot, "NULL", "-1 minutes");
  // The message just inserted has the highest id, which moves its lead from the last row to the
  // first.
  f = figures(pid);
  ASSERT_EQ(f["recent"][0]["name"], "Quente");
  EXPECT_TRUE(f["recent"][0]["intent"].is_null()) << f["recent"][0];
}

TEST_F(Dashboard, RefusalsAndTheOtherRoutes) {
  // An id that doesn't exist, one that is not a number and a negative one must all get the same
  // answer as a project without access.
  for (const char* pid : {"999999", "abc", "-1"}) {
    SCOPED_TRACE(pid);
    auto r = api->c.get(std::string("/projects/") + pid + "/dashboard");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("Location"), "/projects");
    // The redirect itself has no text; the reason appears on the next page the client opens, here
    // the board of project 1.
    EXPECT_NE(api->c.get("/projects/1/kanban").body.find("Sem acesso a este projeto."), std::string::npos);
    r = api->c.get(std::string("/api/dashboard/") + pid);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(body_of(r), json::parse(R"({"error": "sem acesso"})"));
    r = api->post(std::string("/api/projects/") + pid + "/finance", R"({"cac_value": 1})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(body_of(r), json::parse(R"({"error": "sem acesso"})"));
  }
  auto r = api->c.get("/dashboard");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header("Location"), "/projects");
  // Without the CSRF token the finance update is refused like every change.
  const std::string before = text("SELECT cac_value FROM crm_projects WHERE id = 1");
  // Sent through the bare client, which adds no token, unlike the suite's `post` that the finance
  // helper uses.
  EXPECT_EQ(api->c.post_json("/api/projects/1/finance", R"({"cac_value": 1})").status, 400);
  EXPECT_EQ(text("SELECT cac_value FROM crm_projects WHERE id = 1"), before);

  // The expected total is read from the store instead of being fixed, so it holds whatever leads
  // are there at this point.
  const long long leads = scalar("SELECT COUNT(*) FROM leads WHERE opt_out = 0");
  r = api->c.get("/dashboard_old");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("data-total=\"leads\">" + std::to_string(leads) + "<"), std::string::npos)
      << "the whole store in local mode";
  EXPECT_NE(r.body.find("href=\"/projects/1/dashboard\""), std::string::npos);
}

// ------------------------------------------------------------------ server mode

constexpr const char* k_password = "senha-do-painel-123";
// Company 2 with an admin who is a member of project 100, an admin who is not, and a member;
// company 3 with its own admin and project; a super-admin.
constexpr const char* k_seed = R"SQL(
INSERT INTO companies (id, name, email, status) VALUES (2, 'Loja A', 'a@loja.com', 'active'), (3, 'Loja B', 'b@loja.com', 'active');
INSERT INTO crm_users (id, name, email, password_hash, role, company_id) VALUES
  (10, 'Raiz', 'raiz@painel.test', :h, 'superadmin', 1),
  (20, 'Ana Admin', 'ana@a.com', :h, 'admin', 2),
  (21, 'Beto Admin', 'beto@a.com', :h, 'admin', 2),
  (22, 'Caio Membro', 'caio@a.com', :h, 'member', 2),
  (30, 'Davi Admin', 'davi@b.com', :h, 'admin', 3);
INSERT INTO crm_projects (id, name, owner_id, company_id) VALUES (100, 'Vendas A', 20, 2), (200, 'Vendas B', 30, 3);
INSERT INTO crm_project_members (project_id, user_id, role) VALUES (100, 20, 'admin'), (100, 22, 'member'), (200, 30, 'admin');
INSERT INTO leads (phone, project_id, status) VALUES ('5511900000901', 100, 'ganho'), ('5511900000902', 100, 'novo'),
  ('5511900000903', 200, 'novo'), ('5511900000904', 200, 'novo'), ('5511900000905', 200, 'ganho');
)SQL";

// One server and one data directory serve all tests of this suite, so what a test changes stays
// for the next. The seed goes in once, after the server has started.
class DashboardServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = new ts::TempDir();
    proc = new ts::Process(ts::Process::Mode::server, home->path);
    // Without a running server there is nothing to seed. The failure is reported by SetUp, which
    // has the process output to show.
    if (!proc->up()) return;
    std::string seed = k_seed;
    // Hashed once and shared by the five users, so that one password signs in each of them.
    const std::string hash = crm_db::_hash(k_password);
    // The seed holds several statements run in one exec, which can't bind parameters, so the hash
    // is put in as text. Each round searches from the start, so the loop ends only if the hash
    // itself doesn't contain the mark.
    for (size_t at; (at = seed.find(":h")) != std::string::npos;) seed.replace(at, 2, "'" + hash + "'");
    SQLite::Database d(proc->db_path(), SQLite::OPEN_READWRITE);
    // The server has the same file open; this makes the insert wait up to 5 seconds for a lock
    // instead of failing at once.
    d.exec("PRAGMA busy_timeout = 5000");
    d.exec(seed);
  }
  static void TearDownTestSuite() {
    // The process goes first because its database lies in the directory that is removed next.
    delete proc;
    delete home;
  }
  void SetUp() override { ASSERT_TRUE(proc->up()) << proc->out() << proc->err(); }

  // Each call returns a client of its own, so users signed in side by side don't share a session.
  // The token is fetched once for the login form and again from a signed-in page, for the changes
  // the test sends later.
  static std::unique_ptr<ts::Client> sign_in(const std::string& email) {
    auto c = std::make_unique<ts::Client>(proc->base());
    c->fetch_csrf("/login");
    auto r = c->post_form("/login", {{"_csrf", c->csrf()}, {"email", email}, {"password", k_password}});
    EXPECT_EQ(r.header("Location"), "/projects") << email;
    c->fetch_csrf("/projects");
    return c;
  }
  static std::string cac_of(int pid) {
    // A fresh read-only connection for each call reads what the server has committed to the file.
    SQLite::Database d(proc->db_path(), SQLite::OPEN_READONLY);
    return d.execAndGet("SELECT cac_value FROM crm_projects WHERE id = " + std::to_string(pid)).getString();
  }

  static inline ts::TempDir* home = nullptr;
  static inline ts::Process* proc = nullptr;
};

TEST_F(DashboardServer, OnlyAdministratorsWhoMayOpenTheProject) {
  ts::Client anonymous(proc->base());
  // Without a session a page sends the visitor to the login form, while the JSON route answers
  // with a status a script can act on.
  EXPECT_EQ(anonymous.get("/projects/100/dashboard").header("Location"), "/login");
  EXPECT_EQ(anonymous.get("/api/dashboard/100").status, 401);
  EXPECT_EQ(anonymous.get("/dashboard_old").header("Location"), "/login");

  struct Case {
    const char* email;
    int page;               // status of the page
    const char* notice;     // the notice the redirect carries, when refused
    int api;                // status of both JSON routes
    const char* api_error;  // their error, when refused
  } cases[] = {
      {"caio@a.com", 302, "Acesso restrito a administradores.", 403, "Acesso restrito a administradores."},
      {"beto@a.com", 302, "Sem acesso a este projeto.", 403, "sem acesso"},  // admin, not a member
      {"davi@b.com", 302, "Sem acesso a este projeto.", 403, "sem acesso"},  // another company
      {"ana@a.com", 200, "", 200, ""},
      {"raiz@painel.test", 200, "", 200, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.email);
    auto c = sign_in(k.email);
    auto r = c->get("/projects/100/dashboard");
    EXPECT_EQ(r.status, k.page);
    if (k.page == 302) {
      EXPECT_EQ(r.header("Location"), "/projects");
      // The notice is looked for on the page the redirect leads to, with the same client, since it
      // belongs to that session.
      EXPECT_NE(c->get("/projects").body.find(k.notice), std::string::npos);
    } else {
      EXPECT_NE(r.body.find("data-stat=\"total_leads\">2<"), std::string::npos);
    }
    r = c->get("/api/dashboard/100");
    EXPECT_EQ(r.status, k.api);
    if (k.api == 200) EXPECT_EQ(body_of(r)["total_ganhos"], 1);
    else EXPECT_EQ(body_of(r)["error"], k.api_error);
    // Read anew in each round, because an earlier user's accepted change stays in the shared
    // store.
    const std::string before = cac_of(100);
    r = c->post_json("/api/projects/100/finance", R"({"cac_value": 42, "ticket_medio": 84})",
                     {{"X-CSRFToken", c->csrf()}});
    EXPECT_EQ(r.status, k.api) << r.body;
    // The stored number reads back as text with its decimal, so 42 becomes "42.0".
    if (k.api == 200) EXPECT_EQ(cac_of(100), "42.0");
    else EXPECT_EQ(cac_of(100), before) << "nothing written";
  }
  // The menu offers the page only to those it opens for: a member never meets the refusal.
  const std::string link = "href=\"/projects/100/dashboard\"";
  // The member can be shown the board, so the link must be missing from its menu; the
  // administrator's check on the next line proves that the searched text is the one the menu uses.
  EXPECT_EQ(sign_in("caio@a.com")->get("/projects/100/kanban").body.find(link), std::string::npos);
  EXPECT_NE(sign_in("ana@a.com")->get("/projects/100/kanban").body.find(link), std::string::npos);
}

TEST_F(DashboardServer, OverviewTotalsStayWithinTheCompany) {
  auto ana = sign_in("ana@a.com");
  auto r = ana->get("/dashboard_old");
  ASSERT_EQ(r.status, 200);
  // Company 2 has the two leads of project 100, one of them won; the three of project 200 belong
  // to company 3.
  EXPECT_NE(r.body.find("data-total=\"leads\">2<"), std::string::npos);
  EXPECT_NE(r.body.find("data-total=\"ganhos\">1<"), std::string::npos);
  EXPECT_NE(r.body.find("data-total=\"users\">3<"), std::string::npos) << "the three users of company 2";
  EXPECT_NE(r.body.find("Vendas A"), std::string::npos);
  EXPECT_EQ(r.body.find("Vendas B"), std::string::npos);

  auto raiz = sign_in("raiz@painel.test");
  r = raiz->get("/dashboard_old");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("data-total=\"leads\">5<"), std::string::npos) << "the super-admin sees the whole store";
  // One won lead in each of the two seeded projects.
  EXPECT_NE(r.body.find("data-total=\"ganhos\">2<"), std::string::npos);
  EXPECT_NE(r.body.find("Vendas B"), std::string::npos);
}

}  // namespace
