// The reply context: knowledge scoring, the operator's examples and style, intimacy, the
// contact history block and the cached conversation summary, against a real store file
// and a stand-in model.
#include "clone/context.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "fakes/fake_server.h"
#include "unit/store/fixture.h"

namespace {

using clone_agent::HistoryItem;
using clone_db::KnowledgeItem;
using clone_db::LogPair;
using nlohmann::json;

TEST(Knowledge, ScoresWordsTitlesPhrasesAndQuestions) {
  // The order matters: items with equal scores keep it, so it decides which ones come back when
  // nothing matches.
  const std::vector<KnowledgeItem> items = {
      {"Entrega", "Entregamos em todo o Brasil em até 5 dias.", "note"},
      {"Horário de funcionamento", "Abrimos de segunda a sexta.", "note"},
      {"Formas de pagamento", "Aceita pix, cartão e boleto.", "faq"},
  };
  struct Case {
    const char* query;
    int best;
    const char* first_title;  // of the rendered text
  };
  const Case cases[] = {
      // qual, horário, funcionamento: the title alone scores 3 + 3 (qual is not in it).
      {"qual o horário de funcionamento?", 6, "Horário de funcionamento"},
      // Upper case and accents are folded as Unicode: "HORÁRIO" is "horário".
      {"HORÁRIO DE FUNCIONAMENTO", 6, "Horário de funcionamento"},
      // A phrase in the content: +1 +1 for the words, +4 for the pair; a question: the FAQ's +3.
      {"aceita pix?", 9, "Formas de pagamento"},
      // Only stop words and short words: a question gives the FAQ item its 3.
      {"o que é isso?", 3, "Formas de pagamento"},
      // Nothing shared: the two most recently updated items, score 0.
      {"xyzzy plugh", 0, "Entrega"},
  };
  for (const auto& c : cases) {
    // best_score belongs to the top item alone, while text joins the chosen items with the best
    // first.
    auto k = clone_agent::rank_knowledge(items, c.query);
    EXPECT_EQ(k.best_score, c.best) << c.query;
    // rfind with position 0 is a prefix test: the text must open with the expected title in bold.
    EXPECT_EQ(k.text.rfind(std::string("**") + c.first_title + "**\n", 0), 0u) << c.query << "\n" << k.text;
  }
  // With no match at all the first two items are still rendered, and the third is left out.
  auto none = clone_agent::rank_knowledge(items, "xyzzy");
  EXPECT_EQ(none.text, "**Entrega**\nEntregamos em todo o Brasil em até 5 dias.\n\n---\n\n**Horário de funcionamento**\n"
                       "Abrimos de segunda a sexta.");
  // With no knowledge there is nothing to fall back on, so the text is empty.
  EXPECT_EQ(clone_agent::rank_knowledge({}, "qualquer").text, "");
}

TEST(Knowledge, ContentIsCutAt900CharactersNeverInsideOne) {
  // 899 letters and then emoji: the cut keeps the first emoji whole.
  const std::string content = std::string(899, 'a') + "😀😀😀";
  const std::string huge(1 << 20, 'b');
  // The title match makes the first item the sole result; items without a score are not added to
  // one that has a score. Its text keeps 900 characters, which are 903 bytes because the emoji
  // takes four.
  auto k = clone_agent::rank_knowledge({{"Fotos", content, "note"}, {"Vazio", "", "note"}, {"Grande", huge, "note"}},
                                       "fotos");
  EXPECT_EQ(k.text, "**Fotos**\n" + std::string(899, 'a') + "😀");
  auto big = clone_agent::rank_knowledge({{"Grande", huge, "note"}}, "nada");
  // The item arrives through the fallback, as "nada" matches nothing, and the cut applies there
  // too. The content is ASCII, so 900 characters are 900 bytes.
  EXPECT_EQ(big.text.size(), std::string("**Grande**\n").size() + 900);
}

// Signals come from both the chat history and the logged exchanges: a laugh in the log lifts a
// neutral history to the top level. Two informal words give "informal", a single one stays at
// "semi-formal", and no messages at all give "formal".
TEST(Intimacy, TheWarmestSignalWins) {
  struct Case {
    std::vector<HistoryItem> history;
    std::vector<LogPair> log;
    const char* level;
  };
  const Case cases[] = {
      {{{"bom dia", false}, {"obrigado", false}}, {}, "semi-formal"},
      {{{"vc viu?", true}, {"blz", true}}, {}, "informal"},
      {{{"Olá", false}}, {{"kkk boa", "ok"}}, "muito-informal"},
      {{{"VALEU", false}}, {}, "semi-formal"},  // one informal signal, upper case folded
      {{}, {}, "formal"},
      {{{"Prezados, segue a proposta.", true}}, {}, "semi-formal"},
  };
  for (const auto& c : cases) EXPECT_EQ(clone_agent::analyze_intimacy(c.history, c.log), c.level);
}

TEST(StyleStats, LinesFromLengthEmojiLaughsCaseAndPunctuation) {
  // No samples, or samples that are all empty, give no lines at all, not averages over nothing.
  EXPECT_EQ(clone_agent::_build_style_stats({}), "");
  EXPECT_EQ(clone_agent::_build_style_stats({"", ""}), "");
  // Four runs of k, all lower case, no final punctuation, half with emoji.
  EXPECT_EQ(clone_agent::_build_style_stats({"kkkk sim 😀", "kkkk", "kkkk 👍", "kkkk"}),
            "• respostas muito curtas (média ≤30 chars) — frases de 1 a 5 palavras são normais\n"
            "• usa emojis com frequência (>50% das mensagens)\n"
            "• ri com 'kkk' (não 'haha' ou 'rs')\n"
            "• escreve quase sempre em minúsculas, sem maiúsculas\n"
            "• raramente usa pontuação final (sem ponto, vírgula ou exclamação no fim)");
  // Capitals and final punctuation leave out the lines about lower case and missing punctuation,
  // and no emoji in five samples gives "raramente".
  EXPECT_EQ(clone_agent::_build_style_stats({"Rsrs claro.", "Rsrs sim!", "Rsrs ok?", "Rsrs. Até!", "Tá."}),
            "• respostas muito curtas (média ≤30 chars) — frases de 1 a 5 palavras são normais\n"
            "• raramente usa emojis\n"
            "• ri com 'rsrs'");
  // Lengths count characters: 30 accented letters is 30, not 60.
  EXPECT_NE(clone_agent::_build_style_stats({std::string(30, 'a') + ".", std::string(30, 'b') + "."})
                .find("respostas curtas (média ~31 chars)"),
            std::string::npos);
  // 30 accented letters take 60 bytes but count as 30, which is still within the very short bound.
  EXPECT_NE(clone_agent::_build_style_stats({"áéíóúáéíóúáéíóúáéíóúáéíóúáéíóú"}).find("respostas muito curtas"),
            std::string::npos);
  // The mean of 30 and 31 is 30.5. The class is chosen from that value, while the text shows it as
  // a whole number, hence "~30" outside the ≤30 class.
  EXPECT_NE(clone_agent::_build_style_stats({std::string(30, 'x'), std::string(31, 'x')})
                .find("respostas curtas (média ~30 chars)"),
            std::string::npos)
      << "30.5 is past the very short bound";
}

TEST(ContactHistoryBlock, TheSixNewestExchangesOldestFirst) {
  std::vector<LogPair> log;
  // The log is given newest first, from 12 down to 1, and the even entries have no incoming
  // message.
  for (int i = 12; i >= 1; --i) log.push_back({i % 2 ? "pergunta " + std::to_string(i) : "", "resposta " + std::to_string(i)});
  const std::string block = clone_agent::_build_contact_history_block(log, "Ana", "");
  // The first six entries, 12 to 7, are taken and reversed. An empty question gives no line, so
  // six replies and three questions make nine lines. With an empty contact name the label is
  // "Contato".
  EXPECT_EQ(block,
            "Contato: pergunta 7\nAna: resposta 7\nAna: resposta 8\nContato: pergunta 9\nAna: resposta 9\n"
            "Ana: resposta 10\nContato: pergunta 11\nAna: resposta 11\nAna: resposta 12");
  // The placeholder sentence replaces an empty block, whatever the contact is called.
  EXPECT_EQ(clone_agent::_build_contact_history_block({}, "Ana", "Maria"), "(primeira conversa com este contato)");
}

// ---------------------------------------------------------------- with a store

class ContextStore : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    run_all_steps();
    exec("INSERT INTO crm_projects (id, name) VALUES (1, 'Vendas'), (2, 'Outra')");
    // Sends the model calls to the local server; it has to be set before a test asks for a
    // summary.
    core::set_runtime_env("OPENAI_BASE_URL", model.base_url());
    // The summary cache outlives a fixture. An entry left by an earlier test would answer without
    // a request and upset the request counts.
    clone_agent::_hist_cache_clear();
    model.on("POST", "/v1/chat/completions", [](const fakes::Recorded&) {
      return fakes::json(json({{"choices",
                                {{{"message",
                                   {{"content", "```json\n{\"resumo\":\"quer o azul\",\"intencao\":[\"INTERESSE\"],"
                                                "\"estado\":\"curioso\",\"ponto_atual\":\"enviar fotos\"}\n```"}}}}}}})
                             .dump());
    });
  }
  // The address belongs to this fixture's server, which is gone once the test ends.
  void TearDown() override { core::unset_env("OPENAI_BASE_URL"); }

  static clone_db::CloneConfig cfg() {
    clone_db::CloneConfig c;
    c.llm_provider = "openai";
    c.llm_api_key = "sk-contexto-123456";
    return c;
  }
  // Odd messages are the operator's and even ones the contact's, so a conversation opens with the
  // contact. A different prefix gives a different conversation of the same length.
  static std::vector<HistoryItem> messages(int n, const std::string& prefix = "mensagem ") {
    std::vector<HistoryItem> h;
    for (int i = 0; i < n; ++i) h.push_back({prefix + std::to_string(i), i % 2 == 1});
    return h;
  }
  fakes::FakeServer model;
};

TEST_F(ContextStore, ExamplesPutCorrectionsFirstAndSkipMediaLabels) {
  // Besides the plain pair, the rows cover two media labels, a correction with text, a correction
  // left empty and another instance.
  exec("INSERT INTO clone_message_log (project_id, instance_name, contact_phone, message_in, message_out, generated_by,"
       " was_corrected, correction, created_at) VALUES"
       " (1, 'loja', '1', 'oi', 'olá!', 'human', 0, NULL, '2027-01-01 10:00:00'),"
       " (1, 'loja', '1', 'foto?', '📷 Imagem', 'human', 0, NULL, '2027-01-01 11:00:00'),"
       " (1, 'loja', '1', 'áudio', '🎵 Áudio', 'human', 0, NULL, '2027-01-01 12:00:00'),"
       " (1, 'loja', '1', 'preço?', 'R$ 10', 'clone', 1, 'Custa R$ 12', '2027-01-01 09:00:00'),"
       " (1, 'loja', '1', 'x', 'y', 'clone', 1, '', '2027-01-01 13:00:00'),"
       " (1, 'outra', '1', 'oi', 'de outro número', 'human', 0, NULL, '2027-01-01 14:00:00')");
  auto ex = clone_agent::get_message_examples(1, "loja");
  ASSERT_EQ(ex.size(), 2u);
  // The corrected pair is older yet comes first, and its answer is the correction instead of what
  // was sent. The row marked as corrected with an empty correction gives no example.
  EXPECT_EQ(ex[0].message_in + "|" + ex[0].message_out, "preço?|Custa R$ 12");
  EXPECT_EQ(ex[1].message_in + "|" + ex[1].message_out, "oi|olá!");
}

TEST_F(ContextStore, KnowledgeOfTheInstanceAndOfTheWholeProjectOnly) {
  // A NULL instance means the whole project; an empty string does not, and matches no instance
  // here. The dates differ so that the order among equal scores can be checked.
  exec("INSERT INTO clone_knowledge (project_id, instance_name, title, content, updated_at) VALUES"
       " (1, NULL, 'Frete geral', 'frete grátis', '2027-01-01'),"
       " (1, 'loja', 'Frete loja', 'frete 10', '2027-01-02'),"
       " (1, '', 'Frete vazio', 'frete nunca', '2027-01-03'),"
       " (1, 'outra', 'Frete outra', 'frete 20', '2027-01-04'),"
       " (2, NULL, 'Frete projeto 2', 'frete 30', '2027-01-05')");
  // Both hits score the same for "frete", so the more recently updated one leads.
  auto k = clone_agent::search_knowledge(1, "loja", "frete");
  EXPECT_EQ(k.text, "**Frete loja**\nfrete 10\n\n---\n\n**Frete geral**\nfrete grátis");
}

// The knowledge is kept lower-cased per number between replies: what was added, removed or
// (with knowledge_changed) edited since is what the next reply reads.
TEST_F(ContextStore, KeptKnowledgeFollowsEveryChange) {
  // Two projects use the same instance name, so knowledge kept by instance name alone would mix
  // them up.
  exec("INSERT INTO clone_knowledge (id, project_id, instance_name, title, content) VALUES"
       " (1, 1, 'loja', 'Frete', 'frete grátis'), (2, 2, 'loja', 'Frete do 2', 'frete do dois')");
  auto text = [] { return clone_agent::search_knowledge(1, "loja", "frete").text; };
  // This first search fills the kept copy; the steps below test whether that copy is noticed to be
  // out of date.
  EXPECT_EQ(text(), "**Frete**\nfrete grátis");
  struct Step {
    const char* what;
    const char* sql;
    // Whether knowledge_changed is called after the SQL. Additions and removals are picked up
    // without it, an edit relies on it.
    bool announced;
    const char* want;
  } steps[] = {
      {"an item added", "INSERT INTO clone_knowledge (id, project_id, instance_name, title, content) VALUES"
                        " (3, 1, NULL, 'Troca', 'troca e frete em 7 dias')", false,
       "**Frete**\nfrete grátis\n\n---\n\n**Troca**\ntroca e frete em 7 dias"},
      {"an item removed", "DELETE FROM clone_knowledge WHERE id = 1", false, "**Troca**\ntroca e frete em 7 dias"},
      {"an item edited", "UPDATE clone_knowledge SET content = 'FRETE pago' WHERE id = 3", true, "**Troca**\nFRETE pago"},
  };
  // The steps build on each other: the second removes the first item, the third edits the one
  // added by the first step.
  for (const auto& st : steps) {
    exec(st.sql);
    if (st.announced) clone_agent::knowledge_changed(1);
    // The edited text comes back as "FRETE pago": the lower-cased copy serves the matching, the
    // rendered text keeps its case.
    EXPECT_EQ(text(), st.want) << st.what;
  }
  // Another project's change leaves this one's as it was, and its own reads fresh.
  exec("UPDATE clone_knowledge SET content = 'frete pelo correio' WHERE id = 2");
  // The change is announced for project 2 alone; the last check shows that project 1 still answers
  // as before.
  clone_agent::knowledge_changed(2);
  EXPECT_EQ(clone_agent::search_knowledge(2, "loja", "frete").text, "**Frete do 2**\nfrete pelo correio");
  EXPECT_EQ(text(), "**Troca**\nFRETE pago");
}

TEST_F(ContextStore, SummaryOnlyPastFiveMessagesCachedPerContact) {
  const auto c = cfg();
  const clone_agent::Contact maria{1, "loja", "5562991125523", "Maria"};
  // The result has two layers: the outer one says whether the call succeeded, the inner one
  // whether there is a summary. Five messages give success without a summary.
  auto five = clone_agent::_compress_history(messages(5), {}, "Ana", maria, c);
  ASSERT_TRUE(five);
  EXPECT_FALSE(five.value());
  // Blank bodies do not count.
  auto with_blanks = messages(5);
  with_blanks.push_back({"   ", false});
  EXPECT_FALSE(clone_agent::_compress_history(with_blanks, {}, "Ana", maria, c).value());
  // The short conversations were settled without a request to the model.
  EXPECT_EQ(model.count(), 0u);

  auto six = clone_agent::_compress_history(messages(6), {}, "Ana", maria, c);
  // Both layers are checked before the fields are read, since six.value() alone may hold nothing.
  ASSERT_TRUE(six && six.value());
  EXPECT_EQ(six.value()->resumo, "quer o azul");
  EXPECT_EQ(six.value()->intencao, "INTERESSE") << "the list's first element";
  EXPECT_EQ(six.value()->estado, "curioso");
  ASSERT_EQ(model.count(), 1u);
  json body = json::parse(model.requests()[0].body);
  EXPECT_EQ(body["max_tokens"], 220);
  EXPECT_EQ(body["temperature"], 0.3);
  const std::string prompt = body["messages"][0]["content"];
  // The speaker names come from each message's flag: the contact's name for 0, the operator's for
  // 1.
  EXPECT_EQ(prompt.rfind("Analise esta conversa WhatsApp e retorne um resumo contextual compacto.\n\nConversa:\n"
                         "Maria: mensagem 0\nAna: mensagem 1\n",
                         0),
            0u);

  // The same conversation again: from the cache.
  ASSERT_TRUE(clone_agent::_compress_history(messages(6), {}, "Ana", maria, c).value());
  // Still one request, so the repeated conversation did not reach the model.
  EXPECT_EQ(model.count(), 1u);
  // Another customer of the same name (another number, project or company) is not that one.
  for (const clone_agent::Contact& other : {clone_agent::Contact{1, "loja", "5511900000000", "Maria"},
                                           clone_agent::Contact{2, "loja", "5562991125523", "Maria"},
                                           clone_agent::Contact{1, "outra", "5562991125523", "Maria"}})
    ASSERT_TRUE(clone_agent::_compress_history(messages(6), {}, "Ana", other, c).value());
  // The three contacts each differ from the first in a single field, the number, the project or
  // the instance. Each needs a request of its own: 1 + 3 = 4.
  EXPECT_EQ(model.count(), 4u);
}

TEST_F(ContextStore, UnreadableSummariesAreNotCached) {
  const auto c = cfg();
  const clone_agent::Contact maria{1, "loja", "5562991125523", "Maria"};
  // Three ways to be unreadable: no JSON at all, valid JSON that is not an object, and an object
  // that does not parse.
  for (const char* answer : {"sem json", "[1,2,3]", "{\"resumo\": }"}) {
    model.reply("POST", "/v1/chat/completions",
                fakes::json(json({{"choices", {{{"message", {{"content", answer}}}}}}}).dump()));
    const size_t before = model.count();
    auto s = clone_agent::_compress_history(messages(6), {}, "Ana", maria, c);
    // An unusable answer is no error for the caller: the call succeeds and just carries no
    // summary.
    ASSERT_TRUE(s) << answer;
    EXPECT_FALSE(s.value()) << answer;
    ASSERT_TRUE(clone_agent::_compress_history(messages(6), {}, "Ana", maria, c));
    // Each of the two calls reached the model. Had the failure been cached, the second would have
    // added no request.
    EXPECT_EQ(model.count(), before + 2) << "tried again: " << answer;
  }
  EXPECT_EQ(clone_agent::_hist_cache_size(), 0u);
}

TEST_F(ContextStore, TheCacheDropsItsOldest80PastFourHundred) {
  const auto c = cfg();
  // The contact stays the same and the text changes, so each round makes an entry of its own: the
  // key covers the conversation as well as the contact.
  for (int i = 0; i < 401; ++i)
    ASSERT_TRUE(clone_agent::_compress_history(messages(6, "conversa " + std::to_string(i) + " "), {}, "Ana",
                                               {1, "loja", "5562991125523", "Maria"}, c)
                    .value());
  // The 401st entry passes the limit of 400 and 80 are dropped at once: 401 - 80 = 321.
  EXPECT_EQ(clone_agent::_hist_cache_size(), 321u);
}

}  // namespace
