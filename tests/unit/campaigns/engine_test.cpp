// The campaign engine's step against a real store and a stand-in gateway, on a clock the
// tests move: pace (window, start, interval, daily ceiling), sends, failures, opt-outs,
// automatic pause and what a restart finds.
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "campaigns/campanhas.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "store/campaigns.h"
#include "store/db.h"
#include "unit/whatsapp/fixture.h"

namespace {

using nlohmann::json;

// Adds a movable clock and campaign helpers to the channel fixture, which brings the store and the
// gateway gw. Tests create a campaign, move the clock with at or later, run a step and read the
// outcome from the campaign's columns and from the requests gw recorded.
class EngineTest : public wa_test::ChannelTest {
 protected:
  void SetUp() override {
    ChannelTest::SetUp();
    // The campaigns made by the helper below belong to project 1, so its row comes first.
    exec("INSERT INTO crm_projects (id, name, company_id) VALUES (1, 'P', 1)");
    // Nine in the morning lies inside the default sending window of 08:00 to 18:00, so a new
    // campaign can send at once.
    at("2027-01-04T09:00:00");
  }
  void TearDown() override {
    // The clock lambda captures this fixture, so it is removed before anything of the fixture goes
    // away.
    core::set_clock_for_tests({});
    ChannelTest::TearDown();
  }

  // Moves the clock to a local time.
  void at(const std::string& iso) {
    // An ASSERT in a helper returns from the helper alone: with an unreadable time the test goes
    // on with the previous clock, already marked as failed.
    auto t = campanhas::_ler_hora_local(iso);
    ASSERT_TRUE(t) << iso;
    m_now = core::Clock::from_time_t(*t);
    // The lambda loads m_now at each call, so later() has to change just the value and need not
    // install the clock again.
    core::set_clock_for_tests([this] { return m_now.load(); });
  }
  void later(int seconds) {
    m_now = m_now.load() + std::chrono::seconds(seconds);
  }

  // A campaign of `n` numbers 55119000000NN created on the clock's day, with short fixed
  // waits so that every other minute is past the interval.
  long long campaign(int n, blasts::NewCampaign c = {}, const std::string& sql_set = "") {
    // Numbering from 100 keeps the suffix at three digits for up to 900 numbers, so each phone has
    // 13 digits. The first is 5511900000100, the second 5511900000101, and tests rely on this
    // order.
    std::vector<std::string> phones;
    for (int i = 0; i < n; ++i) phones.push_back("5511900000" + std::to_string(100 + i));
    c.project_id = 1;
    if (c.instance.empty()) c.instance = "vendas";
    if (c.message.empty()) c.message = "Oi";
    // Equal bounds take the randomness out of the wait: it is 30 s, whatever the caller put in the
    // delays.
    c.delay_min = c.delay_max = 30;
    const long long id = blasts::create(c, phones);
    // created_at is overwritten with the test clock in UTC, because the days left of a campaign
    // are counted from it. Leaving it to the real date would make the daily ceilings depend on the
    // day the tests run.
    std::time_t t = core::Clock::to_time_t(m_now.load());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char utc[32];
    std::strftime(utc, sizeof utc, "%Y-%m-%d %H:%M:%S", &tm);
    // sql_set goes into the same UPDATE, so it can set columns after creation, including values
    // such as '18h' that are no valid time.
    exec("UPDATE blast_campaigns SET created_at = '" + std::string(utc) + "'" + (sql_set.empty() ? "" : ", " + sql_set) +
         " WHERE id = " + std::to_string(id));
    return id;
  }
  // Steps a minute apart until a step sends nothing; answers the attempts made.
  long long day_of_steps(long long cid, int max_steps = 1000) {
    // Before step i the campaign has made i attempts, so a total still equal to before + i after
    // the step means that it sent nothing. With a ceiling of 25, steps 0 to 24 each add one and
    // step 25 ends the loop. This relies on one attempt per campaign and step; a step that added
    // two would not match.
    const long long before = attempts(cid);
    for (int i = 0; i < max_steps; ++i) {
      // A minute is past the fixed 30 s wait, so the interval does not stop a step; the window,
      // the ceiling or the end of the list does.
      later(60);
      campanhas::passo();
      if (attempts(cid) == before + i) break;
    }
    return attempts(cid) - before;
  }
  long long attempts(long long cid) {
    // Failures are included because a failed attempt uses up the day's ceiling as a sent message
    // does.
    return count("SELECT sent + failed FROM blast_campaigns WHERE id = " + std::to_string(cid));
  }
  std::string col(long long cid, const std::string& c) {
    return scalar("SELECT " + c + " FROM blast_campaigns WHERE id = " + std::to_string(cid));
  }

  // Polls the condition for up to 20 s.
  template <typename F>
  static bool eventually(F&& ok) {
    // 1000 polls of 20 ms make the 20 s, in real time and not on the test clock. The condition is
    // tried once more after the last sleep.
    for (int i = 0; i < 1000; ++i) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ok();
  }

  // Atomic because rodada() returns while sends are still running, so the engine may read the
  // clock while the test moves it.
  std::atomic<core::Clock::time_point> m_now{};
};

// Without a fixed ceiling the day's share is what is left divided by the days left: 100 over 4
// gives 25. With 10 sent on a short first day, 90 over 3 days gives 30. With 2 days and 3 sent,
// the last day takes the other 97.
TEST_F(EngineTest, DailyCeilingSpreadsTheListOverItsDays) {
  struct Case {
    const char* name;
    long long dias, limite;
    int first_day_steps;  // steps allowed on the first day (a campaign created late)
    // The closing 0 is a day on which the list is already exhausted; a step of that day marks the
    // campaign done.
    std::vector<long long> per_day;
  } cases[] = {
      {"100 over 4 days", 4, 0, 1000, {25, 25, 25, 25, 0}},
      {"fixed ceiling 30", 4, 30, 1000, {30, 30, 30, 10, 0}},
      {"created late: the rest spread over the days left", 4, 0, 10, {10, 30, 30, 30, 0}},
      {"after its days the ceiling is all that is left", 2, 0, 3, {3, 97, 0}},
  };
  // Cases start a week apart, on the 4th, 11th, 18th and 25th. The longest covers five days, so
  // the days of two cases do not overlap and all stay within January.
  int day0 = 4;
  for (const auto& c : cases) {
    at("2027-01-" + std::to_string(day0) + "T08:00:00");
    blasts::NewCampaign nc;
    nc.dias = c.dias;
    nc.limite_diario = c.limite;
    const long long id = campaign(100, nc);
    for (size_t d = 0; d < c.per_day.size(); ++d) {
      char day[40];
      std::snprintf(day, sizeof day, "2027-01-%02dT08:00:00", day0 + static_cast<int>(d));
      at(day);
      // The step limit on the first day stands for a campaign that got little time that day; later
      // days run until the ceiling or the list ends.
      EXPECT_EQ(day_of_steps(id, d == 0 ? c.first_day_steps : 1000), c.per_day[d]) << c.name << ", day " << d + 1;
    }
    EXPECT_EQ(col(id, "status"), "done") << c.name;
    // Taken out of play even if the check above failed, so that it cannot send during the next
    // case.
    exec("UPDATE blast_campaigns SET status = 'canceled' WHERE id = " + std::to_string(id));
    day0 += 7;
  }
  // Four cases of 100 numbers give 400 requests; a number sent twice or skipped would change the
  // total.
  EXPECT_EQ(gw.requests("POST", "/message/sendText/vendas").size(), 400u) << "every number once";
}

TEST_F(EngineTest, FailedAttemptsCountAgainstTheCeilingAndStartAnInterval) {
  // Every other number has no WhatsApp account.
  gw.on("POST", "/chat/whatsappNumbers/*", [](const fakes::Recorded& r) {
    // The answer depends on the last digit: 5511900000100 exists, 5511900000101 does not, and so
    // on alternately through the list.
    auto digits = json::parse(r.body)["numbers"][0].get<std::string>();
    const bool exists = (digits.back() - '0') % 2 == 0;
    return fakes::json(std::string(R"([{"exists":)") + (exists ? "true" : "false") + R"(,"jid":")" + digits +
                       R"(@s.whatsapp.net"}])");
  });
  blasts::NewCampaign nc;
  nc.dias = 4;
  const long long id = campaign(40, nc);
  // 40 numbers over 4 days allow 10 attempts, of which 5 are sent and 5 fail. If failures were
  // free, the day would have gone on to 10 sent messages.
  EXPECT_EQ(day_of_steps(id), 10);
  EXPECT_EQ(col(id, "sent") + "/" + col(id, "failed") + "/" + col(id, "enviados_hoje"), "5/5/10");
  EXPECT_EQ(scalar("SELECT error FROM blast_logs WHERE campaign_id = " + std::to_string(id) +
                   " AND status = 'failed' LIMIT 1"),
            "Este numero nao tem conta no WhatsApp.");
  // A successful send resets the count of failures in a row, so with alternating results it stays
  // below the five that pause a campaign.
  EXPECT_EQ(col(id, "status"), "running") << "failures of numbers one apart never pause it";
}

// Both ends of the window count as inside, to the second: 18:00:00 sends and 18:00:01 does not. An
// unreadable end lifts the window, an empty one falls back to the default, and a start moment
// equal to the clock is already reached.
TEST_F(EngineTest, WindowAndStartMoment) {
  struct Case {
    const char* name;
    std::string now;
    std::string set;  // columns for the campaign
    int sends;
  } cases[] = {
      {"a minute before the window", "2027-01-04T07:59:00", "", 0},
      {"the window's first second", "2027-01-04T08:00:00", "", 1},
      {"the window's last second", "2027-01-04T18:00:00", "", 1},
      {"one second after the window", "2027-01-04T18:00:01", "", 0},
      {"end that is no time: any hour", "2027-01-04T03:00:00", "hora_fim = '18h'", 1},
      {"end before start: never", "2027-01-04T12:00:00", "hora_inicio = '18:00', hora_fim = '08:00'", 0},
      {"empty ends: 08:00 to 18:00", "2027-01-04T19:00:00", "hora_inicio = '', hora_fim = ''", 0},
      {"starts later today", "2027-01-04T10:00:00", "inicia_em = '2027-01-04T10:00:01'", 0},
      {"starts this very second", "2027-01-04T10:00:00", "inicia_em = '2027-01-04T10:00:00'", 1},
      {"start without seconds", "2027-01-04T10:00:00", "inicia_em = '2027-01-04T09:59'", 1},
  };
  for (const auto& c : cases) {
    at(c.now);
    // One number is enough, since the step's return value tells whether the campaign was allowed
    // to send.
    const long long id = campaign(1, {}, c.set);
    EXPECT_EQ(campanhas::passo(), c.sends) << c.name;
    // Campaigns that were held back still have their number pending and would send in a later row,
    // spoiling its count.
    exec("UPDATE blast_campaigns SET status = 'canceled' WHERE id = " + std::to_string(id));
  }
  // A campaign that starts tomorrow is not touched at all today.
  at("2027-01-04T10:00:00");
  const long long id = campaign(1, {}, "inicia_em = '2027-01-05T08:00'");
  EXPECT_EQ(campanhas::passo(), 0);
  // The day's counter is still unset, which shows that the step left the campaign alone instead of
  // opening a day with zero sends.
  EXPECT_EQ(col(id, "dia_contagem"), "<null>");
}

TEST_F(EngineTest, OneAttemptPerCampaignPerStepAndTheIntervalBetween) {
  // Campaigns a and b share a number and c uses another. All three send in one step, so the limit
  // of one attempt is per campaign and not per number.
  const long long a = campaign(3);
  const long long b = campaign(3);
  blasts::NewCampaign other;
  other.instance = "suporte";
  const long long c = campaign(3, other);
  EXPECT_EQ(campanhas::passo(), 3) << "one each";
  // The last attempt is stored as local time from the test clock, in the form that the interval
  // check reads back.
  for (long long id : {a, b, c}) EXPECT_EQ(col(id, "sent") + "/" + col(id, "ultimo_envio"), "1/2027-01-04T09:00:00");
  later(29);
  EXPECT_EQ(campanhas::passo(), 0) << "29 s after the last attempt, the wait of 30 s has not passed";
  // Exactly 30 s after the attempt the wait counts as over.
  later(1);
  EXPECT_EQ(campanhas::passo(), 3);
  // The order of sending is the order of the list.
  auto sent = gw.requests("POST", "/message/sendText/vendas");
  // Two campaigns on this number times two rounds. Both lists start with the same phone, so
  // whichever campaign goes first, entries 0 and 1 hold the first number and entries 2 and 3 the
  // second.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(body(sent[0])["number"], "5511900000100@s.whatsapp.net");
  EXPECT_EQ(body(sent[2])["number"], "5511900000101@s.whatsapp.net");
}

TEST_F(EngineTest, IntervalDrawsStayWithinTheirBounds) {
  std::set<long long> seen;
  // Without bounds the draw runs from 20 to 45 inclusive, 26 values. With 3000 even draws, the
  // chance of missing one of them is negligible.
  for (int i = 0; i < 3000; ++i) seen.insert(campanhas::_sorteio({}, {}));
  EXPECT_EQ(*seen.begin(), 20);
  EXPECT_EQ(*seen.rbegin(), 45);
  EXPECT_EQ(seen.size(), 26u);
  EXPECT_EQ(campanhas::_sorteio(30, 10), 30) << "an upper bound below the lower one is raised to it";
  const std::time_t t = *campanhas::_ler_hora_local("2027-01-04T10:00:30");
  // An empty or unreadable last attempt counts as waited, so a bad value in that column cannot
  // hold a campaign for good.
  EXPECT_TRUE(campanhas::_esperou_intervalo("", 45, t));
  EXPECT_TRUE(campanhas::_esperou_intervalo("ontem", 45, t));
  // The bound is inclusive: 30 s since the attempt pass, 29 s do not.
  EXPECT_TRUE(campanhas::_esperou_intervalo("2027-01-04T10:00:00", 30, t));
  EXPECT_FALSE(campanhas::_esperou_intervalo("2027-01-04T10:00:01", 30, t));
}

// Today is 2027-01-06 in the table. Created on the 4th with 4 days, two have gone and 2 are left;
// a start on the 5th counts instead of the creation and leaves 3. The result stays between 1 and
// the full number of days, so a future or unreadable creation gives 4 and an expired campaign
// gives 1.
TEST_F(EngineTest, DaysLeftAndWarmUp) {
  struct Days {
    long long dias;
    const char* inicia_em;
    const char* created_at;
    long long want;
  } days[] = {
      {4, "", "2027-01-06 11:00:00", 4},           {4, "", "2027-01-04 11:00:00", 2},
      {4, "2027-01-05T08:00", "2027-01-01 00:00:00", 3}, {0, "", "2027-01-04 11:00:00", 1},
      {4, "", "2027-01-20 00:00:00", 4},           {4, "", "quando", 4},
      {2, "", "2026-12-01 10:00:00", 1},
  };
  for (const auto& d : days)
    EXPECT_EQ(campanhas::_dias_restantes(d.dias, d.inicia_em, d.created_at, "2027-01-06"), d.want)
        << d.dias << " " << d.inicia_em << " " << d.created_at;
  // A warm-up climbs from 20 to the chosen ceiling over its days.
  EXPECT_EQ(campanhas::_teto_aquecimento(100, 4, 0), 20);
  // Halfway through: 20 + (100 - 20) * 2 / 4 = 60.
  EXPECT_EQ(campanhas::_teto_aquecimento(100, 4, 2), 60);
  EXPECT_EQ(campanhas::_teto_aquecimento(100, 4, 4), 100);
  // A chosen ceiling below 20 is not raised to the starting value.
  EXPECT_EQ(campanhas::_teto_aquecimento(15, 4, 0), 15);
  // Zero warm-up days mean the full ceiling at once, with no division by the days.
  EXPECT_EQ(campanhas::_teto_aquecimento(100, 0, 0), 100);
  blasts::NewCampaign nc;
  nc.limite_diario = 50;
  nc.aquecimento_dias = 3;
  const long long id = campaign(200, nc);
  // The ceiling of 50 does not apply yet: day 0 of the climb allows 20, although 200 numbers are
  // waiting.
  EXPECT_EQ(day_of_steps(id), 20) << "first day of the warm-up";
}

TEST_F(EngineTest, MediaGoesWithItsCaption) {
  // The stream written below is a temporary that closes at the end of its statement, so the bytes
  // are on disk before the step reads the file.
  const std::string folder = campanhas::pasta_midia();
  { std::ofstream(folder + "/abc.png", std::ios::binary) << "PNGDATA"; }
  blasts::NewCampaign file;
  file.media_tipo = "image";
  file.media_arquivo = "abc.png";
  file.message = "Olá {{first_name}}";
  // This phone is the first that campaign() generates, so the placeholder finds the lead's first
  // name.
  db::upsert_lead("5511900000100", {{"name", "Ana"}, {"first_name", "Ana"}});
  campaign(1, file);
  blasts::NewCampaign link;
  // A second number keeps the two media requests under separate gateway paths, so each can be
  // checked alone.
  link.instance = "suporte";
  link.media_tipo = "document";
  link.media_url = "https://exemplo.com.br/tabela.pdf";
  link.legenda = "Tabela";
  campaign(1, link);
  EXPECT_EQ(campanhas::passo(), 2);
  auto a = gw.requests("POST", "/message/sendMedia/vendas");
  ASSERT_EQ(a.size(), 1u);
  // A stored file travels as base64 in the request, while a link is passed on as the URL itself.
  EXPECT_EQ(body(a[0])["media"], core::base64_encode("PNGDATA"));
  EXPECT_EQ(body(a[0])["caption"], "Olá Ana") << "the message, placeholders filled, is the caption";
  EXPECT_EQ(body(a[0])["mediatype"], "image");
  auto b = gw.requests("POST", "/message/sendMedia/suporte");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(body(b[0])["media"], "https://exemplo.com.br/tabela.pdf");
  // campaign() filled the empty message with "Oi", so this shows that an explicit caption wins
  // over the message.
  EXPECT_EQ(body(b[0])["caption"], "Tabela");
}

TEST_F(EngineTest, ChannelFailuresAreRecordedCutAndPauseAfterFiveInARow) {
  // The body is far longer than what the log keeps, which lets the cut be measured.
  gw.reply("POST", "/message/sendText/*", fakes::json(std::string(1000, 'x'), 503));
  const long long id = campaign(10);
  // The minute between steps rules out the interval as the reason for a missing attempt: the sixth
  // step sends nothing because of the pause.
  for (int i = 0; i < 6; ++i) {
    campanhas::passo();
    later(60);
  }
  EXPECT_EQ(col(id, "failed"), "5") << "the sixth step finds it paused";
  EXPECT_EQ(col(id, "status"), "paused");
  const std::string err = scalar("SELECT error FROM blast_logs WHERE campaign_id = " + std::to_string(id) + " LIMIT 1");
  // The cut covers the whole text: "HTTP 503 " takes 9 characters and 391 of the 1000 x remain.
  EXPECT_EQ(err.size(), 400u);
  EXPECT_EQ(err.substr(0, 10), "HTTP 503 x");
  EXPECT_EQ(col(id, "motivo_pausa").rfind("Pausada sozinha depois de 5 falhas seguidas. Último motivo: HTTP 503", 0), 0u);
  gw.reply("POST", "/message/sendText/*", fakes::json("{}"));
  // Resuming clears the stored reason, and the next success sets the count of failures in a row
  // back to zero.
  ASSERT_TRUE(campanhas::mudar_status(id, "running"));
  EXPECT_EQ(col(id, "motivo_pausa"), "<null>");
  EXPECT_EQ(campanhas::passo(), 1);
  EXPECT_EQ(col(id, "sent") + "/" + col(id, "falhas_seguidas"), "1/0");
}

TEST_F(EngineTest, OptedOutNumbersAreSkippedInEitherSpelling) {
  // The lead is stored without the ninth digit; the campaign has it with.
  db::upsert_lead("551100000100", {{"name", "Sai"}, {"opt_out", 1}});
  const long long id = campaign(2);
  // The step does not end at the skipped number: it goes on to the next in the list and sends to
  // that one.
  EXPECT_EQ(campanhas::passo(), 1);
  EXPECT_EQ(scalar("SELECT status || '|' || error FROM blast_logs WHERE phone = '5511900000100'"),
            std::string("failed|") + campanhas::k_opt_out);
  auto sent = gw.requests("POST", "/message/sendText/vendas");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(body(sent[0])["number"], "5511900000101@s.whatsapp.net");
  for (const auto& r : gw.requests("POST", "/chat/whatsappNumbers/vendas"))
    EXPECT_EQ(r.body.find("5511900000100"), std::string::npos) << "the opted-out number is not even looked up";
  // The skip raises failed without using the day's ceiling, so enviados_hoje holds just the one
  // real send.
  EXPECT_EQ(col(id, "enviados_hoje") + "/" + col(id, "failed"), "1/1") << "the skip is no attempt";
}

TEST_F(EngineTest, DoneInsideTheWindowAndStatusChanges) {
  const long long id = campaign(1);
  EXPECT_EQ(campanhas::passo(), 1);
  // Sending the last number does not finish the campaign; a later step that finds nothing pending
  // does, and it must fall inside the window.
  EXPECT_EQ(col(id, "status"), "running");
  at("2027-01-04T19:00:00");
  campanhas::passo();
  EXPECT_EQ(col(id, "status"), "running") << "outside the window";
  at("2027-01-05T08:00:00");
  campanhas::passo();
  EXPECT_EQ(col(id, "status"), "done");
  EXPECT_NE(col(id, "finished_at"), "<null>");
  // The two refusals differ: "done" is a real status that cannot be set through this call,
  // "pendente" is no status at all. Neither changes the row.
  EXPECT_FALSE(campanhas::mudar_status(id, "done"));
  EXPECT_FALSE(campanhas::mudar_status(id, "pendente"));
  EXPECT_EQ(col(id, "status"), "done");
  EXPECT_TRUE(campanhas::mudar_status(id, "running")) << "the current status is not consulted";
  EXPECT_EQ(campanhas::resumo(id)["restantes"], 0);
  // An unknown id gives an empty object, not an error.
  EXPECT_EQ(campanhas::resumo(999), json::object());
}

TEST_F(EngineTest, ARowInterruptedBySendingIsExplainedOnRestart) {
  const long long id = campaign(3);
  // Puts the first row in the state that a process stopped in the middle of a send leaves behind.
  exec("UPDATE blast_logs SET status = 'sending' WHERE id = (SELECT MIN(id) FROM blast_logs)");
  ::testing::internal::CaptureStdout();
  // The start-up migration turns such rows into failures with an explanation; its output is
  // captured to keep it out of the test log.
  campanhas::migrar();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(scalar("SELECT status || '|' || error FROM blast_logs ORDER BY id LIMIT 1"),
            std::string("failed|") + campanhas::k_interrompido);
  EXPECT_EQ(col(id, "failed"), "1");
  // The interrupted row is not tried again: the next send goes to the second number.
  EXPECT_EQ(campanhas::passo(), 1);
  EXPECT_EQ(body(gw.requests("POST", "/message/sendText/vendas")[0])["number"], "5511900000101@s.whatsapp.net");
}

TEST_F(EngineTest, AHungNumberHoldsOnlyItsOwnCampaigns) {
  fakes::Reply slow = fakes::json("{}");
  // The delay is real time, long enough for the rounds below to run while this send still hangs.
  slow.delay = std::chrono::seconds(5);
  gw.reply("POST", "/message/sendText/lento", slow);
  blasts::NewCampaign hung;
  hung.instance = "lento";
  const long long h = campaign(5, hung);
  const long long ok = campaign(5);
  // rodada() starts the sends without waiting for them. The wait on the next line makes sure that
  // the slow request has reached the gateway before the clock moves.
  campanhas::rodada();
  ASSERT_TRUE(gw.wait_for("POST", "/message/sendText/lento", 1));
  // Rounds that do not wait: the other number keeps its pace meanwhile.
  for (int i = 0; i < 200 && count("SELECT sent FROM blast_campaigns WHERE id = " + std::to_string(ok)) < 3; ++i) {
    // The clock jumps past the interval while the short real sleep lets a send finish. 200 rounds
    // take about 2 s of sleeping, less than the 5 s delay, and 200 minutes from 09:00 end at
    // 12:20, still inside the window.
    later(60);
    campanhas::rodada();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(count("SELECT sent FROM blast_campaigns WHERE id = " + std::to_string(ok)), 3);
  // A row leaves 'pending' when its send begins, so a second attempt would show here even before
  // it was answered.
  EXPECT_EQ(count("SELECT COUNT(*) FROM blast_logs WHERE campaign_id = " + std::to_string(h) + " AND status <> 'pending'"),
            1)
      << "no second attempt while the first hangs";
  // The hung send ends before the store goes away.
  EXPECT_TRUE(eventually([&] { return col(h, "sent") == "1"; }));
}

}  // namespace
