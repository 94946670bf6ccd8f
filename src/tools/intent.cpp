// The intent of a received text by fixed patterns, the action each intent takes on its lead,
// and `brenvo intent` (one text, or the batch of messages not yet handled).
#include <algorithm>
#include <array>
#include <cstdint>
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

// A pattern and the words it cannot match without: lower-case ASCII pieces, at least one of
// which is in every text the pattern matches (none: the pattern always runs). They let a long
// text skip most patterns after one pass over it instead of one scan per pattern.
struct Pattern {
  const char* regex;
  std::vector<const char*> needles;
};

struct Rule {
  const char* intent;
  std::vector<Pattern> patterns;
};

// In this order: the first rule with a match gives the intent ("não quero" is an opt-out,
// never a mere lack of interest).
const std::vector<Rule>& rules() {
  static const std::vector<Rule> k = {
      {"opt_out",
       {{R"(\b(sair|remover|parar|stop|cancelar|descadastrar|n[aã]o quero|me tira)\b)",
         {"sair", "remover", "parar", "stop", "cancelar", "descadastrar", "o quero", "me tira"}},
        {R"(\b(n[aã]o me manda|para de mandar|chega|desinscrever)\b)",
         {"o me manda", "para de mandar", "chega", "desinscrever"}}}},
      {"agendamento",
       {{R"(\b(agendar|agenda|marcar|reunião|reuni[aã]o|call|chamada|conversar|falar)\b)",
         {"agenda", "marcar", "reuni", "call", "chamada", "conversar", "falar"}},
        {R"(\b(quando[^?]*posso|disponibilidade|hor[aá]rio|calendly|hor[aá]rios?)\b)",
         {"quando", "disponibilidade", "hor", "calendly"}},
        {R"(\b(posso (ligar|falar|conversar|marcar))\b)", {"posso "}}}},
      {"interessado",
       {{R"(\b(quero|interesse|interessado|contratar|fechar|comprar|orçamento)\b)",
         {"quero", "interess", "contratar", "fechar", "comprar", "amento"}},
        {R"(\b(quanto custa|valor|preço|investimento|proposta|me manda|manda mais)\b)",
         {"quanto custa", "valor", "pre", "investimento", "proposta", "me manda", "manda mais"}},
        {R"(\b(gostei|adorei|parece bom|faz sentido|vamos em frente|bora)\b)",
         {"gostei", "adorei", "parece bom", "faz sentido", "vamos em frente", "bora"}}}},
      {"objecao_preco",
       {{R"(\b(caro|muito caro|salgado|n[aã]o tenho (verba|budget|dinheiro|grana))\b)",
         {"caro", "salgado", "o tenho "}},
        {R"(\b(acima do (budget|or[cç]amento)|fora do meu (budget|or[cç]amento))\b)", {"acima do ", "fora do meu "}},
        {R"(\b(tem mais barato|outro mais em conta|consegue baixar|desconto)\b)",
         {"tem mais barato", "outro mais em conta", "consegue baixar", "desconto"}}}},
      {"sem_interesse",
       {{R"(\b(n[aã]o tenho interesse|n[aã]o quero|n[aã]o preciso|n[aã]o obrigad[oa])\b)",
         {"o tenho interesse", "o quero", "o preciso", "o obrigad"}},
        {R"(\b(j[aá] tenho|j[aá] uso|j[aá] contratei|n[aã]o [eé] pra mim)\b)",
         {" tenho", " uso", " contratei", " pra mim"}},
        {R"(\b(obrigad[oa][,.]?\s*(mas\s*)?(n[aã]o|tchau|bye))\b)", {"obrigad"}}}},
      {"pergunta",
       {{R"(\?)", {"?"}},
        {R"(\b(como (funciona|[eé]|trabalham|fazem)|o que (inclui|[eé]|tem)|qual (o prazo|a tecnologia))\b)",
         {"como ", "o que ", "qual "}},
        {R"(\b(quanto tempo|quantos dias|me explica|me conta mais|tem exemplo)\b)",
         {"quanto tempo", "quantos dias", "me explica", "me conta mais", "tem exemplo"}}}},
      // Anchored at the text's start: cheap already.
      {"saudacao",
       {{R"(^(oi|ol[aá]|boa[s]?\s*(tarde|noite|manha|manhã)|bom\s*dia|hey|e a[ií]|opa|eii?)[\W]*$)", {}},
        {R"(^(tudo\s*(bem|bom|certo|ok)\??|como\s*(vai|est[aá])\??)[\W]*$)", {}}}},
      {"ruido", {{R"(^(ok|oke?|okay|kk+|rs+|haha|ahaha|kkk+|emoji|👍|✅|🙏|\.|\.\.+|,)[\W]*$)", {}}, {R"(^\s*$)", {}}}},
  };
  return k;
}

// Every pattern's needles found in one pass (Aho–Corasick over the few bytes needles use).
class NeedleScan {
 public:
  explicit NeedleScan(const std::vector<std::pair<std::string, unsigned>>& needles) {
    m_class.fill(0);
    for (const auto& [word, pattern] : needles)
      for (unsigned char c : word)
        if (m_class[c] == 0) m_class[c] = static_cast<uint8_t>(++m_classes);
    add_state();
    for (const auto& [word, pattern] : needles) {
      size_t s = 0;
      for (unsigned char c : word) {
        const uint8_t k = m_class[c];
        if (m_next[s * width() + k] == 0) {
          const size_t n = add_state();
          m_next[s * width() + k] = static_cast<uint32_t>(n);
        }
        s = m_next[s * width() + k];
      }
      m_found[s] |= uint64_t{1} << pattern;
    }
    // Breadth first: each state's failure state is done before it, so its moves and finds
    // can be completed from it.
    std::vector<size_t> fail(m_found.size(), 0), queue;
    for (size_t k = 1; k < width(); ++k)
      if (m_next[k] != 0) queue.push_back(m_next[k]);
    for (size_t i = 0; i < queue.size(); ++i) {
      const size_t s = queue[i];
      m_found[s] |= m_found[fail[s]];
      for (size_t k = 1; k < width(); ++k) {
        uint32_t& to = m_next[s * width() + k];
        const uint32_t via = m_next[fail[s] * width() + k];
        if (to == 0) {
          to = via;
        } else {
          fail[to] = via;
          queue.push_back(to);
        }
      }
    }
  }

  // The set of patterns (bit i for pattern i) with a needle in `t`.
  uint64_t scan(const std::string& t) const {
    uint64_t found = 0;
    size_t s = 0;
    for (unsigned char c : t) {
      s = m_next[s * width() + m_class[c]];
      found |= m_found[s];
    }
    return found;
  }

 private:
  size_t width() const { return m_classes + 1u; }
  size_t add_state() {
    m_next.resize(m_next.size() + width(), 0);
    m_found.push_back(0);
    return m_found.size() - 1;
  }

  // Bytes no needle uses are class 0, which always leads back to the start.
  std::array<uint8_t, 256> m_class{};
  unsigned m_classes = 0;
  std::vector<uint32_t> m_next;
  std::vector<uint64_t> m_found;
};

struct Compiled {
  const char* intent;
  std::vector<std::unique_ptr<core::Regex>> patterns;
  std::vector<uint64_t> bits;  // per pattern: its bit among the needles' finds, 0 if none
};

struct Classifier {
  std::vector<Compiled> rules;
  std::unique_ptr<NeedleScan> needles;
};

const Classifier& classifier() {
  static const Classifier k = [] {
    Classifier out;
    std::vector<std::pair<std::string, unsigned>> needles;
    unsigned index = 0;
    for (const auto& r : rules()) {
      Compiled c{r.intent, {}, {}};
      for (const auto& p : r.patterns) {
        c.patterns.push_back(std::make_unique<core::Regex>(p.regex, true));
        c.bits.push_back(p.needles.empty() ? 0 : uint64_t{1} << index);
        for (const char* n : p.needles) needles.emplace_back(n, index);
        ++index;
      }
      out.rules.push_back(std::move(c));
    }
    out.needles = std::make_unique<NeedleScan>(needles);
    return out;
  }();
  return k;
}

// Caseless, an ASCII letter also matches ſ (U+017F) and the Kelvin sign (U+212A), which
// lower-casing leaves or may leave as they are: with either in the text, no pattern is skipped.
bool has_ascii_look_alike(const std::string& t) {
  return t.find("\xC5\xBF") != std::string::npos || t.find("\xE2\x84\xAA") != std::string::npos;
}

std::string classify(const std::string& text, bool skip) {
  const std::string t = core::unicode_lower(core::trim(text));
  const Classifier& c = classifier();
  const uint64_t found = skip && !has_ascii_look_alike(t) ? c.needles->scan(t) : ~uint64_t{0};
  for (const auto& rule : c.rules)
    for (size_t i = 0; i < rule.patterns.size(); ++i)
      if ((rule.bits[i] == 0 || (found & rule.bits[i]) != 0) && rule.patterns[i]->search(t)) return rule.intent;
  return "pergunta";
}

}  // namespace

std::string classificar(const std::string& text) { return classify(text, true); }

std::string classificar_cada_padrao(const std::string& text) { return classify(text, false); }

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
