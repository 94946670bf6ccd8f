// The update notice: asks the version endpoint in the background, keeps its answer in
// the settings table, and tells the pages whether a newer version is published. Pages
// read only what is stored; nothing here downloads or installs anything.
#pragma once
#include <array>
#include <optional>
#include <string>

namespace atualizacao {

inline constexpr double k_intervalo_s = 21600;     // between background checks
inline constexpr double k_intervalo_minimo_s = 3600;
inline constexpr double k_primeira_s = 25;         // first check after start
inline constexpr long k_timeout_ms = 12000;
inline constexpr size_t k_max_notas = 400;         // characters of release notes kept
// A version answer is a few hundred bytes; anything far larger is not one.
inline constexpr size_t k_max_resposta_bytes = 64 * 1024;

// The three numbers a version text compares by: each dot-separated piece's digits joined
// into one number (none → 0), padded with zeros to three, the rest ignored.
std::array<unsigned long long, 3> _partes(const std::string& versao);

// Whether `candidata` is newer than `atual` (number by number, never as text).
bool e_mais_nova(const std::string& candidata, const std::string& atual);
bool e_mais_nova(const std::string& candidata);  // against the running version

// What a check answers.
struct Resultado {
  bool ok = false;
  std::string versao;
  std::string atual;
  bool nova = false;
  std::string url;
  std::string notas;       // cut to k_max_notas characters
  std::string verificada;  // the local-time label of the stored check time
};

// The endpoint's address: the setting atualizacao_url trimmed, else
// {BRENVO_SITE_URL}/api/versao.
std::string endereco();

// Asks the endpoint (12 s, answers over 64 KiB refused) and stores its answer. Every
// failure (network, status, body that is not a JSON object, empty versao) gives ok false
// and stores nothing. Never throws. Any thread.
Resultado consultar();

// The settings page's state, from the stored keys only (no network). A dismissed newer
// version still shows as new here. Never throws.
struct Estado {
  std::string atual;
  std::string versao;
  bool nova = false;
  std::string url;
  std::string notas;
  std::string verificada;
};
Estado estado();

// The notice for the pages: none when no version is stored, when it is not newer than
// the running one, or when the user dismissed exactly that version. No network; never
// throws.
struct Aviso {
  std::string versao;
  std::string atual;
  std::string url;
  std::string notas;
};
std::optional<Aviso> aviso();

// Stores `versao` as the dismissed one. A failed write is ignored.
void dispensar(const std::string& versao);

// "05/01/2025 às 11:30" in the machine's local time for an ISO time (no offset: UTC);
// empty for an empty or unreadable time.
std::string quando_label(const std::string& iso);

// Whether the address may be offered as a link: http or https only.
bool link_seguro(const std::string& url);

// The interval that the background checks use: never below k_intervalo_minimo_s.
double intervalo_efetivo(double intervalo_s);

// Starts the background checks as a service (core::run_service): the first after
// k_primeira_s, then every intervalo_efetivo(intervalo_s); failures are silent.
void iniciar_verificacao(double intervalo_s = k_intervalo_s);

}  // namespace atualizacao
