#include "whatsapp/sincronizar.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "store/instances.h"
#include "store/messages.h"
#include "whatsapp/evo.h"
#include "whatsapp/inbound.h"
#include "core/json.h"
#include "whatsapp/live.h"

namespace sincronizar {

using nlohmann::json;
using core::member;
using core::text_of;

namespace {

std::atomic<double> g_marco{0};
std::atomic<long long> g_ciclos{0};

// Ids handed to processing since the start: a message that processing leaves unstored (an
// own message to a number that is no lead, say) is never found stored, and must not be
// processed, broadcast and handed to the clone again every cycle. Bounded, oldest out.
class Handed {
 public:
  bool contains(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_set.count(id) > 0;
  }
  void add(const std::string& id) {
    std::lock_guard<std::mutex> lock(m_mu);
    if (!m_set.insert(id).second) return;
    m_order.push_back(id);
    if (m_order.size() > k_max) {
      m_set.erase(m_order.front());
      m_order.pop_front();
    }
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_mu);
    m_set.clear();
    m_order.clear();
  }

 private:
  static constexpr size_t k_max = 50000;
  std::mutex m_mu;
  std::unordered_set<std::string> m_set;
  std::deque<std::string> m_order;
};
Handed& handed() {
  static auto* h = new Handed();
  return *h;
}

std::vector<std::string> instancias() {
  try {
    return instances::linked_names();
  } catch (const std::exception&) {
    return {};
  }
}

std::string id_of(const json& record) { return text_of(member(member(record, "key"), "id")); }
bool from_me(const json& record) {
  const json& f = member(member(record, "key"), "fromMe");
  return f.is_boolean() && f.get<bool>();
}

// Already dealt with: handed to processing since the start, or stored (by a webhook, or a
// cycle before a restart of the page).
bool _ja_temos(const json& record) { return handed().contains(id_of(record)) || armazenada(record); }

// The messages of the instance that arrived since the last cycle, read back past a burst
// until a page reaches messages already dealt with or older than the start mark.
std::vector<json> novas(const std::string& instance) {
  const double marco = g_marco.load();
  return recentes(instance, json::object(), JANELA, [marco](const json& r) {
    return _quando(r) < marco || (!id_of(r).empty() && _ja_temos(r));
  });
}

}  // namespace

std::vector<json> mensagens(const std::string& instance, const json& where, int limit, int offset, std::string* error) {
  const json body = {{"where", where}, {"limit", limit}, {"offset", offset}};
  auto [answer, status] = whatsapp::_evo("POST", "/chat/findMessages/" + whatsapp::_seg(instance), &body);
  if (status != 200) {
    if (error)
      *error = whatsapp::_evo_unreachable(answer, status) ? text_of(member(answer, "error"))
                                                          : "o gateway respondeu HTTP " + std::to_string(status);
    return {};
  }
  const json* list = nullptr;
  if (answer.is_array()) list = &answer;
  else if (const json& r = member(member(answer, "messages"), "records"); r.is_array()) list = &r;
  else if (const json& d = member(member(member(answer, "data"), "messages"), "records"); d.is_array()) list = &d;
  if (!list) return {};
  std::vector<json> out;
  for (const json& r : *list)
    if (r.is_object()) out.push_back(r);
  return out;
}

std::vector<json> recentes(const std::string& instance, const json& where, int limit, const Known& known,
                           std::string* error) {
  std::vector<json> all;
  for (int page = 0; page < k_max_paginas; ++page) {
    std::vector<json> got = mensagens(instance, where, limit, page * limit, page == 0 ? error : nullptr);
    if (got.empty()) break;
    // The page reaches what was dealt with when its oldest message was: a newer one stored
    // meanwhile (a webhook's, say) says nothing of the older ones below it.
    auto oldest = std::min_element(got.begin(), got.end(),
                                   [](const json& a, const json& b) { return _quando(a) < _quando(b); });
    const bool reached_known = known(*oldest);
    for (json& r : got) all.push_back(std::move(r));
    if (reached_known || got.size() < static_cast<size_t>(limit)) break;
  }
  return all;
}

bool armazenada(const json& record) { return db::message_stored(id_of(record), from_me(record)); }

double _quando(const json& record) { return static_cast<double>(whatsapp::message_seconds(record)); }

bool _e_conversa(const json& record) {
  const std::string jid = text_of(member(member(record, "key"), "remoteJid"));
  for (const char* kind : {"@g.us", "@broadcast", "@newsletter"})
    if (jid.find(kind) != std::string::npos) return false;
  return true;
}

int _ciclo() {
  int processed = 0;
  const double marco = g_marco.load();
  for (const std::string& instance : instancias()) {
    std::vector<json> msgs;
    try {
      msgs = novas(instance);
    } catch (const std::exception& e) {
      core::log("[sincronizar] " + instance + ": " + e.what());
      continue;
    }
    if (msgs.empty()) continue;
    std::stable_sort(msgs.begin(), msgs.end(), [](const json& a, const json& b) { return _quando(a) < _quando(b); });
    for (const json& r : msgs) {
      if (_quando(r) < marco) continue;
      const std::string id = id_of(r);
      if (id.empty() || !_e_conversa(r)) continue;
      if (_ja_temos(r)) continue;
      try {
        whatsapp::_process_webhook_message(instance, r);
        handed().add(id);
        ++processed;
      } catch (const std::exception& e) {
        // Left unmarked: the next cycle tries it again.
        core::log("[sincronizar] " + instance + ": " + e.what());
      }
    }
  }
  return processed;
}

void _estado() {
  for (const std::string& instance : instancias()) {
    try {
      auto [answer, status] = whatsapp::_evo("GET", "/instance/connectionState/" + whatsapp::_seg(instance));
      const std::string state = text_of(member(member(answer, "instance"), "state"));
      if (status == 200 && !state.empty())
        whatsapp::_broadcast(instance, {{"type", "connection"}, {"instance", instance}, {"status", state}});
    } catch (const std::exception&) {
      // The next report asks again.
    }
  }
}

void marcar_inicio(double segundos) {
  g_marco = segundos;
  g_ciclos = 0;
  handed().clear();
}

void rodada() {
  try {
    _ciclo();
    if (++g_ciclos % k_ciclos_por_estado == 0) _estado();
  } catch (const std::exception& e) {
    core::log(std::string("[sincronizar] ") + e.what());
  }
}

}  // namespace sincronizar
