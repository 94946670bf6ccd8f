// The desktop's polling synchroniser: the desktop listens on loopback only, so a gateway
// elsewhere cannot deliver webhooks; every cycle asks each linked number for its newest
// messages and feeds those sent after the start into inbound processing, and about once
// a minute broadcasts each number's connection state.
#pragma once
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace sincronizar {

inline constexpr double INTERVALO = 15;  // seconds between two cycles
inline constexpr int JANELA = 30;         // messages asked per page
inline constexpr double k_primeiro_s = 12;
inline constexpr int k_ciclos_por_estado = 4;
// The most pages one cycle reads back of one number (a burst beyond it waits for the
// next cycle, which starts again from the newest).
inline constexpr int k_max_paginas = 40;

// The launcher's service table runs the synchroniser (desktop only): it sets the start
// mark to now, then runs `rodada` 12 s later and every INTERVALO seconds, both divided by
// the timer scale.

// Sets the start mark (seconds since 1970) and forgets what was handed to processing.
void marcar_inicio(double segundos);
// One round of the service: a cycle, and every 4th completed cycle the state report. A
// failure is logged as "[sincronizar] {e}" and the round does not count. Never throws.
void rodada();

// ---------------------------------------------------------------- parts, for tests
// A record's time in seconds (milliseconds above 100000000000 divided); 0 when unknown.
double _quando(const nlohmann::json& record);
// Whether the record belongs to a person's conversation (not a group, status post or channel).
bool _e_conversa(const nlohmann::json& record);
// Processes what arrived at every linked number since the last cycle; answers how many
// messages were handed to processing.
int _ciclo();
// Broadcasts every linked number's connection state.
void _estado();

}  // namespace sincronizar
