// The real resolver in its sandbox of namespaces.
#include "support/resolver_sandbox.h"

#include "base/json.h"
#include "policy/network_policy.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace test {
namespace {

const std::string kTools = std::string(HELPER_SOURCE_DIR) + "/tests/real_resolver";
const std::string kCache = std::string(HELPER_BINARY_DIR) + "/real-resolver";
const std::string kRoot = kCache + "/root";
const std::string kLibraries = kRoot + "/usr/lib/x86_64-linux-gnu/systemd";
// A fixed PATH keeps sandbox commands independent of the test's environment.
const std::string kSystemPath = "/usr/sbin:/usr/bin:/sbin:/bin";

}  // namespace

base::Status fetch_real_resolver() {
  base::Result<base::Output> fetched = base::run_capture(kTools + "/fetch.sh", {kCache});
  if (!fetched.ok()) return std::move(fetched).error();
  // A non-zero exit of the fetch script becomes an error carrying its standard error.
  if (!base::exited_successfully(fetched->status)) return base::Error(fetched->err);
  return base::ok_status();
}

ResolverSandbox::~ResolverSandbox() {
  // The TUN device's descriptor is closed before the namespaces are torn down.
  tun_.reset();
  // unshare hands SIGKILL on to process 1 (--kill-child); its death ends
  // every process of the pid namespace, and with them the namespaces.
  if (holder_) holder_->kill_and_reap();
}

base::Status ResolverSandbox::start(bool& unsupported, const std::string& resolver_conf) {
  unsupported = false;
  // mkdir fails when the work directory exists, so a sandbox starts once per directory.
  if (::mkdir(work_.c_str(), 0700) != 0) return base::last_system_error();
  if (!resolver_conf.empty()) write_text(work_ + "/resolved.conf", resolver_conf, 0644);
  base::SpawnOptions options;
  options.program = "/usr/bin/unshare";
  // With --fork the sandbox script is the child of unshare and process 1 of the new pid namespace;
  // private propagation keeps its mounts from reaching the host.
  options.args = {"--mount", "--net", "--pid", "--fork", "--kill-child", "--propagation", "private",
                  kTools + "/sandbox.sh", kRoot, work_};
  options.env_set = {"PATH=" + kSystemPath};
  options.err = base::Stdio::kPipe;
  options.parent_death_signal = SIGKILL;
  ASSIGN_OR_RETURN(base::Child child, base::spawn(std::move(options)));
  holder_.emplace(std::move(child));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // The script writes "ok\n" when ready; any other non-empty text is its failure, which is
    // returned with the resolver's log, and an empty read means not yet written.
    const std::string ready = read_text(work_ + "/ready");
    if (ready == "ok\n") break;
    if (!ready.empty()) return base::Error(ready + read_text(work_ + "/resolved.log"));
    auto ended = holder_->try_wait();
    if (!ended.ok() || *ended) {
      std::string why;
      char buffer[512];
      // The pipe reaches end of file once unshare has ended, so this loop ends.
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
  // The first pid in unshare's children list is the sandbox's process 1; without one, init_ stays
  // empty.
  std::istringstream children(read_text("/proc/" + pid + "/task/" + pid + "/children"));
  children >> init_;
  if (init_.empty()) return base::Error("the sandbox has no first process");
  return base::ok_status();
}

base::Result<std::string> ResolverSandbox::run(std::vector<std::string> command) const {
  // nsenter joins process 1's mount, network and pid namespaces; LD_LIBRARY_PATH points at the
  // fetched package's libraries.
  std::vector<std::string> args = {"--target", init_, "--mount", "--net", "--pid", "--", "/usr/bin/env",
                                   "PATH=" + kSystemPath, "LC_ALL=C", "LD_LIBRARY_PATH=" + kLibraries};
  for (std::string& part : command) args.push_back(std::move(part));
  ASSIGN_OR_RETURN(base::Output output, base::run_capture("/usr/bin/nsenter", args));
  // A failed command gives its wait status and standard error as the error.
  if (!base::exited_successfully(output.status)) {
    return base::Error(base::describe_wait_status(output.status) + ": " + output.err);
  }
  return output.out;
}

base::Result<std::string> ResolverSandbox::resolvectl(std::vector<std::string> args) const {
  // Runs the fetched package's resolvectl rather than the host's.
  args.insert(args.begin(), kRoot + "/usr/bin/resolvectl");
  return run(std::move(args));
}

base::Status ResolverSandbox::resolver(const std::string& action) const {
  // An action "x" runs the sandbox script's "x-resolver" step.
  RETURN_IF_ERROR(run({kTools + "/sandbox.sh", kRoot, work_, action + "-resolver"}));
  return base::ok_status();
}

base::Status ResolverSandbox::in_network(const std::function<void()>& work) const {
  // Opened on the calling thread, so a failure is reported before any thread starts.
  base::UniqueFd netns(::open(("/proc/" + init_ + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
  if (!netns.valid()) return base::last_system_error();
  // Only this short-lived thread enters the namespace.
  base::Status entered = base::ok_status();
  // setns changes the namespace of the calling thread only, so the test's own threads stay
  // outside; the join happens before returning, so the captured references outlive the thread.
  std::thread([&]() {
    if (::setns(netns.get(), CLONE_NEWNET) != 0) {
      entered = base::last_system_error();
      return;
    }
    // Only a failed setns shows in the status; `work` reports through what it captures.
    work();
  }).join();
  return entered;
}

base::Status ResolverSandbox::make_tun(const std::string& name, bool policy_routing) {
  tun_.reset();
  base::Result<TunDevice> made = base::Error("no TUN device");
  // The device stays in the sandbox, held by the descriptor.
  RETURN_IF_ERROR(in_network([&]() { made = TunDevice::create(name); }));
  if (!made.ok()) return std::move(made).error();
  tun_.emplace(std::move(made).value());
  RETURN_IF_ERROR(run({"ip", "link", "set", name, "up"}));
  std::vector<std::string> table;
  // Policy routes go to table 100; rules_ keeps the lookup rules from being added twice when more
  // devices are made.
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

base::SpawnOptions ResolverSandbox::daemon_options(const CoreEnv& env, const std::string& config,
                                                   std::vector<std::string> extra) const {
  base::SpawnOptions options;
  options.program = "/usr/bin/nsenter";
  // The daemon joins only the mount and network namespaces, not the pid namespace.
  options.args = {"--target", init_, "--mount", "--net", "--",
                  built_program("brumaldoxen-proxy-helper"), "--config", config};
  // The environment's PATH is replaced by one that finds the fetched package's programs first;
  // `extra` entries come last.
  for (const std::string& entry : env.environment()) {
    if (!entry.starts_with("PATH=")) options.env_set.push_back(entry);
  }
  options.env_set.push_back("PATH=" + kRoot + "/usr/bin:" + kSystemPath);
  options.env_set.push_back("LD_LIBRARY_PATH=" + kLibraries);
  for (std::string& entry : extra) options.env_set.push_back(std::move(entry));
  options.err = base::Stdio::kInherit;
  options.parent_death_signal = SIGKILL;
  return options;
}

const std::string kDnsCapturedEvent =
    "component=network system DNS captured by temporary service address=";

void RealResolverTest::open_sandbox(const std::string& resolver_conf) {
  // Tests are skipped, not failed, when root, the TUN device, the package or namespaces are
  // missing.
  if (!CoreEnv::can_run()) GTEST_SKIP() << "needs root and /dev/net/tun";
  if (base::Status fetched = fetch_real_resolver(); !fetched.ok()) {
    GTEST_SKIP() << "the system resolver's package cannot be had: " << fetched.error().message();
  }
  sandbox_.emplace(dir_);
  bool unsupported = false;
  base::Status started = sandbox_->start(unsupported, resolver_conf);
  if (unsupported) GTEST_SKIP() << "namespaces are not allowed here: " << started.error().message();
  ASSERT_TRUE(started.ok()) << started.error().message();
  env_.emplace();
  // Every start of the daemon builds its spawn options through the sandbox, so each daemon runs
  // inside it.
  daemon_.emplace(*env_, kit_, [this](const std::string& config, std::vector<std::string> extra) {
    return sandbox_->daemon_options(*env_, config, std::move(extra));
  });
}

void RealResolverTest::TearDown() {
  daemon_.reset();  // stops the daemon, which releases its capture
  env_.reset();     // fails the test when a core survived
  // The sandbox goes last, after the daemon that runs in it.
  sandbox_.reset();
}

DaemonAnswer RealResolverTest::start_proxy(const std::string& node) const {
  BootstrapRecipe recipe;
  recipe.node.id = node;
  recipe.node.host = node + ".example.net";
  // An expiry far ahead keeps the session valid.
  recipe.expires_at = "2100-01-01T00:00:00Z";
  return daemon_->start_proxy(kit_.bootstrap_envelope(recipe));
}

std::string RealResolverTest::gateway() const {
  auto document = base::json::parse(read_text(daemon_->paths().runtime + "/sing-box.json"));
  // Failures come back as text in angle brackets instead of an error.
  if (!document.ok()) return "<no configuration>";
  auto dns = policy::network_policy::dns_server(*document);
  return dns.ok() ? *dns : "<" + dns.error().message() + ">";
}

std::size_t RealResolverTest::captures() const { return count_events_with_prefix(log(), kDnsCapturedEvent); }

}  // namespace test
