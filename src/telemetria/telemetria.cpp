/*
 * Builds a JSON snapshot of this installation and posts it to the central panel. The periodic
 * service calls rodada, which passes configured installations on to enviar_agora; enviar reaches
 * the same function and reshapes its result. There a mutex is taken before send_locked checks the
 * settings, builds the snapshot, posts it and records the outcome. The settings store carries the
 * state between rounds: the installation id, the last success and the last error.
 */
#include "telemetria/telemetria.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "app/settings.h"
#include "app/versao.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/http.h"
#include "core/log.h"
#include "core/service.h"
#include "core/text.h"
#include "store/accounts.h"
#include "store/central.h"

namespace telemetria {
namespace {

using nlohmann::json;

constexpr const char* k_ingest_path = "/api/central/ingest";
constexpr const char* k_install_key = "central_install_id";
constexpr size_t k_max_error_chars = 300;

// One sending at a time: the background round and the settings page's button share it.
std::mutex g_send_mutex;

// A missing key and a blank value both come back as "", so callers need only one test for "not
// configured".
std::string setting(const crm_app::Settings& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : core::trim(it->second);
}

// The installation's id: made once and kept in the settings, so that a re-sent snapshot
// replaces the earlier one on the panel.
std::string install_id() {
  // A failed save throws out of here before the id is returned, so an id that was not kept is
  // never put in a snapshot.
  std::string id = setting(*crm_app::get_settings(), k_install_key);
  if (!id.empty()) return id;
  id = core::random_hex(16);
  crm_app::save_settings({{k_install_key, id}});
  return id;
}

// Tries the company_name setting, then the name of company 1, then a fixed word. A store failure
// counts as having no name, so it cannot stop the snapshot.
std::string company_name(const crm_app::Settings& s) {
  if (std::string name = setting(s, "company_name"); !name.empty()) return name;
  try {
    if (auto co = crm_db::get_company(1); co && !core::trim(co->name).empty()) return core::trim(co->name);
  } catch (const std::exception&) {
  }
  return "Empresa";
}

// Swallows a failed save because the sending is already decided by then: an exception here would
// make enviar_agora report a delivered snapshot as an internal error.
void record(const std::map<std::string, std::optional<std::string>>& values) {
  try {
    crm_app::save_settings(values);
  } catch (const std::exception& e) {
    core::log(std::string("[telemetria] resultado do envio não gravado: ") + e.what());
  }
}

// The central panel's own words when it answered an error, else the status alone.
std::string answer_error(const core::http::Response& r) {
  std::string detail;
  // With exceptions off, a body that is not JSON parses to a discarded value, which is_object
  // rejects, leaving just the status. A 401 whose "error" is "token inválido" gives "o painel
  // central respondeu 401: token inválido".
  auto body = json::parse(r.body, nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].is_string()) detail = body["error"].get<std::string>();
  std::string out = "o painel central respondeu " + std::to_string(r.status);
  if (!detail.empty()) out += ": " + detail;
  // Cut after joining, so a long detail loses its tail and the status in front survives.
  return core::utf8_truncate(out, k_max_error_chars);
}

// The caller must hold g_send_mutex. The order of the checks matters: a missing address or token
// returns before `failed` exists and so leaves no record, while later failures go through it.
core::Result<std::string> send_locked() {
  const auto settings = crm_app::get_settings();
  const std::string url = setting(*settings, "central_url");
  const std::string token = setting(*settings, "central_token");
  const std::string codigo = setting(*settings, "codigo_cliente");
  if (url.empty() || token.empty())
    return core::Result<std::string>::fail("Informe o endereço e o token do painel central.");
  const std::string target = endereco_ingest(url);
  auto failed = [](const std::string& error) {
    // Only the error is written, so central_ultimo_envio still shows the last success.
    record({{"central_ultimo_erro", error}});
    core::log("[telemetria] erro: " + error);
    return core::Result<std::string>::fail(error);
  };
  if (codigo.empty()) return failed("Informe o código do cliente.");
  if (target.empty()) return failed("O endereço do painel central deve começar com http:// ou https://.");

  core::http::Request req;
  req.method = "POST";
  req.url = target;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  req.body = montar_snapshot();
  req.connect_timeout_ms = 5000;
  req.timeout_ms = 15000;
  const auto answer = core::http::send(req);

  // answer.error means no usable reply arrived, so it is tested before the status.
  std::string error;
  if (!answer.error.empty()) error = core::utf8_truncate("sem resposta do painel central: " + answer.error, k_max_error_chars);
  else if (!answer.ok()) error = answer_error(answer);
  if (!error.empty()) return failed(error);
  const std::string when = core::utc_iso_now();
  // Both keys go in one save, and the empty text clears the error of an earlier attempt.
  record({{"central_ultimo_envio", when}, {"central_ultimo_erro", ""}});
  core::log("[telemetria] resumo enviado ao painel central");
  return core::Result<std::string>::ok(when);
}

}  // namespace

std::string endereco_ingest(const std::string& central_url) {
  std::string url = core::trim(central_url);
  if (!core::starts_with(url, "http://") && !core::starts_with(url, "https://")) return "";
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The size test comes first because the subtraction is unsigned and would wrap on an address
  // shorter than the path. Trailing slashes are already gone, so an address saved as the full path
  // plus "/" is recognised and not given the path twice.
  if (url.size() >= std::string(k_ingest_path).size() &&
      url.compare(url.size() - std::string(k_ingest_path).size(), std::string::npos, k_ingest_path) == 0)
    return url;
  return url + k_ingest_path;
}

std::string montar_snapshot() {
  json snap = json::object();
  // The id is read first, so when that fails the customer code and company are missing too; the
  // failure is logged and the figures are still added.
  try {
    const auto settings = crm_app::get_settings();
    snap["install_id"] = install_id();
    snap["codigo_cliente"] = setting(*settings, "codigo_cliente");
    snap["empresa"] = company_name(*settings);
  } catch (const std::exception& e) {
    core::log(std::string("[telemetria] identidade da instalação não lida: ") + e.what());
  }
  snap["versao"] = versao::VERSAO;
  const auto f = central::installation_figures();
  json metricas = json::object();
  for (const auto& [k, v] : f.metricas) metricas[k] = v;
  // Made as arrays up front so that a list without entries is written as [] and not null.
  json etapas = json::array(), origens = json::array(), meses = json::array();
  // The nested braces become an object with the keys etapa and total, because each inner pair
  // starts with a string.
  for (const auto& e : f.por_etapa) etapas.push_back({{"etapa", e.etapa}, {"total", e.total}});
  for (const auto& o : f.por_origem) origens.push_back({{"origem", o.origem}, {"total", o.total}, {"ganhos", o.ganhos}});
  for (const auto& m : f.por_mes)
    meses.push_back({{"mes", m.mes}, {"total", m.total}, {"ganhos", m.ganhos}, {"perdidos", m.perdidos}});
  snap["metricas"] = std::move(metricas);
  snap["por_etapa"] = std::move(etapas);
  snap["por_origem"] = std::move(origens);
  snap["por_mes"] = std::move(meses);
  // Texts from the store may hold broken UTF-8: replace rather than fail the dump.
  return snap.dump(-1, ' ', false, json::error_handler_t::replace);
}

core::Result<std::string> enviar_agora() {
  try {
    // A second caller waits for the running request to end instead of being turned away.
    std::lock_guard<std::mutex> lock(g_send_mutex);
    return send_locked();
  } catch (const std::exception& e) {
    return core::Result<std::string>::fail(std::string("erro interno: ") + e.what());
  }
}

Envio enviar() {
  auto r = enviar_agora();
  return r ? Envio{true, ""} : Envio{false, r.error()};
}

void rodada() {
  try {
    const auto settings = crm_app::get_settings();
    // The same test as in send_locked, made here without the lock so that an unconfigured
    // installation leaves each round early.
    if (setting(*settings, "central_url").empty() || setting(*settings, "central_token").empty()) return;
  } catch (const std::exception&) {
    return;
  }
  // enviar_agora records and prints its own failures.
  (void)enviar_agora();
}

void iniciar_envio_periodico() {
  core::run_service({"telemetria", k_primeiro_envio_s, k_periodo_s, rodada});
}

}  // namespace telemetria
