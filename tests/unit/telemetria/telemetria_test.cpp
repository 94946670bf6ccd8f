// The snapshot sender against a stand-in central server, with a real database file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/settings.h"
#include "fakes/fake_server.h"
#include "telemetria/telemetria.h"
#include "unit/web/settings_fixture.h"

namespace {

using nlohmann::json;

// Sends lead figures to a central panel and checks what comes of it. The fixture tests save
// settings through crm_app::save_settings, call the sender, and then compare its result, the
// requests the fake server kept and the rows left in app_settings. The sender takes its address,
// token and customer code from those stored settings, so they must be saved before the call. The
// address test stands apart and needs neither server nor database.
class Sender : public store_test::SettingsStoreTest {
 protected:
  // Reads the stored row itself rather than asking crm_app for the setting. The key goes into the
  // SQL text as it is, so it must hold no single quote.
  std::string setting(const std::string& key) {
    return scalar("SELECT value FROM app_settings WHERE key = '" + key + "'");
  }
};

TEST(SenderAddress, BaseAddressesGetTheIngestPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://painel.exemplo.com", "https://painel.exemplo.com/api/central/ingest"},
      {" http://127.0.0.1:8090/// ", "http://127.0.0.1:8090/api/central/ingest"},
      {"https://x.com/base/", "https://x.com/base/api/central/ingest"},
      {"https://x.com/api/central/ingest/", "https://x.com/api/central/ingest"},
      {"ftp://x.com", ""},
      {"file:///etc/passwd", ""},
      {"painel.exemplo.com", ""},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(telemetria::endereco_ingest(k.in), k.out) << k.in;
}

TEST_F(Sender, SendsTheSnapshotWithTheBearerTokenAndRecordsTheOutcome) {
  fakes::FakeServer central;
  central.reply("POST", "/api/central/ingest", fakes::json(R"({"ok":true})"));
  // One lead is 'ganho' and two are 'novo'; two come from 'site', one of them won. The lead with
  // an empty source forms a smaller group that must not take the first place in por_origem.
  exec("INSERT INTO leads (phone, status, source) VALUES ('5511900000001', 'ganho', 'site'), "
       "('5511900000002', 'novo', ''), ('5511900000003', 'novo', 'site')");
  crm_app::save_settings({{"central_url", central.base_url()}, {"central_token", "tok-123"}, {"codigo_cliente", "C1"},
                          {"company_name", "Padaria Sol"}});

  auto sent = telemetria::enviar_agora();
  // Stops the test here on failure, because sent.value() is read further down.
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_EQ(central.count(), 1u);
  const auto req = central.requests()[0];
  EXPECT_EQ(req.header("authorization"), "Bearer tok-123");
  const json body = json::parse(req.body);
  EXPECT_EQ(body["codigo_cliente"], "C1");
  EXPECT_EQ(body["empresa"], "Padaria Sol");
  // The test never sets an installation id, so the sender has to make one and store it under the
  // key compared here.
  EXPECT_EQ(body["install_id"], setting("central_install_id"));
  EXPECT_EQ(body["install_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(body["metricas"]["leads_total"], 3.0);
  EXPECT_EQ(body["metricas"]["leads_ganhos"], 1.0);
  // Comparing the dumped text also fixes the number format and the order: json counts 2 and 2.0 as
  // equal, so the comparisons of leads_total and leads_ganhos would not notice a change from one
  // to the other.
  EXPECT_EQ(body["por_etapa"].dump(), R"([{"etapa":"novo","total":2.0},{"etapa":"ganho","total":1.0}])");
  EXPECT_EQ(body["por_origem"][0]["origem"], "site");
  EXPECT_EQ(body["por_origem"][0]["ganhos"], 1.0);
  EXPECT_EQ(setting("central_ultimo_envio"), sent.value());
  EXPECT_EQ(setting("central_ultimo_erro"), "");

  // The same installation id on the next sending; a refusal is recorded with the
  // central's own words, and the last success stays.
  central.reply("POST", "/api/central/ingest", fakes::json(R"({"error":"não autorizado"})", 401));
  // What the failed sending prints is kept, so that the last check can make sure the token is not
  // in it.
  testing::internal::CaptureStdout();
  auto refused = telemetria::enviar();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.erro, "o painel central respondeu 401: não autorizado");
  EXPECT_EQ(setting("central_ultimo_erro"), refused.erro);
  EXPECT_EQ(setting("central_ultimo_envio"), sent.value());
  EXPECT_EQ(json::parse(central.requests()[1].body)["install_id"], body["install_id"]);
  EXPECT_EQ(out.find("tok-123"), std::string::npos) << out;
}

TEST_F(Sender, NothingIsSentOrRecordedWithoutAddressAndToken) {
  fakes::FakeServer central;
  // Each round lacks one of the two settings. Saving keeps the keys it is not given, so the second
  // round has to blank central_url or the first round's address would still be in place.
  for (auto settings : {std::map<std::string, std::optional<std::string>>{{"central_url", central.base_url()}},
                        std::map<std::string, std::optional<std::string>>{{"central_url", ""}, {"central_token", "t"}}}) {
    crm_app::save_settings(settings);
    EXPECT_FALSE(telemetria::enviar_agora());
    telemetria::rodada();
  }
  EXPECT_EQ(central.count(), 0u);
  // The pattern covers both central_ultimo_envio and central_ultimo_erro. Rows are counted, so
  // even an empty value written by the sender would fail.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'central_ultimo%'"), "0");

  // With both but no customer code, or an address the sender will not call: said and recorded.
  crm_app::save_settings({{"central_url", central.base_url()}, {"central_token", "t"}});
  testing::internal::CaptureStdout();
  auto no_code = telemetria::enviar_agora();
  // The token "t" saved before is still stored, which takes this sending past the missing-settings
  // exit and on to the address check.
  crm_app::save_settings({{"central_url", "file:///etc"}, {"codigo_cliente", "C1"}});
  auto bad_url = telemetria::enviar_agora();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(no_code.error(), "Informe o código do cliente.");
  EXPECT_EQ(bad_url.error(), "O endereço do painel central deve começar com http:// ou https://.");
  EXPECT_EQ(setting("central_ultimo_erro"), bad_url.error());
  EXPECT_EQ(central.count(), 0u);
}

TEST_F(Sender, ACentralThatDoesNotAnswerIsRecorded) {
  // The inner block ends the fake server but keeps its port number, so the sender calls a port
  // where nothing listens any more.
  int port = 0;
  {
    fakes::FakeServer gone;
    port = gone.port();
  }
  crm_app::save_settings({{"central_url", "http://127.0.0.1:" + std::to_string(port)}, {"central_token", "t"},
                          {"codigo_cliente", "C1"}});
  testing::internal::CaptureStdout();
  auto r = telemetria::enviar_agora();
  testing::internal::GetCapturedStdout();
  ASSERT_FALSE(r);
  // Only the start is compared; the rest of the message is the detail of the connection failure.
  EXPECT_EQ(r.error().rfind("sem resposta do painel central: ", 0), 0u) << r.error();
  EXPECT_EQ(scalar("SELECT value FROM app_settings WHERE key = 'central_ultimo_erro'"), r.error());
}

}  // namespace
