// Creating campaigns and immediate blasts from what a user sent: reading the numbers,
// checking every field, storing the media file, and the plan in words.
#pragma once
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace campanhas {

// The numbers found in pasted text: every run of an optional "+", a digit, at least
// eight digits, blanks, tabs, parentheses, dots or hyphens, and a final digit; its
// digits kept when there are 10 to 13 of them, "55" put in front unless already there,
// repeats dropped (the two Brazilian spellings of one mobile count as one), the first
// kept, in the order of the text.
struct NumerosLidos {
  std::vector<std::string> numeros;
  std::vector<std::string> linhas_ignoradas;  // non-blank lines that gave no number (at most 50)
  long long linhas_ignoradas_total = 0;
  long long repetidos = 0;
};
NumerosLidos ler_numeros(const std::string& texto);

// The numbers of a blast's list (text or numbers): digits kept, fewer than 10 dropped,
// "55" put in front unless there, repeats dropped as above.
std::vector<std::string> numeros_do_blast(const nlohmann::json& lista);

// Whether the content of an upload is of the kind its extension names (".png" holds a
// PNG picture, ".pdf" a PDF…).
bool conteudo_confere(const std::string& extensao, const std::string& conteudo);

// The longest message, in characters (WhatsApp's own limit for a text).
inline constexpr size_t k_max_mensagem = 4096;

// What a request to create a campaign carries, as the frame read it.
struct PedidoCampanha {
  long long project_id = 0;
  long long user_id = 0;
  std::map<std::string, std::string> campos;  // form fields
  std::vector<std::string> etapas;            // board stages whose leads receive it
  std::string arquivo_nome;                   // media_file's file name; empty without a file
  std::string arquivo_conteudo;
  // Whether the session may send from the instance (checked after it is known not empty).
  bool instancia_permitida = false;
};

// The answer to a request: the HTTP status and the JSON body.
struct Resposta {
  int status = 200;
  std::string corpo;  // JSON text
};

// Creates a day-spread campaign: checks in order (sender, numbers, whole-number fields,
// times, message size, file type, media address, message or media), stores an accepted
// file in the media folder under a random name, then the campaign and its rows in one
// transaction. A refused request stores nothing and leaves no file.
Resposta criar_campanha(const PedidoCampanha& p);

// The same for an immediate blast from its JSON body; starts its thread.
Resposta criar_blast(long long project_id, long long user_id, const nlohmann::json& corpo,
                     bool instancia_permitida);

// Who would receive a campaign: per stage of the board, its leads and those left out,
// and the numbers of pasted text.
nlohmann::json publico(long long project_id, const std::vector<std::string>& etapas, const std::string& texto);

// `texto` with the placeholders filled for one lead of the stages (a recent one with a
// name), or for a number when the project has no lead.
nlohmann::json previa(long long project_id, const std::vector<std::string>& etapas, const std::string& texto);

// The campaign listing, each with `restantes`, `proxima` (when the next attempt can
// come, in words) and `criada` (created_at in the installation's zone).
nlohmann::json listar(long long project_id);

// A campaign's recipients (phone, status, error, sent_at) with `quando`, the time of the
// attempt in the installation's zone ("dd/mm/aaaa HH:MM").
nlohmann::json registros(long long campaign_id);

// A UTC store time "YYYY-MM-DD HH:MM:SS" as the installation's "dd/mm/aaaa HH:MM"; empty
// when it cannot be read.
std::string _hora_br(const std::string& utc);

// When the next attempt of the campaign (a listing row) can come, in words.
std::string _proxima_tentativa(const nlohmann::json& campanha);

}  // namespace campanhas
