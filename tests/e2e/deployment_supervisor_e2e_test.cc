// Client deployments under the real supervisor: "stageDeployment" through the
// helper's socket, the stage worker preparing the deployment, the supervisor
// activating its runtime while the helper runs, the new helper confirming
// it, the commit, and a user stop in the middle of that trial. Each test runs
// on a thread with its own network namespace, where the loopback HTTPS test
// server owns 127.0.0.1:443 and publishes the release files, and a mount
// namespace trusting only that server. The installed runtime is the
// test-channel helper; the deployment's release carries the candidate
// helper (a newer runtime version). Needs root; nothing is left behind.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "release/manifest.h"
#include "support/core_env.h"
#include "support/helper_process.h"
#include "support/https_server.h"
#include "support/signing_kit.h"
#include "support/supervisor_harness.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace {

namespace update = release::runtime_update;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The phases a deployment moves through to a new runtime, in their order.
const std::vector<std::string> kPhaseOrder = {"pending",  "downloading", "checking", "prepared",
                                              "applying", "validating",  "ready"};

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// A member of the answer's `runtimeUpdate` (or of its `deployment` object
// when `in_deployment`), as text; "<absent>" when missing or not text.
std::string update_member(const test::DaemonAnswer& answer, const char* key, bool in_deployment) {
  const base::json::Value* value = answer.object.if_contains("runtimeUpdate");
  if (value != nullptr && value->is_object() && in_deployment) {
    value = value->as_object().if_contains("deployment");
  }
  value = value != nullptr && value->is_object() ? value->as_object().if_contains(key) : nullptr;
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : "<absent>";
}
std::string phase_of(const test::DaemonAnswer& answer) { return update_member(answer, "phase", true); }

class DeploymentSupervisorE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::CoreEnv::can_run()) GTEST_SKIP() << "needs root and /dev/net/tun";
    release_["brumaldoxen-proxy-helper"] = test::read_text(test::built_program("candidate_helper"));
    release_["sing-box"] = test::read_text(test::built_program("stand_in_sing_box"));
    release_["libcronet.so"] = "library of the new runtime\n";
  }

  // `body` with the supervisor harness, on a thread in its own network
  // namespace with the test server on 127.0.0.1:443 publishing the release.
  void run(const std::function<void(test::SupervisorHarness&)>& body) {
    test::in_test_network([&](test::HttpsServer& server) {
      // This namespace's own sysfs, where the helper finds its TUN device.
      ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);
      // The probe a deployment's session is proven with.
      server.answer("/generate_204", test::HttpsAnswer::with_body("", 204));
      const std::string directory = dir_.file(std::to_string(test::kCandidateRuntimeVersion));
      ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
      for (const auto& [name, content] : release_) test::write_text(directory + "/" + name, content);
      server.serve_directory("/public/runtime/linux-x86_64/" +
                                 std::to_string(test::kCandidateRuntimeVersion) + "/",
                             directory);
      test::CoreEnv env;
      test::SupervisorHarness harness(env, kit_, test::built_program("test_channel_helper"));
      body(harness);
      EXPECT_TRUE(harness.stop());
    });
  }

  // A proxy session that is still valid (the kit's default has expired).
  static test::BootstrapRecipe session() {
    test::BootstrapRecipe recipe;
    recipe.expires_at = "2100-01-01T00:00:00Z";
    return recipe;
  }

  // The "stageDeployment" request of a signed deployment for a release of
  // `version` (the candidate release's files, or the installed runtime's
  // version), without a proxy session unless `recipe` has one.
  std::string deployment(std::uint64_t version, test::DeploymentRecipe recipe = {}) const {
    recipe.release.version = version;
    if (version == test::kCandidateRuntimeVersion) {
      recipe.release.files = test::release_assets(release_);
    }
    return R"({"action":"stageDeployment","bootstrap":)" + kit_.deployment_envelope_text(recipe) + "}";
  }

  // Status answers every 50 ms until `done` holds for one (true) or `limit`
  // passes; each new deployment phase seen is appended to `phases`.
  static bool watch(const test::SupervisorHarness& harness, std::vector<std::string>& phases,
                    const std::function<bool(const test::DaemonAnswer&)>& done, seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // While the supervisor restarts its helper the socket is briefly
      // gone: such rounds are skipped.
      test::DaemonAnswer answer;
      answer.text = test::send_request(harness.paths().socket, R"({"action":"status"})");
      base::Result<base::json::Value> value = base::json::parse(answer.text);
      if (value.ok() && value->is_object()) answer.object = value->as_object();
      if (answer.ok()) {
        const std::string phase = phase_of(answer);
        if (phases.empty() || phases.back() != phase) phases.push_back(phase);
        if (done(answer)) return true;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    return false;
  }

  // Whether `phases` follow kPhaseOrder (any of them may have been missed).
  static bool in_order(const std::vector<std::string>& phases) {
    std::size_t at = 0;
    for (const std::string& phase : phases) {
      const auto found = std::find(kPhaseOrder.begin() + static_cast<std::ptrdiff_t>(at),
                                   kPhaseOrder.end(), phase);
      if (found == kPhaseOrder.end()) return false;
      at = static_cast<std::size_t>(found - kPhaseOrder.begin());
    }
    return true;
  }

  static std::string joined(const std::vector<std::string>& phases) {
    std::string text;
    for (const std::string& phase : phases) text += (text.empty() ? "" : " ") + phase;
    return text;
  }

  test::TempDir dir_;
  test::SigningKit kit_;
  std::map<std::string, std::string> release_;
};

TEST_F(DeploymentSupervisorE2e, ANewerRuntimeIsPreparedActivatedConfirmedAndCommitted) {
  run([&](test::SupervisorHarness& harness) {
    // The candidate's check lasts long enough for a status answer to see it.
    ASSERT_TRUE(harness.start(true, {"STAND_IN_CHECK_DELAY_MS=1500"}));
    const std::string old_helper = test::read_text(harness.installed("brumaldoxen-proxy-helper"));
    test::DaemonAnswer staged = harness.request(deployment(test::kCandidateRuntimeVersion));
    ASSERT_TRUE(staged.ok()) << staged.text;
    std::vector<std::string> phases = {phase_of(staged)};
    const bool committed = watch(
        harness, phases,
        [](const test::DaemonAnswer& answer) {
          return phase_of(answer) == "ready" && update_member(answer, "state", false) == "current" &&
                 update_member(answer, "appliedDeploymentId", true) == test::kTestDeploymentId;
        },
        seconds(150));
    std::printf("phases seen: %s\n", joined(phases).c_str());
    ASSERT_TRUE(committed) << joined(phases) << "\n" << harness.status().text;
    EXPECT_TRUE(in_order(phases)) << joined(phases);
    for (const char* phase : {"pending", "checking", "prepared", "validating", "ready"}) {
      EXPECT_NE(std::find(phases.begin(), phases.end(), phase), phases.end()) << phase;
    }
    // The new runtime is installed and recorded with its deployment.
    EXPECT_EQ(test::read_text(harness.installed("brumaldoxen-proxy-helper")),
              release_.at("brumaldoxen-proxy-helper"));
    EXPECT_NE(test::read_text(harness.installed("brumaldoxen-proxy-helper")), old_helper);
    const auto installed = base::json::read_object_file(harness.update_file("installed.json"));
    ASSERT_TRUE(installed);
    EXPECT_EQ(installed->at("deploymentId"), base::json::Value(std::string(test::kTestDeploymentId)));
    EXPECT_EQ(update::read_number(harness.update_file("installed.json")), test::kCandidateRuntimeVersion);
    for (const char* left : {"pending", "download", "backup", "transaction.json"}) {
      EXPECT_FALSE(exists(harness.update_file(left))) << left;
    }
    EXPECT_FALSE(exists(harness.paths().state + "/activating-deployment.json"));
    EXPECT_TRUE(exists(harness.paths().state + "/applied-deployment.json"));
  });
}

TEST_F(DeploymentSupervisorE2e, ADeploymentForTheInstalledRuntimeIsAppliedFromConfigurationReady) {
  run([&](test::SupervisorHarness& harness) {
    ASSERT_TRUE(harness.start());
    const std::string old_helper = test::read_text(harness.installed("brumaldoxen-proxy-helper"));
    test::DaemonAnswer staged = harness.request(deployment(update::seed_version()));
    ASSERT_TRUE(staged.ok()) << staged.text;
    std::vector<std::string> phases = {phase_of(staged)};
    const bool applied = watch(
        harness, phases,
        [](const test::DaemonAnswer& answer) {
          return phase_of(answer) == "ready" &&
                 update_member(answer, "appliedDeploymentId", true) == test::kTestDeploymentId;
        },
        seconds(60));
    std::printf("phases seen: %s\n", joined(phases).c_str());
    ASSERT_TRUE(applied) << joined(phases) << "\n" << harness.status().text;
    EXPECT_FALSE(exists(harness.update_file("configuration-ready.json")));
    EXPECT_FALSE(exists(harness.update_file("pending")));
    EXPECT_FALSE(exists(harness.update_file("download")));
    EXPECT_EQ(test::read_text(harness.installed("brumaldoxen-proxy-helper")), old_helper);
  });
}

// The user stops the proxy while the deployment's new runtime is on trial:
// the old runtime comes back without blame and the deployment is pending
// again (and staged anew), not left rolled back.
TEST_F(DeploymentSupervisorE2e, AUserStopDuringTheTrialMakesTheDeploymentPendingAgain) {
  run([&](test::SupervisorHarness& harness) {
    ASSERT_TRUE(harness.start());
    const std::string old_helper = test::read_text(harness.installed("brumaldoxen-proxy-helper"));
    ASSERT_TRUE(harness.request(deployment(test::kCandidateRuntimeVersion)).ok());
    std::vector<std::string> phases;
    ASSERT_TRUE(watch(
        harness, phases,
        [](const test::DaemonAnswer& answer) { return update_member(answer, "state", false) == "validating"; },
        seconds(120)))
        << joined(phases);
    // From the stop on, every phase written to the status file.
    std::vector<std::string> after;
    std::atomic<bool> stopped = false;
    std::thread watcher([&] {
      while (!stopped.load()) {
        const auto status = base::json::read_object_file(harness.update_file("deployment-status.json"));
        if (status && status->at("phase").is_string()) {
          const std::string phase(status->at("phase").as_string());
          if (after.empty() || after.back() != phase) after.push_back(phase);
        }
        std::this_thread::sleep_for(milliseconds(5));
      }
    });
    const std::string answer = harness.lifecycle(R"({"action":"stop"})");
    ASSERT_TRUE(test::wait_for_event(harness.paths().log,
                                     "component=runtime-update runtime startup failed; complete runtime restored",
                                     seconds(30)));
    std::this_thread::sleep_for(milliseconds(500));
    stopped = true;
    watcher.join();
    std::printf("lifecycle answer: %s; phases after the stop: %s\n", answer.c_str(), joined(after).c_str());
    // The rollback itself records "rolledBack"; the supervisor then makes it
    // "pending", and the stage worker takes it up again from there.
    const auto last_rolled_back = std::find(after.rbegin(), after.rend(), "rolledBack");
    const auto pending = std::find(after.rbegin(), last_rolled_back, "pending");
    EXPECT_NE(pending, last_rolled_back) << joined(after);
    ASSERT_FALSE(after.empty());
    EXPECT_NE(after.back(), "rolledBack");
    EXPECT_FALSE(exists(harness.update_file("failed.json")));
    EXPECT_EQ(test::read_text(harness.installed("brumaldoxen-proxy-helper")), old_helper);
  });
}

// A "next-start" deployment with a session is prepared (its session proven
// through the candidate core) but not activated while the proxy runs; the
// next start of the helper tree activates it, and the proxy comes back on
// the new runtime with the deployment's session.
TEST_F(DeploymentSupervisorE2e, ANextStartDeploymentWaitsForTheNextStart) {
  run([&](test::SupervisorHarness& harness) {
    ASSERT_TRUE(harness.start());
    test::DaemonAnswer started = harness.start_proxy(kit_.bootstrap_envelope(session()));
    ASSERT_TRUE(started.ok() && started.active()) << started.text;
    const std::string old_helper = test::read_text(harness.installed("brumaldoxen-proxy-helper"));
    test::DeploymentRecipe recipe;
    recipe.activation = base::json::Value("next-start");
    recipe.session = session();
    recipe.probe_url = base::json::Value("https://127.0.0.1/generate_204");
    ASSERT_TRUE(harness.request(deployment(test::kCandidateRuntimeVersion, recipe)).ok());
    std::vector<std::string> phases;
    ASSERT_TRUE(watch(harness, phases,
                      [](const test::DaemonAnswer& answer) { return phase_of(answer) == "prepared"; },
                      seconds(90)))
        << joined(phases) << "\n" << harness.status().text;
    // Two automatic-activation checks later nothing has moved.
    std::this_thread::sleep_for(seconds(7));
    test::DaemonAnswer waiting = harness.status();
    EXPECT_EQ(phase_of(waiting), "prepared");
    EXPECT_TRUE(waiting.active());
    EXPECT_EQ(test::read_text(harness.installed("brumaldoxen-proxy-helper")), old_helper);

    // The next start of the tree activates it; the proxy is wanted, so it
    // starts on the new runtime with the deployment's session.
    ASSERT_TRUE(harness.stop());
    ASSERT_TRUE(harness.start(false));
    const bool committed = watch(
        harness, phases,
        [](const test::DaemonAnswer& answer) {
          return phase_of(answer) == "current" && answer.active() &&
                 update_member(answer, "state", false) == "current" &&
                 update_member(answer, "appliedDeploymentId", true) == test::kTestDeploymentId;
        },
        seconds(90));
    std::printf("phases seen: %s\n", joined(phases).c_str());
    ASSERT_TRUE(committed) << joined(phases) << "\n" << harness.status().text;
    EXPECT_EQ(test::read_text(harness.installed("brumaldoxen-proxy-helper")),
              release_.at("brumaldoxen-proxy-helper"));
  });
}

}  // namespace
