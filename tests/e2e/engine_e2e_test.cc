// The core engine through the daemon's real socket: starts, status with
// traffic rates, stops, restarts that are skipped, rejected and failed
// replacements with their rollback, cached starts at launch and on request,
// staging, and cores that misbehave. The daemon runs with the ip and
// resolvectl stand-ins first on PATH, a real TUN device and a private
// /etc/resolv.conf, so these tests need root. Every test ends with no core
// process left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "host/event_log.h"
#include "support/core_daemon.h"
#include "support/core_env.h"
#include "support/helper_process.h"
#include "support/signing_kit.h"
#include "support/syscall_trace.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// One answer, parsed.
struct Answer {
  base::json::Object object;
  std::string text;

  bool ok() const { return flag("ok"); }
  bool active() const { return flag("active"); }
  bool flag(const char* name) const {
    const base::json::Value* v = object.if_contains(name);
    return v != nullptr && v->is_bool() && v->get_bool();
  }
  std::string string(const char* name) const {
    const base::json::Value* v = object.if_contains(name);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : "<absent>";
  }
  std::uint64_t number(const char* name) const {
    const base::json::Value* v = object.if_contains(name);
    return v != nullptr && v->is_uint64() ? v->get_uint64()
           : v != nullptr && v->is_int64() ? static_cast<std::uint64_t>(v->get_int64())
                                           : 0;
  }
  bool has(const char* name) const { return object.if_contains(name) != nullptr; }
};

class EngineE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::CoreEnv::can_run()) GTEST_SKIP() << "needs root and /dev/net/tun";
    env_.emplace();
    paths_ = test::write_core_daemon_config(*env_);
    kit_.write_public_key_pem(paths_.key);
  }

  void TearDown() override {
    stop_daemon();
    env_.reset();  // fails the test when a core survived
  }

  // Starts the daemon inside its private mount namespace and waits until it
  // serves (its n-th start event).
  void start_daemon(std::vector<std::string> extra_env = {}) {
    start_daemon_as(test::core_daemon_options(*env_, paths_.config, std::move(extra_env)));
  }
  void start_daemon_as(base::SpawnOptions options) {
    base::Result<base::Child> child = base::spawn(std::move(options));
    ASSERT_TRUE(child.ok()) << child.error().message();
    daemon_.emplace(std::move(child).value());
    ++starts_;
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    while (test::count_events_with_prefix(paths_.log, "component=helper proxy helper started") < starts_ ||
           !exists(paths_.socket)) {
      auto ended = daemon_->try_wait();
      ASSERT_TRUE(ended.ok() && !*ended) << "the daemon ended during start-up";
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the daemon did not start";
      std::this_thread::sleep_for(milliseconds(20));
    }
    // Start-up (a cached start included) is over once the socket answers.
    (void)status();
  }

  // SIGTERM and the exit status (SIGKILL after 20 s).
  int stop_daemon() {
    if (!daemon_) return -1;
    std::optional<int> status = test::stop_core_daemon(*daemon_);
    if (!status) ADD_FAILURE() << "the daemon did not stop";
    daemon_.reset();
    return status.value_or(-1);
  }

  Answer request(const std::string& text) const {
    Answer answer;
    answer.text = test::send_request(paths_.socket, text);
    base::Result<base::json::Value> value = base::json::parse(answer.text);
    EXPECT_TRUE(value.ok() && value->is_object()) << answer.text;
    if (value.ok() && value->is_object()) answer.object = value->as_object();
    return answer;
  }
  Answer status() const { return request(R"({"action":"status"})"); }
  Answer start(const base::json::Value& envelope, const std::string& reason = "tray") const {
    return request(R"({"action":"start","reason":")" + reason + R"(","bootstrap":)" +
                   base::json::write(envelope) + "}");
  }
  Answer stage(const base::json::Value& envelope) const {
    return request(R"({"action":"stage","bootstrap":)" + base::json::write(envelope) + "}");
  }

  static test::BootstrapRecipe recipe(std::string node = "hk-01") {
    test::BootstrapRecipe s;
    s.node.id = node;
    s.node.host = node + ".example.net";
    return s;
  }
  base::json::Value envelope(const test::BootstrapRecipe& s = recipe()) const { return kit_.bootstrap_envelope(s); }

  std::string run_file(const std::string& name) const { return paths_.runtime + "/" + name; }
  std::string state_file(const std::string& name) const { return paths_.state + "/" + name; }
  base::json::Value stored(const std::string& name) const {
    auto value = base::json::parse(test::read_text(state_file(name)));
    return value.ok() ? std::move(value).value() : base::json::Value("<unreadable>");
  }

  static void expect_running(const Answer& answer, const std::string& node) {
    EXPECT_TRUE(answer.ok()) << answer.text;
    EXPECT_TRUE(answer.active()) << answer.text;
    EXPECT_EQ(answer.string("nodeId"), node);
    EXPECT_EQ(answer.number("grantExpiresAt"), test::kFarFuture);
    EXPECT_EQ(answer.string("policySha256"), test::digest_of(test::default_policy()));
  }
  static void expect_failed(const Answer& answer, const std::string& error) {
    EXPECT_FALSE(answer.ok()) << answer.text;
    EXPECT_EQ(answer.string("error"), error);
  }

  test::SigningKit kit_;
  std::optional<test::CoreEnv> env_;
  test::HelperPaths paths_;
  std::optional<base::Child> daemon_;
  std::size_t starts_ = 0;
};

TEST_F(EngineE2e, StartStatusWithRatesAndStop) {
  start_daemon();
  Answer started = start(envelope());
  expect_running(started, "hk-01");
  EXPECT_FALSE(started.flag("recovering"));
  EXPECT_EQ(env_->live_core_pids().size(), 1u);
  EXPECT_EQ(test::read_text(state_file("proxy-enabled")), "enabled\n");
  EXPECT_EQ(stored("signed-bootstrap.json"), envelope());
  EXPECT_TRUE(exists(run_file("sing-box.json")));
  EXPECT_EQ(test::count_events(paths_.log, "component=network UDP TUN self-route protection enabled after DNS capture"), 1u);
  EXPECT_EQ(test::count_events(paths_.log, "component=engine start requested reason=tray node=hk-01 replacing=false"), 1u);
  EXPECT_EQ(test::count_events_with_prefix(paths_.log, "component=engine sing-box process running node=hk-01 elapsed_ms="), 1u);

  // Growing counters of the managed outbound give rates.
  const std::string connections = env_->file("connections.json");
  env_->control(R"({"connectionsFile":")" + connections + R"("})");
  Answer sampled;
  for (std::uint64_t total = 1000; total < 200000; total += 1000) {
    test::write_text(connections, R"({"connections":[{"id":"c1","chains":["company-proxy"],"upload":)" +
                                      std::to_string(total) + R"(,"download":)" +
                                      std::to_string(total * 2) + "}]}");
    std::this_thread::sleep_for(milliseconds(250));
    sampled = status();
    if (sampled.number("uploadBytesPerSecond") > 0) break;
  }
  EXPECT_GT(sampled.number("uploadBytesPerSecond"), 0u) << sampled.text;
  EXPECT_GT(sampled.number("downloadBytesPerSecond"), 0u) << sampled.text;
  EXPECT_TRUE(sampled.has("sampledAt"));
  expect_running(sampled, "hk-01");

  Answer stopped = request(R"({"action":"stop"})");
  EXPECT_TRUE(stopped.ok()) << stopped.text;
  EXPECT_FALSE(stopped.active());
  EXPECT_FALSE(stopped.has("nodeId"));
  EXPECT_FALSE(stopped.has("policySha256"));
  EXPECT_FALSE(exists(state_file("proxy-enabled")));
  EXPECT_FALSE(exists(run_file("sing-box.json")));
  EXPECT_TRUE(env_->live_core_pids().empty());
}

// A descriptor that whatever started the daemon left open (here a shell
// that opens descriptor 7 and execs the daemon's launcher) reaches no
// child: the core's version check at start-up, its configuration check and
// the core itself each start with descriptors 0, 1 and 2 alone.
TEST_F(EngineE2e, ChildrenHoldOnlyTheirStandardStreams) {
  const std::string descriptors = env_->file("descriptors");
  base::SpawnOptions options =
      test::core_daemon_options(*env_, paths_.config, {"STAND_IN_FDS_FILE=" + descriptors});
  std::vector<std::string> args = {"-c", "exec 7<\"$0\"; exec \"$@\"", paths_.config,
                                   options.program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  options.program = "/bin/sh";
  options.args = std::move(args);
  start_daemon_as(std::move(options));
  ASSERT_TRUE(exists("/proc/" + std::to_string(daemon_->pid()) + "/fd/7"))
      << "the daemon was to inherit the stray descriptor";

  expect_running(start(envelope()), "hk-01");
  EXPECT_EQ(test::read_text(descriptors), "version 0 1 2\ncheck 0 1 2\nrun 0 1 2\n");
}

// The person's choice survives a power loss once it is answered: the calls
// the daemon really makes (strace attached to it) create the marker, flush
// it and sync the state directory before the start's answer, and remove it
// and sync the directory before the stop's answer.
TEST_F(EngineE2e, TheMarkerIsOnDiskBeforeAStartOrStopIsAnswered) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  // The leak checker of an address-sanitized core ends it with an error when
  // it runs traced, which would fail the start for a reason of its own.
  if (std::string_view(HELPER_SANITIZE).find("address") != std::string_view::npos) {
    GTEST_SKIP() << "strace and the leak checker of the sanitized children exclude each other";
  }
  start_daemon();
  const std::string log = env_->file("trace.log");
  {
    test::AttachedTrace trace(daemon_->pid(), log);
    ASSERT_TRUE(trace.attached());
    expect_running(start(envelope()), "hk-01");
    EXPECT_TRUE(request(R"({"action":"stop"})").ok());
    trace.detach();
  }
  EXPECT_FALSE(exists(state_file("proxy-enabled")));
  const test::TraceOrder order(test::parse_trace(test::read_text(log)));
  using Kind = test::TraceKind;
  const std::string marker = state_file("proxy-enabled");
  // The next answer on the request socket (the daemon also sends requests
  // to the core's controller).
  const auto answer_after = [&](std::size_t from) {
    return order.find(
        [](const test::TraceEvent& e) {
          return e.kind == Kind::kSend && e.path.starts_with(R"({\"runtimeUpdate\":)");
        },
        from);
  };

  const auto created = order.find(Kind::kWrite, marker);
  ASSERT_TRUE(created);
  const auto started = answer_after(*created);
  ASSERT_TRUE(started);
  EXPECT_TRUE(order.synced_between(marker, *created, *started)) << "the marker is not flushed";
  EXPECT_TRUE(order.synced_between(paths_.state, *created, *started))
      << "the marker's creation is not synced before the start's answer";

  const auto removed = order.find(Kind::kUnlink, marker, *started);
  ASSERT_TRUE(removed);
  const auto stopped = answer_after(*removed);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(order.synced_between(paths_.state, *removed, *stopped))
      << "the marker's removal is not synced before the stop's answer";
}

TEST_F(EngineE2e, SameConfigurationRestartsNothingButIsPersisted) {
  start_daemon();
  expect_running(start(envelope()), "hk-01");
  expect_running(start(envelope()), "hk-01");
  test::BootstrapRecipe refreshed = recipe();
  refreshed.grant.extra["iat"] = 1797379300;
  refreshed.credential->password = "rotated";
  expect_running(start(envelope(refreshed)), "hk-01");
  EXPECT_EQ(env_->core_pids().size(), 1u);
  EXPECT_EQ(stored("signed-bootstrap.json"), envelope(refreshed));
}

// A client may stage the same bootstrap as often as it likes: what each
// stage writes passes the failure rate limit, so the repeats cost a burst
// and a summary a second. A start that replaces the core in the middle of
// such a flood is written whole, every line of it.
TEST_F(EngineE2e, RepeatedRequestsPassTheRateLimitAndAReplacementIsWrittenWhole) {
  start_daemon();
  expect_running(start(envelope()), "hk-01");
  const std::string staged = "component=engine configuration cached for next start node=hk-01 ";
  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> repeats{0};
  const std::string stage_text = R"({"action":"stage","bootstrap":)" + base::json::write(envelope()) + "}";
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::thread> flood;
  for (int i = 0; i < 3; ++i) {
    flood.emplace_back([&] {
      while (flooding.load()) {
        (void)test::send_request(paths_.socket, stage_text);
        ++repeats;
      }
    });
  }
  while (test::count_events_with_prefix(paths_.log, staged) < 2 * host::FailureRateLimit::kBurst &&
         std::chrono::steady_clock::now() - began < seconds(20)) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  expect_running(start(envelope(recipe("hk-02")), "switch"), "hk-02");
  flooding = false;
  for (std::thread& thread : flood) thread.join();
  const double seconds_flooded =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  for (const char* phase : {"render-policy", "core-spawn", "core-readiness", "network-capture"}) {
    EXPECT_EQ(test::count_events_with_prefix(
                  paths_.log, std::string("component=startup phase=") + phase + " reason=switch "),
              1u)
        << phase;
  }
  EXPECT_EQ(test::count_events(paths_.log,
                               "component=engine start requested reason=switch node=hk-02 replacing=true"),
            1u);
  EXPECT_EQ(test::count_events_with_prefix(paths_.log,
                                           "component=engine sing-box process running node=hk-02 "),
            1u);
  const std::size_t whole = test::count_events_with_prefix(paths_.log, staged);
  EXPECT_LE(static_cast<double>(whole), (seconds_flooded + 2) * host::FailureRateLimit::kBurst)
      << whole << " of " << repeats.load() << " stages in " << seconds_flooded << " s";
  EXPECT_GT(repeats.load(), whole);
}

TEST_F(EngineE2e, CheckRejectionKeepsTheOldCore) {
  start_daemon();
  expect_running(start(envelope()), "hk-01");
  const std::vector<pid_t> before = env_->live_core_pids();
  env_->control(R"({"checkStatus":1})");
  expect_failed(start(envelope(recipe("jp-01"))), "sing-box rejected the signed policy");
  EXPECT_EQ(env_->live_core_pids(), before);
  expect_running(status(), "hk-01");
  EXPECT_EQ(test::count_events(paths_.log, "component=request helper request failed: sing-box rejected the signed policy"), 1u);
}

TEST_F(EngineE2e, FailedReplacementRollsBack) {
  start_daemon();
  expect_running(start(envelope()), "hk-01");
  const std::string live = test::read_text(run_file("sing-box.json"));
  env_->control(R"({"runExitWhenConfigHas":"jp-01.example.net"})");
  expect_failed(start(envelope(recipe("jp-01"))), "sing-box exited during startup");
  Answer after = status();
  expect_running(after, "hk-01");
  EXPECT_EQ(test::read_text(run_file("sing-box.json")), live);
  EXPECT_EQ(env_->core_pids().size(), 3u);
  EXPECT_EQ(env_->live_core_pids().size(), 1u);
  EXPECT_EQ(stored("signed-bootstrap.json"), envelope());

  // With no core before, the failure leaves everything stopped.
  ASSERT_TRUE(request(R"({"action":"stop"})").ok());
  expect_failed(start(envelope(recipe("jp-01"))), "sing-box exited during startup");
  EXPECT_FALSE(status().active());
  EXPECT_FALSE(exists(run_file("sing-box.json")));
  EXPECT_TRUE(env_->live_core_pids().empty());
}

TEST_F(EngineE2e, ShutdownKeepsTheMarkerAndLaunchRestoresTheProxy) {
  start_daemon();
  expect_running(start(envelope()), "hk-01");
  EXPECT_TRUE(test::exited_with(stop_daemon(), 0));
  EXPECT_TRUE(env_->live_core_pids().empty());
  EXPECT_EQ(test::read_text(state_file("proxy-enabled")), "enabled\n");
  EXPECT_FALSE(exists(paths_.socket));

  start_daemon();
  expect_running(status(), "hk-01");
  EXPECT_EQ(test::count_events_with_prefix(paths_.log, "component=startup phase=verify-cache reason=helper-launch "), 1u);
}

TEST_F(EngineE2e, FailedCachedStartAtLaunchIsDeferred) {
  ASSERT_EQ(::mkdir(paths_.state.c_str(), 0700), 0);
  test::write_text(state_file("proxy-enabled"), "enabled\n");
  start_daemon();
  Answer answer = status();
  EXPECT_TRUE(answer.ok());
  EXPECT_FALSE(answer.active());
  EXPECT_TRUE(answer.flag("recovering"));
  EXPECT_EQ(test::count_events(paths_.log, "component=monitor cached startup deferred for automatic recovery: No such file or directory"), 1u);
}

TEST_F(EngineE2e, StagedConfigurationIsPromotedOrFallsBack) {
  start_daemon();
  expect_running(start(envelope()), "hk-01");
  ASSERT_TRUE(request(R"({"action":"stop"})").ok());

  // A staged configuration that cannot start: the signed one runs, the
  // pending file stays.
  Answer staged = stage(envelope(recipe("jp-01")));
  EXPECT_TRUE(staged.ok()) << staged.text;
  EXPECT_FALSE(staged.active());
  env_->control(R"({"runExitWhenConfigHas":"jp-01.example.net"})");
  expect_running(request(R"({"action":"startCached","reason":"tray"})"), "hk-01");
  EXPECT_EQ(stored("pending-bootstrap.json"), envelope(recipe("jp-01")));
  EXPECT_EQ(test::count_events(paths_.log, "component=engine pending configuration could not start; "
                                           "keeping last successful cache: sing-box exited during startup"),
            1u);

  // Once it can start, it is promoted.
  env_->control("{}");
  ASSERT_TRUE(request(R"({"action":"stop"})").ok());
  expect_running(request(R"({"action":"startCached"})"), "jp-01");
  EXPECT_FALSE(exists(state_file("pending-bootstrap.json")));
  EXPECT_EQ(stored("signed-bootstrap.json"), envelope(recipe("jp-01")));
}

// A group member's own valid envelope with one unsigned member that the
// writer would blow up (1e15 comes back as 1000000000000000.0): what the
// daemon caches keeps only the signed members, so the upgrade check that
// runs before every runtime staging still reads it.
TEST_F(EngineE2e, CachedEnvelopesKeepOnlyTheirSignedMembers) {
  start_daemon();
  const std::string signed_text = kit_.bootstrap_envelope_text(recipe());
  std::string junk = R"(,"junk":[1e15)";
  while (junk.size() < 2000000) junk += ",1e15";
  junk += "]}";
  const std::string padded = signed_text.substr(0, signed_text.rfind('}')) + junk;
  test::TempDir tmp;
  const auto upgrade_check = [&] {
    return test::run_helper({"--check-upgrade", paths_.key, test::built_program("stand_in_sing_box"),
                             paths_.state},
                            {"TMPDIR=" + tmp.path()});
  };

  for (const char* action : {"start", "stage"}) {
    SCOPED_TRACE(action);
    Answer answer = request(std::string(R"({"action":")") + action + R"(","bootstrap":)" + padded + "}");
    ASSERT_TRUE(answer.ok()) << answer.text;
    const std::string file = state_file(std::string(action) == "start" ? "signed-bootstrap.json"
                                                                      : "pending-bootstrap.json");
    EXPECT_EQ(test::read_text(file), signed_text);
    test::RunResult check = upgrade_check();
    EXPECT_TRUE(test::exited_with(check.status, 0)) << check.err;
    EXPECT_EQ(check.out, "cached policy migration and candidate core checks passed\n");
  }
}

TEST_F(EngineE2e, CoreExitIsReportedOnce) {
  start_daemon();
  expect_running(start(envelope()), "hk-01");
  const pid_t pid = env_->live_core_pids().at(0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The exit is noticed by the next status request or by the engine
  // monitor's tick, whichever comes first (the monitor then starts the
  // wanted proxy again); either way it is reported exactly once.
  const std::string exited =
      R"(component=engine sing-box exited status=signal: 9 (SIGKILL) node=Some("hk-01"))";
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while (test::count_events(paths_.log, exited) == 0 && std::chrono::steady_clock::now() < deadline) {
    (void)status();
    std::this_thread::sleep_for(milliseconds(20));
  }
  (void)status();
  (void)status();
  EXPECT_EQ(test::count_events_with_prefix(paths_.log, "component=engine sing-box exited status="), 1u);
  EXPECT_EQ(test::count_events(paths_.log, exited), 1u);
  // The proxy stays wanted: its capture is kept for the next core, never
  // given back to the network in between.
  const std::vector<std::string> calls = env_->resolvectl_calls();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "revert " + env_->tun_name()), calls.end());
}

// A daemon that dies without its shutdown takes its core with it, so the
// next start finds the controller port free and restores the proxy; it also
// removes the dead daemon's stale runtime files.
TEST_F(EngineE2e, KilledDaemonLeavesNoCoreBehind) {
  start_daemon();
  expect_running(start(envelope()), "hk-01");
  const std::vector<pid_t> cores = env_->live_core_pids();
  ASSERT_EQ(cores.size(), 1u);
  daemon_->kill_and_reap();
  daemon_.reset();
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!env_->live_core_pids().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(env_->live_core_pids().empty());
  test::write_text(run_file("sing-box.json.pending-4242"), "{partial");
  ASSERT_TRUE(exists(run_file("sing-box.json")));

  start_daemon();
  EXPECT_FALSE(exists(run_file("sing-box.json.pending-4242")));
  // The marker survived, so the launch started the cached configuration
  // again and wrote a fresh live file.
  expect_running(status(), "hk-01");
  const std::vector<pid_t> now = env_->live_core_pids();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], cores[0]);
}

TEST_F(EngineE2e, FloodingCoreDoesNotBlockRequests) {
  start_daemon({"STAND_IN_RUN_FLOOD_LINES=20000"});
  expect_running(start(envelope()), "hk-01");
  expect_running(status(), "hk-01");
  EXPECT_TRUE(test::wait_for_event(paths_.log, "component=sing-box-stdout flood line 19999 " + std::string(200, 'f'),
                                   seconds(30)));
}

// The daemon's peak resident memory (VmHWM) in KiB.
std::uint64_t peak_kib(pid_t pid) {
  const std::string status = test::read_text("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// A core that writes 64 MiB without a line feed: the daemon writes the first
// part as one event, saying it cut the line, drops the rest, and its memory
// does not grow with the line.
TEST_F(EngineE2e, UnendedCoreOutputIsCutAndNotHeld) {
  start_daemon({"STAND_IN_RUN_UNENDED_MIB=64"});
  const std::uint64_t before = peak_kib(daemon_->pid());
  ASSERT_GT(before, 0u);
  expect_running(start(envelope()), "hk-01");
  ASSERT_TRUE(test::wait_for_event(paths_.log, "component=sing-box-stdout after the unended line",
                                   seconds(120)));
  const std::uint64_t after = peak_kib(daemon_->pid());
  std::printf("daemon peak resident memory: %llu KiB before the core started, %llu KiB after\n",
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(after));
  EXPECT_LT(after, before + 32 * 1024) << "peak resident memory grew from " << before << " KiB to "
                                       << after << " KiB";
  const std::string note =
      " [line longer than 4096 characters: the rest up to its line feed is dropped]";
  EXPECT_EQ(test::count_events(paths_.log, "component=sing-box-stdout " +
                                               std::string(4096 - note.size(), 'u') + note),
            1u);
}

TEST_F(EngineE2e, CoreThatNeverBecomesReadyIsGivenUp) {
  start_daemon();
  env_->control(R"({"runNoController":true})");
  // A status request waits for the start's engine lock, then answers.
  auto started = std::async(std::launch::async, [this] { return start(envelope()); });
  std::this_thread::sleep_for(milliseconds(500));
  Answer during = status();
  Answer answer = started.get();
  expect_failed(answer, "sing-box startup status failed: sing-box did not become ready before timeout");
  EXPECT_TRUE(during.ok());
  EXPECT_FALSE(during.active());
  EXPECT_TRUE(env_->live_core_pids().empty());
  EXPECT_FALSE(exists(run_file("sing-box.json")));
}

}  // namespace
