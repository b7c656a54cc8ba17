// The DNS capture of the running daemon against the real system resolver and
// the real `ip`, not their stand-ins: the resolver's Debian package is
// fetched and extracted (never installed) under the build tree and run with
// its own D-Bus system bus as part of a sandbox of fresh pid, mount and
// network namespaces (tests/real_resolver/sandbox.sh), where a real TUN
// device carries the default routes. The daemon runs inside the sandbox's
// mount and network namespaces with the stand-in core.
//
// What the real programs do that the stand-ins might hide: the resolver
// keys link settings by interface index (a TUN recreated under the same
// name comes back without them); `ip -j route get` adds a "table" member
// under policy routing;
// the resolver's stub file is what /etc/resolv.conf shows.
//
// Needs root; skips when the package cannot be fetched or cannot run here,
// or when namespaces are not allowed (support/resolver_sandbox.h).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support/core_env.h"
#include "support/daemon_harness.h"
#include "support/resolver_sandbox.h"
#include "support/tun_device.h"

namespace {

using std::chrono::seconds;

const std::string& kCaptured = test::kDnsCapturedEvent;
const std::string kResolverDown = "resolvectl could not configure/inspect the TUN network";

// Polls `done` every 100 ms until it holds (true) or `limit` passes.
bool eventually(const std::function<bool()>& done, seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

class RealResolverE2e : public test::RealResolverTest {
 protected:
  void SetUp() override { open_sandbox(); }

  void start_daemon(bool policy_routing = false) {
    ASSERT_TRUE(sandbox_->make_tun(tun_, policy_routing).ok());
    ASSERT_TRUE(daemon_->start());
  }

  // The resolver's answer for one setting of the TUN link, as the
  // capture reads it.
  std::string link_setting(const std::string& verb) const {
    base::Result<std::string> out = sandbox_->resolvectl({verb, tun_});
    return out.ok() ? *out : "<" + out.error().message() + ">";
  }
  // What the resolver shows when the capture stands on the current device
  // (or, `captured` false, when the link has no settings).
  void expect_link(bool captured, const std::string& dns) const {
    const std::string link = "Link " + std::to_string(sandbox_->tun_index()) + " (" + tun_ + "):";
    EXPECT_EQ(link_setting("dns"), link + (captured ? " " + dns : "") + "\n");
    EXPECT_EQ(link_setting("domain"), link + (captured ? " ~." : "") + "\n");
    EXPECT_EQ(link_setting("default-route"), link + (captured ? " yes" : " no") + "\n");
  }

  std::string tun_ = test::unique_tun_name("tvreal");
};

TEST_F(RealResolverE2e, CaptureHoldsUnderTheMonitorAndStopAndShutdownGiveItBack) {
  start_daemon();
  test::DaemonAnswer started = start_proxy();
  ASSERT_TRUE(started.ok() && started.active()) << started.text;
  const std::string dns = gateway();
  expect_link(true, dns);
  EXPECT_EQ(test::count_events(log(), kCaptured + dns + "; configured TUN routes verified"), 1u);

  // Three monitor ticks re-prove the capture against the resolver and the
  // resolver's own stub file: nothing to reinstall, nothing to report.
  std::this_thread::sleep_for(seconds(10));
  EXPECT_EQ(captures(), 1u);
  EXPECT_EQ(test::count_events_with_prefix(log(), "component=monitor "), 0u);

  test::DaemonAnswer stopped = daemon_->request(R"({"action":"stop"})");
  EXPECT_TRUE(stopped.ok() && !stopped.active()) << stopped.text;
  expect_link(false, dns);

  // A daemon that shuts down with the proxy on gives the link back too.
  ASSERT_TRUE(start_proxy().ok());
  expect_link(true, dns);
  EXPECT_TRUE(test::exited_with(daemon_->stop(), 0));
  expect_link(false, dns);
}

TEST_F(RealResolverE2e, RecreatedTunLosesItsSettingsAndTheMonitorReappliesThem) {
  // Policy routing: the real `ip -j route get` adds a "table" member.
  start_daemon(/*policy_routing=*/true);
  // The resolver keeps link settings by interface index: a device
  // recreated under the same name has none.
  ASSERT_TRUE(sandbox_->resolvectl({"dns", tun_, "192.0.2.1"}).ok());
  ASSERT_TRUE(sandbox_->make_tun(tun_, /*policy_routing=*/true).ok());
  expect_link(false, "");
  base::Result<std::string> route = sandbox_->run({"ip", "-j", "route", "get", "1.1.1.1"});
  ASSERT_TRUE(route.ok()) << route.error().message();
  EXPECT_NE(route->find(R"("table":"100")"), std::string::npos) << *route;
  test::DaemonAnswer started = start_proxy();
  ASSERT_TRUE(started.ok() && started.active()) << started.text;
  const std::string dns = gateway();
  expect_link(true, dns);

  const unsigned old_index = sandbox_->tun_index();
  ASSERT_TRUE(sandbox_->make_tun(tun_, /*policy_routing=*/true).ok());
  ASSERT_NE(sandbox_->tun_index(), old_index);
  // The new device under the old name starts without settings; the
  // monitor's next tick captures it again.
  EXPECT_TRUE(eventually([&]() { return captures() == 2u; }, seconds(15)));
  expect_link(true, dns);
  // A tick that falls between the old device's removal and the new one's
  // creation may report the recovery as waiting (and later as succeeded);
  // the monitor writes nothing else about it.
  const std::size_t monitor_events = test::count_events_with_prefix(log(), "component=monitor ");
  EXPECT_EQ(monitor_events, test::count_events_with_prefix(
                                log(), "component=monitor sing-box automatic recovery "))
      << test::read_text(log());
  EXPECT_LE(monitor_events, 2u) << test::read_text(log());

  test::DaemonAnswer stopped = daemon_->request(R"({"action":"stop"})");
  EXPECT_TRUE(stopped.ok() && !stopped.active()) << stopped.text;
  expect_link(false, dns);
}

TEST_F(RealResolverE2e, ResolverDownFailsTheStartAndIsReportedOnceUntilItReturns) {
  start_daemon();
  ASSERT_TRUE(sandbox_->resolver("stop").ok());
  test::DaemonAnswer refused = start_proxy();
  EXPECT_FALSE(refused.ok()) << refused.text;
  EXPECT_FALSE(refused.active()) << refused.text;
  EXPECT_EQ(refused.string("error"), "sing-box startup status failed: " + kResolverDown);
  EXPECT_TRUE(env_->live_core_pids().empty());
  EXPECT_EQ(captures(), 0u);

  // Running, then the resolver goes away: the monitor reports it once,
  // however many ticks it stays away.
  ASSERT_TRUE(sandbox_->resolver("start").ok());
  test::DaemonAnswer started = start_proxy();
  ASSERT_TRUE(started.ok() && started.active()) << started.text;
  const std::string dns = gateway();
  ASSERT_TRUE(sandbox_->resolver("stop").ok());
  const std::string waiting = "component=monitor sing-box automatic recovery waiting: " + kResolverDown;
  EXPECT_TRUE(test::wait_for_event(log(), waiting, std::chrono::seconds(10)));
  std::this_thread::sleep_for(seconds(7));
  EXPECT_EQ(test::count_events(log(), waiting), 1u);
  EXPECT_EQ(env_->live_core_pids().size(), 1u);

  // The reinstall that failed while the resolver was away kept the lease
  // (the link never went back to the network), and the resolver reads the
  // link's settings back: the capture stands again, proved by the watch or
  // the next tick, and the waiting is over.
  ASSERT_TRUE(sandbox_->resolver("start").ok());
  EXPECT_TRUE(eventually([&]() { return link_setting("domain").find("~.") != std::string::npos; }, seconds(15)));
  std::this_thread::sleep_for(seconds(4));  // a tick with the resolver back reports nothing new
  EXPECT_EQ(test::count_events(log(), waiting), 1u);
  EXPECT_LE(captures(), 2u);
  expect_link(true, dns);
}

}  // namespace
