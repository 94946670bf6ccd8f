// The retrieval index against the direct ranking: on a corpus full of shared words,
// repeated documents (exact ties) and near-empty chunks, every query must give the same
// chunks in the same order, before and after documents come and go, also when another
// writer changes the chunks behind the index's back.
#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/crm_agent.h"
#include "unit/store/fixture.h"

namespace {

using Strings = std::vector<std::string>;

const Strings k_vocabulary = {"preço", "Preço", "PREÇO", "entrega", "frete", "grátis", "prazo", "garantia", "troca",
                              "ação",  "São",   "paulo", "pix",     "boleto", "cartão", "12x",  "r$",       "50,00",
                              "dias",  "úteis", "loja",  "horário", "sábado", "não",    "sim",  "produto",  "azul"};

class CrmAgentIndexTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    run_all_steps();
    exec("INSERT INTO crm_agents (id, name, active) VALUES (1, 'A', 1), (2, 'B', 1)");
  }

  std::string text_of(size_t words) {
    std::string s;
    for (size_t i = 0; i < words; ++i) {
      if (i) s += (rng() % 9 == 0) ? "\n" : " ";
      s += k_vocabulary[rng() % k_vocabulary.size()];
      if (rng() % 11 == 0) s += ".";
    }
    return s;
  }

  Strings queries() {
    Strings qs = {"", "!!!", "inexistente", "preço preço entrega", "PREÇO", "ação São Paulo", "r$ 50,00 em 12x",
                  "azul azul azul azul", "frete grátis? prazo de entrega em dias úteis", "não sim não"};
    for (int i = 0; i < 150; ++i) qs.push_back(text_of(1 + rng() % 5));
    return qs;
  }

  // Every query at several depths; the first difference is reported with its query.
  void expect_same_ranking(long long agent, const char* stage) {
    SCOPED_TRACE(stage);
    int compared = 0;
    for (const auto& q : queries()) {
      // The direct ranking's top k is the head of its whole ranking.
      const auto all = crm_agent::_retrieve_direct(agent, q, 100000);
      for (size_t k : {1u, 5u, 40u, 100000u}) {
        const Strings direct(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(k, all.size())));
        ASSERT_EQ(crm_agent::retrieve(agent, q, static_cast<int>(k)), direct) << "query \"" << q << "\", top " << k;
        compared += !direct.empty();
      }
    }
    EXPECT_GT(compared, 300);  // most queries find something: the corpus is not trivial
  }

  std::mt19937 rng{20261221};
};

TEST_F(CrmAgentIndexTest, GivesTheDirectRankingThroughAddsAndDeletes) {
  std::vector<long long> docs;
  // Long documents (several overlapping windows), short ones, a punctuation-only one,
  // and the same texts twice so that whole chunks tie.
  for (size_t words : {1500u, 700u, 481u, 90u, 12u, 3u, 1u}) docs.push_back(crm_agent::add_document(1, "d.txt", text_of(words)));
  const std::string twice = text_of(600);
  docs.push_back(crm_agent::add_document(1, "a.txt", twice));
  docs.push_back(crm_agent::add_document(1, "b.txt", twice));
  docs.push_back(crm_agent::add_document(1, "pontos.txt", "... !!! ???"));
  crm_agent::add_document(2, "outro.txt", text_of(800));  // another agent's words change nothing
  expect_same_ranking(1, "first questions build the index");

  crm_agent::delete_document(docs[0]);
  crm_agent::delete_document(docs[7]);
  for (size_t words : {950u, 5u}) docs.push_back(crm_agent::add_document(1, "novo.txt", text_of(words)));
  expect_same_ranking(1, "after deletes and adds");

  // Another writer (another process on the same file) adds and removes chunks.
  exec("INSERT INTO agent_chunks (doc_id, agent_id, chunk_text, chunk_index) VALUES"
       " (999, 1, 'preço entrega azul azul', 0), (999, 1, 'frete', 1), (999, 1, 'preço entrega azul azul', 2)");
  // Our own add and delete after those: the index must not take them as the whole change.
  docs.push_back(crm_agent::add_document(1, "depois.txt", text_of(300)));
  exec("DELETE FROM agent_chunks WHERE doc_id = " + std::to_string(docs[2]));
  crm_agent::delete_document(docs[3]);
  expect_same_ranking(1, "after changes the index did not see");

  for (long long id : docs) crm_agent::delete_document(id);
  exec("DELETE FROM agent_chunks");
  EXPECT_EQ(crm_agent::retrieve(1, "preço"), Strings{});
  crm_agent::add_document(1, "ultimo.txt", "preço do frete");
  EXPECT_EQ(crm_agent::retrieve(1, "PREÇO"), Strings{"preço do frete"});
}

TEST_F(CrmAgentIndexTest, ManyDeletesKeepTheRanking) {
  // Enough removed chunks that the index drops its dead entries and renumbers the rest.
  std::vector<long long> docs;
  for (int i = 0; i < 300; ++i) docs.push_back(crm_agent::add_document(1, "d.txt", text_of(1 + rng() % 30)));
  ASSERT_EQ(crm_agent::retrieve(1, "preço", 3), crm_agent::_retrieve_direct(1, "preço", 3));
  for (size_t i = 0; i < docs.size(); ++i)
    if (i % 10 != 0) crm_agent::delete_document(docs[i]);
  expect_same_ranking(1, "after 270 of 300 documents went away");
}

}  // namespace
