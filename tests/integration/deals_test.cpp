// The board as a sales tool, on the real server and database file: deal values and their
// sums, owners, last contact and stage age on the cards, notes, the filters and the
// accent-free search of the lead list, and adding a lead from a script.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/suite.h"
#include "support/support.h"

namespace {

using nlohmann::json;

// Parsing runs with exceptions off, so a reply that is not JSON comes back as a discarded value
// and the test fails where it reads a key, not in here.
json body_of(const ts::Reply& r) { return json::parse(r.body, nullptr, false); }

// Percent-encodes a query value byte by byte, leaving only letters and digits as they are. A UTF-8
// letter becomes one escape per byte, so "ç" gives %C3%A7. A space gives %20 and a plus sign %2B,
// which matters because a bare plus in a query is commonly read as a space.
std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: a negative char is undefined for isalnum, and shifting it would
  // index hex below zero.
  for (unsigned char ch : s) {
    if (std::isalnum(ch)) out += static_cast<char>(ch);
    else out += {'%', hex[ch >> 4], hex[ch & 15]};
  }
  return out;
}

class Deals : public ts::DesktopApiSuite {
 protected:
  // Writes the row straight into the database, past the server's own checks. A lead made this way
  // has no owner, deal value or stage history until a test adds them, and its source is always
  // "feira", which the source filter tests count on.
  long long lead(long long pid, const std::string& phone, const std::string& name, const std::string& status = "novo") {
    // One connection is kept for the whole method because SQLite remembers the last inserted rowid
    // per connection; a second db() call at the end could not be relied on for the new id.
    auto d = db();
    SQLite::Statement q(d, "INSERT INTO leads (phone, name, source, project_id, status) VALUES (?, ?, 'feira', ?, ?)");
    q.bind(1, phone);
    q.bind(2, name);
    // int64_t may be long rather than long long, and SQLiteCpp overloads bind by integer type, so
    // the cast settles which overload is meant.
    q.bind(3, static_cast<int64_t>(pid));
    q.bind(4, status);
    q.exec();
    return d.getLastInsertRowid();
  }
  // Project and lead are separate arguments so that a test can pair a lead with a project it does
  // not belong to. The tail carries its own slash, and an empty tail addresses the lead itself.
  std::string lead_url(long long pid, long long id, const std::string& tail = "") {
    return "/projects/" + std::to_string(pid) + "/leads/" + std::to_string(id) + tail;
  }
  // The query comes without its question mark and with its values already encoded. The status
  // check is an EXPECT because gtest's ASSERT macros need a function that returns void; after a
  // failure the body is still parsed and returned.
  json list(long long pid, const std::string& query) {
    auto r = api->c.get("/api/projects/" + std::to_string(pid) + "/leads?" + query);
    EXPECT_EQ(r.status, 200) << query << r.body;
    return body_of(r);
  }
};

TEST_F(Deals, DealValuesAreParsedInBrazilianFormAndSummedPerStage) {
  long long pid = new_project("Valores");
  long long a = lead(pid, "5511910000001", "Ana");
  long long b = lead(pid, "5511910000002", "Bia");
  lead(pid, "5511910000003", "Caio", "ganho");
  struct Case {
    json value;
    int status;
    std::string stored;  // deal_cents after the request, "-" for none
  };
  // The rows run in order against the same lead, so each builds on the one before. "1.000.000"
  // leaves 100000000 cents, and the refused inputs after it must leave exactly that amount. A dot
  // groups thousands and a comma starts the cents: "2.000" is 200000 cents, while "1.5" and
  // "12,345" fit neither pattern. A JSON number is refused even when its value is plain, and an
  // empty string clears the amount. The last row matters further down, as its 200000 cents go into
  // the column sum.
  const std::vector<Case> cases = {
      {"1.234,56", 200, "123456"}, {"R$ 99", 200, "9900"},       {"0,5", 200, "50"},
      {"1234,5", 200, "123450"},   {"1.000.000", 200, "100000000"},
      {"1,234.56", 400, "100000000"}, {"-5", 400, "100000000"},  {"abc", 400, "100000000"},
      {"1e999", 400, "100000000"},    {"1.5", 400, "100000000"}, {"12,345", 400, "100000000"},
      {"9999999999999", 400, "100000000"}, {12.5, 400, "100000000"},
      {"", 200, "-"}, {"2.000", 200, "200000"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.value.dump());
    auto r = api->post(lead_url(pid, a, "/deal"), json{{"deal_value", k.value}}.dump());
    EXPECT_EQ(r.status, k.status) << r.body;
    if (k.status == 400) {
      EXPECT_FALSE(body_of(r)["error"].get<std::string>().empty());
    }
    // Read from the table, not from the reply, so a refused request that still wrote something
    // would show up here.
    EXPECT_EQ(text("SELECT COALESCE(deal_cents, '-') FROM leads WHERE id = " + std::to_string(a)), k.stored);
  }
  // With Ana's 200000 cents from the last case, these 50025 make 250025 for the "novo" column.
  // Caio in "ganho" has no value and adds nothing.
  ASSERT_EQ(api->post(lead_url(pid, b, "/deal"), R"({"deal_value": "500,25"})").status, 200);

  // The header of each column carries its sum, the page the board's total.
  auto page = api->c.get("/projects/" + std::to_string(pid) + "/kanban");
  ASSERT_EQ(page.status, 200);
  // The sums are looked for anywhere in the page: R$ 2.500,25 is Ana's 2.000,00 plus Bia's 500,25,
  // and the three leads on the board include Caio, who sits in another column.
  for (const char* want : {"R$ 2.500,25", "R$ 0,00", "R$ 2.000,00", "R$ 500,25", "3 leads no quadro", "2 leads"})
    EXPECT_NE(page.body.find(want), std::string::npos) << want;
  auto novo = list(pid, "stage=novo");
  EXPECT_EQ(novo["sum_cents"], 250025);
  EXPECT_EQ(novo["sum_fmt"], "R$ 2.500,25");

  // Another lead's route of another project never reaches this one.
  long long other = new_project("Outro");
  EXPECT_EQ(api->post(lead_url(other, a, "/deal"), R"({"deal_value": "1"})").status, 404);
}

TEST_F(Deals, OwnersAreUsersOfTheCompanyAndFilterTheBoard) {
  long long pid = new_project("Donos");
  long long a = lead(pid, "5511920000001", "Ana");
  lead(pid, "5511920000002", "Bia");
  // The oldest user has to be the one the test session is logged in as, because the owner=me
  // filter below must find the lead given to this id.
  const long long me = scalar("SELECT id FROM crm_users ORDER BY id LIMIT 1");
  // The company goes in before its user, whose insert picks the company with the highest id; the
  // highest user id is then the stranger's.
  db().exec("INSERT INTO companies (name, email) VALUES ('Outra', 'outra@x')");
  db().exec("INSERT INTO crm_users (name, email, password_hash, company_id) VALUES ('Estranho', 'e@x', 'h', "
            "(SELECT MAX(id) FROM companies))");
  const long long stranger = scalar("SELECT MAX(id) FROM crm_users");

  auto r = api->post(lead_url(pid, a, "/deal"), json{{"owner_id", stranger}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error"], "Esse usuário não faz parte da equipe deste projeto.");
  EXPECT_EQ(api->post(lead_url(pid, a, "/deal"), R"({"owner_id": "x"})").status, 400);
  // Neither the foreign user nor the non-numeric id may have touched the column.
  EXPECT_EQ(text("SELECT COALESCE(owner_id, '-') FROM leads WHERE id = " + std::to_string(a)), "-");

  r = api->post(lead_url(pid, a, "/deal"), json{{"owner_id", me}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["lead"]["owner_id"], me);
  EXPECT_FALSE(body_of(r)["lead"]["owner_name"].get<std::string>().empty());

  auto mine = list(pid, "stage=novo&owner=me");
  EXPECT_EQ(mine["total"], 1);
  EXPECT_EQ(mine["leads"][0]["id"], a);
  // A foreign owner in the filter is not an error: list() expects status 200, and the result is
  // just empty.
  EXPECT_EQ(list(pid, "stage=novo&owner=" + std::to_string(stranger))["total"], 0);
  EXPECT_EQ(list(pid, "stage=novo&source=feira")["total"], 2);
  EXPECT_EQ(list(pid, "stage=novo&source=outra")["total"], 0);

  // Clearing the owner.
  ASSERT_EQ(api->post(lead_url(pid, a, "/deal"), R"({"owner_id": null})").status, 200);
  // The same filter found one lead before the null was sent, so the drop to zero shows that null
  // clears the owner.
  EXPECT_EQ(list(pid, "stage=novo&owner=me")["total"], 0);
}

TEST_F(Deals, TheBoardOffersEachSourceOnceAndShowsOnlyComingMeetingsOfItsLeads) {
  long long pid = new_project("Fontes");
  long long other = new_project("Vizinho");
  long long a = lead(pid, "5511930000001", "Ana");
  long long b = lead(pid, "5511930000002", "Bia");
  long long c = lead(other, "5511930000003", "Caio");
  const std::string p = std::to_string(pid);
  // Besides "feira" from lead(), which two leads of this project share, these rows bring two new
  // sources, an empty one and a NULL one. The last two must not become options.
  db().exec("INSERT INTO leads (phone, name, source, project_id) VALUES "
            "('5511930000004', 'D', 'site', " + p + "), ('5511930000005', 'E', '', " + p + "), "
            "('5511930000006', 'F', NULL, " + p + "), ('5511930000007', 'G', 'Balcão', " + p + ")");
  db().exec("INSERT INTO leads (phone, name, source, project_id, opt_out) VALUES ('5511930000008', 'H', 'saiu', " + p + ", 1)");
  db().exec("INSERT INTO leads (phone, name, source, project_id) VALUES ('5511930000009', 'I', 'alheia', " +
            std::to_string(other) + ")");
  // Books a one-hour meeting from 10:00 on the given day; start is only the date, as the time is
  // appended here.
  auto event = [&](long long id, const std::string& start) {
    db().exec("INSERT INTO calendar_events (user_id, company_id, title, start_time, end_time, lead_id) VALUES (1, 1, 'R', '" +
              start + "T10:00', '" + start + "T11:00', " + std::to_string(id) + ")");
  };
  // The dates lie far from today on both sides, so the result does not depend on when the test
  // runs.
  event(a, "2099-05-10");
  event(b, "2001-05-10");  // over long ago
  event(c, "2099-05-11");  // a lead of another project

  auto page = api->c.get("/projects/" + p + "/kanban");
  ASSERT_EQ(page.status, 200);
  // Byte order, each source once, none empty, none of an opted-out lead or another project.
  const size_t from = page.body.find("Todas as origens</option>");
  ASSERT_NE(from, std::string::npos);
  // The cut starts behind the "all sources" option, whose own value must not be counted among the
  // offered ones, and ends with this select so that other dropdowns on the page stay out.
  const std::string select = page.body.substr(from, page.body.find("</select>", from) - from);
  std::vector<std::string> offered;
  // Each round finds the next option, skips the 15 characters of the search text and reads up to
  // the closing quote. Since the position moves forward every time, the loop ends when no option
  // is left.
  for (size_t at = 0; (at = select.find("<option value=\"", at)) != std::string::npos;) {
    at += 15;
    offered.push_back(select.substr(at, select.find('"', at) - at));
  }
  for (const char* s : {"Balcão", "feira", "site"})
    EXPECT_EQ(std::count(offered.begin(), offered.end(), s), 1) << s;
  for (const char* s : {"", "saiu", "alheia"})
    EXPECT_EQ(std::count(offered.begin(), offered.end(), s), 0) << s;
  // A missing source gives the size of the list, which is why the counts are checked first.
  auto pos = [&](const std::string& s) { return std::find(offered.begin(), offered.end(), s) - offered.begin(); };
  // In byte order the capital B (0x42) comes before f (0x66) and s (0x73).
  EXPECT_LT(pos("Balcão"), pos("feira"));
  EXPECT_LT(pos("feira"), pos("site"));

  // Cuts one lead's card out of the page, from its id attribute to the end of its article, so a
  // match in a neighbouring card cannot count. A lead without a card gives an empty string.
  auto card = [&](long long id) {
    const size_t at = page.body.find("data-lead-id=\"" + std::to_string(id) + "\"");
    return at == std::string::npos ? std::string() : page.body.substr(at, page.body.find("</article>", at) - at);
  };
  EXPECT_NE(card(a).find("Reunião 10/05 10:00"), std::string::npos) << card(a);
  EXPECT_EQ(card(b).find("kb-card-meeting"), std::string::npos) << card(b);
  EXPECT_EQ(page.body.find("Reunião 11/05"), std::string::npos);
}

TEST_F(Deals, LastContactAndStoppedLeads) {
  long long pid = new_project("Parados");
  long long fresh = lead(pid, "5511930000001", "Recente");
  long long old = lead(pid, "5511930000002", "Antigo");
  const std::string o = std::to_string(old);
  // Creation is set 20 days back and the stage change 10 days back, so the expected 10 can only
  // come from the stage change.
  db().exec("UPDATE leads SET created_at = datetime('now', '-20 days') WHERE id = " + o);
  db().exec("INSERT INTO pipeline_events (lead_id, from_stage, to_stage, created_at) VALUES (" + o +
            ", 'mql', 'novo', datetime('now', '-10 days'))");
  db().exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at) VALUES (" + o +
            ", 'j', 'dl1', 'oi', '2026-01-02 10:00:00')");
  db().exec("INSERT INTO touches (lead_id, direction, content, sent_at) VALUES (" + o +
            ", 'out', 'olá', '2026-01-05 09:00:00')");

  auto cards = list(pid, "stage=novo")["leads"];
  ASSERT_EQ(cards.size(), 2u);
  // Cards are told apart by id, so this test does not depend on their order.
  for (const auto& card : cards) {
    if (card["id"] == old) {
      // The first 19 characters are the date and time; cutting there keeps the zone offset, which
      // varies by machine, out of the comparison.
      EXPECT_EQ(card["last_contact"].get<std::string>().substr(0, 19), "2026-01-05T09:00:00")
          << "the newest of inbox and touches, in local time with its offset";
      EXPECT_EQ(card["days_in_stage"], 10) << "from the last stage change, not from creation";
      EXPECT_EQ(card["is_stale"], true);
      EXPECT_EQ(card["stale_fmt"], "parado há 10 dias");
      EXPECT_EQ(card["chat_url"], "https://wa.me/5511930000002");
    } else {
      EXPECT_EQ(card["id"], fresh);
      EXPECT_EQ(card["last_contact"], "");
      EXPECT_EQ(card["is_stale"], false);
    }
  }
  auto stale = list(pid, "stage=novo&stale=1");
  EXPECT_EQ(stale["total"], 1);
  // The threshold is the board's own.
  const std::string url = "/api/projects/" + std::to_string(pid) + "/stale-days";
  // 0 and 366 sit just outside the accepted range; text and a missing field are refused as well.
  for (const char* bad : {R"({"days": 0})", R"({"days": 366})", R"({"days": "abc"})", "{}"})
    EXPECT_EQ(api->post(url, bad).status, 400) << bad;
  // At 11 days the lead that has stood for 10 is no longer stale, in the filter and on the card
  // alike.
  ASSERT_EQ(api->post(url, R"({"days": 11})").status, 200);
  EXPECT_EQ(list(pid, "stage=novo&stale=1")["total"], 0);
  EXPECT_EQ(list(pid, "stage=novo")["leads"][0]["is_stale"], false);
}

TEST_F(Deals, NotesKeepAuthorAndTimeNewestFirst) {
  long long pid = new_project("Notas");
  long long a = lead(pid, "5511940000001", "Ana");
  long long other = new_project("Notas outro");
  long long foreign = lead(other, "5511940000002", "Bia");

  EXPECT_EQ(api->post(lead_url(pid, a, "/notes"), R"({"body": "   "})").status, 400);
  auto big = api->post(lead_url(pid, a, "/notes"), json{{"body", std::string(100 * 1024, 'x')}}.dump());
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(body_of(big)["error"], "A nota pode ter no máximo 5000 caracteres.");
  // The count covers the whole table, so neither the blank note nor the 102400-character one left
  // a row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM lead_notes"), 0);

  ASSERT_EQ(api->post(lead_url(pid, a, "/notes"), R"({"body": "Ligou pedindo <b>desconto</b>"})").status, 201);
  auto second = api->post(lead_url(pid, a, "/notes"), R"({"body": "Proposta enviada"})");
  ASSERT_EQ(second.status, 201);
  // The request names no author; the server takes it from the session.
  EXPECT_EQ(body_of(second)["note"]["author_name"], "Administrador");

  auto notes = body_of(api->c.get(lead_url(pid, a, "/notes")))["notes"];
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]["body"], "Proposta enviada");
  EXPECT_EQ(notes[1]["body"], "Ligou pedindo <b>desconto</b>") << "stored as typed";
  EXPECT_FALSE(notes[0]["created_at"].get<std::string>().empty());

  // Notes are reached only through the lead's own project.
  EXPECT_EQ(api->c.get(lead_url(pid, foreign, "/notes")).status, 404);
  EXPECT_EQ(api->post(lead_url(pid, foreign, "/notes"), R"({"body": "x"})").status, 404);
  // The unknown project is refused with 403 before the lead counts, unlike the 404 for a lead that
  // belongs to another project.
  EXPECT_EQ(api->c.get(lead_url(999999, a, "/notes")).status, 403);

  // The drawer: fields, notes and the stage history.
  api->post(lead_url(pid, a, "/move"), R"({"stage": "proposta"})");
  auto d = body_of(api->c.get(lead_url(pid, a)));
  EXPECT_EQ(d["lead"]["name"], "Ana");
  EXPECT_EQ(d["notes"].size(), 2u);
  // lead() writes no history, so the move just made is the only entry, and it also puts the days
  // in stage at 0.
  ASSERT_EQ(d["history"].size(), 1u);
  EXPECT_EQ(d["history"][0]["to_stage"], "proposta");
  EXPECT_EQ(d["lead"]["days_in_stage"], 0);

  // Deleting the lead takes its notes along.
  ASSERT_EQ(api->post(lead_url(pid, a, "/delete"), "").status, 200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM lead_notes"), 0);
}

// Accents and case are folded; a number is found as it is written, with spaces and marks.
TEST_F(Deals, SearchIgnoresAccentsAndCase) {
  long long pid = new_project("Busca");
  lead(pid, "5511950000001", "João Araújo");
  lead(pid, "5511950000002", "MARIA CONCEIÇÃO");
  lead(pid, "5511950000003", "Joana");
  // The three numbers differ only in their last digit, so "(11) 9 5000", reduced to 1195000, finds
  // all of them and "95000 0003" just one. "11 9x" finds none: the letter keeps it from being read
  // as a number, though its digits alone would match each lead. "jo" finds both João and Joana.
  struct Case {
    const char* q;
    long long total;
  } cases[] = {{"joao", 1},      {"ARAUJO", 1},         {"jo", 2},           {"conceicao", 1},
               {"Conceição", 1}, {"950000002", 1},      {"11 95000-0002", 1}, {"(11) 9 5000", 3},
               {"+55 11", 3},    {"95000 0003", 1},     {"zzz", 0},          {"11 9x", 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.q);
    EXPECT_EQ(list(pid, std::string("stage=novo&q=") + url_encode(k.q))["total"], k.total);
  }
}

TEST_F(Deals, AddingFromAScriptAnswersTheCard) {
  long long pid = new_project("Script");
  const std::string url = "/projects/" + std::to_string(pid) + "/leads/add";
  // Posts JSON with the CSRF token as a header and asks for JSON back, the way a script on the
  // page would.
  auto add = [&](const json& body) {
    return api->c.post_json(url, body.dump(), {{"X-CSRFToken", api->c.csrf()}, {"Accept", "application/json"}});
  };
  auto r = add({{"phone", "(11) 96000-0001"}, {"name", "Nova"}, {"initial_stage", "proposta"}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(body_of(r)["lead"]["status"], "proposta");
  EXPECT_EQ(body_of(r)["lead"]["name"], "Nova");
  r = add({{"phone", "123"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body_of(r)["error"], "Telefone inválido.");
  // The same number again: the lead is moved, not doubled.
  r = add({{"phone", "11960000001"}, {"initial_stage", "ganho"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body_of(r)["moved"], true);
  // "(11) 96000-0001" and "11960000001" both come down to the same stored form with 55 in front,
  // which is how the second request finds the first lead.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM leads WHERE phone = '5511960000001'"), 1);
}

}  // namespace

namespace {

// The clone's menu item opens its page inside the layout, with its menu item lit.
TEST_F(Deals, CloneMenuItemOpensItsPageInTheLayout) {
  auto r = api->c.get("/projects/1/clone");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Clone IA"), std::string::npos);
  EXPECT_NE(r.body.find("class=\"sidebar\""), std::string::npos) << "inside the normal layout";
  EXPECT_NE(r.body.find("aria-current=\"page\""), std::string::npos) << "its menu item is lit";
  // An unknown project leads back to the project list; the header is read from the redirect reply
  // itself.
  EXPECT_EQ(api->c.get("/projects/999999/clone").header("Location"), "/projects");
}

// Names with markup are stored as typed and always reach the page escaped.
TEST_F(Deals, MarkupInNamesIsShownEscaped) {
  long long pid = new_project("Marcação");
  const std::string cols = "/api/projects/" + std::to_string(pid) + "/columns";
  api->c.get(cols);
  auto r = api->post(cols, R"({"label": "<img src=x onerror=alert(1)>"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(body_of(r)["label"], "<img src=x onerror=alert(1)>");
  // The name goes straight into the table, so only the page's own escaping stands between it and
  // the markup.
  long long a = lead(pid, "5511980000001", "<script>alert(1)</script>");
  ASSERT_EQ(api->post(lead_url(pid, a, "/notes"), R"({"body": "<b>nota</b>"})").status, 201);
  auto page = api->c.get("/projects/" + std::to_string(pid) + "/kanban");
  EXPECT_EQ(page.body.find("<img src=x"), std::string::npos);
  EXPECT_EQ(page.body.find("<script>alert(1)"), std::string::npos);
  // The escaped forms must be present too; without this a page that left the names out would also
  // pass.
  EXPECT_NE(page.body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(page.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
}

// A column that holds leads is deleted after they move to another column, in one step.
TEST_F(Deals, DeletingAColumnCanMoveItsLeadsFirst) {
  long long pid = new_project("Mover");
  const std::string cols = "/api/projects/" + std::to_string(pid) + "/columns";
  api->c.get(cols);
  const std::string p = std::to_string(pid);
  // Column names repeat across projects, so the id is looked up together with the project.
  const long long sql_col = scalar("SELECT id FROM kanban_columns WHERE name = 'sql' AND project_id = " + p);
  const long long mql_col = scalar("SELECT id FROM kanban_columns WHERE name = 'mql' AND project_id = " + p);
  long long a = lead(pid, "5511970000001", "Ana", "sql");
  lead(pid, "5511970000002", "Bia", "sql");
  EXPECT_EQ(api->send("DELETE", cols + "/" + std::to_string(sql_col)).status, 409) << "without a target: refused";
  // A column cannot take over its own leads: it is treated like a target that does not exist.
  EXPECT_EQ(api->send("DELETE", cols + "/" + std::to_string(sql_col) + "?move_to=" + std::to_string(sql_col)).status, 404);
  EXPECT_EQ(api->send("DELETE", cols + "/" + std::to_string(sql_col) + "?move_to=999999").status, 404);
  // Leads refer to their column by name in status, not by id. After three refused requests both
  // are still in place.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM leads WHERE status = 'sql' AND project_id = " + p), 2);

  auto r = api->send("DELETE", cols + "/" + std::to_string(sql_col) + "?move_to=" + std::to_string(mql_col));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body_of(r)["moved"], 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM leads WHERE status = 'mql' AND project_id = " + p), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM kanban_columns WHERE id = " + std::to_string(sql_col)), 0);
  // The move is recorded like any other stage change, so the lead's history stays complete after
  // the column is gone.
  EXPECT_EQ(text("SELECT from_stage || '>' || to_stage FROM pipeline_events WHERE lead_id = " + std::to_string(a)), "sql>mql");
}

}  // namespace
