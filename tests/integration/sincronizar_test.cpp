// The polling synchroniser against a stand-in gateway whose history pages like the real
// one (newest first, `limit` and `offset`), with the inbound processing and store of this
// process: only messages after the start, each once, a failing number skipped, a burst
// larger than a page read whole, and a message that also came by webhook stored and
// handed off once.
#include <cstdlib>
#include <mutex>

#include "integration/inbound_fixture.h"
#include "whatsapp/sincronizar.h"

namespace {

using nlohmann::json;

constexpr long long k_start = 1800000000;  // the start mark of every test

class Sync : public inbound_test::WithGateway {
 protected:
  void SetUp() override {
    WithGateway::SetUp();
    {
      std::lock_guard<std::mutex> lock(mu());
      history().clear();
    }
    // Each number's history, newest first, paged by limit and offset.
    gw->on("POST", "/chat/findMessages/*", [](const fakes::Recorded& r) {
      const std::string instance = r.path.substr(r.path.rfind('/') + 1);
      json b = json::parse(r.body);
      const size_t limit = b.value("limit", 50), offset = b.value("offset", 0);
      std::lock_guard<std::mutex> lock(mu());
      auto& all = history()[instance];
      json page = json::array();
      for (size_t i = offset; i < all.size() && i < offset + limit; ++i) page.push_back(all[all.size() - 1 - i]);
      return fakes::json(json{{"messages", {{"total", all.size()}, {"records", page}}}}.dump());
    });
    sincronizar::marcar_inicio(k_start);
    exec("INSERT INTO leads (id, phone, name, project_id) VALUES (20, '5511911112222', 'Maria', 1)");
  }
  // Adds a message to the number's history (the newest so far).
  static void arrives(const std::string& instance, const json& rec) {
    std::lock_guard<std::mutex> lock(mu());
    history()[instance].push_back(rec);
  }
  static json msg(const std::string& id, long long ts, const std::string& jid = "5511911112222@s.whatsapp.net",
                  bool from_me = false, const std::string& text = "") {
    return record(jid, id, {{"conversation", text.empty() ? "mensagem " + id : text}}, "Maria", from_me, ts);
  }
  static std::map<std::string, std::vector<json>>& history() {
    static std::map<std::string, std::vector<json>> h;
    return h;
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static size_t handed_off() {
    EXPECT_TRUE(whatsapp::wait_handoffs_idle(std::chrono::seconds(10)));
    return recorder().of("clone").size() + recorder().of("human").size();
  }
};

TEST_F(Sync, OnlyMessagesAfterTheStartAreProcessedOnceInTheirOrder) {
  arrives("loja", msg("ANTES", k_start - 5));
  arrives("loja", msg("MS", (k_start + 2) * 1000));  // milliseconds
  arrives("loja", msg("S", k_start + 1));
  arrives("loja", msg("GRUPO", k_start + 3, "120363@g.us"));
  arrives("loja", msg("STATUS", k_start + 3, "status@broadcast"));
  arrives("loja", msg("CANAL", k_start + 3, "1203@newsletter"));
  arrives("loja", msg("SEMID", k_start + 3));
  {
    std::lock_guard<std::mutex> lock(mu());
    history()["loja"].back()["key"].erase("id");
  }
  // An own message to a number that is no lead: processing stores nothing for it.
  arrives("loja", msg("PROPRIA", k_start + 4, "5531900000000@s.whatsapp.net", true, "oi, tudo bem?"));

  EXPECT_EQ(sincronizar::_ciclo(), 3);
  EXPECT_EQ(text("SELECT group_concat(msg_id, ',') FROM (SELECT msg_id FROM inbox ORDER BY id)"), "S,MS");
  EXPECT_EQ(handed_off(), 3u);

  // The next cycles find them stored or already handed: nothing again.
  EXPECT_EQ(sincronizar::_ciclo(), 0);
  arrives("loja", msg("NOVA", k_start + 60));
  EXPECT_EQ(sincronizar::_ciclo(), 1);
  EXPECT_EQ(handed_off(), 4u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox"), 3);
}

TEST_F(Sync, AFailingNumberIsSkippedAndTheOthersStillProcessed) {
  gw->reply("POST", "/chat/findMessages/loja", fakes::json(R"({"error":"caiu"})", 500));
  arrives("suporte", msg("SUP1", k_start + 1));
  EXPECT_EQ(sincronizar::_ciclo(), 1);
  EXPECT_EQ(text("SELECT msg_id FROM inbox"), "SUP1");
}

TEST_F(Sync, ABurstLargerThanOnePageIsReadWhole) {
  arrives("loja", msg("VELHA", k_start + 1));
  EXPECT_EQ(sincronizar::_ciclo(), 1);
  for (int i = 0; i < 45; ++i) arrives("loja", msg("B" + std::to_string(i), k_start + 100 + i));
  gw->clear();
  EXPECT_EQ(sincronizar::_ciclo(), 45);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox WHERE msg_id LIKE 'B%'"), 45);
  // Stored oldest first, and the paging stopped at the page that reached the known message.
  EXPECT_EQ(text("SELECT msg_id FROM inbox WHERE msg_id LIKE 'B%' ORDER BY id LIMIT 1"), "B0");
  EXPECT_EQ(gw->requests("POST", "/chat/findMessages/loja").size(), 2u);
}

TEST_F(Sync, AMessageThatAlsoCameByWebhookIsStoredAndHandedOffOnce) {
  const json m = msg("AMBOS", k_start + 5);
  arrives("loja", m);
  ASSERT_EQ(post(upsert(m)).status, 200);
  sincronizar::_ciclo();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox WHERE msg_id = 'AMBOS'"), 1);
  EXPECT_EQ(handed_off(), 1u);

  // The other way round: the synchroniser first, the webhook after.
  const json m2 = msg("AMBOS2", k_start + 6);
  arrives("loja", m2);
  EXPECT_EQ(sincronizar::_ciclo(), 1);
  ASSERT_EQ(post(upsert(m2)).status, 200);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox WHERE msg_id = 'AMBOS2'"), 1);
  EXPECT_EQ(handed_off(), 2u);
}

TEST_F(Sync, EveryFourthRoundReportsEachNumbersState) {
  gw->reply("GET", "/instance/connectionState/*", fakes::json(R"({"instance":{"state":"open"}})"));
  for (int i = 0; i < 3; ++i) sincronizar::rodada();
  EXPECT_TRUE(gw->requests("GET", "/instance/connectionState/*").empty());
  sincronizar::rodada();
  auto asked = gw->requests("GET", "/instance/connectionState/*");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].path, "/instance/connectionState/loja");
  EXPECT_EQ(asked[1].path, "/instance/connectionState/suporte");
}

}  // namespace
