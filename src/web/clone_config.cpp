// The clone page of a project and its configuration, knowledge and test routes.
#include "web/clone_config.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "app/llm_settings.h"
#include "clone/context.h"
#include "clone/generate.h"
#include "clone/knowledge.h"
#include "clone/orchestration.h"
#include "core/clock.h"
#include "core/documents.h"
#include "core/env.h"
#include "core/http.h"
#include "core/secrets.h"
#include "core/text.h"
#include "store/clone.h"
#include "store/instances.h"
#include "web/json.h"
#include "web/page.h"
#include "web/router.h"

namespace crm_app {

using nlohmann::json;
using web::json_error;
using web::json_response;
using web::Request;
using web::Response;

namespace {

// A note longer than this is refused: the knowledge search reads every item for each reply.
constexpr size_t k_max_note_chars = 100000;

const char* const k_no_llm = "LLM não respondeu — verifique a chave API e o modelo";

// A stored JSON list, or an empty list when the text does not decode to one.
json stored_list(const std::string& text) {
  json v;
  if (!core::parse_json(text, v) || !v.is_array()) return json::array();
  return v;
}

std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The configuration as the page and the GET route see it: no primary key, the extra keys
// only by their tails, the lists decoded.
json config_view(const clone_db::CloneConfig& c) {
  json keys = json::array();
  for (const auto& k : stored_list(c.llm_api_keys))
    if (k.is_string()) keys.push_back("…" + core::key_tail(k.get<std::string>()));
  json responses = json::array();
  for (const auto& r : stored_list(c.standard_responses))
    if (r.is_object())
      responses.push_back({{"trigger", core::text_field(r, "trigger")}, {"response", core::text_field(r, "response")}});
  return {{"id", c.id},
          {"project_id", c.project_id},
          {"instance_name", c.instance_name},
          {"enabled", c.enabled ? 1 : 0},
          {"persona_name", c.persona_name},
          {"persona_description", c.persona_description},
          {"personality_notes", c.personality_notes},
          {"llm_provider", c.llm_provider},
          {"llm_model", c.llm_model},
          {"has_api_key", !core::trim(c.llm_api_key).empty()},
          {"llm_api_keys", std::move(keys)},
          {"auto_respond", c.auto_respond ? 1 : 0},
          {"min_confidence", c.min_confidence},
          {"allow_web_search", c.allow_web_search ? 1 : 0},
          {"web_search_requires_approval", c.web_search_requires_approval ? 1 : 0},
          {"responsible_phone", c.responsible_phone},
          {"notify_on_defer", c.notify_on_defer ? 1 : 0},
          {"allowed_phones", stored_list(c.allowed_phones)},
          {"business_area", c.business_area},
          {"agent_role", c.agent_role},
          {"agent_objective", c.agent_objective},
          {"response_guidelines", c.response_guidelines},
          {"forbidden_topics", c.forbidden_topics},
          {"standard_responses", std::move(responses)},
          {"schedule_enabled", c.schedule_enabled ? 1 : 0},
          {"schedule_start", c.schedule_start},
          {"schedule_end", c.schedule_end},
          {"schedule_days", c.schedule_days},
          {"schedule_timezone", c.schedule_timezone},
          {"created_at", c.created_at},
          {"updated_at", c.updated_at}};
}

// _CLONE_CONFIG_DEFAULTS, for a number without a configuration.
json config_defaults(long long pid, const std::string& instance) {
  return {{"instance_name", instance},
          {"project_id", pid},
          {"enabled", 0},
          {"persona_name", ""},
          {"persona_description", ""},
          {"personality_notes", ""},
          {"llm_provider", "openai"},
          {"llm_model", "gpt-4o-mini"},
          {"auto_respond", 0},
          {"min_confidence", 75},
          {"allow_web_search", 0},
          {"web_search_requires_approval", 1},
          {"responsible_phone", ""},
          {"notify_on_defer", 1},
          {"allowed_phones", "[]"},
          {"has_api_key", false},
          {"created_at", nullptr},
          {"updated_at", nullptr},
          {"schedule_enabled", 0},
          {"schedule_start", "08:00"},
          {"schedule_end", "18:00"},
          {"schedule_days", "[1,2,3,4,5]"},
          {"schedule_timezone", "America/Sao_Paulo"}};
}

// ---------------------------------------------------------------- reading the save

// A field that cannot be stored as given: the request fails naming it, nothing stored.
struct BadField {
  std::string message;
};

using web::on_unless_false;
using web::on_when_true;
using web::whole_number;

long long read_min_confidence(const json& body) {
  auto it = body.find("min_confidence");
  if (it == body.end() || it->is_null() || (it->is_number() && it->get<double>() == 0) ||
      (it->is_string() && core::trim(it->get<std::string>()).empty()))
    return 75;
  long long n = 0;
  if (!whole_number(*it, n)) throw BadField{"min_confidence inválido: use um número de 0 a 100."};
  return std::clamp<long long>(n, 0, 100);
}

std::string read_allowed_phones(const json& body) {
  json out = json::array();
  auto it = body.find("allowed_phones");
  if (it == body.end() || !it->is_array()) return "[]";
  for (const auto& e : *it) {
    std::string v;
    if (e.is_string()) v = e.get<std::string>();
    else if (e.is_number_unsigned() || e.is_number_integer()) v = e.dump();
    else if (!e.is_null()) throw BadField{"allowed_phones inválido: cada número deve ser um texto."};
    if (core::trim(v).empty()) continue;
    const std::string n = clone_agent::_normalize_phone(v);
    if (!n.empty()) out.push_back(n);
  }
  return dump(out);
}

std::string read_standard_responses(const json& body) {
  json out = json::array();
  auto it = body.find("standard_responses");
  if (it == body.end() || !it->is_array()) return "[]";
  for (const auto& e : *it) {
    if (!e.is_object()) throw BadField{"standard_responses inválido: cada resposta deve ter trigger e response."};
    for (const char* k : {"trigger", "response"}) {
      auto f = e.find(k);
      if (f != e.end() && !f->is_string() && !f->is_null())
        throw BadField{std::string("standard_responses inválido: ") + k + " deve ser um texto."};
    }
    const std::string trigger = core::text_field(e, "trigger"), response = core::text_field(e, "response");
    if (core::trim(trigger).empty() && core::trim(response).empty()) continue;
    out.push_back({{"trigger", trigger}, {"response", response}});
  }
  return dump(out);
}

std::string read_schedule_days(const json& body) {
  auto it = body.find("schedule_days");
  if (it == body.end() || !it->is_array()) return "[1,2,3,4,5]";
  std::vector<long long> days;
  for (const auto& e : *it) {
    long long d = -1;
    const bool whole = e.is_number_integer() || e.is_number_unsigned() || (e.is_string() && core::parse_long(core::trim(e.get<std::string>()), d));
    if (whole && !e.is_string()) d = e.get<long long>();
    if (!whole || d < 0 || d > 6)
      throw BadField{"schedule_days inválido: use os dias da semana de 0 (domingo) a 6 (sábado)."};
    if (std::find(days.begin(), days.end(), d) == days.end()) days.push_back(d);
  }
  return dump(json(days));
}

// "H:MM" or "HH:MM" as "HH:MM"; the default when missing or empty.
std::string read_time(const json& body, const char* key, const char* fallback) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw BadField{std::string(key) + " inválido: use o formato HH:MM."};
  const std::string t = core::trim(it->get<std::string>());
  if (t.empty()) return fallback;
  const size_t colon = t.find(':');
  long long h = -1, m = -1;
  const bool shaped = colon != std::string::npos && (colon == 1 || colon == 2) && t.size() == colon + 3 &&
                      core::digits_only(t.substr(0, colon)) == t.substr(0, colon) &&
                      core::digits_only(t.substr(colon + 1)) == t.substr(colon + 1) &&
                      core::parse_long(t.substr(0, colon), h) && core::parse_long(t.substr(colon + 1), m);
  if (!shaped || h > 23 || m > 59) throw BadField{std::string(key) + " inválido: use o formato HH:MM."};
  return std::string(h < 10 ? "0" : "") + std::to_string(h) + (m < 10 ? ":0" : ":") + std::to_string(m);
}

std::string text_or(const json& body, const char* key, const char* fallback = "") {
  std::string v = core::text_field(body, key);
  return core::trim(v).empty() ? fallback : v;
}

// Steps 2 to 8 of a save: the configuration the request stands for.
clone_db::CloneConfig read_config(const json& body, long long pid, const std::string& instance) {
  clone_db::CloneConfig c;
  c.project_id = pid;
  c.instance_name = instance;
  c.min_confidence = read_min_confidence(body);
  c.allowed_phones = read_allowed_phones(body);
  c.standard_responses = read_standard_responses(body);
  c.schedule_days = read_schedule_days(body);
  c.schedule_start = read_time(body, "schedule_start", "08:00");
  c.schedule_end = read_time(body, "schedule_end", "18:00");
  c.schedule_timezone = text_or(body, "schedule_timezone", "America/Sao_Paulo");
  c.enabled = on_when_true(body, "enabled");
  c.auto_respond = on_when_true(body, "auto_respond");
  c.allow_web_search = on_when_true(body, "allow_web_search");
  c.schedule_enabled = on_when_true(body, "schedule_enabled");
  c.web_search_requires_approval = on_unless_false(body, "web_search_requires_approval");
  c.notify_on_defer = on_unless_false(body, "notify_on_defer");
  c.persona_name = core::text_field(body, "persona_name");
  c.persona_description = core::text_field(body, "persona_description");
  c.personality_notes = core::text_field(body, "personality_notes");
  c.responsible_phone = core::text_field(body, "responsible_phone");
  c.business_area = core::text_field(body, "business_area");
  c.agent_role = core::text_field(body, "agent_role");
  c.agent_objective = core::text_field(body, "agent_objective");
  c.response_guidelines = core::text_field(body, "response_guidelines");
  c.forbidden_topics = core::text_field(body, "forbidden_topics");
  const GlobalLlm llm = _global_llm();
  c.llm_provider = llm.provider;
  c.llm_model = llm.model;
  c.llm_api_keys = dump(json(llm.extra_keys));
  c.llm_api_key = core::trim(core::text_field(body, "llm_api_key"));
  return c;
}

// ---------------------------------------------------------------- knowledge

// The tags of a knowledge body as JSON text: the given list ("[]" when missing).
std::string read_tags(const json& body) {
  auto it = body.find("tags");
  if (it == body.end() || it->is_null()) return "[]";
  if (!it->is_array()) throw BadField{"tags inválido: envie uma lista de textos."};
  json out = json::array();
  for (const auto& t : *it) {
    if (!t.is_string()) throw BadField{"tags inválido: cada etiqueta deve ser um texto."};
    out.push_back(t);
  }
  return dump(out);
}

long long code_points(const std::string& s) {
  long long n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string read_content(const json& body, bool trimmed) {
  std::string content = core::text_field(body, "content");
  if (trimmed) content = core::trim(content);
  if (static_cast<size_t>(code_points(content)) > k_max_note_chars)
    throw BadField{"content grande demais: uma nota guarda até 100.000 caracteres."};
  return content;
}

json knowledge_json(const clone_db::KnowledgeRow& k, bool whole) {
  json v = {{"id", k.id},
            {"title", k.title},
            {"content_type", k.content_type},
            {"tags", stored_list(k.tags)},
            {"char_count", k.char_count},
            {"updated_at", k.updated_at},
            {"instance_name", k.instance_name ? json(*k.instance_name) : json(nullptr)},
            {"source_file", k.source_file.empty() ? json(nullptr) : json(k.source_file)}};
  if (whole) {
    v["content"] = k.content;
    v["created_at"] = k.created_at;
  }
  return v;
}

// An instance name from a body or form: blank means every number of the project.
std::optional<std::string> instance_or_all(const std::string& given) {
  std::string v = core::trim(given);
  if (v.empty()) return std::nullopt;
  return v;
}

Response bad(const BadField& b) { return json_error(b.message, 400); }

Response config_get(Request& req, long long pid, const json&) {
  const std::string instance = core::trim(req.query_value("instance"));
  if (auto c = clone_db::find_config(pid, instance)) return json_response(config_view(*c));
  return json_response(config_defaults(pid, instance));
}

Response config_save(Request& req, long long pid, const json&) {
  bool ok = false;
  const json body = web::body_json(req, &ok);
  if (!ok) return json_error("Corpo JSON inválido.", 400);
  const std::string instance = core::trim(core::text_field(body, "instance_name"));
  if (instance.empty()) return json_error("instance_name obrigatório", 400);
  try {
    const clone_db::CloneConfig cfg = read_config(body, pid, instance);
    clone_db::save_config(cfg, _global_llm().api_key, core::utc_sql_now());
  } catch (const BadField& b) {
    return bad(b);
  }
  return json_response({{"ok", true}});
}

Response knowledge_list(Request&, long long pid, const json&) {
  json items = json::array();
  for (const auto& k : clone_db::knowledge_list(pid)) items.push_back(knowledge_json(k, false));
  return json_response({{"items", std::move(items)}});
}

Response knowledge_get(Request& req, long long pid, const json&) {
  const long long kid = req.path_id("kid");
  auto k = kid > 0 ? clone_db::knowledge_item(pid, kid) : std::nullopt;
  if (!k) return json_error("não encontrado", 404);
  return json_response(knowledge_json(*k, true));
}

Response knowledge_create(Request& req, long long pid, const json&) {
  bool ok = false;
  const json body = web::body_json(req, &ok);
  if (!ok) return json_error("Corpo JSON inválido.", 400);
  try {
    clone_db::KnowledgeRow k;
    k.title = core::trim(core::text_field(body, "title"));
    if (!body.contains("title") || body["title"].is_null()) k.title = "Nova Nota";
    k.content = read_content(body, true);
    k.content_type = core::trim(core::text_field(body, "content_type"));
    if (k.content_type.empty()) k.content_type = "note";
    k.tags = read_tags(body);
    k.instance_name = instance_or_all(core::text_field(body, "instance_name"));
    k.char_count = code_points(k.content);
    const long long id = clone_db::add_knowledge(pid, k, core::utc_sql_now());
    clone_agent::knowledge_changed(pid);
    return json_response({{"ok", true}, {"id", id}});
  } catch (const BadField& b) {
    return bad(b);
  }
}

Response knowledge_update(Request& req, long long pid, const json&) {
  bool ok = false;
  const json body = web::body_json(req, &ok);
  if (!ok) return json_error("Corpo JSON inválido.", 400);
  const long long kid = req.path_id("kid");
  try {
    clone_db::KnowledgeRow k;
    k.title = core::text_field(body, "title");
    k.content = read_content(body, false);
    k.tags = read_tags(body);
    k.char_count = code_points(k.content);
    if (kid > 0 && clone_db::update_knowledge(pid, kid, k, core::utc_sql_now())) clone_agent::knowledge_changed(pid);
  } catch (const BadField& b) {
    return bad(b);
  }
  return json_response({{"ok", true}});
}

Response knowledge_delete(Request& req, long long pid, const json&) {
  const long long kid = req.path_id("kid");
  if (kid > 0 && clone_db::delete_knowledge(pid, kid)) clone_agent::knowledge_changed(pid);
  return json_response({{"ok", true}});
}

std::string accepted_list() {
  std::string out;
  for (const auto& t : clone_agent::_UPLOAD_ALLOWED_EXT()) out += (out.empty() ? "" : ", ") + t;
  return out;
}

Response knowledge_upload(Request& req, long long pid, const json&) {
  auto file = req.files.find("file");
  if (file == req.files.end()) return json_error("arquivo obrigatório", 400);
  std::string filename = core::plain_filename(file->second.filename);
  if (filename.empty()) filename = "documento";
  const std::string type = clone_agent::upload_type(filename);
  const auto& accepted = clone_agent::_UPLOAD_ALLOWED_EXT();
  if (std::find(accepted.begin(), accepted.end(), type) == accepted.end())
    return json_error("Tipo de arquivo não permitido. Tipos aceitos: " + accepted_list(), 400);
  if (file->second.content.empty()) return json_error("O arquivo está vazio.", 400);
  // The upload is read from memory: no temporary file to leave behind.
  clone_agent::Extracted got = clone_agent::extract_text(file->second.content, filename);
  clone_db::KnowledgeRow k;
  k.title = clone_agent::upload_title(filename);
  k.content = core::utf8_truncate(core::trim(got.text), clone_agent::k_max_document_chars);
  k.content_type = "document";
  k.source_file = filename;
  k.instance_name = instance_or_all(req.form_value("instance_name"));
  k.char_count = code_points(k.content);
  const long long id = clone_db::add_knowledge(pid, k, core::utc_sql_now());
  clone_agent::knowledge_changed(pid);
  json out = {{"ok", true}, {"id", id}, {"title", k.title}, {"chars", k.char_count}};
  if (!got.is_text) {
    out["text_found"] = false;
    out["reason"] = got.reason.empty() ? "não é possível ler o texto de arquivos ." + type : got.reason;
  } else if (k.content.empty()) {
    out["text_found"] = false;
    out["reason"] = "o documento não tem texto";
  } else {
    out["text_found"] = true;
  }
  return json_response(out);
}

// ---------------------------------------------------------------- trying the clone

Response search_test(Request& req, long long pid, const json&) {
  bool ok = false;
  const json body = web::body_json(req, &ok);
  if (!ok) return json_error("Corpo JSON inválido.", 400);
  const std::string query = core::trim(core::text_field(body, "query"));
  if (query.empty()) return json_error("query obrigatória", 400);
  long long limit = 4;
  if (auto it = body.find("limit");
      it != body.end() && !it->is_null() && !(it->is_string() && core::trim(it->get<std::string>()).empty())) {
    if (!whole_number(*it, limit)) return json_error("limit inválido: use um número inteiro.", 400);
    if (limit == 0) limit = 4;
  }
  limit = std::clamp<long long>(limit, 1, 50);
  const auto k = clone_agent::search_knowledge(pid, core::trim(core::text_field(body, "instance_name")), query,
                                               static_cast<int>(limit));
  return json_response({{"query", query}, {"result", k.text}, {"found", !core::trim(k.text).empty()}});
}

Response clone_test(Request& req, long long pid, const json&) {
  bool ok = false;
  const json body = web::body_json(req, &ok);
  if (!ok) return json_error("Corpo JSON inválido.", 400);
  const std::string message = core::trim(core::text_field(body, "message"));
  if (message.empty()) return json_error("mensagem obrigatória", 400);
  const std::string instance = core::trim(core::text_field(body, "instance_name"));
  auto g = clone_agent::generate_response(pid, instance, "teste", "Testador", message, {});
  if (!g) return json_error(g.error(), 500);
  if (!g.value().reply) return json_response({{"error", k_no_llm}});
  const auto& r = *g.value().reply;
  return json_response({{"response", r.response},
                        {"intimacy", r.intimacy},
                        {"confidence", r.confidence},
                        {"action", r.action ? json(*r.action) : json(nullptr)},
                        {"search_query", r.search_query},
                        {"reasoning", r.reasoning}});
}

Response providers(Request&) {
  auto set = [](const char* v) { return !core::trim(core::env(v)).empty(); };
  core::http::Request q;
  q.url = core::http::base_url("OLLAMA_URL", "http://127.0.0.1:11434") + "/api/tags";
  q.connect_timeout_ms = 3000;
  q.timeout_ms = 3000;
  q.max_body_bytes = 1 << 20;
  const auto r = core::http::send(q);
  const bool ollama = r.error.empty() && r.status > 0 && r.status < 400;
  return json_response({{"openai", set("OPENAI_API_KEY")},
                        {"claude", set("ANTHROPIC_API_KEY")},
                        {"ollama", ollama},
                        {"openrouter", set("OPENROUTER_API_KEY")},
                        {"gemini", set("GEMINI_API_KEY")}});
}

// ---------------------------------------------------------------- the page

// The installation's model as the page shows it: from the settings page, never chosen here.
json model_summary() {
  const GlobalLlm llm = _global_llm();
  std::string provider_name = llm.provider, model_name = llm.model;
  bool keyed = true;
  for (const auto& p : LLM_PROVIDERS())
    if (llm.provider == p.id) {
      provider_name = p.nome;
      keyed = p.env != nullptr && *p.env != '\0';
    }
  const auto models = LLM_MODELS().find(llm.provider);
  if (models != LLM_MODELS().end())
    for (const auto& m : models->second)
      if (llm.model == m.id) model_name = m.label;
  return {{"provider", llm.provider},
          {"provider_name", provider_name},
          {"model", llm.model},
          {"model_name", model_name},
          {"needs_key", keyed},
          {"has_key", !keyed || !core::trim(llm.api_key).empty()}};
}

Response clone_page(Request& req, long long pid, const json& proj) {
  json instances = json::array(), configs = json::object(), numbers = json::array();
  const std::string wanted = core::trim(req.query_value("instance"));
  const auto links = instances::of_project(pid);
  bool chosen = false;
  for (const auto& l : links)
    if (l.instance_name == wanted) chosen = true;
  for (size_t i = 0; i < links.size(); ++i) {
    const auto& l = links[i];
    instances.push_back({{"instance_name", l.instance_name}, {"display_name", l.display_name}});
    auto c = clone_db::find_config(pid, l.instance_name);
    json view = c ? config_view(*c) : json::object();
    const bool selected = chosen ? l.instance_name == wanted : i == 0;
    numbers.push_back({{"instance_name", l.instance_name},
                       {"label", l.display_name.empty() ? l.instance_name : l.display_name},
                       {"configured", bool(c)},
                       {"enabled", c && c->enabled},
                       {"selected", selected},
                       {"config_json", dump(c ? view : config_defaults(pid, l.instance_name))}});
    configs[l.instance_name] = std::move(view);
  }
  const json model = model_summary();
  return web::render(req, "project_clone.html",
                     {{"title", "Clone IA"},
                      {"active_page", "clone"},
                      {"proj", proj},
                      {"instances", std::move(instances)},
                      {"configs", std::move(configs)},
                      {"numbers", std::move(numbers)},
                      {"has_numbers", !links.empty()},
                      {"pending_count", clone_db::pending_count(pid)},
                      {"search_count", clone_db::pending_search_count(pid)},
                      {"model", model},
                      {"accepted_types", accepted_list()}});
}

}  // namespace

void register_clone_config_routes() {
  using web::Gate;
  web::project_route("GET", "/projects/{pid}/clone", Gate::admin, clone_page,
                     web::ProjectRefusal{"sem acesso", "Sem acesso."});
  web::project_route("GET", "/api/projects/{pid}/clone/config", Gate::admin, config_get);
  web::project_route("POST", "/api/projects/{pid}/clone/config", Gate::admin, config_save);
  web::project_route("GET", "/api/projects/{pid}/clone/knowledge", Gate::admin, knowledge_list);
  web::project_route("POST", "/api/projects/{pid}/clone/knowledge", Gate::admin, knowledge_create);
  web::project_route("POST", "/api/projects/{pid}/clone/knowledge/upload", Gate::admin, knowledge_upload);
  web::project_route("GET", "/api/projects/{pid}/clone/knowledge/{kid}", Gate::admin, knowledge_get);
  web::project_route("PUT", "/api/projects/{pid}/clone/knowledge/{kid}", Gate::admin, knowledge_update);
  web::project_route("DELETE", "/api/projects/{pid}/clone/knowledge/{kid}", Gate::admin, knowledge_delete);
  web::project_route("POST", "/api/projects/{pid}/clone/knowledge/search-test", Gate::admin, search_test);
}

void register_clone_try_routes() {
  using web::Gate;
  web::project_route("POST", "/api/projects/{pid}/clone/test", Gate::admin, clone_test);
  web::route("GET", "/api/clone/providers", Gate::login, providers);
}

}  // namespace crm_app
