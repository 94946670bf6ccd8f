// `brenvo followup`: cadences of messages over the following days, scheduled per lead and
// sent when due, each at most once.
#include "tools/followup.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/text.h"
#include "store/db.h"
#include "store/followup.h"
#include "tools/cli.h"
#include "tools/disparo.h"

namespace followup {

namespace cli = tools::cli;
using nlohmann::json;

const std::vector<Cadencia>& CADENCIAS() {
  static const std::vector<Cadencia> k = {
      {"followup_padrao",
       "Retomada de conversa — 5 toques",
       {{0, "Oi {{first_name}}! Tudo bem? Vi que você demonstrou interesse nos nossos serviços. Posso te contar mais "
            "sobre como a Brenvo pode ajudar sua marca?"},
        {1, "{{first_name}}, passando para reforçar que estou à disposição! Nossos clientes costumam ver resultados já "
            "nas primeiras semanas. Posso te mostrar alguns casos?"},
        {3, "{{first_name}}, última vez que falei sobre a Brenvo — entendo que a decisão leva tempo. Se quiser "
            "conversar sem compromisso, é só chamar!"},
        {7, "Oi {{first_name}}! Só queria saber se surgiu alguma dúvida. Estou aqui quando precisar."},
        {14, "{{first_name}}, está tudo bem por aí? Se em algum momento precisar de um site que converte de verdade, a "
             "Brenvo tá aqui. Abraço!"}}},
      {"recuperacao_carrinho",
       "Urgência crescente — 3 toques",
       {{0, "{{first_name}}, vi que você se interessou mas não finalizamos. Ainda posso te ajudar? Temos uma condição "
            "especial essa semana!"},
        {1, "{{first_name}}, a condição especial encerra amanhã. Posso reservar sua vaga?"},
        {3, "Último aviso {{first_name}} — a oferta especial encerrou, mas pode me chamar para conversarmos sem "
            "compromisso."}}},
      {"pos_proposta",
       "Acompanhamento pós-proposta — 5 toques",
       {{1, "{{first_name}}, conseguiu analisar a proposta que enviei? Fico à disposição para tirar qualquer dúvida!"},
        {3, "{{first_name}}, alguma dúvida sobre os valores ou escopo? Posso ajustar conforme sua necessidade."},
        {7, "Oi {{first_name}}! Só confirmando interesse — a proposta ainda está válida. Posso agendar uma call para "
            "alinharmos?"},
        {14, "{{first_name}}, a proposta vence em breve. Se precisar revisar ou tem alguma objeção, pode falar "
             "abertamente!"},
        {30, "{{first_name}}, break-up message: entendo que o momento pode não ser ideal. Quando precisar de um site "
             "premium, estarei aqui. Abraço!"}}},
      {"reativacao",
       "Base fria — 3 toques",
       {{0, "Oi {{first_name}}! Faz um tempo que não falamos. A Brenvo lançou novos serviços de motion e landing "
            "pages. Posso te mostrar?"},
        {7, "{{first_name}}, compartilho um resultado recente de cliente: +340% de conversão em 60 dias com nova "
            "landing page. Quer saber como?"},
        {30, "{{first_name}}, última mensagem — se precisar de uma presença digital que vende de verdade, pode contar "
             "com a Brenvo. Até mais!"}}},
  };
  return k;
}

namespace {

constexpr int k_intervalo_s = 60;

const Cadencia* find(const std::string& key) {
  for (const auto& c : CADENCIAS())
    if (c.key == key) return &c;
  return nullptr;
}

void usage(std::FILE* to) {
  std::fprintf(to,
               "Uso: brenvo followup COMANDO [argumentos]\n"
               "  agendar LEAD_ID [CADENCIA]   agenda a cadência (padrão followup_padrao) para o lead\n"
               "  rodar                        envia uma vez cada toque vencido\n"
               "  listar [LEAD_ID] [--json]    mostra os toques pendentes\n"
               "  daemon                       roda a cada 60 s até Ctrl+C\n"
               "  cadencias [--json]           mostra as cadências\n");
}

int bad_usage(const std::string& why) { return cli::usage_error("followup", usage, why); }

bool lead_id_of(const std::string& text, long long& id) {
  return core::parse_long(core::trim(text), id) && id > 0 && id < (1LL << 53);
}

int agendar(const cli::Args& a) {
  long long lead_id = 0;
  if (a.positional.size() < 2 || !lead_id_of(a.positional[1], lead_id))
    return bad_usage(a.positional.size() < 2 ? "agendar precisa do LEAD_ID" : "LEAD_ID inválido: " + a.positional[1]);
  const std::string key = a.positional.size() > 2 ? a.positional[2] : "followup_padrao";
  const Cadencia* c = find(key);
  if (!c) {
    std::string keys;
    for (const auto& k : CADENCIAS()) keys += (keys.empty() ? "" : ", ") + k.key;
    std::printf("[followup] cadência '%s' não existe. Use: %s\n", key.c_str(), keys.c_str());
    return cli::k_usage;
  }
  const auto base = core::now();
  std::vector<std::string> due;
  for (const auto& t : c->toques) due.push_back(core::local_iso(base + std::chrono::hours(24 * t.dia)));
  if (!db::schedule_followups(lead_id, key, due)) {
    std::printf("[followup] lead#%lld não encontrado\n", lead_id);
    return cli::k_failed;
  }
  std::printf("[followup] %zu toques agendados para lead#%lld — cadência: %s\n", due.size(), lead_id, key.c_str());
  return cli::k_ok;
}

json lead_record(const db::LeadRow& l) {
  return {{"id", l.id}, {"phone", l.phone}, {"name", l.name}, {"first_name", l.first_name}, {"source", l.source},
          {"status", l.status}, {"tag", l.tag}, {"custom_fields", l.custom_fields}};
}

// One pass over the due jobs; answers how many sends failed.
size_t rodar() {
  auto jobs = db::due_followups(core::local_iso_now());
  if (jobs.empty()) {
    std::printf("[followup] nenhum job vencido\n");
    return 0;
  }
  std::printf("[followup] %zu jobs para executar\n", jobs.size());
  size_t failures = 0;
  for (const auto& j : jobs) {
    if (cli::interrupted()) break;
    // The lead as it is now: one that opted out or closed since the selection keeps its job.
    auto lead = db::get_lead_by_id(j.lead_id);
    const Cadencia* c = find(j.cadencia);
    if (!lead || !c || j.step < 0 || static_cast<size_t>(j.step) >= c->toques.size()) {
      db::close_followup(j.id);
      continue;
    }
    if (lead->opt_out || lead->status == "ganho" || lead->status == "perdido") continue;
    // Taken before the send: two runs at once, or a run killed mid-send, never send it twice.
    if (!db::claim_followup(j.id)) continue;
    const std::string text = disparo::_renderizar(c->toques[static_cast<size_t>(j.step)].texto, lead_record(*lead));
    const std::string reason = disparo::enviar(lead->phone, text);
    if (reason.empty()) {
      try {
        db::log_touch(lead->id, "out", text, "text", "followup_" + j.cadencia);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[followup] envio não registrado: %s\n", e.what());
      }
      std::printf("  OK | lead#%lld (%s) | %s step %lld/%zu\n", lead->id, lead->name.c_str(), j.cadencia.c_str(),
                  j.step + 1, c->toques.size());
    } else {
      ++failures;
      std::printf("  ERRO | lead#%lld | %s\n", lead->id, core::utf8_truncate(reason, 60).c_str());
    }
    std::fflush(stdout);
  }
  return failures;
}

int listar(const cli::Args& a) {
  std::optional<long long> lead;
  if (a.positional.size() > 1) {
    long long id = 0;
    if (!core::parse_long(core::trim(a.positional[1]), id) || id < 0) return bad_usage("LEAD_ID inválido: " + a.positional[1]);
    if (id != 0) lead = id;
  }
  auto jobs = db::pending_followups(lead, 50);
  if (a.has("--json")) {
    json out = json::array();
    for (const auto& j : jobs)
      out.push_back({{"id", j.id}, {"lead_id", j.lead_id}, {"lead", j.lead_name}, {"cadencia", j.cadencia},
                     {"step", j.step}, {"scheduled_at", j.scheduled_at}});
    std::printf("%s\n", out.dump(2, ' ', false, json::error_handler_t::replace).c_str());
    return cli::k_ok;
  }
  if (jobs.empty()) {
    std::printf("[followup] nenhum job pendente\n");
    return cli::k_ok;
  }
  std::printf("\n%s  %s  %s  %s  %s\n", cli::col("ID", 5, true).c_str(), cli::col("Lead", 20).c_str(),
              cli::col("Cadência", 22).c_str(), cli::col("Step", 4, true).c_str(), "Agendado");
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "─";
  std::printf("%s\n", rule.c_str());
  for (const auto& j : jobs)
    std::printf("%s  %s  %s  %s  %s\n", cli::col(std::to_string(j.id), 5, true).c_str(), cli::col(j.lead_name, 20).c_str(),
                cli::col(j.cadencia, 22).c_str(), cli::col(std::to_string(j.step), 4, true).c_str(),
                j.scheduled_at.empty() ? "—" : core::utf8_truncate(j.scheduled_at, 16).c_str());
  std::printf("\n");
  return cli::k_ok;
}

int cadencias(const cli::Args& a) {
  if (a.has("--json")) {
    json out = json::array();
    for (const auto& c : CADENCIAS()) {
      json toques = json::array();
      for (const auto& t : c.toques) toques.push_back({{"dia", t.dia}, {"texto", t.texto}});
      out.push_back({{"key", c.key}, {"descricao", c.descricao}, {"toques", toques}});
    }
    std::printf("%s\n", out.dump(2).c_str());
    return cli::k_ok;
  }
  for (const auto& c : CADENCIAS())
    std::printf("  %s %s (%zu toques)\n", cli::col(c.key, 25).c_str(), c.descricao.c_str(), c.toques.size());
  return cli::k_ok;
}

}  // namespace

int followup_main(int argc, char** argv) {
  if (cli::help_asked(argc, argv, usage)) return cli::k_ok;
  cli::Args a = cli::open_store_tool(argc, argv);
  if (a.positional.empty()) return bad_usage("falta o COMANDO");
  const std::string& cmd = a.positional[0];
  if (cmd == "agendar") return agendar(a);
  if (cmd == "rodar") return rodar() ? cli::k_failed : cli::k_ok;
  if (cmd == "listar") return listar(a);
  if (cmd == "cadencias") return cadencias(a);
  if (cmd == "daemon") {
    std::printf("[followup] daemon iniciado — checando a cada %ds | Ctrl+C para parar\n", k_intervalo_s);
    std::fflush(stdout);
    while (!cli::interrupted()) {
      try {
        rodar();
      } catch (const std::exception& e) {
        std::printf("[followup] erro: %s\n", e.what());
      }
      std::fflush(stdout);
      if (!cli::pause(k_intervalo_s)) break;
    }
    std::printf("[followup] daemon encerrado\n");
    return cli::k_ok;
  }
  return bad_usage("comando desconhecido: " + cmd);
}

}  // namespace followup
