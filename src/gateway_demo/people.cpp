/*
 * Holds the cast and the script of the demo and picks answers by keyword. Phone numbers are
 * brought to a single 13-digit spelling by brazilian_mobile, on which both the lookup of a person
 * and the building of an address rest. The functions keep no state: the caller passes the step or
 * the turn, and the same input gives the same output.
 */
#include "gateway_demo/people.h"

#include <array>

#include "core/text.h"

namespace gateway_demo {
namespace {

// 99999-01xx, a run of nines no one is given, and still a mobile number in both
// spellings (9999-01xx without the 9).
const std::vector<Person> k_people{
    {"Ana Beatriz Souza", "5511999990101"},  {"Carlos Eduardo Lima", "5521999990102"},
    {"Juliana Ferreira", "5531999990103"},   {"Rafael Oliveira", "5541999990104"},
    {"Mariana Costa", "5571999990105"},
};

using Kind = Spontaneous::Kind;

// The picture comes second and the voice note fourth, so that both arrive within the
// first few minutes of a demonstration.
const std::vector<Spontaneous> k_script{
    {0, Kind::text, "Oi, boa tarde! Vi o anúncio de vocês no Instagram. Ainda tem disponível?"},
    {2, Kind::image, "Seria este modelo aqui. Vocês têm em outras cores?"},
    {1, Kind::text, "Olá! Qual o valor do frete para Niterói?"},
    {4, Kind::voice, ""},
    {3, Kind::text, "Bom dia! Vocês parcelam no cartão? Em quantas vezes?"},
    {0, Kind::text, "Aceitam PIX? Se for à vista tem desconto?"},
    {2, Kind::text, "Qual o prazo de entrega para Belo Horizonte?"},
    {1, Kind::text, "Consegue me mandar o catálogo atualizado?"},
    {4, Kind::text, "Boa noite! Vocês têm loja física ou é só online?"},
    {3, Kind::text, "Pode me ligar amanhã de manhã? Prefiro conversar por telefone."},
    {0, Kind::text, "Fechado! Como faço o pagamento?"},
    {2, Kind::text, "Queria um orçamento para 10 unidades, é para a minha loja."},
};

// Matches parts of words, so "obrigad" finds both obrigado and obrigada. The words must be given
// in lower case without accents, like the folded text.
bool has_any(const std::string& folded, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (folded.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace

const std::vector<Person>& people() { return k_people; }

// Expects bare digits: a plus sign or a blank gives an empty result. For example, "551199990101"
// has 12 digits and a 9 at index 4, so a 9 is inserted after the area code and it becomes
// "5511999990101". A 12-digit number with 2 to 5 there is a landline and is refused.
std::string brazilian_mobile(const std::string& digits) {
  if (!core::starts_with(digits, "55") || (digits.size() != 12 && digits.size() != 13)) return "";
  for (char c : digits)
    if (c < '0' || c > '9') return "";
  // Area codes run from 11 to 99 and hold no 0.
  if (digits[2] == '0' || digits[3] == '0') return "";
  if (digits.size() == 13) return digits[4] == '9' ? digits : "";
  // The old 8-digit spelling of a mobile line starts with 6, 7, 8 or 9.
  if (digits[4] < '6') return "";
  return digits.substr(0, 4) + "9" + digits.substr(4);
}

// Compares in the 13-digit spelling, which k_people must therefore use. The pointer leads into
// that constant list and is not the caller's to free.
const Person* person_by_phone(const std::string& digits) {
  const std::string mobile = brazilian_mobile(digits);
  for (const auto& p : k_people)
    if (!mobile.empty() && p.phone == mobile) return &p;
  return nullptr;
}

std::string whatsapp_jid(const std::string& number) {
  // The part from '@' on is cut first, so that digits in it cannot join the number. Without an
  // '@', find gives npos and the whole text is kept.
  const std::string digits = core::digits_only(number.substr(0, number.find('@')));
  const std::string mobile = brazilian_mobile(digits);
  if (mobile.empty()) return "";
  return mobile + "@s.whatsapp.net";
}

// Starts over after the last entry: with 12 entries, step 14 gives entry 2 again. The script must
// not be empty, and its person indexes depend on the order of k_people.
Spontaneous spontaneous_message(size_t step) { return k_script[step % k_script.size()]; }

std::string reply_to(const std::string& text, size_t turn) {
  static const std::array<const char*, 5> k_generic{
      "Combinado!", "Certo, vou pensar e te aviso até amanhã.", "Ótimo, pode me mandar mais detalhes?",
      "Legal! Vou falar com o meu sócio e te retorno.", "Perfeito, obrigado pela atenção."};
  const std::string t = core::search_fold(text);
  if (t.empty()) return turn % 2 ? "Recebi, obrigado! Vou dar uma olhada." : "Chegou aqui, vou ver com calma.";
  // The order of the tests decides when several match: "Qual o valor do frete?" gets the price
  // answer, not the shipping one. Even and odd turns alternate between two replies.
  if (has_any(t, {"preco", "valor", "quanto", "r$", "custa", "orcamento"}))
    return turn % 2 ? "Entendi. E no PIX sai por quanto?" : "Hmm, achei um pouco salgado. Consegue um desconto à vista?";
  if (has_any(t, {"prazo", "entrega", "frete", "envio"}))
    return turn % 2 ? "Perfeito, esse prazo me atende." : "Certo! E o frete é por conta de quem?";
  if (has_any(t, {"obrigad", "valeu"})) return "Eu que agradeço! 😊";
  const bool greeting = core::starts_with(t, "oi") || core::starts_with(t, "ola") ||
                        has_any(t, {"bom dia", "boa tarde", "boa noite"});
  // A long message that merely opens with a greeting goes on to the tests below. The size counts
  // bytes.
  if (greeting && t.size() < 40)
    return "Oi! Tudo bem, e você?";
  if (t.find('?') != std::string::npos)
    return turn % 2 ? "Sim, pode ser." : "Deixa eu ver aqui e já te respondo.";
  return k_generic[turn % k_generic.size()];
}

}  // namespace gateway_demo
