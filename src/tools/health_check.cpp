// `brenvo health_check`: the gateway, the WhatsApp number, the database and the webhook, in
// four lines and a score.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/http.h"
#include "core/json.h"
#include "store/schema.h"
#include "store/toolkit.h"
#include "tools/cli.h"
#include "tools/tools.h"

namespace health_check {

namespace cli = tools::cli;
using nlohmann::json;

namespace {

// A GET of the gateway (8 s): the answer, or why it failed ("HTTP 401", or the failure's text).
json get(const std::string& path, std::string& error) {
  core::http::Request q;
  q.method = "GET";
  q.url = core::http::base_url("EVOLUTION_URL", "http://localhost:8080") + path;
  q.headers = {{"Content-Type", "application/json"}, {"apikey", core::env("EVOLUTION_APIKEY")}};
  q.timeout_ms = 8000;
  q.connect_timeout_ms = 3000;
  auto r = core::http::send(q);
  if (!r.error.empty()) {
    error = r.error;
    return nullptr;
  }
  if (r.status < 200 || r.status >= 300) {
    error = "HTTP " + std::to_string(r.status);
    return nullptr;
  }
  json answer;
  if (!core::parse_json(r.body, answer)) {
    error = "resposta que não é JSON";
    return nullptr;
  }
  return answer;
}

std::string text_at(const json& v, const char* a, const char* b = nullptr) {
  const json* x = &v;
  for (const char* k : {a, b}) {
    if (!k) break;
    if (!x->is_object() || !x->contains(k)) return {};
    x = &(*x)[k];
  }
  return x->is_string() ? x->get<std::string>() : std::string();
}

}  // namespace

int health_check_main(int argc, char** argv) {
  if (cli::wants_help(argc, argv)) {
    std::printf("Uso: brenvo health_check [--json]\n"
                "  confere o gateway, o número de WhatsApp (INSTANCE), o banco (DB_PATH) e o webhook.\n"
                "  Termina com 1 quando uma linha vermelha aparece.\n");
    return cli::k_ok;
  }
  cli::Args a = cli::parse(argc, argv);
  const std::string url = core::http::base_url("EVOLUTION_URL", "http://localhost:8080");
  const std::string instance = core::env("INSTANCE", "morvi");
  int score = 0;
  bool red = false;
  json report = json::object();
  std::string out = "\n=== HEALTH CHECK ===\n\n";

  std::string error;
  get("/", error);
  report["evolution"] = error.empty();
  if (error.empty()) {
    ++score;
    out += "  🟢 Evolution API    online  (" + url + ")\n";
  } else {
    red = true;
    out += "  🔴 Evolution API    OFFLINE → " + error + "\n     Execute: docker-compose up -d\n";
  }

  error.clear();
  json list = get("/instance/fetchInstances", error);
  if (list.is_object() && list.contains("data")) list = list["data"];
  bool connected = false;
  if (list.is_array())
    for (const auto& i : list) {
      const bool same = text_at(i, "name") == instance || text_at(i, "instance", "instanceName") == instance;
      const std::string state =
          !text_at(i, "connectionStatus").empty() ? text_at(i, "connectionStatus") : text_at(i, "instance", "connectionStatus");
      if (same && state == "open") connected = true;
    }
  report["whatsapp"] = connected;
  if (connected) {
    ++score;
    out += "  🟢 WhatsApp         conectado (" + instance + ")\n";
  } else {
    red = true;
    out += "  🔴 WhatsApp         DESCONECTADO → escaneie o QR Code\n     Acesse: " + url + "/manager\n";
  }

  // Read-only: a wrong DB_PATH is reported, never created.
  error.clear();
  long long leads = db::count_leads_of_file(store::db_path(), error);
  report["banco"] = error.empty();
  if (error.empty()) {
    ++score;
    out += "  🟢 Banco SQLite     ok  (" + std::to_string(leads) + " leads)\n";
  } else {
    red = true;
    out += "  🔴 Banco SQLite     ERRO → " + error + "\n     Execute: brenvo db\n";
  }

  error.clear();
  json hook = get("/webhook/find/" + core::http::escape(instance), error);
  std::string hook_url = text_at(hook, "url");
  if (hook_url.empty()) hook_url = text_at(hook, "webhook", "url");
  report["webhook"] = !hook_url.empty();
  if (!hook_url.empty()) {
    ++score;
    out += "  🟢 Webhook          configurado (" + hook_url + ")\n";
  } else {
    out += "  🟡 Webhook          não configurado\n     Execute: brenvo inbox serve\n";
  }
  out += "\n  Score: " + std::to_string(score) + "/4 " + (score == 4 ? "✅ tudo OK" : "⚠️  verificar itens acima") + "\n";
  report["score"] = score;
  if (a.has("--json")) std::printf("%s\n", report.dump(2).c_str());
  else std::printf("%s\n", out.c_str());
  return red ? cli::k_failed : cli::k_ok;
}

}  // namespace health_check
