// The frame's own rules, dispatched in-process: a route's declared CSRF exemption, and
// the refusals a script gets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "web/json.h"
#include "web/router.h"

namespace {

// The session holds a CSRF token that the request never sends, so a route without the exemption
// has to refuse it. An empty accept leaves the header out, as for a plain page form.
web::Response post(const std::string& path, const std::string& accept = "") {
  web::Session s;
  s.set("_csrf", "o-token-da-pagina");
  web::Request req;
  req.method = "POST";
  req.path = path;
  if (!accept.empty()) req.headers["accept"] = accept;
  req.session = &s;
  return web::dispatch(req);
}

// Both routes have the same gate and handler and differ only in the exemption, so the difference
// in the answers can come from nothing else.
TEST(FrameRoutes, OnlyARouteThatSaysSoSkipsTheCsrfCheck) {
  web::route("POST", "/teste/maquina", web::Gate::none, [](web::Request&) { return web::Response::text("ok"); },
             web::Csrf::exempt);
  web::route("POST", "/teste/pagina", web::Gate::none, [](web::Request&) { return web::Response::text("ok"); });
  EXPECT_EQ(post("/teste/maquina").body, "ok");
  auto page = post("/teste/pagina");
  EXPECT_EQ(page.status, 302) << "a page form goes back with a notice";
  // A path that merely looks like a machine's is no longer exempt by its name.
  EXPECT_EQ(post("/webhook/qualquer").status, 302);
}

// This route is exempt from the CSRF check, so the 401 can only come from the login gate.
TEST(FrameRoutes, ScriptsGetJsonRefusalsNeverRedirects) {
  web::route("POST", "/teste/restrito", web::Gate::login, [](web::Request&) { return web::Response::text("ok"); },
             web::Csrf::exempt);
  auto r = post("/teste/restrito", "application/json");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "Sessão expirada. Recarregue a página.");
  EXPECT_EQ(post("/teste/restrito").status, 302) << "a page still goes to the sign-in";
  // This route is registered by the test above. It has no login gate, so the 400 is the CSRF
  // refusal.
  auto csrf = post("/teste/pagina", "application/json");
  EXPECT_EQ(csrf.status, 400);
}

TEST(FrameJson, NestingIsLimitedAndStringsDoNotCount) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {std::string(64, '[') + std::string(64, ']'), true},
      {std::string(65, '[') + std::string(65, ']'), false},
      {std::string(100000, '['), false},
      {R"({"a": ")" + std::string(1000, '[') + R"("})", true},
      {R"({"a": "\")" + std::string(1000, '{') + R"("})", true},
      {"{\"a\": 1", false},
  };
  for (const auto& k : cases) {
    web::json out;
    EXPECT_EQ(core::parse_json(k.text, out), k.ok) << k.text.substr(0, 40);
  }
}

}  // namespace
