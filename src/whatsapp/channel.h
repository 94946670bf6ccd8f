// The channel layer: per project, sends go through the Evolution gateway or the Meta
// Cloud API; callers name an instance, a number and the content, never a transport.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace whatsapp {

// Every send answers a JSON object: success is the absence of the key "error"; it is then
// the service's answer (an object as it came, any other JSON value as {"_lista": value},
// an empty body as {}). A failure has "error" (text) and, for an HTTP error status,
// "detail" (the answer's first 400 characters). No send throws. Any thread.

// "meta" when the project (or, without one, the project linked to the instance) has
// wa_provider "meta"; "evolution" otherwise, and on any store failure.
std::string canal(std::optional<long long> project_id = {}, const std::string& instance = "");

// Text through the project's channel: Meta gets the number's digits, the gateway the
// address for sending.
nlohmann::json enviar_texto(const std::string& instance, const std::string& number, const std::string& text,
                            std::optional<long long> project_id = {});

// Media through the project's channel. `midia` is a web address or a file of the media
// folder (the folder `midia` beside the database file): only a path that resolves, after
// following symbolic links, inside that folder is read (and sent as Base64, with a
// 180-second time-out); anything else is handed on as a web address. `kind` is image,
// video, audio or document. Meta takes media by link only.
nlohmann::json enviar_midia(const std::string& instance, const std::string& number, const std::string& midia,
                            const std::string& kind = "image", const std::string& caption = "",
                            std::optional<long long> project_id = {});

// An approved template, always through Meta whatever the project's channel.
nlohmann::json enviar_template(const std::string& number, const std::string& template_name,
                               const std::string& language = "pt_BR", const std::vector<std::string>& params = {});

// The number's WhatsApp address as the gateway's lookup answers it, or none (no account,
// no digits, or a failed lookup: the caller cannot tell which).
std::optional<std::string> resolver_numero(const std::string& instance, const std::string& number);

// The address to send to: groups, broadcast lists and channels unchanged; otherwise the
// cached or looked-up address, or the input unchanged when the lookup answers nothing
// (which is never cached).
std::string _endereco_para_envio(const std::string& instance, const std::string& number);

// ---------------------------------------------------------------- parts, for tests

// The text with every byte that is not part of valid UTF-8 dropped (how answers are read).
std::string _utf8_limpo(const std::string& text);
// The digits of the text, in order (any address suffix dropped).
std::string _so_digitos(const std::string& number);
// The media folder: `midia` in the folder of the database file's absolute path.
std::string _pasta_midia();
// The file `midia` names when it resolves inside the media folder; none otherwise.
std::optional<std::string> _arquivo_da_pasta_midia(const std::string& midia);

// The process-wide address cache (digits → address, one mutex). Storing empties it
// first when it holds more than k_jid_cache_max entries.
inline constexpr std::size_t k_jid_cache_max = 5000;
void _lembrar_endereco(const std::string& digits, const std::string& address);
std::size_t _jid_cache_size();
void _jid_cache_clear();

// `text` with every configured secret (the gateway key under both names, the Meta token
// and app secret) replaced by a mark, for errors shown to users and log lines.
std::string _ocultar_segredos(std::string text);

}  // namespace whatsapp
