// The intent of a received text: the fixed rules in their order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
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

// The quick pass that skips patterns must never skip one that matches: every alternative of
// every rule, written as people write it, agrees with running each pattern in turn.
TEST(Classificar, SkippingPatternsNeverChangesTheIntent) {
  const std::vector<std::string> phrases = {
      "sair", "remover", "parar", "stop", "cancelar", "descadastrar", "não quero", "nao quero", "me tira",
      "não me manda", "para de mandar", "chega", "desinscrever", "agendar", "agenda", "marcar", "reunião",
      "reuniao", "call", "chamada", "conversar", "falar", "quando eu posso", "disponibilidade", "horário",
      "horarios", "calendly", "posso ligar", "quero", "interesse", "interessado", "contratar", "fechar",
      "comprar", "orçamento", "quanto custa", "valor", "preço", "investimento", "proposta", "me manda",
      "manda mais", "gostei", "adorei", "parece bom", "faz sentido", "vamos em frente", "bora", "caro",
      "salgado", "não tenho verba", "nao tenho grana", "acima do orcamento", "fora do meu budget",
      "tem mais barato", "outro mais em conta", "consegue baixar", "desconto", "não tenho interesse",
      "não preciso", "não obrigada", "já tenho", "ja uso", "já contratei", "não é pra mim",
      "obrigado, mas não", "obrigada tchau", "tudo certo?", "como funciona", "como é", "o que inclui",
      "qual o prazo", "qual a tecnologia", "quanto tempo", "quantos dias", "me explica", "me conta mais",
      "tem exemplo", "oi", "olá", "boa tarde", "bom dia", "e aí", "opa", "ok", "kkk", "rs", "haha", "👍"};
  std::string paragraph;
  for (int i = 0; i < 4; ++i) paragraph += "Bom, estive pensando sobre aquilo que conversamos e ";
  const auto with_long_s = [](std::string p) {  // ſ is an s to a caseless pattern
    for (size_t at = p.find('s'); at != std::string::npos; at = p.find('s', at)) p.replace(at, 1, "\xC5\xBF");
    return p;
  };
  for (const auto& p : phrases) {
    for (const std::string& text :
         {p, core::unicode_upper(p), paragraph + p, paragraph + core::unicode_upper(p) + ".", "x" + p + "zinho",
          with_long_s(paragraph + p), with_long_s(core::unicode_upper(p)), p + "\xC3\x28"})
      EXPECT_EQ(intent::classificar(text), intent::classificar_cada_padrao(text)) << text;
  }
  // A few answers by hand, so that both sides cannot be wrong together unnoticed.
  EXPECT_EQ(intent::classificar(paragraph + "ME TIRA DAQUI"), "opt_out");
  EXPECT_EQ(intent::classificar(paragraph + "Orçamento"), "interessado");
  EXPECT_EQ(intent::classificar("pode \xC5\xBF" "air"), "opt_out");
  EXPECT_EQ(intent::classificar(paragraph + "PREÇO"), "interessado");
  EXPECT_EQ(intent::classificar(paragraph), "pergunta");
}

}  // namespace
