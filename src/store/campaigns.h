// Campaigns and their recipients: tables blast_campaigns (one row per campaign) and
// blast_logs (one row per recipient, its queue in id order).
#pragma once
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace blasts {

// Every operation opens its own connection or goes through the one writer; store
// failures throw. Safe from any thread.

// Status of a recipient row taken by a sender whose outcome is not written yet. A row in
// this state when the program starts was being sent when the program stopped.
inline constexpr const char* k_sending = "sending";

// Adds the engine's columns to blast_campaigns (each one that is missing) and the
// indexes of the queue; runs at every start.
void prepare_schema();

// What the engine reads of a campaign.
struct Campaign {
  long long id = 0;
  long long project_id = 0;
  long long company_id = 1;
  std::string instance;
  std::string message;
  std::string status;
  std::string media_tipo;
  std::string media_url;
  std::string media_arquivo;
  std::string legenda;
  long long dias = 1;
  long long limite_diario = 0;
  std::string hora_inicio;  // empty for NULL
  std::string hora_fim;
  std::optional<long long> delay_min;
  std::optional<long long> delay_max;
  std::string inicia_em;
  std::string ultimo_envio;
  long long enviados_hoje = 0;
  std::string dia_contagem;
  std::string created_at;
  long long aquecimento_dias = 0;  // 0: no warm-up
  long long total = 0;
  long long sent = 0;
  long long failed = 0;
};

// The campaigns with status running whose inicia_em is empty, null or not later than
// `now_iso` (local "YYYY-MM-DDTHH:MM:SS", compared as text), in ascending id.
std::vector<Campaign> running_due(const std::string& now_iso);
std::optional<Campaign> find(long long campaign_id);

// Starts the day counter of a campaign: enviados_hoje 0 on `today`.
void reset_day(long long campaign_id, const std::string& today);

// Recipient rows whose status is pending, empty or null.
long long pending_count(long long campaign_id);

// Sets the campaign done (finished_at `utc_now`) when it is still running and no row is
// pending or being sent. Answers whether it was set.
bool mark_done(long long campaign_id, const std::string& utc_now);

// One recipient row taken for its one attempt.
struct Claimed {
  long long id = 0;
  long long campaign_id = 0;
  std::string phone;
};
// Whether a claim is an attempt of the engine's pace (it then counts in enviados_hoje
// and sets ultimo_envio) or of the immediate blast, which has its own.
enum class Pace { engine, blast };

// Rows skipped because their lead opted out, and the reason written on them.
struct OptOut {
  long long company_id = 1;
  std::string reason;
  long long skipped = 0;  // out: rows failed this way by the claim
};

// Takes the campaign's pending row with the lowest id, atomically: the row becomes
// k_sending with sent_at `utc_now`, so no other sender can take it. Pending rows before
// it whose lead of the company opted out (in either spelling) are failed on the way with
// `opt_out.reason` and counted in failed, not as attempts (at most k_max_skips per call).
// With Pace::engine the campaign's enviados_hoje grows by 1 and ultimo_envio becomes
// `local_now`, in the same transaction. None when no row is left to send.
inline constexpr long long k_max_skips = 1000;
std::optional<Claimed> claim_next(long long campaign_id, Pace pace, const std::string& utc_now,
                                  const std::string& local_now, OptOut& opt_out);

enum class Outcome { sent, failed };

// How many failed attempts in a row pause a campaign by itself.
inline constexpr long long k_max_failures_in_row = 5;

// Writes the outcome of a claimed row (status sent or failed, the error text, sent_at
// `utc_now`) and counts it in the campaign's sent or failed. A failed attempt adds to the
// run of failures, a sent one ends it; when the run reaches k_max_failures_in_row a
// running campaign is paused with `pause_reason`. Answers whether the campaign was paused now. A row that is no longer k_sending is
// left alone.
bool record_outcome(const Claimed& row, Outcome outcome, const std::string& error, const std::string& utc_now,
                    const std::string& pause_reason = "");

// Every row left k_sending by a program that stopped: failed with `reason`, counted in
// its campaign's failed. Answers how many.
long long fail_interrupted(const std::string& reason);

// Sets the status. Resuming (running) clears the run of failures and the pause reason.
// Answers whether the campaign exists.
bool set_status(long long campaign_id, const std::string& status);
std::string status_of(long long campaign_id);

// The campaign row (every column) with `restantes`, its pending rows; an empty object
// for an unknown id.
nlohmann::json summary(long long campaign_id);

// ------------------------------------------------------------------ creation

struct NewCampaign {
  long long project_id = 0;
  long long user_id = 0;
  std::string name;
  std::string instance;
  std::string message;
  // The engine's columns; an immediate blast leaves them at their defaults.
  std::optional<std::string> media_tipo, media_url, media_arquivo, legenda;
  long long dias = 1;
  long long limite_diario = 0;
  std::string hora_inicio = "08:00";
  std::string hora_fim = "18:00";
  long long delay_min = 20;
  long long delay_max = 45;
  std::optional<std::string> inicia_em;
  long long aquecimento_dias = 0;
};
// Inserts the campaign (running, the project's company or 1, total = phones) and one
// pending row per phone in one transaction. Answers the campaign id.
long long create(const NewCampaign& c, const std::vector<std::string>& phones);

// The company of the project, or 1 when the project cannot be read.
long long company_of_project(long long project_id);

// ------------------------------------------------------------------ recipients

// The stored phones of the company's leads (in its projects, or in none) that opted
// out, for checking many numbers at once.
std::unordered_set<std::string> opted_out_phones(long long company_id);
// Whether a lead of the company (or without a project) with the phone in either
// Brazilian spelling opted out (opt_out set).
bool opted_out(const std::string& phone, long long company_id);
// The stored phone of the company's lead (or of one without a project) with the phone in
// either spelling, for filling placeholders; none when there is no such lead.
std::optional<std::string> lead_phone(const std::string& phone, long long company_id);

// Leads of a project in one stage, by who would receive a campaign.
struct StageAudience {
  std::string stage;
  long long leads = 0;      // every lead of the project in the stage
  long long opted_out = 0;  // of them, those who asked not to be written to
};
std::vector<StageAudience> stage_audience(long long project_id);
// The phones of the project's leads in the stages that did not opt out, oldest lead first.
std::vector<std::string> stage_phones(long long project_id, const std::vector<std::string>& stages,
                                      long long* opted_out = nullptr);
// One lead of the project (the most recently updated with a name, else any) as a
// placeholder record's stored phone; none for a project without leads.
std::optional<std::string> sample_lead_phone(long long project_id, const std::vector<std::string>& stages);

// ------------------------------------------------------------------ listings

// The project's campaigns, highest id first, at most `limit`, every column and
// `restantes`.
nlohmann::json list_with_remaining(long long project_id, int limit);
// The project's campaigns, newest created_at first, at most `limit`, every column.
nlohmann::json list_newest(long long project_id, int limit);
// The campaign (every column) when it belongs to the project; null otherwise.
nlohmann::json of_project(long long project_id, long long campaign_id);
// Its recipients in creation order: phone, status, error, sent_at.
nlohmann::json logs(long long campaign_id);

}  // namespace blasts
