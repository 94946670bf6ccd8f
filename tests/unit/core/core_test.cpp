/*
 * Checks the process-wide basics: environment values and their .env source, the generated config
 * file, text folding, hashing and encoding, and the offsets given to stored times. File cases
 * write into a temporary directory and read the result back. The environment and clock cases
 * change state that the whole process shares, so they use variable names of their own or put the
 * old value back at the end. Within them the order of calls matters, since each expectation
 * depends on what was set just before.
 */
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/boot.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/process.h"
#include "core/text.h"
#include "support/support.h"

namespace {

// The split is at the first '=', so G keeps "a=b". A '#' after a space starts a comment in a bare
// value (E) but not inside quotes (C). An empty value is kept (F), while a line with no '=', no
// name or a name starting with a digit is dropped.
TEST(DotEnv, ParsesCommonFormsAndSkipsTheRest) {
  auto vars = core::parse_dotenv(
      "# comentário\n"
      "A=1\n"
      "export B = dois \n"
      "C=\"com espaço # não é comentário\"\n"
      "D='simples'\n"
      "E=valor # comentário\n"
      "linha sem igual\n"
      "=sem nome\n"
      "1X=nome inválido\n"
      "F=\n"
      "G=a=b\n");
  // A vector of pairs, not a map, so the comparison also covers the order of the lines and would
  // show a repeated name.
  std::vector<std::pair<std::string, std::string>> want{
      {"A", "1"}, {"B", "dois"}, {"C", "com espaço # não é comentário"}, {"D", "simples"},
      {"E", "valor"}, {"F", ""}, {"G", "a=b"}};
  EXPECT_EQ(vars, want);
}

TEST(DotEnv, ReplaceOrKeep) {
  ts::TempDir d;
  ts::write_file(d.file(".env"), "BRENVO_TEST_X=do_arquivo\n");
  core::set_env("BRENVO_TEST_X", "herdado");
  // The keeping load has to come first: once Replace::yes has run, the variable already holds the
  // file's value and this check could not tell the two modes apart.
  core::load_dotenv(d.file(".env"), core::Replace::no);
  EXPECT_EQ(core::env("BRENVO_TEST_X"), "herdado");
  core::load_dotenv(d.file(".env"), core::Replace::yes);
  EXPECT_EQ(core::env("BRENVO_TEST_X"), "do_arquivo");
  EXPECT_FALSE(core::load_dotenv(d.file("nao-existe"), core::Replace::yes));
}

// A runtime value is what every lookup answers and what a child process gets, while the
// process environment itself stays as it was.
TEST(RuntimeEnv, LookupsAndChildrenSeeTheRuntimeValue) {
  ts::TempDir d;
  core::set_env("BRENVO_TEST_RT", "do-inicio");
  // Starts with the name absent, so the null getenv below shows that set_runtime_env did not write
  // it.
  core::unset_env("BRENVO_TEST_RT_NOVO");
  core::set_runtime_env("BRENVO_TEST_RT", "em-execucao");
  core::set_runtime_env("BRENVO_TEST_RT_NOVO", "");

  EXPECT_EQ(core::env("BRENVO_TEST_RT"), "em-execucao");
  EXPECT_STREQ(std::getenv("BRENVO_TEST_RT"), "do-inicio") << "environ is not written";
  EXPECT_TRUE(core::env_is_set("BRENVO_TEST_RT_NOVO")) << "an empty runtime value counts as set";
  // env() gives the fallback for an empty value too, so being set and having a usable value are
  // separate questions.
  EXPECT_EQ(core::env("BRENVO_TEST_RT_NOVO", "padrao"), "padrao");
  EXPECT_EQ(std::getenv("BRENVO_TEST_RT_NOVO"), nullptr);

  const std::string out = d.file("filho.txt");
  // sh takes the first word after the script as $0, which carries the output path without quoting
  // it into the script. ${NAME-unset}, with no colon, prints "unset" only for an absent variable,
  // so nothing between the bars proves that the child received the empty value.
  const int status = core::run_and_wait(
      {"sh", "-c", "printf '%s|%s|%s' \"$BRENVO_TEST_RT\" \"${BRENVO_TEST_RT_NOVO-unset}\" \"$PATH\" > \"$0\"", out});
  ASSERT_EQ(status, 0);
  EXPECT_EQ(ts::read_file(out), std::string("em-execucao||") + std::getenv("PATH"))
      << "the runtime values, once each, over the inherited environment";
  EXPECT_EQ(core::run_and_wait({"sh", "-c", "exit 3"}), 3);
  // A program that cannot be started gives -1, a value no exit status (0 to 255) can take.
  EXPECT_EQ(core::run_and_wait({"brenvo-programa-que-nao-existe"}), -1);

  // unset_env has to clear the runtime value as well, or it would still answer lookups in later
  // tests.
  core::unset_env("BRENVO_TEST_RT");
  core::unset_env("BRENVO_TEST_RT_NOVO");
  EXPECT_FALSE(core::env_is_set("BRENVO_TEST_RT"));
}

TEST(Config, GeneratesOnlyWhatIsMissing) {
  ts::TempDir d;
  nlohmann::json cfg;
  app::load_config(d.path, cfg);
  EXPECT_EQ(cfg["CRM_SECRET"].get<std::string>().size(), 64u);
  EXPECT_EQ(cfg["WEBHOOK_SECRET"].get<std::string>().size(), 48u);
  struct stat st {};
  ASSERT_EQ(::stat(d.file("config.json").c_str(), &st), 0);
  // The mask removes the file type bits from st_mode; what is left must let only the owner read
  // the secrets.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string text = ts::read_file(d.file("config.json"));
  EXPECT_NE(text.find("\n  \"CRM_SECRET\""), std::string::npos) << "indented by 2 spaces";

  // Starts from an empty object, so equality holds only if the second load read the saved secrets
  // instead of generating new ones.
  nlohmann::json again;
  app::load_config(d.path, again);
  EXPECT_EQ(again, cfg);

  ts::write_file(d.file("config.json"), "[1,2,3]");
  nlohmann::json fresh;
  app::load_config(d.path, fresh);
  EXPECT_NE(fresh["CRM_SECRET"], cfg["CRM_SECRET"]) << "a non-object file counts as empty";
}

TEST(Text, UnicodeLowerAndHelpers) {
  EXPECT_EQ(core::unicode_lower("NEGOCIAÇÃO Ü"), "negociação ü");
  // The Latin-1 letters are folded without ICU; × and ß have no other case there.
  EXPECT_EQ(core::unicode_lower("ÀÉÎÕÜÞ × ß àç"), "àéîõüþ × ß àç");
  EXPECT_EQ(core::unicode_lower("ÁGUA ΑΒΓ"), "água αβγ") << "other scripts through ICU";
  EXPECT_EQ(core::unicode_upper("joão ação"), "JOÃO AÇÃO");
  // 0xFF never occurs in UTF-8. The fallback still lowers the ASCII letter and leaves the bad byte
  // in place.
  EXPECT_EQ(core::unicode_lower(std::string("A\xff")), std::string("a\xff")) << "invalid UTF-8 falls back";
  EXPECT_EQ(core::search_fold("João ARAÚJO Ñandú Çedilha ß"), "joao araujo nandu cedilha ss");
  EXPECT_EQ(core::search_fold(std::string("A\xff")), std::string("a\xff")) << "invalid UTF-8 falls back";
  EXPECT_EQ(core::digits_only("(11) 99999-9999"), "11999999999");
  // The limit counts characters: "aç" takes three bytes, and a cut at two bytes would split the ç.
  EXPECT_EQ(core::utf8_truncate("ação", 2), "aç");
  long long v = 0;
  EXPECT_TRUE(core::parse_long("8123", v));
  EXPECT_EQ(v, 8123);
  // The whole string must be a number that fits: empty text, a leading space, trailing characters
  // and overflow all fail.
  for (const char* bad : {"", "12a", "1.5", " 1", "99999999999999999999999"}) EXPECT_FALSE(core::parse_long(bad, v)) << bad;
}

TEST(Crypto, KnownVectorsAndBase64) {
  EXPECT_EQ(core::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(core::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(core::to_hex(core::hmac_sha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // Lengths 0 to 4 cover each remainder of the 3-byte groups. The explicit 4 keeps the zero byte
  // in the string, and 0xFF 0xFE encodes to "__", so base64_decode must also take the URL
  // alphabet.
  for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", std::string("\xff\xfe\x00\x01", 4)}) {
    std::string back;
    ASSERT_TRUE(core::base64_decode(core::base64url_encode(s), back));
    EXPECT_EQ(back, s);
  }
  std::string out;
  EXPECT_FALSE(core::base64_decode("a$b", out));
  EXPECT_TRUE(core::ct_equal("abc", "abc"));
  EXPECT_FALSE(core::ct_equal("abc", "abd"));
  EXPECT_FALSE(core::ct_equal("abc", "ab"));
}

}  // namespace

// The installation's clock: stored local and UTC times reach the page with the zone's
// offset of their own moment (summer and winter apart), anything else as it was.
TEST(Clock, StoredTimesGetTheZonesOffset) {
  // A local time only gains its offset, while a UTC time is converted first and may change date:
  // 01:30 on the 5th becomes 22:30 on the 4th at -03:00.
  struct Case {
    const char* tz;
    const char* local;   // a stored local time and what the page gets
    const char* local_out;
    const char* utc;     // a stored UTC time and what the page gets
    const char* utc_out;
  } cases[] = {
      {"America/Sao_Paulo", "2025-01-05 11:30:00", "2025-01-05T11:30:00-03:00", "2025-01-05 01:30:00",
       "2025-01-04T22:30:00-03:00"},
      {"Europe/Berlin", "2025-07-01 09:00:00", "2025-07-01T09:00:00+02:00", "2025-01-01T08:00:00Z",
       "2025-01-01T09:00:00+01:00"},
      {"UTC", "2025-07-01T09:00:00", "2025-07-01T09:00:00+00:00", "2025-07-01 09:00:00", "2025-07-01T09:00:00+00:00"},
  };
  const char* saved = std::getenv("TZ");
  // Copied before the first setenv, which may invalidate the pointer getenv returned. Afterwards
  // `saved` is only tested for null, to tell an absent TZ from an empty one.
  const std::string before = saved ? saved : "";
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // localtime_r need not reread TZ by itself, so the new zone is loaded explicitly.
    tzset();
    EXPECT_EQ(core::local_text_with_offset(c.local), c.local_out) << c.tz;
    EXPECT_EQ(core::utc_text_with_offset(c.utc), c.utc_out) << c.tz;
    EXPECT_EQ(core::zone_name(), c.tz == std::string("UTC") ? "" : c.tz) << "a name of the zone database only";
    for (const char* other : {"", "ontem", "2025-01-05", "2025-01-05 11:30", "2025-13-05 11:30:00", "2025-01-05T11:30:00-03:00"})
      EXPECT_EQ(core::local_text_with_offset(other), other) << other;
  }
  // POSIX allows a colon before the zone name; it is not part of the answer.
  setenv("TZ", ":America/Recife", 1);
  EXPECT_EQ(core::zone_name(), "America/Recife");
  setenv("TZ", "../../etc/passwd", 1);
  EXPECT_EQ(core::zone_name(), "");
  if (saved) setenv("TZ", before.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}
