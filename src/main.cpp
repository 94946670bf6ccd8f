// The one executable: the desktop launcher by default, or one of the subcommands.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "app/boot.h"
#include "app/versao.h"
#include "core/http.h"
#include "core/log.h"
#include "desktop/desktop.h"
#include "gateway_demo/gateway_demo.h"
#include "tools/backup.h"
#include "tools/disparo_cli.h"
#include "tools/extrair_leads.h"
#include "tools/followup.h"
#include "tools/inbox.h"
#include "tools/tools.h"
#include "web/entry.h"
#include "web/webhook_daemon.h"

namespace {

struct Command {
  const char* name;
  std::optional<app::Kind> kind;        // how the process starts; none: it needs no store
  int (*entry)(int argc, char** argv);  // argv[0] is the subcommand's name
  const char* usage;
};

int server_entry(int, char**) { return crm_app::server_main(); }
int inbox_entry(int argc, char** argv) { return inbox::inbox_main(argc, argv, web::listen_daemon); }

const Command k_commands[] = {
    {"server", app::Kind::server, server_entry, "brenvo server                      servidor multiempresa (CRM_BIND, CRM_PORT)"},
    {"crm_db", app::Kind::tool, crm_db::crm_db_main, "brenvo crm_db [ação …]             contas: criar-superadmin, criar-admin, criar-usuario, aprovar, empresas"},
    {"crm_agent", app::Kind::tool, crm_agent::crm_agent_main, "brenvo crm_agent testar AGENT_ID [pergunta]   testa um agente de documentos"},
    {"db", app::Kind::tool, db::db_main, "brenvo db [status]                 prepara o banco de leads; status mostra as contagens"},
    {"backup", app::Kind::tool, backup::backup_main, "brenvo backup [DESTINO]            copia o banco e a mídia (com o Brenvo aberto)"},
    {"restore", app::Kind::tool, backup::restore_main, "brenvo restore ARQUIVO             põe um backup no lugar do banco (com o Brenvo fechado)"},
    {"disparo", app::Kind::tool, disparo::disparo_main, "brenvo disparo [grupos|broadcast|x1|x1-lista|preview] …   envios pelo WhatsApp a grupos, a um número ou a um CSV"},
    {"extrair_leads", app::Kind::tool, extrair_leads::extrair_leads_main, "brenvo extrair_leads [grupos|extrair|importar] …   membros de grupos e CSV viram leads"},
    {"followup", app::Kind::tool, followup::followup_main, "brenvo followup [agendar|rodar|listar|daemon|cadencias] …   cadências de mensagens nos próximos dias"},
    {"inbox", app::Kind::tool, inbox_entry, "brenvo inbox [serve|pull|triage|watch]   recebe o WhatsApp, classifica e responde"},
    {"intent", app::Kind::tool, intent::intent_main, "brenvo intent TEXTO… | --batch       a intenção de um texto, ou das mensagens não tratadas"},
    {"qualificar", app::Kind::tool, qualificar::qualificar_main, "brenvo qualificar iniciar|resposta|score LEAD_ID …   três perguntas de qualificação pelo WhatsApp"},
    {"pipeline", app::Kind::tool, pipeline::pipeline_main, "brenvo pipeline [kanban|forecast|funil|audit|mover] …   o funil no terminal"},
    {"relatorio", app::Kind::tool, relatorio::relatorio_main, "brenvo relatorio [semana] [salvar]   relatório do dia ou da semana em Markdown"},
    {"health_check", app::Kind::tool, health_check::health_check_main, "brenvo health_check [--json]       gateway, número, banco e webhook"},
    {"gateway-demo", std::nullopt, gateway_demo::gateway_demo_main, "brenvo gateway-demo [--port N] [--key CHAVE]   gateway de WhatsApp de demonstração (sem número real)"},
};

void print_usage(std::FILE* to) {
  std::fprintf(to, "Uso:\n  brenvo                             abre o Brenvo (janela, navegador ou BV_HEADLESS=1)\n");
  for (const auto& c : k_commands) std::fprintf(to, "  %s\n", c.usage);
  std::fprintf(to, "  brenvo --help | --version\n");
}

// The start-up of the entry point; false (after printing why, under `tag`) when it failed.
bool booted(app::Kind kind, const std::string& tag) {
  auto r = app::boot(kind);
  if (!r) core::log_err("[" + tag + "] " + r.error());
  return r.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  // A client that hangs up mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The allocator's defaults hand freed memory back to the system after almost every
  // answer, and each return stops every thread of the process for a TLB flush: that
  // cost more than the pages themselves. Keep up to 1 MB of free memory at the top of
  // each heap (a small page never frees that much; each worker's heap kept up to 16 MB
  // after a board, and malloc_trim does not shrink a worker's heap from the top), and
  // map only blocks of 4 MB or more (large uploads) directly.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // Every open page of the inbox keeps a connection: allow as many as the system lets us.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 1 << 16);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  core::http::global_init();
  try {
    if (argc < 2) return booted(app::Kind::desktop, "Brenvo") ? desktop::desktop_main() : 1;
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h") {
      print_usage(stdout);
      return 0;
    }
    if (cmd == "--version") {
      std::printf("Brenvo %s\n", versao::VERSAO);
      return 0;
    }
    for (const auto& c : k_commands)
      if (cmd == c.name) {
        if (c.kind && !booted(*c.kind, *c.kind == app::Kind::server ? "crm_app" : c.name)) return 1;
        return c.entry(argc - 1, argv + 1);
      }
    std::fprintf(stderr, "brenvo: comando desconhecido: %s\n", cmd.c_str());
    print_usage(stderr);
    return 2;
  } catch (const std::exception& e) {
    core::log_err(std::string("[Brenvo] erro: ") + e.what());
    return 1;
  }
}
