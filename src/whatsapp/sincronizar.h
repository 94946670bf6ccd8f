// The desktop's polling synchroniser: the desktop listens on loopback only, so a gateway
// elsewhere cannot deliver webhooks; every cycle asks each linked number for its newest
// messages and feeds those sent after the start into inbound processing, and about once
// a minute broadcasts each number's connection state.
#pragma once
#include <functional>
#include <string>
#include <vector>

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

// ---------------------------------------------------------------- the fetch, shared
// One page of a number's newest messages (POST /chat/findMessages with `where`, `limit`
// and `offset`): a list answer as it is, else messages.records, else
// data.messages.records; only objects kept; nothing for any status but 200 or any failure,
// whose reason goes to `error` when given.
std::vector<nlohmann::json> mensagens(const std::string& instance, const nlohmann::json& where, int limit,
                                      int offset = 0, std::string* error = nullptr);
// Whether the record is already dealt with.
using Known = std::function<bool(const nlohmann::json& record)>;
// The number's newest messages, page after page of `limit` until a page's oldest record is
// `known` (or the page is short): a burst larger than one page is read back to its start,
// up to k_max_paginas pages.
std::vector<nlohmann::json> recentes(const std::string& instance, const nlohmann::json& where, int limit,
                                     const Known& known, std::string* error = nullptr);
// Whether a message with the record's id is stored (touches for an own message, else inbox).
bool armazenada(const nlohmann::json& record);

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
