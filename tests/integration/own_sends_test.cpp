// The echo of the program's own sends through real webhook deliveries: it adds no row
// and reaches no learning, whether it comes before or after the send's answer, while the
// operator's own typing of the same words is still theirs.
#include "integration/inbound_fixture.h"
#include "whatsapp/own_sends.h"

namespace {

using nlohmann::json;

class OwnSends : public inbound_test::App {
 protected:
  void SetUp() override {
    App::SetUp();
    exec("INSERT INTO leads (phone, name, project_id) VALUES ('556291125523', 'Rita', 1)");
  }
  // An own message as the gateway reports it, from the phone in its 13-digit spelling.
  static void echo(const std::string& id, const std::string& text, const std::string& instance = "loja") {
    ASSERT_EQ(post(upsert(record("5562991125523@s.whatsapp.net", id, {{"conversation", text}}, "", true), instance)).status,
              200);
    ASSERT_TRUE(whatsapp::wait_handoffs_idle(std::chrono::seconds(10)));
  }
  static long long rows() { return scalar("SELECT COUNT(*) FROM touches"); }
};

TEST_F(OwnSends, AnEchoIsNeitherStoredNorLearnedInEitherOrder) {
  // After the answer: known by its id, also when the text comes back changed.
  auto t1 = whatsapp::own_send_expect("loja", "556291125523", "Oi Rita, tudo bem?");
  whatsapp::own_send_sent(t1, "EVO-1");
  echo("EVO-1", "Oi Rita, tudo bem?");
  echo("EVO-1", "Oi Rita, tudo bem? ");

  // Before the answer: known by number and text; its repeat by the id it brought.
  auto t2 = whatsapp::own_send_expect("loja", "5562991125523@s.whatsapp.net", "Segue o orçamento 😊");
  echo("EVO-2", "Segue o orçamento 😊");
  whatsapp::own_send_sent(t2, "EVO-2");
  echo("EVO-2", "Segue o orçamento 😊");
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(recorder().of("human").empty());

  struct Case {
    const char* what;
    const char* instance;
    const char* id;
    const char* text;
  };
  // Each is the operator's writing: stored, and handed to the learning log.
  const Case cases[] = {
      {"the same words again after the send's id is known", "loja", "OP-1", "Oi Rita, tudo bem?"},
      {"a second echo by text of a send already matched once", "loja", "OP-2", "Segue o orçamento 😊"},
      {"other words", "loja", "OP-3", "Passo aí amanhã"},
  };
  for (const auto& c : cases) {
    recorder().clear();
    const long long before = rows();
    echo(c.id, c.text, c.instance);
    EXPECT_EQ(rows(), before + 1) << c.what;
    EXPECT_EQ(recorder().of("human").size(), 1u) << c.what;
  }

  // A number typed without the country code is the same number.
  whatsapp::own_send_expect("loja", "(62) 99112-5523", "Aviso ao responsável");
  recorder().clear();
  echo("EVO-3", "Aviso ao responsável");
  EXPECT_TRUE(recorder().of("human").empty());

  // A pending send on another number of the same text does not hide this one's message.
  whatsapp::own_send_expect("suporte", "556291125523", "Já te respondo");
  recorder().clear();
  echo("OP-4", "Já te respondo", "loja");
  EXPECT_EQ(recorder().of("human").size(), 1u);
}

}  // namespace
