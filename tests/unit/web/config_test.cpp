// The start-up configuration read from the environment, for both ways of starting.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.h"
#include "core/env.h"
#include "core/service.h"
#include "web/entry.h"
#include "web/server.h"

namespace {

using crm_app::Mode;

// Compares what read_config makes of the environment in server and desktop mode, then checks that
// set_config passes a configuration on to its users. Each case clears the variables in this list,
// sets its own, reads them and flattens the result into one line of text. A variable that
// read_config reads but this list lacks could leak in from the shell that runs the tests, so the
// two must grow together.
const char* const k_vars[] = {"CRM_PORT", "CRM_BIND", "BRENVO_THREADS", "CRM_MAX_CONNECTIONS",
                              "CRM_MAX_CONNECTIONS_PER_IP", "CRM_TRUSTED_PROXIES", "BRENVO_TIMER_SCALE",
                              "BV_LOCAL", "BV_PORT", "BV_HEADLESS"};

// Exactly the case's variables, whatever the test run inherited; none of them afterwards.
struct ScopedEnv {
  // The environment belongs to the whole process, so two of these must not be alive together:
  // creating or ending one wipes the variables of the other.
  explicit ScopedEnv(const std::map<std::string, std::string>& vars) {
    clear();
    for (const auto& [k, v] : vars) core::set_env(k, v);
  }
  ~ScopedEnv() { clear(); }
  static void clear() {
    for (const char* k : k_vars) core::unset_env(k);
  }
};

TEST(ReadConfig, ReadsTheEnvironmentForEachMode) {
  struct Case {
    const char* name;
    Mode mode;
    std::map<std::string, std::string> env;
    const char* error;  // the start of the error, or "" when it reads
    std::string got;    // "local|port|bind|workers|max|per-address|proxies|scale|headless"
  };
  const std::vector<Case> cases = {
      {"server defaults", Mode::server, {}, "", "0|8090|127.0.0.1|0|10000|256|127.0.0.1,::1|1|0"},
      {"server settings", Mode::server,
       {{"CRM_PORT", " 9000 "}, {"CRM_BIND", "0.0.0.0"}, {"BRENVO_THREADS", "6"}, {"CRM_MAX_CONNECTIONS", "500"},
        {"CRM_MAX_CONNECTIONS_PER_IP", "9"}, {"CRM_TRUSTED_PROXIES", " ::ffff:10.0.0.1 , ,::1"},
        {"BRENVO_TIMER_SCALE", "50"}, {"BV_LOCAL", "Yes"}},
       "", "1|9000|0.0.0.0|6|500|9|10.0.0.1,::1|50|0"},
      {"out-of-range numbers fall back", Mode::server,
       {{"BRENVO_THREADS", "0"}, {"CRM_MAX_CONNECTIONS", "8"}, {"BRENVO_TIMER_SCALE", "-2"}, {"BV_LOCAL", "2"}},
       "", "0|8090|127.0.0.1|0|10000|256|127.0.0.1,::1|1|0"},
      {"server port not a number", Mode::server, {{"CRM_PORT", "80a"}}, "CRM_PORT inválido: \"80a\"", ""},
      {"server port out of range", Mode::server, {{"CRM_PORT", "70000"}}, "CRM_PORT inválido", ""},
      {"desktop: an empty BV_PORT lets the launcher pick", Mode::desktop,
       {{"BV_PORT", ""}, {"CRM_PORT", "9000"}, {"BRENVO_THREADS", "6"}, {"BV_HEADLESS", "1"}, {"BV_LOCAL", "1"}},
       "", "1|0|127.0.0.1|0|4096|0|127.0.0.1,::1|1|1"},
      {"desktop: BV_HEADLESS must be exactly 1", Mode::desktop, {{"BV_PORT", "8123"}, {"BV_HEADLESS", "true"}}, "",
       "0|8123|127.0.0.1|0|4096|0|127.0.0.1,::1|1|0"},
      {"desktop port not a number", Mode::desktop, {{"BV_PORT", "abc"}}, "BV_PORT inválido: \"abc\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one round of the loop, so the variables are cleared even when continue or a failed
    // ASSERT leaves early.
    ScopedEnv env(c.env);
    auto r = crm_app::read_config(c.mode);
    if (*c.error) {
      ASSERT_FALSE(r);
      // Searching backwards from position 0 can match only at the start, so a case may give just
      // the beginning of the message.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    const auto& k = r.value();
    std::string proxies;
    for (const auto& p : k.trusted_proxies) proxies += (proxies.empty() ? "" : ",") + p;
    char scale[32];
    // %g writes a scale of 1 as "1", where std::to_string would write "1.000000" and miss the
    // expected text.
    std::snprintf(scale, sizeof scale, "%g", k.timer_scale);
    EXPECT_EQ(std::to_string(k.local_mode) + "|" + std::to_string(k.port) + "|" + k.bind + "|" +
                  std::to_string(k.workers) + "|" + std::to_string(k.max_connections) + "|" +
                  std::to_string(k.max_connections_per_address) + "|" + proxies + "|" + scale + "|" +
                  std::to_string(k.headless),
              c.got);
  }
}

TEST(ReadConfig, SetConfigPublishesItAndItsTimerScale) {
  crm_app::Config c;
  c.app_name = "Outra";
  c.timer_scale = 25;
  c.trusted_proxies = {"10.0.0.1"};
  crm_app::set_config(c);
  EXPECT_EQ(crm_app::config().app_name, "Outra");
  EXPECT_EQ(core::timer_scale(), 25);
  auto o = crm_app::serve_options(crm_app::config());
  EXPECT_EQ(o.uncapped_addresses, std::vector<std::string>{"10.0.0.1"}) << "trusted proxies are never capped";
  // The configuration and the timer scale outlive the test, so the defaults go back in; otherwise
  // later tests in the same process would run with a scale of 25.
  crm_app::set_config(crm_app::Config{});
  EXPECT_EQ(core::timer_scale(), 1);
}

}  // namespace
