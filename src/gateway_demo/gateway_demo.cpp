/*
 * Runs the demo gateway as a foreground command. Settings come from the environment first and the
 * arguments second, so an argument wins; the key is then checked, or generated when none was
 * given. The stop signals are blocked before the Gateway and the web server are created, the
 * server's handler passes requests to the Gateway, and the main thread sleeps in sigwait. A signal
 * wakes it to stop the server first, since its handler calls into the Gateway, and the Gateway
 * after it.
 */
#include "gateway_demo/gateway_demo.h"

#include <signal.h>

#include <cstdio>
#include <string>

#include "core/crypto.h"
#include "core/env.h"
#include "core/log.h"
#include "core/service.h"
#include "core/text.h"
#include "gateway_demo/gateway.h"
#include "web/server.h"

namespace gateway_demo {
namespace {

constexpr int k_default_port = 8080;  // where Brenvo looks for the gateway by default

void usage(std::FILE* to) {
  std::fprintf(to,
               "Uso: brenvo gateway-demo [--port N] [--key CHAVE]\n"
               "  Um gateway de WhatsApp de demonstração em 127.0.0.1 (porta %d), com contatos\n"
               "  fictícios, para experimentar o Brenvo sem um número de WhatsApp.\n"
               "  --port N      porta (ou DEMO_GATEWAY_PORT)\n"
               "  --key CHAVE   chave da API (ou DEMO_GATEWAY_KEY); sem ela, uma chave nova a cada início\n",
               k_default_port);
}

// Leaves `port` untouched on failure, so a refused text cannot disturb the default. The range is
// tested on the long long, before the narrowing: 0 and 65536 are refused, 65535 passes.
bool parse_port(const std::string& text, int& port) {
  long long p = 0;
  if (!core::parse_long(core::trim(text), p) || p < 1 || p > 65535) return false;
  port = static_cast<int>(p);
  return true;
}

// A key travels in a header: printable ASCII without blanks.
bool valid_key(const std::string& k) {
  if (k.empty() || k.size() > 200) return false;
  // A byte outside ASCII is refused whatever the sign of char: as a negative value it lies below
  // the blank, as a positive one above '~'.
  for (char c : k)
    if (c <= ' ' || c > '~') return false;
  return true;
}

}  // namespace

int gateway_demo_main(int argc, char** argv) {
  int port = k_default_port;
  std::string key = core::env("DEMO_GATEWAY_KEY");
  bool key_given = !key.empty();
  // Checked before the arguments are read, so a bad value ends the run even when --port follows.
  if (std::string p = core::env("DEMO_GATEWAY_PORT"); !p.empty() && !parse_port(p, port)) {
    std::fprintf(stderr, "DEMO_GATEWAY_PORT inválida: \"%s\". Use um número entre 1 e 65535.\n", p.c_str());
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    }
    if ((a == "--port" || a == "--key") && i + 1 < argc) {
      // The next argument is the value whatever it looks like: `--key --help` makes "--help" the
      // key. A --port or --key in last place has no value and falls through to the
      // unknown-argument answer.
      const std::string v = argv[++i];
      if (a == "--key") {
        key = v;
        key_given = true;
      } else if (!parse_port(v, port)) {
        std::fprintf(stderr, "Porta inválida: \"%s\". Use um número entre 1 e 65535.\n", v.c_str());
        return 2;
      }
      continue;
    }
    std::fprintf(stderr, "Argumento desconhecido: %s\n", a.c_str());
    usage(stderr);
    return 2;
  }
  // An empty DEMO_GATEWAY_KEY counts as no key, but an empty --key counts as given and is refused
  // here.
  if (key_given && !valid_key(key)) {
    std::fprintf(stderr, "Chave inválida: use de 1 a 200 caracteres visíveis, sem espaços.\n");
    return 2;
  }
  if (!key_given) key = core::random_hex(16);

  // Ctrl-C is waited for below; every thread started from here on inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  // Declared before the server, whose handler holds a reference to it: locals die in reverse
  // order, so the gateway outlives the server on every return.
  Gateway gateway({key, address, core::parse_timer_scale(core::env("BRENVO_TIMER_SCALE"))});
  web::ServeOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.workers = 4;
  options.loop_threads = 1;
  options.max_connections = 256;
  options.handler = [&gateway](web::Request& req) { return gateway.handle(req); };
  auto server = web::serve(options);
  if (!server) {
    core::log_err("[gateway-demo] a porta " + std::to_string(port) +
                  " está em uso: feche o que a ocupa ou escolha outra com --port.");
    return 1;
  }
  // A key given by the user is known to them; only a new one is shown whole.
  const std::string shown = key_given ? "a que você informou (terminada em " + core::tail6(key) + ")" : key;
  core::log("=== Brenvo — gateway de WhatsApp de demonstração (contatos e números fictícios) ===\n"
            "Escutando em " + address + "\n"
            "Chave da API: " + shown + "\n"
            "\n"
            "No Brenvo, abra Configurações → WhatsApp → Evolution API e preencha:\n"
            "  Endereço do servidor: " + address + "\n"
            "  Chave da API:         " + shown + "\n"
            "Depois, na página de WhatsApp do projeto, adicione um número e peça o QR Code:\n"
            "o número de demonstração se conecta sozinho em alguns segundos.\n"
            "Ctrl-C encerra.");
  int sig = 0;
  // Takes the pending signal in place of its default action, which would end the process before
  // the stops below. This relies on both signals being blocked.
  sigwait(&sigs, &sig);
  server->stop();
  gateway.stop();
  core::log("[gateway-demo] encerrado.");
  return 0;
}

}  // namespace gateway_demo
