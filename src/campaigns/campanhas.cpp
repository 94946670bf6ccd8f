/*
 * Passes one list of table, column and SQL type entries to the store's column helper, over a
 * connection opened for this call.
 */
#include "campaigns/campanhas.h"

#include "store/schema.h"

namespace campanhas {

void migrar() {
  auto c = store::connect();
  // The NOT NULL columns carry a DEFAULT because rows that already exist need a value when the
  // column arrives: dias becomes 1 and hora_inicio '08:00'.
  store::add_columns_together(c, {
      {"blast_campaigns", "media_tipo", "TEXT"},
      {"blast_campaigns", "media_url", "TEXT"},
      {"blast_campaigns", "media_arquivo", "TEXT"},
      {"blast_campaigns", "legenda", "TEXT"},
      {"blast_campaigns", "dias", "INTEGER NOT NULL DEFAULT 1"},
      {"blast_campaigns", "limite_diario", "INTEGER NOT NULL DEFAULT 0"},
      {"blast_campaigns", "hora_inicio", "TEXT NOT NULL DEFAULT '08:00'"},
      {"blast_campaigns", "hora_fim", "TEXT NOT NULL DEFAULT '18:00'"},
      {"blast_campaigns", "delay_min", "INTEGER NOT NULL DEFAULT 20"},
      {"blast_campaigns", "delay_max", "INTEGER NOT NULL DEFAULT 45"},
      {"blast_campaigns", "inicia_em", "TEXT"},
      {"blast_campaigns", "ultimo_envio", "TEXT"},
      {"blast_campaigns", "enviados_hoje", "INTEGER NOT NULL DEFAULT 0"},
      {"blast_campaigns", "dia_contagem", "TEXT"},
  });
}

}  // namespace campanhas
