// The knowledge agent's retrieval: tokens with accents, word windows, BM25 ranking
// checked against scores worked out by hand, and documents with their chunks stored,
// found and deleted on a real database file.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/crm_agent.h"
#include "unit/store/fixture.h"

namespace {

using Strings = std::vector<std::string>;

// "w0 w1 ... w{n-1}", or the words from `from` to `to` inclusive.
std::string words(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += (i > from ? " w" : "w") + std::to_string(i);
  return s;
}

TEST(CrmAgentTokenize, WordCharactersFullyLowerCased) {
  struct Case {
    std::string text;
    Strings tokens;
  };
  const std::vector<Case> cases = {
      {"Ação É 3x_y", {"ação", "é", "3x_y"}},
      {"PREÇO: R$ 10,50!", {"preço", "r", "10", "50"}},
      {"INFORMAÇÃO-ÍNDICE/ÜBER", {"informação", "índice", "über"}},
      {"ÑANDÚ  snake_case\tx2\num", {"ñandú", "snake_case", "x2", "um"}},
      {"preço preço Preço", {"preço", "preço", "preço"}},
      {"", {}},
      {" ... !!! ", {}},
      // Bad bytes only separate the words around them.
      {"ab\xff" "cd ef", {"ab", "cd", "ef"}},
  };
  for (const auto& c : cases) EXPECT_EQ(crm_agent::tokenize(c.text), c.tokens) << c.text;
}

TEST(CrmAgentChunks, WindowsOf480WordsEvery400) {
  struct Case {
    int word_count;
    Strings chunks;
  };
  const std::vector<Case> cases = {
      {1000, {words(0, 479), words(400, 879), words(800, 999)}},
      {480, {words(0, 479), words(400, 479)}},
      {481, {words(0, 479), words(400, 480)}},
      {400, {words(0, 399)}},
      {1, {"w0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(crm_agent::chunk_text(words(0, c.word_count - 1)), c.chunks) << c.word_count;
}

TEST(CrmAgentChunks, WhitespaceSizesAndSteps) {
  EXPECT_EQ(crm_agent::chunk_text(""), Strings{});
  EXPECT_EQ(crm_agent::chunk_text(" \n\t  "), Strings{});
  // Any run of white space, Unicode's no-break space included, becomes one space.
  EXPECT_EQ(crm_agent::chunk_text("  Olá,\n\n mundo\t \xC2\xA0" "fim  "), Strings{"Olá, mundo fim"});
  EXPECT_EQ(crm_agent::chunk_text("a b c d e", 3, 1), (Strings{"a b c", "c d e", "e"}));
  // An overlap as large as the window still moves forward one word at a time.
  EXPECT_EQ(crm_agent::chunk_text("a b c", 2, 5), (Strings{"a b", "b c", "c"}));
}

// Query "preço preço entrega" over A "preço frete" (2 tokens), B "entrega" (1),
// C "preço preço taxa taxa taxa taxa" (6) and D "entrega prazo" (2):
//   N = 4, average length = 11 / 4 = 2.75, df(preço) = df(entrega) = 2,
//   idf = ln((4 - 2 + 0.5) / (2 + 0.5) + 1) = ln 2 = 0.693147 for both.
//   norm(dl) = 1.5 × (0.25 + 0.75 × dl / 2.75): norm(1) = 0.784091, norm(2) = 1.193182,
//   norm(6) = 2.829545.
//   A: preço counted twice, 2 × 0.693147 × 1 × 2.5 / (1 + 1.193182)      = 1.580232
//   B: entrega,             0.693147 × 1 × 2.5 / (1 + 0.784091)          = 0.971289
//   C: preço twice,         2 × 0.693147 × 2 × 2.5 / (2 + 2.829545)      = 1.435222
//   D: entrega,             0.693147 × 1 × 2.5 / (1 + 1.193182)          = 0.790116
// So A, C, B, D. Counting preço once gives B, A = D, C; no length normalisation puts
// C first; the idf without "+ 1" is 0 and would drop every text.
TEST(CrmAgentBm25, MatchesScoresWorkedByHand) {
  const Strings texts = {"preço frete", "entrega", "preço preço taxa taxa taxa taxa", "entrega prazo"};
  EXPECT_EQ(crm_agent::bm25_rank("preço preço entrega", texts),
            (Strings{"preço frete", "preço preço taxa taxa taxa taxa", "entrega", "entrega prazo"}));
  EXPECT_EQ(crm_agent::bm25_rank("preço preço entrega", texts, 2),
            (Strings{"preço frete", "preço preço taxa taxa taxa taxa"}));
  // The query is lower-cased like the texts.
  EXPECT_EQ(crm_agent::bm25_rank("ENTREGA", texts), (Strings{"entrega", "entrega prazo"}));
}

TEST(CrmAgentBm25, TokenInEveryTextStillScores) {
  // N = 4, df = 4: idf = ln(0.5 / 4.5 + 1) ≈ 0.105 > 0; shorter texts rank first.
  const Strings texts = {"preço a b", "preço", "preço a b c", "preço a"};
  EXPECT_EQ(crm_agent::bm25_rank("preço", texts), (Strings{"preço", "preço a", "preço a b", "preço a b c"}));
}

TEST(CrmAgentBm25, EqualScoresKeepTextOrder) {
  EXPECT_EQ(crm_agent::bm25_rank("preço", {"frete", "x preço", "preço x", "y preço"}),
            (Strings{"x preço", "preço x", "y preço"}));
  EXPECT_EQ(crm_agent::bm25_rank("preço", {"y preço", "preço x", "frete", "x preço"}, 2),
            (Strings{"y preço", "preço x"}));
  // Enough tied texts that an unstable sort would reorder them.
  Strings tied;
  for (int i = 40; i > 0; --i) tied.push_back("preço t" + std::to_string(i));
  tied.insert(tied.begin() + 20, "frete");
  Strings expected(tied.begin(), tied.begin() + 20);
  expected.insert(expected.end(), tied.begin() + 21, tied.end());
  EXPECT_EQ(crm_agent::bm25_rank("preço", tied, 100), expected);
}

TEST(CrmAgentBm25, NothingScoringIsLeftOut) {
  const Strings texts = {"frete grátis", "garantia de um ano", "horário"};
  EXPECT_EQ(crm_agent::bm25_rank("qual a garantia?", texts), Strings{"garantia de um ano"});
  EXPECT_EQ(crm_agent::bm25_rank("desconto", texts), Strings{});
  EXPECT_EQ(crm_agent::bm25_rank("", texts), Strings{});
  EXPECT_EQ(crm_agent::bm25_rank("!!!", texts), Strings{});
  EXPECT_EQ(crm_agent::bm25_rank("frete", {}), Strings{});
  EXPECT_EQ(crm_agent::bm25_rank("frete", texts, 0), Strings{});
  // Texts without any token do not break the average length.
  EXPECT_EQ(crm_agent::bm25_rank("frete", {"", "...", "frete"}), Strings{"frete"});
}

class CrmAgentStoreTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    run_all_steps();
    exec("INSERT INTO companies (id, name, email, status) VALUES (2, 'Loja Dois', 'c2@x', 'active')");
    exec("INSERT INTO crm_agents (id, name, description, system_prompt, provider, model, max_tokens,"
         " fallback_msg, active, llm_api_key, company_id) VALUES"
         " (7, 'Vendas', 'Tira dúvidas', 'Seja breve.', 'groq', 'llama', 300, 'Vou verificar.', 1, 'k-1', 2),"
         " (8, 'Outro', NULL, NULL, 'ollama', 'tinyllama', 600, NULL, 0, NULL, NULL)");
  }
};

TEST_F(CrmAgentStoreTest, ReadsTheAgentOrAnEmptyRecord) {
  const auto a = crm_agent::get_agent(7);
  EXPECT_EQ(a.id, 7);
  EXPECT_EQ(a.name, "Vendas");
  EXPECT_EQ(a.description, "Tira dúvidas");
  EXPECT_EQ(a.system_prompt, "Seja breve.");
  EXPECT_EQ(a.provider, "groq");
  EXPECT_EQ(a.model, "llama");
  EXPECT_EQ(a.max_tokens, 300);
  EXPECT_EQ(a.fallback_msg, "Vou verificar.");
  EXPECT_TRUE(a.active);
  EXPECT_EQ(a.llm_api_key, "k-1");
  EXPECT_EQ(a.company_id, 2);

  const auto other = crm_agent::get_agent(8);
  EXPECT_FALSE(other.active);
  EXPECT_EQ(other.fallback_msg, "");
  EXPECT_EQ(other.llm_api_key, "");
  EXPECT_EQ(other.company_id, std::nullopt);

  const auto none = crm_agent::get_agent(99);
  EXPECT_EQ(none.id, 0);
  EXPECT_FALSE(none.active);
  EXPECT_EQ(none.name, "");
}

TEST_F(CrmAgentStoreTest, StoresTheTrimmedDocumentAndItsChunks) {
  const long long id = crm_agent::add_document(7, "precos.txt", "\n  " + words(0, 999) + " Olá \t\n");
  ASSERT_GT(id, 0);
  const std::string sid = std::to_string(id);
  const std::string stored = words(0, 999) + " Olá";
  EXPECT_EQ(scalar("SELECT content FROM agent_docs WHERE id = " + sid), stored);
  EXPECT_EQ(scalar("SELECT filename FROM agent_docs WHERE id = " + sid), "precos.txt");
  EXPECT_EQ(scalar("SELECT agent_id FROM agent_docs WHERE id = " + sid), "7");
  // Characters, not bytes: "á" is one.
  EXPECT_EQ(scalar("SELECT char_count FROM agent_docs WHERE id = " + sid), std::to_string(stored.size() - 1));
  EXPECT_EQ(scalar("SELECT group_concat(chunk_index || ':' || agent_id, ',') FROM"
                   " (SELECT * FROM agent_chunks WHERE doc_id = " + sid + " ORDER BY id)"),
            "0:7,1:7,2:7");
  EXPECT_EQ(scalar("SELECT chunk_text FROM agent_chunks WHERE doc_id = " + sid + " AND chunk_index = 2"),
            words(800, 999) + " Olá");
}

TEST_F(CrmAgentStoreTest, TrimsUnicodeBlanksAtBothEnds) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  struct Case {
    std::string content, stored;
  };
  const std::vector<Case> cases = {
      {"a" + std::string(1000, ' ') + "b" + std::string(600, '\n'), "a" + std::string(1000, ' ') + "b"},
      {std::string(300, '\t') + nbsp + "ação" + nbsp, "ação"},
      {"x", "x"},
      {"início " + words(0, 99) + " fim" + ideographic + std::string(5000, ' ') + nbsp,
       "início " + words(0, 99) + " fim"},
      {"só\n" + std::string(70000, ' ') + "\r\n", "só"},
  };
  for (const auto& c : cases) {
    const long long id = crm_agent::add_document(7, "t.txt", c.content);
    EXPECT_EQ(scalar("SELECT content FROM agent_docs WHERE id = " + std::to_string(id)), c.stored) << c.stored.size();
  }
}

TEST_F(CrmAgentStoreTest, BlankOrBrokenContentStoresNothing) {
  EXPECT_EQ(crm_agent::add_document(7, "vazio.txt", ""), 0);
  EXPECT_EQ(crm_agent::add_document(7, "vazio.txt", " \n\t \r\n "), 0);
  EXPECT_THROW(crm_agent::add_document(7, "ruim.txt", "pre\xE7o"), std::invalid_argument);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_docs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_chunks"), 0);
}

TEST_F(CrmAgentStoreTest, RetrievesOnlyTheAgentsChunksRanked) {
  crm_agent::add_document(7, "a.txt", "O frete é grátis acima de 200 reais");
  crm_agent::add_document(7, "b.txt", "Garantia de um ano. Frete FRETE por conta do cliente na troca");
  crm_agent::add_document(8, "c.txt", "frete frete frete");
  crm_agent::add_document(7, "d.txt", "Horário de atendimento");
  EXPECT_EQ(crm_agent::retrieve(7, "FRETE?"),
            (Strings{"Garantia de um ano. Frete FRETE por conta do cliente na troca",
                     "O frete é grátis acima de 200 reais"}));
  EXPECT_EQ(crm_agent::retrieve(7, "frete", 1), Strings{"Garantia de um ano. Frete FRETE por conta do cliente na troca"});
  EXPECT_EQ(crm_agent::retrieve(7, "pix"), Strings{});
  EXPECT_EQ(crm_agent::retrieve(99, "frete"), Strings{});
}

TEST_F(CrmAgentStoreTest, DeletesTheDocumentWithItsChunksOnly) {
  const long long gone = crm_agent::add_document(7, "a.txt", words(0, 499));
  const long long kept = crm_agent::add_document(7, "b.txt", "frete grátis");
  ASSERT_EQ(count("SELECT COUNT(*) FROM agent_chunks"), 3);
  crm_agent::delete_document(gone);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_docs WHERE id = " + std::to_string(gone)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_chunks WHERE doc_id = " + std::to_string(gone)), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_docs WHERE id = " + std::to_string(kept)), 1);
  EXPECT_EQ(crm_agent::retrieve(7, "frete"), Strings{"frete grátis"});
  crm_agent::delete_document(12345);  // nothing to delete: no error
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_chunks"), 1);
}

}  // namespace
