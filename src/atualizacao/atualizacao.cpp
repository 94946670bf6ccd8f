#include "atualizacao/atualizacao.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <map>

#include <nlohmann/json.hpp>

#include "app/versao.h"
#include "core/clock.h"
#include "core/env.h"
#include "core/http.h"
#include "core/json.h"
#include "core/service.h"
#include "core/text.h"
#include "store/settings.h"

namespace atualizacao {
namespace {

using Stored = std::map<std::string, std::string>;

std::string get(const Stored& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() ? std::string() : it->second;
}

// Digits only, as one number; saturates rather than wrapping on absurd lengths.
unsigned long long piece_number(const std::string& piece) {
  unsigned long long n = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') continue;
    unsigned d = static_cast<unsigned>(c - '0');
    if (n > (ULLONG_MAX - d) / 10) return ULLONG_MAX;
    n = n * 10 + d;
  }
  return n;
}

// "YYYY-MM-DDTHH:MM:SS[.fff][Z|±HH:MM]" (a blank in place of T too) as Unix seconds.
std::optional<long long> parse_iso(const std::string& text) {
  std::string s = core::trim(text);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  int used = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%*1[T ]%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &used) != 6) return {};
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return {};
  size_t i = static_cast<size_t>(used);
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  long long offset = 0;
  if (i < s.size()) {
    if (s[i] == 'Z' || s[i] == 'z') {
      ++i;
    } else if (s[i] == '+' || s[i] == '-') {
      int oh = 0, om = 0, n = 0;
      if (std::sscanf(s.c_str() + i + 1, "%2d:%2d%n", &oh, &om, &n) != 2 &&
          std::sscanf(s.c_str() + i + 1, "%2d%2d%n", &oh, &om, &n) != 2)
        return {};
      offset = (oh * 3600LL + om * 60LL) * (s[i] == '-' ? -1 : 1);
      i += 1 + static_cast<size_t>(n);
    }
    if (i != s.size()) return {};
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  return static_cast<long long>(timegm(&tm)) - offset;
}

}  // namespace

std::array<unsigned long long, 3> _partes(const std::string& versao) {
  std::array<unsigned long long, 3> out{0, 0, 0};
  auto pieces = core::split(versao.empty() ? std::string("0") : versao, '.');
  for (size_t i = 0; i < pieces.size() && i < 3; ++i) out[i] = piece_number(pieces[i]);
  return out;
}

bool e_mais_nova(const std::string& candidata, const std::string& atual) {
  return _partes(candidata) > _partes(atual);
}

bool e_mais_nova(const std::string& candidata) { return e_mais_nova(candidata, versao::VERSAO); }

std::string endereco() {
  std::string url = core::trim(get(crm_db::read_app_settings(), "atualizacao_url"));
  if (!url.empty()) return url;
  // No public address is built in: without one of the two, no check is made rather
  // than asking an address nobody chose.
  std::string site = core::http::base_url("BRENVO_SITE_URL", "");
  return site.empty() ? std::string() : site + "/api/versao";
}

Resultado consultar() {
  Resultado r;
  try {
    core::http::Request req;
    req.url = endereco();
    if (req.url.empty()) return r;
    req.headers = {{"User-Agent", std::string("Brenvo/") + versao::VERSAO}, {"Accept", "application/json"}};
    req.timeout_ms = k_timeout_ms;
    req.connect_timeout_ms = k_timeout_ms;
    req.max_body_bytes = k_max_resposta_bytes;
    auto res = core::http::send(req);
    if (!res.ok()) return r;
    auto body = res.body.empty() ? nlohmann::json::object() : nlohmann::json::parse(res.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return r;
    std::string versao = core::trim(core::text_field(body, "versao"));
    if (versao.empty()) return r;
    std::string url = core::text_field(body, "url");
    std::string notas = core::utf8_truncate(core::text_field(body, "notas"), k_max_notas);
    std::string quando = core::utc_iso_now();
    try {
      crm_db::write_app_settings({{"versao_disponivel", versao},
                                  {"versao_url", url},
                                  {"versao_notas", notas},
                                  {"versao_verificada", quando}});
    } catch (const std::exception&) {
      // A failed storage is ignored: the answer is still given to whoever asked.
    }
    r.ok = true;
    r.versao = versao;
    r.atual = versao::VERSAO;
    r.nova = e_mais_nova(versao);
    r.url = url;
    r.notas = notas;
    r.verificada = quando_label(quando);
  } catch (const std::exception&) {
    return Resultado{};
  }
  return r;
}

Estado estado() {
  Estado e;
  e.atual = versao::VERSAO;
  auto s = crm_db::read_app_settings();
  e.versao = get(s, "versao_disponivel");
  e.nova = !e.versao.empty() && e_mais_nova(e.versao);
  e.url = get(s, "versao_url");
  e.notas = get(s, "versao_notas");
  e.verificada = quando_label(get(s, "versao_verificada"));
  return e;
}

std::optional<Aviso> aviso() {
  auto s = crm_db::read_app_settings();
  std::string v = get(s, "versao_disponivel");
  if (v.empty() || !e_mais_nova(v) || v == get(s, "versao_dispensada")) return {};
  return Aviso{v, versao::VERSAO, get(s, "versao_url"), get(s, "versao_notas")};
}

void dispensar(const std::string& versao) {
  try {
    crm_db::write_app_settings({{"versao_dispensada", versao}});
  } catch (const std::exception&) {
    // The notice simply comes back on the next page.
  }
}

std::string quando_label(const std::string& iso) {
  auto t = parse_iso(iso);
  if (!t) return "";
  std::time_t tt = static_cast<std::time_t>(*t);
  std::tm local{};
  if (!localtime_r(&tt, &local)) return "";
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%d/%m/%Y às %H:%M", &local) == 0) return "";
  return buf;
}

bool link_seguro(const std::string& url) {
  std::string u = core::ascii_lower(core::trim(url));
  return (core::starts_with(u, "https://") && u.size() > 8) || (core::starts_with(u, "http://") && u.size() > 7);
}

double intervalo_efetivo(double intervalo_s) { return std::max(intervalo_s, k_intervalo_minimo_s); }

void iniciar_verificacao(double intervalo_s) {
  core::run_service({"atualizacao", k_primeira_s, intervalo_efetivo(intervalo_s), [] { consultar(); }});
}

}  // namespace atualizacao
