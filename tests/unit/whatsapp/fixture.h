// A real store, a stand-in gateway and a stand-in Meta API, with the gateway variables
// pointing at them and the address cache empty before and after each test.
#pragma once
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/env.h"
#include "core/service.h"
#include "fakes/fake_server.h"
#include "store/settings.h"
#include "unit/store/fixture.h"
#include "whatsapp/channel.h"

namespace wa_test {

inline constexpr const char* k_key = "chave-do-gateway-9f8e7d6c5b4a";
inline constexpr const char* k_token = "EAAG-token-da-meta-0123456789";
inline constexpr const char* k_app_secret = "segredo-do-app-meta-abcdef";

inline const char* const k_gateway_vars[] = {"EVOLUTION_URL", "EVOLUTION_API_URL", "EVOLUTION_APIKEY",
                                             "EVOLUTION_API_KEY", "META_GRAPH_URL", "INSTANCE", "WEBHOOK_HOST"};

class ChannelTest : public store_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    run_all_steps();
    for (const char* v : k_gateway_vars) core::unset_env(v);
    core::set_runtime_env("EVOLUTION_URL", gw.base_url() + "/");  // a trailing "/" is dropped
    core::set_runtime_env("EVOLUTION_APIKEY", k_key);
    core::set_runtime_env("META_GRAPH_URL", meta.base_url());
    whatsapp::_jid_cache_clear();
    // The gateway knows every number as written, with its own address form.
    gw.on("POST", "/chat/whatsappNumbers/*", [](const fakes::Recorded& r) {
      auto digits = nlohmann::json::parse(r.body)["numbers"][0].get<std::string>();
      return fakes::json(R"([{"exists":true,"jid":")" + digits + R"(@s.whatsapp.net"}])");
    });
    gw.reply("POST", "/message/*", fakes::json(R"({"key":{"id":"BAE5"}})", 201));
    meta.reply("POST", "/v22.0/*", fakes::json(R"({"messages":[{"id":"wamid.1"}]})"));
  }
  void TearDown() override {
    for (const char* v : k_gateway_vars) core::unset_env(v);
    whatsapp::_jid_cache_clear();
  }

  void meta_credentials(const std::string& token = k_token, const std::string& phone_id = "10987654321") {
    crm_db::write_app_settings({{"meta_token", token}, {"meta_phone_id", phone_id}, {"meta_app_secret", k_app_secret}});
  }
  // Project `pid` with the channel, linked to `instance` when one is given.
  void project(long long pid, const std::string& provider, const std::string& instance = "") {
    exec("INSERT INTO crm_projects (id, name, company_id, wa_provider) VALUES (" + std::to_string(pid) + ", 'P', 1, '" +
         provider + "')");
    if (!instance.empty())
      exec("INSERT INTO crm_project_instances (project_id, instance_name) VALUES (" + std::to_string(pid) + ", '" +
           instance + "')");
  }
  static nlohmann::json body(const fakes::Recorded& r) { return nlohmann::json::parse(r.body); }

  fakes::FakeServer gw;
  fakes::FakeServer meta;
};

}  // namespace wa_test
