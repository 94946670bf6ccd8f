// The central panel's rows (table central_snapshots) and the figures this installation
// reports to a central panel.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace central {

// ------------------------------------------------------------------ receiving side

// One central_snapshots row.
struct SnapshotRow {
  std::string install_id;
  std::string codigo_cliente;
  std::string empresa;
  std::string payload;      // the snapshot as received, JSON text
  std::string recebido_em;  // UTC "YYYY-MM-DD HH:MM:SS"
};

// Inserts the installation's row or replaces every column of it, recebido_em now (UTC).
// Throws on a store failure. Any thread.
void save_snapshot(const std::string& install_id, const std::string& codigo_cliente, const std::string& empresa,
                   const std::string& payload);

// With a code, that code's rows ordered by empresa; without, every row ordered by
// codigo_cliente then empresa. Throws on a store failure.
std::vector<SnapshotRow> snapshots(const std::optional<std::string>& codigo_cliente);

// Every distinct customer code, ascending. Throws on a store failure.
std::vector<std::string> customer_codes();

// ------------------------------------------------------------------ sending side

struct StageCount {
  std::string etapa;
  double total = 0;
};
struct OriginCount {
  std::string origem;
  double total = 0;
  double ganhos = 0;
};
struct MonthCount {
  std::string mes;  // "YYYY-MM"
  double total = 0;
  double ganhos = 0;
  double perdidos = 0;
};

// What this installation's store says about itself, in the snapshot's vocabulary.
struct Figures {
  std::map<std::string, double> metricas;  // every summed and weighted metric
  std::vector<StageCount> por_etapa;       // leads per status, most first
  std::vector<OriginCount> por_origem;     // leads per source ("sem origem" when empty), most first
  std::vector<MonthCount> por_mes;         // leads created per month, the last 12 months, ascending
};

// Reads the figures. Each figure is read by itself: one that cannot be read (a table an
// older file lacks) counts as 0 and the others still come. Never throws. Any thread.
Figures installation_figures();

}  // namespace central
