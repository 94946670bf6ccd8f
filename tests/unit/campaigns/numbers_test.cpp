// Reading the numbers of a pasted list and of a blast's list, and checking uploads.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "campaigns/criacao.h"

namespace {

using Numbers = std::vector<std::string>;

// Commas, semicolons and line ends separate entries; a number without the country code gets 55 in
// front. Short, overlong or broken digit runs are dropped, and a line that yields no number counts
// as ignored. Of two equal numbers the first is kept, also when they differ by the ninth digit
// alone.
TEST(LerNumeros, PastedTextGivesTheNumbersInOrder) {
  struct Case {
    const char* name;
    std::string text;
    Numbers want;
    long long ignored_lines = 0;
  } cases[] = {
      {"mobile with mask and a landline after a comma", "(11) 99999-9999, 11 3456-7890",
       {"5511999999999", "551134567890"}},
      {"two numbers on one line separated by a blank run together", "11999999999 11988888888", {}, 1},
      {"nine digits without separators are not found", "999999999", {}, 1},
      {"nine digits with a hyphen are dropped", "99999-9999", {}, 1},
      {"fourteen digits are dropped", "+55 11 99999-99999", {}, 1},
      {"already starting with 55 stays", "55 3333-4444", {"5533334444"}},
      {"country code written", "+55 (21) 98765-4321", {"5521987654321"}},
      {"repeats dropped, the first kept", "11999999999\n11988887777\n(11) 99999-9999", {"5511999999999", "5511988887777"}},
      {"both spellings of one mobile are one number", "5511999999999\n551199999999", {"5511999999999"}},
      {"letters around a number", "João: 11 99999-9999 (celular)", {"5511999999999"}},
      {"numbers with letters inside", "11 9999a9-9999", {}, 1},
      {"thirty digits", std::string(30, '1'), {}, 1},
      {"semicolons and blank lines", "11999990001;11999990002\n\n\n", {"5511999990001", "5511999990002"}},
  };
  for (const auto& c : cases) {
    auto got = campanhas::ler_numeros(c.text);
    EXPECT_EQ(got.numeros, c.want) << c.name;
    EXPECT_EQ(got.linhas_ignoradas_total, c.ignored_lines) << c.name;
  }
  // Repeats and ignored lines are reported apart: the third line is the first number in another
  // mask, the second has no number and is returned as it was written.
  auto r = campanhas::ler_numeros("11999999999\nsem número aqui\n(11) 99999-9999");
  EXPECT_EQ(r.repetidos, 1);
  EXPECT_EQ(r.linhas_ignoradas, Numbers{"sem número aqui"});
}

TEST(LerNumeros, AHundredThousandLines) {
  std::string text;
  // Adding i to 10000000 keeps eight digits after the 9, so all 100000 lines are valid and
  // distinct mobiles.
  for (int i = 0; i < 100000; ++i) text += "(11) 9" + std::to_string(10000000 + i) + "\n";
  // The extra line repeats the one made with i = 0, so it must raise the repeats and not the count
  // of numbers.
  auto r = campanhas::ler_numeros(text + "(11) 910000000\n");
  EXPECT_EQ(r.numeros.size(), 100000u);
  EXPECT_EQ(r.repetidos, 1);
  EXPECT_EQ(r.numeros.front(), "5511910000000");
}

TEST(NumerosDoBlast, DigitsOfEachEntryWithoutUpperBound) {
  auto list = nlohmann::json::parse(R"(["(11) 99999-9999", 11988887777, "123", {"x":1}, "5511999999999",
                                       "1234567890123456", null])");
  // Strings and plain JSON numbers are both read; the object, the null and the three-digit entry
  // are dropped, and the repeat is merged. The 16 digits stay and get the prefix, whereas a pasted
  // text drops even 14.
  EXPECT_EQ(campanhas::numeros_do_blast(list), (Numbers{"5511999999999", "5511988887777", "551234567890123456"}));
}

// The first bytes decide, not the name. The mp4 and webp samples contain zero bytes and so pass an
// explicit length, without which the string would end at the first zero. Empty content matches no
// type.
TEST(ConteudoConfere, TheContentMustBeWhatTheExtensionSays) {
  struct Case {
    const char* ext;
    std::string content;
    bool ok;
  } cases[] = {
      {".png", "\x89PNG\r\n\x1a\n....", true},
      {".png", "MZ\x90\x00 renamed program", false},
      {".jpg", "\xFF\xD8\xFF\xE0....", true},
      {".pdf", "%PDF-1.7\n", true},
      {".pdf", "<html>", false},
      {".mp4", std::string("\0\0\0\x18" "ftypmp42", 12), true},
      {".ogg", "OggS....", true},
      {".mp3", "ID3\x04....", true},
      {".webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true},
      {".gif", "", false},
  };
  // The extension is passed with its dot, as the table writes it.
  for (const auto& c : cases) EXPECT_EQ(campanhas::conteudo_confere(c.ext, c.content), c.ok) << c.ext << " " << c.content;
}

}  // namespace
