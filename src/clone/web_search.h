// The clone's web search: Tavily when a key is set, else DuckDuckGo's results page, else
// its instant answers; what each finds as short texts for a model to answer from.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace clone_agent {

inline constexpr const char* k_no_results = "Sem resultados encontrados.";

// The texts found for the query (at most `max_results` from one source, joined by blank
// lines), or k_no_results. Each source that fails is logged and the next one tried; the
// first with something wins. `tavily_key` none: the environment's TAVILY_API_KEY; empty:
// Tavily is skipped. Never throws; any thread.
std::string web_search(const std::string& query, int max_results = 4,
                       const std::optional<std::string>& tavily_key = std::nullopt);

// The Tavily key for the project's searches: on a server the project's company's own, else
// (and when it has none) the environment's.
std::string tavily_key_for(long long project_id);

// The snippet texts of a DuckDuckGo results page, tags removed, blanks trimmed, longer
// than 20 characters, in page order.
std::vector<std::string> _ddg_snippets(const std::string& html);

}  // namespace clone_agent
