// The intent of a received text by fixed patterns, the action each intent takes on its lead,
// and `brenvo intent` (one text, or the batch of messages not yet handled).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/regex.h"
#include "core/text.h"
#include "store/db.h"
#include "store/triage.h"
#include "tools/cli.h"
#include "tools/tools.h"

namespace intent {

namespace cli = tools::cli;

namespace {

struct Rule {
  const char* intent;
  std::vector<const char*> patterns;
};

// In this order: the first rule with a match gives the intent ("não quero" is an opt-out,
// never a mere lack of interest).
const std::vector<Rule>& rules() {
  static const std::vector<Rule> k = {
      {"opt_out",
       {R"(\b(sair|remover|parar|stop|cancelar|descadastrar|n[aã]o quero|me tira)\b)",
        R"(\b(n[aã]o me manda|para de mandar|chega|desinscrever)\b)"}},
      {"agendamento",
       {R"(\b(agendar|agenda|marcar|reunião|reuni[aã]o|call|chamada|conversar|falar)\b)",
        R"(\b(quando[^?]*posso|disponibilidade|hor[aá]rio|calendly|hor[aá]rios?)\b)",
        R"(\b(posso (ligar|falar|conversar|marcar))\b)"}},
      {"interessado",
       {R"(\b(quero|interesse|interessado|contratar|fechar|comprar|orçamento)\b)",
        R"(\b(quanto custa|valor|preço|investimento|proposta|me manda|manda mais)\b)",
        R"(\b(gostei|adorei|parece bom|faz sentido|vamos em frente|bora)\b)"}},
      {"objecao_preco",
       {R"(\b(caro|muito caro|salgado|n[aã]o tenho (verba|budget|dinheiro|grana))\b)",
        R"(\b(acima do (budget|or[cç]amento)|fora do meu (budget|or[cç]amento))\b)",
        R"(\b(tem mais barato|outro mais em conta|consegue baixar|desconto)\b)"}},
      {"sem_interesse",
       {R"(\b(n[aã]o tenho interesse|n[aã]o quero|n[aã]o preciso|n[aã]o obrigad[oa])\b)",
        R"(\b(j[aá] tenho|j[aá] uso|j[aá] contratei|n[aã]o [eé] pra mim)\b)",
        R"(\b(obrigad[oa][,.]?\s*(mas\s*)?(n[aã]o|tchau|bye))\b)"}},
      {"pergunta",
       {R"(\?)", R"(\b(como (funciona|[eé]|trabalham|fazem)|o que (inclui|[eé]|tem)|qual (o prazo|a tecnologia))\b)",
        R"(\b(quanto tempo|quantos dias|me explica|me conta mais|tem exemplo)\b)"}},
      {"saudacao",
       {R"(^(oi|ol[aá]|boa[s]?\s*(tarde|noite|manha|manhã)|bom\s*dia|hey|e a[ií]|opa|eii?)[\W]*$)",
        R"(^(tudo\s*(bem|bom|certo|ok)\??|como\s*(vai|est[aá])\??)[\W]*$)"}},
      {"ruido", {R"(^(ok|oke?|okay|kk+|rs+|haha|ahaha|kkk+|emoji|👍|✅|🙏|\.|\.\.+|,)[\W]*$)", R"(^\s*$)"}},
  };
  return k;
}

struct Compiled {
  const char* intent;
  std::vector<std::unique_ptr<core::Regex>> patterns;
};

const std::vector<Compiled>& compiled() {
  static const std::vector<Compiled> k = [] {
    std::vector<Compiled> out;
    for (const auto& r : rules()) {
      Compiled c{r.intent, {}};
      for (const char* p : r.patterns) c.patterns.push_back(std::make_unique<core::Regex>(p, true));
      out.push_back(std::move(c));
    }
    return out;
  }();
  return k;
}

}  // namespace

std::string classificar(const std::string& text) {
  const std::string t = core::unicode_lower(core::trim(text));
  for (const auto& rule : compiled())
    for (const auto& p : rule.patterns)
      if (p->search(t)) return rule.intent;
  return "pergunta";
}

std::string descricao(const std::string& intent) {
  static const std::pair<const char*, const char*> k_acoes[] = {
      {"opt_out", "blacklist + responde 'ok, parei' + status=perdido"},
      {"agendamento", "envia CALENDLY_URL + state=aguardando_reuniao"},
      {"interessado", "status=sql + tag=quente + alerta humano"},
      {"objecao_preco", "status=em_conversa + tag=objecao_preco + alerta humano"},
      {"sem_interesse", "status=perdido + tag=frio"},
      {"pergunta", "state=em_conversa + alerta humano"},
      {"saudacao", "responde com {{first_name}}"},
      {"ruido", "ignora"}};
  for (const auto& [k, v] : k_acoes)
    if (intent == k) return v;
  return "—";
}

int processar_pendentes() {
  auto rows = db::pending_inbox();
  if (rows.empty()) {
    std::printf("[intent] nenhuma mensagem pendente\n");
    return cli::k_ok;
  }
  std::printf("[intent] processando %zu mensagens...\n", rows.size());
  const std::string calendly = core::env("CALENDLY_URL");
  // Rows are taken a batch at a time, each with its action in the batch's one transaction:
  // a second batch, or the daemon, never applies one again, and a large backlog costs one
  // disk flush per batch instead of one per row.
  constexpr size_t k_batch = 500;
  for (size_t from = 0; from < rows.size() && !cli::interrupted(); from += k_batch) {
    const std::vector<db::PendingMessage> batch(rows.begin() + static_cast<long>(from),
                                                rows.begin() + static_cast<long>(std::min(rows.size(), from + k_batch)));
    std::vector<std::string> intents;
    for (const auto& m : batch) intents.push_back(classificar(m.content));
    const auto handled = db::handle_inbox(batch, intents, calendly);
    for (size_t i = 0; i < batch.size(); ++i) {
      if (handled[i].result)
        std::printf("  msg#%lld | %s | %s\n", batch[i].id, cli::pad(intents[i], 18).c_str(), handled[i].result->c_str());
      else if (!handled[i].error.empty())
        std::printf("  msg#%lld | erro: %s\n", batch[i].id, handled[i].error.c_str());
    }
    if (cli::progress_shown() && rows.size() > k_batch)
      std::fprintf(stderr, "\r[intent] %zu de %zu", std::min(rows.size(), from + k_batch), rows.size());
  }
  if (cli::progress_shown() && rows.size() > k_batch) std::fprintf(stderr, "\n");
  return cli::k_ok;
}

int intent_main(int argc, char** argv) {
  if (cli::wants_help(argc, argv) || argc < 2) {
    std::printf("Uso: brenvo intent TEXTO…     classifica o texto e mostra a ação\n"
                "     brenvo intent --batch     classifica e aplica as mensagens ainda não tratadas\n");
    return argc < 2 ? cli::k_usage : cli::k_ok;
  }
  cli::start();
  if (std::string(argv[1]) == "--batch") {
    db::init();
    return processar_pendentes();
  }
  std::string text;
  for (int i = 1; i < argc; ++i) text += (i > 1 ? " " : "") + std::string(argv[i]);
  const std::string it = classificar(text);
  std::printf("Texto  : %s\nIntent : %s\nAção   : %s\n", text.c_str(), it.c_str(), descricao(it).c_str());
  return cli::k_ok;
}

}  // namespace intent
