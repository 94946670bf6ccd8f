#include "whatsapp/channel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/env.h"
#include "core/http.h"
#include "core/json.h"
#include "core/text.h"
#include "store/instances.h"
#include "store/schema.h"
#include "store/settings.h"
#include "whatsapp/meta.h"

namespace whatsapp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int k_timeout_s = 20;
// Used where the whole file travels inside the request as Base64; a link keeps the short limit.
constexpr int k_file_timeout_s = 180;
constexpr long k_connect_timeout_ms = 5000;
// An answer body above this is refused rather than held in memory.
constexpr size_t k_max_answer_bytes = 32u << 20;
constexpr size_t k_detail_chars = 400;
// What stands in a text where a secret was.
const std::string k_mark = "••••";

// Guards g_jids. It is held for the map access only, not across the gateway lookup, so a slow
// gateway does not block sends to numbers already cached.
std::mutex g_jid_mutex;
std::unordered_map<std::string, std::string> g_jids;  // digits → address

// The HTTP exchange every send and the lookup make.
json post(const std::string& url, const json& body, core::http::Headers headers, int timeout_s) {
  core::http::Request q;
  q.method = "POST";
  q.url = url;
  q.headers = std::move(headers);
  q.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  q.timeout_ms = timeout_s * 1000L;
  q.connect_timeout_ms = std::min<long>(k_connect_timeout_ms, q.timeout_ms);
  q.max_body_bytes = k_max_answer_bytes;
  auto r = core::http::send(q);
  if (!r.error.empty()) return {{"error", _ocultar_segredos("falha de conexão: " + r.error)}};
  std::string text = _utf8_limpo(r.body);
  if (r.status < 200 || r.status >= 300)
    return {{"error", "HTTP " + std::to_string(r.status)},
            {"detail", _ocultar_segredos(core::utf8_truncate(text, k_detail_chars))}};
  if (core::trim(text).empty()) return json::object();
  // Writing a value out again recurses once per level: a deeper answer is refused here.
  json v = core::json_nesting_within(text, core::k_max_json_depth) ? json::parse(text, nullptr, false)
                                                                 : json(json::value_t::discarded);
  if (v.is_discarded()) return {{"error", "resposta inválida do serviço (não é JSON)"}};
  if (v.is_object()) return v;
  return {{"_lista", std::move(v)}};
}

std::string evolution_base() { return core::http::base_url("EVOLUTION_URL", "http://localhost:8080"); }

core::http::Headers evolution_headers() {
  return {{"Content-Type", "application/json"}, {"apikey", core::env("EVOLUTION_APIKEY")}};
}

// `endpoint` must end in a slash, as the escaped instance name is appended directly as the last
// path segment.
json evolution_post(const std::string& endpoint, const std::string& instance, const json& body,
                    int timeout_s = k_timeout_s) {
  return post(evolution_base() + endpoint + core::http::escape(instance), body, evolution_headers(), timeout_s);
}

json meta_post(const json& body) {
  auto cred = credenciais_meta();
  // Missing credentials end here with an "error" object, before any request is made.
  if (cred.token.empty() || cred.phone_id.empty()) return {{"error", "Credenciais da Meta não configuradas."}};
  return post(core::http::base_url("META_GRAPH_URL", "https://graph.facebook.com") + "/v22.0/" +
                  core::http::escape(cred.phone_id) + "/messages",
              body, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + cred.token}}, k_timeout_s);
}

json meta_text(const std::string& number, const std::string& text) {
  return meta_post({{"messaging_product", "whatsapp"},
                    {"recipient_type", "individual"},
                    {"to", _so_digitos(number)},
                    {"type", "text"},
                    {"text", {{"preview_url", false}, {"body", text}}}});
}

json meta_media(const std::string& number, const std::string& midia, const std::string& kind,
                const std::string& caption) {
  // An empty kind counts as an image, and one outside the four accepted becomes a document:
  // "Video" gives "video", "sticker" gives "document".
  std::string k = core::ascii_lower(kind);
  if (k.empty()) k = "image";
  if (k != "image" && k != "video" && k != "audio" && k != "document") k = "document";
  json media = {{"link", midia}};
  // A caption given with audio is dropped, not reported as an error.
  if (!caption.empty() && k != "audio") media["caption"] = caption;
  return meta_post({{"messaging_product", "whatsapp"},
                    {"recipient_type", "individual"},
                    {"to", _so_digitos(number)},
                    {"type", k},
                    {k, media}});
}

// The media type of a file name's extension, or empty when it is not a known one.
std::string mime_of(const std::string& filename) {
  static const std::map<std::string, std::string> k{
      {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},      {".png", "image/png"},
      {".gif", "image/gif"},      {".webp", "image/webp"},      {".bmp", "image/bmp"},
      {".mp4", "video/mp4"},      {".3gp", "video/3gpp"},       {".mov", "video/quicktime"},
      {".webm", "video/webm"},    {".mp3", "audio/mpeg"},       {".ogg", "audio/ogg"},
      {".opus", "audio/opus"},    {".m4a", "audio/mp4"},        {".aac", "audio/aac"},
      {".wav", "audio/wav"},      {".amr", "audio/amr"},        {".pdf", "application/pdf"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".txt", "text/plain"},     {".csv", "text/csv"},         {".zip", "application/zip"},
  };
  // The extension keeps its dot and is lowered first: "Foto.JPG" gives ".jpg" and so image/jpeg.
  auto it = k.find(core::ascii_lower(fs::path(filename).extension().string()));
  return it == k.end() ? std::string() : it->second;
}

json evolution_media(const std::string& instance, const std::string& address, const std::string& midia,
                     const std::string& kind, const std::string& caption) {
  json body = {{"number", address}, {"mediatype", kind}, {"caption", caption}};
  // A file inside the media folder is read and embedded with its name, and with its type when
  // known. Any other value falls through to the end and is passed on as a link for the gateway to
  // fetch.
  if (auto file = _arquivo_da_pasta_midia(midia)) {
    std::ifstream in(*file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // Catches a file that could not be opened, for instance one removed after the folder check.
    if (!in || in.bad()) return {{"error", "não foi possível ler o arquivo: " + std::string(std::strerror(errno))}};
    const std::string name = fs::path(*file).filename().string();
    body["media"] = core::base64_encode(bytes.str());
    body["fileName"] = name;
    if (auto mime = mime_of(name); !mime.empty()) body["mimetype"] = mime;
    return evolution_post("/message/sendMedia/", instance, body, k_file_timeout_s);
  }
  body["media"] = midia;
  return evolution_post("/message/sendMedia/", instance, body);
}

}  // namespace

std::string canal(std::optional<long long> project_id, const std::string& instance) {
  try {
    // An explicit project decides alone; the instance is looked up only without one. With neither,
    // the answer is the gateway.
    if (!project_id && !instance.empty()) project_id = instances::project_of(instance);
    if (!project_id) return "evolution";
    auto provider = instances::wa_provider(*project_id);
    return provider && *provider == "meta" ? "meta" : "evolution";
  } catch (const std::exception&) {
    return "evolution";
  }
}

json enviar_texto(const std::string& instance, const std::string& number, const std::string& text,
                  std::optional<long long> project_id) {
  // Decided before the address is resolved, so a Meta send costs no gateway lookup.
  if (canal(project_id, instance) == "meta") return meta_text(number, text);
  return evolution_post("/message/sendText/", instance,
                        {{"number", _endereco_para_envio(instance, number)}, {"text", text}});
}

json enviar_midia(const std::string& instance, const std::string& number, const std::string& midia,
                  const std::string& kind, const std::string& caption, std::optional<long long> project_id) {
  if (canal(project_id, instance) == "meta") return meta_media(number, midia, kind, caption);
  return evolution_media(instance, _endereco_para_envio(instance, number), midia, kind, caption);
}

json enviar_template(const std::string& number, const std::string& template_name, const std::string& language,
                     const std::vector<std::string>& params) {
  json tpl = {{"name", template_name}, {"language", {{"code", language}}}};
  // The values go out in the order given: {"Ana", "10h"} becomes two text parameters of the body.
  // Without values "components" is left out altogether.
  if (!params.empty()) {
    json parameters = json::array();
    for (const auto& p : params) parameters.push_back({{"type", "text"}, {"text", p}});
    tpl["components"] = json::array({{{"type", "body"}, {"parameters", parameters}}});
  }
  return meta_post({{"messaging_product", "whatsapp"}, {"to", _so_digitos(number)}, {"type", "template"}, {"template", tpl}});
}

std::optional<std::string> resolver_numero(const std::string& instance, const std::string& number) {
  const std::string digits = _so_digitos(number);
  // Without digits there is nothing to ask, so no request is made.
  if (digits.empty()) return std::nullopt;
  json r = evolution_post("/chat/whatsappNumbers/", instance, {{"numbers", {digits}}});
  // The expected answer is a top-level list, which post has wrapped. An answer that is an object,
  // an error included, counts as no result.
  auto list = r.find("_lista");
  if (r.contains("error") || list == r.end() || !list->is_array()) return std::nullopt;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    auto exists = item.find("exists");
    if (exists == item.end() || !exists->is_boolean() || !exists->get<bool>()) continue;
    auto jid = item.find("jid");
    if (jid != item.end() && jid->is_string() && !jid->get<std::string>().empty()) return jid->get<std::string>();
    return digits + "@s.whatsapp.net";
  }
  return std::nullopt;
}

// Group, broadcast and channel addresses are returned before digits are extracted, since their
// suffix is part of the destination. The rest is keyed by digits alone, so "+55 11" and "5511"
// share one cache entry.
std::string _endereco_para_envio(const std::string& instance, const std::string& number) {
  if (number.empty()) return number;
  for (const char* kind : {"@g.us", "@broadcast", "@newsletter"})
    if (number.find(kind) != std::string::npos) return number;
  const std::string digits = _so_digitos(number);
  if (digits.empty()) return number;
  {
    std::lock_guard lock(g_jid_mutex);
    // The lock ends with this block. Two threads that miss on the same number may both ask the
    // gateway, and the later store simply overwrites the earlier one.
    if (auto it = g_jids.find(digits); it != g_jids.end()) return it->second;
  }
  std::optional<std::string> address;
  try {
    address = resolver_numero(instance, number);
  } catch (const std::exception&) {
    // A failed lookup sends to the input as given, and is not remembered.
  }
  // Nothing is stored without an answer, so the next send to this number asks again.
  if (!address) return number;
  _lembrar_endereco(digits, *address);
  return *address;
}

std::string _utf8_limpo(const std::string& s) {
  if (core::is_valid_utf8(s)) return s;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Sequence length from the lead byte's top bits: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 0xE,
    // so 3. A stray continuation byte matches no case and gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n && i + n <= s.size() && core::is_valid_utf8(s.substr(i, n))) {
      out.append(s, i, n);
      i += n;
    } else {
      // Skips a single byte, not the announced length, so a valid character right after a broken
      // lead byte is kept: "a", 0xE2, "b" gives "ab".
      ++i;
    }
  }
  return out;
}

std::string _so_digitos(const std::string& number) {
  std::string out;
  for (char c : number)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

std::string _pasta_midia() {
  std::error_code ec;
  fs::path db = fs::absolute(store::db_path(), ec);
  // When the absolute form cannot be had, the path is used as configured.
  if (ec) db = store::db_path();
  return (db.parent_path() / "midia").string();
}

std::optional<std::string> _arquivo_da_pasta_midia(const std::string& midia) {
  // System calls end a path at a NUL byte, so the file opened would not be the one the whole
  // string names.
  if (midia.empty() || midia.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  // A web address normally fails this test too, which is how links are told from local files.
  if (!fs::is_regular_file(midia, ec) || ec) return std::nullopt;
  // Both sides with every link followed: a "../" or a symbolic link that leads out of
  // the folder resolves to a path outside it.
  fs::path real = fs::canonical(midia, ec);
  if (ec) return std::nullopt;
  fs::path dir = fs::canonical(_pasta_midia(), ec);
  if (ec) return std::nullopt;
  // The slash closes the folder name: without it "/d/midia2/a.jpg" would pass as lying under
  // "/d/midia".
  const std::string prefix = dir.string() + "/";
  if (!core::starts_with(real.string(), prefix)) return std::nullopt;
  return real.string();
}

void _lembrar_endereco(const std::string& digits, const std::string& address) {
  std::lock_guard lock(g_jid_mutex);
  // Tested before the insert with a strict comparison, so the map can reach 5001 entries; the next
  // store then empties it and leaves one. Losing the entries costs only new lookups.
  if (g_jids.size() > k_jid_cache_max) g_jids.clear();
  g_jids[digits] = address;
}

std::size_t _jid_cache_size() {
  std::lock_guard lock(g_jid_mutex);
  return g_jids.size();
}

void _jid_cache_clear() {
  std::lock_guard lock(g_jid_mutex);
  g_jids.clear();
}

std::string _ocultar_segredos(std::string text) {
  // Gathered on each call from both environment names and the stored settings. Unset ones come in
  // empty and are skipped below by the length test.
  std::vector<std::string> secrets{core::env("EVOLUTION_APIKEY"), core::env("EVOLUTION_API_KEY")};
  auto settings = crm_db::read_app_settings();
  for (const char* key : {"meta_token", "meta_app_secret", "evolution_apikey"})
    if (auto it = settings.find(key); it != settings.end()) secrets.push_back(it->second);
  // Longest first, so a secret that contains another is hidden whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : secrets) {
    // A very short value would blot out ordinary words.
    if (s.size() < 4) continue;
    // The search resumes after the inserted mark, so the mark itself is never searched and the
    // loop ends whatever the secret is.
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + k_mark.size()))
      text.replace(at, s.size(), k_mark);
  }
  return text;
}

}  // namespace whatsapp
