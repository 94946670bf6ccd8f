// A stand-in for Google's OAuth and Calendar v3 services on 127.0.0.1: a consent page that
// sends the browser back with a code (or a refusal), a token endpoint that checks the PKCE
// verifier against the S256 challenge and renews access tokens, and calendar endpoints
// that record what they are sent and with which bearer token.
#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace fakes {

class FakeGoogle {
 public:
  FakeGoogle();

  // The variables that point the program at this stand-in (GOOGLE_AUTH_URL, GOOGLE_TOKEN_URL,
  // GOOGLE_API_URL) and the client the token endpoint accepts.
  std::map<std::string, std::string> env() const;
  static constexpr const char* k_client_id = "cliente-teste.apps";
  static constexpr const char* k_client_secret = "segredo-do-cliente";

  // The consent page refuses (error=access_denied) instead of granting.
  void set_refuse(bool on);
  // The primary calendar's id (its e-mail) answered by calendarList.get.
  void set_email(const std::string& email);
  // The items answered by events.list, as a JSON array text.
  void set_items(const std::string& items_json);
  // Makes every access token issued so far answer 401 (as after its expiry at Google).
  void expire_access_tokens();
  // The refresh token stops working: renewals answer 400 invalid_grant.
  void revoke_refresh_tokens();

  // The access tokens issued, in order; the last refresh token issued.
  std::vector<std::string> access_tokens() const;
  std::string refresh_token() const;

  // The calendar endpoints' requests (the consent and token ones through server()).
  std::vector<Recorded> calendar_requests() const;

  FakeServer& server() { return m_server; }

 private:
  Reply consent(const Recorded& r);
  Reply token(const Recorded& r);
  Reply calendar(const Recorded& r);
  bool bearer_ok(const Recorded& r) const;
  std::string issue_access();

  FakeServer m_server;
  mutable std::mutex m_mutex;
  bool m_refuse = false;
  std::string m_email = "vendedor@empresa.test";
  std::string m_items = "[]";
  std::map<std::string, std::string> m_codes;  // code → (challenge "|" redirect_uri)
  std::set<std::string> m_valid_access;
  std::vector<std::string> m_issued;
  std::set<std::string> m_valid_refresh;
  std::string m_last_refresh;
  int m_serial = 0;
};

}  // namespace fakes
