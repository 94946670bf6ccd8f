// The command-line tools' pure parts: member numbers, CSV reading and writing, columns.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/csv.h"
#include "support/support.h"
#include "tools/cli.h"
#include "tools/extrair_leads.h"

namespace {

// Checks the helpers behind the command-line tools: phone numbers rebuilt from WhatsApp ids, CSV
// in both directions, and fixed-width columns. The CSV reader hands each row to a callback and
// returns an error text, which is empty when the whole file was read.
TEST(NormalizarPhone, PutsBackTheNinthDigitOfMobilesOnly) {
  // 551187654321 is 55, area code 11 and eight digits starting with 8, so a 9 goes in after the
  // area code. 552133334444 has a local part starting with 3 and stays as it is. 1187654321 gets
  // 55 first and then the 9.
  struct Case {
    const char* id;
    const char* phone;
  } cases[] = {
      {"551187654321@s.whatsapp.net", "5511987654321"},   // a mobile without its ninth digit
      {"552133334444@s.whatsapp.net", "552133334444"},    // a landline stays
      {"5511987654321@s.whatsapp.net", "5511987654321"},  // already 13 digits
      {"1187654321@c.us", "5511987654321"},               // no country code
      {"55119@s.whatsapp.net", "55119"},                  // too short: the caller drops it
  };
  for (const auto& c : cases) EXPECT_EQ(extrair_leads::_normalizar_phone(c.id), c.phone) << c.id;
}

TEST(Csv, ReadsQuotesAndLineBreaksAndNamesTheBadLine) {
  ts::TempDir dir;
  // Five line breaks make four rows, header included, because the one inside quotes belongs to its
  // field. The file mixes \r\n and \n, and both end a row.
  ts::write_file(dir.file("a.csv"), "phone,nome\r\n1,\"Ana, \"\"a\"\"\"\n2,\"duas\nlinhas\"\n3, espaço \n");
  std::vector<std::vector<std::string>> rows;
  EXPECT_EQ(core::csv::read_file(dir.file("a.csv"), [&](size_t, const std::vector<std::string>& f) {
              rows.push_back(f);
              return true;
            }),
            "");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1][1], "Ana, \"a\"");
  EXPECT_EQ(rows[2][1], "duas\nlinhas");
  EXPECT_EQ(rows[3][1], " espaço ");

  // The byte C3 opens a two-byte UTF-8 character, which 28 cannot complete.
  struct Bad {
    const char* content;
    const char* says;
  } bad[] = {{"a,b\n1,\"aberta\n", "linha 2: aspas abertas"},
             {"a,b\n1,2\n3,\xC3\x28\n", "linha 3: o texto não está em UTF-8"}};
  for (const auto& b : bad) {
    ts::write_file(dir.file("b.csv"), b.content);
    std::string e = core::csv::read_file(dir.file("b.csv"), [](size_t, const std::vector<std::string>&) { return true; });
    EXPECT_NE(e.find(b.says), std::string::npos) << e;
  }
  ts::write_file(dir.file("c.csv"), "a\n" + std::string(2000, 'x') + "\n");
  EXPECT_NE(core::csv::read_file(dir.file("c.csv"), [](size_t, const std::vector<std::string>&) { return true; }, 1024)
                .find("linha 2"),
            std::string::npos);

  // Only fields holding a comma, a quote or a line break are quoted, and the empty last field
  // still leaves its comma.
  EXPECT_EQ(core::csv::row({"a", "b,c", "d\"e", "f\ng", ""}), "a,\"b,c\",\"d\"\"e\",\"f\ng\",\r\n");
}

TEST(Cli, ColumnsCountCharactersNotBytes) {
  // "São" is three characters in four bytes, so it gets two spaces; counting bytes would add only
  // one.
  EXPECT_EQ(tools::cli::col("São", 5), "São  ");
  EXPECT_EQ(tools::cli::col("Demonstração", 6), "Demons");
  EXPECT_EQ(tools::cli::col("7", 4, true), "   7");
  EXPECT_EQ(tools::cli::thousands(10000), "10.000");
  EXPECT_EQ(tools::cli::thousands(1234), "1.234");
  EXPECT_EQ(tools::cli::thousands(999), "999");
}

}  // namespace
