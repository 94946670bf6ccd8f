// The web frame on the real server: security headers on every kind of answer, CSRF,
// the signed session cookie and the body limit.
#include <signal.h>

#include <cstdio>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/suite.h"
#include "support/support.h"

namespace {

using ts::Process;

class Frame : public ts::DesktopSuite {};

void expect_security_headers(const ts::Reply& r, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_NE(r.status, 0);
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("X-XSS-Protection"), "1; mode=block");
  EXPECT_EQ(r.header("Referrer-Policy"), "strict-origin-when-cross-origin");
  // The page itself may record a voice note; nothing framed may.
  EXPECT_EQ(r.header("Permissions-Policy"), "camera=(), microphone=(self), geolocation=()");
  EXPECT_EQ(r.header("Cross-Origin-Opener-Policy"), "same-origin");
  EXPECT_EQ(r.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: https:; media-src 'self' data: blob: https:; font-src 'self' data:; "
            "connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'; object-src 'none'");
  // The launcher sets APP_ENV=local: no HSTS.
  EXPECT_EQ(r.header("Strict-Transport-Security"), "");
}

TEST_F(Frame, SecurityHeadersOnEveryKindOfAnswer) {
  ts::Client c(proc->base());
  expect_security_headers(c.get("/privacy"), "page");
  expect_security_headers(c.get("/static/css/app.css"), "static file");
  expect_security_headers(c.get("/nao-existe"), "page 404");
  expect_security_headers(c.get("/api/nao-existe"), "JSON 404");
  expect_security_headers(c.get("/static/../config.json"), "static traversal");
  expect_security_headers(c.post_form("/qualquer", {}, {{"Referer", "/"}}), "redirect");
}

TEST_F(Frame, StaticFilesCannotLeaveTheirFolder) {
  ts::Client c(proc->base());
  EXPECT_EQ(c.get("/static/css/app.css").status, 200);
  EXPECT_EQ(c.get("/static/../templates/layout.html").status, 404);
  EXPECT_EQ(c.get("/static/%2e%2e/templates/layout.html").status, 404);
  EXPECT_EQ(c.get("/static/.hidden").status, 404);
}

TEST_F(Frame, CsrfOnApiAndPagePaths) {
  ts::Client c(proc->base());
  std::string token = c.fetch_csrf("/privacy");
  ASSERT_EQ(token.size(), 43u) << "32 bytes in URL-safe base64 without padding";
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  auto api = c.post_json("/api/qualquer", "{}");
  EXPECT_EQ(api.status, 400);
  EXPECT_EQ(nlohmann::json::parse(api.body)["error"], "Sessão inválida. Recarregue a página.");

  // Each way of sending the token passes the check (the route itself then answers 404).
  EXPECT_EQ(c.post_json("/api/qualquer", "{}", {{"X-CSRFToken", token}}).status, 404);
  EXPECT_EQ(c.post_form("/api/qualquer", {{"_csrf", token}}).status, 404);
  EXPECT_EQ(c.post_json("/api/qualquer", nlohmann::json{{"_csrf", token}}.dump()).status, 404);
  EXPECT_EQ(c.post_json("/api/qualquer", "{}", {{"X-CSRFToken", token + "x"}}).status, 400);
  for (const char* m : {"PUT", "PATCH", "DELETE"})
    EXPECT_EQ(c.send(m, "/api/qualquer", "", "text/plain").status, 400) << m;
  EXPECT_NE(c.get("/api/qualquer").status, 400) << "GET is never checked";

  // A page path: a notice and back to where the user came from, when that is a page of
  // this server; any other address is never followed.
  auto page = c.post_form("/alguma/pagina", {{"campo", "valor"}}, {{"Referer", "/de-onde-veio"}});
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.header("Location"), "/de-onde-veio");
  auto home_page = c.get("/privacy");
  EXPECT_NE(home_page.body.find("Sessão expirada. Tente novamente."), std::string::npos);
  struct RefererCase {
    std::string referer, location;
  };
  const RefererCase referers[] = {
      {"", "/"},
      {proc->base() + "/projects/1/kanban?q=x", "/projects/1/kanban?q=x"},
      {"http://evil.example/phish", "/"},
      {"//evil.example/phish", "/"},
      {"http://127.0.0.1:" + std::to_string(proc->port()) + ".evil.example/x", "/"},
  };
  for (const auto& k : referers) {
    ts::Env h;
    if (!k.referer.empty()) h["Referer"] = k.referer;
    EXPECT_EQ(c.post_form("/alguma/pagina", {}, h).header("Location"), k.location) << k.referer;
  }
  // A script that asked for JSON gets the error, never a redirect it would follow.
  auto scripted = c.post_json("/alguma/pagina", "{}", {{"Accept", "application/json"}});
  EXPECT_EQ(scripted.status, 400);
  EXPECT_EQ(nlohmann::json::parse(scripted.body)["error"], "Sessão inválida. Recarregue a página.");
}

// Any site the user visits can send the desktop a request; the cookie-less one is signed
// in automatically, so only the token of one of our pages may change anything.
TEST_F(Frame, CrossSiteWritesAreRefusedOnTheDesktop) {
  for (const char* type : {"application/json", "text/plain", "application/x-www-form-urlencoded"}) {
    ts::Client fresh(proc->base());
    auto r = fresh.send("POST", "/projects/1/leads/add", "name=Intruso&phone=5511999990000", type,
                        {{"Origin", "http://evil.example"}});
    EXPECT_TRUE(r.status == 400 || r.status == 302) << type << " " << r.status;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM leads WHERE name = 'Intruso'"), 0);
}

// A page of another site that points its own name at 127.0.0.1 gets nothing.
TEST_F(Frame, ForeignHostIsRefusedOnTheDesktop) {
  ts::Client c(proc->base());
  const std::string port = std::to_string(proc->port());
  const std::string hosts[] = {"evil.example:" + port, "127.0.0.1", "127.0.0.1:1", "localhost.evil.example:" + port};
  for (const auto& host : hosts) {
    auto r = c.get("/api/projects/1/leads?stage=novo", {{"Host", host}});
    EXPECT_EQ(r.status, 421) << host;
    EXPECT_EQ(r.body.find("leads"), std::string::npos) << host;
    EXPECT_EQ(r.header("Set-Cookie"), "") << host;
  }
  EXPECT_EQ(c.get("/privacy", {{"Host", "localhost:" + port}}).status, 200);
}

// Server mode: a session without a token may write (its SameSite cookie keeps other sites
// out), so a cookie the server does not accept shows as a POST that passes the check.
TEST(FrameServer, TamperedOrForeignCookieIsNoSession) {
  ts::TempDir home;
  Process server(Process::Mode::server, home.path);
  ASSERT_TRUE(server.up()) << server.err();
  auto* proc = &server;
  ts::Client c(proc->base());
  c.fetch_csrf("/login");
  std::string good = c.cookie();
  ASSERT_FALSE(good.empty());
  ASSERT_EQ(c.post_json("/api/x", "{}").status, 400) << "the session holds a token";

  auto no_token_status = [&](const std::string& cookie) {
    ts::Client other(proc->base());
    other.set_cookie(cookie);
    return other.post_json("/api/x", "{}").status;
  };
  // A session the server does not accept has no token, so the check lets the POST through.
  std::string flipped = good;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(no_token_status(flipped), 404);
  EXPECT_EQ(no_token_status(good.substr(0, good.size() - 5)), 404);
  EXPECT_EQ(no_token_status("session=garbage"), 404);
  EXPECT_EQ(no_token_status("session=" + good.substr(good.find('=') + 1, good.find('.') - good.find('=') - 1)), 404);
  EXPECT_EQ(no_token_status(good), 400);

  ts::TempDir other_home;
  Process other(Process::Mode::server, other_home.path, {{"CRM_SECRET", std::string(64, 'f')}});
  ASSERT_TRUE(other.up());
  ts::Client foreign(other.base());
  foreign.set_cookie(good);
  EXPECT_EQ(foreign.post_json("/api/x", "{}").status, 404) << "signed with another CRM_SECRET";
}

TEST_F(Frame, SessionCookieAttributes) {
  ts::Client c(proc->base());
  auto r = c.get("/privacy");
  std::string set = r.header("Set-Cookie");
  EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
  EXPECT_NE(set.find("SameSite=Lax"), std::string::npos) << set;
  EXPECT_EQ(set.find("Secure"), std::string::npos) << set;
}

TEST_F(Frame, BodyOverLimitIsRefusedWith413) {
  ts::Client c(proc->base());
  std::string token = c.fetch_csrf("/privacy");
  // Announcing a body over 64 MiB is answered at once, before any of it is sent.
  std::string head = "POST /api/qualquer HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n"
                     "Content-Length: 67108865\r\nX-CSRFToken: " + token + "\r\nCookie: " + c.cookie() + "\r\n\r\n";
  std::string answer = ts::raw_exchange(proc->port(), head);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_NE(answer.find("X-Frame-Options: DENY"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
  // A chunked body that grows past the limit is cut off and refused too.
  std::string chunked = "POST /api/qualquer HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nX-CSRFToken: " +
                        token + "\r\nCookie: " + c.cookie() + "\r\n\r\n";
  std::string chunk(1 << 20, 'a');
  char size_line[32];
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  for (int i = 0; i < 65; ++i) chunked += size_line + chunk + "\r\n";
  chunked += "0\r\n\r\n";
  std::string answer2 = ts::raw_exchange(proc->port(), chunked, 20000);
  EXPECT_EQ(answer2.rfind("HTTP/1.1 413", 0), 0u) << answer2.substr(0, 200);
  // A large form under the limit is read whole (not cut at the library's 8 KB form limit).
  std::string field(100000, 'b');
  auto ok = c.post_form("/api/qualquer", {{"_csrf", token}, {"texto", field}});
  EXPECT_EQ(ok.status, 404);
}

TEST(ServerMode, RequiresSecretAndPrintsBanner) {
  ts::TempDir home;
  auto r = ts::run({ts::exe(), "server"}, {{"HOME", home.path}, {"DB_PATH", home.file("x.db")}, {"CRM_PORT", "1"}}, 20);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("CRM_SECRET não definido. Gere um valor seguro com: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" e adicione ao arquivo .env"), std::string::npos);

  Process p(Process::Mode::server, home.path, {{"APP_ENV", "production"}});
  ASSERT_TRUE(p.up()) << p.err();
  std::string out = p.out();
  EXPECT_NE(out.find("http://127.0.0.1:" + std::to_string(p.port())), std::string::npos) << out;
  EXPECT_NE(out.find("[crm_db] OK"), std::string::npos);
  EXPECT_EQ(out.find("[campanhas]"), std::string::npos) << "server mode starts no background service";
  ts::Client c(p.base());
  auto page = c.get("/");
  EXPECT_EQ(page.header("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(10), 0);
}

}  // namespace

namespace {

// A deeply nested body is refused like any malformed one, and the server lives on.
TEST_F(Frame, DeeplyNestedJsonIsABadRequest) {
  ts::Api api(proc->base());
  for (const std::string& body : {std::string(100000, '['), "{\"label\": " + std::string(100000, '[') + "}"}) {
    auto r = api.post("/api/projects/1/columns", body);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 200);
  }
  EXPECT_EQ(api.post("/api/projects/1/columns", R"({"label": "Fechamento"})").status, 201);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM kanban_columns WHERE name = 'fechamento'"), 1);
}

}  // namespace
