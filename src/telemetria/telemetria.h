// The telemetry sender: installation summaries for the central panel.
#pragma once
#include <string>

namespace telemetria {

struct Envio {
  bool ok = false;
  std::string erro;  // why it was not sent, in Portuguese; empty when ok
};

// Sends one summary to the central panel now, when its address and token are saved.
// Never throws.
Envio enviar_agora();

}  // namespace telemetria
