// `brenvo crm_db`: accounts and companies from the command line.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "store/companies.h"
#include "store/crm_db.h"
#include "tools/tools.h"

namespace crm_db {
namespace {

void print_usage() {
  core::log(
      "Uso:\n"
      "  brenvo crm_db                                          inicializa o banco\n"
      "  brenvo crm_db criar-superadmin NOME EMAIL SENHA        cria um super-admin (empresa 1)\n"
      "  brenvo crm_db criar-admin NOME EMAIL SENHA [EMPRESA]   cria um admin da empresa (1 se omitida)\n"
      "  brenvo crm_db criar-usuario NOME EMAIL SENHA [EMPRESA] cria um usuario da empresa (1 se omitida)\n"
      "  brenvo crm_db aprovar EMPRESA                          aprova a empresa\n"
      "  brenvo crm_db empresas [pendentes]                     lista as empresas (só as pendentes)");
}

// A company id from the command line; false (after saying why) when it is not a whole number.
bool parse_company_id(const std::string& text, long long& out) {
  if (core::parse_long(text, out)) return true;
  core::log_err(fmt::format("Erro: o id da empresa deve ser um número inteiro (recebido: \"{}\").", text));
  return false;
}

}  // namespace

int crm_db_main(int argc, char** argv) {
  init();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) return 0;

  const std::string& cmd = args[0];
  const size_t n = args.size() - 1;
  if (cmd == "criar-superadmin" && n == 3) {
    auto uid = create_user(args[1], args[2], args[3], "superadmin", 1);
    if (!uid) return 1;
    core::log(fmt::format("Super-admin criado (id={})", *uid));
    return 0;
  }
  if ((cmd == "criar-admin" || cmd == "criar-usuario") && (n == 3 || n == 4)) {
    long long cid = 1;
    if (n == 4 && !parse_company_id(args[4], cid)) return 2;
    // A user of a company that does not exist could never sign in.
    if (!get_company(cid)) {
      core::log_err(fmt::format("Erro: a empresa {} não existe.", cid));
      return 2;
    }
    const bool admin = cmd == "criar-admin";
    auto uid = create_user(args[1], args[2], args[3], admin ? "admin" : "member", cid);
    if (!uid) return 1;
    // Company 1 is the system's own, where the super-admin lives: say so when it was not chosen.
    core::log(fmt::format("{} criado (id={}) empresa={}{}", admin ? "Admin" : "Usuario", *uid, cid,
                          n == 3 ? " (empresa do sistema: informe o id da empresa para outra)" : ""));
    return 0;
  }
  if (cmd == "aprovar" && n == 1) {
    long long cid = 0;
    if (!parse_company_id(args[1], cid)) return 2;
    if (!activate_company(cid)) {
      core::log_err(fmt::format("Empresa {} não encontrada.", cid));
      return 1;
    }
    core::log(fmt::format("Empresa {} aprovada.", cid));
    return 0;
  }
  if (cmd == "empresas" && (n == 0 || (n == 1 && args[1] == "pendentes"))) return print_companies(n == 1);
  print_usage();
  return 2;
}

}  // namespace crm_db
