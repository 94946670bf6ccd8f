/*
 * Serves the pages and JSON calls through which a company manages its AI agents: listing, creating
 * and editing them, feeding them documents, trying a question, and choosing the agent and mode of
 * a project. Handlers for a single agent run inside `with_agent`, which loads it within the
 * session's scope first, while project handlers receive the project's id from the router. Edits
 * and mode changes are read through `Fields`, so forms and JSON bodies meet the same checks.
 * Refusals are answered as a JSON error or as a flash message with a redirect, to suit the caller.
 * Nothing changeable is kept here between requests, and the handlers become reachable through
 * `register_agent_routes`.
 */
#include "web/agents.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agents/crm_agent.h"
#include "agents/project_agent.h"
#include "app/config.h"
#include "core/documents.h"
#include "core/log.h"
#include "core/text.h"
#include "store/agents.h"
#include "web/json.h"
#include "web/page.h"
#include "web/router.h"

namespace crm_app {

using nlohmann::json;
using web::Request;
using web::Response;

namespace {

// A document's text is kept whole in the store and ranked chunk by chunk for every
// question: past this many characters an upload is refused rather than cut.
constexpr size_t k_max_doc_chars = 20'000'000;
// Tied to two other places: `read_max_tokens` accepts at most 6 digits of text, just enough for
// this value, and `k_bad_tokens` spells the limit out.
constexpr long long k_max_tokens_limit = 100000;
// Applies to the trial question, which is refused when longer, and to each history message, which
// is cut instead.
constexpr size_t k_max_question_chars = 4000;
// The number of usable messages kept; `test_agent` looks at up to four times as many raw entries,
// so that skipped ones do not crowd out good ones.
constexpr size_t k_max_history_items = 50;

constexpr const char* k_not_found_flash = "Agente nao encontrado.";
constexpr const char* k_not_found_json = "Agente não encontrado";
constexpr const char* k_bad_tokens = "Limite de tokens inválido: use um número inteiro de 0 a 100000.";

struct Provider {
  const char* key;
  const char* label;
  std::vector<const char*> models;  // suggestions, the first is the provider's usual one
};
// Built on the first call and never changed, so references to its rows stay valid while the
// program runs.
const std::vector<Provider>& providers() {
  static const std::vector<Provider> p = {
      {"ollama", "Ollama (no servidor)", {"tinyllama", "llama3.1", "qwen2.5", "mistral"}},
      {"claude", "Anthropic (Claude)", {"claude-haiku-4-5-20251001", "claude-sonnet-4-5"}},
      {"openai", "OpenAI", {"gpt-4o-mini", "gpt-4o", "gpt-4.1-mini"}},
      {"openrouter", "OpenRouter", {"meta-llama/llama-3.1-8b-instruct", "anthropic/claude-3.5-haiku", "openai/gpt-4o-mini"}},
      {"groq", "Groq", {"llama-3.1-8b-instant", "llama-3.3-70b-versatile"}},
  };
  return p;
}
// A key outside the table is shown as it is, and an empty one gets Ollama's label because agents
// without a provider are run on "ollama".
std::string provider_label(const std::string& key) {
  for (const auto& p : providers())
    if (key == p.key) return p.label;
  return key.empty() ? "Ollama (no servidor)" : key;
}

struct ModeText {
  const char* mode;
  const char* label;
};
// Both the labels and the choices of the project panel, shown in this order. What may be stored is
// decided by `crm_agent::valid_agent_mode`, so a new mode has to be known there too.
constexpr ModeText k_modes[] = {
    {"inactive", "Desligado"},
    {"active", "Sempre responde"},
    {"hibernate", "Responde quando ninguém da equipe está na conversa"},
};
std::string mode_label(const std::string& mode) {
  for (const auto& m : k_modes)
    if (mode == m.mode) return m.label;
  return mode;
}

// Reads the session without a null test, so it belongs in handlers behind a login or admin gate.
bool is_superadmin(const Request& req) { return req.session->get_str("role") == "superadmin"; }

// An administrator sees the agents and projects of the own company; a superadmin, and the
// desktop's one company, see all.
agents::Scope scope_of(const Request& req) {
  // An empty scope sets no company limit. A session with no company of its own counts as company
  // 1.
  if (is_superadmin(req) || config().local_mode) return {};
  return {req.session->get_int("company_id", 1)};
}

// A comma goes in wherever the digits still to come are a multiple of three: 1234567 has 6 left
// before the "2" and 3 before the "5", which gives 1,234,567. The sign is set aside so that it
// does not count as a digit.
std::string with_thousands(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// Counts characters, not bytes, by skipping UTF-8 continuation bytes, those of the form 10xxxxxx:
// "ção" takes 5 bytes and counts as 3. The count is only meaningful for valid UTF-8, so callers
// check that as well.
long long code_points(const std::string& s) {
  long long n = 0;
  for (unsigned char ch : s)
    if ((ch & 0xC0) != 0x80) ++n;
  return n;
}

// The message is kept in the session because the redirect starts a new request, and this answer
// has no body to show it in.
Response flash_to(Request& req, const std::string& to, const char* category, const std::string& message) {
  req.session->flash(category, message);
  return Response::redirect(to);
}

std::string agent_url(long long aid) { return "/agents/" + std::to_string(aid); }

// The shape the templates read. The stored key itself is left out; only its hint and whether there
// is one go to the browser. An empty provider becomes "ollama" here, so that the edit page finds a
// matching row to mark as selected.
json agent_json(const agents::AgentView& v) {
  const auto& a = v.agent;
  const std::string provider = a.provider.empty() ? "ollama" : a.provider;
  return {{"id", a.id},
          {"name", a.name},
          {"description", a.description},
          {"system_prompt", a.system_prompt},
          {"provider", provider},
          {"provider_label", provider_label(provider)},
          {"model", a.model},
          {"max_tokens", a.max_tokens},
          {"fallback_msg", a.fallback_msg},
          {"has_fallback", !a.fallback_msg.empty()},
          {"has_description", !a.description.empty()},
          {"has_model", !a.model.empty()},
          {"active", a.active},
          {"company_id", a.company_id ? json(*a.company_id) : json(nullptr)},
          {"created_at", v.created_at},
          {"updated_at", v.updated_at},
          {"created_fmt", web::date_br(v.created_at)},
          {"doc_count", v.doc_count},
          {"project_count", v.project_count},
          {"has_key", !v.key_hint.empty()},
          {"key_hint", v.key_hint}};
}

// ------------------------------------------------------------------ reading the edit

// Reads fields from a JSON object or a form alike; a JSON value of the wrong kind is an
// error the caller answers, never an exception.
class Fields {
 public:
  // The body is parsed once, here. Members are initialised before the constructor's body runs, so
  // the default of `m_ok` cannot overwrite the result of the parse.
  explicit Fields(const Request& req) : m_req(req), m_json(req.is_json()) {
    if (m_json) m_body = web::body_json(req, &m_ok);
  }
  bool is_json() const { return m_json; }
  // A form has no parse to fail, so this can be false for JSON requests only. Callers test it
  // before trusting the fields.
  bool ok() const { return !m_json || m_ok; }

  // A JSON null counts as missing. The `contains` test has to come first, because indexing a const
  // json object with an absent key is undefined.
  bool has(const char* name) const {
    if (m_json) return m_body.contains(name) && !m_body[name].is_null();
    return m_req.has_form(name);
  }
  // Null for forms and for missing fields. The pointer leads into `m_body`, so it must not outlive
  // this object.
  const json* raw(const char* name) const {
    if (!m_json || !has(name)) return nullptr;
    return &m_body[name];
  }
  // The field as text: empty when missing; none when a JSON value is not text.
  std::optional<std::string> text(const char* name) const {
    if (!m_json) return m_req.form_value(name);
    if (!has(name)) return std::string();
    const json& v = m_body[name];
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  }

 private:
  // Held by reference: the request has to live longer than the `Fields` built from it.
  const Request& m_req;
  bool m_json;
  bool m_ok = true;
  json m_body = json::object();
};

// The token limit: 600 when missing, empty or 0; a whole number from 0 to 100000
// otherwise, or none.
std::optional<long long> read_max_tokens(const Fields& f) {
  // A missing limit takes the default. JSON numbers go through the first branch below; form values
  // and JSON strings such as "800" go through the second.
  if (!f.has("max_tokens")) return 600;
  long long n = 0;
  if (const json* v = f.raw("max_tokens"); v && !v->is_string()) {
    // Fractions (1e12 is one to JSON), booleans and lists are no whole number of tokens.
    if (v->is_number_unsigned()) {
      // Compared while still unsigned, since a huge value could turn negative in the cast. This
      // branch has to precede the next one, because the library counts unsigned numbers as
      // integers too; negative ones arrive there and fail the range test at the end.
      if (v->get<unsigned long long>() > static_cast<unsigned long long>(k_max_tokens_limit)) return std::nullopt;
      n = static_cast<long long>(v->get<unsigned long long>());
    } else if (v->is_number_integer()) {
      n = v->get<long long>();
    } else {
      return std::nullopt;
    }
  } else {
    const std::string s = core::trim(f.text("max_tokens").value_or(""));
    if (s.empty()) return 600;
    // Digits only, so a sign, a point or an exponent is refused: "+5", "1.5" and "1e3" all fail.
    // The length test counts leading zeros as well, so "0000600" fails too.
    if (s.find_first_not_of("0123456789") != std::string::npos || s.size() > 6 || !core::parse_long(s, n))
      return std::nullopt;
  }
  if (n < 0 || n > k_max_tokens_limit) return std::nullopt;
  // Zero stands for "use the default", so the limit stored is always at least 1.
  return n == 0 ? 600 : n;
}

// Accepts true, 1, "1" or "on" from JSON, and "1" or "on" from a form. A missing field means off,
// because browsers do not send an unchecked box; a JSON edit that leaves `active` out therefore
// switches the agent off.
bool read_active(const Fields& f) {
  const json* v = f.raw("active");
  if (v) return (v->is_boolean() && v->get<bool>()) || (v->is_number_integer() && v->get<long long>() == 1) ||
                (v->is_string() && (v->get<std::string>() == "1" || v->get<std::string>() == "on"));
  if (f.is_json()) return false;
  const std::string s = f.text("active").value_or("");
  return f.has("active") && (s == "1" || s == "on");
}

// One text field of the edit: its name in the request, the Portuguese subject that begins its
// error message, and its longest length in characters.
struct Limit {
  const char* field;
  const char* label;
  size_t max_chars;
};
// Each text field that `read_edit` dereferences has to be listed here, as this table drives the
// check that makes those reads valid.
constexpr Limit k_limits[] = {
    {"name", "O nome", 200},           {"description", "A descrição", 2000},
    {"system_prompt", "O prompt", 20000}, {"provider", "O provedor", 40},
    {"model", "O modelo", 200},        {"fallback_msg", "A mensagem de fallback", 4000},
    {"llm_api_key", "A chave", 500},
};

// The edit, or the Portuguese reason it is refused.
std::optional<agents::AgentEdit> read_edit(const Fields& f, std::string& error) {
  agents::AgentEdit e;
  // The first bad field stops the reading and names itself in `error`, so nothing is half applied.
  // Lengths are measured before trimming, which means surrounding spaces count.
  for (const auto& l : k_limits) {
    const auto v = f.text(l.field);
    if (!v || !core::is_valid_utf8(*v)) {
      error = fmt::format("{} não é um texto válido.", l.label);
      return std::nullopt;
    }
    if (code_points(*v) > static_cast<long long>(l.max_chars)) {
      error = fmt::format("{} passa de {} caracteres.", l.label, l.max_chars);
      return std::nullopt;
    }
  }
  const auto max_tokens = read_max_tokens(f);
  if (!max_tokens) {
    error = k_bad_tokens;
    return std::nullopt;
  }
  // The dereferences from here on rely on the loop above: `text` is empty-handed just for a JSON
  // value that is not text, and such a value has already been refused.
  e.name = core::trim(*f.text("name"));
  e.description = core::trim(*f.text("description"));
  e.system_prompt = core::trim(*f.text("system_prompt"));
  e.fallback_msg = core::trim(*f.text("fallback_msg"));
  // The default applies to a missing field only. An empty one stays empty, and the readers in this
  // code treat that as "ollama".
  e.provider = f.has("provider") ? *f.text("provider") : "ollama";
  e.model = core::trim(*f.text("model"));
  if (e.model.empty()) e.model = "tinyllama";
  e.max_tokens = *max_tokens;
  e.active = read_active(f);
  const std::string key = core::trim(*f.text("llm_api_key"));
  // An empty field does not assign the key. The page receives no more than a hint of the stored
  // one, so it could not send it back with the other fields.
  if (!key.empty()) e.llm_api_key = key;
  return e;
}

// ------------------------------------------------------------------ documents

// An uploaded name as a plain file name.
std::string clean_filename(const std::string& given) {
  // A name with nothing left after cleaning still needs something to be listed under.
  std::string out = core::plain_filename(given);
  return out.empty() ? "documento.txt" : out;
}

// The text of the upload or of the pasted content, or the reason it cannot be stored.
core::Result<std::string> upload_text(const Request& req, std::string& filename) {
  // An uploaded file wins over pasted text. The file's name is tested as well, because a browser
  // sends the part with an empty name when no file was chosen.
  auto file = req.files.find("file");
  if (file != req.files.end() && !file->second.filename.empty()) {
    filename = clean_filename(file->second.filename);
    core::DocumentLimits limits;
    limits.max_chars = k_max_doc_chars;
    auto read = core::read_document(file->second.content, filename, limits);
    if (!read) return core::Result<std::string>::fail(read.error());
    // The reader stops at the limit and says so; storing that text would silently lose the rest,
    // so it is refused.
    if (read.value().truncated)
      return core::Result<std::string>::fail("O documento passa de 20 milhões de caracteres: divida-o em partes menores.");
    return core::Result<std::string>::ok(std::move(read.value().text));
  }
  filename = clean_filename(core::trim(req.form_value("filename")));
  std::string content = req.form_value("content");
  // Pasted text skips the document reader, so it gets its own checks here: valid UTF-8, no NUL
  // character, and then the same limit on length.
  if (!core::is_valid_utf8(content) || content.find('\0') != std::string::npos)
    return core::Result<std::string>::fail(core::k_not_text_error);
  if (code_points(content) > static_cast<long long>(k_max_doc_chars))
    return core::Result<std::string>::fail("O documento passa de 20 milhões de caracteres: divida-o em partes menores.");
  return core::Result<std::string>::ok(std::move(content));
}

// ------------------------------------------------------------------ test box

std::string hint_for(const std::string& provider_in, bool has_key) {
  // Lowered so that the spelling of the stored provider does not matter. The advice depends on
  // whether a key was given at all, and any provider not listed gets the Ollama message.
  const std::string provider = core::ascii_lower(provider_in);
  if (provider == "claude")
    return has_key ? "⚠️ Chave Anthropic inválida. Verifique em https://console.anthropic.com/settings/keys."
                   : "⚠️ Adicione sua ANTHROPIC_API_KEY no campo acima.";
  if (provider == "openai")
    return has_key ? "⚠️ Chave OpenAI inválida. Verifique em https://platform.openai.com/api-keys."
                   : "⚠️ Adicione sua OPENAI_API_KEY no campo acima.";
  if (provider == "openrouter")
    return has_key ? "⚠️ Chave OpenRouter inválida. Verifique em https://openrouter.ai/keys."
                   : "⚠️ Adicione sua chave OpenRouter no campo acima (grátis em https://openrouter.ai).";
  if (provider == "groq")
    return has_key ? "⚠️ Groq bloqueado em VPS (Cloudflare). Use OpenRouter para os mesmos modelos Llama/Mixtral."
                   : "⚠️ Groq está bloqueado neste servidor. Use OpenRouter.";
  return "⚠️ Ollama não respondeu. Verifique se o serviço está rodando no servidor.";
}

// A provider's answer that the model layer reports as broken (an empty list of choices)
// counts as no text.
template <typename F>
std::optional<std::string> model_text(F&& call) {
  // A failure in the model's answer should not fail the whole request: it is logged and becomes an
  // empty optional, which the caller turns into a null answer or a hint.
  try {
    return call();
  } catch (const std::exception& e) {
    core::log(std::string("[agent] resposta sem texto: ") + e.what());
    return std::nullopt;
  }
}

// ------------------------------------------------------------------ routes

// Runs `then` with the agent when the session sees it; otherwise the not-found answer.
template <typename F>
Response with_agent(Request& req, bool json_answer, F&& then) {
  const long long aid = req.path_id("aid");
  std::optional<agents::AgentView> agent;
  // An agent of another company gets the same answer as one that does not exist, so the reply does
  // not reveal that it is there.
  if (aid > 0) agent = agents::visible_agent(aid, scope_of(req));
  if (!agent) {
    if (json_answer) return web::json_error(k_not_found_json, 404);
    return flash_to(req, "/agents", "error", k_not_found_flash);
  }
  // The agent is passed by reference to a local, so `then` must use it during the call and not
  // keep it.
  return then(*agent);
}

Response agents_page(Request& req) {
  json list = json::array();
  for (const auto& v : agents::list_agents(scope_of(req))) list.push_back(agent_json(v));
  return web::render(req, "agents.html",
                     {{"title", "Agentes"},
                      {"active_page", "agent"},
                      {"agents", list},
                      {"has_agents", !list.empty()},
                      {"default_model", crm_agent::default_model()}});
}

Response new_agent(Request& req) {
  const std::string name = core::trim(req.form_value("name"));
  if (name.empty()) return flash_to(req, "/agents", "error", "Nome obrigatorio.");
  const std::string description = core::trim(req.form_value("description"));
  // The default is used only when the form has no such field at all; a field sent empty is passed
  // on empty.
  const std::string model = req.has_form("model") ? req.form_value("model") : "claude-haiku-4-5-20251001";
  if (!core::is_valid_utf8(name + description + model) || code_points(name) > 200 || code_points(description) > 2000 ||
      code_points(model) > 200)
    return flash_to(req, "/agents", "error", "Nome, descrição ou modelo inválido (nome até 200 caracteres).");
  // The agent belongs to the session's company, and that holds for a superadmin too, whose view is
  // not limited to one company.
  agents::create_agent(name, description, model, req.session->get_int("company_id", 1));
  return flash_to(req, "/agents", "success", "Agente '" + name + "' criado.");
}

Response agent_page(Request& req) {
  // Two project lists are gathered: `projects` holds those already using this agent, with their
  // mode, and `all_projects` those the session may choose from, with `uses_this` marking the
  // current ones.
  return with_agent(req, false, [&](const agents::AgentView& v) {
    json docs = json::array();
    for (const auto& d : agents::documents(v.agent.id))
      docs.push_back({{"id", d.id},
                      {"filename", d.filename},
                      {"char_count", d.char_count},
                      {"chars_fmt", with_thousands(d.char_count)},
                      {"created_at", d.created_at},
                      {"created_fmt", web::date_br(d.created_at)}});
    json projects = json::array();
    for (const auto& p : agents::agent_projects(v.agent.id)) {
      // A project with no mode stored counts as "active"; `agent_status` applies the same rule, so
      // the two have to change together.
      const std::string mode = p.agent_mode.value_or("active");
      projects.push_back({{"id", p.id}, {"name", p.name}, {"mode", mode}, {"mode_label", mode_label(mode)}});
    }
    json all = json::array();
    for (const auto& p : agents::scope_projects(scope_of(req)))
      all.push_back({{"id", p.id},
                     {"name", p.name},
                     {"agent_id", p.agent_id ? json(*p.agent_id) : json(nullptr)},
                     {"uses_this", p.agent_id && *p.agent_id == v.agent.id}});
    json agent = agent_json(v);
    json provider_list = json::array();
    for (const auto& p : providers()) {
      json models = json::array();
      for (const char* m : p.models) models.push_back(m);
      // The models go out both as a list and as one comma-separated text, so a model name in the
      // table must not contain a comma.
      provider_list.push_back({{"key", p.key},
                               {"label", p.label},
                               {"selected", agent["provider"] == p.key},
                               {"models", models},
                               {"models_csv", fmt::format("{}", fmt::join(p.models, ","))}});
    }
    return web::render(req, "agent_detail.html",
                       {{"title", v.agent.name},
                        {"active_page", "agent"},
                        {"agent", agent},
                        {"docs", docs},
                        {"has_docs", !docs.empty()},
                        {"projects", projects},
                        {"has_projects", !projects.empty()},
                        {"all_projects", all},
                        {"providers", provider_list},
                        {"default_prompt", crm_agent::default_system_prompt()}});
  });
}

Response edit_agent(Request& req) {
  // Read before the agent is looked up, because even the not-found answer has to be JSON for a
  // JSON request and a redirect for a form.
  const Fields f(req);
  return with_agent(req, f.is_json(), [&](const agents::AgentView& v) {
    std::string error;
    std::optional<agents::AgentEdit> edit;
    // A body that did not parse is refused at once, with its own message, and its fields are not
    // read.
    if (!f.ok()) error = "Corpo JSON inválido.";
    else edit = read_edit(f, error);
    if (!edit) {
      if (f.is_json()) return web::json_error(error, 400);
      return flash_to(req, agent_url(v.agent.id), "error", error);
    }
    agents::update_agent(v.agent.id, *edit);
    if (f.is_json()) return web::json_response({{"ok", true}});
    return flash_to(req, agent_url(v.agent.id), "success", "Agente atualizado.");
  });
}

// Blank content is tested twice: by a plain trim first, then by the stricter measure of
// `crm_agent::add_document`, which answers 0 for it.
Response add_document(Request& req) {
  return with_agent(req, false, [&](const agents::AgentView& v) {
    const std::string back = agent_url(v.agent.id);
    std::string filename;
    auto text = upload_text(req, filename);
    if (!text) return flash_to(req, back, "error", text.error());
    if (core::trim(text.value()).empty()) return flash_to(req, back, "error", "Conteudo vazio.");
    long long doc_id = 0;
    // The exception's message is shown to the user as it stands, so whatever is thrown as
    // invalid_argument below has to be readable text.
    try {
      doc_id = crm_agent::add_document(v.agent.id, filename, text.value());
    } catch (const std::invalid_argument& e) {
      return flash_to(req, back, "error", e.what());
    }
    // Blank by Unicode's measure (no-break spaces and the like): nothing was stored.
    if (doc_id == 0) return flash_to(req, back, "error", "Conteudo vazio.");
    // Counts the trimmed text, so the figure can be smaller than the length of what was sent.
    const long long n = code_points(core::trim(text.value()));
    return flash_to(req, back, "success", "Documento adicionado (" + with_thousands(n) + " chars).");
  });
}

Response delete_document(Request& req) {
  return with_agent(req, false, [&](const agents::AgentView& v) {
    const std::string back = agent_url(v.agent.id);
    const long long did = req.path_id("did");
    // Seeing the agent is not enough: the document has to belong to it. Otherwise an id from
    // another agent, put in the address, would be deleted through this one.
    if (did <= 0 || agents::document_agent(did) != v.agent.id)
      return flash_to(req, back, "error", "Documento não encontrado.");
    crm_agent::delete_document(did);
    return flash_to(req, back, "success", "Documento removido.");
  });
}

// A trial question takes one of two ways. When the agent's documents yield matching chunks,
// `crm_agent::responder` answers; when they yield none, the model is called directly with the
// agent's prompt and the recent history. Either way the reply lists the chunks, so the page can
// show what the answer was based on.
Response test_agent(Request& req) {
  return with_agent(req, true, [&](const agents::AgentView&) {
    bool ok = false;
    const json body = web::body_json(req, &ok);
    // A missing key must not be indexed on a const json, so a null value takes its place. The
    // conditional produces a temporary, and binding it to the reference keeps it alive to the end
    // of the function.
    const json& q = body.contains("pergunta") ? body["pergunta"] : json();
    const std::string pergunta = q.is_string() ? core::trim(q.get<std::string>()) : "";
    if (pergunta.empty() || !core::is_valid_utf8(pergunta)) return web::json_error("pergunta vazia", 400);
    if (code_points(pergunta) > static_cast<long long>(k_max_question_chars))
      return web::json_error("Pergunta muito longa: use até 4.000 caracteres.", 400);

    std::vector<crm_agent::Message> history;
    if (body.contains("history") && !body["history"].is_null()) {
      const json& h = body["history"];
      if (!h.is_array()) return web::json_error("Histórico inválido: envie uma lista de mensagens.", 400);
      // Only the latest turns matter to either answer; a browser's own role names only.
      const size_t from = h.size() > k_max_history_items * 4 ? h.size() - k_max_history_items * 4 : 0;
      // With 260 entries the scan starts at 60 and reads the last 200. Malformed ones are skipped
      // without an error, and of those that pass, the newest 50 remain.
      for (size_t i = from; i < h.size(); ++i) {
        const json& m = h[i];
        if (!m.is_object() || !m.contains("role") || !m.contains("content") || !m["role"].is_string() ||
            !m["content"].is_string())
          continue;
        const std::string role = m["role"].get<std::string>();
        std::string content = m["content"].get<std::string>();
        // Only the two sides of a conversation are accepted, so a "system" entry sent by the
        // browser cannot add instructions beside the agent's prompt.
        if ((role != "user" && role != "assistant") || content.empty() || !core::is_valid_utf8(content)) continue;
        history.push_back({role, core::utf8_truncate(content, k_max_question_chars)});
      }
      if (history.size() > k_max_history_items)
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(k_max_history_items));
    }

    // The agent's stored record, key included: it stays on the server.
    const crm_agent::Agent agent = crm_agent::get_agent(req.path_id("aid"));
    const auto chunks = crm_agent::retrieve(agent.id, pergunta, 4);
    json answer = nullptr;
    bool hint = false;
    // A failed call on this side leaves `answer` null and gives no hint; hints are for direct
    // calls to the model.
    if (!chunks.empty()) {
      if (auto r = model_text([&] { return crm_agent::responder(agent.id, pergunta, history); })) answer = *r;
    } else {
      const std::string system = agent.system_prompt.empty()
                                     ? "Você é um assistente de atendimento inteligente. Responda de forma concisa e útil em português."
                                     : agent.system_prompt;
      // Just the last 10 messages precede the question: with 14 in the history the copy starts at
      // index 4, and the model receives 11 messages in all.
      const size_t from = history.size() > 10 ? history.size() - 10 : 0;
      std::vector<crm_agent::Message> messages(history.begin() + static_cast<std::ptrdiff_t>(from), history.end());
      messages.push_back({"user", pergunta});
      const std::string provider = agent.provider.empty() ? "ollama" : agent.provider;
      // The same default as in `read_max_tokens`, for stored agents with no positive limit.
      const int max_tokens = agent.max_tokens > 0 ? static_cast<int>(agent.max_tokens) : 600;
      auto r = model_text([&] {
        return crm_agent::_llm(agent.model, system, messages, max_tokens, provider, agent.llm_api_key);
      });
      // An exception, a missing answer and an empty one all end in the provider's hint; `hint`
      // tells the page that the text is advice and not the model's words.
      if (r && !r->empty()) {
        answer = *r;
      } else {
        answer = hint_for(provider, !core::trim(agent.llm_api_key).empty());
        hint = true;
      }
    }
    return web::json_response({{"contexto", chunks},
                               {"resposta", answer},
                               {"aviso", hint},
                               {"livre", chunks.empty()},
                               {"ativo", agent.active},
                               {"tem_fallback", !agent.fallback_msg.empty()}});
  });
}

// The agent an `agent_id` names when the session sees it; anything else clears.
std::optional<long long> chosen_agent(const Request& req, const std::string& given) {
  const std::string s = core::trim(given);
  long long id = 0;
  // At most 18 digits, because the largest such number still fits a signed 64-bit integer, while
  // 19 digits may not.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 18 || !core::parse_long(s, id))
    return std::nullopt;
  // The id comes from the browser, so it is checked against the session's scope; without this a
  // project could be given another company's agent.
  if (!agents::visible_agent(id, scope_of(req))) return std::nullopt;
  return id;
}

Response set_project_agent(Request& req, long long pid, const json&) {
  agents::set_project_agent(pid, chosen_agent(req, req.form_value("agent_id")));
  return flash_to(req, "/projects/" + std::to_string(pid), "success", "Agente do projeto atualizado.");
}

Response set_agent_mode(Request& req, long long pid, const json&) {
  const Fields f(req);
  // An unreadable body or a mode that is not text becomes an empty mode, and meets the same check
  // as a missing one.
  const auto mode_in = f.ok() ? f.text("mode") : std::nullopt;
  const std::string mode = mode_in ? core::trim(*mode_in) : "";
  if (!crm_agent::valid_agent_mode(mode)) return web::json_error("modo inválido", 400);
  std::optional<std::string> agent_text;
  // The id may arrive as a number or as text; a number is written back out, 12 as "12", so that
  // `chosen_agent` applies one set of rules to both.
  if (const json* v = f.raw("agent_id")) {
    if (v->is_string()) agent_text = v->get<std::string>();
    else if (v->is_number_integer() || v->is_number_unsigned()) agent_text = v->dump();
    else agent_text = "x";  // of no agent: clears
  } else if (!f.is_json() && f.has("agent_id")) {
    agent_text = f.text("agent_id");
  }
  // Three cases differ here. A missing or blank id calls the form that takes no agent; a usable id
  // sets that agent with the mode; and an id that names no visible agent passes an empty choice,
  // which clears it.
  if (agent_text && !core::trim(*agent_text).empty())
    agents::set_project_mode(pid, mode, chosen_agent(req, *agent_text));
  else
    agents::set_project_mode(pid, mode);
  return web::json_response({{"ok", true}, {"mode", mode}});
}

// What the project's agent does now, for its panel and the open conversation.
json agent_status(long long pid) {
  const auto p = agents::project_agent(pid);
  json out = {{"mode", "inactive"}, {"agent", nullptr}, {"answering", false}, {"clone_numbers", json::array()}};
  // The answer for a project with no record has no "mode_label" or "hibernate" key, so readers
  // have to allow for their absence.
  if (!p) return out;
  const std::string mode = p->agent_mode.value_or("active");
  out["mode"] = mode;
  out["mode_label"] = mode_label(mode);
  std::optional<agents::AgentView> agent;
  // The empty scope is deliberate in effect: the status describes the agent the project really
  // has, whatever the company of the person looking.
  if (p->agent_id) agent = agents::visible_agent(*p->agent_id, {});
  if (agent) out["agent"] = {{"id", agent->agent.id}, {"name", agent->agent.name}, {"active", agent->agent.active}};
  // Three things must hold together: an agent is assigned, it is switched on, and the project's
  // mode is not "inactive". An active agent in mode "hibernate" therefore gives both `answering`
  // and `hibernate` as true.
  const bool answering = agent && agent->agent.active && mode != "inactive";
  out["answering"] = answering;
  out["hibernate"] = answering && mode == "hibernate";
  // Fetched only while the agent answers, so the list stays empty otherwise and the panel's
  // `two_answers` is false.
  if (answering) out["clone_numbers"] = agents::enabled_clone_numbers(pid);
  return out;
}

Response project_panel(Request& req, long long pid, const json& proj) {
  // The route asks for a login only, so the role is worked out here. Others see the status and the
  // answers, but get an empty list of agents and `can_edit` false.
  const bool admin = req.session->get_str("role") == "admin" || is_superadmin(req);
  json status = agent_status(pid);
  // Read apart from the status, as the choices are marked by the project's stored agent id; the
  // result may be empty, hence the test of `p` before each use.
  const auto p = agents::project_agent(pid);
  json choices = json::array();
  if (admin)
    for (const auto& v : agents::list_agents(scope_of(req)))
      choices.push_back({{"id", v.agent.id},
                         {"name", v.agent.name},
                         {"active", v.agent.active},
                         {"selected", p && p->agent_id && *p->agent_id == v.agent.id}});
  json modes = json::array();
  for (const auto& m : k_modes) modes.push_back({{"mode", m.mode}, {"label", m.label}, {"selected", status["mode"] == m.mode}});
  json answers = json::array();
  // A contact without a name is shown by phone number. In a time written as YYYY-MM-DD HH:MM:SS,
  // the five characters from position 11 are HH:MM; the length test keeps `substr` from starting
  // past the end of a shorter text, which would throw.
  for (const auto& a : agents::latest_answers(pid, 20))
    answers.push_back({{"phone", a.phone}, {"name", a.name.empty() ? a.phone : a.name}, {"content", a.content},
                       {"sent_at", a.sent_at}, {"sent_fmt", web::date_br(a.sent_at) + (a.sent_at.size() >= 16 ? " " + a.sent_at.substr(11, 5) : "")}});
  json clones = status["clone_numbers"];
  return web::render(req, "project_agent.html",
                     {{"title", "Agente"},
                      {"active_page", "agent"},
                      {"proj", proj},
                      {"status", status},
                      {"can_edit", admin},
                      {"agents", choices},
                      {"has_agent_choices", !choices.empty()},
                      {"modes", modes},
                      {"answers", answers},
                      {"has_answers", !answers.empty()},
                      {"two_answers", !clones.empty()},
                      {"clone_numbers_text", fmt::format("{}", fmt::join(clones.get<std::vector<std::string>>(), ", "))}});
}

}  // namespace

// Changes to agents and to a project's choice sit behind the admin gate, while a project's panel
// and status are open to any login. The path names in braces are those the handlers read through
// `path_id`, so the two must be renamed together.
void register_agent_routes() {
  using web::Gate;
  web::route("GET", "/agents", Gate::admin, agents_page);
  web::route("POST", "/agents/new", Gate::admin, new_agent);
  web::route("GET", "/agents/{aid}", Gate::admin, agent_page);
  web::route("POST", "/agents/{aid}/edit", Gate::admin, edit_agent);
  web::route("POST", "/agents/{aid}/docs/add", Gate::admin, add_document);
  web::route("POST", "/agents/{aid}/docs/{did}/delete", Gate::admin, delete_document);
  web::route("POST", "/agents/{aid}/test", Gate::admin, test_agent);
  web::project_route("POST", "/projects/{pid}/agent", Gate::admin, set_project_agent,
                     web::ProjectRefusal{"sem acesso", "Você não tem acesso a este projeto."});
  web::project_route("POST", "/api/projects/{pid}/agent-mode", Gate::admin, set_agent_mode);
  web::project_route("GET", "/projects/{pid}/agent", Gate::login, project_panel,
                     web::ProjectRefusal{"sem acesso", "Sem acesso a este projeto."});
  // The lambda only adapts the signature: this route returns the same object that the panel is
  // built from.
  web::project_route("GET", "/api/projects/{pid}/agent-status", Gate::login,
                     [](Request&, long long pid, const json&) { return web::json_response(agent_status(pid)); });
}

}  // namespace crm_app
