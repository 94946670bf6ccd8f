// `brenvo qualificar`: three questions over WhatsApp, the operator typing each answer, the
// score setting the lead's fit and stage.
#include <algorithm>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/text.h"
#include "store/db.h"
#include "store/qualification.h"
#include "tools/cli.h"
#include "tools/disparo.h"
#include "tools/tools.h"

namespace qualificar {

namespace cli = tools::cli;
using nlohmann::json;

// Indexed from 0, as is the conversation's `spin_q`, which holds the index of the question now
// waiting for an answer. Messages and `_pontuar_resposta` number the questions from 1.
const char* const PERGUNTAS[3] = {
    "Para entender melhor como posso ajudar: você já tem um orçamento em mente para investir no seu site?",
    "Ótimo! Qual é o principal objetivo que você quer atingir com o novo site — mais leads, vendas online, ou presença "
    "de marca?",
    "Perfeito. Você é o responsável pela decisão final de contratar, ou há outras pessoas envolvidas?"};

// The groups are tried in order and the first word found settles the points; nothing is added up.
// "Sim, mas depende" to question 1 gives 35, because the group of "sim" comes before that of
// "depende". The best answers give 35 + 35 + 30 = 100, and answers with no known word give 5 + 10
// + 5 = 20.
int _pontuar_resposta(int question, const std::string& answer) {
  struct Group {
    std::vector<const char*> words;
    int points;
  };
  // The words must be written in lower case, since the answer is lowered before the search. Within
  // a question the stronger group goes first, as order is priority.
  static const std::vector<Group> k_groups[3] = {
      {{{"sim", "tenho", "verba", "budget", "r$", "reais", "mil"}, 35}, {{"talvez", "depende", "ver", "conversar"}, 15}},
      {{{"leads", "vendas", "clientes", "conversão", "vender"}, 35}, {{"marca", "presença", "profissional", "credibilidade"}, 25}},
      {{{"sim", "eu", "sou", "decido", "responsável"}, 30}, {{"sócio", "parceiro", "junto"}, 20}}};
  static const int k_otherwise[3] = {5, 10, 5};
  // Any other number would index outside the two tables.
  if (question < 1 || question > 3) return 0;
  const std::string text = core::unicode_lower(answer);
  for (const auto& g : k_groups[question - 1])
    for (const char* w : g.words)
      if (text.find(w) != std::string::npos) return g.points;
  return k_otherwise[question - 1];
}

namespace {

void usage(std::FILE* to) {
  std::fprintf(to,
               "Uso: brenvo qualificar COMANDO LEAD_ID [RESPOSTA]\n"
               "  iniciar LEAD_ID            começa a qualificação e envia a pergunta 1\n"
               "  resposta LEAD_ID TEXTO     pontua a resposta e envia a próxima pergunta, ou conclui\n"
               "  score LEAD_ID [--json]     mostra as notas do lead\n");
}

int bad_usage(const std::string& why) { return cli::usage_error("qualif", usage, why); }

// Both bounds are inclusive: 70 gives "sql", 69 and 40 give "mql", 39 gives "novo".
std::string stage_for(long long score) { return score >= 70 ? "sql" : score >= 40 ? "mql" : "novo"; }

int iniciar(long long id) {
  auto lead = db::get_lead_by_id(id);
  if (!lead) {
    std::printf("[qualif] lead#%lld não encontrado\n", id);
    return cli::k_failed;
  }
  // Tested before sending, so a lead who opted out gets no message and no conversation is started.
  if (lead->opt_out) {
    std::printf("[qualif] lead#%lld pediu para não receber mensagens (opt-out): nada enviado\n", id);
    return cli::k_failed;
  }
  // The state starts only once the first question has left.
  if (std::string reason = disparo::enviar(lead->phone, PERGUNTAS[0]); !reason.empty()) {
    std::printf("[qualif] pergunta 1/3 não enviada para lead#%lld: %s\n", id, reason.c_str());
    return cli::k_failed;
  }
  // The values are the state, the index of the question awaiting an answer and the points so far.
  // A new start therefore counts from zero.
  db::replace_conversation(id, {"qualificando", 0, 0});
  std::printf("[qualif] pergunta 1/3 enviada para lead#%lld\n", id);
  return cli::k_ok;
}

// One step of the questionnaire: score the answer to question `spin_q`, then either send the next
// question or, after the third, close and classify the lead. Answers worth 35, 25 and 5 carry the
// total through 35 and 60 to 65, which ends in "mql".
int resposta(long long id, const std::string& answer) {
  auto conv = db::get_conversation(id);
  auto lead = db::get_lead_by_id(id);
  // The range test on `spin_q` keeps the scoring within questions 1 to 3 and PERGUNTAS[next]
  // inside the array, whatever the stored row holds.
  if (!conv || conv->state != "qualificando" || !lead || conv->spin_q < 0 || conv->spin_q > 2) {
    std::printf("[qualif] lead#%lld não está em fluxo de qualificação\n", id);
    return cli::k_failed;
  }
  const long long q = conv->spin_q;
  const long long score = conv->bant_score + _pontuar_resposta(static_cast<int>(q + 1), answer);
  const long long next = q + 1;
  if (next < 3) {
    // Opt-out matters just where a question would go out, and it is tested before the answer is
    // recorded. The third answer sends the lead nothing, so it is still scored and closed.
    if (lead->opt_out) {
      std::printf("[qualif] lead#%lld pediu para não receber mensagens (opt-out): nada enviado\n", id);
      return cli::k_failed;
    }
    // This answer is taken first, so two operators typing it at once score it once.
    if (!db::advance_conversation(id, q, {"qualificando", next, score})) {
      std::printf("[qualif] lead#%lld: esta resposta já foi registrada\n", id);
      return cli::k_failed;
    }
    if (std::string reason = disparo::enviar(lead->phone, PERGUNTAS[next]); !reason.empty()) {
      // `conv` is the copy read before the advance. Putting it back leaves the same question
      // waiting, so the same answer can be typed again without counting twice; `next` is the
      // position this call had moved to.
      db::restore_conversation(id, next, *conv);
      std::printf("[qualif] pergunta %lld/3 não enviada: %s (nada registrado; rode de novo)\n", next + 1, reason.c_str());
      return cli::k_failed;
    }
    std::printf("[qualif] pergunta %lld/3 enviada | score parcial: %lld\n", next + 1, score);
    return cli::k_ok;
  }
  // The same claim as for the earlier answers, made before the lead is changed. Once the state is
  // "concluido", the test at the top of this function turns further answers away.
  if (!db::advance_conversation(id, q, {"concluido", 3, score})) {
    std::printf("[qualif] lead#%lld: esta resposta já foi registrada\n", id);
    return cli::k_failed;
  }
  // The sum starts from the stored points, so the cap keeps the fit within the 0 to 100 scale the
  // messages print. The stage uses the uncapped sum, which makes no difference above 70.
  const long long fit = std::min<long long>(score, 100);
  db::set_fit_score(id, fit);
  const std::string stage = stage_for(score);
  db::move_pipeline(id, stage, fmt::format("bant_score={}", score));
  int status = cli::k_ok;
  // The notice is optional and comes last. If it fails, the exit status reports it, but the score
  // and stage stay saved; running the command again would not resend it, as the conversation is
  // already closed.
  if (std::string op = core::trim(core::env("OPERADOR_WHATSAPP")); !op.empty()) {
    std::string text = fmt::format("[QUALIFICAÇÃO CONCLUÍDA]\nLead: {} ({})\nFit Score: {}/100\nEstágio: {}", lead->name,
                                   lead->phone, score, stage);
    if (std::string reason = disparo::enviar(op, text); !reason.empty()) {
      std::fprintf(stderr, "[qualif] aviso ao operador não enviado: %s\n", reason.c_str());
      status = cli::k_failed;
    }
  }
  std::printf("[qualif] concluído | fit_score=%lld | → %s\n", score, stage.c_str());
  return status;
}

// Shows the lead even when it has no conversation: the JSON then lacks the "conversa" key and the
// text output leaves out the BANT line.
int score(long long id, bool as_json) {
  auto lead = db::get_lead_by_id(id);
  if (!lead) {
    std::printf("[qualif] lead#%lld não encontrado\n", id);
    return cli::k_failed;
  }
  auto conv = db::get_conversation(id);
  if (as_json) {
    json out = {{"lead_id", id}, {"name", lead->name}, {"phone", lead->phone}, {"status", lead->status},
                {"fit_score", lead->fit_score}};
    if (conv) out["conversa"] = {{"bant_score", conv->bant_score}, {"spin_q", conv->spin_q}, {"state", conv->state}};
    std::printf("%s\n", out.dump(2).c_str());
    return cli::k_ok;
  }
  std::printf("\nLead    : %s (%s)\nStatus  : %s\nFit Score: %lld/100\n", lead->name.c_str(), lead->phone.c_str(),
              lead->status.c_str(), lead->fit_score);
  if (conv)
    std::printf("BANT Score: %lld | Perguntas: %lld/3 | Estado: %s\n", conv->bant_score, conv->spin_q, conv->state.c_str());
  std::printf("\n");
  return cli::k_ok;
}

}  // namespace

int qualificar_main(int argc, char** argv) {
  if (cli::help_asked(argc, argv, usage)) return cli::k_ok;
  cli::Args a = cli::open_store_tool(argc, argv);
  // Guarantees positional[0] and positional[1] for all the reads that follow.
  if (a.positional.size() < 2) return bad_usage(a.positional.empty() ? "falta o COMANDO" : "falta o LEAD_ID");
  long long id = 0;
  if (!core::parse_long(core::trim(a.positional[1]), id) || id <= 0) return bad_usage("LEAD_ID inválido: " + a.positional[1]);
  const std::string& cmd = a.positional[0];
  if (cmd == "iniciar") return iniciar(id);
  if (cmd == "resposta") {
    if (a.positional.size() < 3) return bad_usage("resposta precisa do TEXTO da resposta");
    std::string answer = a.positional[2];
    // The remaining words are joined with single spaces, so the answer may be typed without
    // quotes: `resposta 12 sim tenho verba` scores "sim tenho verba".
    for (size_t i = 3; i < a.positional.size(); ++i) answer += " " + a.positional[i];
    return resposta(id, answer);
  }
  if (cmd == "score") return score(id, a.has("--json"));
  return bad_usage("comando desconhecido: " + cmd);
}

}  // namespace qualificar
