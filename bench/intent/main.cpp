// The cost of classifying one received text: every fixed rule in order over a mix of
// short and long texts (a greeting, a question, an opt-out, a paragraph that matches
// nothing until the last rule). Prints the mean per text and the slowest text's mean.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/tools.h"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  std::string paragraph;
  for (int i = 0; i < 12; ++i) paragraph += "Bom, estive pensando sobre aquilo que conversamos na semana passada e ";
  const std::vector<std::string> texts = {
      "Oi!", "oi, quanto custa?", "kkkk", "", "me tira dessa lista", "Não quero", "Posso marcar uma call amanhã?",
      "muito caro pra mim", "já tenho fornecedor", "como funciona o serviço?", "Obrigado, mas não", "👍",
      "Bom dia, tudo bem?", "ÓTIMO, VAMOS EM FRENTE", paragraph};
  intent::classificar("aquecimento");
  double worst = 0, total = 0;
  std::string worst_text;
  for (const auto& t : texts) {
    const auto start = std::chrono::steady_clock::now();
    size_t sink = 0;
    for (int i = 0; i < rounds; ++i) sink += intent::classificar(t).size();
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
    if (sink == 0) std::printf("?");
    total += us;
    if (us > worst) {
      worst = us;
      worst_text = t.substr(0, 30);
    }
  }
  std::printf("classificar: %.2f µs por texto em média (%zu textos × %d), o mais lento %.2f µs (\"%s…\", %zu bytes)\n",
              total / texts.size(), texts.size(), rounds, worst, worst_text.c_str(), paragraph.size());
  return 0;
}
