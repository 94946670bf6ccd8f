// The intent of a received text: the fixed rules in their order.
#include <gtest/gtest.h>

#include "tools/tools.h"

namespace {

TEST(Classificar, RulesInOrderWithUnicodeWords) {
  struct Case {
    const char* text;
    const char* intent;
  } cases[] = {
      {"Oi!", "saudacao"},
      {"oi, quanto custa?", "interessado"},  // rule 3 before the question mark
      {"kkkk", "ruido"},
      {"", "ruido"},
      {"   ", "ruido"},
      {"me tira dessa lista", "opt_out"},
      {"Não quero", "opt_out"},  // never sem_interesse
      {"NÃO QUERO MAIS", "opt_out"},
      {"quero falar com alguém", "agendamento"},
      {"É muito caro", "objecao_preco"},
      {"já tenho fornecedor", "sem_interesse"},
      {"Bom dia", "saudacao"},
      {"como funciona", "pergunta"},
      {"reuniãozinha", "pergunta"},  // a word boundary inside an accented word: no match
      {"valeu 👍", "pergunta"},
      {"👍", "ruido"},
      {"\xC3\x28 texto inválido", "pergunta"},
  };
  for (const auto& c : cases) EXPECT_EQ(intent::classificar(c.text), c.intent) << c.text;
  EXPECT_EQ(intent::descricao("ruido"), "ignora");
  EXPECT_EQ(intent::descricao("outra"), "—");
}

}  // namespace
