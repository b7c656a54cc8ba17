// The Engine driven directly, with real stand-in cores in a scratch
// directory: exit detection, output forwarding, readiness, the configuration
// fingerprint, replacement with rollback, the desired-enabled marker and
// cached starts. The DNS capture runs against the ip and resolvectl
// stand-ins and a real TUN device, so most tests need root.
#include "engine/engine.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "host/storage.h"
#include "support/core_env.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"

namespace {

using engine::Engine;
using engine::EngineStatus;

template <typename T>
std::string error_of(const base::Result<T>& result) {
  return result.ok() ? "" : result.error().message();
}

// Uses lstat, so a dangling symbolic link or a directory counts as existing; any lstat failure
// gives false, not only a missing path.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// ---------------------------------------------------------------------------
// Output forwarding, over a plain pipe.

TEST(ForwardProcessOutput, LinesFlagAndFailures) {
  // One stream through the forwarder: the bytes written to the pipe, the log events expected in
  // order, and whether the authentication flag must end up set.
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> events;
    bool flag;
  };
  // A line longer than an event keeps is written as its first part and
  // this note; the rest up to the line feed is dropped unread.
  const std::string note = " [line longer than 4096 characters: the rest up to its line feed is dropped]";
  // Builds the event expected for a cut line. The kept characters plus the note come to 4096
  // characters, counted in characters rather than bytes, so the four-byte case keeps 4096 minus
  // the note's length smileys.
  const auto cut = [&](const std::string& character) {
    std::string kept;
    for (std::size_t i = 0; i < 4096 - note.size(); ++i) kept += character;
    return "component=out " + kept + note;
  };
  // std::string's count constructor repeats only a single char, so multi-byte sequences are built
  // by appending.
  const auto repeat = [](const std::string& character, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += character;
    return text;
  };
  // Text that sets the flag wherever it stands in a line, per the cases below.
  const std::string marker = "authentication failed, status code: 401";
  // In the dropped-part case the marker starts at byte 8192*3-10 = 24566, far past the 4096 kept
  // characters. The flag is still expected set, while the 0xff case shows that dropped bytes are
  // not checked for UTF-8.
  const Case cases[] = {
      {"lines, CR before LF dropped, last line without LF",
       "one\r\ntwo\n\nthree",
       {"component=out one", "component=out two", "component=out ", "component=out three"},
       false},
      {"a line longer than the buffer is cut once, saying so",
       std::string(9000, 'x') + "\nafter\n", {cut("x"), "component=out after"}, false},
      {"a line far longer than the buffer is cut once", std::string(300000, 'y') + "\nafter\n",
       {cut("y"), "component=out after"}, false},
      {"a cut last line without LF", std::string(20000, 'y'), {cut("y")}, false},
      {"4096 characters are written whole", std::string(4096, 'z') + "\nafter\n",
       {"component=out " + std::string(4096, 'z'), "component=out after"}, false},
      {"4096 two-byte characters are written whole", repeat("\xc3\xa9", 4096) + "\nafter\n",
       {"component=out " + repeat("\xc3\xa9", 4096), "component=out after"}, false},
      {"4097 four-byte characters are cut at a character", repeat("\xf0\x9f\x99\x82", 4097) + "\n",
       {cut("\xf0\x9f\x99\x82")}, false},
      {"authentication failure in the dropped part sets the flag",
       std::string(8192 * 3 - 10, 'w') + marker + "\nafter\n", {cut("w"), "component=out after"},
       true},
      {"what is dropped is not read for UTF-8", std::string(5000, 'v') + "\xff\nafter\n",
       {cut("v"), "component=out after"}, false},
      {"authentication failure anywhere in a line sets the flag",
       "2026 ERROR outbound authentication failed, status code: 401 from node\n",
       {"component=out 2026 ERROR outbound authentication failed, status code: 401 from node"},
       true},
      {"invalid UTF-8 ends the stream",
       "good\nbad \xff bytes\nnever read\n",
       {"component=out good", "component=out log stream failed: stream did not contain valid UTF-8"},
       false},
      {"overlong encoding is not UTF-8", "\xc0\xaf\n",
       {"component=out log stream failed: stream did not contain valid UTF-8"}, false},
      {"multi-byte characters pass", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x99\x82\n",
       {"component=out h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x99\x82"}, false},
  };
  // Each case gets its own directory, log and pipe, so events of one stream never show up in
  // another case's list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string log = dir.file("helper.log");
    host::RotatingLogger logger(log, 10485760, 3);
    int fds[2];
    // O_CLOEXEC keeps the write end out of any process spawned meanwhile; an inherited copy would
    // hold the pipe open, and the forwarder would never see the end of the stream.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The flag is shared with the forwarding code, which sets it from its own thread, hence the
    // atomic.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    engine::forward_process_output(base::UniqueFd(fds[0]), logger, "out", flag);
    // Writing all input before closing works only because the forwarder drains the pipe
    // concurrently: the 300000-byte case is larger than a Linux pipe's default 64 KiB capacity, so
    // write_all blocks until the reader catches up.
    ASSERT_TRUE(base::write_all(fds[1], c.input).ok());
    ::close(fds[1]);
    // The thread ends at the end of the stream or at the failure; its last
    // event is the last expected one.
    ASSERT_TRUE(test::wait_for_event(log, c.events.back()));
    // Seeing the last expected event does not prove nothing follows it; the pause lets a stray
    // extra event reach the log before the whole list is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(test::log_events(log), c.events);
    EXPECT_EQ(flag->load(), c.flag);
  }
}

// ---------------------------------------------------------------------------
// The configuration fingerprint.

TEST(ConfigurationFingerprint, NamesWhatMakesAConfigurationDifferent) {
  // The extra grant claims dv=3 and up_mbps=50 reappear in the identity below as deviceVersion 3
  // and upMbps 50.
  test::SigningKit kit;
  test::BootstrapRecipe recipe;
  recipe.grant.extra["dv"] = 3;
  recipe.grant.extra["up_mbps"] = 50;
  base::Result<trust::Bootstrap> verified =
      kit.verifier().verify_with_expiry(kit.bootstrap_envelope(recipe), false);
  ASSERT_TRUE(verified.ok()) << verified.error().message();
  // Kept unmodified; every case below mutates its own copies of this and of the claims.
  const trust::Bootstrap base = *verified;
  base::Result<trust::GrantClaims> claims = trust::grant_claims(base.grant);
  ASSERT_TRUE(claims.ok());

  // The identity object written out independently of the code under test.
  const std::string identity =
      R"({"credentialId":"","grantPolicy":{"deviceVersion":3,"downMbps":null,"maxConnections":null,)"
      R"("proxyPolicyVersion":null,"upMbps":50},"managedOutboundTag":"company-proxy",)"
      R"("node":{"host":"proxy.example.net","id":"hk-01","port":443,"reality":null,)"
      R"("serverName":"proxy.example.net"},"policySha256":")" +
      base.policy_sha256 + R"("})";
  // The expected identity has its keys in sorted order, absent limits as null, and no expiries,
  // password, region or grant text. Its SHA-256 hex must equal the fingerprint exactly.
  EXPECT_EQ(engine::configuration_fingerprint(base, *claims), base::sha256_hex(identity));

  // change edits a copy of the bootstrap and the claims; differs says whether the fingerprint must
  // then move away from the original.
  struct Case {
    std::string name;
    std::function<void(trust::Bootstrap&, trust::GrantClaims&)> change;
    bool differs;
  };
  // The first six cases touch only fields missing from the identity, so the fingerprint stays. The
  // rest each change one identity field, and a removed credential or limit also counts as a
  // change.
  const Case cases[] = {
      {"grant expiry", [](auto&, auto& c) { c.exp += 3600; }, false},
      {"grant text", [](auto& b, auto&) { b.grant += "x"; }, false},
      {"password", [](auto& b, auto&) { b.credential->password = "other"; }, false},
      {"credential expiry", [](auto& b, auto&) { b.credential->expires_at = "2027-01-01T00:00:00Z"; }, false},
      {"region", [](auto& b, auto&) { b.node.region = "jp"; }, false},
      {"bootstrap dates and schema", [](auto& b, auto&) {
         b.issued_at = "2026-12-17T00:00:00Z";
         b.expires_at = "2026-12-18T00:00:00Z";
         b.schema_version = 1;
       }, false},
      {"node id", [](auto& b, auto&) { b.node.id = "hk-02"; }, true},
      {"node host", [](auto& b, auto&) { b.node.host = "other.example.net"; }, true},
      {"node port", [](auto& b, auto&) { b.node.port = 8443; }, true},
      {"server name", [](auto& b, auto&) { b.node.server_name = "sni.example.net"; }, true},
      {"reality", [](auto& b, auto&) { b.node.reality = base::json::Object{{"public_key", "k"}}; }, true},
      {"username", [](auto& b, auto&) { b.credential->username = "alice"; }, true},
      {"uuid", [](auto& b, auto&) { b.credential->uuid = "3f2a"; }, true},
      {"no credential", [](auto& b, auto&) { b.credential.reset(); }, true},
      {"policy digest", [](auto& b, auto&) { b.policy_sha256 = std::string(64, '0'); }, true},
      {"managed tag", [](auto& b, auto&) { b.managed_outbound_tag = "proxy"; }, true},
      {"device version", [](auto&, auto& c) { c.dv = 4; }, true},
      {"policy version", [](auto&, auto& c) { c.pv = 1; }, true},
      {"max connections", [](auto&, auto& c) { c.max_conn = 10; }, true},
      {"upload limit removed", [](auto&, auto& c) { c.up_mbps.reset(); }, true},
      {"download limit", [](auto&, auto& c) { c.down_mbps = 100; }, true},
  };
  // Computed once; every case compares against this unmodified fingerprint.
  const std::string original = engine::configuration_fingerprint(base, *claims);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trust::Bootstrap b = base;
    trust::GrantClaims g = *claims;
    c.change(b, g);
    EXPECT_EQ(engine::configuration_fingerprint(b, g) != original, c.differs);
  }
  // A username wins over the uuid; an empty username falls back to it.
  trust::Bootstrap with_uuid = base;
  // The base credential id is empty, as the identity above shows, so this credential's id falls
  // back to the uuid and is 3f2a.
  with_uuid.credential->uuid = "3f2a";
  trust::Bootstrap with_both = with_uuid;
  // With the username also set to 3f2a, the username is used; both credentials yield the id 3f2a,
  // so their fingerprints match.
  with_both.credential->username = "3f2a";
  EXPECT_EQ(engine::configuration_fingerprint(with_uuid, *claims),
            engine::configuration_fingerprint(with_both, *claims));
}

// ---------------------------------------------------------------------------
// The Engine with real stand-in cores.

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips before the environment is built, so a skipped test constructs no core environment and
    // TearDown finds env_ empty.
    if (!test::CoreEnv::can_run()) GTEST_SKIP() << "needs root and /dev/net/tun";
    env_.emplace();
    env_->apply_to_process();
    config_ = test::engine_config(*env_);
    // The engine secret of 64 'a' is the same text start_bare_core writes into the controller
    // section, so the engine's controller requests carry the secret that core expects.
    engine_.emplace(config_, kit_.verifier(), host::RotatingLogger::from_config(config_),
                    std::string(64, 'a'), tags_, false);
    engine_->set_resolv_conf(env_->resolv_conf());
  }

  void TearDown() override {
    // Reset before env_, because destroying the engine kills its core, and env_'s destruction
    // checks that no core remains.
    engine_.reset();  // kills a running core
    if (env_) {
      // Nothing of a replacement may stay behind in the runtime directory
      // besides the live file.
      const std::string pending = run_file("sing-box.json.pending-" + std::to_string(::getpid()));
      // A replacement stages its configuration under a name ending in this process's pid; after
      // any test, only the live file may be left.
      EXPECT_FALSE(exists(pending));
    }
    env_.reset();  // fails the test when a core survived
  }

  std::string run_file(std::string_view name) const { return base::join_path(config_.runtime_directory, name); }
  std::string state_file(std::string_view name) const { return base::join_path(config_.state_directory, name); }
  std::string log() const { return config_.log_file; }

  // Node id and host come from one name, so recipe("jp-01") puts jp-01.example.net into the
  // rendered configuration, which runExitWhenConfigHas can match.
  static test::BootstrapRecipe recipe(std::string node = "hk-01") {
    test::BootstrapRecipe s;
    s.node.id = node;
    s.node.host = node + ".example.net";
    return s;
  }
  base::json::Value envelope(const test::BootstrapRecipe& s = recipe()) const { return kit_.bootstrap_envelope(s); }

  // The default expiry is what the tests expect status to report for an unchanged recipe's grant.
  EngineStatus running(const std::string& node, std::uint64_t exp = test::kFarFuture) const {
    return EngineStatus{true, node, exp};
  }

  // A core started with the engine's primitives on a hand-written
  // configuration that names the controller.
  void start_bare_core() {
    // Bypasses validation and the bootstrap, so such a core has no node; its exit is logged with
    // node=None.
    test::write_text(run_file("sing-box.json"),
                     R"({"experimental":{"clash_api":{"external_controller":")" + env_->controller() +
                         R"(","secret":")" + std::string(64, 'a') + R"("}}})");
    ASSERT_TRUE(engine_->start_core(run_file("sing-box.json")).ok());
  }

  test::SigningKit kit_;
  std::optional<test::CoreEnv> env_;
  host::Config config_;
  // Shared with the engine; wait_until_ready fails at once while it is empty, so tests fill it by
  // hand for bare cores.
  engine::TagHolder tags_ = std::make_shared<base::Mutex<std::optional<std::string>>>();
  std::optional<Engine> engine_;
};

TEST_F(EngineTest, ExitIsReportedOnceAndClearsEverything) {
  // A validated start also captures DNS, so a lease exists before the core is killed.
  base::Result<EngineStatus> started = engine_->start_with_validation(envelope(), "test", true);
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ(*started, running("hk-01"));
  ASSERT_TRUE(engine_->dns_lease().has_value());
  const pid_t pid = *engine_->core_pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  while (test::process_alive(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  // Two status calls after the exit, while the log check below expects exactly one exit event: the
  // exit is consumed by the first call.
  EXPECT_EQ(*engine_->status(), EngineStatus{});
  EXPECT_EQ(*engine_->status(), EngineStatus{});
  EXPECT_EQ(test::count_events(log(), R"(component=engine sing-box exited status=signal: 9 (SIGKILL) node=Some("hk-01"))"), 1u);
  EXPECT_FALSE(exists(run_file("sing-box.json")));
  EXPECT_FALSE(engine_->policy_digest() || engine_->fingerprint() || engine_->node_id() ||
               engine_->grant_expires_at());
  EXPECT_FALSE(tags_->lock()->has_value());
  // The proxy is still wanted: the link keeps pointing at the gateway for
  // the next core, so lookups wait instead of going to the network.
  EXPECT_TRUE(engine_->dns_lease().has_value());
  // The capture is kept, so the link's last resolvectl call is not its revert.
  EXPECT_NE(env_->resolvectl_calls().back(), "revert " + env_->tun_name());
  EXPECT_EQ(engine_->lookups_state(), "held");
  // Once it is no longer wanted, the next status gives the link back.
  ASSERT_TRUE(engine_->set_desired_enabled(false).ok());
  // With the proxy no longer wanted, this status call gives the held capture back, and the revert
  // becomes the last resolvectl call.
  EXPECT_EQ(*engine_->status(), EngineStatus{});
  EXPECT_FALSE(engine_->dns_lease().has_value());
  EXPECT_EQ(env_->resolvectl_calls().back(), "revert " + env_->tun_name());
  EXPECT_EQ(engine_->lookups_state(), "released");
}

TEST_F(EngineTest, StatusWithoutCoreReleasesAStrayLease) {
  const std::string configuration = R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"]}]})";
  base::Status captured = engine_->install_network_settings(configuration);
  ASSERT_TRUE(captured.ok()) << captured.error().message();
  EXPECT_EQ(test::count_events(log(), "component=network system DNS captured by temporary service "
                                      "address=172.19.0.2; configured TUN routes verified"),
            1u);
  ASSERT_TRUE(engine_->dns_lease().has_value());
  // With no core running, status drops the lease even though nothing exited.
  EXPECT_EQ(*engine_->status(), EngineStatus{});
  EXPECT_FALSE(engine_->dns_lease().has_value());
  EXPECT_EQ(env_->resolvectl_calls().back(), "revert " + env_->tun_name());

  // A configuration without a TUN gateway fails before anything changes.
  ASSERT_TRUE(engine_->install_network_settings(configuration).ok());
  // An empty inbounds list is refused before anything changes, so the lease taken just above
  // survives, as the next check shows.
  EXPECT_EQ(engine_->install_network_settings(R"({"inbounds":[]})").error().message(),
            "TUN inbound is missing");
  // The configuration is read before the old lease is given up.
  EXPECT_TRUE(engine_->dns_lease().has_value());
}

TEST_F(EngineTest, NormalExitWithoutNode) {
  env_->control(R"({"runExitAfterMs":0,"runExitStatus":1})");
  start_bare_core();
  const pid_t pid = *engine_->core_pid();
  while (test::process_alive(pid)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*engine_->status(), EngineStatus{});
  EXPECT_EQ(test::count_events(log(), "component=engine sing-box exited status=exit status: 1 node=None"), 1u);
  // The count of cores started by this engine so far.
  EXPECT_EQ(engine_->core_instance(), 1u);
  EXPECT_FALSE(exists(run_file("sing-box.json")));
}

TEST_F(EngineTest, AuthenticationFlagBelongsToOneCore) {
  env_->control(R"({"runStdout":"ERROR authentication failed, status code: 403"})");
  start_bare_core();
  ASSERT_TRUE(test::wait_for_event(log(), "component=sing-box-stdout ERROR authentication failed, status code: 403"));
  EXPECT_TRUE(engine_->authentication_rejected());
  EXPECT_TRUE(engine_->recovering());
  // Stopping that core ends recovering, so the flag belongs to one core and a later core starts
  // without it.
  ASSERT_TRUE(engine_->stop_core_process().ok());
  EXPECT_FALSE(engine_->recovering());

  env_->control("{}");
  start_bare_core();
  EXPECT_FALSE(engine_->recovering());
  // The second start makes the count 2, and the log holds two spawn events.
  EXPECT_EQ(engine_->core_instance(), 2u);
  EXPECT_EQ(test::count_events_with_prefix(log(), "component=engine sing-box spawned pid="), 2u);
}

TEST_F(EngineTest, ReadinessWait) {
  // Empty tag holder: at once.
  start_bare_core();
  EXPECT_EQ(error_of(engine_->wait_until_ready(30)), "managed proxy tag is unavailable");
  // A controller that answers: ready.
  *tags_->lock() = "company-proxy";
  // Once the tag is set, a controller that answers makes the wait succeed well within 5 seconds.
  base::Result<EngineStatus> ready = engine_->wait_until_ready(5);
  ASSERT_TRUE(ready.ok()) << ready.error().message();
  EXPECT_TRUE(ready->active);
  ASSERT_TRUE(engine_->stop_core_process().ok());

  // A controller that never answers: the time-out, and the core still runs.
  env_->control(R"({"runNoController":true})");
  start_bare_core();
  *tags_->lock() = "company-proxy";
  // The time-out is an error, but it leaves the core running; the caller has to stop it.
  EXPECT_EQ(error_of(engine_->wait_until_ready(1)), "sing-box did not become ready before timeout");
  EXPECT_TRUE(engine_->status()->active);
  ASSERT_TRUE(engine_->stop_core_process().ok());

  // A core that dies while it is awaited: an inactive status, not an error.
  env_->control(R"({"runNoController":true,"runExitAfterMs":300,"runExitStatus":3})");
  start_bare_core();
  *tags_->lock() = "company-proxy";
  // The core exits after 300 ms, long before the 20-second limit; the wait then returns an
  // inactive status, not an error.
  base::Result<EngineStatus> died = engine_->wait_until_ready(20);
  ASSERT_TRUE(died.ok()) << died.error().message();
  EXPECT_EQ(*died, EngineStatus{});
}

TEST_F(EngineTest, SameConfigurationRestartsNothing) {
  ASSERT_TRUE(engine_->start_with_validation(envelope(), "first", true).ok());
  const pid_t pid = *engine_->core_pid();
  // A refreshed grant with the same claims and another password.
  test::BootstrapRecipe refreshed = recipe();
  refreshed.grant.exp = test::kFarFuture + 60;
  refreshed.credential->password = "rotated";
  const base::json::Value newer = envelope(refreshed);
  // A pending file is cleared by the accepted start even though no core restarts.
  test::write_text(state_file("pending-bootstrap.json"), "{}");
  base::Result<EngineStatus> again = engine_->start_with_validation(newer, "second", true);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // The status keeps the first grant's expiry, not the refreshed kFarFuture + 60, because the
  // running core was not replaced.
  EXPECT_EQ(*again, running("hk-01"));  // the old expiry stays
  EXPECT_EQ(*engine_->core_pid(), pid);
  EXPECT_EQ(test::count_events_with_prefix(log(), "component=engine start requested"), 1u);
  // The newer envelope is still saved as the signed bootstrap.
  EXPECT_EQ(base::json::parse(test::read_text(state_file("signed-bootstrap.json"))).value(), newer);
  EXPECT_FALSE(exists(state_file("pending-bootstrap.json")));

  // Forced, the same configuration restarts.
  base::Result<trust::Bootstrap> b = kit_.verifier().verify_with_expiry(newer, true);
  ASSERT_TRUE(b.ok());
  const std::size_t calls = env_->resolvectl_calls().size();
  // Forced, the same configuration gets a new core pid and an instance count of 2.
  ASSERT_TRUE(engine_->replace_verified(*b, "network-recovery", false, true).ok());
  EXPECT_NE(*engine_->core_pid(), pid);
  EXPECT_EQ(engine_->core_instance(), 2u);
  // The new core's capture is written over the old one's on the same link,
  // never reverted in between.
  const std::vector<std::string> after = env_->resolvectl_calls();
  ASSERT_GT(after.size(), calls);
  // Every resolvectl call made by the replacement is checked: none may be a revert, or lookups
  // would briefly leave the tunnel.
  for (std::size_t i = calls; i < after.size(); ++i) EXPECT_FALSE(after[i].starts_with("revert")) << after[i];
  EXPECT_EQ(engine_->lookups_state(), "captured");
}

TEST_F(EngineTest, CheckRejectionKeepsTheRunningCore) {
  ASSERT_TRUE(engine_->start_with_validation(envelope(), "first", true).ok());
  const pid_t pid = *engine_->core_pid();
  const std::string live = test::read_text(run_file("sing-box.json"));
  test::ScopedEnv reject("STAND_IN_CHECK_STATUS", "1");
  EXPECT_EQ(error_of(engine_->start_with_validation(envelope(recipe("jp-01")), "second", true)),
            "sing-box rejected the signed policy");
  EXPECT_EQ(*engine_->core_pid(), pid);
  EXPECT_EQ(*engine_->status(), running("hk-01"));
  EXPECT_TRUE(engine_->dns_lease().has_value());
  // The live configuration file is byte-for-byte the old one, so a rejected candidate never
  // replaces it.
  EXPECT_EQ(test::read_text(run_file("sing-box.json")), live);
}

TEST_F(EngineTest, NewCoreDyingDuringReadinessBringsTheOldOneBack) {
  ASSERT_TRUE(engine_->start_with_validation(envelope(), "first", true).ok());
  const std::string live = test::read_text(run_file("sing-box.json"));
  const auto digest = engine_->policy_digest();
  const auto fingerprint = engine_->fingerprint();
  env_->control(R"({"runExitWhenConfigHas":"jp-01.example.net","runNoController":false})");

  EXPECT_EQ(error_of(engine_->start_with_validation(envelope(recipe("jp-01")), "second", true)),
            "sing-box exited during startup");
  EXPECT_EQ(*engine_->status(), running("hk-01"));
  EXPECT_EQ(test::read_text(run_file("sing-box.json")), live);
  EXPECT_EQ(engine_->policy_digest(), digest);
  EXPECT_EQ(engine_->fingerprint(), fingerprint);
  EXPECT_EQ(*tags_->lock(), "company-proxy");
  EXPECT_TRUE(engine_->dns_lease().has_value());
  // Three instances: the first, the failed replacement and the restored one.
  EXPECT_EQ(engine_->core_instance(), 3u);  // first, the failed one, the restored one
  // Nothing was persisted for the failed start.
  EXPECT_EQ(base::json::parse(test::read_text(state_file("signed-bootstrap.json"))).value(), envelope());
}

TEST_F(EngineTest, NewCoreDyingWithoutAnOldOneLeavesEverythingStopped) {
  // With no earlier core there is nothing to roll back to, so the failure leaves no configuration,
  // lease, saved bootstrap or marker.
  env_->control(R"({"runExitWhenConfigHas":"jp-01.example.net"})");
  EXPECT_EQ(error_of(engine_->start_with_validation(envelope(recipe("jp-01")), "first", true)),
            "sing-box exited during startup");
  EXPECT_EQ(*engine_->status(), EngineStatus{});
  EXPECT_FALSE(exists(run_file("sing-box.json")));
  EXPECT_FALSE(engine_->dns_lease().has_value());
  EXPECT_FALSE(exists(state_file("signed-bootstrap.json")));
  EXPECT_FALSE(exists(state_file("proxy-enabled")));
}

// A start whose session cannot be saved answers the error and leaves no
// unsaved core running: none at all when the proxy was not wanted, and the
// capture held for the monitor's cached start when it was.
TEST_F(EngineTest, ASessionThatCannotBeSavedDoesNotStayRunning) {
  const std::string saved = state_file("signed-bootstrap.json");
  // Replaces the saved bootstrap with a directory holding a file, so writing it fails with EISDIR
  // and it cannot be removed as a file or an empty directory.
  const auto block_saving = [&] {
    ::unlink(saved.c_str());
    ASSERT_EQ(::mkdir(saved.c_str(), 0700), 0);
    test::write_text(saved + "/x", "");
  };
  block_saving();
  // When the proxy was not wanted before the start, the failed save leaves no core, no lease and
  // no marker.
  EXPECT_EQ(error_of(engine_->start_with_validation(envelope(), "first", true)), "Is a directory");
  EXPECT_EQ(*engine_->status(), EngineStatus{});
  EXPECT_FALSE(engine_->dns_lease().has_value());
  EXPECT_FALSE(exists(state_file("proxy-enabled")));
  test::remove_tree(saved);

  ASSERT_TRUE(engine_->start_with_validation(envelope(), "first", true).ok());
  block_saving();
  EXPECT_EQ(error_of(engine_->start_with_validation(envelope(recipe("jp-01")), "second", true)),
            "Is a directory");
  // After a successful first start the proxy is wanted. The unsaved replacement is not left
  // running, yet the lease and marker stay for a cached start.
  EXPECT_FALSE(engine_->status()->active);
  EXPECT_TRUE(engine_->dns_lease().has_value());
  EXPECT_TRUE(exists(state_file("proxy-enabled")));
  test::remove_tree(saved);
}

TEST_F(EngineTest, FailedRollbacksNameBothFailures) {
  // The restored core dies as well.
  ASSERT_TRUE(engine_->start_with_validation(envelope(), "first", true).ok());
  env_->control(R"({"runExitWhenConfigHas":"company-proxy"})");
  EXPECT_EQ(error_of(engine_->start_with_validation(envelope(recipe("jp-01")), "second", true)),
            "sing-box exited during startup; rollback also failed (sing-box rollback failed after "
            "replacement startup error)");
  // Both cores gone: no status and no live configuration file, while the capture is still held.
  EXPECT_EQ(*engine_->status(), EngineStatus{});
  EXPECT_FALSE(exists(run_file("sing-box.json")));
  // Still wanted: the capture is held closed for the monitor's next start.
  EXPECT_TRUE(engine_->dns_lease().has_value());
  EXPECT_EQ(engine_->lookups_state(), "held");
}

TEST_F(EngineTest, FailedSpawnAndRollbackSpawn) {
  // The core executable goes away after the first start.
  const std::string wrapper = env_->file("core.sh");
  test::write_text(wrapper, "#!/bin/sh\nexec " + test::built_program("stand_in_sing_box") + " \"$@\"\n", 0700);
  config_.sing_box_path = wrapper;
  // Rebuilt with the wrapper path; the old engine has no core at this point, so nothing is killed.
  engine_.emplace(config_, kit_.verifier(), host::RotatingLogger::from_config(config_),
                  std::string(64, 'a'), tags_, false);
  engine_->set_resolv_conf(env_->resolv_conf());
  ASSERT_TRUE(engine_->start_with_validation(envelope(), "first", true).ok());
  ::unlink(wrapper.c_str());
  base::Result<trust::Bootstrap> next = kit_.verifier().verify_with_expiry(envelope(recipe("jp-01")), true);
  ASSERT_TRUE(next.ok());
  // The replacement spawn and the rollback spawn both hit the missing wrapper, so both failures
  // appear in one error message.
  EXPECT_EQ(error_of(engine_->replace_verified(*next, "test", false, false)),
            "sing-box replacement failed (No such file or directory); rollback also failed (No such "
            "file or directory)");
  EXPECT_EQ(*engine_->status(), EngineStatus{});
  // After both failures the engine has no node and no active core.
  EXPECT_EQ(engine_->node_id(), std::nullopt);
}

TEST_F(EngineTest, DesiredEnabledMarker) {
  const std::string marker = state_file("proxy-enabled");
  ASSERT_TRUE(engine_->set_desired_enabled(true).ok());
  // The marker's content is enabled plus a newline, and its mode is checked to be 0600.
  EXPECT_EQ(test::read_text(marker), "enabled\n");
  struct stat info {};
  ASSERT_EQ(::stat(marker.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(engine_->desired_enabled());

  // The marker only has to exist; enabling again leaves other content untouched.
  test::write_text(marker, "  enabled  \n");  // an existing marker is not rewritten
  ASSERT_TRUE(engine_->set_desired_enabled(true).ok());
  EXPECT_EQ(test::read_text(marker), "  enabled  \n");

  ASSERT_TRUE(engine_->set_desired_enabled(false).ok());
  EXPECT_FALSE(exists(marker));
  EXPECT_FALSE(engine_->desired_enabled());
  // Disabling when the marker is already gone still succeeds.
  ASSERT_TRUE(engine_->set_desired_enabled(false).ok());

  // A marker that cannot be deleted keeps the core and the flag.
  ASSERT_TRUE(engine_->start_with_validation(envelope(), "first", true).ok());
  ::unlink(marker.c_str());
  ::mkdir(marker.c_str(), 0700);
  test::write_text(marker + "/x", "");
  EXPECT_EQ(error_of(engine_->stop()), "Is a directory");
  EXPECT_TRUE(engine_->status()->active);
  EXPECT_TRUE(engine_->desired_enabled());
  test::remove_tree(marker);
  ASSERT_TRUE(engine_->stop().ok());
  EXPECT_FALSE(engine_->status()->active);
}

TEST_F(EngineTest, CachedStarts) {
  // Nothing cached: the marker first, then the file error and recovering.
  EXPECT_EQ(error_of(engine_->start_cached("test")), "No such file or directory");
  EXPECT_TRUE(exists(state_file("proxy-enabled")));
  EXPECT_TRUE(engine_->recovering());

  // Staged, then started: the pending file is promoted.
  const base::json::Value staged = envelope(recipe("jp-01"));
  // Staging only writes the pending file; status stays inactive until a cached start.
  base::Result<EngineStatus> stage = engine_->stage(staged);
  ASSERT_TRUE(stage.ok()) << stage.error().message();
  EXPECT_EQ(*stage, EngineStatus{});
  base::Result<EngineStatus> started = engine_->start_cached("test");
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ(*started, running("jp-01"));
  EXPECT_FALSE(engine_->recovering());
  EXPECT_FALSE(exists(state_file("pending-bootstrap.json")));
  EXPECT_EQ(base::json::parse(test::read_text(state_file("signed-bootstrap.json"))).value(), staged);

  // While a core runs nothing happens, not even the marker.
  ::unlink(state_file("proxy-enabled").c_str());
  // With a core running, a cached start only reports status and writes no marker.
  EXPECT_EQ(*engine_->start_cached("test"), running("jp-01"));
  EXPECT_FALSE(exists(state_file("proxy-enabled")));
  ASSERT_TRUE(engine_->stop_process().ok());

  // A pending file that cannot start falls back to the signed one and stays.
  test::BootstrapRecipe close = recipe("sg-01");
  // Twenty seconds of validity is inside the refusal margin, which CachedGrantExpiryMargin shows
  // to be 30 seconds, so this pending file cannot start.
  close.grant.exp = host::unix_time() + 20;
  const std::string pending_text = kit_.bootstrap_envelope_text(close);
  test::write_text(state_file("pending-bootstrap.json"), pending_text);
  started = engine_->start_cached("test");
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ(*started, running("jp-01"));
  EXPECT_EQ(test::count_events(log(), "component=engine pending configuration could not start; keeping "
                                      "last successful cache: cached proxy grant is too close to expiry"),
            1u);
  // The refused pending file stays as it was, while the signed jp-01 cache is started instead.
  EXPECT_EQ(test::read_text(state_file("pending-bootstrap.json")), pending_text);
}

TEST_F(EngineTest, CachedGrantExpiryMargin) {
  test::BootstrapRecipe s = recipe();
  const std::uint64_t exp = test::kTestNow + 3600;
  s.grant.exp = exp;
  test::write_text(state_file("signed-bootstrap.json"), kit_.bootstrap_envelope_text(s));
  // The third argument stands for the current time. At exp - 30 the grant is refused, and at exp -
  // 31 it is accepted, so more than 30 seconds must remain.
  EXPECT_EQ(error_of(engine_->start_cached_file(state_file("signed-bootstrap.json"), "test", exp - 30)),
            "cached proxy grant is too close to expiry");
  EXPECT_FALSE(engine_->status()->active);
  base::Result<EngineStatus> started =
      engine_->start_cached_file(state_file("signed-bootstrap.json"), "test", exp - 31);
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ(*started, running("hk-01", exp));
  const std::vector<std::string> phases = {"verify-cache", "cache-ready", "local-status", "render-policy",
                                           "core-spawn", "core-readiness", "network-capture"};
  std::vector<std::string> seen;
  for (const std::string& event : test::log_events(log())) {
    if (!event.starts_with("component=startup phase=")) continue;
    // The prefix "component=startup phase=" is 24 characters long, so the phase name starts at
    // offset 24. If no space follows it, find gives npos and substr keeps the rest of the event.
    seen.push_back(event.substr(24, event.find(' ', 24) - 24));
  }
  // The refused attempt wrote only its first phase.
  std::vector<std::string> expected = {"verify-cache"};
  expected.insert(expected.end(), phases.begin(), phases.end());
  EXPECT_EQ(seen, expected);
}

}  // namespace
