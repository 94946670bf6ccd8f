// The one executable: the desktop launcher by default, or one of the subcommands.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "agents/crm_agent.h"
#include "core/http.h"
#include "core/log.h"
#include "desktop/desktop.h"
#include "desktop/versao.h"
#include "gateway_demo/gateway_demo.h"
#include "store/crm_db.h"
#include "store/db.h"
#include "tools/backup.h"
#include "web/entry.h"

namespace {

struct Command {
  const char* name;
  int (*entry)(int argc, char** argv);  // argv[0] is the subcommand's name
  const char* usage;
};

int server_entry(int, char**) { return crm_app::server_main(); }

const Command k_commands[] = {
    {"server", server_entry, "brenvo server                      servidor multiempresa (CRM_BIND, CRM_PORT)"},
    {"crm_db", crm_db::crm_db_main, "brenvo crm_db [ação …]             contas: criar-superadmin, criar-admin, criar-usuario, aprovar, empresas"},
    {"crm_agent", crm_agent::crm_agent_main, "brenvo crm_agent testar AGENT_ID [pergunta]   testa um agente de documentos"},
    {"db", db::db_main, "brenvo db [status]                 prepara o banco de leads; status mostra as contagens"},
    {"backup", backup::backup_main, "brenvo backup [DESTINO]            copia o banco e a mídia (com o Brenvo aberto)"},
    {"restore", backup::restore_main, "brenvo restore ARQUIVO             põe um backup no lugar do banco (com o Brenvo fechado)"},
    {"gateway-demo", gateway_demo::gateway_demo_main, "brenvo gateway-demo [--port N] [--key CHAVE]   gateway de WhatsApp de demonstração (sem número real)"},
};

void print_usage(std::FILE* to) {
  std::fprintf(to, "Uso:\n  brenvo                             abre o Brenvo (janela, navegador ou BV_HEADLESS=1)\n");
  for (const auto& c : k_commands) std::fprintf(to, "  %s\n", c.usage);
  std::fprintf(to, "  brenvo --help | --version\n");
}

}  // namespace

int main(int argc, char** argv) {
  // A client that hangs up mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The allocator's defaults hand freed memory back to the system after almost every
  // answer, and each return stops every thread of the process for a TLB flush: that
  // cost more than the pages themselves. Keep up to 16 MB of free memory per heap, and
  // map only blocks of 4 MB or more (large uploads) directly.
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // Every open page of the inbox keeps a connection: allow as many as the system lets us.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 1 << 16);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  core::http::global_init();
  try {
    if (argc < 2) return desktop::desktop_main();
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
      if (cmd == c.name) return c.entry(argc - 1, argv + 1);
    std::fprintf(stderr, "brenvo: comando desconhecido: %s\n", cmd.c_str());
    print_usage(stderr);
    return 2;
  } catch (const std::exception& e) {
    core::log_err(std::string("[Brenvo] erro: ") + e.what());
    return 1;
  }
}
