// The qualification's scoring: keywords found anywhere in the answer, first group first.
#include <gtest/gtest.h>

#include "tools/tools.h"

namespace {

TEST(PontuarResposta, KeywordsAsSubstringsInGroupOrder) {
  struct Case {
    int question;
    const char* answer;
    int points;
  } cases[] = {
      {1, "Sim, tenho verba", 35}, {1, "vou ver", 15},        {1, "não sei", 5},         {1, "uns 5 MIL", 35},
      {2, "mais vendas", 35},      {2, "Presença de marca", 25}, {2, "não sei", 10},
      {3, "eu decido", 30},        {3, "meu sócio decide", 30},  // "eu" inside "meu"
      {3, "o sócio", 20},          {3, "não sei", 5},            {4, "sim", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(qualificar::_pontuar_resposta(c.question, c.answer), c.points) << c.answer;
}

}  // namespace
