// The package under the real service manager: systemd boots as PID 1 of a
// container (tests/systemd/boot.sh) on a fresh overlay of a minimal Debian
// root, the package of this tree is installed there with apt-get, and the
// tests look at what only a running service manager shows: the unit's
// cgroup, its restart rule, its sandbox on the running processes, an
// upgrade, a removal and a reboot.
//
// The root is built once into the build directory (tests/systemd/make-root.sh,
// with mmdebstrap); the package is the one the package tests build, shared
// through the build directory under the same lock. Each test boots its own
// container and leaves nothing: the container's processes die with its PID
// namespace, its mounts with its mount namespace, and its cgroup and layer
// are removed here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "support/helper_process.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kSource = HELPER_SOURCE_DIR;
const std::string kBinary = HELPER_BINARY_DIR;
constexpr const char* kUnit = "brumaldoxen-proxy-helper.service";
// Files the test hands to the container, put into its upper layer before it
// boots.
constexpr const char* kIncoming = "/srv/incoming";
// The stand-ins' state, writable for the unit through the test's drop-in.
constexpr const char* kStandIn = "/srv/stand-in";
constexpr const char* kNewerRuntime = "已安装的运行组件比此安装包更新，请使用最新完整安装包";

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Times the report asks for, printed with the test's output.
void figure(const std::string& name, long long ms) {
  std::printf("[ figure   ] %s: %lld ms\n", name.c_str(), ms);
  ::testing::Test::RecordProperty(name + "_ms", std::to_string(ms));
}

std::string last_lines(const std::string& text, std::size_t count = 5) {
  std::size_t at = text.size();
  for (std::size_t n = 0; n <= count && at != std::string::npos && at > 0; ++n) {
    at = text.rfind('\n', at - 1);
  }
  return at == std::string::npos ? text : text.substr(at + 1);
}

// The cgroup2 hierarchy of this machine ("" when there is none): the
// container gets a directory of it as its cgroup root.
std::string cgroup2_mount() {
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string source, target, type;
    fields >> source >> target >> type;
    if (type == "cgroup2") return target;
  }
  return "";
}

// Why no container can be had here; "" when it can.
std::string why_no_container() {
  if (::geteuid() != 0) return "needs root";
  if (std::string(HELPER_SANITIZE) != "") {
    return "the stand-in core of a sanitizer build needs the sanitizer's runtime, which the "
           "container's root does not have";
  }
  for (const char* tool : {"/usr/bin/unshare", "/usr/bin/nsenter", "/usr/bin/flock",
                           "/usr/bin/dpkg-deb", "/usr/bin/dpkg-shlibdeps"}) {
    if (!exists(tool)) return std::string(tool) + " is missing (scripts/deps.sh installs it)";
  }
  if (!exists("/dev/net/tun")) return "no /dev/net/tun";
  if (cgroup2_mount().empty()) return "no cgroup2 hierarchy is mounted";
  return "";
}

// The container's root, built once per build directory.
base::Result<std::string> container_root() {
  const std::string root = kBinary + "/systemd-root";
  if (exists(root + "/lib/systemd/systemd")) return root;
  if (!exists("/usr/bin/mmdebstrap")) {
    return base::Error("mmdebstrap is not installed (scripts/deps.sh installs it)SH");
  }
  // A failed build (no network, say) is not tried again by every test: its
  // messages stay in ROOT.failed until someone removes that file.
  base::Output built = test::run_program(
      "/usr/bin/flock",
      {root + ".lock", "/bin/sh", "-c",
       "[ -e \"$1\" ] && exit 0; [ -e \"$1.failed\" ] && { cat \"$1.failed\" >&2; exit 1; }; "
       "\"$2\" \"$1\" 2>\"$1.failed\" && rm -f \"$1.failed\"",
       "sh", root, kSource + "/tests/systemd/make-root.sh"});
  if (!base::exited_successfully(built.status) || !exists(root + "/lib/systemd/systemd")) {
    return base::Error("the container's root could not be built (remove " + root +
                       ".failed to try again): " + last_lines(built.err));
  }
  return root;
}

// The package of this tree, built by scripts/package.sh into the build
// directory the package tests share, and copied to `target`. With
// `runtime_version` set, the same build directory makes the package of that
// runtime version instead (only the build settings and the link change).
void build_package(const std::string& target, const std::string& runtime_version = "") {
  const std::string out = kBinary + "/package";
  base::Output built = test::run_program(
      "/usr/bin/flock",
      {out + ".lock", "/bin/sh", "-c",
       "deb=$(HELPER_PACKAGE_RUNTIME_VERSION=\"$4\" \"$1/scripts/package.sh\" \"$2\") && cp \"$deb\" \"$3\"",
       "sh", kSource, out, target, runtime_version});
  ASSERT_TRUE(base::exited_successfully(built.status)) << built.out << built.err;
}

std::string cmake_default_runtime_version() {
  const std::string text = test::read_text(kSource + "/CMakeLists.txt");
  const std::string key = "set(HELPER_RUNTIME_VERSION \"";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return "";
  return text.substr(at + key.size(), text.find('"', at + key.size()) - at - key.size());
}

constexpr std::string_view kCgroupPrefix = "brumaldoxen-systemd-test-";

// Removes a cgroup directory whose processes are gone or going, deepest
// first: the kernel takes killed processes out of their cgroups a moment
// after they die.
void remove_cgroup(const std::string& cgroup) {
  const Clock::time_point start = Clock::now();
  while (exists(cgroup) && ms_since(start) < 10000) {
    std::vector<std::string> dirs{cgroup};
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(cgroup, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (it->is_directory()) dirs.push_back(it->path());
    }
    for (auto dir = dirs.rbegin(); dir != dirs.rend(); ++dir) ::rmdir(dir->c_str());
    if (exists(cgroup)) std::this_thread::sleep_for(20ms);
  }
}

// The cgroups of test runs that were killed before they could clean up
// (their containers died with them: boot.sh is killed with its parent).
void remove_cgroups_of_dead_runs(const std::string& hierarchy) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(hierarchy, error)) {
    const std::string name = entry.path().filename();
    if (!name.starts_with(kCgroupPrefix)) continue;
    const std::string pid = name.substr(kCgroupPrefix.size(), name.find('-', kCgroupPrefix.size()) -
                                                                  kCgroupPrefix.size());
    if (!exists("/proc/" + pid)) remove_cgroup(entry.path());
  }
}

// One boot of the container on `layer` (its upper layer persists across
// boots of the same Container). Commands run inside through nsenter.
class Container {
 public:
  Container(std::string root, const test::TempDir& layer) : root_(std::move(root)), layer_(layer) {}
  ~Container() { halt(); }
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // A file put into the upper layer before the next boot (mode 0755 for
  // programs).
  void put(const std::string& path, const std::string& source, bool program = false) {
    const std::string target = layer_.file("upper") + path;
    fs::create_directories(fs::path(target).parent_path());
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, program ? fs::perms(0755) : fs::perms(0644));
  }

  // Boots systemd and waits until it reports the system up. False (with a
  // test failure) when it does not come up.
  bool boot() {
    static int counter = 0;
    remove_cgroups_of_dead_runs(cgroup2_mount());
    cgroup_ = cgroup2_mount() + "/" + std::string(kCgroupPrefix) + std::to_string(::getpid()) +
              "-" + std::to_string(++counter);
    if (::mkdir(cgroup_.c_str(), 0755) != 0) {
      ADD_FAILURE() << "cannot create " << cgroup_;
      return false;
    }
    const Clock::time_point start = Clock::now();
    base::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "exec \"$0\" \"$@\" >>\"$4/boot.log\" 2>&1",
                    kSource + "/tests/systemd/boot.sh", root_, layer_.path(), cgroup_,
                    layer_.path()};
    options.parent_death_signal = SIGKILL;
    base::Result<base::Child> child = base::spawn(std::move(options));
    if (!child.ok()) {
      ADD_FAILURE() << child.error().message();
      return false;
    }
    boot_.emplace(std::move(child).value());
    // systemd is the child of unshare, which boot.sh became.
    const std::string children = "/proc/" + std::to_string(boot_->pid()) + "/task/" +
                                 std::to_string(boot_->pid()) + "/children";
    while (init_ == 0 && ms_since(start) < 30000) {
      const std::string first = test::read_text(children);
      if (!first.empty()) {
        const pid_t pid = static_cast<pid_t>(std::stol(first));
        if (test::read_text("/proc/" + std::to_string(pid) + "/comm") == "systemd\n") init_ = pid;
      }
      if (init_ == 0) std::this_thread::sleep_for(10ms);
    }
    if (init_ == 0) {
      ADD_FAILURE() << "systemd did not start: " << test::read_text(layer_.file("boot.log"));
      return false;
    }
    // Nothing answers until systemd listens on its private socket.
    base::Output up = sh("systemctl is-system-running --wait");
    while ((up.out == "offline\n" || up.out.empty()) && ms_since(start) < 60000) {
      std::this_thread::sleep_for(10ms);
      up = sh("systemctl is-system-running --wait");
    }
    if (up.out != "running\n" && up.out != "degraded\n") {
      ADD_FAILURE() << "the container's system is " << up.out << up.err
                    << sh("systemctl --failed --no-pager").out;
      return false;
    }
    boot_ms_ = ms_since(start);
    return true;
  }

  long long boot_ms() const { return boot_ms_; }

  // `script` run by sh inside the container, as root, with a plain
  // environment.
  base::Output sh(const std::string& script) const {
    return test::run_program("/usr/bin/nsenter",
                             {"--target", std::to_string(init_), "--all", "--root", "--wd", "/usr/bin/env",
                              "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C",
                              "DEBIAN_FRONTEND=noninteractive", "/bin/sh", "-c", script});
  }
  // sh() that must succeed; its standard output.
  std::string ok(const std::string& script) const {
    base::Output output = sh(script);
    EXPECT_TRUE(base::exited_successfully(output.status))
        << script << "\n" << output.out << output.err;
    return output.out;
  }

  // `systemctl poweroff`, then the end of the container.
  void poweroff() {
    sh("systemctl poweroff");
    const Clock::time_point start = Clock::now();
    bool ended = false;
    while (!ended && ms_since(start) < 60000) {
      base::Result<std::optional<int>> exited = boot_->try_wait();
      ended = !exited.ok() || exited->has_value();
      if (!ended) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(ended) << "the container did not power off";
    halt();
  }

  // Ends whatever is left of the container and removes its cgroup.
  void halt() {
    if (boot_) {
      if (!boot_->reaped()) {
        std::ofstream(cgroup_ + "/cgroup.kill") << "1";
        boot_->kill_and_reap();
      }
      boot_.reset();
    }
    init_ = 0;
    if (cgroup_.empty()) return;
    remove_cgroup(cgroup_);
    EXPECT_FALSE(exists(cgroup_)) << "cgroup left: " << cgroup_;
    cgroup_.clear();
  }

 private:
  std::string root_;
  const test::TempDir& layer_;
  std::string cgroup_;
  std::optional<base::Child> boot_;
  pid_t init_ = 0;
  long long boot_ms_ = 0;
};

// The service's properties that the tests read.
struct UnitState {
  std::string active;
  std::string result;
  std::string main_pid;
};

class SystemdPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string reason = why_no_container(); !reason.empty()) GTEST_SKIP() << reason;
    base::Result<std::string> root = container_root();
    if (!root.ok()) GTEST_SKIP() << root.error().message();
    build_package(dir_.file("first.deb"));
    if (HasFatalFailure()) return;
    container_.emplace(*root, layer_);
    // The stand-ins, the service's key and a session, handed in before boot.
    kit_.write_public_key_pem(dir_.file("key.pem"));
    test::write_text(dir_.file("envelope.json"), kit_.bootstrap_envelope_text() + "\n");
    container_->put(std::string(kIncoming) + "/first.deb", dir_.file("first.deb"));
    container_->put(std::string(kIncoming) + "/key.pem", dir_.file("key.pem"));
    container_->put(std::string(kIncoming) + "/envelope.json", dir_.file("envelope.json"));
    container_->put(std::string(kIncoming) + "/sing-box", test::built_program("stand_in_sing_box"),
                    true);
    for (const char* tool : {"ip", "resolvectl"}) {
      container_->put(std::string(kStandIn) + "/bin/" + tool, kSource + "/tests/stand_in/" + tool,
                      true);
    }
  }

  void TearDown() override {
    if (container_) container_->halt();
  }

  bool boot() {
    const bool up = container_->boot();
    if (up) figure("boot", container_->boot_ms());
    return up;
  }

  // The stand-ins' state and the drop-in that puts them on the unit's PATH;
  // a real TUN device that the stand-in routes lead into, made at each boot.
  void prepare_stand_ins() {
    container_->ok(std::string("set -e; s=") + kStandIn + R"SH(
      mkdir -p $s/resolved $s/routes /etc/systemd/system/brumaldoxen-proxy-helper.service.d
      cat >/etc/systemd/system/bxtest-tun.service <<EOF
[Unit]
Before=brumaldoxen-proxy-helper.service
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/bin/ip tuntap add dev bxtest0 mode tun
[Install]
WantedBy=multi-user.target
EOF
      systemctl enable --now --quiet bxtest-tun.service
      echo bxtest0 >$s/routes/default
      echo '{"connections":[]}' >$s/connections.json
      echo "{\"connectionsFile\":\"$s/connections.json\"}" >$s/control.json
      cat >/etc/systemd/system/brumaldoxen-proxy-helper.service.d/stand-in.conf <<EOF
[Service]
Environment=PATH=$s/bin:/usr/sbin:/usr/bin:/sbin:/bin
Environment=STAND_IN_RESOLVED_DIR=$s/resolved STAND_IN_ROUTES_DIR=$s/routes
Environment=STAND_IN_PID_FILE=$s/core.pids STAND_IN_CONTROL_FILE=$s/control.json
ReadWritePaths=$s
EOF
    )SH");
  }

  // What the client installer puts in place: the core and the service's key.
  void place_core_and_key() {
    container_->ok(std::string("set -e; i=") + kIncoming + R"SH(
      install -d /opt/brumaldoxen-proxy-helper /etc/brumaldoxen-proxy-helper
      install -m 0755 $i/sing-box /opt/brumaldoxen-proxy-helper/sing-box
      install -m 0644 $i/key.pem /etc/brumaldoxen-proxy-helper/signing-public-key.pem
    )SH");
  }

  // apt-get install of a package handed in; its output.
  base::Output install(const std::string& deb) {
    return container_->sh("apt-get install -y -q --allow-downgrades " + std::string(kIncoming) +
                          "/" + deb + " 2>&1");
  }

  // Installs the first package over the core and key in place, which starts
  // the service, and starts a proxy session.
  void install_and_start_session() {
    prepare_stand_ins();
    place_core_and_key();
    const Clock::time_point start = Clock::now();
    base::Output installed = install("first.deb");
    ASSERT_TRUE(base::exited_successfully(installed.status)) << installed.out;
    figure("install", ms_since(start));
    ASSERT_EQ(unit().active, "active");
    ASSERT_TRUE(wait_for_status(false)) << ctl("status").out << ctl("status").err;
    base::Output started = ctl("start " + std::string(kIncoming) + "/envelope.json");
    ASSERT_TRUE(base::exited_successfully(started.status)) << started.out << started.err;
    ASSERT_TRUE(wait_for_status(true));
  }

  base::Output ctl(const std::string& args) const {
    return container_->sh("brumaldoxen-proxy-ctl " + args);
  }

  // The status answer as JSON, when the helper answers.
  std::optional<base::json::Value> status() const {
    base::Output output = ctl("--json status");
    if (!base::exited_successfully(output.status)) return std::nullopt;
    base::Result<base::json::Value> value = base::json::parse(output.out);
    if (!value.ok() || !value->is_object()) return std::nullopt;
    return *value;
  }

  // Waits until the helper answers with the proxy `active` or not.
  bool wait_for_status(bool active, std::chrono::milliseconds limit = 60s) const {
    const Clock::time_point start = Clock::now();
    while (Clock::now() - start < limit) {
      std::optional<base::json::Value> answer = status();
      if (answer && answer->as_object().at("active").as_bool() == active) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  UnitState unit() const {
    const std::string out = container_->ok(std::string("systemctl show -p ActiveState -p Result -p MainPID ") + kUnit);
    UnitState state;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const std::string value = line.substr(line.find('=') + 1);
      if (line.starts_with("ActiveState=")) state.active = value;
      if (line.starts_with("Result=")) state.result = value;
      if (line.starts_with("MainPID=")) state.main_pid = value;
    }
    return state;
  }

  // Pids in the unit's cgroup, one a line.
  std::string unit_pids() const {
    return container_->sh(
        "cat /sys/fs/cgroup/system.slice/brumaldoxen-proxy-helper.service/cgroup.procs "
        "2>/dev/null").out;
  }

  // Processes of the package anywhere in the container: "pid name" lines.
  std::string package_processes() const {
    return container_->ok(
        "for p in /proc/[0-9]*; do c=$(cat $p/comm 2>/dev/null) || continue; case $c in "
        "brumaldoxen*|sing-box) echo ${p#/proc/} $c;; esac; done");
  }

  test::TempDir dir_;
  test::TempDir layer_;
  test::SigningKit kit_;
  std::optional<Container> container_;
};

TEST_F(SystemdPackage, InstallsRunsStopsAndStartsAgain) {
  ASSERT_TRUE(boot());
  prepare_stand_ins();
  // A fresh install before the client installer has run: the unit's
  // conditions keep the service down, and the control tool still finds the
  // socket in the packaged configuration and says what is wrong.
  container_->ok("install -d /opt/brumaldoxen-proxy-helper && install -m 0755 " +
                 std::string(kIncoming) + "/sing-box /opt/brumaldoxen-proxy-helper/sing-box");
  Clock::time_point start = Clock::now();
  base::Output installed = install("first.deb");
  ASSERT_TRUE(base::exited_successfully(installed.status)) << installed.out;
  figure("install", ms_since(start));
  EXPECT_EQ(unit().active, "inactive");
  base::Output early = ctl("status");
  EXPECT_EQ(WIFEXITED(early.status) ? WEXITSTATUS(early.status) : -1, 3);
  EXPECT_EQ(early.err,
            "brumaldoxen-proxy-ctl: no helper running: is the service started? (nothing answers at "
            "/run/brumaldoxen-proxy-helper/helper.sock)\n");

  place_core_and_key();
  start = Clock::now();
  container_->ok(std::string("systemctl start ") + kUnit);
  // The service is started only once the helper answers.
  EXPECT_TRUE(status()) << ctl("status").err;
  ASSERT_TRUE(wait_for_status(false)) << ctl("status").err;
  figure("first status", ms_since(start));
  EXPECT_EQ(unit().active, "active");

  // Both sockets belong to the socket group, for its members only.
  EXPECT_EQ(container_->ok("cd /run/brumaldoxen-proxy-helper && stat -c '%n %F %a %U %G' . "
                           "helper.sock runtime-control.sock"),
            ". directory 750 root brumaldoxen-proxy\n"
            "helper.sock socket 660 root brumaldoxen-proxy\n"
            "runtime-control.sock socket 660 root brumaldoxen-proxy\n");

  // A proxy session with the stand-in core reports its traffic.
  base::Output started = ctl("start " + std::string(kIncoming) + "/envelope.json");
  ASSERT_TRUE(base::exited_successfully(started.status)) << started.out << started.err;
  EXPECT_TRUE(started.out.starts_with("proxy started\nProxy:       on\n")) << started.out;
  // Growing counters of the managed outbound give rates.
  bool traffic = false;
  for (int total = 1; !traffic && ms_since(start) < 60000; ++total) {
    container_->ok(R"SH(echo '{"connections":[{"id":"c1","chains":["company-proxy"],"upload":)SH" +
                   std::to_string(total * 10000) + ",\"download\":" + std::to_string(total * 40000) +
                   "}]}' >" + kStandIn + "/connections.json");
    std::this_thread::sleep_for(250ms);
    std::optional<base::json::Value> answer = status();
    traffic = answer && answer->as_object().at("downloadBytesPerSecond").to_number<double>() > 0 &&
              answer->as_object().at("uploadBytesPerSecond").to_number<double>() > 0;
  }
  EXPECT_TRUE(traffic) << ctl("status").out;
  EXPECT_NE(container_->ok(std::string("cat ") + kStandIn + "/resolved/calls"), "");

  // The service manager shows the proxy's state in one line.
  const std::string node = status()->as_object().at("nodeId").as_string().c_str();
  const std::string line = "proxy on, node " + node + ", runtime " + cmake_default_runtime_version() +
                           ", up ";
  bool shown = false;
  for (const Clock::time_point asked = Clock::now(); !shown && ms_since(asked) < 5000;) {
    shown = container_->ok(std::string("systemctl show -p StatusText --value ") + kUnit)
                .starts_with(line);
    if (!shown) std::this_thread::sleep_for(100ms);
  }
  const std::string shown_status = container_->sh(std::string("systemctl status --no-pager ") + kUnit).out;
  EXPECT_NE(shown_status.find("Status: \"" + line), std::string::npos) << shown_status;
  std::printf("systemctl status:\n%s\n", shown_status.c_str());

  // Its journal has the events with their priorities: the start-up at
  // information, a refused request as a warning.
  container_->ok("echo '{}' >/tmp/empty.json");
  EXPECT_EQ(WEXITSTATUS(ctl("start /tmp/empty.json").status), 1);
  const std::string journal = std::string("journalctl --no-pager -o short-monotonic -u ") + kUnit;
  EXPECT_NE(container_->ok(journal + " -p info..info").find("component=helper proxy helper started initialization_ms="),
            std::string::npos);
  const std::string warnings = container_->ok(journal + " -p warning..warning");
  EXPECT_NE(warnings.find("component=request helper request failed: "), std::string::npos) << warnings;
  EXPECT_EQ(warnings.find("proxy helper started"), std::string::npos) << warnings;
  std::printf("journalctl -u -p warning..warning:\n%s\n", warnings.c_str());

  // A stop of the unit ends the whole tree cleanly and gives the DNS back.
  start = Clock::now();
  container_->ok(std::string("systemctl stop ") + kUnit);
  figure("stop", ms_since(start));
  const UnitState stopped = unit();
  EXPECT_EQ(stopped.active, "inactive");
  EXPECT_EQ(stopped.result, "success");
  EXPECT_EQ(package_processes(), "");
  EXPECT_EQ(container_->ok(std::string("ls ") + kStandIn + "/resolved/links"), "");
  EXPECT_NE(container_->ok(std::string("tail -n 1 ") + kStandIn + "/resolved/calls"), "");

  // The proxy was desired on, so it comes back with the service, before
  // the service counts as started.
  container_->ok(std::string("systemctl start ") + kUnit);
  std::optional<base::json::Value> restored = status();
  EXPECT_TRUE(restored && restored->as_object().at("active").as_bool()) << ctl("status").out;
}

TEST_F(SystemdPackage, KilledOrHungSupervisorIsRestartedWithNothingLeft) {
  ASSERT_TRUE(boot());
  // A short watchdog, so that a hang is noticed within the test's time.
  container_->ok("mkdir -p /etc/systemd/system/brumaldoxen-proxy-helper.service.d && printf "
                 "'[Service]\\nWatchdogSec=3s\\n' >/etc/systemd/system/"
                 "brumaldoxen-proxy-helper.service.d/watchdog.conf");
  // The DNS guard set for real in the container's network: the resolver's
  // user exists, and the guard's `ip rule` calls reach the container's own
  // ip (the stand-in answers only route look-ups).
  container_->ok(std::string("set -e; useradd --system --no-create-home systemd-resolve; cd ") +
                 kStandIn + R"SH(/bin
    mv ip ip.routes
    printf '#!/bin/sh\nfor a; do [ "$a" = rule ] && exec /bin/ip "$@"; done\nexec "$0.routes" "$@"\n' >ip
    chmod 0755 ip
  )SH");
  ASSERT_NO_FATAL_FAILURE(install_and_start_session());
  // (This ip lists every rule when asked for one protocol's.)
  const std::string guard = "{ ip -4 rule show; ip -6 rule show; } | grep ' proto 155'; true";
  // Eight refusals (UDP and TCP, ports 53 and 853, both families) and the
  // gateway's exception.
  auto guard_rules = [&] {
    const std::string rules = container_->ok(guard);
    return std::count(rules.begin(), rules.end(), '\n');
  };
  EXPECT_EQ(guard_rules(), 9) << container_->ok(guard);
  const std::string before = unit_pids();
  ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 3) << before;  // supervisor, helper, core
  const std::string old_main = unit().main_pid;

  const Clock::time_point start = Clock::now();
  container_->ok(std::string("systemctl kill --kill-who=main -s KILL ") + kUnit);
  // Wait for the restarted service (a new main process) and its proxy.
  while (unit().main_pid == old_main || unit().main_pid == "0") {
    ASSERT_LT(ms_since(start), 60000) << "not restarted";
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(wait_for_status(true));
  figure("restart after kill", ms_since(start));
  // None of the old tree is left in the cgroup.
  std::istringstream old_pids(before);
  const std::string after = "\n" + unit_pids();
  for (std::string pid; std::getline(old_pids, pid);) {
    EXPECT_EQ(after.find("\n" + pid + "\n"), std::string::npos) << pid << " survived";
  }
  EXPECT_EQ(container_->ok(std::string("systemctl show -p NRestarts --value ") + kUnit), "1\n");

  // A supervisor that no longer turns (stopped, as a hang would leave it)
  // misses its keep-alives: the service manager ends it and starts it again.
  const std::string hung_main = unit().main_pid;
  const Clock::time_point hung = Clock::now();
  container_->ok(std::string("systemctl kill --kill-who=main -s STOP ") + kUnit);
  while (unit().main_pid == hung_main || unit().main_pid == "0") {
    ASSERT_LT(ms_since(hung), 60000) << "not restarted";
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(wait_for_status(true));
  figure("restart after SIGSTOP", ms_since(hung));
  EXPECT_EQ(container_->ok(std::string("systemctl show -p NRestarts --value ") + kUnit), "2\n");
  EXPECT_NE(container_->ok(std::string("journalctl --no-pager -o cat -u ") + kUnit).find("Watchdog timeout"),
            std::string::npos);

  // `systemctl stop` after the daemon (the core's parent) was killed, both
  // once its supervisor has started it again and at once, before it could: no
  // process, guard rule or TUN device of the helper is left, so lookups are
  // released. A new daemon gives the resolver's link settings back itself;
  // of a killed one they stay here only because the test's TUN device is
  // persistent, where the core's own TUN goes with the core and the
  // resolver forgets its settings with it.
  for (const bool restarted : {true, false}) {
    SCOPED_TRACE(restarted ? "stopped once restarted" : "stopped at once");
    if (!restarted) {
      container_->ok(std::string("systemctl start ") + kUnit);
      ASSERT_TRUE(wait_for_status(true));
    }
    EXPECT_EQ(guard_rules(), 9) << container_->ok(guard);
    const std::string kill_daemon =
        "for p in /proc/[0-9]*; do [ \"$(cat $p/comm 2>/dev/null)\" = sing-box ] && "
        "kill -KILL $(awk '/^PPid:/ { print $2 }' $p/status); done; ";
    const std::string stop_unit = std::string("systemctl stop ") + kUnit;
    if (restarted) {
      container_->ok(kill_daemon + "true");
      ASSERT_TRUE(wait_for_status(true));
    }
    const Clock::time_point stop = Clock::now();
    container_->ok(restarted ? stop_unit : kill_daemon + stop_unit);
    figure(std::string("stop after the daemon was killed, ") + (restarted ? "restarted" : "at once"),
           ms_since(stop));
    EXPECT_EQ(unit().active, "inactive");
    EXPECT_EQ(unit_pids(), "");
    EXPECT_EQ(package_processes(), "");
    EXPECT_EQ(container_->ok(guard), "");
    if (restarted) {
      EXPECT_EQ(container_->ok(std::string("ls ") + kStandIn + "/resolved/links"), "");
    }
    EXPECT_EQ(container_->ok("ip -o link show type tun | cut -d: -f2"), " bxtest0\n");
  }
}

// The sandbox as the running processes have it, and what the real core will
// need done under exactly the unit's settings: a probe run as the unit's
// ExecStartPre writes what it could and could not do.
TEST_F(SystemdPackage, SandboxHoldsOnTheRunningProcesses) {
  ASSERT_TRUE(boot());
  container_->ok(std::string("set -e; mkdir -p ") + kStandIn + "; echo outside >/tmp/outside; " +
                 "mknod -m 0666 /dev/probe-loop c 10 237; mknod -m 0666 /dev/probe-tun c 10 200; " +
                 "cat >" + kStandIn + "/probe.sh <<'EOF'\n" + R"SH(#!/bin/sh
exec >/srv/stand-in/probe.txt 2>&1
try() { name=$1; shift; if out=$("$@" 2>&1); then echo "$name: ok"; else echo "$name: $(echo "$out" | tail -n 1)"; fi; }
try write-etc touch /etc/probe
try write-usr touch /usr/probe
try write-var-lib-dpkg touch /var/lib/dpkg/probe
try write-opt sh -c 'touch /opt/brumaldoxen-proxy-helper/probe && rm /opt/brumaldoxen-proxy-helper/probe'
try write-state sh -c 'touch /var/lib/brumaldoxen-proxy-helper/probe && rm /var/lib/brumaldoxen-proxy-helper/probe'
try read-home ls /root
try private-tmp sh -c '! test -e /tmp/outside && touch /tmp/inside'
try open-other-device dd if=/dev/probe-loop of=/dev/null count=0
try open-tun-elsewhere dd if=/dev/probe-tun of=/dev/null count=0
try open-tun dd if=/dev/net/tun of=/dev/null count=0
try tun-create /bin/ip tuntap add dev bxprobe0 mode tun
try tun-address /bin/ip address add 198.18.0.1/30 dev bxprobe0
try tun-up /bin/ip link set bxprobe0 up
try route /bin/ip route add 203.0.113.0/24 dev bxprobe0 table 7311
try rule /bin/ip rule add priority 7311 to 203.0.113.0/24 lookup 7311
try route-used sh -c '/bin/ip route get 203.0.113.9 | grep -q "dev bxprobe0"'
/bin/ip rule del priority 7311
/bin/ip link del bxprobe0
exit 0
EOF
chmod 0755 /srv/stand-in/probe.sh
mkdir -p /etc/systemd/system/brumaldoxen-proxy-helper.service.d
printf '[Service]\nExecStartPre=/srv/stand-in/probe.sh\n' >/etc/systemd/system/brumaldoxen-proxy-helper.service.d/probe.conf
)SH");
  ASSERT_NO_FATAL_FAILURE(install_and_start_session());

  const std::string probe = container_->ok(std::string("cat ") + kStandIn + "/probe.txt");
  EXPECT_EQ(probe,
            "write-etc: touch: cannot touch '/etc/probe': Read-only file system\n"
            "write-usr: touch: cannot touch '/usr/probe': Read-only file system\n"
            "write-var-lib-dpkg: touch: cannot touch '/var/lib/dpkg/probe': Read-only file system\n"
            "write-opt: ok\n"
            "write-state: ok\n"
            "read-home: ls: cannot open directory '/root': Permission denied\n"
            "private-tmp: ok\n"
            "open-other-device: dd: failed to open '/dev/probe-loop': Operation not permitted\n"
            "open-tun-elsewhere: ok\n"
            "open-tun: ok\n"
            "tun-create: ok\n"
            "tun-address: ok\n"
            "tun-up: ok\n"
            "route: ok\n"
            "rule: ok\n"
            "route-used: ok\n");
  container_->ok("! test -e /tmp/inside");  // the unit's /tmp is its own

  // Supervisor, helper and core each run with the unit's limits.
  std::istringstream pids(unit_pids());
  int seen = 0;
  for (std::string pid; std::getline(pids, pid); ++seen) {
    const std::string status = container_->ok("grep -E '^(Name|CapBnd|NoNewPrivs|Seccomp):' /proc/" + pid + "/status");
    SCOPED_TRACE(status);
    // CAP_CHOWN, CAP_NET_ADMIN and CAP_NET_RAW only.
    EXPECT_NE(status.find("CapBnd:\t0000000000003001\n"), std::string::npos);
    EXPECT_NE(status.find("NoNewPrivs:\t1\n"), std::string::npos);
    EXPECT_NE(status.find("Seccomp:\t2\n"), std::string::npos);
    const std::string root = container_->ok("awk '$5 == \"/\" { print $6 }' /proc/" + pid + "/mountinfo");
    EXPECT_TRUE(root.starts_with("ro,") || root.starts_with("ro\n")) << root;
  }
  EXPECT_EQ(seen, 3);
}

TEST_F(SystemdPackage, UpgradeWhileRunningRefusedDowngradeRemoveAndPurge) {
  const std::string newer = std::to_string(std::stoull(cmake_default_runtime_version()) + 1);
  build_package(dir_.file("second.deb"), newer);
  ASSERT_FALSE(HasFatalFailure());
  container_->put(std::string(kIncoming) + "/second.deb", dir_.file("second.deb"));
  ASSERT_TRUE(boot());
  ASSERT_NO_FATAL_FAILURE(install_and_start_session());
  const std::string old_main = unit().main_pid;

  base::Output upgraded = install("second.deb");
  ASSERT_TRUE(base::exited_successfully(upgraded.status)) << upgraded.out;
  EXPECT_NE(unit().main_pid, old_main);
  EXPECT_TRUE(wait_for_status(true)) << ctl("status").out;
  EXPECT_EQ(container_->ok("readlink /proc/" + unit().main_pid + "/exe"),
            "/opt/brumaldoxen-proxy-helper/brumaldoxen-proxy-helper\n");
  // The new executable counts its own runtime as installed; only a runtime
  // release writes the installed-runtime record.
  const std::string runtime = ctl("status").out;
  EXPECT_NE(runtime.find("\nRuntime:     "), std::string::npos) << runtime;
  EXPECT_NE(runtime.find(", version " + newer + " ", runtime.find("\nRuntime:     ")),
            std::string::npos)
      << runtime;
  const std::string record = "/var/lib/brumaldoxen-proxy-helper/runtime-update/installed.json";
  container_->ok("! test -e " + record);

  // Once a runtime release of that version is recorded, the older package
  // is refused by its own check, and nothing changes.
  container_->ok("install -d -m 0700 /var/lib/brumaldoxen-proxy-helper/runtime-update && "
                 "echo '{\"version\":" + newer + "}' >" + record);
  const std::string main_before = unit().main_pid;
  const std::string sum = container_->ok("md5sum /opt/brumaldoxen-proxy-helper/*");
  base::Output downgrade = install("first.deb");
  EXPECT_FALSE(base::exited_successfully(downgrade.status));
  EXPECT_NE(downgrade.out.find(kNewerRuntime), std::string::npos)
      << downgrade.out;
  EXPECT_EQ(container_->ok("md5sum /opt/brumaldoxen-proxy-helper/*"), sum);
  EXPECT_EQ(unit().main_pid, main_before);
  EXPECT_EQ(container_->ok("dpkg-query -W -f '${Version} ${Status}' brumaldoxen-proxy-helper"),
            "0.3.0+rt" + newer + " install ok installed");
  EXPECT_TRUE(wait_for_status(true));

  // Removal stops the service and keeps the state; purge leaves nothing.
  container_->ok("apt-get remove -y -q brumaldoxen-proxy-helper");
  EXPECT_EQ(package_processes(), "");
  container_->ok("test -f " + record + " && test -f /var/lib/brumaldoxen-proxy-helper/signed-bootstrap.json");
  container_->ok("test -f /etc/brumaldoxen-proxy-helper/config.json");
  container_->ok("getent group brumaldoxen-proxy");
  container_->ok("apt-get purge -y -q brumaldoxen-proxy-helper");
  container_->ok("systemctl daemon-reload");
  EXPECT_EQ(container_->ok(
                "find / -xdev -name '*brumaldoxen*' -not -path '/srv/*' "
                "-not -path '/etc/systemd/system/brumaldoxen-proxy-helper.service.d*' 2>/dev/null; "
                "getent group brumaldoxen-proxy; dpkg-query -W brumaldoxen-proxy-helper 2>&1; "
                "systemctl list-unit-files --no-legend brumaldoxen-proxy-helper.service; true"),
            "dpkg-query: no packages found matching brumaldoxen-proxy-helper\n");
}

TEST_F(SystemdPackage, ProxyComesBackAfterReboot) {
  ASSERT_TRUE(boot());
  ASSERT_NO_FATAL_FAILURE(install_and_start_session());
  container_->poweroff();
  ASSERT_TRUE(boot());
  EXPECT_TRUE(wait_for_status(true)) << ctl("status").out << ctl("status").err;
  // The event log has no shutdown event of its own: a clean shutdown shows
  // as the DNS capture given back once, no exit reported by the supervisor,
  // and one start from the cache on the next boot.
  const std::string log = "/var/log/brumaldoxen-proxy-helper/helper.log";
  EXPECT_EQ(container_->ok("grep -c 'component=helper proxy helper started ' " + log), "2\n");
  EXPECT_EQ(container_->ok("grep -c 'component=engine start requested reason=helper-launch ' " + log),
            "1\n");
  EXPECT_EQ(container_->ok("grep -c -e 'helper exited' -e 'recover' " + log + "; true"), "0\n");
  EXPECT_EQ(container_->ok(std::string("grep -c '^revert bxtest0$' ") + kStandIn + "/resolved/calls"),
            "1\n");
}

}  // namespace
