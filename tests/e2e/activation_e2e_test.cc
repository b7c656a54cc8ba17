// Runtime activation under the real supervisor: a staged release (a real
// helper of a newer runtime version, the stand-in core, a library) is put in
// place at a helper start and committed once the new helper is healthy; a
// new helper that fails or never becomes healthy is rolled back completely;
// a start request with a staged release lets the supervisor activate first;
// and a supervisor killed at any fault point of the transaction ends, after
// its restart, on the complete old or the complete new runtime. The
// supervisor runs from a scratch copy of the test-channel helper (the test
// release key), so these tests need root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/json.h"
#include "release/manifest.h"
#include "runtime/transaction.h"
#include "support/core_env.h"
#include "support/signing_kit.h"
#include "support/supervisor_harness.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kFiles[3][25] = {"brumaldoxen-proxy-helper", "sing-box", "libcronet.so"};
constexpr char kCommitted[] = "component=runtime-update runtime release committed; backup removed";
constexpr char kRestored[] = "component=runtime-update runtime startup failed; complete runtime restored";

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Polls `condition` until it holds (true) or `limit` passes (false).
template <typename Condition>
bool eventually(Condition condition, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

base::json::Value read_json(const std::string& path) {
  auto value = base::json::parse(test::read_text(path));
  return value.ok() ? std::move(value).value() : base::json::Value("<unreadable " + path + ">");
}

class ActivationE2e : public test::SupervisorFixture {
 protected:
  ActivationE2e() : SupervisorFixture(test::built_program("test_channel_helper")) {}
  void SetUp() override {
    SupervisorFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* name : kFiles) old_[name] = test::read_text(harness_->installed(name));
  }

  // The proxy started once and left wanted: the supervisor then stopped.
  void leave_proxy_wanted() {
    ASSERT_TRUE(harness_->start());
    test::DaemonAnswer started = harness_->start_proxy(kit_.bootstrap_envelope());
    ASSERT_TRUE(started.ok() && started.active()) << started.text;
    ASSERT_TRUE(harness_->stop());
  }

  // Stages a release in runtime-update/pending as staging leaves it: the
  // candidate helper, `core` as sing-box, a new library, the signed
  // envelope and the fingerprint of the cached policy.
  void stage_release(const std::string& core = test::read_text(test::built_program("stand_in_sing_box"))) {
    const std::string pending = harness_->update_file("pending");
    ::mkdir(harness_->paths().state.c_str(), 0700);
    ::mkdir(harness_->update_file("").c_str(), 0700);
    ASSERT_EQ(::mkdir(pending.c_str(), 0700), 0);
    new_["brumaldoxen-proxy-helper"] = test::read_text(test::built_program("candidate_helper"));
    new_["sing-box"] = core;
    new_["libcronet.so"] = "library of the new runtime\n";
    std::vector<test::AssetRecipe> assets;
    for (const char* name : kFiles) {
      test::write_text(pending + "/" + name, new_[name], 0700);
      assets.push_back(test::asset_of(name, new_[name]));
    }
    test::write_text(pending + "/release.json",
                     release_kit_.release_envelope_text({.files = assets}));
    auto policy = release::runtime_update::policy_digest(harness_->paths().state);
    ASSERT_TRUE(policy.ok()) << policy.error().message();
    test::write_text(pending + "/policy.sha256", *policy);
  }

  // "old" or "new" when all three installed files are that set, else "mixed".
  std::string installed_set() const {
    bool all_old = true, all_new = true;
    for (const char* name : kFiles) {
      const std::string bytes = test::read_text(harness_->installed(name));
      all_old = all_old && bytes == old_.at(name);
      all_new = all_new && bytes == new_.at(name);
    }
    return all_old ? "old" : all_new ? "new" : "mixed";
  }

  void expect_no_leftovers() const {
    for (const char* left : {"transaction.json", "backup", "pending"}) {
      EXPECT_FALSE(exists(harness_->update_file(left))) << left;
    }
    for (const char* name : {"brumaldoxen-proxy-helper.runtime-new", "sing-box.runtime-new",
                             "libcronet.runtime-new"}) {
      EXPECT_FALSE(exists(harness_->installed(name))) << name;
    }
  }

  bool wait_for(std::string_view event, milliseconds limit) const {
    return test::wait_for_event(harness_->paths().log, event, limit);
  }

  test::SigningKit release_kit_{test::kTestReleaseSeed};
  std::map<std::string, std::string> old_, new_;
};

TEST_F(ActivationE2e, AHealthyNewRuntimeIsCommittedAndRunsTheProxy) {
  leave_proxy_wanted();
  stage_release();
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(harness_->start(false));
  ASSERT_TRUE(wait_for(kCommitted, seconds(40)));
  // Committed no earlier than 5 s after the new helper started.
  EXPECT_GE(std::chrono::steady_clock::now() - started, seconds(5));
  EXPECT_EQ(installed_set(), "new");
  const std::uint64_t seed = release::runtime_update::seed_version();
  EXPECT_EQ(base::json::write(read_json(harness_->update_file("installed.json"))),
            R"({"deploymentId":null,"previousVersion":)" + std::to_string(seed) +
                R"(,"version":)" + std::to_string(test::kCandidateRuntimeVersion) + "}");
  EXPECT_EQ(base::json::write(read_json(harness_->update_file("status.json"))),
            R"({"state":"current","version":)" + std::to_string(test::kCandidateRuntimeVersion) +
                "}");
  expect_no_leftovers();
  // The proxy runs on the new runtime, which reports its own version.
  test::DaemonAnswer status = harness_->status();
  EXPECT_TRUE(status.active()) << status.text;
  const base::json::Value* runtime = status.object.if_contains("runtimeUpdate");
  ASSERT_TRUE(runtime != nullptr && runtime->is_object()) << status.text;
  EXPECT_EQ(base::json::write(runtime->as_object().at("version")),
            std::to_string(test::kCandidateRuntimeVersion));
  EXPECT_EQ(runtime->as_object().at("state"), "current");
}

TEST_F(ActivationE2e, ANewRuntimeWhoseHelperFailsIsRolledBackCompletely) {
  leave_proxy_wanted();
  // A core that cannot even report its version: the new helper exits.
  stage_release("#!/bin/sh\nexit 3\n");
  ASSERT_TRUE(harness_->start(false));
  ASSERT_TRUE(wait_for(kRestored, seconds(30)));
  EXPECT_EQ(installed_set(), "old");
  // "rolledBack", unless the stage worker has already looked for a newer
  // release (there is none to be had here).
  const std::string status = base::json::write(read_json(harness_->update_file("status.json")));
  EXPECT_TRUE(status == R"({"state":"rolledBack","version":)" +
                            std::to_string(test::kCandidateRuntimeVersion) + "}" ||
              status == R"({"error":"runtime HTTPS download failed","state":"deferred"})")
      << status;
  EXPECT_EQ(release::runtime_update::read_number(harness_->update_file("failed.json")),
            test::kCandidateRuntimeVersion);
  EXPECT_EQ(release::runtime_update::read_number(harness_->update_file("installed.json")),
            release::runtime_update::seed_version());
  expect_no_leftovers();
  // The old helper is back and brings the proxy up again (the new one
  // failed before it could log its start).
  ASSERT_TRUE(harness_->wait_for_helper_starts(2));
  EXPECT_TRUE(test::wait_for_event(harness_->paths().log,
                                   "component=runtime-helper helper exited: exit status: 1",
                                   seconds(1)));
  EXPECT_TRUE(harness_->status().active());
}

TEST_F(ActivationE2e, ANewRuntimeThatNeverBecomesHealthyIsStoppedAfter45Seconds) {
  leave_proxy_wanted();
  stage_release();
  // Every core from now on never serves its controller: the new helper
  // never reports itself healthy.
  env_->control(R"({"runNoController":true})");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(harness_->start(false));
  ASSERT_TRUE(wait_for(kRestored, seconds(70)));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, seconds(45));
  EXPECT_LE(took, seconds(55));
  EXPECT_EQ(events(kCommitted), 0u);
  EXPECT_EQ(installed_set(), "old");
  EXPECT_EQ(release::runtime_update::read_number(harness_->update_file("failed.json")),
            test::kCandidateRuntimeVersion);
  expect_no_leftovers();
  env_->control("{}");
}

TEST_F(ActivationE2e, AStartWithAStagedReleaseLetsTheSupervisorActivateFirst) {
  ASSERT_TRUE(harness_->start());
  ASSERT_TRUE(harness_->start_proxy(kit_.bootstrap_envelope()).active());
  ASSERT_TRUE(harness_->request(R"({"action":"stop"})").ok());
  stage_release();
  test::DaemonAnswer answer = harness_->request(R"({"action":"startCached"})");
  EXPECT_FALSE(answer.ok());
  EXPECT_EQ(answer.string("error"), "runtime-update-activating");
  ASSERT_TRUE(wait_for(kCommitted, seconds(40)));
  EXPECT_EQ(installed_set(), "new");
  test::DaemonAnswer status = harness_->status();
  EXPECT_TRUE(status.active()) << status.text;
}

TEST_F(ActivationE2e, AUserStopDuringATrialRestoresTheOldRuntimeWithoutBlame) {
  leave_proxy_wanted();
  stage_release();
  // The new runtime never becomes healthy, so the trial is still open when
  // the user stops the proxy.
  env_->control(R"({"runNoController":true})");
  const std::string looked = "component=runtime-update runtime HTTPS download failed";
  ASSERT_TRUE(harness_->start(false));
  ASSERT_TRUE(harness_->wait_for_helper_starts(2));
  const std::size_t looked_before = events(looked);
  EXPECT_EQ(harness_->lifecycle(R"({"action":"stop"})"), R"({"ok":true})");
  // The limits below only keep a broken run from hanging: under load the
  // rollback and the next staging run may take a while.
  ASSERT_TRUE(wait_for(kRestored, seconds(60)));
  EXPECT_EQ(installed_set(), "old");
  // The release is not to blame: no failed.json, and staging looks again
  // (it finds nothing to download here): a new attempt, not the one logged
  // before the stop.
  EXPECT_FALSE(exists(harness_->update_file("failed.json")));
  EXPECT_TRUE(eventually([&] { return events(looked) > looked_before; }, seconds(60)))
      << "staging did not look again";
  EXPECT_FALSE(exists(harness_->paths().state + "/proxy-enabled"));
  expect_no_leftovers();
  env_->control("{}");
}

TEST_F(ActivationE2e, AStartWithANewBootstrapStartsOnTheOldRuntime) {
  ASSERT_TRUE(harness_->start());
  ASSERT_TRUE(harness_->start_proxy(kit_.bootstrap_envelope()).active());
  ASSERT_TRUE(harness_->request(R"({"action":"stop"})").ok());
  stage_release();
  // The new bootstrap is kept first; the release was checked against the
  // old policy, so the proxy starts on the installed runtime.
  test::BootstrapRecipe other;
  other.node.id = "jp-01";
  other.node.host = "jp-01.example.net";
  test::DaemonAnswer answer = harness_->start_proxy(kit_.bootstrap_envelope(other));
  EXPECT_TRUE(answer.ok() && answer.active()) << answer.text;
  EXPECT_EQ(answer.string("nodeId"), "jp-01");
  EXPECT_EQ(installed_set(), "old");
  EXPECT_EQ(events(kCommitted), 0u);
  EXPECT_EQ(test::count_events_with_prefix(harness_->paths().log,
                                           "component=helper proxy helper started"),
            1u);
}

// The supervisor killed at a fault point of the transaction, then started
// again: the installed runtime is the complete old or the complete new one,
// status.json says which, nothing of the transaction is left, and a helper
// serves. One test per point compiled in, so a point added later is walked
// without touching this file.
class FaultPointWalk : public ActivationE2e, public ::testing::WithParamInterface<std::string> {};

TEST_P(FaultPointWalk, ASupervisorKilledThereEndsOnACompleteRuntime) {
  const std::string point = GetParam();
  const bool rollback = point.starts_with("rollback-") || point.starts_with("stopped-trial-");
  leave_proxy_wanted();
  stage_release();
  if (rollback) {
    // Rollback points, and those of the stop's record, are reached through
    // a trial the user stops: the new runtime never gets healthy, and a
    // state file appears during the trial (rollback removes it).
    env_->control(R"({"runNoController":true})");
  }
  ASSERT_TRUE(harness_->start(false, {std::string(runtime::runtime_update::kFaultPointVariable) +
                                      "=" + point}));
  std::thread stopper;
  if (rollback) {
    ASSERT_TRUE(harness_->wait_for_helper_starts(2));
    test::write_text(harness_->paths().state + "/activating-deployment.json", "{}");
    stopper = std::thread([this] { (void)harness_->lifecycle(R"({"action":"stop"})"); });
  }
  // The supervisor dies at the point; its helper and core follow it.
  for (int i = 0; i < 600 && harness_->running(); ++i) std::this_thread::sleep_for(milliseconds(100));
  if (stopper.joinable()) stopper.join();
  ASSERT_FALSE(harness_->running()) << "the supervisor never reached the point";
  harness_->kill_supervisor();
  for (int i = 0; i < 50 && !env_->live_core_pids().empty(); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(env_->live_core_pids().empty());
  env_->control("{}");

  // Started again, it settles on one complete runtime: no transaction left,
  // the installed record and status.json naming the outcome. The stage
  // worker may already have looked for a newer release after that
  // ("deferred": there is none to be had here).
  const std::size_t helpers = test::count_events_with_prefix(
      harness_->paths().log, "component=helper proxy helper started");
  ASSERT_TRUE(harness_->start(false));
  ASSERT_TRUE(harness_->wait_for_helper_starts(helpers + 1));
  const std::uint64_t seed = release::runtime_update::seed_version();
  std::string settled;
  for (int i = 0; i < 300 && settled.empty(); ++i) {
    const std::string set = installed_set();
    const base::json::Value status = read_json(harness_->update_file("status.json"));
    const base::json::Value* name =
        status.is_object() ? status.as_object().if_contains("state") : nullptr;
    const std::string state =
        name != nullptr && name->is_string() ? std::string(name->as_string()) : "";
    const bool open = exists(harness_->update_file("transaction.json")) ||
                      exists(harness_->update_file("backup"));
    const std::uint64_t installed =
        release::runtime_update::read_number(harness_->update_file("installed.json"));
    if (!open && set == "new" && installed == test::kCandidateRuntimeVersion &&
        (state == "current" || state == "deferred")) {
      settled = "new " + state;
    }
    if (!open && set == "old" && installed == seed && (state == "rolledBack" || state == "deferred")) {
      settled = "old " + state;
    }
    if (settled.empty()) std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_FALSE(settled.empty()) << "installed: " << installed_set() << ", status: "
                                << test::read_text(harness_->update_file("status.json"));
  if (rollback) {
    EXPECT_EQ(installed_set(), "old");
    EXPECT_FALSE(exists(harness_->paths().state + "/activating-deployment.json"));
    // The user stopped the trial: the release is not to blame, whatever
    // the crash interrupted.
    EXPECT_FALSE(exists(harness_->update_file("failed.json")));
    EXPECT_FALSE(exists(harness_->update_file("stopped-trial.json")));
  }
  expect_no_leftovers();
  EXPECT_TRUE(harness_->status().ok());
  ASSERT_TRUE(harness_->stop());
  std::printf("fault point %s: %s\n", point.c_str(), settled.c_str());
}

std::vector<std::string> compiled_fault_points() {
  std::vector<std::string> points;
  for (std::string_view point : runtime::runtime_update::fault_points()) {
    // A deployment's own activation steps are walked by the transaction's
    // crash test, with a release the deployment carries.
    if (point.starts_with("activate-deployment-")) continue;
    points.emplace_back(point);
  }
  return points;
}

INSTANTIATE_TEST_SUITE_P(EveryPoint, FaultPointWalk, ::testing::ValuesIn(compiled_fault_points()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FaultPointWalk);

}  // namespace
