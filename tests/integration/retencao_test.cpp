// The retention cleanup on a real database file: what is deleted, what is always kept,
// the per-day totals, a second run, a file locked by another writer, and an intact file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <SQLiteCpp/SQLiteCpp.h>

#include "store/crm_db.h"
#include "store/db.h"
#include "store/received_files.h"
#include "store/retencao.h"
#include "store/schema.h"
#include "support/support.h"

namespace {

class Retencao : public ::testing::Test {
 protected:
  void SetUp() override {
    store::set_db_path(home.file("r.db"));
    ::testing::internal::CaptureStdout();
    db::init();
    crm_db::init();
    ::testing::internal::GetCapturedStdout();
    exec("INSERT INTO leads (id, phone, name) VALUES (1, '5511900000001', 'Ana')");
  }
  SQLite::Database open() {
    SQLite::Database d(home.file("r.db"), SQLite::OPEN_READWRITE);
    d.setBusyTimeout(5000);
    return d;
  }
  void exec(const std::string& sql) { open().exec(sql); }
  long long scalar(const std::string& sql) { return open().execAndGet(sql).getInt64(); }
  // `n` clone log entries of the phone, `days` old and one second apart (the first the oldest).
  void clone_rows(int n, const std::string& phone, int days, const std::string& by = "clone", int corrected = 0) {
    exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + std::to_string(n) +
         ") INSERT INTO clone_message_log (project_id, instance_name, contact_phone, generated_by, was_corrected,"
         " created_at) SELECT 1, 'loja', '" + phone + "', '" + by + "', " + std::to_string(corrected) +
         ", datetime('now', '-" + std::to_string(days) + " days', '+' || i || ' seconds') FROM k");
  }
  std::string formatted() { return retencao::formatar(retencao::limpar()); }

  ts::TempDir home;
};

TEST_F(Retencao, NothingOldDeletesNothingAndSaysNothing) {
  exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at) VALUES"
       " (1, 'x', 'A', 'oi', datetime('now', '-364 days'))");
  clone_rows(5, "5511900000001", 170);
  ::testing::internal::CaptureStdout();
  retencao::rodada();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(formatted(), "{'clone_message_log': 0, 'touches': 0, 'inbox': 0}");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM resumo_diario"), 0);
}

TEST_F(Retencao, OldMessagesGoCountedUnderTheirDayAndASecondRunChangesNothing) {
  exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at) VALUES"
       " (1, 'x', 'NOVA', 'fica', datetime('now', '-364 days')),"
       " (1, 'x', 'VELHA1', 'vai', datetime('now', '-400 days')),"
       " (1, 'x', 'VELHA2', 'vai', datetime('now', '-400 days', '+1 second'))");
  exec("INSERT INTO touches (lead_id, direction, content, sent_at) VALUES"
       " (1, 'out', 'vai', datetime('now', '-500 days')), (1, 'out', 'fica', datetime('now', '-10 days'))");
  ::testing::internal::CaptureStdout();
  retencao::rodada();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[retencao] linhas removidas: {'clone_message_log': 0, 'touches': 1, 'inbox': 2}\n");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox WHERE msg_id = 'NOVA'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox"), 1);
  EXPECT_EQ(scalar("SELECT recebidas FROM resumo_diario WHERE dia = date('now', '-400 days')"), 2);
  EXPECT_EQ(scalar("SELECT enviadas FROM resumo_diario WHERE dia = date('now', '-500 days')"), 1);
  EXPECT_EQ(scalar("SELECT recebidas + clone FROM resumo_diario WHERE dia = date('now', '-500 days')"), 0);

  // A later run sees fewer rows of a day (here: one more old row of it, kept count larger).
  EXPECT_EQ(formatted(), "{'clone_message_log': 0, 'touches': 0, 'inbox': 0}");
  EXPECT_EQ(scalar("SELECT recebidas FROM resumo_diario WHERE dia = date('now', '-400 days')"), 2);
  exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at) VALUES"
       " (1, 'x', 'ATRASADA', 'vai', datetime('now', '-400 days', '+2 seconds'))");
  EXPECT_EQ(formatted(), "{'clone_message_log': 0, 'touches': 0, 'inbox': 1}");
  EXPECT_EQ(scalar("SELECT recebidas FROM resumo_diario WHERE dia = date('now', '-400 days')"), 2)
      << "the larger count stays";
  EXPECT_EQ(open().execAndGet("PRAGMA integrity_check").getString(), "ok");
}

// Received content kept as files goes with its rows, and nothing else does: not a recent
// message's file, not one another row still names, never a file outside midia/recebidas.
TEST_F(Retencao, ReceivedFilesGoWithTheirRowsAndNothingOutsideTheirFolder) {
  namespace fs = std::filesystem;
  auto keep = [](const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "bytes";
  };
  const std::string odd_id = "../../r.db";  // an id that is no file name
  for (const char* id : {"FOTO_VELHA", "AUDIO_VELHO", "FOTO_NOVA", "NOS_DOIS", odd_id.c_str()})
    keep(store::received_file(id));
  const std::string beside = home.file("midia/outro.jpg"), sent = home.file("midia/campanha.png");
  keep(beside);
  keep(sent);
  exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at) VALUES"
       " (1, 'x', 'FOTO_VELHA', '📷 Imagem', datetime('now', '-400 days')),"
       " (1, 'x', 'FOTO_NOVA', '📷 Imagem', datetime('now', '-10 days')),"
       " (1, 'x', 'NOS_DOIS', '📷 Imagem', datetime('now', '-400 days')),"
       " (1, 'x', '" + odd_id + "', 'x', datetime('now', '-400 days')),"
       " (1, 'x', 'outro.jpg', 'x', datetime('now', '-400 days'))");
  exec("INSERT INTO touches (lead_id, direction, msg_id, content, sent_at) VALUES"
       " (1, 'out', 'AUDIO_VELHO', '🎵 Áudio', datetime('now', '-500 days')),"
       " (1, 'out', 'NOS_DOIS', 'eco', datetime('now', '-10 days'))");
  EXPECT_EQ(formatted(), "{'clone_message_log': 0, 'touches': 1, 'inbox': 4}");
  for (auto [id, stays] : {std::pair{"FOTO_VELHA", false}, {"AUDIO_VELHO", false}, {odd_id.c_str(), false},
                           {"FOTO_NOVA", true}, {"NOS_DOIS", true}})
    EXPECT_EQ(fs::exists(store::received_file(id)), stays) << id;
  EXPECT_TRUE(fs::exists(beside)) << "a row's id never reaches outside the folder";
  EXPECT_TRUE(fs::exists(sent));
  EXPECT_TRUE(fs::exists(home.file("r.db")));
  EXPECT_EQ(open().execAndGet("PRAGMA integrity_check").getString(), "ok");
}

// A new file frees its pages in small steps from the start (no whole rewrite on the first
// run), a day larger than one transaction keeps its whole count, and the run's relaxed
// commits stay its own: the pooled connections wait for the disk again afterwards.
TEST_F(Retencao, ANewFileCompactsInStepsAndTheRunLeavesTheConnectionsAsTheyWere) {
  EXPECT_EQ(scalar("PRAGMA auto_vacuum"), 2);
  exec("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 12000)"
       " INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at)"
       " SELECT 1, 'x', 'V' || i, printf('%.200c', 'x'), datetime('now', '-400 days', '-' || (i % 5) || ' days') FROM k");
  EXPECT_EQ(formatted(), "{'clone_message_log': 0, 'touches': 0, 'inbox': 12000}");
  // Days of 2,400 rows go in several transactions; each day keeps its first, whole count.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM resumo_diario WHERE recebidas = 2400"), 5);
  EXPECT_EQ(scalar("PRAGMA freelist_count"), 0);
  for (int i = 0; i < 4; ++i) {
    auto c = store::connect();
    EXPECT_EQ(core::sql::query_value<long long>(c, "PRAGMA synchronous").value_or(-1), 2);
  }
}

TEST_F(Retencao, TheCloneLogKeepsEachContactsNewestCorrectionsAndHumanExamples) {
  struct Case {
    const char* name;
    std::function<void()> seed;
    long long deleted;
    const char* kept_check;  // a count that must be 1 after the run
  } cases[] = {
      // One insert, oldest first: the newest 60 are the 60 highest ids.
      {"70 entries of one contact keep the newest 60", [&] { clone_rows(70, "5511911110000", 200); }, 10,
       "SELECT COUNT(*) = 60 AND MIN(id) = MAX(id) - 59 AND MAX(id) = (SELECT seq FROM sqlite_sequence"
       " WHERE name = 'clone_message_log') FROM clone_message_log"},
      {"a corrected entry of three years ago stays",
       [&] {
         clone_rows(60, "5511922220000", 200);
         clone_rows(1, "5511922220000", 1095, "clone", 1);
       },
       0, "SELECT COUNT(*) = 1 FROM clone_message_log WHERE was_corrected = 1"},
      {"600 old human-written entries keep the newest 500",
       [&] {
         clone_rows(600, "5511933330000", 300, "human");
         clone_rows(60, "5511933330000", 1);  // the contact's newest 60 are recent clone ones
       },
       100, "SELECT COUNT(*) = 500 FROM clone_message_log WHERE generated_by = 'human'"},
  };
  for (auto& c : cases) {
    exec("DELETE FROM clone_message_log; DROP TABLE IF EXISTS resumo_diario");
    c.seed();
    const long long old_rows =
        scalar("SELECT COUNT(*) FROM clone_message_log WHERE created_at < date('now', '-180 days')");
    auto r = retencao::limpar();
    EXPECT_EQ(r[0].second, c.deleted) << c.name;
    EXPECT_EQ(scalar(c.kept_check), 1) << c.name;
    EXPECT_EQ(scalar("SELECT COALESCE(SUM(clone), 0) FROM resumo_diario"), old_rows) << c.name;
  }
  EXPECT_EQ(open().execAndGet("PRAGMA integrity_check").getString(), "ok");
}

TEST_F(Retencao, AFileLockedByAnotherWriterEndsTheRunWithNothingWritten) {
  exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at) VALUES"
       " (1, 'x', 'VELHA', 'vai', datetime('now', '-400 days'))");
  retencao::limpar();  // the summary table exists from here on
  exec("INSERT INTO inbox (lead_id, remote_jid, msg_id, content, received_at) VALUES"
       " (1, 'x', 'VELHA2', 'vai', datetime('now', '-401 days'))");
  auto other = open();
  other.exec("BEGIN IMMEDIATE");
  ::testing::internal::CaptureStdout();
  retencao::rodada();
  const std::string out = ::testing::internal::GetCapturedStdout();
  other.exec("ROLLBACK");
  EXPECT_EQ(out.rfind("[retencao] ", 0), 0u) << out;
  EXPECT_EQ(out.find("linhas removidas"), std::string::npos) << out;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM inbox WHERE msg_id = 'VELHA2'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM resumo_diario WHERE dia = date('now', '-401 days')"), 0);
  EXPECT_EQ(formatted(), "{'clone_message_log': 0, 'touches': 0, 'inbox': 1}");
}

}  // namespace
