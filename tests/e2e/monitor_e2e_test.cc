// The engine monitor inside the running daemon, on the real clock: a wanted
// core that dies comes back, a failing restart is reported once, a reverted
// DNS capture is reinstalled, healthy probes stay silent, failed probes
// escalate from a soft reset to a restart from the signed cache, and a
// rejected grant is not restarted with itself. The monitor ticks every 3 s
// and first probes 10 s after a new core, so these tests take tens of
// seconds each; their bounds are generous. Every test ends with no core
// process left. Needs root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "base/json.h"
#include "support/core_env.h"
#include "support/daemon_harness.h"
#include "support/monitor_fixture.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::seconds;

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Polls `done` every 100 ms until it holds (true) or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

class MonitorE2e : public test::MonitorFixture {
 protected:
  void SetUp() override {
    if (!test::CoreEnv::can_run()) GTEST_SKIP() << "needs root and /dev/net/tun";
    env_.emplace();
    daemon_.emplace(*env_, kit_);
    ASSERT_TRUE(daemon_->start({"STAND_IN_REQUEST_LOG=" + requests_file()}));
  }

  void TearDown() override {
    daemon_.reset();  // stops the daemon, which stops its core
    env_.reset();     // fails the test when a core survived
  }

  void start(const test::BootstrapRecipe& s = recipe()) {
    test::DaemonAnswer answer = daemon_->start_proxy(envelope(s));
    ASSERT_TRUE(answer.ok() && answer.active()) << answer.text;
  }

  std::string log() const { return daemon_->paths().log; }
  pid_t only_core() const {
    std::vector<pid_t> live = env_->live_core_pids();
    return live.size() == 1 ? live.front() : -1;
  }

  std::optional<test::DaemonHarness> daemon_;
};

TEST_F(MonitorE2e, DeadCoreComesBackAndAFailingRestartIsReportedOnce) {
  start();
  const pid_t first = only_core();
  kill_and_wait(first);
  // One tick (3 s) brings a new core; allow several.
  ASSERT_TRUE(eventually([&]() { return only_core() > 0; }, seconds(15)));
  const pid_t second = only_core();
  EXPECT_NE(second, first);
  EXPECT_TRUE(daemon_->status().active());

  // The cache turns unusable: every tick fails the same way, logged once.
  const std::string cached = test::read_text(daemon_->state_file("signed-bootstrap.json"));
  test::write_text(daemon_->state_file("signed-bootstrap.json"), "{}");
  kill_and_wait(second);
  const std::string waiting = "component=monitor sing-box automatic recovery waiting: ";
  ASSERT_TRUE(eventually([&]() { return test::count_events_with_prefix(log(), waiting) == 1; },
                         seconds(15)));
  std::this_thread::sleep_for(seconds(7));  // two more ticks at least
  EXPECT_EQ(test::count_events_with_prefix(log(), waiting), 1u);
  EXPECT_TRUE(env_->live_core_pids().empty());
  test::DaemonAnswer answer = daemon_->status();
  EXPECT_FALSE(answer.active()) << answer.text;
  EXPECT_TRUE(answer.flag("recovering")) << answer.text;

  // A usable cache again: the core returns.
  test::write_text(daemon_->state_file("signed-bootstrap.json"), cached);
  EXPECT_TRUE(eventually([&]() { return only_core() > 0; }, seconds(15)));
}

TEST_F(MonitorE2e, RevertedDnsCaptureIsReinstalledAndHealthyProbesStaySilent) {
  start();
  const std::string captured = "component=network system DNS captured by temporary service address=";
  ASSERT_EQ(test::count_events_with_prefix(log(), captured), 1u);
  // Revert the capture behind the daemon's back with the resolver tool.
  std::string command = "env LC_ALL=C";
  for (const std::string& entry : env_->environment()) command += " '" + entry + "'";
  command += " resolvectl revert " + env_->tun_name();
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(eventually([&]() { return test::count_events_with_prefix(log(), captured) == 2; },
                         seconds(15)));

  // The first periodic probe comes 10 s after the core was first seen; it
  // is healthy and leaves no "health" event.
  ASSERT_TRUE(eventually([&]() { return count_requests("GET /proxies/company-proxy/delay") >= 1; },
                         seconds(30)));
  std::this_thread::sleep_for(seconds(1));
  EXPECT_EQ(test::count_events_with_prefix(log(), "component=health "), 0u);
  EXPECT_EQ(test::count_events_with_prefix(log(), captured), 2u);
}

TEST_F(MonitorE2e, FailedProbesLeadToSoftResetThenCachedRestartThatPromotesPending) {
  start();
  const pid_t first = only_core();
  const base::json::Value staged = envelope(recipe("jp-02"));
  ASSERT_TRUE(daemon_->stage(staged).ok());
  env_->control(R"({"httpsFail":["https://www.gstatic.com/generate_204",)"
                R"("https://cp.cloudflare.com/generate_204"]})");

  const std::string restarted =
      "component=network network recovery restarted core with a verified signed cache; awaiting "
      "data-plane verification";
  ASSERT_TRUE(eventually([&]() { return test::count_events(log(), restarted) == 1; }, seconds(60)));
  EXPECT_EQ(count_requests("DELETE /connections"), 1u);
  EXPECT_EQ(test::count_events(log(), "component=network network recovery reset outbound sessions; "
                                      "awaiting data-plane verification"),
            1u);
  EXPECT_EQ(test::count_events_with_prefix(log(), "component=network network recovery action=Some(Reset) "
                                                  "reason=data-plane-probe-failed "),
            1u);
  EXPECT_EQ(test::count_events_with_prefix(log(), "component=network network recovery action=Some(Restart) "
                                                  "reason=data-plane-probe-failed "),
            1u);
  EXPECT_FALSE(test::process_alive(first));
  EXPECT_GT(only_core(), 0);
  EXPECT_EQ(daemon_->status().string("nodeId"), "jp-02");
  auto promoted = base::json::parse(test::read_text(daemon_->state_file("signed-bootstrap.json")));
  ASSERT_TRUE(promoted.ok());
  EXPECT_EQ(*promoted, staged);
  EXPECT_FALSE(exists(daemon_->state_file("pending-bootstrap.json")));
}

TEST_F(MonitorE2e, RejectedGrantSkipsTheSoftResetAndIsNotRestartedWithItself) {
  env_->control(R"({"runStdout":"ERROR outbound authentication failed, status code: 401"})");
  start();
  const pid_t first = only_core();
  const std::string refused =
      "component=monitor sing-box automatic recovery waiting: network recovery waiting for a usable "
      "signed grant; current TUN preserved";
  ASSERT_TRUE(eventually([&]() { return test::count_events(log(), refused) == 1; }, seconds(20)));
  EXPECT_EQ(test::count_events_with_prefix(log(), "component=network network recovery action=Some(Reset) "
                                                  "reason=authentication-rejected "),
            1u);
  EXPECT_EQ(count_requests("DELETE /connections"), 0u);
  EXPECT_EQ(test::count_events_with_prefix(log(), "component=network soft recovery failed"), 0u);
  EXPECT_EQ(only_core(), first);
  EXPECT_TRUE(daemon_->status().flag("recovering"));
}

}  // namespace
