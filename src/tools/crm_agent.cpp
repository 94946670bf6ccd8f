// `brenvo crm_agent testar`: asks a document agent one question from the command line.
#include <iostream>
#include <string>

#include "agents/crm_agent.h"
#include "core/log.h"
#include "core/text.h"
#include "tools/tools.h"

namespace crm_agent {

// Calls retrieve() only to show the passages found; responder() gets the agent and the question,
// not those chunks. A wrong command or an id that is not a whole number exits 2 before either is
// called.
int crm_agent_main(int argc, char** argv) {
  const char* usage = "Uso: brenvo crm_agent testar AGENT_ID [pergunta]";
  if (argc < 3 || std::string(argv[1]) != "testar") {
    std::cout << usage << std::endl;
    return 2;
  }
  long long agent_id = 0;
  if (!core::parse_long(argv[2], agent_id)) {
    core::log_err(std::string("Erro: o id do agente deve ser um número inteiro (recebido: \"") + argv[2] + "\").");
    return 2;
  }
  std::string question;
  // Joins the remaining words with blanks, so the question needs no quotes: `testar 7 qual o
  // prazo` asks "qual o prazo".
  for (int i = 3; i < argc; ++i) question += (i > 3 ? " " : "") + std::string(argv[i]);
  // Prompts only when no question argument was given at all; an empty quoted one counts as given.
  if (argc == 3) {
    std::cout << "Pergunta: " << std::flush;
    std::getline(std::cin, question);
  }
  std::cout << "\n[Recuperando contexto...]" << std::endl;
  const auto chunks = retrieve(agent_id, question, 5);
  std::cout << "Chunks encontrados: " << chunks.size() << std::endl;
  for (size_t i = 0; i < chunks.size(); ++i)
    std::cout << "\n--- Chunk " << (i + 1) << " ---\n" << core::utf8_truncate(chunks[i], 200) << "..." << std::endl;
  std::cout << "\n[Gerando resposta...]" << std::endl;
  const auto answer = responder(agent_id, question);
  std::cout << "\nResposta: " << answer.value_or("(sem resposta)") << std::endl;
  return 0;
}

}  // namespace crm_agent
