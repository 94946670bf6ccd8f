#include "store/retencao.h"

#include <algorithm>
#include <filesystem>

#include "core/log.h"
#include "store/received_files.h"
#include "store/schema.h"

namespace retencao {

using core::sql::Conn;

namespace {

// One table's cleanup: where its time is, which total it feeds, how old is old, and which
// old rows may go (clone log entries are partly kept).
struct Tabela {
  const char* nome;
  const char* coluna_tempo;
  const char* total;  // the resumo_diario column
  int dias;
  const char* deletaveis;  // SELECT id … of the deletable rows older than ?1, of the day [?2, ?3)
  bool com_midia;          // its rows may have received content kept as a file
};

constexpr const char* k_clone_deletaveis =
    "SELECT id FROM (SELECT id, created_at, was_corrected,"
    " ROW_NUMBER() OVER (PARTITION BY contact_phone ORDER BY created_at DESC, id DESC) AS n"
    " FROM clone_message_log)"
    " WHERE created_at < ?1 AND created_at >= ?2 AND created_at < ?3 AND was_corrected = 0 AND n > 60"
    " AND id NOT IN (SELECT id FROM clone_message_log WHERE generated_by = 'human'"
    " ORDER BY created_at DESC, id DESC LIMIT 500)";

const Tabela k_tabelas[] = {
    {"clone_message_log", "created_at", "clone", DIAS_CLONE_ROTINA, k_clone_deletaveis, false},
    {"touches", "sent_at", "enviadas", DIAS_MENSAGENS,
     "SELECT id FROM touches WHERE sent_at < ?1 AND sent_at >= ?2 AND sent_at < ?3", true},
    {"inbox", "received_at", "recebidas", DIAS_MENSAGENS,
     "SELECT id FROM inbox WHERE received_at < ?1 AND received_at >= ?2 AND received_at < ?3", true},
};

static_assert(MANTER_POR_CONTATO == 60 && MANTER_EXEMPLOS == 500, "the clone query writes both numbers");

void preparar(Conn& c) {
  c.db().exec(
      "CREATE TABLE IF NOT EXISTS resumo_diario (dia TEXT PRIMARY KEY, recebidas INTEGER DEFAULT 0,"
      " enviadas INTEGER DEFAULT 0, clone INTEGER DEFAULT 0)");
  // Finding the old rows of a day without reading the whole table.
  c.db().exec("CREATE INDEX IF NOT EXISTS idx_inbox_received ON inbox(received_at)");
  c.db().exec("CREATE INDEX IF NOT EXISTS idx_touches_sent ON touches(sent_at)");
  c.db().exec("CREATE INDEX IF NOT EXISTS idx_clone_log_created ON clone_message_log(created_at)");
  // Whether another row still names a deleted row's content file.
  c.db().exec("CREATE INDEX IF NOT EXISTS idx_touches_msg ON touches(msg_id)");
}

// The files of the deleted rows' content go once the rows are committed gone; a file whose
// message id another row still names stays. A file that cannot be deleted waits for nothing:
// it is only disk space, and its row is gone either way.
void apagar_arquivos(Conn& c, const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    if (!std::filesystem::exists(store::received_file(id))) continue;
    const bool citado =
        core::sql::query_value<long long>(c, "SELECT 1 FROM inbox WHERE msg_id = ? LIMIT 1", id).has_value() ||
        core::sql::query_value<long long>(c, "SELECT 1 FROM touches WHERE msg_id = ? LIMIT 1", id).has_value();
    if (!citado) store::remove_received_file(id);
  }
}

// At most this many rows go per transaction, so that a writer waits for little work. A day
// with more goes in several: each saves the day's total again, and the larger count (the
// first, taken before any of the day's rows went) is the one kept.
constexpr long long k_linhas_por_transacao = 250;

long long limpar_tabela(Conn& c, const Tabela& t) {
  const std::string corte = core::sql::query_value<std::string>(
                                c, "SELECT date('now', ?)", "-" + std::to_string(t.dias) + " days")
                                .value_or("");
  const std::string col = t.coluna_tempo;
  // The days with old rows: the date part of the time text.
  const auto dias = core::sql::query_all(
      c, "SELECT DISTINCT substr(" + col + ", 1, 10) FROM " + t.nome + " WHERE " + col + " < ? ORDER BY 1",
      [](SQLite::Statement& q) { return q.getColumn(0).getString(); }, corte);
  const std::string lote = std::string(t.deletaveis) + " LIMIT " + std::to_string(k_linhas_por_transacao);
  long long apagadas = 0;
  for (const std::string& dia : dias) {
    // Every time text of that day sorts from the day itself to just before the next one.
    const std::string fim = dia + "\x7f";
    long long d = 0;
    do {
      std::vector<std::string> ids;
      core::sql::Tx tx(c);
      // The day's total and its deletions are always in the same transaction.
      const long long n = core::sql::query_value<long long>(
                              c, "SELECT COUNT(*) FROM " + std::string(t.nome) + " WHERE " + col + " < ? AND " + col +
                                     " >= ? AND " + col + " < ?",
                              corte, dia, fim)
                              .value_or(0);
      core::sql::exec(c,
                      "INSERT INTO resumo_diario (dia, " + std::string(t.total) + ") VALUES (?, ?)"
                      " ON CONFLICT (dia) DO UPDATE SET " + t.total + " = MAX(COALESCE(" + t.total + ", 0), excluded." +
                          t.total + ")",
                      dia, n);
      if (t.com_midia)
        ids = core::sql::query_all(
            c,
            "SELECT msg_id FROM " + std::string(t.nome) + " WHERE id IN (" + lote +
                ") AND msg_id IS NOT NULL AND msg_id != ''",
            [](SQLite::Statement& q) { return q.getColumn(0).getString(); }, corte, dia, fim);
      d = core::sql::exec(c, "DELETE FROM " + std::string(t.nome) + " WHERE id IN (" + lote + ")", corte, dia, fim);
      tx.commit();
      apagadas += d;
      apagar_arquivos(c, ids);
    } while (d == k_linhas_por_transacao);
  }
  return apagadas;
}

// The run's own commits need not wait for the disk: a commit lost to a power cut takes its
// totals and deletions with it together, and the next run does them again. The
// connection goes back to the pool as it was.
class SemEsperarDisco {
 public:
  explicit SemEsperarDisco(Conn& c) : m_c(c) {
    m_antes = core::sql::query_value<long long>(c, "PRAGMA synchronous").value_or(2);
    c.db().exec("PRAGMA synchronous = NORMAL");
  }
  ~SemEsperarDisco() {
    try {
      m_c.db().exec("PRAGMA synchronous = " + std::to_string(m_antes));
    } catch (const std::exception&) {
      // No transaction is open here any more (they are rolled back first), so this holds.
    }
  }
  SemEsperarDisco(const SemEsperarDisco&) = delete;
  SemEsperarDisco& operator=(const SemEsperarDisco&) = delete;

 private:
  Conn& m_c;
  long long m_antes = 2;
};

// Gives the free pages back in short steps, so that writers never wait long. A file not yet
// in incremental mode is switched once, which needs one whole compaction.
void compactar() {
  try {
    auto c = store::connect();
    if (core::sql::query_value<long long>(c, "PRAGMA auto_vacuum").value_or(0) != 2) {
      c.db().exec("PRAGMA auto_vacuum = INCREMENTAL");
      c.db().exec("VACUUM");
      return;
    }
    for (int i = 0; i < 100000; ++i) {
      if (core::sql::query_value<long long>(c, "PRAGMA freelist_count").value_or(0) == 0) break;
      c.db().exec("PRAGMA incremental_vacuum(500)");
    }
  } catch (const std::exception&) {
    // A busy file is compacted by a later run.
  }
}

}  // namespace

Contagem limpar(bool vacuum) {
  Contagem out;
  {
    auto c = store::connect();
    preparar(c);
    SemEsperarDisco rapido(c);
    for (const Tabela& t : k_tabelas) out.emplace_back(t.nome, limpar_tabela(c, t));
  }
  const bool algo = std::any_of(out.begin(), out.end(), [](const auto& e) { return e.second != 0; });
  if (vacuum && algo) compactar();
  return out;
}

std::string formatar(const Contagem& c) {
  std::string s = "{";
  for (size_t i = 0; i < c.size(); ++i) {
    if (i) s += ", ";
    s += "'" + c[i].first + "': " + std::to_string(c[i].second);
  }
  return s + "}";
}

void rodada() {
  try {
    const Contagem r = limpar();
    if (std::any_of(r.begin(), r.end(), [](const auto& e) { return e.second != 0; }))
      core::log("[retencao] linhas removidas: " + formatar(r));
  } catch (const std::exception& e) {
    core::log(std::string("[retencao] ") + e.what());
  }
}

double intervalo_efetivo(double intervalo) { return std::max(intervalo, 3600.0); }

}  // namespace retencao
