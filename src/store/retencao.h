// Retention cleanup: once a day, old routine rows of the message tables are deleted after
// their per-day totals are saved in resumo_diario, and the file is compacted. The periods
// are constants of the program. Nothing but clone_message_log, touches and inbox loses rows.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace retencao {

inline constexpr int MANTER_POR_CONTATO = 60;  // newest clone log entries kept per contact phone
inline constexpr int MANTER_EXEMPLOS = 500;    // newest human-written clone log entries kept in all
inline constexpr int DIAS_CLONE_ROTINA = 180;  // age after which clone log entries may go
inline constexpr int DIAS_MENSAGENS = 365;     // age after which sent and received messages go
inline constexpr double INTERVALO = 86400;     // seconds between runs
inline constexpr double k_primeira_s = 120;    // wait before the first run

// Deleted rows per table, in the order clone_message_log, touches, inbox.
using Contagem = std::vector<std::pair<std::string, long long>>;

// One run. Each day of each table goes in transactions of at most 250 deleted rows,
// each saving the day's total (the larger of the stored and the new count) with its
// deletions, so the totals and the deletions agree after any interruption while writers
// wait for little work. The run's commits do not wait for the disk (a lost one is done
// again by the next run). The received content files of deleted rows go after their
// commit. Then, when something was deleted and `vacuum`, the free pages are given
// back to the file system (errors there are ignored). Throws on a store failure (what was
// committed before stays, and agrees).
Contagem limpar(bool vacuum = true);

// The map as the console line writes it: {'clone_message_log': 1, 'touches': 0, 'inbox': 2}.
std::string formatar(const Contagem& c);

// One round of the service: a run, then "[retencao] linhas removidas: {…}" when anything
// was deleted, or "[retencao] {e}" when it failed. Never throws.
void rodada();

// The period the service waits between runs: the interval, never under an hour.
double intervalo_efetivo(double intervalo);

}  // namespace retencao
