// What the terminal's pipeline, report and health tools read from the whole lead store,
// across projects.
#pragma once
#include <string>
#include <vector>

namespace db {

struct StageLeads {
  long long count = 0;
  std::vector<std::string> latest;  // names (else numbers) of the most recently updated
};

// Leads not opted out with this status, and the names of its `latest` most recently updated.
StageLeads stage_leads(const std::string& status, int latest = 3);

struct StalledLead {
  long long id = 0;
  std::string name, phone, status, updated_at;
};
// Open leads (neither ganho nor perdido, not opted out) untouched for more than `days` days,
// oldest first, at most `limit`. Both stored time forms are read as the moments they are.
std::vector<StalledLead> stalled_leads(int days, int limit = 30);

struct NamedCount {
  std::string name;
  long long count = 0;
};
struct ReportCounts {
  long long new_leads = 0, sent = 0, received = 0, wins = 0, opt_outs = 0;
  std::vector<NamedCount> intents;   // received in the window, largest first
  std::vector<NamedCount> statuses;  // leads not opted out, all time, largest first
};
// The report's figures over the last `days` × 24 hours.
ReportCounts report_counts(int days);

// Counts the leads of the file at `path` without creating or changing it; the reason in
// `error` when the file is missing or cannot be read.
long long count_leads_of_file(const std::string& path, std::string& error);

}  // namespace db
