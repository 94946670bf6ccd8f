#include "clone/web_search.h"

#include <nlohmann/json.hpp>

#include "app/config.h"
#include "core/env.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/regex.h"
#include "core/text.h"
#include "store/projects.h"
#include "store/settings.h"

namespace clone_agent {

using nlohmann::json;

namespace {

// No search answer worth reading is larger; a bigger body is cut off as an error.
constexpr size_t k_max_answer_bytes = 4u * 1024 * 1024;

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "\n\n") + p;
  return out;
}

size_t code_points(const std::string& s) {
  size_t n = 0;
  for (unsigned char ch : s)
    if ((ch & 0xC0) != 0x80) ++n;
  return n;
}

std::string string_at(const json& obj, const char* key) { return core::text_of(core::member(obj, key)); }

// The answer's JSON object, or a line saying why there is none (`tag` names the source).
std::optional<json> json_answer(const core::http::Response& res, const char* tag) {
  if (!res.error.empty()) {
    core::log(std::string("[") + tag + "] " + res.error);
    return std::nullopt;
  }
  if (res.status < 200 || res.status >= 300) {
    core::log(std::string("[") + tag + "] HTTP " + std::to_string(res.status));
    return std::nullopt;
  }
  json v;
  if (!core::parse_json(res.body, v) || !v.is_object()) {
    core::log(std::string("[") + tag + "] resposta ilegível");
    return std::nullopt;
  }
  return v;
}

std::optional<std::string> tavily(const std::string& query, int max_results, const std::string& key) {
  core::http::Request req;
  req.method = "POST";
  req.url = core::http::base_url("TAVILY_BASE_URL", "https://api.tavily.com") + "/search";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json({{"api_key", key},
                   {"query", query},
                   {"search_depth", "basic"},
                   {"max_results", max_results},
                   {"include_answer", true},
                   {"include_raw_content", false}})
                 .dump(-1, ' ', false, json::error_handler_t::replace);
  req.timeout_ms = 15000;
  req.max_body_bytes = k_max_answer_bytes;
  auto v = json_answer(core::http::send(req), "clone/tavily");
  if (!v) return std::nullopt;
  std::vector<std::string> parts;
  if (std::string answer = string_at(*v, "answer"); !answer.empty()) parts.push_back(answer);
  if (auto it = v->find("results"); it != v->end() && it->is_array()) {
    for (size_t i = 0; i < it->size() && i < static_cast<size_t>(max_results); ++i) {
      const json& r = (*it)[i];
      if (!r.is_object()) continue;
      const std::string content = string_at(r, "content");
      if (!content.empty()) parts.push_back(string_at(r, "title") + ": " + content);
    }
  }
  if (parts.empty()) return std::nullopt;
  return joined(parts);
}

std::optional<std::string> ddg_html(const std::string& query, int max_results) {
  core::http::Request req;
  req.url = core::http::base_url("DUCKDUCKGO_HTML_URL", "https://html.duckduckgo.com") + "/html/?q=" +
            core::http::escape(query) + "&kl=br-pt";
  req.headers = {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"},
                 {"Accept-Language", "pt-BR,pt;q=0.9"}};
  req.timeout_ms = 12000;
  req.max_body_bytes = k_max_answer_bytes;
  auto res = core::http::send(req);
  if (!res.error.empty()) {
    core::log("[clone/ddg-html] " + res.error);
    return std::nullopt;
  }
  if (res.status < 200 || res.status >= 300) {
    core::log("[clone/ddg-html] HTTP " + std::to_string(res.status));
    return std::nullopt;
  }
  auto snippets = _ddg_snippets(res.body);
  if (snippets.empty()) return std::nullopt;
  if (snippets.size() > static_cast<size_t>(max_results)) snippets.resize(static_cast<size_t>(max_results));
  return joined(snippets);
}

std::optional<std::string> ddg_instant(const std::string& query, int max_results) {
  core::http::Request req;
  req.url = core::http::base_url("DUCKDUCKGO_API_URL", "https://api.duckduckgo.com") + "/?q=" +
            core::http::escape(query) + "&format=json&no_redirect=1";
  req.timeout_ms = 10000;
  req.max_body_bytes = k_max_answer_bytes;
  auto v = json_answer(core::http::send(req), "clone/ddg-ia");
  if (!v) return std::nullopt;
  std::vector<std::string> parts;
  if (std::string abstract = string_at(*v, "AbstractText"); !abstract.empty()) parts.push_back(abstract);
  if (auto it = v->find("RelatedTopics"); it != v->end() && it->is_array()) {
    for (size_t i = 0; i < it->size() && i < static_cast<size_t>(max_results); ++i) {
      const json& t = (*it)[i];
      if (!t.is_object()) continue;
      const std::string text = string_at(t, "Text");
      if (!text.empty()) parts.push_back(text);
    }
  }
  if (parts.empty()) return std::nullopt;
  return joined(parts);
}

}  // namespace

std::vector<std::string> _ddg_snippets(const std::string& html) {
  static const core::Regex k_snippet("(?s)class=\"result__snippet\"[^>]*>(.*?)</(?:a|span|div)>", true);
  static const core::Regex k_tag("<[^>]*>");
  std::vector<std::string> out;
  for (const auto& [from, to] : k_snippet.spans(html)) {
    // The inner text: after the opening tag's ">" (the attributes hold none) and before the
    // closing tag that ends the match.
    const std::string whole = html.substr(from, to - from);
    const size_t open = whole.find('>');
    const size_t close = whole.rfind("</");
    if (open == std::string::npos || close == std::string::npos || close <= open) continue;
    std::string text = core::trim(k_tag.replace(whole.substr(open + 1, close - open - 1), ""));
    if (code_points(text) > 20) out.push_back(std::move(text));
  }
  return out;
}

std::string web_search(const std::string& query, int max_results, const std::optional<std::string>& tavily_key) {
  try {
    const std::string key = tavily_key ? *tavily_key : core::env("TAVILY_API_KEY");
    if (!core::trim(key).empty())
      if (auto found = tavily(query, max_results, core::trim(key))) return *found;
    if (auto found = ddg_html(query, max_results)) return *found;
    if (auto found = ddg_instant(query, max_results)) return *found;
  } catch (const std::exception& e) {
    core::log(std::string("[clone/search] erro: ") + e.what());
  }
  return k_no_results;
}

std::string tavily_key_for(long long project_id) {
  if (!crm_app::config().local_mode) {
    try {
      auto project = projects::find(project_id);
      if (project && project->company_id) {
        auto keys = crm_db::company_api_keys(*project->company_id);
        if (auto it = keys.find("TAVILY_API_KEY"); it != keys.end() && !core::trim(it->second).empty())
          return core::trim(it->second);
      }
    } catch (const std::exception& e) {
      core::log(std::string("[clone/tavily] chave da empresa não lida: ") + e.what());
    }
  }
  return core::env("TAVILY_API_KEY");
}

}  // namespace clone_agent
