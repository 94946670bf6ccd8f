// The sender of installation snapshots: this installation's figures, posted to a central
// panel (central_url, with the bearer token central_token) now and then.
#pragma once
#include <string>

#include "core/result.h"

namespace telemetria {

// The background sending: first after this many seconds, then every k_periodo_s (both
// divided by BRENVO_TIMER_SCALE, as every background timer).
inline constexpr double k_primeiro_envio_s = 90;
inline constexpr double k_periodo_s = 3600;

// This installation's snapshot as JSON text: install_id, codigo_cliente, empresa,
// versao, metricas, por_etapa, por_origem, por_mes. Creates the installation's id
// (setting central_install_id) on first use. Never throws.
std::string montar_snapshot();

// The ingest address for a saved central_url: a base address gets /api/central/ingest
// appended (trailing "/" removed); an address that already ends so is kept. Empty when
// the value is not an http(s) address.
std::string endereco_ingest(const std::string& central_url);

// Sends one snapshot now. Without central_url or central_token it fails at once and
// records nothing. Otherwise it records the outcome: on success central_ultimo_envio
// (UTC ISO 8601, the value answered) and an empty central_ultimo_erro; on failure (no
// codigo_cliente, an address that is not http(s), no answer, an error status)
// central_ultimo_erro, the error answered, also printed as "[telemetria] erro: {e}". Never throws;
// the token never reaches a log line. Sendings are serialised. Any thread.
core::Result<std::string> enviar_agora();

// enviar_agora in the shape the settings page reads.
struct Envio {
  bool ok = false;
  std::string erro;  // empty when ok
};
Envio enviar();

// One background round: sends when central_url and central_token are both set, and
// otherwise does nothing. A failure is recorded (central_ultimo_erro) and printed as
// "[telemetria] erro: {e}"; it never throws.
void rodada();

// Starts the background sending on its own thread and returns at once.
void iniciar_envio_periodico();

}  // namespace telemetria
