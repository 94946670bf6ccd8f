#include "campaigns/criacao.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "campaigns/campanhas.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "store/campaigns.h"
#include "store/messages.h"
#include "store/projects.h"
#include "tools/disparo.h"

namespace campanhas {
namespace {

using nlohmann::json;

constexpr size_t k_max_linhas_ignoradas = 50;
constexpr long long k_max_dias = 60;
constexpr long long k_min_delay = 5;
constexpr int k_listagem = 30;

const char* const k_extensoes[] = {".gif", ".jpg", ".jpeg", ".png", ".webp", ".mp4",
                                   ".mov", ".mp3", ".m4a",  ".ogg", ".pdf"};

Resposta erro(int status, const std::string& mensagem) { return {status, json{{"error", mensagem}}.dump()}; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool no_meio(char c) {
  return is_digit(c) || c == ' ' || c == '\t' || c == '(' || c == ')' || c == '.' || c == '-';
}

// The two spellings of a Brazilian mobile count as one number.
std::string chave(const std::string& numero) {
  std::string outra = db::other_spelling(numero);
  return outra.empty() || numero.size() == 13 ? numero : outra;
}

std::string com_55(std::string d) { return core::starts_with(d, "55") ? d : "55" + d; }

// Reads the numbers of one piece of text (the matches of the pattern in order).
template <typename F>
void cada_correspondencia(const std::string& t, F&& on_match) {
  size_t i = 0;
  while (i < t.size()) {
    if (!is_digit(t[i])) {
      ++i;
      continue;
    }
    size_t k = i + 1;
    while (k < t.size() && no_meio(t[k])) ++k;
    // Greedy: the match ends at the last digit of the run, if it leaves eight in between.
    size_t fim = k;
    while (fim > i + 1 && !is_digit(t[fim - 1])) --fim;
    if (fim >= i + 10) on_match(t.substr(i, fim - i));
    i = k;
  }
}

// A whole number field: empty means the default; anything else must be a whole number.
bool inteiro(const std::map<std::string, std::string>& campos, const char* nome, long long padrao, long long& out,
             std::string& erro_msg) {
  auto it = campos.find(nome);
  const std::string v = it == campos.end() ? "" : core::trim(it->second);
  if (v.empty()) {
    out = padrao;
    return true;
  }
  if (core::parse_long(v, out)) return true;
  erro_msg = fmt::format("O campo {} deve ser um número inteiro.", nome);
  return false;
}

std::string campo(const std::map<std::string, std::string>& campos, const char* nome) {
  auto it = campos.find(nome);
  return it == campos.end() ? "" : core::trim(it->second);
}

// "HH:MM" with two digits each, or empty when the text is no time of day.
std::string hora_normal(const std::string& s) {
  int h = 0, m = 0, n = 0;
  if (s.empty() || !is_digit(s[0]) || std::sscanf(s.c_str(), "%2d:%2d%n", &h, &m, &n) != 2 ||
      n != static_cast<int>(s.size()) || h < 0 || h > 23 || m < 0 || m > 59)
    return "";
  return fmt::format("{:02}:{:02}", h, m);
}
bool hora_valida(const std::string& s) { return !hora_normal(s).empty(); }

std::string agora_local(const char* formato) {
  std::time_t t = core::Clock::to_time_t(core::now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, formato, &tm);
  return buf;
}

long long por_dia(long long total, long long dias, long long limite) {
  return limite != 0 ? limite : (total + dias - 1) / dias;
}

// Leaves out the numbers whose lead of the company opted out; answers how many.
long long sem_opt_out(std::vector<std::string>& numeros, long long company_id) {
  const auto recusados = blasts::opted_out_phones(company_id);
  if (recusados.empty()) return 0;
  const size_t antes = numeros.size();
  std::erase_if(numeros, [&](const std::string& n) {
    return recusados.count(n) || recusados.count(db::other_spelling(n));
  });
  return static_cast<long long>(antes - numeros.size());
}

// Adds the numbers of `extra` that are not already in `numeros` (either spelling).
void juntar(std::vector<std::string>& numeros, const std::vector<std::string>& extra, long long* repetidos) {
  std::unordered_set<std::string> vistos;
  for (const auto& n : numeros) vistos.insert(chave(n));
  for (const auto& n : extra) {
    if (vistos.insert(chave(n)).second) numeros.push_back(n);
    else if (repetidos) ++*repetidos;
  }
}

std::string extensao_de(const std::string& nome) {
  auto dot = nome.rfind('.');
  if (dot == std::string::npos) return "";
  std::string e = core::ascii_lower(nome.substr(dot));
  return e.size() > 10 ? e.substr(0, 10) : e;
}

bool permitida(const std::string& ext) {
  for (const char* e : k_extensoes)
    if (ext == e) return true;
  return false;
}

}  // namespace

NumerosLidos ler_numeros(const std::string& texto) {
  NumerosLidos out;
  std::unordered_set<std::string> vistos;
  size_t inicio = 0;
  while (inicio <= texto.size()) {
    size_t fim = texto.find('\n', inicio);
    if (fim == std::string::npos) fim = texto.size();
    const std::string linha = texto.substr(inicio, fim - inicio);
    bool leu = false;
    cada_correspondencia(linha, [&](const std::string& m) {
      std::string d = core::digits_only(m);
      if (d.size() < 10 || d.size() > 13) return;
      leu = true;
      d = com_55(std::move(d));
      if (vistos.insert(chave(d)).second) out.numeros.push_back(std::move(d));
      else ++out.repetidos;
    });
    if (!leu && !core::trim(linha).empty()) {
      ++out.linhas_ignoradas_total;
      if (out.linhas_ignoradas.size() < k_max_linhas_ignoradas)
        out.linhas_ignoradas.push_back(core::utf8_truncate(core::trim(linha), 80));
    }
    inicio = fim + 1;
  }
  return out;
}

std::vector<std::string> numeros_do_blast(const json& lista) {
  std::vector<std::string> out;
  std::unordered_set<std::string> vistos;
  if (!lista.is_array()) return out;
  for (const auto& p : lista) {
    std::string d;
    if (p.is_string()) d = core::digits_only(p.get<std::string>());
    else if (p.is_number_integer() || p.is_number_unsigned()) d = core::digits_only(p.dump());
    else continue;
    if (d.size() < 10) continue;
    d = com_55(std::move(d));
    if (vistos.insert(chave(d)).second) out.push_back(std::move(d));
  }
  return out;
}

bool conteudo_confere(const std::string& ext, const std::string& c) {
  auto at = [&](size_t off, std::string_view magic) { return c.size() >= off + magic.size() && c.compare(off, magic.size(), magic) == 0; };
  if (ext == ".png") return at(0, "\x89PNG");
  if (ext == ".jpg" || ext == ".jpeg") return at(0, "\xFF\xD8\xFF");
  if (ext == ".gif") return at(0, "GIF8");
  if (ext == ".webp") return at(0, "RIFF") && at(8, "WEBP");
  if (ext == ".mp4" || ext == ".mov" || ext == ".m4a") return at(4, "ftyp") || at(4, "moov") || at(4, "mdat") || at(4, "wide");
  if (ext == ".mp3") return at(0, "ID3") || (c.size() >= 2 && static_cast<unsigned char>(c[0]) == 0xFF && (static_cast<unsigned char>(c[1]) & 0xE0) == 0xE0);
  if (ext == ".ogg") return at(0, "OggS");
  if (ext == ".pdf") return at(0, "%PDF");
  return false;
}

Resposta criar_campanha(const PedidoCampanha& p) {
  const auto& f = p.campos;
  const std::string instance = campo(f, "instance");
  if (instance.empty()) return erro(400, "Escolha o número remetente.");
  if (!p.instancia_permitida) return erro(403, "sem acesso a esta instância");

  NumerosLidos lidos = ler_numeros(campo(f, "phones"));
  long long opt_out_etapas = 0;
  if (!p.etapas.empty()) juntar(lidos.numeros, blasts::stage_phones(p.project_id, p.etapas, &opt_out_etapas), nullptr);
  const long long company = blasts::company_of_project(p.project_id);
  const long long fora = sem_opt_out(lidos.numeros, company) + opt_out_etapas;
  if (lidos.numeros.empty()) {
    if (fora > 0)
      return erro(400, fmt::format("Nenhum número válido na lista. ({} {} pediram para não receber mensagens.)", fora,
                                   fora == 1 ? "contato" : "contatos"));
    return erro(400, "Nenhum número válido na lista.");
  }

  // Every whole-number field is read before anything is written.
  long long dias = 1, limite = 0, dmin = 20, dmax = 45, aquecimento = 0;
  std::string msg;
  if (!inteiro(f, "dias", 1, dias, msg) || !inteiro(f, "limite_diario", 0, limite, msg) ||
      !inteiro(f, "delay_min", 20, dmin, msg) || !inteiro(f, "delay_max", 45, dmax, msg) ||
      !inteiro(f, "aquecimento_dias", 0, aquecimento, msg))
    return erro(400, msg);
  dias = std::clamp(dias, 1LL, k_max_dias);
  limite = std::max(0LL, limite);
  dmin = std::max(k_min_delay, dmin);
  dmax = std::max(dmin, dmax);
  aquecimento = std::clamp(aquecimento, 0LL, k_max_dias);

  std::string hora_inicio = campo(f, "hora_inicio"), hora_fim = campo(f, "hora_fim");
  if (hora_inicio.empty()) hora_inicio = "08:00";
  if (hora_fim.empty()) hora_fim = "18:00";
  if (!hora_valida(hora_inicio)) return erro(400, "O campo hora_inicio deve ser um horário HH:MM.");
  if (!hora_valida(hora_fim)) return erro(400, "O campo hora_fim deve ser um horário HH:MM.");
  if (hora_normal(hora_fim) < hora_normal(hora_inicio))
    return erro(400, "O horário de início (hora_inicio) deve vir antes do fim (hora_fim).");
  const std::string inicia_em = campo(f, "inicia_em");
  if (!inicia_em.empty() && !_ler_hora_local(inicia_em))
    return erro(400, "O campo inicia_em deve ser uma data e hora (AAAA-MM-DDTHH:MM).");

  const std::string message = campo(f, "message");
  const std::string legenda = campo(f, "legenda");
  if (core::utf8_truncate(message, k_max_mensagem).size() < message.size() ||
      core::utf8_truncate(legenda, k_max_mensagem).size() < legenda.size())
    return erro(400, fmt::format("A mensagem pode ter no máximo {} caracteres.", k_max_mensagem));

  std::string media_url = campo(f, "media_url");
  std::string ext;
  if (!p.arquivo_nome.empty()) {
    ext = extensao_de(p.arquivo_nome);
    if (!permitida(ext)) return erro(400, "Tipo de arquivo não permitido. Envie imagem, vídeo, áudio ou PDF.");
    if (!conteudo_confere(ext, p.arquivo_conteudo))
      return erro(400, "O conteúdo do arquivo não é do tipo que a extensão " + ext + " diz.");
    media_url.clear();
  } else if (!media_url.empty() && !core::starts_with(media_url, "http://") && !core::starts_with(media_url, "https://")) {
    return erro(400, "O endereço da mídia deve começar com http:// ou https://.");
  }
  const bool tem_midia = !p.arquivo_nome.empty() || !media_url.empty();
  std::string media_tipo = campo(f, "media_tipo");
  if (tem_midia && !tipo_midia(media_tipo)) media_tipo = "image";
  if (!tem_midia && message.empty()) return erro(400, "Escreva a mensagem ou anexe uma mídia.");

  std::string arquivo, caminho;
  if (!p.arquivo_nome.empty()) {
    arquivo = core::random_hex(16) + ext;
    caminho = pasta_midia() + "/" + arquivo;
    std::ofstream out(caminho, std::ios::binary | std::ios::trunc);
    out.write(p.arquivo_conteudo.data(), static_cast<std::streamsize>(p.arquivo_conteudo.size()));
    out.close();
    if (!out) {
      std::error_code ec;
      std::filesystem::remove(caminho, ec);
      core::log("[campanhas] não foi possível gravar a mídia em " + caminho);
      return erro(500, "Não foi possível guardar o arquivo. Tente de novo.");
    }
  }

  blasts::NewCampaign c;
  c.project_id = p.project_id;
  c.user_id = p.user_id;
  c.name = campo(f, "name");
  if (c.name.empty()) c.name = "Campanha " + agora_local("%d/%m %H:%M");
  c.instance = instance;
  c.message = message;
  if (!media_tipo.empty()) c.media_tipo = media_tipo;
  if (!media_url.empty()) c.media_url = media_url;
  if (!arquivo.empty()) c.media_arquivo = arquivo;
  if (!legenda.empty()) c.legenda = legenda;
  c.dias = dias;
  c.limite_diario = limite;
  c.hora_inicio = hora_inicio;
  c.hora_fim = hora_fim;
  c.delay_min = dmin;
  c.delay_max = dmax;
  if (!inicia_em.empty()) c.inicia_em = inicia_em;
  c.aquecimento_dias = aquecimento;
  long long id = 0;
  try {
    id = blasts::create(c, lidos.numeros);
  } catch (...) {
    if (!caminho.empty()) {
      std::error_code ec;
      std::filesystem::remove(caminho, ec);
    }
    throw;
  }
  const auto total = static_cast<long long>(lidos.numeros.size());
  return {200, json{{"ok", true},
                    {"campaign_id", id},
                    {"total", total},
                    {"por_dia", por_dia(total, dias, limite)},
                    {"opt_out_excluidos", fora},
                    {"repetidos", lidos.repetidos}}
                   .dump()};
}

Resposta criar_blast(long long project_id, long long user_id, const json& corpo, bool instancia_permitida) {
  auto delay = [&](const char* nome, long long padrao, long long& out) {
    auto it = corpo.find(nome);
    if (it == corpo.end() || it->is_null() || (it->is_string() && core::trim(it->get<std::string>()).empty())) {
      out = padrao;
      return true;
    }
    if (it->is_number_integer()) {
      out = it->get<long long>();
      return true;
    }
    return it->is_string() && core::parse_long(core::trim(it->get<std::string>()), out);
  };
  long long dmin = 20, dmax = 45;
  if (!delay("delay_min", 20, dmin)) return erro(400, "O campo delay_min deve ser um número inteiro.");
  if (!delay("delay_max", 45, dmax)) return erro(400, "O campo delay_max deve ser um número inteiro.");
  dmin = std::max(k_min_delay, dmin);
  dmax = std::max(dmin, dmax);
  auto texto = [&](const char* nome) {
    auto it = corpo.find(nome);
    return it != corpo.end() && it->is_string() ? core::trim(it->get<std::string>()) : std::string();
  };
  const std::string message = texto("message"), instance = texto("instance");
  auto phones = corpo.find("phones");
  const bool sem_lista = phones == corpo.end() || !phones->is_array() || phones->empty();
  if (sem_lista || message.empty() || instance.empty())
    return erro(400, "phones, message e instance sao obrigatorios");
  if (!instancia_permitida) return erro(403, "sem acesso a esta instância");
  if (core::utf8_truncate(message, k_max_mensagem).size() < message.size())
    return erro(400, fmt::format("A mensagem pode ter no máximo {} caracteres.", k_max_mensagem));
  std::vector<std::string> numeros = numeros_do_blast(*phones);
  const long long fora = sem_opt_out(numeros, blasts::company_of_project(project_id));
  if (numeros.empty()) return erro(400, "Nenhum numero valido");

  blasts::NewCampaign c;
  c.project_id = project_id;
  c.user_id = user_id;
  c.name = texto("name");
  if (c.name.empty()) c.name = "Campanha " + agora_local("%d/%m %H:%M");
  c.instance = instance;
  c.message = message;
  c.delay_min = dmin;
  c.delay_max = dmax;
  const long long id = blasts::create(c, numeros);
  iniciar_blast(id, dmin, dmax);
  return {200, json{{"ok", true},
                    {"campaign_id", id},
                    {"total", static_cast<long long>(numeros.size())},
                    {"opt_out_excluidos", fora}}
                   .dump()};
}

json publico(long long project_id, const std::vector<std::string>& etapas, const std::string& texto) {
  json stages = json::array();
  const auto audience = blasts::stage_audience(project_id);
  for (const auto& col : projects::_get_or_seed_columns(project_id)) {
    long long leads = 0, fora = 0;
    for (const auto& a : audience)
      if (a.stage == col.name) leads = a.leads, fora = a.opted_out;
    stages.push_back({{"key", col.name}, {"label", col.label}, {"leads", leads}, {"opt_out", fora}});
  }
  NumerosLidos lidos = ler_numeros(texto);
  long long opt_out_etapas = 0, repetidos = lidos.repetidos;
  const size_t colados = lidos.numeros.size();
  if (!etapas.empty()) juntar(lidos.numeros, blasts::stage_phones(project_id, etapas, &opt_out_etapas), &repetidos);
  const long long fora = sem_opt_out(lidos.numeros, blasts::company_of_project(project_id)) + opt_out_etapas;
  return {{"etapas", stages},
          {"colados", colados},
          {"recebem", lidos.numeros.size()},
          {"opt_out", fora},
          {"repetidos", repetidos},
          {"linhas_ignoradas", lidos.linhas_ignoradas},
          {"linhas_ignoradas_total", lidos.linhas_ignoradas_total}};
}

json previa(long long project_id, const std::vector<std::string>& etapas, const std::string& texto) {
  auto phone = blasts::sample_lead_phone(project_id, etapas);
  const std::string exemplo = "5511999999999";
  json record = phone ? disparo::_registro(*phone)
                      : json{{"phone", exemplo}, {"name", exemplo}, {"first_name", exemplo}, {"custom_fields", ""}};
  return {{"texto", disparo::_renderizar(texto, record)},
          {"para", phone ? (record.value("name", "").empty() ? *phone : record.value("name", "")) : "um número sem lead"},
          {"phone", phone ? *phone : ""}};
}

std::string _proxima_tentativa(const json& c) {
  auto s = [&](const char* k) {
    auto it = c.find(k);
    return it != c.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto n = [&](const char* k, long long d) {
    auto it = c.find(k);
    return it != c.end() && it->is_number_integer() ? it->get<long long>() : d;
  };
  const std::string status = s("status");
  if (status == "paused") return "Pausada";
  if (status == "canceled") return "Cancelada";
  if (status == "done") return "Concluída";
  if (status != "running") return "—";
  if (n("restantes", 0) == 0) return "Terminando";
  const std::string agora = agora_local("%Y-%m-%dT%H:%M:%S");
  const std::string hoje = agora.substr(0, 10);
  const std::string ini = hora_normal(s("hora_inicio").empty() ? "08:00" : core::trim(s("hora_inicio")));
  const std::string fim = hora_normal(s("hora_fim").empty() ? "18:00" : core::trim(s("hora_fim")));
  const std::string inicia = s("inicia_em");
  if (!inicia.empty() && inicia > agora) {
    auto t = _ler_hora_local(inicia);
    if (t) {
      std::tm tm{};
      localtime_r(&*t, &tm);
      char buf[40];
      std::strftime(buf, sizeof buf, "Começa em %d/%m às %H:%M", &tm);
      return buf;
    }
  }
  const std::string hora = agora.substr(11, 8);
  if (!ini.empty() && !fim.empty()) {
    if (fim < ini) return "Nunca: o horário de início vem depois do fim";
    if (hora < ini + ":00") return "Hoje às " + ini;
    if (hora > fim + ":00") return "Amanhã às " + ini;
  }
  const long long enviados = s("dia_contagem") == hoje ? n("enviados_hoje", 0) : 0;
  const long long teto = _teto_do_dia(n("limite_diario", 0), n("dias", 1), n("restantes", 0), enviados, inicia,
                                      s("created_at"), hoje, n("aquecimento_dias", 0));
  if (enviados >= teto) return "Amanhã às " + (ini.empty() ? std::string("08:00") : ini) + " (limite do dia atingido)";
  auto ultimo = _ler_hora_local(s("ultimo_envio"));
  auto now = _ler_hora_local(agora);
  if (ultimo && now) {
    const long long falta = n("delay_min", 20) - static_cast<long long>(*now - *ultimo);
    if (falta > 0) {
      const long long ate = std::max(falta, n("delay_max", 45) - static_cast<long long>(*now - *ultimo));
      return ate == falta ? fmt::format("Em cerca de {} s", falta) : fmt::format("Em {} a {} s", falta, ate);
    }
  }
  return "Nos próximos segundos";
}

std::string _hora_br(const std::string& utc) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (std::sscanf(utc.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) != 6) return "";
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  const std::time_t t = timegm(&tm);
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M", &local);
  return buf;
}

json listar(long long project_id) {
  json rows = blasts::list_with_remaining(project_id, k_listagem);
  for (auto& r : rows) {
    r["proxima"] = _proxima_tentativa(r);
    r["criada"] = _hora_br(r.value("created_at", ""));
  }
  return rows;
}

json registros(long long campaign_id) {
  json rows = blasts::logs(campaign_id);
  for (auto& r : rows)
    if (r["sent_at"].is_string()) r["quando"] = _hora_br(r["sent_at"].get<std::string>());
  return rows;
}

}  // namespace campanhas
