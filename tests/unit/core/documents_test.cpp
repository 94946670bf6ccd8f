/*
 * Feeds sample files and hand-made byte strings to core::read_document and checks either the kind,
 * text and truncation flag or the refusal message. One helper loads a sample from the source tree,
 * the other builds limits that differ from the defaults only in the character budget. The tables
 * carry the expected outcome beside each input, and the cases share no state.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/documents.h"
#include "support/support.h"

namespace {

std::string fixture(const std::string& name) {
  return ts::read_file(std::string(BRENVO_SOURCE_DIR) + "/tests/files/documents/" + name);
}

core::DocumentLimits budget(size_t chars) {
  core::DocumentLimits l;
  l.max_chars = chars;
  return l;
}

// In `text` a tab separates the cells of a row and a newline ends the row. A spreadsheet number
// appears as its plain value, 99.5, without currency format.
struct Readable {
  const char* file;
  core::DocumentKind kind;
  const char* text;
};

// The same price list in every format: what each keeps of its structure.
TEST(Documents, ReadsEveryKnownFormatByContent) {
  const Readable cases[] = {
      {"precos.pdf", core::DocumentKind::pdf,
       "Tabela de preços\nPlano Básico: R$ 99,00 por mês\nPlano Avançado: R$ 199,00 por mês\n\n"
       "Entrega e instalação\nA instalação leva três dias úteis."},
      {"precos.docx", core::DocumentKind::docx, "Tabela de preços\nPlano Básico: R$ 99,00\nPrazo\t3 dias\nFim\nda tabela"},
      {"precos.odt", core::DocumentKind::odt, "Tabela de preços\nPlano Básico: R$ 99,00\nPrazo\t3 dias\nFim\nda tabela"},
      {"precos.xlsx", core::DocumentKind::xlsx, "Plano\tPreço\nBásico\t99.5\n\nPrazo de entrega\t3 dias"},
  };
  for (const auto& c : cases) {
    // A misleading name changes nothing: the content decides.
    for (const std::string& name : {std::string(c.file), std::string("anexo.txt")}) {
      // The budget is far above these texts, so truncated must stay false. The ASSERT leaves the
      // test on a failure, before value() is used.
      const auto r = core::read_document(fixture(c.file), name, budget(100000));
      ASSERT_TRUE(r) << c.file << " as " << name << ": " << r.error();
      EXPECT_EQ(r.value().kind, c.kind) << c.file;
      EXPECT_EQ(r.value().text, c.text) << c.file;
      EXPECT_FALSE(r.value().truncated) << c.file;
    }
  }
}

TEST(Documents, PlainTextKeepsItsCharactersAndDropsOnlyBadBytes) {
  // The three leading bytes are the UTF-8 byte order mark, which is dropped like the stray 0xFF. A
  // hex escape runs on through following hex digits: 'P' and ',' end these two, but a letter from
  // a to f there would change the byte.
  const auto r = core::read_document("\xEF\xBB\xBFPreço: R$ 10\xFF,00\n", "x.csv", budget(1000));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value().kind, core::DocumentKind::text);
  EXPECT_EQ(r.value().text, "Preço: R$ 10,00\n");
}

TEST(Documents, StopsAtTheCharacterBudget) {
  // Six characters, not bytes: "ação a" takes eight bytes.
  const auto text = core::read_document("ação ação", "a.txt", budget(6));
  ASSERT_TRUE(text);
  EXPECT_EQ(text.value().text, "ação a");
  EXPECT_TRUE(text.value().truncated);

  const auto pdf = core::read_document(fixture("precos.pdf"), "p.pdf", budget(10));
  ASSERT_TRUE(pdf);
  EXPECT_EQ(pdf.value().text, "Tabela de ");
  EXPECT_TRUE(pdf.value().truncated);

  // A text of exactly the budget's length is complete; the flag is for text left over.
  const auto exact = core::read_document("abc", "a.txt", budget(3));
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact.value().truncated);
}

TEST(Documents, RefusesWhatItCannotReadWithAReason) {
  const std::string pdf = fixture("precos.pdf");
  const std::string docx = fixture("precos.docx");
  std::string binary = "\x89PNG\r\n\x1a\n";
  // The length is given because a plain literal would end at its first zero byte and add nothing.
  binary += std::string("\0\0\0\rIHDR", 8);
  std::string noise;
  // The values stay within 0x80 to 0xBF, for example 0x86 at i = 10. These are UTF-8 continuation
  // bytes, which cannot start a character, so no readable text remains.
  for (int i = 0; i < 400; ++i) noise += static_cast<char>(0x80 + (i * 7) % 0x40);
  core::DocumentLimits tight = budget(100000);
  // max_chars stays large, so the refusal has to come from the unpacked size.
  tight.max_unpacked = 200;  // smaller than the document's XML

  struct Case {
    const char* what;
    std::string bytes;
    std::string name;
    core::DocumentLimits limits;
    std::string error;  // the message, or its beginning
  };
  // The last case is readable text, yet its .docx name makes it a refusal: a name that promises a
  // document is held to it, whereas a .txt name does not hide a real one.
  const Case cases[] = {
      {"png", binary, "foto.txt", budget(1000), core::k_not_text_error},
      {"bytes that are not UTF-8", noise, "x.txt", budget(1000), core::k_not_text_error},
      {"scanned pdf", fixture("digitalizado.pdf"), "scan.pdf", budget(1000),
       "O PDF não tem texto para ler (é uma digitalização?)."},
      {"encrypted pdf", fixture("protegido.pdf"), "p.pdf", budget(1000),
       "O PDF está protegido por senha: envie uma cópia sem senha."},
      {"truncated pdf", pdf.substr(0, 40), "p.pdf", budget(1000), "O PDF está corrompido ou incompleto."},
      {"docx past the unpacked cap", docx, "p.docx", tight, "O documento descompactado passa de"},
      {"truncated docx", docx.substr(0, docx.size() / 2), "p.docx", budget(1000),
       "O documento está corrompido ou incompleto."},
      {"docx that is no zip", "isto não é um zip", "p.docx", budget(1000),
       "O arquivo .docx está corrompido ou não é um documento desse tipo."},
  };
  for (const auto& c : cases) {
    const auto r = core::read_document(c.bytes, c.name, c.limits);
    EXPECT_FALSE(r) << c.what;
    // Compares only the beginning, because the size message continues after "passa de". substr
    // stops at the end of a shorter message, so that is a mismatch and not an exception.
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.what;
  }
}

}  // namespace
