// The `disparo` command line and the gateway reads it shares with `extrair_leads`.
#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace disparo {

// One gateway call as the tools make it (15 s): the answer, or {"error": text, "status": N}
// for an HTTP error status and {"error": text} when no answer came. Never throws.
nlohmann::json _req(const std::string& method, const std::string& path, const nlohmann::json* body = nullptr);

// The instance's groups (each with a string `id`); on failure an empty list and the
// reason in `error`.
nlohmann::json grupos_ou_erro(std::string& error);
// A group's `subject`, else its id.
std::string nome_do_grupo(const nlohmann::json& group);

// `brenvo disparo …`: exit 0 done, 1 failed, 2 usage.
int disparo_main(int argc, char** argv);

}  // namespace disparo
