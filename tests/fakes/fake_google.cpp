/*
 * Plays the sign-in and calendar services for tests, with its handlers sharing codes, tokens and
 * canned answers under m_mutex. The consent handler issues a code, the token handler trades it for
 * an access and a refresh token, and the calendar handler accepts only access tokens still in the
 * valid set. The setters change what later requests get. One counter numbers codes, tokens and
 * created events alike.
 */
#include "fakes/fake_google.h"

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/http.h"

namespace fakes {

FakeGoogle::FakeGoogle() {
  m_server.on("GET", "/o/oauth2/v2/auth", [this](const Recorded& r) { return consent(r); });
  m_server.on("POST", "/token", [this](const Recorded& r) { return token(r); });
  // The wildcards send every method and calendar path to one handler, which answers 404 itself for
  // what it does not know.
  m_server.on("*", "/calendar/v3/*", [this](const Recorded& r) { return calendar(r); });
}

// GOOGLE_API_URL is the bare base address, so the caller has to add the /calendar/v3/ part.
std::map<std::string, std::string> FakeGoogle::env() const {
  return {{"GOOGLE_AUTH_URL", m_server.base_url() + "/o/oauth2/v2/auth"},
          {"GOOGLE_TOKEN_URL", m_server.base_url() + "/token"},
          {"GOOGLE_API_URL", m_server.base_url()},
          {"GOOGLE_CLIENT_ID", k_client_id},
          {"GOOGLE_CLIENT_SECRET", k_client_secret}};
}

void FakeGoogle::set_refuse(bool on) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_refuse = on;
}
void FakeGoogle::set_email(const std::string& email) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_email = email;
}
// The text is spliced unparsed into the events answer, so malformed JSON here makes that whole
// answer malformed.
void FakeGoogle::set_items(const std::string& items_json) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_items = items_json;
}
// Refresh tokens stay valid, so a client can recover by renewing. The issued list is kept too,
// which lets a test compare old and new tokens.
void FakeGoogle::expire_access_tokens() {
  std::lock_guard<std::mutex> l(m_mutex);
  m_valid_access.clear();
}
// Access tokens already issued go on working, so a client notices only when it next renews.
void FakeGoogle::revoke_refresh_tokens() {
  std::lock_guard<std::mutex> l(m_mutex);
  m_valid_refresh.clear();
}
std::vector<std::string> FakeGoogle::access_tokens() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_issued;
}
std::string FakeGoogle::refresh_token() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_last_refresh;
}

std::vector<Recorded> FakeGoogle::calendar_requests() const {
  std::vector<Recorded> out;
  for (auto& r : m_server.requests())
    if (r.path.rfind("/calendar/v3/", 0) == 0) out.push_back(r);
  return out;
}

Reply FakeGoogle::consent(const Recorded& r) {
  std::lock_guard<std::mutex> l(m_mutex);
  const std::string back = r.param("redirect_uri");
  // A return address that already has a query is extended with "&": "/cb" becomes "/cb?state=..."
  // and "/cb?x=1" becomes "/cb?x=1&state=...". The state goes back on a refusal as well.
  std::string to = back + (back.find('?') == std::string::npos ? "?" : "&") + "state=" + core::http::escape(r.param("state"));
  if (m_refuse || r.param("code_challenge_method") != "S256") {
    to += "&error=access_denied";
  } else {
    const std::string code = "codigo-" + std::to_string(++m_serial);
    // Ties the code to its challenge and return address; the token handler rebuilds this same
    // string to compare.
    m_codes[code] = r.param("code_challenge") + "|" + back;
    to += "&code=" + code + "&scope=" + core::http::escape(r.param("scope"));
  }
  Reply rep = text("", 302);
  rep.headers.emplace("Location", to);
  return rep;
}

// Called with m_mutex held. Locking it here again would deadlock, as std::mutex is not recursive.
std::string FakeGoogle::issue_access() {
  const std::string t = "acesso-" + std::to_string(++m_serial);
  m_valid_access.insert(t);
  m_issued.push_back(t);
  return t;
}

Reply FakeGoogle::token(const Recorded& r) {
  std::lock_guard<std::mutex> l(m_mutex);
  const auto refuse = [](const char* error) { return json(nlohmann::json{{"error", error}}.dump(), 400); };
  if (r.param("client_id") != k_client_id || r.param("client_secret") != k_client_secret)
    return refuse("invalid_client");
  const std::string grant = r.param("grant_type");
  if (grant == "authorization_code") {
    auto it = m_codes.find(r.param("code"));
    if (it == m_codes.end()) return refuse("invalid_grant");
    const std::string expected = it->second;
    // Erased before the verifier is checked, so a failed exchange spends the code too. The
    // expected value is copied first because erasing invalidates the iterator.
    m_codes.erase(it);  // a code is good once
    const std::string challenge = core::base64url_encode(core::sha256(r.param("code_verifier")));
    if (expected != challenge + "|" + r.param("redirect_uri")) return refuse("invalid_grant");
    // With a fresh counter, the first sign-in yields codigo-1, renovacao-2 and acesso-3.
    m_last_refresh = "renovacao-" + std::to_string(++m_serial);
    m_valid_refresh.insert(m_last_refresh);
    return json(nlohmann::json{{"access_token", issue_access()},
                               {"refresh_token", m_last_refresh},
                               {"expires_in", 3599},
                               {"token_type", "Bearer"}}
                    .dump());
  }
  if (grant == "refresh_token") {
    // Renewal does not replace the refresh token: the same one serves again until it is revoked.
    if (!m_valid_refresh.count(r.param("refresh_token"))) return refuse("invalid_grant");
    return json(nlohmann::json{{"access_token", issue_access()}, {"expires_in", 3599}, {"token_type", "Bearer"}}.dump());
  }
  return refuse("unsupported_grant_type");
}

// Reads the valid set without locking, so the caller must hold m_mutex. The 7 skipped characters
// are "Bearer " with its space.
bool FakeGoogle::bearer_ok(const Recorded& r) const {
  const std::string h = r.header("authorization");
  return h.rfind("Bearer ", 0) == 0 && m_valid_access.count(h.substr(7)) > 0;
}

Reply FakeGoogle::calendar(const Recorded& r) {
  std::lock_guard<std::mutex> l(m_mutex);
  // Checked before the path, so an unknown path without a valid token gets 401, not 404.
  if (!bearer_ok(r)) return json(R"({"error":{"code":401,"message":"Invalid Credentials"}})", 401);
  const std::string events = "/calendar/v3/calendars/primary/events";
  if (r.method == "GET" && r.path == "/calendar/v3/users/me/calendarList/primary")
    return json(nlohmann::json{{"id", m_email}, {"primary", true}}.dump());
  if (r.method == "GET" && r.path == events) return json(R"({"kind":"calendar#events","items":)" + m_items + "}");
  // Only an id is made up; the event is not stored and the list keeps answering what set_items
  // gave.
  if (r.method == "POST" && r.path == events)
    return json(nlohmann::json{{"id", "google-" + std::to_string(++m_serial)}}.dump());
  // An update echoes the body sent, for whatever event id the path names.
  if (r.method == "PUT" && r.path.rfind(events + "/", 0) == 0) return json(r.body);
  if (r.method == "DELETE" && r.path.rfind(events + "/", 0) == 0) return text("", 204);
  return json(R"({"error":{"code":404}})", 404);
}

}  // namespace fakes
