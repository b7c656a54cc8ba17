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
// name comes back without them) and forgets every link setting when it
// restarts; `ip -j route get` adds a "table" member under policy routing;
// the resolver's stub file is what /etc/resolv.conf shows.
//
// Needs root; skips when the package cannot be fetched or cannot run here,
// or when namespaces are not allowed. The sandbox dies with its first
// process, which dies with the test process, so nothing outlives a test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "policy/network_policy.h"
#include "support/core_env.h"
#include "support/daemon_harness.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"
#include "support/tun_device.h"

namespace {

using std::chrono::seconds;

const std::string kTools = std::string(HELPER_SOURCE_DIR) + "/tests/real_resolver";
const std::string kCache = std::string(HELPER_BINARY_DIR) + "/real-resolver";
const std::string kRoot = kCache + "/root";
const std::string kLibraries = kRoot + "/usr/lib/x86_64-linux-gnu/systemd";
const std::string kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

const std::string kCaptured = "component=network system DNS captured by temporary service address=";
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

// The resolver and its bus in their namespaces, and TUN devices created in
// the sandbox's network namespace. The test process holds the devices'
// descriptors, so they go away with it too.
class Sandbox {
 public:
  explicit Sandbox(const test::TempDir& dir) : work_(dir.file("sandbox")) {}
  ~Sandbox() {
    tun_.reset();
    // unshare hands SIGKILL on to process 1 (--kill-child); its death ends
    // every process of the pid namespace, and with them both namespaces.
    if (holder_) holder_->kill_and_reap();
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Starts the sandbox and waits for the resolver. An error names the
  // reason; `unsupported` says the namespaces themselves were refused.
  base::Status start(bool& unsupported) {
    unsupported = false;
    if (::mkdir(work_.c_str(), 0700) != 0) return base::last_system_error();
    base::SpawnOptions options;
    options.program = "/usr/bin/unshare";
    options.args = {"--mount", "--net", "--pid", "--fork", "--kill-child", "--propagation", "private",
                    kTools + "/sandbox.sh", kRoot, work_};
    options.env_set = {"PATH=" + kSystemPath};
    options.err = base::Stdio::kPipe;
    options.parent_death_signal = SIGKILL;
    ASSIGN_OR_RETURN(base::Child child, base::spawn(std::move(options)));
    holder_.emplace(std::move(child));
    const auto deadline = std::chrono::steady_clock::now() + seconds(30);
    for (;;) {
      const std::string ready = test::read_text(work_ + "/ready");
      if (ready == "ok\n") break;
      if (!ready.empty()) return base::Error(ready + test::read_text(work_ + "/resolved.log"));
      auto ended = holder_->try_wait();
      if (!ended.ok() || *ended) {
        std::string why;
        char buffer[512];
        for (ssize_t n; (n = ::read(holder_->stderr_pipe().get(), buffer, sizeof buffer)) > 0;) {
          why.append(buffer, static_cast<std::size_t>(n));
        }
        // unshare names itself when the kernel refuses the namespaces.
        unsupported = why.starts_with("unshare:");
        return base::Error("the sandbox ended: " + why);
      }
      if (std::chrono::steady_clock::now() >= deadline) return base::Error("the sandbox did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Process 1 of the sandbox is unshare's one child.
    const std::string pid = std::to_string(holder_->pid());
    std::istringstream children(test::read_text("/proc/" + pid + "/task/" + pid + "/children"));
    children >> init_;
    if (init_.empty()) return base::Error("the sandbox has no first process");
    return base::ok_status();
  }

  // Runs a program inside the sandbox's namespaces (its pid namespace
  // too, where the resolver's pid file means something): its standard
  // output, or an error with its exit and standard error.
  base::Result<std::string> run(std::vector<std::string> command) const {
    std::vector<std::string> args = {"--target", init_, "--mount", "--net", "--pid", "--", "/usr/bin/env",
                                     "PATH=" + kSystemPath, "LC_ALL=C", "LD_LIBRARY_PATH=" + kLibraries};
    for (std::string& part : command) args.push_back(std::move(part));
    ASSIGN_OR_RETURN(base::Output output, base::run_capture("/usr/bin/nsenter", args));
    if (!base::exited_successfully(output.status)) {
      return base::Error(base::describe_wait_status(output.status) + ": " + output.err);
    }
    return output.out;
  }
  base::Result<std::string> resolvectl(std::vector<std::string> args) const {
    args.insert(args.begin(), kRoot + "/usr/bin/resolvectl");
    return run(std::move(args));
  }
  // Stops the resolver, or starts it again (with no link settings).
  base::Status resolver(const std::string& action) const {
    RETURN_IF_ERROR(run({kTools + "/sandbox.sh", kRoot, work_, action + "-resolver"}));
    return base::ok_status();
  }

  // (Re)creates the TUN device `name` in the sandbox, up, with the default
  // IPv4 and IPv6 routes leading into it: in the main table, or in table
  // 100 that a routing rule consults first.
  base::Status make_tun(const std::string& name, bool policy_routing) {
    tun_.reset();
    base::Result<test::TunDevice> made = base::Error("no TUN device");
    base::UniqueFd netns(::open(("/proc/" + init_ + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
    if (!netns.valid()) return base::last_system_error();
    // Only this short-lived thread enters the namespace; the device stays
    // there, held by the descriptor.
    std::thread([&]() {
      if (::setns(netns.get(), CLONE_NEWNET) != 0) {
        made = base::last_system_error();
        return;
      }
      made = test::TunDevice::create(name);
    }).join();
    if (!made.ok()) return std::move(made).error();
    tun_.emplace(std::move(made).value());
    RETURN_IF_ERROR(run({"ip", "link", "set", name, "up"}));
    std::vector<std::string> table;
    if (policy_routing) {
      table = {"table", "100"};
      if (!rules_) {
        RETURN_IF_ERROR(run({"ip", "-4", "rule", "add", "pref", "100", "lookup", "100"}));
        RETURN_IF_ERROR(run({"ip", "-6", "rule", "add", "pref", "100", "lookup", "100"}));
        rules_ = true;
      }
    }
    for (const char* family : {"-4", "-6"}) {
      std::vector<std::string> route = {"ip", family, "route", "add", "default", "dev", name};
      route.insert(route.end(), table.begin(), table.end());
      RETURN_IF_ERROR(run(route));
    }
    return base::ok_status();
  }
  unsigned tun_index() const { return tun_ ? tun_->index() : 0; }

  const std::string& init() const { return init_; }

 private:
  std::string work_;
  std::optional<base::Child> holder_;
  std::string init_;
  std::optional<test::TunDevice> tun_;
  bool rules_ = false;
};

class RealResolverE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::CoreEnv::can_run()) GTEST_SKIP() << "needs root and /dev/net/tun";
    base::Result<base::Output> fetched = base::run_capture(kTools + "/fetch.sh", {kCache});
    if (!fetched.ok() || !base::exited_successfully(fetched->status)) {
      GTEST_SKIP() << "the system resolver's package cannot be had: "
                   << (fetched.ok() ? fetched->err : fetched.error().message());
    }
    sandbox_.emplace(dir_);
    bool unsupported = false;
    base::Status started = sandbox_->start(unsupported);
    if (unsupported) GTEST_SKIP() << "namespaces are not allowed here: " << started.error().message();
    ASSERT_TRUE(started.ok()) << started.error().message();

    env_.emplace();
    daemon_.emplace(*env_, kit_, [this](const std::string& config, std::vector<std::string> extra) {
      return daemon_options(config, std::move(extra));
    });
  }

  void TearDown() override {
    daemon_.reset();  // stops the daemon, which releases its capture
    env_.reset();     // fails the test when a core survived
    sandbox_.reset();
  }

  // The daemon inside the sandbox's mount and network namespaces, with the
  // extracted resolvectl and the system's ip on its search path (no
  // stand-ins) and the stand-in core's files of the CoreEnv.
  base::SpawnOptions daemon_options(const std::string& config, std::vector<std::string> extra) const {
    base::SpawnOptions options;
    options.program = "/usr/bin/nsenter";
    options.args = {"--target", sandbox_->init(), "--mount", "--net", "--",
                    test::built_program("brumaldoxen-proxy-helper"), "--config", config};
    for (const std::string& entry : env_->environment()) {
      if (!entry.starts_with("PATH=")) options.env_set.push_back(entry);
    }
    options.env_set.push_back("PATH=" + kRoot + "/usr/bin:" + kSystemPath);
    options.env_set.push_back("LD_LIBRARY_PATH=" + kLibraries);
    for (std::string& entry : extra) options.env_set.push_back(std::move(entry));
    options.err = base::Stdio::kInherit;
    options.parent_death_signal = SIGKILL;
    return options;
  }

  void start_daemon(bool policy_routing = false) {
    ASSERT_TRUE(sandbox_->make_tun(tun_, policy_routing).ok());
    ASSERT_TRUE(daemon_->start());
  }
  test::DaemonAnswer start_proxy() const {
    test::BootstrapRecipe recipe;
    recipe.node.id = "hk-01";
    recipe.node.host = "hk-01.example.net";
    recipe.expires_at = "2100-01-01T00:00:00Z";
    return daemon_->start_proxy(kit_.bootstrap_envelope(recipe));
  }

  // The DNS gateway of the running configuration.
  std::string gateway() const {
    auto document = base::json::parse(test::read_text(daemon_->paths().runtime + "/sing-box.json"));
    if (!document.ok()) return "<no configuration>";
    auto dns = policy::network_policy::dns_server(*document);
    return dns.ok() ? *dns : "<" + dns.error().message() + ">";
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

  std::size_t captures() const { return test::count_events_with_prefix(log(), kCaptured); }
  std::string log() const { return daemon_->paths().log; }

  test::TempDir dir_;
  test::SigningKit kit_;
  std::string tun_ = test::unique_tun_name("tvreal");
  std::optional<Sandbox> sandbox_;
  std::optional<test::CoreEnv> env_;
  std::optional<test::DaemonHarness> daemon_;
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
  EXPECT_EQ(test::count_events_with_prefix(log(), "component=monitor "), 0u);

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

  // A restarted resolver knows no link settings; the next tick captures
  // DNS again.
  ASSERT_TRUE(sandbox_->resolver("start").ok());
  EXPECT_TRUE(eventually([&]() { return captures() == 2u; }, seconds(15)));
  expect_link(true, dns);
}

}  // namespace
