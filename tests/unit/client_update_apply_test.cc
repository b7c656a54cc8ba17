// A deployment's life in the helper against an Engine with real stand-in
// cores: staging (the coordinator rule, an unchanged deployment, a deployment
// that may not proxy), applying from configuration-ready.json (waiting,
// deferring, staging for the next start, starting now, rolling back a
// candidate that fails), and confirming a runtime activation
// (runtime_started and trial_ready). Engine-backed cases need root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/files.h"
#include "deployment/client_update.h"
#include "deployment/desired.h"
#include "engine/monitor.h"
#include "host/storage.h"
#include "release/manifest.h"
#include "runtime/status.h"
#include "support/core_env.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"

namespace deployment::client_update {
namespace {

using engine::Engine;

// Uses lstat, so a symbolic link counts as present even when its target is missing.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Returns 0 when the path is missing. The tests compare inodes before and after a call, and an
// unchanged inode is taken to mean the file was not replaced.
ino_t inode(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class DeploymentApply : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp skips the test body, but TearDown still runs; resetting the empty optionals
    // there does nothing.
    if (!test::CoreEnv::can_run()) GTEST_SKIP() << "needs root and /dev/net/tun";
    env_.emplace();
    env_->apply_to_process();
    // Staging is accepted only when this variable is exactly "1"; the first test checks the other
    // values.
    coordinator_.emplace(kCoordinatorVariable, "1");
    config_ = test::engine_config(*env_);
    // The kit's public key is written where the configuration points, so verify(config_, ...) and
    // the engine accept the kit's signatures and refuse a stranger's.
    kit_.write_public_key_pem(config_.signing_public_key_file);
    engine_ = std::make_shared<base::Mutex<Engine>>(
        std::in_place, config_, kit_.verifier(), host::RotatingLogger::from_config(config_),
        std::string(64, 'a'), std::make_shared<base::Mutex<std::optional<std::string>>>(), false);
    engine_->lock()->set_resolv_conf(env_->resolv_conf());
  }

  void TearDown() override {
    // The order matters. The engine must go first so that its core is gone before the
    // environment's teardown checks for survivors.
    engine_.reset();  // kills a running core
    coordinator_.reset();
    env_.reset();  // fails the test when a core survived
  }

  static test::BootstrapRecipe session(const std::string& node) {
    test::BootstrapRecipe s;
    s.node.id = node;
    s.node.host = node + ".example.net";
    // A far expiry keeps every session built here valid while the tests run.
    s.expires_at = "2100-01-01T00:00:00Z";
    return s;
  }
  // A deployment for the installed runtime; `node` gives it a session.
  static test::DeploymentRecipe recipe(std::optional<std::string> node,
                                       const char* activation = "automatic") {
    test::DeploymentRecipe r;
    // Using the seed version means the wanted runtime is the installed one. The "runtime not
    // installed yet" case shows apply waiting when the version is one higher.
    r.release.version = release::runtime_update::seed_version();
    if (node) r.session = session(*node);
    r.activation = activation;
    return r;
  }
  base::json::Value signed_deployment(const test::DeploymentRecipe& r) const {
    return kit_.deployment_envelope(r);
  }

  std::string update_file(std::string_view name) const {
    return base::join_path(release::runtime_update::directory(config_), name);
  }
  std::string state_file(std::string_view name) const {
    return base::join_path(config_.state_directory, name);
  }
  void put(const std::string& path, const base::json::Value& document) const {
    // These ASSERTs return only from put, not from the calling test, which continues after a
    // failure here.
    ASSERT_TRUE(host::private_dir(base::parent_path(path)).ok());
    ASSERT_TRUE(host::persist_private_json(path, document).ok());
  }
  // What runtime staging leaves for a deployment whose runtime is installed.
  void want_and_mark_ready(const base::json::Value& document) const {
    put(update_file("deployment.json"), document);
    put(update_file("configuration-ready.json"), document);
  }
  // The session a signed deployment carries, as the engine keeps it.
  std::string bootstrap_text(const base::json::Value& document) const {
    // Verifies with the configured key and writes out the bootstrap the deployment carries. This
    // is the text expected in the pending- and signed-bootstrap files. "<no session>" covers a
    // failed verification or a deployment without a session.
    base::Result<Deployment> deployment = verify(config_, document);
    return deployment.ok() && deployment->bootstrap ? base::json::write(*deployment->bootstrap)
                                                    : "<no session>";
  }
  std::string text(const std::string& path) const {
    base::Result<std::string> content = base::read_file(path);
    return content.ok() ? *content : "<missing>";
  }
  // "{phase}" or "{phase}/{error}" of deployment-status.json; "<none>"
  // without the file.
  std::string recorded() const {
    // Reads the status file and joins phase and error, for example
    // "rolledBack/configuration-activation-failed". An error that is not a string is left out.
    std::optional<base::json::Object> status =
        base::json::read_object_file(update_file("deployment-status.json"));
    if (!status) return "<none>";
    std::string out(status->at("phase").as_string());
    if (const base::json::Value& error = status->at("error"); error.is_string()) {
      out += "/" + std::string(error.as_string());
    }
    return out;
  }

  void start(const std::string& node) {
    // Starts a core on a session built for `node`, so live_node() then reports that id.
    auto started =
        engine_->lock()->start_with_validation(kit_.bootstrap_envelope(session(node)), "test", true);
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  std::optional<std::string> live_node() { return engine_->lock()->node_id(); }
  // -1 when no core runs, which lets tests compare pids even after a stop.
  pid_t core_pid() { return engine_->lock()->core_pid().value_or(-1); }

  base::Result<engine::EngineStatus> stage_request(const base::json::Value& document) {
    // The engine lock is held for the whole staging call, as it is in the daemon.
    return stage(*engine_->lock(), document);
  }
  base::Status apply(bool defer_start = false) { return apply_ready(*engine_->lock(), defer_start); }

  // The monitor with the deployment hooks wired as the daemon wires them.
  engine::Monitor monitor() {
    engine::TickHooks hooks;
    // Deployments are applied from ticks with deferring off, so a deployment that may start now
    // does.
    hooks.apply_ready = [](Engine& engine) { return apply_ready(engine, false); };
    hooks.runtime_started = runtime_started;
    // The monitor shares engine_ and locks it on each tick, so a tick must not run while a test
    // holds engine_->lock().
    return engine::Monitor(engine_, engine::Monitor::Clock::now, nullptr, std::move(hooks));
  }

  test::SigningKit kit_;
  std::optional<test::CoreEnv> env_;
  std::optional<test::ScopedEnv> coordinator_;
  host::Config config_;
  engine::SharedEngine engine_;
};

// Each refused case must leave no staged document, no check file and no status, and write no
// client-update event to the log.
TEST_F(DeploymentApply, StagingIsRefusedWithoutTheCoordinatorOrAValidDeployment) {
  const base::json::Value valid = signed_deployment(recipe(std::nullopt));
  test::SigningKit stranger;
  const std::uint64_t now = host::unix_time();
  test::DeploymentRecipe expired = recipe(std::nullopt);
  expired.issued_at = now - 100;
  expired.expires_at = now - 1;
  // This message covers an unset variable and every value other than exactly "1", including "1"
  // followed by a newline.
  const std::string refused = "client update coordinator requires a full client upgrade";
  struct Case {
    const char* name;
    const char* coordinator;  // nullptr: unset
    base::json::Value document;
    std::string error;
  };
  const Case cases[] = {
      {"coordinator unset", nullptr, valid, refused},
      {"coordinator empty", "", valid, refused},
      {"coordinator 2", "2", valid, refused},
      {"coordinator 1 with a newline", "1\n", valid, refused},
      {"signed by another key", "1", stranger.deployment_envelope(recipe(std::nullopt)),
       "bootstrap signing key mismatch"},
      {"expired", "1", signed_deployment(expired), "invalid signed deployment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's variable is dropped so each case sets or unsets it alone. The case's ScopedEnv
    // then restores it at the end of the iteration.
    coordinator_.reset();
    std::optional<test::ScopedEnv> set;
    if (c.coordinator) {
      set.emplace(kCoordinatorVariable, c.coordinator);
    } else {
      ::unsetenv(kCoordinatorVariable);
    }
    base::Result<engine::EngineStatus> staged = stage_request(c.document);
    ASSERT_FALSE(staged.ok());
    EXPECT_EQ(staged.error().message(), c.error);
    EXPECT_FALSE(exists(update_file("deployment.json")));
    EXPECT_FALSE(exists(update_file("check")));
    EXPECT_EQ(recorded(), "<none>");
  }
  EXPECT_EQ(test::count_events_with_prefix(config_.log_file, "component=client-update"), 0u);
}

TEST_F(DeploymentApply, StagingTheSameDeploymentTwiceWritesNothingTheSecondTime) {
  // Issued a few seconds ago, so that the later one below differs from it
  // even when the clock turns a second between the two signatures.
  test::DeploymentRecipe earlier = recipe(std::nullopt);
  earlier.issued_at = host::unix_time() - 10;
  const base::json::Value first = signed_deployment(earlier);
  const std::string staged_event =
      "component=client-update deployment staged id=" + std::string(test::kTestDeploymentId) +
      " runtime=" + std::to_string(release::runtime_update::seed_version());

  // The first staging stores the document as signed, records "pending", writes "1" to the check
  // file and logs one staged event.
  base::Result<engine::EngineStatus> staged = stage_request(first);
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  EXPECT_EQ(*staged, engine::EngineStatus{});
  EXPECT_EQ(text(update_file("deployment.json")), base::json::write(first));
  EXPECT_EQ(recorded(), "pending");
  EXPECT_EQ(text(update_file("check")), "1");
  EXPECT_EQ(test::count_events(config_.log_file, staged_event), 1u);

  // The check file is removed so that a second staging that rewrote it would show up.
  ASSERT_EQ(::unlink(update_file("check").c_str()), 0);
  const ino_t document = inode(update_file("deployment.json"));
  const ino_t status = inode(update_file("deployment-status.json"));
  // Staging the identical document again must not replace the document or the status, must not
  // recreate the check file and must log nothing.
  staged = stage_request(first);
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  EXPECT_EQ(*staged, engine::EngineStatus{});
  EXPECT_EQ(inode(update_file("deployment.json")), document);
  EXPECT_EQ(inode(update_file("deployment-status.json")), status);
  EXPECT_FALSE(exists(update_file("check")));
  EXPECT_EQ(test::count_events(config_.log_file, staged_event), 1u);

  // A new signature over the same deployment is another document: staged.
  test::DeploymentRecipe later = recipe(std::nullopt);
  // The earlier recipe was issued 10 seconds back and this one 1 second back, so the signed
  // documents differ even if the clock ticks between signatures. A new document is staged again.
  later.issued_at = host::unix_time() - 1;
  const base::json::Value second = signed_deployment(later);
  ASSERT_TRUE(stage_request(second).ok());
  EXPECT_EQ(text(update_file("deployment.json")), base::json::write(second));
  EXPECT_EQ(text(update_file("check")), "1");
  EXPECT_EQ(test::count_events(config_.log_file, staged_event), 2u);
}

// A group member may replay a signed deployment with megabytes of members
// nobody signed. Only the signed members are kept, so nothing of the padding
// reaches the wanted document, the copies staging makes of it or the
// applied record; a replay padded otherwise is the same deployment.
TEST_F(DeploymentApply, AReplayPaddedWithUnsignedMembersKeepsOnlyItsSignedMembers) {
  const base::json::Value document = signed_deployment(recipe(std::nullopt));
  // Copies the signed deployment and adds a top-level member holding 120000 numbers.
  const auto padded = [&](const char* member) {
    base::json::Array padding;
    for (int i = 0; i < 120000; ++i) padding.emplace_back(1e15);
    base::json::Value value = document;
    value.as_object()[member] = std::move(padding);
    return value;
  };
  const base::json::Value replay = padded("padding");
  // 1 << 20 is 1048576 bytes, so the replay is over a mebibyte before staging.
  ASSERT_GT(base::json::write(replay).size(), std::size_t{1} << 20);

  base::Result<engine::EngineStatus> staged = stage_request(replay);
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  // The stored document is the signed one without the padding.
  EXPECT_EQ(text(update_file("deployment.json")), base::json::write(document));
  const ino_t stored = inode(update_file("deployment.json"));
  ASSERT_TRUE(stage_request(padded("other")).ok());
  // Padding under another member name leaves the stored file's inode unchanged, so the replay
  // counts as the deployment already staged.
  EXPECT_EQ(inode(update_file("deployment.json")), stored);

  // Staging hands the wanted document on; applying it records it.
  base::Result<std::optional<WantedDeployment>> wanted = desired(config_);
  ASSERT_TRUE(wanted.ok() && wanted->has_value());
  put(update_file("configuration-ready.json"), (*wanted)->document);
  ASSERT_TRUE(apply().ok());
  EXPECT_EQ(text(state_file("applied-deployment.json")), base::json::write(document));
}

TEST_F(DeploymentApply, ADeploymentThatMayNotProxyStopsTheProxyAndDropsBothCachedBootstraps) {
  start("hk-01");
  // A pending bootstrap is staged next to the running one, so both cached bootstraps exist before
  // the deployment arrives.
  ASSERT_TRUE(engine_->lock()->stage(kit_.bootstrap_envelope(session("hk-02"))).ok());
  ASSERT_TRUE(exists(state_file("pending-bootstrap.json")));
  const pid_t core = core_pid();
  test::DeploymentRecipe disabled = recipe(std::nullopt);
  disabled.can_proxy = false;

  // Staging a deployment that may not proxy returns the default status after stopping the live
  // core, turning the proxy off and deleting both bootstrap files and the enabled marker. Its
  // status is still only "pending".
  base::Result<engine::EngineStatus> staged = stage_request(signed_deployment(disabled));
  ASSERT_TRUE(staged.ok()) << staged.error().message();
  EXPECT_EQ(*staged, engine::EngineStatus{});
  EXPECT_FALSE(test::process_alive(core));
  EXPECT_FALSE(engine_->lock()->desired_enabled());
  for (const char* name : {"signed-bootstrap.json", "pending-bootstrap.json", "proxy-enabled"}) {
    EXPECT_FALSE(exists(state_file(name))) << name;
  }
  EXPECT_EQ(recorded(), "pending");
}

// apply_ready with the proxy stopped and not wanted, per situation of the
// files: whether it applies, waits, or drops the marker.
TEST_F(DeploymentApply, ApplyReadyFollowsTheMarkerTheWantedDeploymentAndTheInstalledRuntime) {
  // Four documents for the table: the wanted one, another deployment id, a runtime one version
  // above the installed one, and one signed by another key.
  const base::json::Value wanted = signed_deployment(recipe("hk-02"));
  test::DeploymentRecipe other_recipe = recipe("hk-02");
  other_recipe.deployment_id = std::string(64, 'e');
  const base::json::Value other = signed_deployment(other_recipe);
  test::DeploymentRecipe newer_recipe = recipe("hk-02");
  newer_recipe.release.version = release::runtime_update::seed_version() + 1;
  const base::json::Value newer = signed_deployment(newer_recipe);
  test::SigningKit stranger;
  const base::json::Value foreign = stranger.deployment_envelope(recipe("hk-02"));

  struct Case {
    const char* name;
    std::optional<base::json::Value> desired;  // deployment.json
    std::optional<base::json::Value> marker;   // configuration-ready.json
    bool transaction;                          // a runtime activation in progress
    std::string error;                         // "" = success
    bool marker_stays;
    std::string phase;                         // recorded(); "<none>" = nothing recorded
  };
  const Case cases[] = {
      {"runtime activation in progress", wanted, wanted, true, "", true, "<none>"},
      {"no marker", wanted, std::nullopt, false, "", false, "<none>"},
      {"nothing wanted", std::nullopt, wanted, false, "", true, "<none>"},
      {"marker of another deployment", wanted, other, false, "", false, "<none>"},
      {"runtime not installed yet", newer, newer, false, "", true, "<none>"},
      {"marker signed by another key", wanted, foreign, false, "bootstrap signing key mismatch", true,
       "<none>"},
      {"wanted deployment signed by another key", foreign, wanted, false,
       "bootstrap signing key mismatch", true, "<none>"},
      {"applied as the next start's configuration", wanted, wanted, false, "", false, "ready"},
  };
  // Each case starts from cleared update and state files, so no case sees what an earlier one
  // left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"deployment.json", "configuration-ready.json", "transaction.json",
                             "deployment-status.json"}) {
      ::unlink(update_file(name).c_str());
    }
    ::unlink(state_file("applied-deployment.json").c_str());
    ::unlink(state_file("pending-bootstrap.json").c_str());
    if (c.desired) put(update_file("deployment.json"), *c.desired);
    if (c.marker) put(update_file("configuration-ready.json"), *c.marker);
    // Any transaction file counts as an activation in progress; its content is not read here.
    if (c.transaction) put(update_file("transaction.json"), base::json::Object());

    base::Status applied = apply();
    EXPECT_EQ(applied.ok() ? "" : applied.error().message(), c.error);
    EXPECT_EQ(exists(update_file("configuration-ready.json")), c.marker_stays);
    EXPECT_EQ(recorded(), c.phase);
    // Only the "ready" case writes the applied record and a pending bootstrap holding the wanted
    // deployment's session. Every other case leaves both absent.
    const bool done = c.phase == "ready";
    EXPECT_EQ(text(state_file("applied-deployment.json")),
              done ? base::json::write(wanted) : "<missing>");
    EXPECT_EQ(text(state_file("pending-bootstrap.json")),
              done ? bootstrap_text(wanted) : "<missing>");
    // The proxy is neither running nor wanted, so applying never starts a core, not even in the
    // "ready" case.
    EXPECT_EQ(core_pid(), -1);
  }
}

TEST_F(DeploymentApply, NextStartDeploymentWaitsWhileTheProxyRunsAndIsStagedOnTheFirstTickAfter) {
  start("hk-01");
  const base::json::Value document = signed_deployment(recipe("hk-02", "next-start"));
  ASSERT_TRUE(stage_request(document).ok());
  put(update_file("configuration-ready.json"), document);
  engine::Monitor ticks = monitor();

  const pid_t core = core_pid();
  // Two ticks while the proxy runs show that the wait holds: the same core, node hk-01, the marker
  // kept and the phase still "pending".
  ASSERT_TRUE(ticks.tick());
  ASSERT_TRUE(ticks.tick());
  EXPECT_EQ(core_pid(), core);
  EXPECT_EQ(live_node(), "hk-01");
  EXPECT_TRUE(exists(update_file("configuration-ready.json")));
  EXPECT_EQ(recorded(), "pending");

  ASSERT_TRUE(engine_->lock()->stop().ok());
  // After the stop, one tick applies the deployment for the next start: "ready", marker removed,
  // applied record written, without starting a core.
  ASSERT_TRUE(ticks.tick());
  EXPECT_EQ(core_pid(), -1);
  EXPECT_EQ(recorded(), "ready");
  EXPECT_FALSE(exists(update_file("configuration-ready.json")));
  EXPECT_EQ(text(state_file("applied-deployment.json")), base::json::write(document));
  EXPECT_EQ(test::count_events_with_prefix(config_.log_file,
                                           "component=client-update deployment activation failed"),
            0u);

  // The next start is the deployment's session.
  ASSERT_TRUE(engine_->lock()->start_cached("test").ok());
  EXPECT_EQ(live_node(), "hk-02");
}

TEST_F(DeploymentApply, AnAutomaticDeploymentStartsAtOnceThroughApplyingToCurrent) {
  start("hk-01");
  const base::json::Value document = signed_deployment(recipe("hk-02"));
  ASSERT_TRUE(stage_request(document).ok());
  put(update_file("configuration-ready.json"), document);
  // A controller that refuses every request keeps the new core from looking
  // ready until the phase recorded during the start has been seen.
  env_->control(R"({"status":503})");
  base::Status applied;
  // The worker holds the engine lock for all of apply. recorded() reads only the status file, so
  // the main thread can poll it without blocking on the lock.
  std::thread worker([&] { applied = apply(); });
  std::string seen = recorded();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 5 ms for up to 20 seconds until the phase leaves "pending". The 503 controller
  // keeps the new core from being ready, so "applying" can be seen.
  while (seen == "pending" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    seen = recorded();
  }
  // Once the controller answers normally, the new core can become ready and apply can finish.
  env_->control("{}");
  worker.join();
  EXPECT_EQ(seen, "applying");
  ASSERT_TRUE(applied.ok()) << applied.error().message();

  EXPECT_EQ(recorded(), "current");
  EXPECT_EQ(live_node(), "hk-02");
  EXPECT_FALSE(exists(update_file("configuration-ready.json")));
  EXPECT_EQ(text(state_file("applied-deployment.json")), base::json::write(document));
  // The signed bootstrap in the state directory is now the deployment's session, so a later
  // restart keeps hk-02.
  EXPECT_EQ(text(state_file("signed-bootstrap.json")), bootstrap_text(document));

  // The status answer's projection: the applied deployment with the live
  // connection, then "ready" once the proxy stops.
  auto projected = [&](bool active) {
    // Builds the status answer from the files, then fills it with the engine's live node and
    // policy digest while holding the lock, so both come from one moment.
    base::json::Value answer = runtime::runtime_update::status(config_);
    auto engine = engine_->lock();
    project_connection_state(answer, active, false, engine->node_id(), engine->policy_digest());
    return answer.as_object().at("deployment").as_object();
  };
  auto member = [](const base::json::Object& object, const char* key) {
    const base::json::Value* value = object.if_contains(key);
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : "<none>";
  };
  const base::json::Object deployment = projected(true);
  EXPECT_EQ(member(deployment, "phase"), "current");
  EXPECT_EQ(member(deployment, "appliedDeploymentId"), test::kTestDeploymentId);
  EXPECT_EQ(member(deployment, "nodeId"), "hk-02");
  EXPECT_EQ(member(deployment, "policySha256"), engine_->lock()->policy_digest().value_or("?"));
  ASSERT_TRUE(engine_->lock()->stop().ok());
  // With the proxy stopped, the same applied deployment is projected as "ready" instead of
  // "current".
  EXPECT_EQ(member(projected(false), "phase"), "ready");
}

TEST_F(DeploymentApply, ACandidateThatFailsToStartIsRolledBack) {
  start("hk-01");
  const base::json::Value document = signed_deployment(recipe("hk-02"));
  ASSERT_TRUE(stage_request(document).ok());
  put(update_file("configuration-ready.json"), document);
  env_->control(R"({"runExitWhenConfigHas":"hk-02.example.net"})");

  base::Status applied = apply();
  ASSERT_FALSE(applied.ok());
  EXPECT_EQ(applied.error().message(), "sing-box exited during startup");
  // The failed candidate is rolled back. The status carries the reason, the marker is dropped and
  // nothing is recorded as applied.
  EXPECT_EQ(recorded(), "rolledBack/configuration-activation-failed");
  EXPECT_FALSE(exists(update_file("configuration-ready.json")));
  EXPECT_FALSE(exists(state_file("applied-deployment.json")));
  EXPECT_EQ(live_node(), "hk-01");  // the previous configuration runs again
}

TEST_F(DeploymentApply, ADeploymentWithoutItsSessionWaitsWhileTheProxyIsWanted) {
  start("hk-01");
  const base::json::Value document = signed_deployment(recipe(std::nullopt));
  ASSERT_TRUE(stage_request(document).ok());
  put(update_file("configuration-ready.json"), document);

  // While the proxy is wanted and the deployment has no session to run, apply succeeds and records
  // a deferral with its reason. The marker stays, and hk-01 keeps running.
  ASSERT_TRUE(apply().ok());
  EXPECT_EQ(recorded(), "deferred/compatible-target-session-unavailable");
  EXPECT_TRUE(exists(update_file("configuration-ready.json")));
  EXPECT_EQ(live_node(), "hk-01");

  ASSERT_TRUE(engine_->lock()->stop().ok());
  // Once the proxy is stopped, the same marker applies as the next start's configuration.
  ASSERT_TRUE(apply().ok());
  EXPECT_EQ(recorded(), "ready");
  EXPECT_FALSE(exists(update_file("configuration-ready.json")));
  EXPECT_EQ(text(state_file("applied-deployment.json")), base::json::write(document));
}

// After the supervisor activated a deployment's runtime: whether the trial
// counts as healthy (trial_ready), and whether runtime_started confirms the
// deployment or waits.
TEST_F(DeploymentApply, RuntimeStartedAndTrialReadyFollowTheLiveSession) {
  const base::json::Value document = signed_deployment(recipe("hk-02"));
  test::SigningKit stranger;
  struct Case {
    const char* name;
    std::optional<base::json::Value> activating;  // activating-deployment.json
    std::optional<std::string> node;              // the core's session; nullopt: stopped
    bool wanted;
    bool transaction;
    bool trial_ready;
    std::string error;  // of runtime_started; "" = success
    std::string phase;  // recorded(); "<none>": waits, nothing recorded
  };
  // Traced by the table: trial_ready is false only while the proxy is wanted and the activating
  // deployment's session is not confirmed live (stopped, unreadable or another node).
  // runtime_started records "ready" when stopped, "current" when a core runs, and "validating"
  // during a transaction; a wanted proxy waits for the session.
  const Case cases[] = {
      {"nothing activating", std::nullopt, std::nullopt, true, false, true, "", "<none>"},
      {"not wanted, stopped", document, std::nullopt, false, false, true, "", "ready"},
      {"wanted, stopped: waits", document, std::nullopt, true, false, false, "", "<none>"},
      {"wanted, unreadable document", stranger.deployment_envelope(recipe("hk-02")), std::nullopt,
       true, false, false, "bootstrap signing key mismatch", "<none>"},
      {"not wanted, unreadable document", stranger.deployment_envelope(recipe("hk-02")),
       std::nullopt, false, false, true, "bootstrap signing key mismatch", "<none>"},
      {"wanted, another session runs: waits", document, "hk-01", true, false, false, "", "<none>"},
      {"not wanted, another session runs", document, "hk-01", false, false, true, "", "current"},
      {"wanted, the session runs", document, "hk-02", true, false, true, "", "current"},
      {"the session runs during the trial", document, "hk-02", true, true, true, "", "validating"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Status and transaction files are cleared each case, but the running core is kept between
    // cases where possible.
    for (const char* name : {"transaction.json", "deployment-status.json"}) {
      ::unlink(update_file(name).c_str());
    }
    for (const char* name : {"activating-deployment.json", "applied-deployment.json"}) {
      ::unlink(state_file(name).c_str());
    }
    // The core is restarted or stopped only when the case needs a session other than the live one,
    // so consecutive cases on the same node reuse the running core.
    if (c.node != live_node()) {
      if (c.node) {
        start(*c.node);
      } else {
        ASSERT_TRUE(engine_->lock()->stop().ok());
      }
    }
    ASSERT_TRUE(engine_->lock()->set_desired_enabled(c.wanted).ok());
    if (c.activating) put(state_file("activating-deployment.json"), *c.activating);
    if (c.transaction) put(update_file("transaction.json"), base::json::Object());

    // trial_ready is checked before runtime_started, because confirming removes the activating
    // file it reads.
    EXPECT_EQ(trial_ready(*engine_->lock()), c.trial_ready);
    base::Status started = runtime_started(*engine_->lock());
    EXPECT_EQ(started.ok() ? "" : started.error().message(), c.error);
    EXPECT_EQ(recorded(), c.phase);
    // Any recorded phase means the deployment was confirmed. The activating file must then be gone
    // and the applied record written, while a wait leaves the activating file in place.
    const bool confirmed = c.phase != "<none>";
    EXPECT_EQ(exists(state_file("activating-deployment.json")), c.activating && !confirmed);
    EXPECT_EQ(text(state_file("applied-deployment.json")),
              confirmed ? base::json::write(document) : "<missing>");
  }
}

}  // namespace
}  // namespace deployment::client_update
