// A client deployment through the daemon's real socket and its engine
// monitor: "stageDeployment" makes it wanted, the monitor applies it once
// runtime staging leaves configuration-ready.json, and every status answer
// reports its phase and, once applied, the applied deployment with the live
// connection. The monitor ticks every 3 s, so the bounds are generous.
// Needs root; every test ends with no core process left.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/json.h"
#include "host/storage.h"
#include "release/manifest.h"
#include "support/core_env.h"
#include "support/daemon_harness.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::seconds;

// Polls `done` every 100 ms until it holds (true) or `limit` passes.
bool eventually(const std::function<bool()>& done, seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

test::BootstrapRecipe session(const std::string& node) {
  test::BootstrapRecipe s;
  s.node.id = node;
  s.node.host = node + ".example.net";
  s.expires_at = "2100-01-01T00:00:00Z";
  return s;
}

// A text member of the answer's `runtimeUpdate`.`deployment`; "<absent>"
// when it is missing or not text.
std::string deployment_member(const test::DaemonAnswer& answer, const char* key) {
  const base::json::Value* update = answer.object.if_contains("runtimeUpdate");
  const base::json::Value* deployment =
      update != nullptr && update->is_object() ? update->as_object().if_contains("deployment") : nullptr;
  const base::json::Value* value = deployment != nullptr && deployment->is_object()
                                       ? deployment->as_object().if_contains(key)
                                       : nullptr;
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : "<absent>";
}

TEST(DeploymentApplyE2e, StagedDeploymentIsAppliedAndReportedWithTheLiveConnection) {
  if (!test::CoreEnv::can_run()) GTEST_SKIP() << "needs root and /dev/net/tun";
  test::CoreEnv env;
  test::SigningKit kit;
  test::DaemonHarness daemon(env, kit);
  ASSERT_TRUE(daemon.start({"TAVREL_UPDATE_COORDINATOR_VERSION=1"},
                           test::built_program("test_channel_helper")));
  test::DaemonAnswer answer = daemon.start_proxy(kit.bootstrap_envelope(session("hk-01")));
  ASSERT_TRUE(answer.ok() && answer.active()) << answer.text;

  test::DeploymentRecipe recipe;
  recipe.release.version = release::runtime_update::seed_version();
  recipe.session = session("hk-02");
  const base::json::Value document = kit.deployment_envelope(recipe);
  const std::string request =
      R"({"action":"stageDeployment","bootstrap":)" + base::json::write(document) + "}";
  for (int round = 0; round < 2; ++round) {
    answer = daemon.request(request);
    ASSERT_TRUE(answer.ok()) << answer.text;
    EXPECT_TRUE(answer.active());
    EXPECT_EQ(answer.string("nodeId"), "hk-01");
    EXPECT_EQ(deployment_member(answer, "phase"), "pending");
    EXPECT_EQ(deployment_member(answer, "deploymentId"), test::kTestDeploymentId);
  }
  EXPECT_EQ(test::count_events_with_prefix(daemon.paths().log,
                                           "component=client-update deployment staged id="),
            1u);

  // Runtime staging found the runtime installed and leaves the marker.
  ASSERT_TRUE(host::persist_private_json(
                  daemon.state_file("runtime-update/configuration-ready.json"), document)
                  .ok());
  ASSERT_TRUE(eventually([&] { return deployment_member(daemon.status(), "phase") == "current"; },
                         seconds(20)));
  answer = daemon.status();
  EXPECT_TRUE(answer.active());
  EXPECT_EQ(answer.string("nodeId"), "hk-02");
  EXPECT_EQ(deployment_member(answer, "appliedDeploymentId"), test::kTestDeploymentId);
  EXPECT_EQ(deployment_member(answer, "nodeId"), "hk-02");
  EXPECT_EQ(deployment_member(answer, "policySha256"), answer.string("policySha256"));
  EXPECT_EQ(deployment_member(answer, "configurationSha256"), test::kTestConfigurationSha256);

  // The recorded phase stays "current"; the answer follows the stopped proxy.
  answer = daemon.request(R"({"action":"stop"})");
  ASSERT_TRUE(answer.ok()) << answer.text;
  EXPECT_FALSE(answer.active());
  EXPECT_EQ(deployment_member(answer, "phase"), "ready");
  EXPECT_EQ(deployment_member(answer, "appliedDeploymentId"), test::kTestDeploymentId);
}

}  // namespace
