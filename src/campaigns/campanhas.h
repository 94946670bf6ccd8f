// The campaign engine: day-spread mass sends that resume after a restart, and the
// immediate blast that walks its list at once.
#pragma once
#include <ctime>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace campanhas {

// Seconds between two steps of the engine, and before its first step.
inline constexpr int INTERVALO_MOTOR = 20;
// Whether the kind is one of the media kinds: audio, image, video, document.
bool tipo_midia(const std::string& kind);

// What a row sent when the program stopped reads on restart, and what a number whose lead
// opted out reads.
inline constexpr const char* k_interrompido =
    "Envio interrompido: o programa foi fechado durante este envio. A mensagem pode ter saído ou não; confira a "
    "conversa antes de enviar de novo.";
inline constexpr const char* k_opt_out = "Não enviado: este contato pediu para não receber mensagens.";

// Adds the scheduling and media columns of blast_campaigns (each missing one) and fails,
// with k_interrompido, every row that was being sent when the program stopped. Runs on
// every start, before the engine and any blast.
void migrar();

// The media folder (`midia` beside the database file), created when missing.
std::string pasta_midia();

// One step: at most one attempt for each running campaign that its start, window,
// interval and daily ceiling allow. Campaigns of one instance go one after the other in
// id order; different instances send side by side. Waits for every attempt and answers
// how many messages it handed to the channel layer. Store failures throw.
int passo();

// Starts the engine: after `period_s` (INTERVALO_MOTOR), a step every `period_s`, both
// divided by the timer scale; stopping the services stops it and its lanes. A step's error prints "[campanhas] {e}". Steps do not wait
// for an instance whose previous attempt is still under way: its campaigns wait for it,
// the others keep their pace.
void iniciar_motor(double period_s = INTERVALO_MOTOR);
// The engine's round as the service table runs it: a step that does not wait.
void rodada();

// Sets running, paused or canceled (anything else is ignored: false). Resuming clears an
// automatic pause. Answers whether a campaign was changed.
bool mudar_status(long long campaign_id, const std::string& status);

// The campaign row with `restantes`, its pending rows; an empty object for an unknown id.
nlohmann::json resumo(long long campaign_id);

// Starts the immediate blast of a created campaign on a thread of its own: the pending
// rows in list order, a random pause of delay_min..delay_max seconds (fractions
// included, divided by the timer scale) between two numbers, text only. It stops between
// numbers when the campaign is no longer running and then keeps its status; after the
// last number it sets done only while still running. Rows are claimed one by one, so the
// engine and the blast never send one row twice. The thread is owned by the services:
// stopping them ends the blast between two numbers.
void iniciar_blast(long long campaign_id, long long delay_min, long long delay_max);

// ------------------------------------------------------------------ parts, for tests

// Whether the time of day (seconds since midnight) lies in the window "HH:MM".."HH:MM",
// both ends included. Empty ends count as 08:00 and 18:00; an end that cannot be read
// opens the window at every hour; an end before the start never opens it.
bool _dentro_do_horario(const std::string& hora_inicio, const std::string& hora_fim, int seconds_of_day);
// Days left to spread over, counting today (at least 1): `dias` less the days since the
// date of `inicia_em`, else of `created_at`.
long long _dias_restantes(long long dias, const std::string& inicia_em, const std::string& created_at,
                          const std::string& today);
// The day's ceiling: limite_diario when set, else the rows pending at the start of the
// day over the days left, rounded up (at least 1); a warm-up holds it lower on its first
// days (see _teto_aquecimento).
long long _teto_do_dia(long long limite_diario, long long dias, long long pendentes, long long enviados_hoje,
                       const std::string& inicia_em, const std::string& created_at, const std::string& today,
                       long long aquecimento_dias = 0);
// A warm-up: on day d (0 = the first) of `dias_aquecimento`, at most
// k_aquecimento_inicial + (teto - k_aquecimento_inicial) * d / dias_aquecimento; the
// ceiling as it is from then on, and whenever it is not above the starting value.
inline constexpr long long k_aquecimento_inicial = 20;
long long _teto_aquecimento(long long teto, long long dias_aquecimento, long long dia);
// A whole number of seconds drawn uniformly in delay_min..max(delay_min, delay_max)
// (null bounds count as 20 and 45).
long long _sorteio(std::optional<long long> delay_min, std::optional<long long> delay_max);
// Whether at least `espera` seconds (divided by the timer scale) lie between
// `ultimo_envio` (local ISO time) and `agora`; true when it is empty or unreadable.
bool _esperou_intervalo(const std::string& ultimo_envio, long long espera, std::time_t agora);
// A local ISO time ("YYYY-MM-DDTHH:MM[:SS]", a blank in place of T accepted) as a time.
std::optional<std::time_t> _ler_hora_local(const std::string& iso);

}  // namespace campanhas
