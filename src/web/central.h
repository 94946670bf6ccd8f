// The central panel: the ingest of installation snapshots and the super-admin's page.
#pragma once
#include <string>

namespace crm_app {

// Snapshots larger than this are refused with 413 before they are parsed.
inline constexpr size_t k_max_snapshot_bytes = 1 << 20;  // 1 MiB

// Numbers as the panel writes them: "1.234" or "1.234,5" (pt-BR, `decimals` places).
std::string numero_br(double value, int decimals);

// Registers POST /api/central/ingest and GET /central.
void register_central_routes();

}  // namespace crm_app
