/*
 * Publishes the version set in the environment and lets signed-in pages check for an update or
 * dismiss one. The check and the dismissal are passed on to the atualizacao module, and their
 * results come back as JSON; no state is kept here. Only the published version can be read without
 * a login.
 */
#include "web/versao.h"

#include <nlohmann/json.hpp>

#include "atualizacao/atualizacao.h"
#include "core/env.h"
#include "core/text.h"
#include "web/json.h"

namespace crm_app {
namespace {

using nlohmann::json;
using web::json_response;
using web::Request;
using web::Response;

constexpr size_t k_max_erro_chars = 200;
constexpr size_t k_max_versao_chars = 64;

Response publicada(Request&) {
  // The variables are read at each request, so a value changed at runtime shows in the next
  // answer.
  return json_response(
      {{"versao", core::env("VERSAO_ATUAL")}, {"url", core::env("VERSAO_URL")}, {"notas", core::env("VERSAO_NOTAS")}});
}

// A failed check, thrown or reported, is still answered as JSON with ok set to false, so the page
// must look at that field.
Response verificar(Request&) {
  try {
    auto r = atualizacao::consultar();
    if (!r.ok)
      return json_response(
          {{"ok", false}, {"erro", "Não foi possível falar com o servidor. Verifique a conexão com a internet."}});
    return json_response({{"ok", true},
                          {"versao", r.versao},
                          {"atual", r.atual},
                          {"nova", r.nova},
                          {"url", r.url},
                          {"url_link", atualizacao::link_seguro(r.url)},
                          {"notas", r.notas},
                          {"verificada", r.verificada}});
  } catch (const std::exception& e) {
    return json_response({{"ok", false}, {"erro", core::utf8_truncate(e.what(), k_max_erro_chars)}});
  }
}

Response dispensar(Request& req) {
  json body = web::body_json(req);
  std::string versao;
  // A missing or non-text versao leaves the string empty, and it is passed on like that.
  if (auto it = body.find("versao"); it != body.end() && it->is_string()) versao = it->get<std::string>();
  // A version text is short; anything longer is not one the notice could have shown.
  if (core::utf8_truncate(versao, k_max_versao_chars).size() < versao.size())
    return web::json_error("Versão inválida.", 400);
  atualizacao::dispensar(versao);
  return json_response({{"ok", true}});
}

}  // namespace

void register_versao_routes() {
  web::route("GET", "/api/versao", web::Gate::none, publicada);
  web::route("POST", "/api/versao/verificar", web::Gate::login, verificar);
  web::route("POST", "/api/versao/dispensar", web::Gate::login, dispensar);
}

}  // namespace crm_app
