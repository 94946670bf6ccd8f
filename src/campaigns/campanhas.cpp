#include "campaigns/campanhas.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/log.h"
#include "core/service.h"
#include "core/work_queue.h"
#include "core/text.h"
#include "store/campaigns.h"
#include "tools/disparo.h"
#include "whatsapp/channel.h"

namespace campanhas {
namespace {

using nlohmann::json;
using Clock = core::Clock;

constexpr const char* k_sem_conta_motor = "Este numero nao tem conta no WhatsApp.";
constexpr const char* k_sem_conta_blast = "Este número não tem conta no WhatsApp.";
constexpr size_t k_erro_canal = 400;
constexpr size_t k_erro_excecao = 250;
// Instances served side by side at most; more wait for a free lane.
constexpr size_t k_max_lanes = 8;

// ------------------------------------------------------------------ local time

struct Agora {
  std::time_t t = 0;
  std::string iso;   // YYYY-MM-DDTHH:MM:SS
  std::string hoje;  // YYYY-MM-DD
  int segundos = 0;  // since midnight
};

Agora agora() {
  Agora a;
  a.t = Clock::to_time_t(core::now());
  std::tm tm{};
  localtime_r(&a.t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  a.iso = buf;
  a.hoje = a.iso.substr(0, 10);
  a.segundos = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return a;
}

std::mt19937_64& rng() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

// Minutes since midnight of "HH:MM" (hour 0-23, minute 0-59, one or two digits each).
std::optional<int> ler_hhmm(const std::string& s) {
  int h = 0, m = 0, used = 0;
  if (std::sscanf(s.c_str(), "%2d:%2d%n", &h, &m, &used) != 2 || used != static_cast<int>(s.size())) return {};
  if (!std::isdigit(static_cast<unsigned char>(s[0])) || h < 0 || h > 23 || m < 0 || m > 59) return {};
  return h * 60 + m;
}

// Days since 1970-01-01 of "YYYY-MM-DD…" (the date part of a time), or none.
std::optional<long long> dia_civil(const std::string& s) {
  int y = 0, mo = 0, d = 0, used = 0;
  if (s.size() < 10 || std::sscanf(s.substr(0, 10).c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10)
    return {};
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return {};
  if (s.size() > 10 && s[10] != 'T' && s[10] != ' ') return {};
  // Howard Hinnant's days_from_civil.
  y -= mo <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The date a campaign's days are counted from.
std::string inicio_da_campanha(const std::string& inicia_em, const std::string& created_at) {
  return core::trim(inicia_em).empty() ? created_at : inicia_em;
}

std::string texto_do_erro(const json& r) {
  std::string out;
  for (const char* k : {"error", "detail"}) {
    auto it = r.find(k);
    if (it == r.end() || it->is_null()) continue;
    std::string v = it->is_string() ? it->get<std::string>() : it->dump();
    if (v.empty()) continue;
    if (!out.empty()) out += " ";
    out += v;
  }
  return core::utf8_truncate(out, k_erro_canal);
}

// ------------------------------------------------------------------ sending

// One send at a time per instance, whoever sends (engine lanes, blasts).
std::mutex g_instancias_mu;
std::map<std::string, std::shared_ptr<std::mutex>> g_instancias;

std::shared_ptr<std::mutex> trava_da_instancia(const std::string& instance) {
  std::lock_guard<std::mutex> l(g_instancias_mu);
  auto& m = g_instancias[instance];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// The text with the placeholders of the recipient filled (the lead of the campaign's
// company with the number, else the number itself).
std::string preencher(const std::string& text, const std::string& phone, long long company_id) {
  if (text.find("{{") == std::string::npos) return text;
  std::string stored = phone;
  try {
    if (auto p = blasts::lead_phone(phone, company_id)) stored = *p;
  } catch (const std::exception&) {
  }
  json record = disparo::_registro(stored);
  if (stored != phone) record["phone"] = stored;
  return disparo::_renderizar(text, record);
}

struct Tentativa {
  bool enviado = false;
  bool entregue_ao_canal = false;  // a send was handed to the channel layer
  std::string erro;
};

// Resolves and sends one row of the campaign. Never throws.
Tentativa enviar(const blasts::Campaign& c, const std::string& phone, const char* sem_conta, bool so_texto,
                 size_t corte_excecao) {
  Tentativa t;
  try {
    auto trava = trava_da_instancia(c.instance);
    std::lock_guard<std::mutex> l(*trava);
    auto jid = whatsapp::resolver_numero(c.instance, phone);
    if (!jid) {
      t.erro = sem_conta;
      return t;
    }
    const std::string mensagem = preencher(c.message, phone, c.company_id);
    json r;
    const bool com_midia =
        !so_texto && tipo_midia(c.media_tipo) && (!c.media_url.empty() || !c.media_arquivo.empty());
    t.entregue_ao_canal = true;
    if (com_midia) {
      const std::string midia = !c.media_url.empty() ? c.media_url : pasta_midia() + "/" + c.media_arquivo;
      const std::string legenda = !c.legenda.empty() ? preencher(c.legenda, phone, c.company_id) : mensagem;
      r = whatsapp::enviar_midia(c.instance, *jid, midia, c.media_tipo, legenda, c.project_id);
    } else {
      r = whatsapp::enviar_texto(c.instance, *jid, mensagem, c.project_id);
    }
    if (r.is_object() && r.contains("error")) t.erro = texto_do_erro(r);
    else t.enviado = true;
  } catch (const std::exception& e) {
    t.enviado = false;
    t.erro = corte_excecao ? core::utf8_truncate(e.what(), corte_excecao) : std::string(e.what());
  }
  return t;
}

std::string motivo_da_pausa(const std::string& erro) {
  return "Pausada sozinha depois de " + std::to_string(blasts::k_max_failures_in_row) +
         " falhas seguidas. Último motivo: " + erro;
}

// One campaign's turn in a step; answers 1 when a message was handed to the channel.
int servir(blasts::Campaign c, const Agora& a) {
  if (c.dia_contagem != a.hoje) {
    blasts::reset_day(c.id, a.hoje);
    c.enviados_hoje = 0;
  }
  if (!_dentro_do_horario(c.hora_inicio, c.hora_fim, a.segundos)) return 0;
  if (!_esperou_intervalo(c.ultimo_envio, _sorteio(c.delay_min, c.delay_max), a.t)) return 0;
  // Every row is attempted once and counted then, so the counters tell how many wait
  // without reading the rows; counters that say none are checked against the rows.
  long long pendentes = std::max(0LL, c.total - c.sent - c.failed);
  if (pendentes == 0) pendentes = blasts::pending_count(c.id);
  const std::string utc = core::utc_sql_now();
  if (pendentes == 0) {
    blasts::mark_done(c.id, utc);
    return 0;
  }
  if (c.enviados_hoje >= _teto_do_dia(c.limite_diario, c.dias, pendentes, c.enviados_hoje, c.inicia_em,
                                      c.created_at, a.hoje, c.aquecimento_dias))
    return 0;
  blasts::OptOut opt{c.company_id, k_opt_out};
  auto row = blasts::claim_next(c.id, blasts::Pace::engine, utc, a.iso, opt);
  if (!row) {
    blasts::mark_done(c.id, utc);  // the counters promised rows the queue no longer has
    return 0;
  }
  Tentativa t = enviar(c, row->phone, k_sem_conta_motor, false, k_erro_excecao);
  const bool pausada = blasts::record_outcome(*row, t.enviado ? blasts::Outcome::sent : blasts::Outcome::failed,
                                              t.erro, core::utc_sql_now(), motivo_da_pausa(t.erro));
  if (pausada) core::log("[campanhas] campanha " + std::to_string(c.id) + " pausada: " + motivo_da_pausa(t.erro));
  return t.entregue_ao_canal ? 1 : 0;
}

int servir_instancia(const std::vector<blasts::Campaign>& campanhas, const Agora& a) {
  int n = 0;
  for (const auto& c : campanhas) {
    try {
      n += servir(c, a);
    } catch (const std::exception& e) {
      core::log(std::string("[campanhas] ") + e.what());
    }
  }
  return n;
}

// ------------------------------------------------------------------ lanes

// The instances served side by side, one turn at a time each. An instance whose previous
// turn is still under way is left out of a step that does not wait for it.
struct Batch {
  std::mutex mu;
  std::condition_variable cv;
  int left = 0;
  int sent = 0;
  void finish(int n) {
    std::lock_guard<std::mutex> l(mu);
    sent += n;
    if (--left == 0) cv.notify_all();
  }
};

std::mutex g_busy_mu;
std::set<std::string> g_busy;

core::WorkQueue& lanes() {
  // Never destroyed: a turn may still be under way when the program ends.
  static auto* q = new core::WorkQueue("campanhas", k_max_lanes, 100000);
  return *q;
}

std::shared_ptr<Batch> iniciar_passo() {
  const Agora a = agora();
  std::map<std::string, std::vector<blasts::Campaign>> grupos;
  for (auto& c : blasts::running_due(a.iso)) grupos[c.instance].push_back(std::move(c));
  auto batch = std::make_shared<Batch>();
  for (auto& [instance, list] : grupos) {
    {
      std::lock_guard<std::mutex> l(g_busy_mu);
      if (!g_busy.insert(instance).second) continue;
    }
    {
      std::lock_guard<std::mutex> l(batch->mu);
      ++batch->left;
    }
    auto release = [instance] {
      std::lock_guard<std::mutex> l(g_busy_mu);
      g_busy.erase(instance);
    };
    const bool posted = lanes().post(instance, [batch, release, list = std::move(list), a] {
      int n = 0;
      try {
        n = servir_instancia(list, a);
      } catch (...) {
        release();
        batch->finish(0);
        throw;
      }
      release();
      batch->finish(n);
    });
    if (!posted) {
      release();
      batch->finish(0);
    }
  }
  return batch;
}

// ------------------------------------------------------------------ blasts

void _run_blast(long long cid, long long delay_min, long long delay_max) {
  auto c = blasts::find(cid);
  if (!c) return;
  std::uniform_real_distribution<double> pausas(static_cast<double>(delay_min),
                                                static_cast<double>(std::max(delay_min, delay_max)));
  for (;;) {
    if (core::stopping() || blasts::status_of(cid) != "running") return;  // the user's status stays
    blasts::OptOut opt{c->company_id, k_opt_out};
    auto row = blasts::claim_next(cid, blasts::Pace::blast, core::utc_sql_now(), "", opt);
    if (!row) break;
    Tentativa t = enviar(*c, row->phone, k_sem_conta_blast, true, 0);
    if (blasts::record_outcome(*row, t.enviado ? blasts::Outcome::sent : blasts::Outcome::failed, t.erro,
                               core::utc_sql_now(), motivo_da_pausa(t.erro)))
      return;
    if (blasts::pending_count(cid) == 0) break;
    if (core::wait_or_stop(pausas(rng()) / core::timer_scale())) return;
  }
  blasts::mark_done(cid, core::utc_sql_now());
}

}  // namespace

bool tipo_midia(const std::string& kind) {
  return kind == "audio" || kind == "image" || kind == "video" || kind == "document";
}

void migrar() {
  blasts::prepare_schema();
  try {
    if (long long n = blasts::fail_interrupted(k_interrompido))
      core::log("[campanhas] " + std::to_string(n) + " envio(s) interrompido(s) marcado(s) como falha");
  } catch (const std::exception& e) {
    core::log(std::string("[campanhas] envios interrompidos não verificados: ") + e.what());
  }
}

std::string pasta_midia() {
  const std::string dir = whatsapp::_pasta_midia();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

int passo() {
  auto batch = iniciar_passo();
  std::unique_lock<std::mutex> l(batch->mu);
  batch->cv.wait(l, [&] { return batch->left == 0; });
  return batch->sent;
}

void rodada() {
  try {
    iniciar_passo();
  } catch (const std::exception& e) {
    core::log(std::string("[campanhas] ") + e.what());
  }
}

void iniciar_motor(double period_s) { core::run_service({"campanhas", period_s, period_s, rodada}); }

bool mudar_status(long long campaign_id, const std::string& status) {
  if (status != "running" && status != "paused" && status != "canceled") return false;
  return blasts::set_status(campaign_id, status);
}

json resumo(long long campaign_id) { return blasts::summary(campaign_id); }

void iniciar_blast(long long campaign_id, long long delay_min, long long delay_max) {
  core::spawn("disparo", [=] { _run_blast(campaign_id, delay_min, delay_max); });
}

// ------------------------------------------------------------------ parts

bool _dentro_do_horario(const std::string& hora_inicio, const std::string& hora_fim, int seconds_of_day) {
  const std::string ini = core::trim(hora_inicio).empty() ? "08:00" : core::trim(hora_inicio);
  const std::string fim = core::trim(hora_fim).empty() ? "18:00" : core::trim(hora_fim);
  auto a = ler_hhmm(ini), b = ler_hhmm(fim);
  if (!a || !b) return true;
  return *a * 60 <= seconds_of_day && seconds_of_day <= *b * 60;
}

long long _dias_restantes(long long dias, const std::string& inicia_em, const std::string& created_at,
                          const std::string& today) {
  const long long d = std::max(1LL, dias);
  auto inicio = dia_civil(inicio_da_campanha(inicia_em, created_at));
  auto hoje = dia_civil(today);
  if (!inicio || !hoje) return d;
  const long long passados = std::max(0LL, *hoje - *inicio);
  return std::max(1LL, d - passados);
}

long long _teto_aquecimento(long long teto, long long dias_aquecimento, long long dia) {
  if (dias_aquecimento <= 0 || teto <= k_aquecimento_inicial || dia >= dias_aquecimento) return teto;
  const long long limite = k_aquecimento_inicial + (teto - k_aquecimento_inicial) * std::max(0LL, dia) / dias_aquecimento;
  return std::min(teto, limite);
}

long long _teto_do_dia(long long limite_diario, long long dias, long long pendentes, long long enviados_hoje,
                       const std::string& inicia_em, const std::string& created_at, const std::string& today,
                       long long aquecimento_dias) {
  long long teto = 0;
  if (limite_diario != 0) {
    teto = limite_diario;
  } else {
    const long long s = pendentes + enviados_hoje;
    const long long restantes = _dias_restantes(dias, inicia_em, created_at, today);
    teto = std::max(1LL, (s + restantes - 1) / restantes);
  }
  if (aquecimento_dias > 0) {
    auto inicio = dia_civil(inicio_da_campanha(inicia_em, created_at));
    auto hoje = dia_civil(today);
    if (inicio && hoje) teto = _teto_aquecimento(teto, aquecimento_dias, *hoje - *inicio);
  }
  return teto;
}

long long _sorteio(std::optional<long long> delay_min, std::optional<long long> delay_max) {
  const long long lo = delay_min.value_or(20);
  const long long hi = std::max(lo, delay_max.value_or(45));
  return std::uniform_int_distribution<long long>(lo, hi)(rng());
}

std::optional<std::time_t> _ler_hora_local(const std::string& iso) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char sep = 0;
  const int n = std::sscanf(iso.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &y, &mo, &d, &sep, &h, &mi, &s);
  if (n < 6 || (sep != 'T' && sep != ' ')) return {};
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return {};
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = n == 7 ? s : 0;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return {};
  return t;
}

bool _esperou_intervalo(const std::string& ultimo_envio, long long espera, std::time_t agora) {
  auto ultimo = _ler_hora_local(ultimo_envio);
  if (!ultimo) return true;
  return static_cast<double>(agora - *ultimo) >= static_cast<double>(espera) / core::timer_scale();
}

}  // namespace campanhas
