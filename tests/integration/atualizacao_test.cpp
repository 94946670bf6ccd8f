// The update notice on the real server against a stand-in version endpoint: a good
// answer is stored and shown on every page until dismissed; a dead, garbled, huge or slow
// endpoint gives no notice, stores nothing and breaks no page.
#include <chrono>
#include <future>
#include <thread>
#include <cctype>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fakes/fake_server.h"
#include "support/suite.h"
#include "support/support.h"

namespace {

// Whether `text` has the shape of `pattern`, where each '0' stands for any digit.
bool has_shape(const std::string& text, const std::string& pattern) {
  // Equal lengths make indexing both strings by `i` valid. "07:45" fits "00:00", but "7:45" is
  // refused here. A literal zero cannot be demanded, since '0' in the pattern accepts any digit.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '0' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

using nlohmann::json;
using ts::Process;

class Atualizacao : public ts::DesktopSuite {
 protected:
  void SetUp() override {
    DesktopSuite::SetUp();
    db().exec("DELETE FROM app_settings WHERE key LIKE 'versao_%'");
    point_at(fake.base_url() + "/api/versao");
    fake.reset();
    api = std::make_unique<ts::Api>(proc->base(), "/configuracoes");
  }
  // The address is pasted between SQL quotes, so it must not contain a single quote.
  static void point_at(const std::string& url) {
    db().exec("INSERT INTO app_settings (key, value) VALUES ('atualizacao_url', '" + url +
              "') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  }
  // Gives the version rows as "key=value" lines in key order, so two snapshots can be compared as
  // plain strings.
  static std::string stored() {
    auto d = db();
    SQLite::Statement q(d, "SELECT key || '=' || value FROM app_settings WHERE key LIKE 'versao_%' ORDER BY key");
    std::string out;
    while (q.executeStep()) out += q.getColumn(0).getString() + "\n";
    return out;
  }
  // A failed check is also expected to answer 200, with `ok` false in the body, so callers look at
  // `ok` and not at the status.
  json check() {
    auto r = api->post("/api/versao/verificar", "{}");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Loads the settings page, /configuracoes, not the site's root.
  std::string home_page() {
    auto r = api->c.get("/configuracoes");
    EXPECT_EQ(r.status, 200);
    return r.body;
  }
  static bool has_banner(const std::string& html) { return html.find("data-update-banner") != std::string::npos; }

  fakes::FakeServer fake;
  std::unique_ptr<ts::Api> api;
};

TEST_F(Atualizacao, NewerVersionIsStoredShownAndDismissed) {
  // Longer than what is kept: 1000 characters go in and 400 must come back. The version is padded
  // with spaces to show that it is trimmed.
  const std::string notes(1000, 'n');
  fake.reply("GET", "/api/versao",
             fakes::json(json{{"versao", " 1.2.0 "}, {"url", "https://exemplo.com/baixar"}, {"notas", notes}}.dump()));
  json r = check();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["versao"], "1.2.0");
  EXPECT_EQ(r["atual"], "1.1.0");
  EXPECT_EQ(r["nova"], true);
  EXPECT_EQ(r["notas"].get<std::string>().size(), 400u);
  EXPECT_FALSE(r["verificada"].get<std::string>().empty());
  auto got = fake.requests("GET", "/api/versao");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("User-Agent"), "Brenvo/1.1.0");
  EXPECT_EQ(got[0].header("Accept"), "application/json");

  // `text` takes an SQL query here; it is not fakes::text, which builds a reply.
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'versao_disponivel'"), "1.2.0");
  EXPECT_EQ(text("SELECT length(value) FROM app_settings WHERE key = 'versao_notas'"), "400");
  EXPECT_TRUE(has_shape(text("SELECT value FROM app_settings WHERE key = 'versao_verificada'"),
                        "0000-00-00T00:00:00+00:00"))
      << "UTC time, ISO 8601";

  std::string html = home_page();
  ASSERT_TRUE(has_banner(html));
  EXPECT_NE(html.find("href=\"https://exemplo.com/baixar\""), std::string::npos);
  EXPECT_TRUE(has_banner(api->c.get("/privacy").body)) << "every desktop page";
  // The log still holds the one request of check(), so the two page loads above added none.
  EXPECT_FALSE(fake.count() > 1) << "pages read what is stored, never the network";

  // Dismissal applies to the named version: 1.2.0 loses its banner, and 1.3.0 below gets one
  // again.
  auto d = api->post("/api/versao/dispensar", R"({"versao":"1.2.0"})");
  EXPECT_EQ(d.body, R"({"ok":true})");
  EXPECT_FALSE(has_banner(home_page()));
  EXPECT_NE(home_page().find("nova</span>"), std::string::npos) << "the settings page still shows it as new";

  // This answer has no address, so the one stored with 1.2.0 must be emptied; otherwise the new
  // notice would link to the old download.
  fake.reply("GET", "/api/versao", fakes::json(R"({"versao":"1.3.0"})"));
  EXPECT_EQ(check()["versao"], "1.3.0");
  html = home_page();
  EXPECT_TRUE(has_banner(html)) << "a later version brings the notice back";
  EXPECT_EQ(html.find("update-link"), std::string::npos) << "no address, no link";
  EXPECT_EQ(html.find("update-url"), std::string::npos) << "no address, no text either";
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'versao_url'"), "") << "absent url stored empty";
}

TEST_F(Atualizacao, AddressThatIsNotHttpIsNeverALink) {
  // The raw string needs the delimiter `j` because the JSON itself contains `)"`, which would end
  // a plain one.
  fake.reply("GET", "/api/versao", fakes::json(R"j({"versao":"9.0.0","url":"javascript:alert(document.cookie)"})j"));
  ASSERT_EQ(check()["ok"], true);
  std::string html = home_page();
  ASSERT_TRUE(has_banner(html));
  EXPECT_EQ(html.find("href=\"javascript:"), std::string::npos);
  // Finding the address as text shows that it did reach the page, so the missing link above is not
  // just a missing address.
  EXPECT_NE(html.find("javascript:alert(document.cookie)"), std::string::npos) << "shown as plain text";
}

TEST_F(Atualizacao, BrokenEndpointsStoreNothingAndShowNothing) {
  // One good answer first: a failure must leave it in force, not erase it.
  fake.reply("GET", "/api/versao", fakes::json(R"({"versao":"1.0.0"})"));
  // 1.0.0 is older than the running 1.1.0, so it is stored without raising a banner. Any banner in
  // the loop below would therefore come from a bad answer that was accepted.
  ASSERT_EQ(check()["ok"], true);
  const std::string before = stored();

  struct Case {
    const char* what;
    fakes::Reply reply;
  };
  // Several cases carry a well-formed 5.0.0, so that the status, the outer list or the size alone
  // must cause the refusal.
  const Case cases[] = {
      {"HTML page", fakes::text("<html><body>Manutenção</body></html>", 200, "text/html")},
      {"server error", fakes::json(R"({"versao":"5.0.0"})", 500)},
      {"not found", fakes::json(R"({"versao":"5.0.0"})", 404)},
      {"no versao", fakes::json(R"({"url":"https://x"})")},
      {"empty versao", fakes::json(R"({"versao":"   "})")},
      {"a list", fakes::json(R"(["5.0.0"])")},
      {"10 MB", fakes::json(R"({"versao":"5.0.0","notas":")" + std::string(10 * 1024 * 1024, 'x') + "\"}")},
  };
  for (const auto& c : cases) {
    fake.reply("GET", "/api/versao", c.reply);
    json r = check();
    EXPECT_EQ(r, (json{{"ok", false}, {"erro", "Não foi possível falar com o servidor. Verifique a conexão com a internet."}}))
        << c.what;
    // The snapshot includes versao_verificada, so a failed check must not move the time of the
    // last good one either.
    EXPECT_EQ(stored(), before) << c.what;
    EXPECT_FALSE(has_banner(home_page())) << c.what;
  }

  point_at("http://127.0.0.1:9/api/versao");  // nobody listens there
  EXPECT_EQ(check()["ok"], false);
  EXPECT_EQ(stored(), before);
}

TEST_F(Atualizacao, SlowEndpointHoldsNoPage) {
  fakes::Reply slow = fakes::json(R"({"versao":"7.0.0"})");
  // Longer than the 12-second time-out, so the check has to give up by itself. The rest of the
  // delay is cut short when the fixture destroys `fake`.
  slow.delay = std::chrono::seconds(30);
  fake.reply("GET", "/api/versao", slow);
  // The blocked check gets a client of its own because `api` is used on this thread meanwhile.
  // Should an assertion leave the test early, the future's destructor still waits for the task, so
  // its reference to the fixture stays valid.
  auto pending = std::async(std::launch::async, [&] {
    ts::Api other(proc->base(), "/configuracoes");
    return other.post("/api/versao/verificar", "{}");
  });
  // The request is logged before its delay begins, so from here on the check is known to be in
  // progress.
  ASSERT_TRUE(fake.wait_for("GET", "/api/versao", 1));
  // While the check waits on the endpoint, pages still answer.
  auto page = api->c.get("/configuracoes");
  EXPECT_EQ(page.status, 200);
  EXPECT_FALSE(has_banner(page.body));
  auto r = pending.get();  // ends at the 12-second time-out
  EXPECT_EQ(json::parse(r.body)["ok"], false);
  // SetUp removed the version rows, so an empty snapshot means the timed-out check wrote none.
  EXPECT_EQ(stored(), "");
}

TEST_F(Atualizacao, DismissRefusesWhatIsNotAVersion) {
  EXPECT_EQ(api->post("/api/versao/dispensar", R"({"versao":")" + std::string(65, '1') + "\"}").status, 400);
  // A body without `versao` is answered as a success, yet leaves no dismissed version behind.
  EXPECT_EQ(api->post("/api/versao/dispensar", "{}").body, R"({"ok":true})");
  EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'versao_dispensada'"), "");
}

TEST(AtualizacaoService, BackgroundCheckRunsOnItsOwn) {
  fakes::FakeServer site;
  site.reply("GET", "/api/versao", fakes::json(R"({"versao":"2.0.0","url":"https://exemplo.com"})"));
  ts::TempDir home;
  // Scale 25: the first check comes after one second instead of 25.
  Process p(Process::Mode::desktop, home.path, {{"BRENVO_SITE_URL", site.base_url()}, {"BRENVO_TIMER_SCALE", "25"}});
  ASSERT_TRUE(p.up()) << p.err();
  ASSERT_TRUE(site.wait_for("GET", "/api/versao", 1, std::chrono::seconds(15)));
  ts::Client c(p.base());
  std::string html;
  for (int i = 0; i < 50 && html.find("data-update-banner") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    html = c.get("/configuracoes").body;
  }
  EXPECT_NE(html.find("data-update-banner"), std::string::npos);
  EXPECT_EQ(p.out().find("[atualizacao] não iniciada"), std::string::npos) << p.out();
}

TEST(AtualizacaoServer, PublishesTheVersionFromItsEnvironment) {
  ts::TempDir home;
  Process p(Process::Mode::server, home.path,
            {{"VERSAO_ATUAL", "1.4.0"}, {"VERSAO_URL", "https://exemplo.com/1.4"}, {"VERSAO_NOTAS", "Correções"}});
  ASSERT_TRUE(p.up()) << p.err();
  ts::Client c(p.base());
  auto r = c.get("/api/versao");
  EXPECT_EQ(json::parse(r.body), (json{{"versao", "1.4.0"}, {"url", "https://exemplo.com/1.4"}, {"notas", "Correções"}}));
  // The token is fetched and sent so that the 401 comes from the missing login and not from a
  // missing token.
  EXPECT_EQ(c.fetch_csrf("/login").empty(), false);
  EXPECT_EQ(c.post_json("/api/versao/verificar", "{}", {{"X-CSRFToken", c.csrf()}}).status, 401);

  ts::TempDir bare;
  Process q(Process::Mode::server, bare.path);
  ASSERT_TRUE(q.up());
  // A missing key would read as null, which differs from "", so `versao` must be present even when
  // nothing is configured.
  EXPECT_EQ(json::parse(ts::Client(q.base()).get("/api/versao").body)["versao"], "");
}

}  // namespace
