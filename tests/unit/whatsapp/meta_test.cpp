// The Meta webhook pieces: credentials read afresh, the delivery signature, the translation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "store/settings.h"
#include "unit/store/fixture.h"
#include "whatsapp/meta.h"

namespace {

using nlohmann::json;

// Tests that depend on stored settings use this fixture. The translation tests further down are
// plain TESTs because they pass everything in as JSON.
class MetaTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    run_all_steps();
  }
};

TEST_F(MetaTest, CredentialsAreReadAtEveryCall) {
  // Nothing is stored yet, so an unset token has to read as an empty string.
  EXPECT_EQ(whatsapp::credenciais_meta().token, "");
  crm_db::write_app_settings({{"meta_token", "tok"}, {"meta_phone_id", "123"}, {"meta_verify_token", "v"}});
  auto c = whatsapp::credenciais_meta();
  EXPECT_EQ(c.token, "tok");
  EXPECT_EQ(c.phone_id, "123");
  EXPECT_EQ(c.verify_token, "v");
  // The earlier reads already returned "tok", so a value cached by them would fail the next check.
  crm_db::write_app_settings({{"meta_token", "novo"}});
  EXPECT_EQ(whatsapp::credenciais_meta().token, "novo");
}

TEST_F(MetaTest, SignatureIsCheckedOverTheRawBody) {
  const std::string body = R"({"entry":[]})";
  const std::string good = "sha256=" + core::to_hex(core::hmac_sha256("segredo", body));
  // The header is correct for "segredo", so only the absent secret can cause the refusal. This
  // check must stay ahead of the write below.
  EXPECT_FALSE(whatsapp::assinatura_valida(body, good)) << "no app secret: every delivery is refused";
  crm_db::write_app_settings({{"meta_app_secret", "segredo"}});
  EXPECT_TRUE(whatsapp::assinatura_valida(body, good));
  std::string changed = body;
  // Index 2 is the first letter of "entry". The body keeps its length and stays valid JSON, so
  // only a digest over the exact bytes notices the change.
  changed[2] = 'E';
  struct Case {
    std::string body, header;
  };
  // "sha256=" has seven characters, so substr(7) leaves the bare hex digest to put behind a wrong
  // prefix.
  for (const auto& c : {Case{changed, good}, Case{body, ""}, Case{body, "sha1=" + good.substr(7)},
                        Case{body, "sha256="}, Case{body, "SHA256=" + good.substr(7)},
                        Case{body, "sha256=" + core::to_hex(core::hmac_sha256("outro", body))}})
    EXPECT_FALSE(whatsapp::assinatura_valida(c.body, c.header)) << c.header;
}

TEST(MetaTranslation, MessagesBecomeGatewayRecordsInOrder) {
  json body = json::parse(R"({"entry":[{"changes":[{"value":{
    "contacts":[{"wa_id":"5511987654321","profile":{"name":"Ana"}}],
    "messages":[
      {"from":"5511987654321","id":"m1","timestamp":"1700000000","type":"text","text":{"body":"Oi"}},
      {"from":"","id":"sem-remetente","type":"text","text":{"body":"x"}},
      {"from":"+55 21 99999-0000","id":"m2","type":"image","image":{"caption":"Foto"}},
      {"from":"5511987654321","id":"m3","type":"audio","audio":{"id":"a"}}],
    "statuses":[{"id":"s1","status":"read"}]}}]}]})");
  json out = whatsapp::normalizar_webhook_meta(body);
  // Four messages give three records: the one with an empty sender is dropped, and the status
  // entry adds none.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], json::parse(R"({"key":{"remoteJid":"5511987654321@s.whatsapp.net","fromMe":false,"id":"m1"},
    "pushName":"Ana","message":{"conversation":"Oi"},"messageType":"conversation","messageTimestamp":1700000000})"));
  // Only the digits of "+55 21 99999-0000" are kept for the id.
  EXPECT_EQ(out[1]["key"]["remoteJid"], "5521999990000@s.whatsapp.net");
  // The contacts list holds only 5511987654321, so this sender has no name to find.
  EXPECT_EQ(out[1]["pushName"], "");
  EXPECT_EQ(out[1]["message"]["conversation"], "Foto");
  EXPECT_EQ(out[1]["messageType"], "image");
  // m2 carries no timestamp, which gives 0, while m1's string "1700000000" came out as a number.
  EXPECT_EQ(out[1]["messageTimestamp"], 0);
  // Audio has neither text nor caption, yet its record is kept with empty text.
  EXPECT_EQ(out[2]["message"]["conversation"], "");
  EXPECT_EQ(out[2]["messageType"], "audio");
}

TEST(MetaTranslation, OddShapesGiveNoRecordsAndNoCrash) {
  // Every text parses, so what is tested is a wrong type at each depth, down to a numeric sender.
  // The result must be an empty array, since null would not compare equal.
  for (const char* text : {"null", "[]", "\"x\"", R"({"entry":{}})", R"({"entry":[1,"a",{"changes":7}]})",
                           R"({"entry":[{"changes":[{"value":[]},{"value":{"messages":{}}}]}]})",
                           R"({"entry":[{"changes":[{"value":{"contacts":[1],"messages":[1,{"from":5}]}}]}]})"})
    EXPECT_EQ(whatsapp::normalizar_webhook_meta(json::parse(text)), json::array()) << text;
}

}  // namespace
