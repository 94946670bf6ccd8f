// The leads of a project's board: its cards page by page, adding by hand, editing,
// deleting with everything that points at a lead, adopting leads without a project, and
// the project report.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "store/db.h"

namespace db {

// Every operation opens its own connection; store failures throw (SQLite's exception,
// or store::Error where the user is told something specific). Safe from any thread.

// What the user reads when a number already belongs to another lead.
inline constexpr const char* k_phone_taken = "Já existe outro lead com este telefone.";

// The columns of a leads row that the board uses.
struct Lead {
  long long id = 0;
  std::string phone;
  std::string name;    // empty for NULL
  std::string source;  // empty for NULL
  std::string status;  // the stage key; empty for NULL
  std::optional<long long> project_id;
  bool opt_out = false;
  std::string created_at;
  std::string updated_at;
  std::optional<long long> deal_cents;  // the deal's value in centavos; none when not priced
  std::optional<long long> owner_id;    // the user who works the lead
  std::string owner_name;               // empty without an owner (or when the user is gone)
  std::string last_contact;             // newest inbox or touches time; empty when none
  std::string stage_since;              // last stage change (or creation) time
  long long days_in_stage = 0;          // whole days since stage_since
};

// The digits of a typed number with 55 in front unless they already start with it (no
// digits stay empty).
std::string normalize_phone(const std::string& typed);

// The stages a lead may be put in: the project's column keys in the order the columns were
// created, or the default stages while the board has no columns.
std::vector<std::string> valid_stages(long long project_id);

// Whether the lead exists and belongs to the project.
bool lead_in_project(long long project_id, long long lead_id);

// Moves a lead of the project to `stage` through move_pipeline (history recorded; the stage
// is not checked against the columns); answers the stage change's id, none when the
// project has no such lead.
std::optional<long long> move_lead(long long project_id, long long lead_id, const std::string& stage,
                                   const std::string& reason);

// Takes back the stage change `event_id` of a lead of the project, as if it never
// happened: the row goes (so a loss reason leaves the figures too) and the lead returns to
// the stage it came from. Only the lead's newest change, while the lead is still in its
// stage, can be taken back; false otherwise, nothing changed.
bool undo_move(long long project_id, long long lead_id, long long event_id);

// Longest loss reason kept, in characters.
inline constexpr size_t k_max_loss_reason_chars = 500;

// ------------------------------------------------------------------ the board

// One stage of the board: every lead counted, the newest `per_stage` drawn.
struct BoardStage {
  std::string stage;
  long long count = 0;      // the project's leads in the stage with opt_out = 0
  long long sum_cents = 0;  // their deal values
  std::vector<Lead> cards;  // the first of them, most recently updated first
};
// The stages in the order given (leads in other stages are left out).
std::vector<BoardStage> board(long long project_id, const std::vector<std::string>& stages, long long per_stage);

// What narrows a column's cards; the default narrows nothing.
struct BoardFilter {
  std::string search;                 // folded name or number containing it (accents and case ignored)
  std::optional<long long> owner_id;  // only this owner's leads
  std::string source;                 // only leads with exactly this source
  long long stale_days = 0;           // > 0: only leads whose stage is at least this many days old
  bool empty() const { return search.empty() && !owner_id && source.empty() && stale_days <= 0; }
};

struct StagePage {
  std::vector<Lead> leads;
  long long total = 0;      // every lead that matches, not only this page's
  long long sum_cents = 0;  // the deal values of all of them
  long long offset = 0;
};
// The cards of one stage from `offset` that pass the filter, most recently updated first.
StagePage stage_page(long long project_id, const std::string& stage, const BoardFilter& filter, long long offset,
                     long long limit);

// ------------------------------------------------------------------ changes

struct ManualLead {
  std::string phone;  // as typed
  std::string name;   // the number when blank
  std::string source = "manual";
  std::string stage = "novo";  // one that is not valid becomes the first valid stage
  bool rename = false;         // a lead that has the number already takes the typed name (when not blank)
};

// The lead that already has a typed number, as the add dialog names it.
struct KnownLead {
  long long id = 0;
  std::string name;   // as stored (may be blank)
  std::string phone;
  std::string status;
  std::string stage_label;  // the label of its stage on its own board, else the key
  std::optional<long long> project_id;
  std::string project_name;  // empty without a project
};
// The lead with the typed number in either Brazilian spelling that a user of this project
// may take: one of the project's company, or, with company_and_unowned, one of no company;
// none when the number is new there or too short. Another company's lead of the same
// customer is a separate row that is never named here.
std::optional<KnownLead> existing_lead(long long project_id, const std::string& typed_phone,
                                       LeadReach reach = LeadReach::company);

enum class Added { added, moved, invalid_phone };
// Adds the lead to the project, or, when the lead that existing_lead finds has the number
// already, moves that lead here and to the stage, keeping everything else but the name
// when `rename` asks. A number shorter than 12 digits after normalize_phone is refused
// before the store is touched. `lead_id`, when given, receives the id of the lead added
// or moved.
Added add_lead_by_hand(long long project_id, const ManualLead& lead, long long* lead_id = nullptr,
                       LeadReach reach = LeadReach::company);

struct LeadEdit {
  std::string name;    // trimmed; written when non-empty
  std::string phone;   // normalised; written when non-empty
  std::string source;  // trimmed; always written
};
enum class Edited { saved, nothing_given, invalid_phone, not_found, phone_taken };
// Edits a lead of the project and sets updated_at to now. Answers nothing_given when both
// name and number are blank, invalid_phone for a number shorter than 12 digits after
// normalize_phone (the same rule as adding), phone_taken when another lead within `reach`
// of the lead's company has the number; a number taken by a concurrent
// edit throws store::Error (conflict, k_phone_taken).
Edited edit_lead(long long project_id, long long lead_id, const LeadEdit& edit, LeadReach reach = LeadReach::company);

// Deletes a lead of the project with its inbox and touches rows and every other row that
// points at it, in one transaction; false when the project has no such lead.
bool delete_lead(long long project_id, long long lead_id);

// Gives the project every lead without a project whose opt_out is 0, keeping its stage
// (it joins the project's company), except those whose number the company has already;
// answers how many.
int adopt_leads_without_project(long long project_id);

// ------------------------------------------------------------------ deals and notes

// A deal value as typed in Brazilian form ("1.234,56", "1234,5", "R$ 12"): centavos, or
// the Portuguese reason it is refused (negative, another notation, too large).
core::Result<long long> parse_deal_value(const std::string& typed);

// A user who may own the project's leads.
struct Member {
  long long id = 0;
  std::string name;
};
// The active users of the project's company, by name.
std::vector<Member> owner_choices(long long project_id);

// The fields the lead drawer changes one by one; only those given are written.
struct DealFields {
  std::optional<std::optional<long long>> deal_cents;  // given: the value, or none to clear
  std::optional<std::optional<long long>> owner_id;    // given: the owner, or none to clear
};
enum class FieldsSaved { saved, not_found, bad_owner };
// Writes the given fields (updated_at untouched: the board's order is by stage activity).
// An owner who is not an active user of the project's company answers bad_owner, nothing written.
FieldsSaved set_deal_fields(long long project_id, long long lead_id, const DealFields& fields);

// Longest note kept, in characters.
inline constexpr size_t k_max_note_chars = 5000;

struct Note {
  long long id = 0;
  std::optional<long long> author_id;
  std::string author_name;
  std::string body;
  std::string created_at;
};
// The lead's notes, newest first; none when the project has no such lead.
std::optional<std::vector<Note>> notes(long long project_id, long long lead_id);
// Adds a note (body as typed, not trimmed inside) by the author; none when the project
// has no such lead. The caller checks that the body is not blank and fits.
std::optional<Note> add_note(long long project_id, long long lead_id, std::optional<long long> author_id,
                             const std::string& author_name, const std::string& body);

struct StageEvent {
  std::string from_stage;
  std::string to_stage;
  std::string reason;
  std::string created_at;
};
// Everything the drawer shows about one lead of the project.
struct LeadDetail {
  Lead lead;
  std::vector<StageEvent> history;  // newest first
  std::vector<Note> notes;          // newest first
};
std::optional<LeadDetail> lead_detail(long long project_id, long long lead_id);

// The distinct sources of the project's leads on the board, for the filter.
std::vector<std::string> board_sources(long long project_id);

// ------------------------------------------------------------------ report

struct IntentCount {
  std::string intent;
  long long n = 0;
};
struct Report {
  std::vector<std::pair<std::string, long long>> pipeline;  // column key → leads, opted-out included
  std::vector<IntentCount> intents;                         // largest first, at most 8
};
// The project's report; seeds the default stages when the board has no columns.
Report project_report(long long project_id);

}  // namespace db
