/*
 * Serves the settings page: it gathers the page's data, saves the posted form one section at a
 * time, tests the configured language model and returns the user's picture. A post enters through
 * save_section, which picks a handler from the form's section field and the caller's rights. That
 * handler reads and checks its fields, writes to the store and ends in back, which leaves a notice
 * in the session and redirects to the page. The company, WhatsApp and model handlers drop the
 * settings cache once their write is done, and the last two then copy the new values into the
 * running environment. The page and the handlers share field names, store keys and the model
 * tables, so a change to one of these has to be made on both sides.
 */
#include "web/settings_page.h"

#include <algorithm>

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "app/config.h"
#include "app/llm_settings.h"
#include "app/settings.h"
#include "app/versao.h"
#include "atualizacao/atualizacao.h"
#include "clone/llm.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/secrets.h"
#include "core/text.h"
#include "store/accounts.h"
#include "store/companies.h"
#include "store/projects.h"
#include "store/settings.h"
#include "telemetria/telemetria.h"
#include "web/auth.h"
#include "web/backup_routes.h"
#include "web/projects.h"
#include "whatsapp/evo.h"
#include "web/json.h"
#include "web/page.h"

namespace crm_app {

using nlohmann::json;
using web::Request;
using web::Response;

// The list is built on the first call and lives until the program ends, so the reference stays
// valid. Colours are written in lower case because page() compares them with the saved accent,
// which save_aparencia lower-cases: "#00A846" here would not be marked as the current one.
const std::vector<AccentPreset>& ACCENT_PRESETS() {
  static const std::vector<AccentPreset> k{{"#00a846", "Verde"},   {"#2563eb", "Azul"},    {"#7c3aed", "Roxo"},
                                           {"#e11d48", "Vermelho"}, {"#ea580c", "Laranja"}, {"#0f766e", "Petróleo"}};
  return k;
}

namespace {

// One name serves as the form field, the key's name in the company's stored keys, the runtime
// variable and the page's api_keys entry; changing it changes all four and orphans the keys
// already stored.
constexpr const char* k_tavily = "TAVILY_API_KEY";
// Limits on what a form may bring; longer values are refused with a notice, never cut.
constexpr size_t k_max_name_chars = 120;
constexpr size_t k_max_url_chars = 2048;
constexpr size_t k_max_key_chars = 4096;
constexpr size_t k_max_extra_keys = 20;
// Raster types only: an SVG served from our own address could carry script.
const std::vector<std::string> k_avatar_types{"image/png", "image/jpeg", "image/jpg", "image/gif", "image/webp"};

// A key that is not there reads as empty, so callers cannot tell an unset value from one saved
// blank and treat both alike.
std::string setting(const crm_app::Settings& s, const std::string& key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

// Returns a pointer into the provider table, not to be freed, or null when the id is not in it;
// callers have to test for null, since a saved provider may not be in the table.
const LlmProvider* find_provider(const std::string& id) {
  for (const auto& p : LLM_PROVIDERS())
    if (id == p.id) return &p;
  return nullptr;
}

// A session that holds no company id counts as company 1.
long long company_of(const Request& req) { return req.session->get_int("company_id", 1); }

// Cuts a copy at the limit and compares sizes: if the cut removed anything, the value was over it.
// A name of 121 plain letters is cut to 120 bytes, 120 < 121, so it is too long; one of 120 comes
// back whole and passes.
bool too_long(const std::string& v, size_t max_chars) { return core::utf8_truncate(v, max_chars).size() < v.size(); }

// A key or token goes into HTTP headers: a line break there would forge one. Text that
// is not UTF-8 could not be written back as JSON or shown on a page.
bool has_control_chars(const std::string& v) {
  if (!core::is_valid_utf8(v)) return true;
  // The bytes are read as unsigned: with a signed char, the bytes of an accented letter would be
  // negative, fall below 0x20 and make a name such as "São" be refused.
  for (unsigned char c : v)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool http_address(const std::string& v) {
  std::string u = core::ascii_lower(v);
  return (core::starts_with(u, "http://") && u.size() > 7) || (core::starts_with(u, "https://") && u.size() > 8);
}

// The first problem of a field, as the notice says it; empty when there is none.
std::string check_name(const std::string& v, const char* label) {
  if (too_long(v, k_max_name_chars)) return fmt::format("{} pode ter no máximo {} caracteres.", label, k_max_name_chars);
  if (has_control_chars(v)) return fmt::format("{} contém caracteres inválidos.", label);
  return "";
}
std::string check_key(const std::string& v, const char* label) {
  if (too_long(v, k_max_key_chars)) return fmt::format("{} pode ter no máximo {} caracteres.", label, k_max_key_chars);
  if (has_control_chars(v)) return fmt::format("{} contém caracteres inválidos.", label);
  return "";
}
// A blank address passes, because the field is optional; a caller that needs one tests for it, as
// save_central does before sending.
std::string check_url(const std::string& v, const char* label) {
  if (v.empty()) return "";
  if (too_long(v, k_max_url_chars)) return fmt::format("{} pode ter no máximo {} caracteres.", label, k_max_url_chars);
  // A space is 0x20 and so not a control character, which is why it has its own test here.
  if (has_control_chars(v) || v.find(' ') != std::string::npos || !http_address(v))
    return fmt::format("{} inválido: use um endereço que comece com http:// ou https://.", label);
  return "";
}

// The page comes back at the section that was saved (its card's id), where the page's
// script shows the notice beside that section's button.
Response back(Request& req, const std::string& category, const std::string& message) {
  // The notice travels in the session because the answer is a redirect; reloading the page
  // afterwards does not post the form again.
  req.session->flash(category, message);
  // The posted section goes into the redirect address only when it equals one of the known names,
  // so free text from the form never reaches that header. A new section has to be added to this
  // list, or its save comes back to the top of the page.
  const std::string section = req.form_value("section");
  for (const char* known : {"empresa", "aparencia", "usuario", "whatsapp", "ia", "central"})
    if (section == known) return Response::redirect("/configuracoes#" + section);
  return Response::redirect("/configuracoes");
}

std::string field(const Request& req, const char* name) { return core::trim(req.form_value(name)); }

// A stored secret left empty in the form stays; the "remover" box clears it on purpose.
std::string secret_field(const Request& req, const char* name, const std::string& saved) {
  // A typed value is looked at first, so it wins over a ticked removal box: typing a new key and
  // ticking the box keeps the new key.
  std::string typed = field(req, name);
  if (!typed.empty()) return typed;
  if (!req.form_value(std::string(name) + "_remover").empty()) return "";
  return saved;
}

// Accepts exactly "#" and six hex digits; the short form "#abc" has size 4 and is refused. The
// cast below is needed because isxdigit is undefined for negative values.
bool is_hex_colour(const std::string& v) {
  if (v.size() != 7 || v[0] != '#') return false;
  for (size_t i = 1; i < 7; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(v[i]))) return false;
  return true;
}

// ---------------------------------------------------------------- sections

// On a server the gateway, Meta, the model, the look and the central panel serve every
// company: only the installation's operator changes them. A company's administrator
// changes the company's name, the own profile, the channel of the company's projects and
// the company's keys.
bool changes_installation(const Request& req) {
  // In local mode the answer is yes whatever the role; on a server only the superadmin role
  // passes. page() hands the same answer to the template, so what is shown as editable and what is
  // accepted stay in step.
  return config().local_mode || req.session->get_str("role") == "superadmin";
}
constexpr const char* k_installation_only = "Só o administrador da instalação altera esta parte das configurações.";

// Whether the form carries any of these fields (a page of ours sends none of them to a
// company's administrator: they are shown, not editable).
bool sends_any(const Request& req, std::initializer_list<const char*> names) {
  // The removal boxes count as well, since a form that only ticks one would otherwise pass as
  // sending nothing.
  for (const char* n : names)
    if (req.has_form(n) || req.has_form(std::string(n) + "_remover")) return true;
  return false;
}

// The project named by the form's project_id that the session may open: none when the
// field is blank; an error text when it names no such project.
std::optional<long long> chosen_project(Request& req, std::string& error) {
  // There are three outcomes: an id, nothing with the error untouched (blank field), and nothing
  // with the error set. Callers therefore look at the error before they read an empty result as
  // "no project".
  const std::string typed = field(req, "project_id");
  if (typed.empty()) return std::nullopt;
  long long pid = 0;
  json row;
  // The order matters: access is asked for only once the text has parsed to a positive id.
  if (!core::parse_long(typed, pid) || pid <= 0 || !project_access(req, pid, row)) {
    error = "Projeto não encontrado ou sem acesso: escolha um dos projetos da lista.";
    return std::nullopt;
  }
  return pid;
}

Response save_empresa(Request& req) {
  std::string name = field(req, "company_name");
  if (name.empty()) return back(req, "error", "Informe o nome da empresa.");
  if (auto e = check_name(name, "O nome da empresa"); !e.empty()) return back(req, "error", e);
  // Only local mode passes a project along with the company's name; on a server this stays empty.
  std::optional<long long> project;
  if (config().local_mode) project = _ensure_local_project_id();
  crm_db::save_company_name(company_of(req), name, project);
  // Dropped after the write, not before: a request arriving in between would fill the cache with
  // the old values again.
  drop_settings_cache();
  return back(req, "success", "Nome da empresa atualizado.");
}

Response save_aparencia(Request& req) {
  // A blank colour goes back to the default, and below any theme other than light or dark becomes
  // "system". Only a colour that is typed but malformed is refused.
  std::string accent = field(req, "accent");
  if (accent.empty()) accent = DEFAULT_ACCENT;
  if (!is_hex_colour(accent)) return back(req, "error", "Cor inválida.");
  std::string theme = field(req, "theme");
  if (theme != "light" && theme != "dark") theme = "system";
  save_settings({{"accent", core::ascii_lower(accent)}, {"theme", theme}});
  return back(req, "success", "Aparência atualizada.");
}

// An exact comparison, so the type must arrive in lower case and without parameters; save_usuario
// and avatar() both prepare it that way.
bool allowed_avatar_type(const std::string& type) {
  for (const auto& t : k_avatar_types)
    if (type == t) return true;
  return false;
}

// The picture type the bytes themselves show (PNG, JPEG, GIF or WebP), or empty: a
// declared type is only what the sender wrote, and a page or script named .png must never
// be served back as a picture of the user.
std::string picture_type_of(const std::string& b) {
  // The size is tested before the comparison because compare throws when its start lies past the
  // end of the string, as it would for a 5-byte file looked at from byte 8.
  auto starts = [&b](const char* sig, size_t n, size_t at = 0) { return b.size() >= at + n && b.compare(at, n, sig, n) == 0; };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (starts("\xff\xd8\xff", 3)) return "image/jpeg";
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "image/gif";
  // WebP is a RIFF container: "RIFF", four bytes of size, then the format name at byte 8. "RIFF"
  // alone would also match a WAV sound file.
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return "image/webp";
  return "";
}

// Works through name, new picture and removal in that order, keeping the first error for the end.
// Each part is stored as soon as it passes, so a refused picture does not undo a name saved just
// before; a refused name, though, keeps the picture from being looked at.
Response save_usuario(Request& req) {
  const long long uid = req.session->get_int("user_id");
  std::string name = field(req, "user_name");
  std::string error;
  if (!name.empty()) {
    error = check_name(name, "O nome");
    if (error.empty()) {
      crm_db::set_user_name(uid, name);
      // The session carries its own copy of the name, which would otherwise stay the old one until
      // the next login.
      req.session->set("name", name);
    }
  }
  std::string notice = "Perfil atualizado.";
  // A browser sends the file field even when no file was chosen, with an empty file name; without
  // that test every plain save of the profile would end in an error about the picture.
  if (auto it = req.files.find("avatar"); error.empty() && it != req.files.end() && !it->second.filename.empty()) {
    const auto& f = it->second;
    // The declared type, without parameters such as "; charset=…".
    std::string type = core::ascii_lower(core::trim(f.content_type.substr(0, f.content_type.find(';'))));
    // The size comes first, before the content is inspected or encoded: base64 makes it a third
    // longer.
    if (f.content.size() > MAX_AVATAR_BYTES) {
      error = "A imagem passa de 800 KB. Escolha uma menor.";
    } else if (!core::starts_with(type, "image/")) {
      error = "O arquivo enviado não é uma imagem.";
    } else if (!allowed_avatar_type(type)) {
      error = "Use uma imagem PNG, JPEG, GIF ou WebP.";
    } else if (f.content.empty()) {
      error = "O arquivo enviado está vazio.";
    } else if (const std::string real = picture_type_of(f.content); real.empty()) {
      error = "O arquivo enviado não é uma imagem.";
    } else {
      // Stored as a data address that avatar() later splits at the first comma. The type written
      // is the one the bytes show, so a JPEG sent as image/png is stored as
      // "data:image/jpeg;base64,…".
      crm_db::set_user_avatar(uid, "data:" + real + ";base64," + core::base64_encode(f.content));
      _set_avatar_flag(req, true);
    }
  }
  // Runs last and whatever happened above, so a ticked removal box wins over a picture sent in the
  // same form and also works when that picture was refused.
  if (!req.form_value("remove_avatar").empty()) {
    crm_db::set_user_avatar(uid, std::nullopt);
    _set_avatar_flag(req, false);
  }
  if (!error.empty()) return back(req, "error", error);
  return back(req, "success", notice);
}

// Nothing is written until the fields have passed their checks, the project is settled and a newly
// typed gateway key has been tried; each of these can still return with a notice and leave the
// saved connection as it was.
Response save_whatsapp(Request& req) {
  auto cfg = get_settings();
  std::string provider = field(req, "wa_provider");
  // Any value but "meta", a missing one included, means the gateway.
  if (provider != "meta") provider = "evolution";
  std::string url = field(req, "evolution_url");
  std::string apikey = secret_field(req, "evolution_apikey", setting(*cfg, "evolution_apikey"));
  std::string instance = field(req, "evolution_instance");
  std::string meta_token = secret_field(req, "meta_token", setting(*cfg, "meta_token"));
  std::string phone_id = field(req, "meta_phone_id");
  std::string verify = field(req, "meta_verify_token");
  std::string secret = secret_field(req, "meta_app_secret", setting(*cfg, "meta_app_secret"));
  // The checks all run before the loop starts, and the first problem in this order is the one
  // shown. The secrets are checked in their final form, typed or saved.
  for (const auto& e : {check_url(url, "Endereço do servidor Evolution"), check_key(apikey, "A chave da API Evolution"),
                        check_name(instance, "O nome da instância"), check_key(meta_token, "O token da Meta"),
                        check_name(phone_id, "O ID do número"), check_key(verify, "O token de verificação"),
                        check_key(secret, "A chave secreta do app")})
    if (!e.empty()) return back(req, "error", e);

  std::optional<long long> project;
  // Local mode works on the installation's own project and ignores the form's project_id. On a
  // server the project is optional here: with a blank field the connection is saved with no
  // project named.
  if (config().local_mode) {
    project = _ensure_local_project_id();
  } else {
    std::string error;
    project = chosen_project(req, error);
    if (!error.empty()) return back(req, "error", error);
  }
  // A key typed now is tried on the gateway first (one call): a refused key is not kept.
  // A gateway that does not answer does not stop the save; the notice says so.
  std::string unchecked;
  // Looks at the field as typed, not at apikey, which may hold the saved key: a save that leaves
  // the key blank makes no call to the gateway, even if the address changed.
  if (provider == "evolution" && !field(req, "evolution_apikey").empty() && !url.empty()) {
    const auto check = whatsapp::check_gateway_key(url, apikey);
    if (check.verdict == whatsapp::KeyCheck::Verdict::refused)
      return back(req, "error", "O gateway recusou a chave. Confira a chave da API Evolution e salve de novo.");
    if (check.verdict == whatsapp::KeyCheck::Verdict::unknown)
      unchecked = " Não deu para conferir a chave agora: o gateway não respondeu (" + check.detail + ").";
  }
  // The form's evolution_instance is stored under "instance", the name page() reads it back by.
  crm_db::save_whatsapp_settings({{"evolution_url", url},
                                  {"evolution_apikey", apikey},
                                  {"instance", instance},
                                  {"meta_token", meta_token},
                                  {"meta_phone_id", phone_id},
                                  {"meta_verify_token", verify},
                                  {"meta_app_secret", secret}},
                                 project, provider);
  drop_settings_cache();
  // Only the gateway's values go to the environment, under the same variable names page() falls
  // back to when a setting is blank.
  _apply_runtime_env({{"EVOLUTION_URL", url}, {"EVOLUTION_APIKEY", apikey}, {"INSTANCE", instance}});
  return back(req, "success", "Conexão com o WhatsApp atualizada." + unchecked);
}

// A company's administrator on a server: the channel of one of the company's projects.
Response save_project_channel(Request& req) {
  // Fields of the shared connection get the whole form refused, not silently dropped, so the
  // sender is not told that something was saved when it was not.
  if (sends_any(req, {"evolution_url", "evolution_apikey", "evolution_instance", "meta_token", "meta_phone_id",
                      "meta_verify_token", "meta_app_secret"}))
    return back(req, "error", k_installation_only);
  std::string error;
  const auto project = chosen_project(req, error);
  if (!error.empty()) return back(req, "error", error);
  // Unlike in save_whatsapp, a blank project is an error: without one there is nothing this
  // handler could change.
  if (!project) return back(req, "error", "Escolha na lista o projeto cujo canal você quer mudar.");
  std::string provider = field(req, "wa_provider");
  if (provider != "meta") provider = "evolution";
  // The empty list carries no gateway or Meta value, so only the project and its channel are
  // passed on.
  crm_db::save_whatsapp_settings({}, project, provider);
  return back(req, "success", "Canal do projeto atualizado.");
}

// A company's administrator on a server: the company's own keys.
Response save_company_keys(Request& req) {
  if (sends_any(req, {"llm_provider", "llm_model", "llm_api_key", "llm_extra_key", "llm_extra_keep"}))
    return back(req, "error", k_installation_only);
  const long long company = company_of(req);
  // The fallback is this company's own saved key, or empty when it has none.
  const std::string tavily = secret_field(req, k_tavily, crm_db::company_api_keys(company)[k_tavily]);
  if (auto e = check_key(tavily, "A chave da Tavily"); !e.empty()) return back(req, "error", e);
  // An empty value is passed on too: that is how a ticked removal box reaches the store.
  crm_db::save_company_key(company, k_tavily, tavily, "ia");
  return back(req, "success", "Chaves da empresa salvas.");
}

Response save_ia(Request& req) {
  // Read before anything is saved, so it keeps the provider and key in force until now; both are
  // needed further down.
  GlobalLlm current = _global_llm();
  std::string provider = field(req, "llm_provider");
  if (!LLM_MODELS().count(provider)) provider = current.provider;
  // Second fallback, for when the saved provider has no model list either: the list and, on the
  // next line, the provider both become openai. The same test is made twice so that the two cannot
  // disagree; the list has to be chosen before the provider's name is replaced.
  const auto& models = LLM_MODELS().count(provider) ? LLM_MODELS().at(provider) : LLM_MODELS().at("openai");
  if (!LLM_MODELS().count(provider)) provider = "openai";
  std::string model = field(req, "llm_model");
  bool known = false;
  for (const auto& m : models) known = known || model == m.id;
  // A model from another provider's list, as when the provider was just switched, gives way to the
  // first of the new list. Each provider's list must therefore hold at least one model.
  if (!known) model = models.front().id;

  auto keys = _llm_keys_por_provedor();
  // The keys are those of the provider chosen in the form, not of the one in use, so switching
  // provider finds the keys saved for it earlier.
  const ProviderKeys saved = keys.count(provider) ? keys[provider] : ProviderKeys{};
  std::string main = field(req, "llm_api_key");
  // The main key has no removal box: a blank field keeps the saved one.
  if (main.empty()) main = saved.main;
  // Saved extra keys are never sent back to the page: the form names the ones to keep by
  // their place in the saved list, and brings new ones as typed.
  std::vector<std::string> extras;
  // The list is rebuilt from the form, in the form's order, so a saved key that is not named is
  // dropped. With "a", "" and "c" saved, page() offers places 0 and 2; a form that keeps 2 and
  // types "d" gives "c", "d". A place that does not parse, lies outside the list or points at a
  // blank key is skipped.
  for (const auto& [name, value] : req.form_all) {
    if (name == "llm_extra_keep") {
      long long i = -1;
      if (core::parse_long(value, i) && i >= 0 && static_cast<size_t>(i) < saved.extras.size() &&
          !saved.extras[static_cast<size_t>(i)].empty())
        extras.push_back(saved.extras[static_cast<size_t>(i)]);
    } else if (name == "llm_extra_key") {
      if (std::string k = core::trim(value); !k.empty()) extras.push_back(k);
    }
  }
  // Kept and new keys count together: 15 kept and 6 typed make 21 and are refused.
  if (extras.size() > k_max_extra_keys)
    return back(req, "error", fmt::format("Cadastre no máximo {} chaves extras.", k_max_extra_keys));
  std::string tavily = secret_field(req, k_tavily, crm_db::company_api_keys(company_of(req))[k_tavily]);
  for (const auto& e : {check_key(main, "A chave da API"), check_key(tavily, "A chave da Tavily")})
    if (!e.empty()) return back(req, "error", e);
  for (const auto& k : extras)
    if (auto e = check_key(k, "Uma chave extra"); !e.empty()) return back(req, "error", e);

  // The last argument turns parse errors into a discarded value in place of an exception; a blank
  // or unreadable setting thus starts over as an empty object.
  json stored = json::parse(setting(*get_settings(), "llm_keys"), nullptr, false);
  if (!stored.is_object()) stored = json::object();
  // Only this provider's entry is replaced, so the keys saved for the others survive.
  stored[provider] = {{"main", main}, {"extras", extras}};
  // On a server a company's clone with a key of its own keeps its model: only the clones
  // on the installation's defaults follow.
  const crm_db::CloneFollowers followers{config().local_mode, current.api_key};
  // dump() throws on text that is not UTF-8, one more reason for the key checks to come before
  // this point.
  crm_db::save_llm_settings({{"llm_provider", provider}, {"llm_model", model}, {"llm_keys", stored.dump()}},
                            {provider, model, main, json(extras).dump()}, followers, company_of(req), k_tavily, tavily);
  drop_settings_cache();

  // The Tavily key is set even when empty, so a removal replaces the old value in the running
  // process. The model's key is set only when it is not empty and the provider names a variable
  // for it; a provider without a key has an empty env.
  std::map<std::string, std::optional<std::string>> runtime{{k_tavily, tavily}};
  const LlmProvider* p = find_provider(provider);
  if (p && *p->env && !main.empty()) runtime[p->env] = main;
  _apply_runtime_env(runtime);
  return back(req, "success", "Configuração de IA salva.");
}

Response save_central(Request& req) {
  auto cfg = get_settings();
  std::string codigo = field(req, "codigo_cliente");
  std::string url = field(req, "central_url");
  std::string token = secret_field(req, "central_token", setting(*cfg, "central_token"));
  for (const auto& e : {check_name(codigo, "O código do cliente"), check_url(url, "Endereço do painel central"),
                        check_key(token, "O token do painel central")})
    if (!e.empty()) return back(req, "error", e);
  // Saved before the send is considered, so the new values stay even if sending then fails or is
  // refused. The send takes no address or token as arguments, which is why it has to come after.
  save_settings({{"codigo_cliente", codigo}, {"central_url", url}, {"central_token", token}});
  if (!req.form_value("enviar_agora").empty()) {
    // Nothing leaves the machine for the panel until both are filled in.
    if (url.empty() || token.empty())
      return back(req, "error", "Não foi possível enviar: preencha o endereço e o token do painel central.");
    auto r = telemetria::enviar();
    if (r.ok) return back(req, "success", "Dados enviados ao painel central.");
    return back(req, "error", "Não foi possível enviar: " + r.erro);
  }
  return back(req, "success", "Painel central atualizado.");
}

// For a company's administrator the first block refuses two sections and sends two others to
// narrower handlers; "empresa" and "usuario" fall through to the common list. A new section that
// concerns the whole installation must be named in that block, or the common list would let such
// an administrator save it.
Response save_section(Request& req) {
  const std::string section = req.form_value("section");
  if (!changes_installation(req)) {
    if (section == "aparencia" || section == "central") return back(req, "error", k_installation_only);
    if (section == "whatsapp") return save_project_channel(req);
    if (section == "ia") return save_company_keys(req);
  }
  if (section == "empresa") return save_empresa(req);
  if (section == "aparencia") return save_aparencia(req);
  if (section == "usuario") return save_usuario(req);
  if (section == "whatsapp") return save_whatsapp(req);
  if (section == "ia") return save_ia(req);
  if (section == "central") return save_central(req);
  return back(req, "error", "Seção desconhecida.");
}

// ---------------------------------------------------------------- the page

// The template engine takes every string, the empty one too, as true in a section, so
// what a section tests goes in as false when empty.
json present(const std::string& v) { return v.empty() ? json(false) : json(v); }

// Tells the page whether a secret is saved and gives a masked hint of it, in place of the value.
json secret_json(const std::string& value) { return {{"salvo", !value.empty()}, {"dica", _mascara(value)}}; }

// Never fails for want of update data: if the state cannot be read, the program's own version is
// shown with nothing new. Both branches have to fill the same keys, because the code after them
// reads these by name.
json estado_json() {
  json out;
  try {
    auto e = atualizacao::estado();
    out = {{"atual", e.atual}, {"versao", e.versao}, {"nova", e.nova}, {"url", e.url},
           {"notas", e.notas}, {"verificada", e.verificada}};
  } catch (const std::exception&) {
    out = {{"atual", versao::VERSAO}, {"versao", ""}, {"nova", false}, {"url", ""}, {"notas", ""}, {"verificada", ""}};
  }
  const std::string url = out["url"].get<std::string>();
  // The address is offered either as a link or as plain text, never both: when link_seguro refuses
  // it, url_texto carries it, and otherwise url_texto is false.
  const bool link = atualizacao::link_seguro(url);
  out["url_link"] = link;
  out["url_texto"] = present(link ? "" : url);
  for (const char* k : {"versao", "notas", "verificada"}) out[k] = present(out[k].get<std::string>());
  return out;
}

Response page(Request& req) {
  auto cfg = get_settings();
  const long long cid = company_of(req);
  // These starting values give the template its fields even when the company or the user is not
  // found.
  json company = {{"name", ""}};
  if (auto co = crm_db::get_company(cid)) company = {{"id", co->id}, {"name", co->name}};
  json user = {{"name", ""}, {"avatar", false}};
  // Only whether a picture exists goes to the page; the picture has a route of its own, answered
  // by avatar().
  if (auto u = crm_db::user_profile(req.session->get_int("user_id")))
    user = {{"id", u->id}, {"name", u->name}, {"email", u->email}, {"avatar", !u->avatar.empty()}};

  json settings = json::object();
  for (const auto& [k, v] : *cfg) settings[k] = v;
  json presets = json::array();
  std::string accent = setting(*cfg, "accent");
  for (const auto& p : ACCENT_PRESETS())
    presets.push_back({{"color", p.color}, {"nome", p.nome}, {"atual", accent == p.color}});

  GlobalLlm llm = _global_llm();
  auto keys = _llm_keys_por_provedor();
  json providers = json::array();
  for (const auto& p : LLM_PROVIDERS()) {
    const ProviderKeys k = keys.count(p.id) ? keys[p.id] : ProviderKeys{};
    json models = json::array();
    // For the provider in use the saved model is marked, for the others the first of their list,
    // the same one save_ia falls back to. at() throws for a provider without a model list, so a
    // provider added to one table needs an entry in the other.
    const std::string chosen = p.id == llm.provider ? llm.model : LLM_MODELS().at(p.id).front().id;
    for (const auto& m : LLM_MODELS().at(p.id))
      models.push_back({{"id", m.id}, {"label", m.label}, {"atual", chosen == m.id}});
    json extras = json::array();
    // The place sent is the one in the saved list, blanks counted, because save_ia uses it as an
    // index into that list; renumbering after skipping a blank would keep the wrong key.
    for (size_t i = 0; i < k.extras.size(); ++i)
      if (!k.extras[i].empty()) extras.push_back({{"indice", i}, {"dica", _mascara(k.extras[i])}});
    providers.push_back({{"id", p.id},
                         {"nome", p.nome},
                         {"sub", p.sub},
                         {"env", p.env},
                         {"ph", p.ph},
                         {"tem_chave", *p.env != '\0'},
                         {"atual", p.id == llm.provider},
                         {"chave", secret_json(k.main)},
                         {"extras", extras},
                         {"models", models}});
  }
  json api_keys = json::object();
  for (const auto& [name, value] : crm_db::company_api_keys(cid)) api_keys[name] = secret_json(value);
  // The template finds this entry even when the company has no key yet.
  if (!api_keys.contains(k_tavily)) api_keys[k_tavily] = secret_json("");

  // A saved setting wins, and the environment variable fills in only when the setting is blank.
  auto from = [&](const char* key, const char* var) {
    std::string v = setting(*cfg, key);
    return v.empty() ? core::env(var) : v;
  };
  std::string wa = _wa_provider_atual();
  std::string db_path = core::env("DB_PATH", "data.db");
  std::error_code ec;
  // Made absolute so that the page shows a full folder: "data.db" started from /srv/app gives
  // "/srv/app". The error code keeps a failure from throwing, and "." is shown then.
  std::string data_dir = std::filesystem::absolute(db_path, ec).parent_path().string();
  if (ec || data_dir.empty()) data_dir = ".";

  // The numbers themselves are on the project's WhatsApp page: the installation's project,
  // or in server mode the last one opened.
  std::optional<long long> wa_project =
      config().local_mode ? _ensure_local_project_id() : std::optional<long long>(req.session->get_int("ultimo_projeto", 0));
  // Zero stands for no project opened yet in this session, hence the test for a positive id as
  // well as for a value.
  std::string whatsapp_page = wa_project && *wa_project > 0 ? "/projects/" + std::to_string(*wa_project) + "/messages" : "";

  // In server mode the channel is set per project: the choice lists the session's
  // projects by name, the last one opened first chosen.
  json wa_projects = json::array();
  if (!config().local_mode) {
    // The last project opened may have been deleted or left since: no link to it then.
    bool reachable = false;
    for (const auto& p : visible_projects_json(req)) {
      const long long id = p.value("id", 0LL);
      // The id is compared with the last project opened; when that one is not in the list, nothing
      // is selected and the channel keeps the value read above.
      const bool selected = wa_project && id == *wa_project;
      const std::string provider = p.value("wa_provider", "") == "meta" ? "meta" : "evolution";
      // The channel shown is the chosen project's; the page's script follows another choice.
      if (selected) wa = provider;
      reachable = reachable || selected;
      wa_projects.push_back({{"id", id}, {"name", p.value("name", "")}, {"selected", selected}, {"provider", provider}});
    }
    if (!reachable) whatsapp_page.clear();
  }

  json ctx = {
      {"title", "Configurações"},
      // Empty text is truthy for the template engine: no page, no link.
      {"whatsapp_page", whatsapp_page.empty() ? json(false) : json(whatsapp_page)},
      {"wa_projects", wa_projects},
      {"has_wa_projects", !wa_projects.empty()},
      {"active_page", "configuracoes"},
      {"company", company},
      {"user", user},
      {"cfg", settings},
      {"accent_presets", presets},
      {"llm", {{"provider", llm.provider}, {"model", llm.model}}},
      {"llm_providers", providers},
      {"api_keys", api_keys},
      {"evolution",
       {{"url", from("evolution_url", "EVOLUTION_URL")},
        {"apikey", secret_json(from("evolution_apikey", "EVOLUTION_APIKEY"))},
        {"instance", from("instance", "INSTANCE")}}},
      {"meta",
       {{"token", secret_json(setting(*cfg, "meta_token"))},
        {"phone_id", setting(*cfg, "meta_phone_id")},
        {"verify_token", setting(*cfg, "meta_verify_token")},
        {"app_secret", secret_json(setting(*cfg, "meta_app_secret"))}}},
      {"wa_provider", wa},
      {"wa_meta", wa == "meta"},
      {"webhook_meta", _webhook_meta_url()},
      // The desktop answers on this machine alone: Meta reaches it only through a public
      // address someone set up, so without one the page says so instead of showing an
      // address Meta could never call.
      {"pode_backup", may_back_up(req)},
      {"webhook_meta_sem_endereco", config().local_mode && !config().public_url_set()},
      {"central",
       {{"codigo", setting(*cfg, "codigo_cliente")},
        {"url", setting(*cfg, "central_url")},
        {"token", secret_json(setting(*cfg, "central_token"))},
        {"ultimo_envio", present(setting(*cfg, "central_ultimo_envio"))},
        {"ultimo_erro", present(setting(*cfg, "central_ultimo_erro"))}}},
      {"theme_system", setting(*cfg, "theme") != "light" && setting(*cfg, "theme") != "dark"},
      {"theme_light", setting(*cfg, "theme") == "light"},
      {"theme_dark", setting(*cfg, "theme") == "dark"},
      {"data_dir", data_dir},
      {"db_size", _db_size_label(db_path)},
      {"atualizacao", estado_json()},
      {"instalacao", changes_installation(req)},
  };
  return web::render(req, "settings.html", ctx);
}

// Answers in JSON, errors included, with the status _testar_llm chose. It tests the saved
// configuration, not what is typed in the form, which is why its messages ask to save first.
Response testar_ia(Request& req) {
  if (!changes_installation(req)) return web::json_error(k_installation_only, 403);
  const LlmTestResult r = _testar_llm(_global_llm());
  if (!r.ok) return web::json_error(r.erro, r.status);
  return web::json_response(
      {{"ok", true}, {"resposta", r.resposta}, {"provedor", r.provedor}, {"modelo", r.modelo}, {"ms", r.ms}});
}

// Takes apart the data address save_usuario stored. No user, no picture, no comma or unreadable
// base64 all answer 404.
Response avatar(Request& req) {
  auto u = crm_db::user_profile(req.session->get_int("user_id"));
  if (!u || !core::starts_with(u->avatar, "data:")) return Response::empty(404);
  size_t comma = u->avatar.find(',');
  if (comma == std::string::npos) return Response::empty(404);
  // 5 is the length of "data:". From "data:image/png;base64,iVBO" the head is "image/png;base64",
  // the type before the semicolon "image/png", and what follows the comma is the picture.
  std::string head = u->avatar.substr(5, comma - 5);
  std::string type = head.substr(0, head.find(';'));
  if (type.empty()) type = "image/png";
  std::string bytes;
  if (!core::base64_decode(u->avatar.substr(comma + 1), bytes)) return Response::empty(404);
  // Only pictures leave here as pictures, by their bytes (a file stored before they were
  // checked may be anything); anything else is not rendered.
  if (!allowed_avatar_type(core::ascii_lower(type)) || picture_type_of(bytes).empty()) type = "application/octet-stream";
  else type = picture_type_of(bytes);
  Response r;
  r.status = 200;
  r.body = std::move(bytes);
  r.content_type = type;
  // "private" keeps shared caches from storing one user's picture and serving it to another, as
  // the address is the same for everyone; the browser itself may reuse it for 86400 seconds, one
  // day.
  r.headers.emplace_back("Cache-Control", "private, max-age=86400");
  return r;
}

}  // namespace

// An entry without a value leaves its variable as it is, while an empty string is a value and is
// set.
void _apply_runtime_env(const std::map<std::string, std::optional<std::string>>& values) {
  for (const auto& [name, value] : values)
    if (value) core::set_runtime_env(name, *value);
}

// On a server this is the gateway whatever the projects say, since the channel there belongs to
// each project; page() then replaces it with the selected project's.
std::string _wa_provider_atual() {
  if (!config().local_mode) return "evolution";
  try {
    if (auto pid = _ensure_local_project_id())
      if (auto p = projects::find(*pid); p && p->wa_provider == "meta") return "meta";
  } catch (const std::exception&) {
    // An unreadable project counts as the gateway.
  }
  return "evolution";
}

std::string _webhook_meta_url() {
  return config().public_url() + "/webhook/meta";
}

// A path that is missing or is not a regular file gives a dash, not a size of zero.
std::string _db_size_label(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "—";
  // What the store takes on disk: the write-ahead log holds recent writes until the next
  // checkpoint, so it counts too.
  long long bytes = static_cast<long long>(st.st_size);
  struct stat wal {};
  if (::stat((path + "-wal").c_str(), &wal) == 0 && S_ISREG(wal.st_mode)) bytes += static_cast<long long>(wal.st_size);
  double size = static_cast<double>(bytes);
  static const char* k_units[] = {"B", "KB", "MB", "GB"};
  int unit = 0;
  // Divides by 1024 until the number is below it or the unit is GB, the last in the list; larger
  // stores stay in GB. 1572864 bytes become 1536 KB, then 1.5 MB, shown as "1,5 MB".
  while (size >= 1024 && unit < 3) {
    size /= 1024;
    ++unit;
  }
  // Below 1024 the whole number of bytes is shown, without a decimal.
  if (unit == 0) return fmt::format("{} B", bytes);
  std::string out = fmt::format("{:.1f} {}", size, k_units[unit]);
  // Portuguese writes decimals with a comma; the number's point is the only one in the text, so
  // replacing them all is enough.
  std::replace(out.begin(), out.end(), '.', ',');
  return out;
}

std::string _mascara(const std::string& secret) {
  if (secret.empty()) return "";
  // A short value would be half shown by its last four characters.
  if (secret.size() < 12) return "••••";
  // The dots are always four, so the hint does not tell how long the secret is. A 12-character key
  // shows its last 4 and hides 8.
  return "••••" + secret.substr(secret.size() - 4);
}

// Makes one real call and turns how it ended into a status and a message telling the user what to
// do next. The status is for our own page: 400 for something to set up here, 503 for a usage
// limit, 502 for trouble with the provider, which may have answered with another code.
LlmTestResult _testar_llm(const GlobalLlm& llm) {
  using Ending = clone_agent::LlmReport::Ending;
  LlmTestResult r;
  const LlmProvider* p = find_provider(llm.provider);
  r.provedor = p ? p->nome : llm.provider;
  r.modelo = llm.model;
  const bool ollama = llm.provider == "ollama";
  // Fills the one result and returns a copy of it, so the provider, model and elapsed time already
  // set go along with the error.
  auto fail = [&r](int status, std::string why) {
    r.status = status;
    r.erro = std::move(why);
    return r;
  };
  if (!p) return fail(400, "Escolha um provedor na lista, salve e teste de novo.");

  // The extra keys travel as JSON text; the replace handler keeps dump() from throwing should a
  // stored key hold bytes that are not UTF-8.
  clone_agent::LlmConfig cfg{llm.provider, llm.model, llm.api_key,
                             json(llm.extra_keys).dump(-1, ' ', false, json::error_handler_t::replace)};
  clone_agent::LlmReport report;
  // The steady clock is not moved by changes to the system time, so the elapsed time cannot come
  // out negative.
  const auto started = std::chrono::steady_clock::now();
  const auto answer = clone_agent::llm_call(
      cfg, {{"user", "Teste de conexão do Brenvo. Responda apenas com a palavra OK."}}, 20, 0.2, &report);
  r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

  // Names the key by its ending, as "…ab12", so that someone with several knows which one is
  // meant; without an ending the sentences read "a chave salva".
  const std::string key = report.key_tail.empty() ? "salva" : "…" + report.key_tail;
  const std::string nome = r.provedor;
  const std::string de_nome = p->de;
  switch (report.ending) {
    case Ending::answered:
      // Both levels are tested because an answer may be there without text; text made only of
      // spaces counts as none and falls to the message below.
      if (answer && answer.value() && !core::trim(*answer.value()).empty()) {
        r.ok = true;
        std::vector<std::string> keys = llm.extra_keys;
        keys.push_back(llm.api_key);
        r.resposta = core::excerpt(core::trim(*answer.value()), keys, 500);
        return r;
      }
      return fail(502, fmt::format("{} respondeu, mas sem texto. Confira se o modelo “{}” funciona na sua conta "
                                   "ou escolha outro modelo e teste de novo.", nome, llm.model));
    case Ending::no_keys:
      return fail(400, fmt::format("Nenhuma chave {} está salva. Cole a chave em “Chave principal”, clique em "
                                   "“Salvar IA” e teste de novo.", de_nome));
    case Ending::unknown_provider:
      return fail(400, "Escolha um provedor na lista, salve e teste de novo.");
    case Ending::cooling_down:
      return fail(503, fmt::format("A chave {} atingiu o limite de uso {} (HTTP 429) há menos de 1 hora e está em "
                                   "pausa. Aguarde a pausa terminar ou cadastre uma chave extra.", key, de_nome));
    case Ending::rate_limited:
      return fail(503, fmt::format("{} recusou a chave {} por limite de uso (HTTP 429). Ela fica em pausa por 1 hora: "
                                   "aguarde, aumente o limite no painel {} ou cadastre uma chave extra.",
                                   nome, key, de_nome));
    case Ending::http_error:
      // The codes with advice of their own come first; any other falls to the general message
      // after them, which adds the provider's detail when there is one.
      if (report.status == 401 || report.status == 403)
        return fail(502, fmt::format("{} recusou a chave {} (HTTP {}). Confira se ela foi copiada inteira e se "
                                     "ainda está ativa no painel {}; cole-a de novo, salve e teste.",
                                     nome, key, report.status, de_nome));
      if (report.status == 404)
        return fail(502, fmt::format("{} não encontrou o modelo “{}” (HTTP 404). {}", nome, llm.model,
                                     ollama ? "Baixe-o com “ollama pull " + llm.model + "” ou escolha outro modelo."
                                            : std::string("Escolha outro modelo, salve e teste de novo.")));
      if (report.status == 503)
        return fail(502, fmt::format("{} está sobrecarregado (HTTP 503). Tente de novo em alguns minutos.", nome));
      return fail(502, fmt::format("{} respondeu com erro (HTTP {}){}{}. Confira o modelo e a chave e tente de novo.",
                                   nome, report.status, report.detail.empty() ? "" : ": ", report.detail));
    case Ending::no_text:
    case Ending::unreadable:
      return fail(502, fmt::format("{} respondeu num formato inesperado. Tente de novo; se continuar, escolha "
                                   "outro modelo.", nome));
    // The seconds in this message are only text and are not passed to llm_call, so a change to the
    // time limits there has to be repeated here.
    case Ending::timed_out:
      return fail(502, fmt::format("{} não respondeu a tempo ({} s). Tente de novo em instantes; se continuar, {}.",
                                   nome, ollama ? 180 : 30,
                                   ollama ? "use um modelo mais leve" : "verifique a conexão com a internet"));
    case Ending::unreachable:
      // Ollama is advised apart from the others because it usually runs on the user's own machine:
      // the internet connection is not the thing to check.
      if (ollama)
        return fail(502, "Não foi possível conectar ao Ollama. Confira se ele está aberto nesta máquina (ollama serve) "
                         "e se OLLAMA_URL aponta para ele.");
      return fail(502, fmt::format("Não foi possível conectar {}. Verifique a conexão com a internet e tente de novo.",
                                   p->a));
  }
  // Reached only by an ending that has no case above, since each case returns.
  return fail(500, "Não foi possível testar agora. Tente de novo.");
}

// The page and its saves need the admin gate and save_section narrows the rights further; the
// picture needs only a login, as every user has a profile.
void register_settings_routes() {
  web::route("GET", "/configuracoes", web::Gate::admin, page);
  {
    // The object is in force only while it lives, so the braces limit it to the one route
    // registered beside it; a route moved inside them would fall under it too.
    web::OutsideCalls outside;  // one model call
    web::route("POST", "/api/configuracoes/ia/testar", web::Gate::admin, testar_ia);
  }
  web::route("POST", "/configuracoes", web::Gate::admin, save_section);
  web::route("GET", "/api/user/avatar", web::Gate::login, avatar);
}

}  // namespace crm_app
