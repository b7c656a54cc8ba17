// The engine monitor's tick, driven directly on a synthetic clock against an
// Engine with real stand-in cores: restarts of a wanted core, the waiting
// message logged once, the DNS capture re-proved, periodic probes, the
// escalation from failed probes through a soft reset to a hard restart from
// the signed cache, the authentication-rejected path, and probe reports that
// arrive after the core was replaced. Engine-backed cases need root.
#include "engine/monitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "support/core_env.h"
#include "support/monitor_fixture.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"

namespace {

using engine::Engine;
using engine::Monitor;
using std::chrono::seconds;

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// An Engine that never runs a core, its directories and log in a scratch
// directory.
class MonitorLifecycle : public ::testing::Test {
 protected:
  MonitorLifecycle() {
    config_.runtime_directory = dir_.file("run");
    config_.state_directory = dir_.file("state");
    config_.metrics_listen_address = "127.0.0.1:9";
    config_.log_file = dir_.file("helper.log");
    ::mkdir(config_.runtime_directory.c_str(), 0750);
    ::mkdir(config_.state_directory.c_str(), 0700);
  }

  engine::SharedEngine idle_engine() const {
    return std::make_shared<base::Mutex<Engine>>(
        std::in_place, config_, kit_.verifier(), host::RotatingLogger::from_config(config_),
        std::string(64, 'a'), std::make_shared<base::Mutex<std::optional<std::string>>>(), false);
  }

  test::TempDir dir_;
  host::Config config_;
  test::SigningKit kit_;
};

// Without any core: the monitor ends on a poisoned Engine and on the stop
// flag, and writes nothing then.
TEST_F(MonitorLifecycle, EndsOnPoisonedEngineAndOnStop) {
  engine::SharedEngine idle = idle_engine();
  Monitor running(idle);
  EXPECT_TRUE(running.tick());
  std::atomic<bool> stop{true};
  Monitor stopping(idle, Monitor::Clock::now, &stop);
  EXPECT_FALSE(stopping.tick());
  idle->poison();
  EXPECT_FALSE(running.tick());
  EXPECT_EQ(test::log_events(config_.log_file), std::vector<std::string>{});
}

// The deployment hooks open every tick: runtime_started only after
// apply_ready succeeded, either one's error logged under "client-update",
// and the tick goes on to the readiness step either way.
TEST_F(MonitorLifecycle, DeploymentHooksRunInOrderAndTheirErrorsAreLogged) {
  engine::SharedEngine idle = idle_engine();

  struct Case {
    const char* name;
    const char* apply_error;    // nullptr: success
    const char* started_error;  // nullptr: success
    std::vector<std::string> calls;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"both succeed", nullptr, nullptr, {"apply_ready", "runtime_started", "ready"}, {}},
      {"apply_ready fails", "marker unreadable", nullptr, {"apply_ready", "ready"},
       {"component=client-update deployment activation failed: marker unreadable"}},
      {"runtime_started fails", nullptr, "no space left", {"apply_ready", "runtime_started", "ready"},
       {"component=client-update deployment activation failed: no space left"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(config_.log_file.c_str());
    std::vector<std::string> calls;
    auto outcome = [](const char* error) {
      return error ? base::Status(base::Error(error)) : base::ok_status();
    };
    engine::TickHooks hooks;
    hooks.apply_ready = [&](Engine&) {
      calls.push_back("apply_ready");
      return outcome(c.apply_error);
    };
    hooks.runtime_started = [&](Engine&) {
      calls.push_back("runtime_started");
      return outcome(c.started_error);
    };
    hooks.ready = [&](Engine&) { calls.push_back("ready"); };
    Monitor monitor(idle, Monitor::Clock::now, nullptr, std::move(hooks));
    EXPECT_TRUE(monitor.tick());
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(test::log_events(config_.log_file), c.events);
  }
}

class MonitorTest : public test::MonitorFixture {
 protected:
  void SetUp() override {
    if (!test::CoreEnv::can_run()) GTEST_SKIP() << "needs root and /dev/net/tun";
    env_.emplace();
    env_->apply_to_process();
    request_log_env_.emplace("STAND_IN_REQUEST_LOG", requests_file());
    config_ = test::engine_config(*env_);
    engine_ = std::make_shared<base::Mutex<Engine>>(
        std::in_place, config_, kit_.verifier(), host::RotatingLogger::from_config(config_),
        std::string(64, 'a'), tags_, false);
    engine_->lock()->set_resolv_conf(env_->resolv_conf());
    monitor_.emplace(engine_, [this]() { return now_; });
  }

  void TearDown() override {
    monitor_.reset();
    engine_.reset();  // kills a running core
    request_log_env_.reset();
    env_.reset();  // fails the test when a core survived
  }

  // A user's start: the core runs, the envelope is cached, the proxy wanted.
  void start(const test::BootstrapRecipe& s = recipe()) {
    auto started = engine_->lock()->start_with_validation(envelope(s), "test", true);
    ASSERT_TRUE(started.ok()) << started.error().message();
  }
  pid_t core_pid() { return engine_->lock()->core_pid().value_or(-1); }
  std::uint64_t instance() { return engine_->lock()->core_instance(); }
  void advance(int s) { now_ += seconds(s); }
  bool tick() { return monitor_->tick(); }

  std::string log() const { return config_.log_file; }
  std::string state_file(std::string_view name) const {
    return base::join_path(config_.state_directory, name);
  }
  // Makes every HTTPS delay request of the probe fail at the core.
  void fail_https() const {
    env_->control(R"({"httpsFail":["https://www.gstatic.com/generate_204",)"
                  R"("https://cp.cloudflare.com/generate_204"]})");
  }

  std::optional<test::ScopedEnv> request_log_env_;
  host::Config config_;
  engine::TagHolder tags_ = std::make_shared<base::Mutex<std::optional<std::string>>>();
  engine::SharedEngine engine_;
  Monitor::Clock::time_point now_ = Monitor::Clock::time_point() + std::chrono::hours(1000);
  std::optional<Monitor> monitor_;
};

// One recovery attempt on the Engine itself, per situation: which path it
// takes, what it answers, and whether the core was replaced.
TEST_F(MonitorTest, RecoverNetworkPaths) {
  struct Case {
    std::string name;
    std::string control;                 // the core's answers during recovery
    bool restart;
    bool cooldown_passed;
    std::optional<std::uint64_t> now;    // Unix seconds given to recovery
    std::optional<std::string> cache;    // replaces signed-bootstrap.json
    bool disable = false;                // the proxy is no longer wanted
    std::string error;                   // "" = success
    std::size_t deletes;                 // DELETE /connections sent
    std::vector<std::string> network;    // "network" events of recovery
    bool replaced;
  };
  const std::string soft_done =
      "component=network network recovery reset outbound sessions; awaiting data-plane verification";
  const std::string hard_done =
      "component=network network recovery restarted core with a verified signed cache; awaiting "
      "data-plane verification";
  const std::string waiting =
      "network recovery waiting for a usable signed grant; current TUN preserved";
  const Case cases[] = {
      {"soft reset", "{}", false, false, std::nullopt, std::nullopt, false, "", 1, {soft_done}, false},
      {"DELETE answered 200: the soft reset failed, the cache restarts the core",
       R"({"deleteStatus":200})", false, true, std::nullopt, std::nullopt, false, "", 1,
       {"component=network soft recovery failed; checking signed restart cache: local core "
        "rejected network recovery",
        hard_done},
       true},
      {"restart within the cool-down", "{}", true, false, std::nullopt, std::nullopt, false,
       "network recovery restart cooldown; current TUN preserved", 0, {}, false},
      {"restart without a usable cache", "{}", true, true, std::nullopt, std::string("{}"), false,
       waiting, 0, {}, false},
      {"live grant close to expiry: no soft reset; the same grant is too old for the cache too",
       "{}", false, true, test::kFarFuture - 20, std::nullopt, false, waiting, 0, {}, false},
      {"proxy not wanted: nothing happens", R"({"deleteStatus":200})", true, true, std::nullopt,
       std::nullopt, true, "", 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_->control("{}");
    start();
    const pid_t before = core_pid();
    const std::size_t deletes = count_requests("DELETE /connections");
    const std::size_t events = test::log_events(log()).size();
    if (c.cache) test::write_text(state_file("signed-bootstrap.json"), *c.cache);
    env_->control(c.control);
    base::Status outcome;
    {
      auto engine = engine_->lock();
      if (c.disable) engine->clear_desired_enabled_flag();
      outcome = engine->recover_network(c.restart, c.cooldown_passed, c.now);
    }
    EXPECT_EQ(outcome.ok() ? "" : outcome.error().message(), c.error);
    EXPECT_EQ(count_requests("DELETE /connections") - deletes, c.deletes);
    std::vector<std::string> network;
    const std::vector<std::string> all = test::log_events(log());
    for (std::size_t i = events; i < all.size(); ++i) {
      if (all[i].starts_with("component=network network recovery") ||
          all[i].starts_with("component=network soft recovery")) {
        network.push_back(all[i]);
      }
    }
    EXPECT_EQ(network, c.network);
    EXPECT_EQ(core_pid() != before, c.replaced);
    EXPECT_TRUE(test::process_alive(core_pid()));
    // Back to a wanted proxy with a usable cache for the next case.
    env_->control("{}");
    auto stopped = engine_->lock()->stop();
    ASSERT_TRUE(stopped.ok()) << stopped.error().message();
  }
}

TEST_F(MonitorTest, WantedCoreIsRestartedAndAWaitingMessageIsLoggedOnce) {
  start();
  const pid_t first = core_pid();
  kill_and_wait(first);

  // One tick brings a new core from the cache.
  ASSERT_TRUE(tick());
  const pid_t second = core_pid();
  EXPECT_NE(second, first);
  EXPECT_TRUE(test::process_alive(second));
  EXPECT_EQ(test::count_events_with_prefix(
                log(), "component=startup phase=verify-cache reason=automatic-recovery "),
            1u);

  // A restart that keeps failing says so once.
  const std::string cached = test::read_text(state_file("signed-bootstrap.json"));
  test::write_text(state_file("signed-bootstrap.json"), "{}");
  kill_and_wait(second);
  for (int i = 0; i < 3; ++i) {
    advance(3);
    ASSERT_TRUE(tick());
  }
  EXPECT_EQ(test::count_events_with_prefix(log(), "component=monitor sing-box automatic recovery waiting: "),
            1u);
  ASSERT_TRUE(monitor_->last_waiting().has_value());
  EXPECT_EQ(engine_->lock()->core_pid(), std::nullopt);
  EXPECT_TRUE(engine_->lock()->recovering());

  // Once the cache is usable again the core returns, and the first healthy
  // probe on it closes the waiting episode.
  test::write_text(state_file("signed-bootstrap.json"), cached);
  advance(3);
  ASSERT_TRUE(tick());
  EXPECT_TRUE(test::process_alive(core_pid()));
  advance(3);
  ASSERT_TRUE(tick());  // first observation of the new core
  advance(10);
  ASSERT_TRUE(tick());  // its first periodic probe
  EXPECT_EQ(monitor_->last_waiting(), std::nullopt);
  EXPECT_EQ(test::count_events(log(), "component=monitor sing-box automatic recovery succeeded"), 1u);
}

TEST_F(MonitorTest, RemovedDnsCaptureIsReinstalled) {
  start();
  ASSERT_TRUE(tick());
  const std::string captured = "component=network system DNS captured by temporary service address=";
  ASSERT_EQ(test::count_events_with_prefix(log(), captured), 1u);
  const std::string tun = env_->tun_name();
  // The capture reverted behind the helper's back.
  const std::string revert = "LC_ALL=C resolvectl revert " + tun;
  ASSERT_EQ(std::system(revert.c_str()), 0);
  advance(3);
  ASSERT_TRUE(tick());
  EXPECT_EQ(test::count_events_with_prefix(log(), captured), 2u);
  EXPECT_TRUE(engine_->lock()->dns_lease().has_value());
  // Now it stands, and the next tick leaves it alone.
  advance(3);
  ASSERT_TRUE(tick());
  EXPECT_EQ(test::count_events_with_prefix(log(), captured), 2u);
}

TEST_F(MonitorTest, HealthyPeriodicProbeWritesNoHealthEvent) {
  start();
  ASSERT_TRUE(tick());  // observes the core: first probe 10 s later
  advance(9);
  ASSERT_TRUE(tick());
  EXPECT_EQ(count_requests("GET /dns/query"), 0u);
  advance(1);
  ASSERT_TRUE(tick());
  EXPECT_EQ(count_requests("GET /dns/query"), 1u);
  EXPECT_EQ(count_requests("GET /proxies/company-proxy/delay"), 1u);
  EXPECT_EQ(test::count_events_with_prefix(log(), "component=health "), 0u);
  EXPECT_EQ(monitor_->record().next_probe, now_ + seconds(30));
  EXPECT_FALSE(monitor_->record().pending);
}

TEST_F(MonitorTest, FailedProbesEscalateFromSoftResetToCachedRestart) {
  start();
  // A newer grant waits in the pending cache.
  const base::json::Value staged = envelope(recipe("jp-02"));
  ASSERT_TRUE(engine_->lock()->stage(staged).ok());
  const pid_t first = core_pid();
  const std::uint64_t one = instance();
  fail_https();

  ASSERT_TRUE(tick());
  advance(10);
  ASSERT_TRUE(tick());  // first failure: nothing is pending yet
  EXPECT_FALSE(monitor_->record().pending);
  advance(5);
  ASSERT_TRUE(tick());  // second failure: recovery is wanted
  EXPECT_TRUE(monitor_->record().pending);
  EXPECT_TRUE(engine_->lock()->recovering_flag());
  EXPECT_EQ(count_requests("DELETE /connections"), 0u);

  // 3 s later: the soft reset, verified at once, and failing again.
  advance(3);
  ASSERT_TRUE(tick());
  EXPECT_EQ(count_requests("DELETE /connections"), 1u);
  EXPECT_EQ(core_pid(), first);
  const std::string id = std::to_string(one);
  const std::vector<std::string> expected_health = {
      "component=health data-plane probe instance=" + id + " verifying=false dns=true https=false",
      "component=health data-plane probe instance=" + id + " verifying=false dns=true https=false",
      "component=health data-plane probe instance=" + id + " verifying=true dns=true https=false",
  };
  std::vector<std::string> health;
  for (const std::string& event : test::log_events(log())) {
    if (event.starts_with("component=health ")) health.push_back(event);
    if (event.starts_with("component=network network recovery") ||
        event.starts_with("component=network soft recovery")) {
      health.push_back(event);
    }
  }
  ASSERT_EQ(health.size(), 5u);
  for (std::size_t i : {0u, 1u}) EXPECT_TRUE(health[i].starts_with(expected_health[i])) << health[i];
  EXPECT_TRUE(health[0].find(" pending=false dns[0]=ok https[0]=") != std::string::npos) << health[0];
  EXPECT_TRUE(health[1].find(" pending=true ") != std::string::npos) << health[1];
  EXPECT_EQ(health[2], "component=network network recovery action=Some(Reset) "
                       "reason=data-plane-probe-failed instance=" + id + " path=Unknown");
  EXPECT_EQ(health[3], "component=network network recovery reset outbound sessions; awaiting "
                       "data-plane verification");
  EXPECT_TRUE(health[4].starts_with(expected_health[2])) << health[4];
  EXPECT_TRUE(monitor_->record().escalate);

  // The data plane is healthy again by the time the restart is verified.
  env_->control("{}");
  advance(3);
  ASSERT_TRUE(tick());
  EXPECT_NE(core_pid(), first);
  EXPECT_FALSE(test::process_alive(first));
  EXPECT_EQ(engine_->lock()->node_id(), "jp-02");
  EXPECT_EQ(test::count_events(log(), "component=network network recovery action=Some(Restart) "
                                      "reason=data-plane-probe-failed instance=" + id + " path=Unknown"),
            1u);
  EXPECT_EQ(test::count_events(log(), "component=network network recovery restarted core with a "
                                      "verified signed cache; awaiting data-plane verification"),
            1u);
  EXPECT_EQ(test::count_events(log(), "component=network network recovery verified managed HTTPS and DNS"),
            1u);
  auto promoted = base::json::parse(test::read_text(state_file("signed-bootstrap.json")));
  ASSERT_TRUE(promoted.ok());
  EXPECT_EQ(*promoted, staged);
  EXPECT_FALSE(exists(state_file("pending-bootstrap.json")));
  EXPECT_FALSE(monitor_->record().pending);
  EXPECT_FALSE(engine_->lock()->recovering());
}

TEST_F(MonitorTest, RejectedAuthenticationSkipsTheSoftResetAndRefusesTheSameGrant) {
  env_->control(R"({"runStdout":"ERROR outbound authentication failed, status code: 401"})");
  start();
  for (int i = 0; i < 500 && !engine_->lock()->authentication_rejected(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(engine_->lock()->authentication_rejected());
  const pid_t first = core_pid();
  const std::string id = std::to_string(instance());

  ASSERT_TRUE(tick());  // the rejection becomes the trigger
  EXPECT_EQ(monitor_->record().reason, "authentication-rejected");
  advance(3);
  ASSERT_TRUE(tick());  // the action: the cache holds the very grant that failed

  EXPECT_EQ(count_requests("DELETE /connections"), 0u);
  EXPECT_EQ(test::count_events_with_prefix(log(), "component=network soft recovery failed"), 0u);
  EXPECT_EQ(test::count_events(log(), "component=network network recovery action=Some(Reset) "
                                      "reason=authentication-rejected instance=" + id + " path=Unknown"),
            1u);
  EXPECT_EQ(test::count_events(log(), "component=monitor sing-box automatic recovery waiting: network "
                                      "recovery waiting for a usable signed grant; current TUN preserved"),
            1u);
  EXPECT_EQ(core_pid(), first);
  EXPECT_EQ(monitor_->record().restarts, 1u);
  EXPECT_EQ(monitor_->record().due, now_ + seconds(20));

  // A fresh grant in the pending cache is accepted after the back-off.
  env_->control("{}");
  test::BootstrapRecipe renewed = recipe();
  renewed.grant.extra["renewal"] = 2;
  ASSERT_TRUE(engine_->lock()->stage(envelope(renewed)).ok());
  advance(20);
  ASSERT_TRUE(tick());
  EXPECT_NE(core_pid(), first);
  EXPECT_FALSE(engine_->lock()->authentication_rejected());
  EXPECT_FALSE(exists(state_file("pending-bootstrap.json")));
}

TEST_F(MonitorTest, ReportAgainstAReplacedCoreChangesNothing) {
  start();
  fail_https();
  ASSERT_TRUE(tick());
  advance(10);
  // While the failing probe is out, the user starts another configuration.
  monitor_->set_after_probe([this]() {
    env_->control("{}");
    start(recipe("jp-02"));
  });
  ASSERT_TRUE(tick());
  EXPECT_EQ(test::count_events_with_prefix(log(), "component=health "), 0u);
  EXPECT_EQ(monitor_->record().active, instance());
  EXPECT_EQ(monitor_->record().probe_failures, 0u);
  EXPECT_FALSE(monitor_->record().pending);
  EXPECT_EQ(monitor_->record().next_probe, now_ + seconds(10));
}

}  // namespace
