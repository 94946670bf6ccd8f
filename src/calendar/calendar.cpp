/*
 * Keeps calendar events locally and mirrors them to the user's Google calendar when one is
 * connected. The local row comes first: create, change and delete write the store, then call
 * Google, and a failure there is only reported in the outcome's `google` word. Calls on a stored
 * connection go through on_connection, which finds the user's token, renews it and retries.
 * Connecting takes two steps, begin_connect and finish_connect, joined by an entry in the
 * in-memory pending map under its mutex. Times are stored as ISO text and compared as instants
 * through parse_when and instant_of, with text that has no offset read in the calendar's zone.
 */
#include "calendar/calendar.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/access.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/env.h"
#include "core/http.h"
#include "core/log.h"
#include "core/text.h"
#include "store/calendar.h"

namespace calendar {

using nlohmann::json;

namespace {

constexpr const char* k_default_color = "#7c3aed";
constexpr const char* k_import_color = "#0ea5e9";
// Event times without an offset are read in this zone, and Google is told the same one. The fixed
// three-hour fallbacks below belong to it and must change with it.
constexpr const char* k_zone = "America/Sao_Paulo";
constexpr const char* k_scope = "https://www.googleapis.com/auth/calendar";

constexpr const char* k_bad_start = "Data de início inválida.";
constexpr const char* k_bad_end = "Data de término inválida.";
constexpr const char* k_end_before = "O término não pode ser antes do início.";
constexpr const char* k_bad_link = "Link da reunião inválido.";
constexpr const char* k_lead_missing = "Lead não encontrado.";
constexpr const char* k_connect_failed = "Não foi possível conectar ao Google Agenda. Tente novamente.";
constexpr const char* k_connect_invalid = "Pedido de conexão inválido ou expirado. Tente novamente.";

// The text limits count bytes, not characters: an accented letter takes two in UTF-8.
constexpr size_t k_max_title = 500;
constexpr size_t k_max_location = 500;
constexpr size_t k_max_description = 20000;
constexpr size_t k_max_link = 2000;
constexpr size_t k_max_attendees = 100;
constexpr size_t k_max_email = 254;

// Google is asked with short time-outs: a request waits on it, and a worker of the
// frame with it.
constexpr long k_connect_timeout_ms = 3000;
constexpr long k_timeout_ms = 6000;
constexpr size_t k_max_answer_bytes = 4 * 1024 * 1024;

// ------------------------------------------------------------------ small parsing

bool digits(const std::string& s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// `m` must be 1 to 12, because it indexes the table; parse_when tests the month first in the same
// condition. The century rule makes 2000 a leap year and 1900 not.
int days_in_month(int y, int m) {
  static const int k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return k_days[m - 1];
}

// A missing key, a null and a value of another type all read as empty text, so callers need just
// one test for "not there".
std::string str_of(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts the CSS hex forms with 3, 4, 6 or 8 digits: "#fff" and "#7c3aed" pass, "#12345" does
// not.
bool valid_color(const std::string& c) {
  if (c.size() < 2 || c[0] != '#') return false;
  const size_t n = c.size() - 1;
  if (n != 3 && n != 4 && n != 6 && n != 8) return false;
  for (size_t i = 1; i < c.size(); ++i)
    if (!std::isxdigit(static_cast<unsigned char>(c[i]))) return false;
  return true;
}

// The loop variable is unsigned on purpose: as signed char, the bytes of accented letters would be
// negative and count as control characters.
bool has_blank_or_control(const std::string& s) {
  for (unsigned char ch : s)
    if (ch <= 0x20 || ch == 0x7f) return true;
  return false;
}

bool valid_email(const std::string& e) {
  if (e.empty() || e.size() > k_max_email || has_blank_or_control(e) || !core::is_valid_utf8(e)) return false;
  const auto at = e.find('@');
  if (at == std::string::npos || at == 0 || e.find('@', at + 1) != std::string::npos) return false;
  const std::string domain = e.substr(at + 1);
  return !domain.empty() && domain.find('.') != std::string::npos && domain.front() != '.' && domain.back() != '.';
}

// Only the scheme is compared in lower case. Lowering ASCII letters keeps the length, so `rest` is
// also a valid index into the link as written. An empty link fails here; callers that accept one
// test for it first.
bool valid_link(const std::string& link) {
  if (link.size() > k_max_link || has_blank_or_control(link) || !core::is_valid_utf8(link)) return false;
  const std::string lower = core::ascii_lower(link);
  size_t rest = 0;
  if (core::starts_with(lower, "https://")) rest = 8;
  else if (core::starts_with(lower, "http://")) rest = 7;
  else return false;
  // A host must follow the scheme.
  return rest < link.size() && link[rest] != '/' && link[rest] != '?' && link[rest] != '#';
}

// Gives UTC with a "Z", a form that parse_when reads back, so a stored token expiry survives the
// round trip: 0 becomes "1970-01-01T00:00:00Z".
std::string unix_to_iso(long long t) {
  const auto tp = date::sys_seconds{std::chrono::seconds{t}};
  return date::format("%Y-%m-%dT%H:%M:%SZ", tp);
}

std::optional<long long> iso_to_unix(const std::string& text) {
  auto w = parse_when(text);
  if (!w) return std::nullopt;
  return instant_of(*w);
}

// ------------------------------------------------------------------ Google calls

struct Client {
  std::string id, secret;
  // Half a configuration counts as none, since the token calls send both values.
  bool configured() const { return !id.empty() && !secret.empty(); }
};
Client client() { return {core::env("GOOGLE_CLIENT_ID"), core::env("GOOGLE_CLIENT_SECRET")}; }

std::string auth_url() {
  return core::http::base_url("GOOGLE_AUTH_URL", "https://accounts.google.com/o/oauth2/v2/auth");
}
std::string token_url() { return core::http::base_url("GOOGLE_TOKEN_URL", "https://oauth2.googleapis.com/token"); }
std::string api_url() { return core::http::base_url("GOOGLE_API_URL", "https://www.googleapis.com"); }

// Names and values are escaped one by one, so an "&" or "=" inside a token or address cannot start
// a new field. The result serves both as a form body and as a query string.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += core::http::escape(k) + "=" + core::http::escape(v);
  }
  return out;
}

// The one place that builds a request to Google, so the time-outs and the answer limit hold for
// token calls and calendar calls alike. An empty content type or bearer leaves its header out.
core::http::Response google_send(const std::string& method, const std::string& url, const std::string& body,
                                 const std::string& content_type, const std::string& bearer) {
  core::http::Request r;
  r.method = method;
  r.url = url;
  r.body = body;
  r.connect_timeout_ms = k_connect_timeout_ms;
  r.timeout_ms = k_timeout_ms;
  r.max_body_bytes = k_max_answer_bytes;
  r.headers.emplace_back("Accept", "application/json");
  if (!content_type.empty()) r.headers.emplace_back("Content-Type", content_type);
  if (!bearer.empty()) r.headers.emplace_back("Authorization", "Bearer " + bearer);
  return core::http::send(r);
}

// The answer's JSON object; a discarded (non-object) value when it is anything else.
json answer_object(const core::http::Response& r) {
  // The false argument makes the parser answer a discarded value instead of throwing on bad JSON.
  // Callers must test is_discarded() before they read fields.
  json j = json::parse(r.body, nullptr, false);
  return j.is_object() ? j : json(json::value_t::discarded);
}

// Why a call failed, for the log and the import's answer; never the request or a token.
std::string failure_text(const core::http::Response& r) {
  if (!r.error.empty()) return "sem resposta do Google";
  return fmt::format("HTTP {}", r.status);
}

// A token answer of Google: the fields this program uses.
struct Tokens {
  std::string access_token;
  std::string refresh_token;  // empty when none came
  std::optional<std::string> expiry;
};
// An access token is required; a refresh token is optional here, and finish_connect demands it
// separately. No `expires_in` leaves the expiry unset, which expired() takes as still good.
std::optional<Tokens> read_tokens(const core::http::Response& r) {
  if (!r.ok()) return std::nullopt;
  const json j = answer_object(r);
  if (j.is_discarded()) return std::nullopt;
  Tokens t;
  t.access_token = str_of(j, "access_token");
  t.refresh_token = str_of(j, "refresh_token");
  if (t.access_token.empty()) return std::nullopt;
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
    // The range is tested as a double before the conversion to an integer, so a huge number cannot
    // overflow it or the sum with the current time. A wrong type or range refuses the whole answer
    // instead of storing a doubtful expiry.
    if (!it->is_number() || it->get<double>() < 0 || it->get<double>() > 1e9) return std::nullopt;
    t.expiry = unix_to_iso(core::unix_now() + it->get<long long>());
  }
  return t;
}

// Outcome of a call made on a user's connection.
struct Call {
  bool connected = false;      // the user had a token row
  core::http::Response answer;
};

// Renews the user's access token and writes it back; false when Google refused (a
// dead grant also drops the row, so the page asks to connect again).
bool renew(crm_db::GoogleToken& t) {
  const Client c = client();
  const auto r = google_send("POST", token_url(),
                             form_encode({{"grant_type", "refresh_token"},
                                          {"refresh_token", t.refresh_token},
                                          {"client_id", c.id},
                                          {"client_secret", c.secret}}),
                             "application/x-www-form-urlencoded", "");
  auto tokens = read_tokens(r);
  if (!tokens) {
    // Only "invalid_grant" means the stored grant is dead. A time-out or a server error keeps the
    // row, so a short outage does not make the user connect again.
    const json j = answer_object(r);
    if (!j.is_discarded() && str_of(j, "error") == "invalid_grant") {
      crm_db::delete_google_token(t.user_id);
      core::log(fmt::format("[calendar] acesso ao Google revogado para o usuário {}: conexão removida", t.user_id));
    } else {
      core::log(fmt::format("[calendar] renovação do acesso ao Google falhou ({})", failure_text(r)));
    }
    return false;
  }
  crm_db::update_google_access(t.user_id, tokens->access_token, tokens->expiry, tokens->refresh_token);
  // The caller's copy is updated along with the store, because on_connection reads the access
  // token from it for the call that follows.
  t.access_token = tokens->access_token;
  t.token_expiry = tokens->expiry;
  // A renewal answer often carries no new refresh token; the old one then stays in use and must
  // not be overwritten with empty text.
  if (!tokens->refresh_token.empty()) t.refresh_token = tokens->refresh_token;
  return true;
}

// No token counts as expired, and so does an expiry that cannot be read, since both call for a
// renewal. An unset expiry counts as good, and a 401 in on_connection then triggers the renewal.
// With an expiry at 1000, the token is used until 939 and renewed from 940.
bool expired(const crm_db::GoogleToken& t) {
  if (t.access_token.empty()) return true;
  if (!t.token_expiry) return false;
  const auto at = iso_to_unix(*t.token_expiry);
  // A minute of margin: the token must still be good when Google reads it.
  return !at || *at <= core::unix_now() + 60;
}

// Sends a Calendar API call on the user's connection (`_gcal_service`): renews first when
// the stored expiry has passed, and once more on a 401, retrying the call.
Call on_connection(long long user_id, const std::string& method, const std::string& path, const std::string& body) {
  Call out;
  auto t = crm_db::find_google_token(user_id);
  // Without a token row nothing is sent and `connected` stays false; callers take that as "no
  // Google here", not as a failure.
  if (!t) return out;
  out.connected = true;
  // No calendar request has been sent when this renewal fails. The 401 is set by hand so that
  // callers see an ordinary failed answer.
  if (expired(*t) && !renew(*t)) {
    out.answer.status = 401;
    return out;
  }
  const std::string url = api_url() + path;
  const std::string type = body.empty() ? "" : "application/json";
  out.answer = google_send(method, url, body, type, t->access_token);
  // One retry at most: a second 401 is handed back as it is, so a token Google keeps refusing
  // cannot loop. If the renewal fails, the first 401 stays as the answer.
  if (out.answer.status == 401 && renew(*t)) out.answer = google_send(method, url, body, type, t->access_token);
  return out;
}

json google_body(const crm_db::CalendarEvent& e) {
  json b = {{"summary", e.title}, {"description", e.description}, {"location", e.location}};
  if (e.all_day) {
    // The first 10 characters are the date, whether or not a time follows, and ISO dates compare
    // correctly as text. An event on 2025-03-10 alone is sent with end 2025-03-11; one stored with
    // end 2025-03-12 is sent unchanged, as that end is already exclusive.
    const std::string start = e.start_time.substr(0, 10);
    std::string end = e.end_time.substr(0, 10);
    // Google's all-day end is the day after the last one.
    if (end <= start) end = next_day(start);
    b["start"] = {{"date", start}};
    b["end"] = {{"date", end}};
  } else {
    // The zone gives a meaning to times stored without an offset; full_date_time adds the seconds
    // that the stored text may lack.
    b["start"] = {{"dateTime", full_date_time(e.start_time)}, {"timeZone", k_zone}};
    b["end"] = {{"dateTime", full_date_time(e.end_time)}, {"timeZone", k_zone}};
  }
  // The column holds a JSON list as text. Text that cannot be read, or an empty list, leaves the
  // field out of the body.
  const json people = json::parse(e.attendees, nullptr, false);
  if (people.is_array() && !people.empty()) {
    json list = json::array();
    for (const auto& p : people)
      if (p.is_string()) list.push_back({{"email", p}});
    b["attendees"] = list;
  }
  return b;
}

std::string events_path(const std::string& google_id = "") {
  std::string p = "/calendar/v3/calendars/primary/events";
  if (!google_id.empty()) p += "/" + core::http::escape(google_id);
  return p;
}

std::string sync_word(bool ok) { return ok ? "ok" : "falhou"; }

void log_failure(const char* what, long long event_id, const core::http::Response& r) {
  core::log(fmt::format("[calendar] Google falhou ao {} o evento {} ({})", what, event_id, failure_text(r)));
}

// ------------------------------------------------------------------ event input

// The viewer's company as the rows carry it (1 when the session names none).
long long company_of(const Viewer& v) { return v.company_id.value_or(1); }

Outcome bad(const std::string& error) {
  Outcome o;
  o.status = 400;
  o.error = error;
  return o;
}

// A lead outside any project is refused. project_access also fills in the project, which is not
// needed here.
bool may_open_lead(const Viewer& v, const crm_db::LeadRef& lead) {
  json project;
  return lead.project_id && crm_app::project_access(v, *lead.project_id, project);
}

// Lays the body's fields over `e` (absent ones keep their value) and checks the result;
// answers the 400 error or an empty text.
std::string apply_fields(const Viewer& v, const json& body, crm_db::CalendarEvent& e, bool creating) {
  // On change, a null or blank title keeps the stored one. On create there is none to keep, so the
  // test after this block refuses it. Earlier fields may already be written into `e` when a later
  // one fails, so callers must drop `e` on an error.
  if (auto it = body.find("title"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return "Título obrigatório";
    const std::string t = core::trim(it->get<std::string>());
    if (!t.empty()) e.title = t;
  }
  if (core::trim(e.title).empty()) return "Título obrigatório";
  if (e.title.size() > k_max_title || !core::is_valid_utf8(e.title)) return "Título muito longo.";

  // Free texts: null empties them; anything but text, or text past its size, is refused.
  const auto text_field = [&](const char* key, std::string& into, size_t max) -> bool {
    // Absent and null differ: an absent key keeps the stored text, null clears it. The target is
    // written only after the type, size and encoding tests.
    auto it = body.find(key);
    if (it == body.end()) return true;
    if (it->is_null()) {
      into.clear();
      return true;
    }
    if (!it->is_string()) return false;
    const auto& t = it->get_ref<const std::string&>();
    if (t.size() > max || !core::is_valid_utf8(t)) return false;
    into = t;
    return true;
  };
  if (!text_field("description", e.description, k_max_description)) return "Descrição inválida ou longa demais.";
  if (!text_field("location", e.location, k_max_location)) return "Local inválido ou longo demais.";

  // Dates: start required; end defaults to start on create.
  if (auto it = body.find("start"); it != body.end()) {
    // Unlike most other fields, a null start is refused. When the key is absent on create, the
    // empty text fails in parse_when below and gives the same error.
    if (!it->is_string()) return k_bad_start;
    e.start_time = it->get<std::string>();
  } else if (creating) {
    e.start_time.clear();
  }
  bool end_given = false;
  // A null or empty end counts as not given: on create the start is copied, on change the stored
  // end stays.
  if (auto it = body.find("end"); it != body.end() && !it->is_null() &&
                                  !(it->is_string() && it->get_ref<const std::string&>().empty())) {
    if (!it->is_string()) return k_bad_end;
    e.end_time = it->get<std::string>();
    end_given = true;
  }
  if (creating && !end_given) e.end_time = e.start_time;
  // Both dates are parsed after merging, so a change that sends only a start later than the stored
  // end is refused too.
  const auto start = parse_when(e.start_time);
  if (!start) return k_bad_start;
  const auto end = parse_when(e.end_time);
  if (!end) return k_bad_end;
  // Instants are compared, not texts: a start of "2025-03-10T10:00-03:00" is 13:00 UTC, so an end
  // of "2025-03-10T12:30Z" is refused although it reads later. An equal start and end is allowed.
  if (instant_of(*end) < instant_of(*start)) return k_end_before;

  if (auto it = body.find("allDay"); it != body.end() && !it->is_null()) {
    // Numbers are accepted besides booleans, with zero as false; null leaves the value alone.
    if (it->is_boolean()) e.all_day = it->get<bool>();
    else if (it->is_number()) e.all_day = it->get<double>() != 0;
    else return "Valor de dia inteiro inválido.";
  }

  if (auto it = body.find("color"); it != body.end() && !it->is_null() &&
                                    !(it->is_string() && it->get_ref<const std::string&>().empty())) {
    if (!it->is_string() || !valid_color(it->get<std::string>())) return "Cor inválida.";
    e.color = it->get<std::string>();
  } else if (creating) {
    e.color = k_default_color;
  }

  if (auto it = body.find("attendees"); it != body.end()) {
    // The list is rebuilt from the trimmed, checked addresses and replaces the stored one as a
    // whole. One bad address refuses the request, and null or an empty list removes the guests.
    json list = json::array();
    if (!it->is_null()) {
      if (!it->is_array()) return "Convidados inválidos: envie uma lista de e-mails.";
      if (it->size() > k_max_attendees) return fmt::format("No máximo {} convidados.", k_max_attendees);
      for (const auto& a : *it) {
        if (!a.is_string()) return "Convidados inválidos: envie uma lista de e-mails.";
        const std::string mail = core::trim(a.get<std::string>());
        if (!valid_email(mail)) return "E-mail de convidado inválido.";
        list.push_back(mail);
      }
    }
    e.attendees = list.dump();
  }

  if (auto it = body.find("meeting_link"); it != body.end()) {
    if (it->is_null()) {
      e.meeting_link.clear();
    } else {
      if (!it->is_string()) return k_bad_link;
      const std::string link = core::trim(it->get<std::string>());
      // Empty text is let through on purpose: it clears the link, as null does.
      if (!link.empty() && !valid_link(link)) return k_bad_link;
      e.meeting_link = link;
    }
  }

  if (auto it = body.find("lead_id"); it != body.end()) {
    long long id = 0;
    if (it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) {
      e.lead_id.reset();
    } else {
      // The id may come as an integer or as text, and text that is not a number is refused.
      if (it->is_number_integer()) id = it->get<long long>();
      else if (!it->is_string() || !core::parse_long(it->get<std::string>(), id)) return k_lead_missing;
      auto lead = id > 0 ? crm_db::find_lead_ref(id) : std::nullopt;
      // A lead that does not exist and one the viewer may not open get the same answer, so the
      // reply does not tell them apart.
      if (!lead || !may_open_lead(v, *lead)) return k_lead_missing;
      e.lead_id = id;
    }
  }
  return "";
}

// locate_zone throws when the zone cannot be found. Callers must test for null and then count with
// three hours behind UTC.
const date::time_zone* zone() {
  try {
    return date::locate_zone(k_zone);
  } catch (const std::exception&) {
    return nullptr;  // no zone database: a fixed -03:00 stands in
  }
}

// "YYYY-MM-DDTHH:MM" now, in the calendar's zone.
std::string local_now() {
  // "Today" is taken from this text, so it must be the calendar's day and not the UTC one: in the
  // fallback, 02:30 UTC on the 11th gives 23:30 on the 10th.
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(core::now());
  if (const auto* z = zone()) return date::format("%Y-%m-%dT%H:%M", date::make_zoned(z, now).get_local_time());
  return date::format("%Y-%m-%dT%H:%M", now - std::chrono::hours(3));
}

// Whether the event is not over yet at `now` (Unix seconds).
bool upcoming(const crm_db::CalendarEvent& e, long long now) {
  const auto start = parse_when(e.start_time);
  const auto end = parse_when(e.end_time);
  if (!start || !end) return false;
  // For an all-day event on 2025-03-10 whose end is the same date, the end instant is that day's
  // midnight, and the event would be over before it began; the start plus 86400 seconds covers the
  // day. An event that ends exactly at `now` is over.
  long long until = instant_of(*end);
  // An all-day event's end is the day after its last one, or its own day when not later.
  if (e.all_day && e.end_time.substr(0, 10) <= e.start_time.substr(0, 10)) until = instant_of(*start) + 86400;
  return until > now;
}

}  // namespace

// ------------------------------------------------------------------ dates

std::optional<When> parse_when(const std::string& s) {
  // Accepts "YYYY-MM-DD" alone, or with "THH:MM", optional ":SS", and then nothing, "Z" or
  // "+HH:MM"/"-HH:MM". The longest form, "2025-03-10T09:30:00-03:00", has 25 characters. Text left
  // over at the end refuses the whole value, fractions of a second included.
  When w;
  // The lower bound also makes the direct reads of s[4] and s[7] below valid.
  if (s.size() < 10 || s.size() > 25) return std::nullopt;
  if (!digits(s, 0, 4, w.year) || s[4] != '-' || !digits(s, 5, 2, w.month) || s[7] != '-' ||
      !digits(s, 8, 2, w.day))
    return std::nullopt;
  if (w.year < 1900 || w.month < 1 || w.month > 12 || w.day < 1 || w.day > days_in_month(w.year, w.month))
    return std::nullopt;
  if (s.size() == 10) return w;
  if (s[10] != 'T' || !digits(s, 11, 2, w.hour) || s.size() < 16 || s[13] != ':' || !digits(s, 14, 2, w.minute))
    return std::nullopt;
  // `at` is the position after the part read so far: 16 after the minutes, 19 once seconds were
  // read. What follows must be exactly a zone mark that reaches the end of the text.
  size_t at = 16;
  if (at < s.size() && s[at] == ':') {
    if (!digits(s, at + 1, 2, w.second)) return std::nullopt;
    at += 3;
  }
  if (w.hour > 23 || w.minute > 59 || w.second > 59) return std::nullopt;
  w.has_time = true;
  if (at == s.size()) return w;
  if (s[at] == 'Z' && at + 1 == s.size()) {
    w.has_offset = true;
    return w;
  }
  int oh = 0, om = 0;
  // The length test comes before s[at + 3], so a short tail such as "-03" is refused without
  // reading past the end.
  if ((s[at] == '+' || s[at] == '-') && at + 6 == s.size() && digits(s, at + 1, 2, oh) && s[at + 3] == ':' &&
      digits(s, at + 4, 2, om) && oh <= 14 && om <= 59) {
    w.has_offset = true;
    // The sign covers hours and minutes together: "-03:30" is -210 minutes, not -180 plus 30.
    w.offset_minutes = (s[at] == '-' ? -1 : 1) * (oh * 60 + om);
    return w;
  }
  return std::nullopt;
}

long long instant_of(const When& w) {
  using namespace date;
  // Expects a When that parse_when accepted; the date is not checked again. A date without a time
  // counts as midnight.
  const auto day = sys_days{year{w.year} / w.month / w.day};
  const auto clock = std::chrono::hours{w.hour} + std::chrono::minutes{w.minute} + std::chrono::seconds{w.second};
  // The clock reading is first counted as if it were UTC, then corrected. "1970-01-01T00:00-03:00"
  // gives 0, and taking away -180 minutes yields 10800, which is 03:00 UTC.
  const long long naive = std::chrono::duration_cast<std::chrono::seconds>(day.time_since_epoch() + clock).count();
  if (w.has_offset) return naive - w.offset_minutes * 60LL;
  if (const auto* z = zone()) {
    const local_seconds local{std::chrono::seconds{naive}};
    // Around a clock change a local time can occur twice or not at all, and to_sys would throw
    // without a choice. `earliest` takes the first of two, and for a skipped time the moment of
    // the change.
    return z->to_sys(local, choose::earliest).time_since_epoch().count();
  }
  return naive + 3 * 3600;
}

std::string full_date_time(const std::string& text) {
  // Google's body needs seconds. "2025-03-10" becomes "2025-03-10T00:00:00", and
  // "2025-03-10T09:30-03:00" becomes "2025-03-10T09:30:00-03:00", with the offset kept behind the
  // inserted part.
  if (text.size() == 10) return text + "T00:00:00";
  // "YYYY-MM-DDTHH:MM" is 16 characters; seconds go right after the minutes.
  if (text.size() >= 16 && (text.size() == 16 || text[16] != ':')) return text.substr(0, 16) + ":00" + text.substr(16);
  return text;
}

std::string next_day(const std::string& d) {
  auto w = parse_when(d.substr(0, 10));
  if (!w) return d;
  using namespace date;
  // Adding to a day count carries over months and years: "2025-02-28" gives "2025-03-01". Text
  // that is not a date was returned unchanged above.
  const auto next = sys_days{year{w->year} / w->month / w->day} + days{1};
  return date::format("%Y-%m-%d", next);
}

// ------------------------------------------------------------------ events

json event_json(const crm_db::CalendarEvent& e) {
  // Attendees that cannot be read as a list become an empty one, so the page always gets an array.
  // `synced` tells that the event has a Google id, not that its latest change arrived there.
  json attendees = json::parse(e.attendees, nullptr, false);
  if (!attendees.is_array()) attendees = json::array();
  json props = {{"description", e.description},
                {"location", e.location},
                {"attendees", attendees},
                {"meeting_link", e.meeting_link},
                {"owner_name", e.owner_name},
                {"user_id", e.user_id},
                {"synced", !e.google_event_id.empty()},
                {"lead_id", e.lead_id ? json(*e.lead_id) : json(nullptr)},
                {"lead_name", e.lead_id ? json(e.lead_name) : json(nullptr)},
                {"lead_project_id", e.lead_id && e.lead_project_id ? json(*e.lead_project_id) : json(nullptr)}};
  return {{"id", e.id},         {"title", e.title}, {"start", e.start_time}, {"end", e.end_time},
          {"allDay", e.all_day}, {"color", e.color}, {"extendedProps", std::move(props)}};
}

std::vector<crm_db::CalendarEvent> list_events(const Viewer& v, const std::string& start, const std::string& end,
                                               std::optional<long long> user_id) {
  // Without both ends of the range nothing is read. The requested user counts only for admins, and
  // an admin's query also carries the admin's own company. For other roles the id is ignored
  // without an error, and the viewer's own events come back.
  if (start.empty() || end.empty()) return {};
  if (user_id && v.role == "superadmin") return crm_db::list_events(*user_id, std::nullopt, start, end);
  if (user_id && v.role == "admin") return crm_db::list_events(*user_id, company_of(v), start, end);
  return crm_db::list_events(v.user_id, std::nullopt, start, end);
}

// An empty answer means access is granted; otherwise the outcome is ready to return. A superadmin
// passes for any event, an admin for the own company, and others need both the same company and
// their own event.
std::optional<Outcome> _assert_cal_access(const Viewer& v, const std::optional<crm_db::CalendarEvent>& e) {
  Outcome refused;
  if (!e) {
    refused.status = 404;
    refused.error = "Evento não encontrado";
    return refused;
  }
  if (v.role == "superadmin") return std::nullopt;
  if (e->company_id == company_of(v) && (v.role == "admin" || e->user_id == v.user_id)) return std::nullopt;
  refused.status = 403;
  refused.error = "Sem permissão";
  return refused;
}

Outcome create_event(const Viewer& v, const json& body) {
  crm_db::CalendarEvent e;
  e.user_id = v.user_id;
  // Owner and company come from the session, never from the body, so a request cannot create an
  // event in another user's name.
  e.company_id = company_of(v);
  if (const std::string error = apply_fields(v, body, e, true); !error.empty()) return bad(error);
  Outcome o;
  o.status = 201;
  // The row is stored before Google is asked, so the event exists, and the status stays 201, even
  // if the mirroring fails.
  o.id = crm_db::insert_event(e);
  const Call c = on_connection(v.user_id, "POST", events_path(), google_body(e).dump());
  if (c.connected) {
    const json made = answer_object(c.answer);
    // Success needs an id in the answer, not just a good status: without it, later changes and
    // deletes could not address the copy.
    const std::string gid = c.answer.ok() && !made.is_discarded() ? str_of(made, "id") : "";
    if (!gid.empty()) crm_db::set_google_ids(o.id, gid, "primary");
    else log_failure("criar", o.id, c.answer);
    o.google = sync_word(!gid.empty());
  }
  return o;
}

Outcome change_event(const Viewer& v, long long event_id, const json& body) {
  auto stored = crm_db::find_event(event_id);
  if (auto refused = _assert_cal_access(v, stored)) return *refused;
  // apply_fields works on a copy, so when it refuses halfway the stored values are left as they
  // were.
  crm_db::CalendarEvent e = *stored;
  if (const std::string error = apply_fields(v, body, e, false); !error.empty()) return bad(error);
  // False here is answered as a missing event, for instance one deleted since it was read. Passing
  // no event yields the 404 outcome, so the dereference has a value.
  if (!crm_db::update_event(e)) return *_assert_cal_access(v, std::nullopt);
  Outcome o;
  // An event without a Google id ends here and is not created there by a later change, even if the
  // user has connected since.
  if (e.google_event_id.empty()) return o;
  // The copy lives in the owner's calendar, whoever changes it.
  const Call c = on_connection(e.user_id, "PUT", events_path(e.google_event_id), google_body(e).dump());
  if (c.connected) {
    if (!c.answer.ok()) log_failure("alterar", e.id, c.answer);
    o.google = sync_word(c.answer.ok());
  }
  return o;
}

Outcome delete_event(const Viewer& v, long long event_id) {
  // The event is read before it is deleted, because the owner and the Google id are needed for the
  // remote call afterwards.
  auto stored = crm_db::find_event(event_id);
  if (auto refused = _assert_cal_access(v, stored)) return *refused;
  crm_db::delete_event(event_id);
  Outcome o;
  if (stored->google_event_id.empty()) return o;
  const Call c = on_connection(stored->user_id, "DELETE", events_path(stored->google_event_id), "");
  if (c.connected) {
    // Gone already at Google is what deleting wanted.
    const bool ok = c.answer.ok() || c.answer.status == 404 || c.answer.status == 410;
    if (!ok) log_failure("excluir", event_id, c.answer);
    o.google = sync_word(ok);
  }
  return o;
}

std::vector<crm_db::CalendarEvent> lead_events(const Viewer& v, long long lead_id) {
  // Whoever may open the lead sees its meetings, as the board's card shows the next one.
  const auto lead = crm_db::find_lead_ref(lead_id);
  if (!lead || !may_open_lead(v, *lead)) return {};
  const long long now = core::unix_now();
  std::vector<crm_db::CalendarEvent> out;
  // The store is asked by date, which still lets through meetings that ended earlier today;
  // upcoming() then decides by the instant.
  for (auto& e : crm_db::lead_events(lead_id, local_now().substr(0, 10), 50))
    if (upcoming(e, now) && (v.role == "superadmin" || v.local || e.company_id == company_of(v)))
      out.push_back(std::move(e));
  return out;
}

std::map<long long, crm_db::CalendarEvent> next_lead_events(long long project_id) {
  const long long now = core::unix_now();
  // Today's all-day events and those still running start before now: read from today
  // on and keep the first one not over.
  std::map<long long, crm_db::CalendarEvent> out;
  // emplace leaves an existing entry alone, so the first row of each lead that is not over wins.
  // The result therefore depends on the order in which the store hands out the rows.
  for (auto& e : crm_db::project_lead_events(project_id, local_now().substr(0, 10)))
    if (e.lead_id && upcoming(e, now)) out.emplace(*e.lead_id, std::move(e));
  return out;
}

std::string meeting_label(const crm_db::CalendarEvent& e) {
  auto w = parse_when(e.start_time);
  if (!w) return "";
  // Offsets (imported times) are read on the calendar's clock first.
  std::string local = e.start_time;
  // "2025-03-11T01:00Z" is 22:00 on the 10th in the calendar's zone, so the day must be worked out
  // after the conversion. Parsing again gives a value without an offset, in the same terms as
  // local_now().
  if (w->has_offset) {
    const date::sys_seconds at{std::chrono::seconds{instant_of(*w)}};
    if (const auto* z = zone()) local = date::format("%Y-%m-%dT%H:%M", date::make_zoned(z, at).get_local_time());
    else local = date::format("%Y-%m-%dT%H:%M", at - std::chrono::hours(3));
    w = parse_when(local);
  }
  using namespace date;
  const auto day = sys_days{year{w->year} / w->month / w->day};
  const auto today_w = parse_when(local_now().substr(0, 10));
  const auto today = sys_days{year{today_w->year} / today_w->month / today_w->day};
  // Whole calendar days are counted, not 24-hour spans. On Monday 2025-03-10, a meeting on the
  // 13th at 14:00 reads "Reunião qui 14:00", while one on the 17th is seven days ahead and reads
  // "17/03", since its weekday name would suggest today. One that began on an earlier day reads
  // "hoje".
  const long long ahead = (day - today).count();
  // Sunday comes first to match c_encoding(), which numbers it 0.
  static const char* const k_weekdays[] = {"dom", "seg", "ter", "qua", "qui", "sex", "sáb"};
  std::string when;
  if (ahead <= 0) when = "hoje";
  else if (ahead == 1) when = "amanhã";
  else if (ahead < 7) when = k_weekdays[weekday{day}.c_encoding()];
  else when = fmt::format("{:02}/{:02}", w->day, w->month);
  if (w->has_time && !e.all_day) when += fmt::format(" {:02}:{:02}", w->hour, w->minute);
  return "Reunião " + when;
}

// ------------------------------------------------------------------ pending connections

namespace {
// Guards g_pending, which web requests may reach from several threads. The map lives in memory
// only, so a restart drops the connections under way and those users must start again.
std::mutex g_pending_mutex;
std::unordered_map<std::string, Pending> g_pending;  // _gcal_pending

// Drops the entries past their time; the caller holds the mutex.
void purge_stale(long long now) {
  // erase answers the next element, so the loop must not advance again after it. An entry whose
  // age equals the limit is still kept, as in _pending_take.
  for (auto it = g_pending.begin(); it != g_pending.end();) {
    if (now - it->second.created > k_pending_ttl_s) it = g_pending.erase(it);
    else ++it;
  }
}
}  // namespace

std::string _pending_put(long long user_id, const std::string& verifier, const std::string& redirect) {
  // The 24 random bytes make the state unguessable, and they are drawn before the lock is taken to
  // keep it short.
  const std::string state = core::base64url_encode(core::random_bytes(24));
  const long long now = core::unix_now();
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  purge_stale(now);
  // A user who starts again and again keeps only the latest few.
  std::vector<std::unordered_map<std::string, Pending>::iterator> mine;
  for (auto it = g_pending.begin(); it != g_pending.end(); ++it)
    if (it->second.user_id == user_id) mine.push_back(it);
  // Runs until there is room for one more, so the user holds at most k_pending_per_user entries
  // after the insert. Erasing from an unordered_map invalidates only the erased iterator, so the
  // others in `mine` stay usable.
  while (mine.size() >= k_pending_per_user) {
    auto oldest = mine.begin();
    for (auto it = mine.begin(); it != mine.end(); ++it)
      if ((*it)->second.created < (*oldest)->second.created) oldest = it;
    g_pending.erase(*oldest);
    mine.erase(oldest);
  }
  g_pending[state] = Pending{verifier, user_id, now, redirect};
  return state;
}

std::optional<Pending> _pending_take(const std::string& state) {
  const long long now = core::unix_now();
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  auto it = g_pending.find(state);
  if (it == g_pending.end()) return std::nullopt;
  Pending p = std::move(it->second);
  // The entry goes before its age is checked, so a state works once at most, and a second callback
  // with the same state finds nothing.
  g_pending.erase(it);
  if (now - p.created > k_pending_ttl_s) return std::nullopt;
  return p;
}

size_t _pending_size() {
  std::lock_guard<std::mutex> lock(g_pending_mutex);
  return g_pending.size();
}

// 64 bytes make 86 base64url characters without padding, within the 43 to 128 that PKCE allows.
std::string make_verifier() { return core::base64url_encode(core::random_bytes(64)); }

// Only this hash travels through the browser. The verifier stays in the pending entry until the
// code exchange, so a code picked up on the way cannot be redeemed without it.
std::string s256_challenge(const std::string& verifier) { return core::base64url_encode(core::sha256(verifier)); }

// ------------------------------------------------------------------ Google

GoogleState google_state(long long user_id) {
  GoogleState s;
  s.configured = client().configured();
  // No token row leaves the e-mail empty, which is how the caller sees that nothing is connected.
  if (auto t = crm_db::find_google_token(user_id)) s.email = t->calendar_email;
  return s;
}

std::string redirect_uri(const std::string& fallback) { return core::env("GOOGLE_REDIRECT_URI", fallback); }

core::Result<std::string> begin_connect(long long user_id, const std::string& redirect) {
  const Client c = client();
  if (!c.configured())
    return core::Result<std::string>::fail("Configure GOOGLE_CLIENT_ID e GOOGLE_CLIENT_SECRET no .env do servidor.");
  // The configuration is tested before this point, so a refused start leaves no pending entry
  // behind.
  const std::string verifier = make_verifier();
  const std::string state = _pending_put(user_id, verifier, redirect);
  const std::string base = auth_url();
  // The base address comes from a setting and may already hold a query, hence the choice of "?" or
  // "&". Offline access together with the consent prompt makes Google send a refresh token, also
  // to a user who connected before; finish_connect fails without one.
  const std::string url = base + (base.find('?') == std::string::npos ? "?" : "&") +
                          form_encode({{"response_type", "code"},
                                       {"client_id", c.id},
                                       {"redirect_uri", redirect},
                                       {"scope", k_scope},
                                       {"state", state},
                                       {"code_challenge", s256_challenge(verifier)},
                                       {"code_challenge_method", "S256"},
                                       {"access_type", "offline"},
                                       {"include_granted_scopes", "true"},
                                       {"prompt", "consent"}});
  return core::Result<std::string>::ok(url);
}

std::pair<std::string, std::string> finish_connect(long long user_id, const Callback& cb) {
  // The state is used up first, whatever else the callback says, so a cancelled or failed attempt
  // has to begin anew.
  auto pending = cb.state.empty() ? std::nullopt : _pending_take(cb.state);
  // The callback must reach the same user who began. Otherwise a link finished in another session
  // would tie the wrong Google account to that user.
  if (!pending || pending->user_id != user_id) return {"error", k_connect_invalid};
  if (!cb.error.empty() || cb.code.empty()) return {"error", "Conexão com o Google Agenda cancelada."};
  const Client c = client();
  if (!c.configured()) return {"error", "Configuração OAuth ausente."};
  // Google compares the redirect address with the one in the first step, so it is taken from the
  // pending entry and not worked out again.
  const auto exchanged = google_send("POST", token_url(),
                                     form_encode({{"grant_type", "authorization_code"},
                                                  {"code", cb.code},
                                                  {"code_verifier", pending->verifier},
                                                  {"redirect_uri", pending->redirect},
                                                  {"client_id", c.id},
                                                  {"client_secret", c.secret}}),
                                     "application/x-www-form-urlencoded", "");
  const auto tokens = read_tokens(exchanged);
  // Without a refresh token the connection would die with the first access token.
  if (!tokens || tokens->refresh_token.empty()) {
    core::log(fmt::format("[calendar] troca do código do Google falhou ({})",
                          tokens ? "sem refresh_token" : failure_text(exchanged)));
    return {"error", k_connect_failed};
  }
  // The primary calendar's id is the account's e-mail address. The fresh token is used directly,
  // since no row exists yet for on_connection to find.
  const auto primary = google_send("GET", api_url() + "/calendar/v3/users/me/calendarList/primary", "", "",
                                   tokens->access_token);
  const json cal = answer_object(primary);
  const std::string email = primary.ok() && !cal.is_discarded() ? str_of(cal, "id") : "";
  if (email.empty() || email.size() > k_max_email || has_blank_or_control(email) || !core::is_valid_utf8(email)) {
    core::log(fmt::format("[calendar] leitura da agenda principal do Google falhou ({})", failure_text(primary)));
    return {"error", k_connect_failed};
  }
  // Nothing is stored before this line, so a failure in the exchange or the calendar read leaves
  // an earlier connection as it was.
  crm_db::save_google_token({user_id, tokens->access_token, tokens->refresh_token, tokens->expiry, email});
  core::log(fmt::format("[calendar] Google Agenda conectado para o usuário {}", user_id));
  return {"success", "Google Agenda conectado: " + email};
}

// Once the row is gone, on_connection answers `connected` false, and events that still carry a
// Google id change locally only.
void disconnect(long long user_id) { crm_db::delete_google_token(user_id); }

namespace {

// The local event of one Google item; none for an item this program cannot keep.
std::optional<crm_db::CalendarEvent> imported_event(const Viewer& v, const json& item) {
  if (!item.is_object()) return std::nullopt;
  crm_db::CalendarEvent e;
  e.user_id = v.user_id;
  e.company_id = company_of(v);
  e.google_event_id = str_of(item, "id");
  // The id is what ties the local row to Google's copy, so an item without one, or with an
  // oversized one, is skipped.
  if (e.google_event_id.empty() || e.google_event_id.size() > 1024) return std::nullopt;
  e.google_cal_id = "primary";
  // Google sends `dateTime` for timed events and `date` for all-day ones. An unreadable time comes
  // back empty: for the start that drops the item, for the end the start takes its place.
  const auto when = [&](const char* key, bool& date_only) -> std::string {
    auto it = item.find(key);
    if (it == item.end() || !it->is_object()) return "";
    std::string t = str_of(*it, "dateTime");
    date_only = t.empty();
    if (t.empty()) t = str_of(*it, "date");
    // Fractions of a second add nothing the calendar shows.
    if (const auto dot = t.find('.'); dot != std::string::npos && dot == 19) {
      size_t end = dot + 1;
      while (end < t.size() && std::isdigit(static_cast<unsigned char>(t[end]))) ++end;
      t.erase(dot, end - dot);
    }
    return parse_when(t) ? t : "";
  };
  bool start_date_only = false, end_date_only = false;
  e.start_time = when("start", start_date_only);
  if (e.start_time.empty()) return std::nullopt;
  e.end_time = when("end", end_date_only);
  if (e.end_time.empty()) e.end_time = e.start_time;
  e.all_day = start_date_only;
  // Imported texts are cut to the limits where apply_fields would refuse them, because the user
  // cannot correct an item while importing. The cut respects UTF-8 character borders.
  e.title = core::utf8_truncate(core::trim(str_of(item, "summary")), k_max_title);
  if (e.title.empty()) e.title = "Sem título";
  e.description = core::utf8_truncate(str_of(item, "description"), k_max_description);
  e.location = core::utf8_truncate(str_of(item, "location"), k_max_location);
  e.color = k_import_color;
  json people = json::array();
  if (auto it = item.find("attendees"); it != item.end() && it->is_array()) {
    for (const auto& a : *it) {
      // Guests past the limit are dropped and unusable addresses skipped; neither costs the event.
      if (people.size() >= k_max_attendees) break;
      const std::string mail = a.is_object() ? str_of(a, "email") : "";
      if (valid_email(mail)) people.push_back(mail);
    }
  }
  e.attendees = people.dump();
  const std::string link = str_of(item, "hangoutLink");
  if (valid_link(link)) e.meeting_link = link;
  return e;
}

}  // namespace

Imported import_upcoming(const Viewer& v) {
  Imported out;
  // One page of up to 50 entries is asked for, from now on. `singleEvents` turns a repeating event
  // into its single dates, and Google accepts ordering by start time only with it.
  const std::string time_min = unix_to_iso(core::unix_now());
  const std::string query = "?" + form_encode({{"timeMin", time_min},
                                               {"maxResults", "50"},
                                               {"singleEvents", "true"},
                                               {"orderBy", "startTime"}});
  const Call c = on_connection(v.user_id, "GET", events_path() + query, "");
  if (!c.connected) {
    out.status = 400;
    out.error = "Google Agenda não conectado";
    return out;
  }
  const json list = answer_object(c.answer);
  // A discarded value has no fields to search, so its end() stands in, and the test below covers
  // bad JSON and a missing list in one go.
  const auto items = list.is_discarded() ? list.end() : list.find("items");
  if (!c.answer.ok() || items == list.end() || !items->is_array()) {
    // The row is looked up again because renew() may have deleted it during this very call. The
    // user then reads that the calendar is not connected, instead of a server error.
    if (!crm_db::find_google_token(v.user_id)) {
      out.status = 400;
      out.error = "Google Agenda não conectado";
      return out;
    }
    core::log(fmt::format("[calendar] importação do Google falhou ({})", failure_text(c.answer)));
    out.status = 500;
    out.error = fmt::format("Não foi possível ler o Google Agenda ({}).", c.answer.ok() ? "resposta inválida"
                                                                                        : failure_text(c.answer));
    return out;
  }
  std::vector<crm_db::CalendarEvent> events;
  // Items that cannot be kept are left out without failing the rest. The store is called once with
  // the whole list, and the count reported is the one it answers.
  for (const auto& item : *items)
    if (auto e = imported_event(v, item)) events.push_back(std::move(*e));
  out.count = crm_db::import_events(v.user_id, events);
  return out;
}

}  // namespace calendar
