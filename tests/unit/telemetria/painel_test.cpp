// The central panel's consolidation over snapshots stored in a real database file.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/central.h"
#include "telemetria/painel.h"
#include "unit/store/fixture.h"

namespace {

using nlohmann::json;

class Painel : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    run_all_steps();
  }
  static void snap(const std::string& id, const std::string& code, const std::string& empresa, const json& payload) {
    central::save_snapshot(id, code, empresa, payload.dump());
  }
};

// The weight of ticket_medio is leads_ganhos: (100 * 1 + 200 * 3) / 4 = 175. If the third
// installation took part with value 0 and weight 50, the result would be 700 / 54, about 13.0.
TEST_F(Painel, WeightedAveragesLeaveOutZeroValues) {
  snap("i1", "C1", "A", {{"metricas", {{"ticket_medio", 100}, {"leads_ganhos", 1}}}});
  snap("i2", "C1", "B", {{"metricas", {{"ticket_medio", 200}, {"leads_ganhos", 3}}}});
  // Comparing the dumped text also fixes the number type, since json equality would accept the
  // integer 175 as well.
  EXPECT_EQ(central::_central_dados("")["total"]["ticket_medio"].dump(), "175.0");
  snap("i3", "C1", "C", {{"metricas", {{"ticket_medio", 0}, {"leads_ganhos", 50}}}});
  const json d = central::_central_dados("");
  EXPECT_EQ(d["total"]["ticket_medio"].dump(), "175.0") << "an installation whose value is 0 takes no part";
  EXPECT_EQ(d["total"]["leads_ganhos"].dump(), "54.0") << "but its weight still counts in the sum";
  EXPECT_EQ(d["total"]["cac"].dump(), "0.0") << "no installation took part";
}

// Growth is the change over the earlier value: (12 - 8) / 8 gives 50.0 and (3 - 4) / 4 gives
// -25.0. Precision is (10 - 2) / 10 = 80.0 and return is (1500 - 1000) / 1000 = 50.0. A zero
// divisor gives 0.0, not infinity or an error.
TEST_F(Painel, DerivedPercentages) {
  struct Case {
    const char* name;
    json metricas;
    const char* key;
    const char* expected;
  } cases[] = {
      {"growth against nothing", {{"leads_30d", 12}, {"leads_30d_ant", 0}}, "cresc_leads_pct", "0.0"},
      {"growth against 8", {{"leads_30d", 12}, {"leads_30d_ant", 8}}, "cresc_leads_pct", "50.0"},
      {"fall of won leads", {{"ganhos_30d", 3}, {"ganhos_30d_ant", 4}}, "cresc_ganhos_pct", "-25.0"},
      {"no clone answers", {{"clone_respostas", 0}, {"clone_corrigidas", 0}}, "clone_precisao_pct", "0.0"},
      {"clone precision", {{"clone_respostas", 10}, {"clone_corrigidas", 2}}, "clone_precisao_pct", "80.0"},
      {"conversion", {{"leads_ganhos", 1}, {"leads_total", 3}}, "conversao_pct", "33.3"},
      {"return on investment", {{"receita_estimada", 1500}, {"investido_estimado", 1000}}, "roi_pct", "50.0"},
  };
  for (const auto& k : cases) {
    // Emptied first so that the total comes from this case's snapshot alone.
    exec("DELETE FROM central_snapshots");
    snap("i1", "C1", "A", {{"metricas", k.metricas}});
    EXPECT_EQ(central::_central_dados("")["total"][k.key].dump(), k.expected) << k.name;
  }
}

TEST_F(Painel, BreakdownsAndOrders) {
  snap("i1", "C1", "Alfa",
       {{"metricas", {{"leads_ganhos", 2}, {"leads_total", "10"}}},
        {"por_etapa", {{{"etapa", "novo"}, {"total", 5}}, {{"etapa", "sql"}, {"total", 3}}, {{"total", 1}}}},
        {"por_origem", {{{"origem", "site"}, {"total", 4}, {"ganhos", 1}}}},
        {"por_mes", {{{"mes", "2025-03"}, {"total", 2}, {"ganhos", 1}}, {{"mes", "2025-01"}, {"total", 1}, {"perdidos", 1}}}}});
  snap("i2", "C2", "Beta",
       {{"metricas", {{"leads_ganhos", 5}, {"leads_total", "abc"}}},
        {"por_etapa", {{{"etapa", "ganho"}, {"total", 3}}, {{"etapa", "novo"}, {"total", 1}}}},
        {"por_origem", {{{"origem", "indicação"}, {"total", 9}}, {{"origem", "site"}, {"total", 1}, {"ganhos", 1}}}},
        {"por_mes", {{{"mes", "2025-02"}, {"total", 4}, {"ganhos", 2}, {"perdidos", 1}}, {{"mes", "2025-01"}, {"total", 1}}}}});
  snap("i3", "C2", "Gama", {{"metricas", {{"leads_ganhos", 2}}}});
  snap("i4", "C2", "Quebrado", json("x"));  // stored, but not an object: left out
  // Written with SQL because snap can only store valid JSON. The unreadable payload is skipped and
  // the other installations still count.
  exec("INSERT INTO central_snapshots (install_id, codigo_cliente, empresa, payload) VALUES ('i5', 'C2', 'Ruim', '{nao')");

  const json d = central::_central_dados("");
  std::vector<std::string> order;
  for (const auto& e : d["empresas"]) order.push_back(e["empresa"]);
  EXPECT_EQ(order, (std::vector<std::string>{"Beta", "Alfa", "Gama"})) << "most won first, row order among equals";
  EXPECT_EQ(d["total"]["leads_total"].dump(), "10.0") << "numeric text counts, other text is 0";
  // novo adds up across installations, 5 + 1 = 6. sql and ganho tie at 3, and sql stays first
  // because i1 brought it in.
  EXPECT_EQ(d["etapas"].dump(), R"([["novo",6.0],["sql",3.0],["ganho",3.0],["?",1.0]])")
      << "by total, first appearance among equals; a missing stage is ?";
  // Each entry holds origem, total and ganhos: site has 4 + 1 = 5 and 1 + 1 = 2. A missing ganhos
  // counts as 0.
  EXPECT_EQ(d["origens"].dump(), R"([["indicação",9.0,0.0],["site",5.0,2.0]])");
  // Ordered by month, not by total. Each entry holds mes, total, ganhos and perdidos.
  EXPECT_EQ(d["meses"].dump(), R"([["2025-01",2.0,0.0,1.0],["2025-02",4.0,2.0,1.0],["2025-03",2.0,1.0,0.0]])");
  EXPECT_EQ(d["clientes"].dump(), R"(["C1","C2"])");
  EXPECT_EQ(d["codigo"], "");
  EXPECT_EQ(d["empresas"][0]["codigo"], "C2");
  EXPECT_EQ(d["empresas"][0]["metricas"]["leads_ganhos"], 5);

  const json one = central::_central_dados("C1");
  ASSERT_EQ(one["empresas"].size(), 1u);
  EXPECT_EQ(one["total"]["leads_ganhos"].dump(), "2.0");

  const json none = central::_central_dados("nao-existe");
  EXPECT_TRUE(none["empresas"].empty());
  EXPECT_EQ(none["total"]["leads_total"].dump(), "0.0");
  EXPECT_EQ(none["total"]["conversao_pct"].dump(), "0.0");
  EXPECT_EQ(none["clientes"].dump(), R"(["C1","C2"])") << "the full list of codes stays";
  EXPECT_EQ(none["codigo"], "nao-existe");
  // The keys are all present even when no installation matches. The 5 are the percentages checked
  // in DerivedPercentages.
  EXPECT_EQ(none["total"].size(), central::summed_metrics().size() + central::weighted_metrics().size() + 5);
}

// The row is keyed by install_id, so a later snapshot can also move the installation to another
// code and name.
TEST_F(Painel, ASnapshotReplacesTheInstallationsRow) {
  snap("i1", "C1", "A", json::object());
  snap("i1", "C9", "A nova", json::object());
  EXPECT_EQ(count("SELECT COUNT(*) FROM central_snapshots"), 1);
  EXPECT_EQ(scalar("SELECT codigo_cliente || '/' || empresa FROM central_snapshots"), "C9/A nova");
}

// Multiplying by 10 and rounding would not do: 0.15 * 10 is exactly 1.5 in floating point and
// would give 0.2. Likewise 0.45 is stored slightly above the half and must give 0.5. The result
// for -0.04 must lose its sign, as dump would print -0.0, and 1e20 must pass through unchanged.
TEST(PainelRound, ToTheNearestTenthWithExactHalvesToEven) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{0.25, "0.2"},  {0.75, "0.8"},  {1.25, "1.2"},    {0.15, "0.1"},  // 0.15 is stored a bit below
               {0.45, "0.5"},  {12, "12.0"},   {-0.04, "0.0"},   {2.96, "3.0"},  {1e20, "1e+20"}};
  for (const auto& k : cases) EXPECT_EQ(json(central::round1(k.in)).dump(), k.out) << k.in;
}

}  // namespace
