// The central panel's consolidation: the latest snapshot of every installation (or of one
// customer code) summed, averaged and broken down.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/central.h"

namespace central {

// The metrics added up over the installations, and those averaged with a weight.
const std::vector<std::string>& summed_metrics();
struct Weighted {
  const char* metric;
  const char* weight;
};
const std::vector<Weighted>& weighted_metrics();

// To the nearest tenth, an exact half to the even digit (the value as the double holds it).
double round1(double value);

// A snapshot value as a number: numbers as they are, booleans as 1 or 0, numeric text
// read as a number; anything else (missing, empty, not a number) is 0.
double as_number(const nlohmann::json& value);

// The consolidation of the rows, in their order: an object with
//   empresas  one entry per row whose payload parses as an object (install_id, codigo,
//             empresa, recebido_em, metricas, por_etapa, por_origem, por_mes), most
//             leads_ganhos first, row order among equals;
//   total     every summed metric (rounded to a tenth), every weighted average (a tenth;
//             0.0 when no installation took part) and the derived percentages;
//   etapas    [stage, total] by total, most first, first appearance among equals;
//   origens   [origin, total, won] by total, most first;
//   meses     [month, total, won, lost] in ascending month order.
// Pure; never throws.
nlohmann::json consolidar(const std::vector<SnapshotRow>& rows);

// The panel for one customer code (empty: all): consolidar of its rows, plus `clientes`
// (every code known, ascending) and `codigo`. A store failure gives no rows and no codes
// (printed as "[central] {e}").
nlohmann::json _central_dados(const std::string& codigo);

}  // namespace central
