// The supervisor as the service manager runs it: a helper child restarted
// when it exits, the whole tree ended by SIGTERM, by a user stop through the
// lifecycle socket and by the supervisor's own death, a stop journal left by
// a crash applied before the next helper start. The supervisor runs from a
// scratch copy of the installed runtime, with the stand-in core, a real TUN
// device and a private /etc/resolv.conf, so these tests need root. Every
// test ends with no helper or core process left.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/files.h"
#include "release/manifest.h"
#include "support/core_env.h"
#include "support/helper_process.h"
#include "support/local_attacker.h"
#include "support/signing_kit.h"
#include "support/supervisor_harness.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// Polls `condition` every 10 ms: the time it took to hold, nullopt at `limit`.
template <typename Condition>
std::optional<milliseconds> time_until(Condition condition, milliseconds limit) {
  const auto start = Clock::now();
  while (!condition()) {
    if (Clock::now() - start >= limit) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Live members of process group `group`.
std::vector<pid_t> group_members(pid_t group) {
  std::vector<pid_t> members = test::group_processes(group);
  std::erase_if(members, [](pid_t pid) { return !test::process_alive(pid); });
  return members;
}

// A user who owns or once owned the state directory leaves an activation
// "interrupted" there: a transaction record and shell scripts as the
// backup of the helper, the core and its library. A supervisor starting as
// root must refuse the directory before its start-up rollback installs or
// runs any of them, whether the user still owns the whole directory or only
// runtime-update inside it (what an adoption of the top directory alone
// left behind); a daemon started directly refuses it as well.
TEST(StateDirectoryStartup, ADirectoryAUserHadAHandInIsRefusedBeforeAnythingRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kUser = 65534;
  test::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string install = dir.file("install");
  ASSERT_EQ(mkdir(install.c_str(), 0755), 0);
  const std::string helper = install + "/brumaldoxen-proxy-helper";
  test::copy_file(test::built_program("brumaldoxen-proxy-helper"), helper);
  test::copy_file(test::built_program("stand_in_sing_box"), install + "/sing-box");
  test::write_text(install + "/libcronet.so", "installed library\n", 0755);
  const std::string helper_digest = release::runtime_update::digest(helper).value();
  const test::HelperPaths paths =
      test::write_helper_config(dir, {.sing_box = install + "/sing-box"});
  const std::string executed = dir.file("executed");
  const std::string script = "#!/bin/sh\necho \"$0\" >> " + executed + "\n";

  for (const char* role : {"--supervise", "--config"}) {
    for (const bool adopted_top : {false, true}) {
      SCOPED_TRACE(std::string(role) + (adopted_top ? " top directory given back to root"
                                                    : " state directory a user owns"));
      test::remove_tree(paths.state);
      ASSERT_EQ(mkdir(paths.state.c_str(), 0755), 0);
      ASSERT_EQ(chown(paths.state.c_str(), kUser, kUser), 0);
      const std::string state = paths.state;
      test::UserProcess user(kUser, kUser, [&](int report) {
        const std::string update = state + "/runtime-update";
        const std::string backup = update + "/backup";
        bool made = mkdir(update.c_str(), 0755) == 0 && mkdir(backup.c_str(), 0755) == 0;
        const auto put = [&](const std::string& path, const std::string& text) {
          const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0755);
          made = made && fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
          if (fd >= 0) close(fd);
        };
        put(update + "/transaction.json", R"({"version":2,"previousVersion":1})");
        for (const char* name : {"brumaldoxen-proxy-helper", "sing-box", "libcronet.so"}) {
          put(backup + "/" + name, script);
        }
        const char done = made ? 'K' : 'F';
        (void)!write(report, &done, 1);
        _exit(0);
      });
      ASSERT_EQ(user.next(), 'K');
      user.wait();
      std::string offender = paths.state;
      if (adopted_top) {
        // What taking over the top directory alone used to leave.
        ASSERT_EQ(chown(paths.state.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(paths.state.c_str(), 0700), 0);
        offender += "/runtime-update";
      }

      const base::Output run = test::run_program(helper, {role, paths.config});
      EXPECT_TRUE(test::exited_with(run.status, 1)) << base::describe_wait_status(run.status);
      EXPECT_EQ(run.err, "proxy helper failed: refusing stateDirectory " + paths.state + ": " +
                             offender + " is not owned by root\n");
      EXPECT_FALSE(exists(executed)) << test::read_text(executed);
      EXPECT_EQ(release::runtime_update::digest(helper).value(), helper_digest)
          << "the installed helper was replaced";
      EXPECT_EQ(test::read_text(install + "/libcronet.so"), "installed library\n");
      EXPECT_TRUE(exists(paths.state + "/runtime-update/transaction.json"));
      // Refused, not adopted.
      struct stat info {};
      ASSERT_EQ(lstat(offender.c_str(), &info), 0);
      EXPECT_EQ(info.st_uid, kUser);
      EXPECT_FALSE(exists(paths.log));
    }
  }
}

class SupervisorE2e : public test::SupervisorFixture {
 protected:
  // Starts the supervisor and the proxy through its helper; the helper's pid.
  pid_t start_proxy() {
    EXPECT_TRUE(harness_->start());
    test::DaemonAnswer started = harness_->start_proxy(kit_.bootstrap_envelope());
    EXPECT_TRUE(started.ok() && started.active()) << started.text;
    EXPECT_EQ(env_->live_core_pids().size(), 1u);
    return harness_->helper_pid();
  }
};

TEST_F(SupervisorE2e, RestartsAHelperThatKeepsFailingAboutOnceASecond) {
  // A helper whose core is missing fails at start-up, every time.
  ASSERT_EQ(::unlink(harness_->installed("sing-box").c_str()), 0);
  ASSERT_TRUE(harness_->start(false));
  const std::string exited = "component=runtime-helper helper exited: exit status: 1";
  ASSERT_TRUE(time_until([&] { return events(exited) >= 1; }, seconds(10)));
  const auto first = Clock::now();
  ASSERT_TRUE(time_until([&] { return events(exited) >= 4; }, seconds(10)));
  const auto per_restart = (Clock::now() - first) / 3;
  EXPECT_GE(per_restart, milliseconds(950));
  EXPECT_LE(per_restart, milliseconds(1500));
  // The helper's own complaint reaches the event log too.
  EXPECT_GE(test::count_events_with_prefix(harness_->paths().log,
                                           "component=runtime-helper proxy helper failed: "),
            1u);
  std::optional<int> status = harness_->stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(test::exited_with(*status, 0));
}

TEST_F(SupervisorE2e, SigtermEndsTheWholeTreeAndTheSupervisorReturnsZero) {
  const pid_t helper = start_proxy();
  ASSERT_GT(helper, 0);
  std::optional<int> status = harness_->stop();
  ASSERT_TRUE(status);
  EXPECT_TRUE(test::exited_with(*status, 0));
  EXPECT_FALSE(test::process_alive(helper));
  EXPECT_TRUE(env_->live_core_pids().empty());
  EXPECT_FALSE(exists(harness_->lifecycle_socket()));
  // The proxy stays wanted: the next start of the service restores it.
  EXPECT_TRUE(exists(harness_->paths().state + "/proxy-enabled"));
}

TEST_F(SupervisorE2e, AKilledSupervisorTakesItsHelperAndCoreWithIt) {
  const pid_t helper = start_proxy();
  ASSERT_GT(helper, 0);
  const std::vector<pid_t> cores = env_->live_core_pids();
  harness_->kill_supervisor();
  auto gone = time_until(
      [&] {
        if (test::process_alive(helper)) return false;
        for (pid_t core : cores) {
          if (test::process_alive(core)) return false;
        }
        return true;
      },
      seconds(5));
  ASSERT_TRUE(gone) << "the helper or its core outlived the supervisor";
  EXPECT_LE(*gone, milliseconds(1500));
  std::printf("helper and core gone %lld ms after SIGKILL of the supervisor\n",
              static_cast<long long>(gone->count()));
}

TEST_F(SupervisorE2e, UserStopAnswersOnlyOnceTheTreeIsGone) {
  const pid_t helper = start_proxy();
  ASSERT_GT(helper, 0);
  const std::string answer = harness_->lifecycle(R"({"action":"stop","reason":"tray"})");
  // When the answer arrives, nothing of the tree is left and the stop is
  // persisted.
  EXPECT_EQ(answer, R"({"ok":true})");
  EXPECT_FALSE(test::process_alive(helper));
  EXPECT_TRUE(env_->live_core_pids().empty());
  EXPECT_FALSE(exists(harness_->paths().state + "/proxy-enabled"));
  EXPECT_FALSE(exists(harness_->update_file("user-stop.json")));
  EXPECT_EQ(events("component=lifecycle user stop persisted after the complete helper tree exited"),
            1u);
  // The next helper comes up with the proxy off.
  ASSERT_TRUE(harness_->wait_for_helper_starts(2));
  test::DaemonAnswer status = harness_->status();
  EXPECT_TRUE(status.ok());
  EXPECT_FALSE(status.active());
  EXPECT_TRUE(env_->live_core_pids().empty());
}

// 200 members of the socket group trickle requests into the lifecycle
// socket, one byte at a time and reconnecting whenever they are closed:
// a real stop is still carried out and answered, within about its own time.
TEST_F(SupervisorE2e, StopIsAnsweredWhileGroupMembersTrickle) {
  ASSERT_GT(start_proxy(), 0);
  const std::string stop = R"({"action":"stop"})";
  // The time of a stop with nobody else on the socket, for comparison.
  auto asked = Clock::now();
  ASSERT_EQ(harness_->lifecycle(stop), R"({"ok":true})");
  const auto quiet = std::chrono::duration_cast<milliseconds>(Clock::now() - asked);
  ASSERT_TRUE(harness_->wait_for_helper_starts(2));
  test::DaemonAnswer started = harness_->start_proxy(kit_.bootstrap_envelope());
  ASSERT_TRUE(started.ok() && started.active()) << started.text;
  const pid_t helper = harness_->helper_pid();

  ASSERT_EQ(chmod(env_->dir().path().c_str(), 0711), 0);
  const std::string socket = harness_->lifecycle_socket();
  std::string partial = R"({"action":"stop")";
  partial.resize(64, ' ');
  test::UserProcess members(65534, 0, [&](int report) {
    test::hold_connections(socket, 200, partial, milliseconds(100), report);
  });
  ASSERT_EQ(members.next(), 'R');
  // Trickling is under way: connections have been closed and reopened.
  for (int closed = 0; closed < 200;) {
    std::optional<char> byte = members.next();
    ASSERT_TRUE(byte.has_value());
    closed += *byte == 'E';
  }
  asked = Clock::now();
  const std::string answer = harness_->lifecycle(stop);
  const auto loaded = std::chrono::duration_cast<milliseconds>(Clock::now() - asked);
  EXPECT_EQ(answer, R"({"ok":true})");
  EXPECT_FALSE(test::process_alive(helper));
  EXPECT_TRUE(env_->live_core_pids().empty());
  EXPECT_FALSE(exists(harness_->paths().state + "/proxy-enabled"));
  std::printf("stop answered after %lld ms with 200 trickling clients, %lld ms without\n",
              static_cast<long long>(loaded.count()), static_cast<long long>(quiet.count()));
}

TEST_F(SupervisorE2e, AStopJournalLeftByACrashIsAppliedBeforeTheHelperStarts) {
  // A stop was journalled, then the machine went down: the proxy was still
  // marked wanted.
  const std::string updates = harness_->paths().state + "/runtime-update";
  ASSERT_EQ(::mkdir(harness_->paths().state.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(updates.c_str(), 0700), 0);
  test::write_text(harness_->paths().state + "/proxy-enabled", "enabled");
  test::write_text(updates + "/user-stop.json", R"({"requestedAt":1765000000})");
  ASSERT_TRUE(harness_->start());
  EXPECT_EQ(events("component=lifecycle saved stop intent applied before helper startup"), 1u);
  EXPECT_FALSE(exists(harness_->paths().state + "/proxy-enabled"));
  EXPECT_FALSE(exists(updates + "/user-stop.json"));
  EXPECT_FALSE(harness_->status().active());
  EXPECT_TRUE(env_->live_core_pids().empty());
}

// The core dies with the helper through its parent-death signal, but what
// else the helper started has none: here a resolvectl that leaves a
// background sleep in the helper's process group. Whichever way the
// supervisor ends the helper, the whole group goes with it.
TEST_F(SupervisorE2e, EveryWayTheHelperEndsTakesItsWholeProcessGroup) {
  const struct {
    const char* name;
    std::function<void(pid_t helper)> end;
  } cases[] = {
      {"user stop",
       [&](pid_t) { EXPECT_EQ(harness_->lifecycle(R"({"action":"stop"})"), R"({"ok":true})"); }},
      {"restart after the helper died",
       [&](pid_t helper) {
         ASSERT_EQ(::kill(helper, SIGKILL), 0);
         EXPECT_TRUE(harness_->wait_for_helper_starts(2));
       }},
      {"supervisor shutdown",
       [&](pid_t) {
         std::optional<int> status = harness_->stop();
         EXPECT_TRUE(status && test::exited_with(*status, 0));
       }},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!first) {
      harness_.reset();
      env_.reset();
      env_.emplace();
      harness_.emplace(*env_, kit_);
    }
    first = false;
    test::write_text(env_->file("resolved/linger-dns"), "");
    const pid_t helper = start_proxy();
    ASSERT_GT(helper, 0);
    // Whatever happens, nothing of the group outlives the case.
    const struct EndGroup {
      pid_t group;
      ~EndGroup() {
        for (pid_t pid : group_members(group)) ::kill(pid, SIGKILL);
      }
    } end_group{helper};
    const std::string lingering = test::read_text(env_->file("resolved/linger.pid"));
    ASSERT_FALSE(lingering.empty()) << "the stand-in left no descendant";
    const pid_t descendant = static_cast<pid_t>(std::stol(lingering));
    const std::vector<pid_t> members = group_members(helper);
    ASSERT_NE(std::find(members.begin(), members.end(), descendant), members.end())
        << "the descendant is not in the helper's process group";
    c.end(helper);
    const auto gone = time_until([&] { return group_members(helper).empty(); }, seconds(20));
    EXPECT_TRUE(gone) << group_members(helper).size() << " processes of the helper's group outlived it";
  }
}

}  // namespace

namespace {

// The service manager's side of the notification socket: a datagram socket
// the supervisor is pointed at, and the messages that arrived.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& path)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bound_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    timeval wait{0, 100000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  bool bound() const { return bound_; }
  // Messages until one starts with `prefix` (that one included), or until
  // `limit`; nullopt when none came.
  std::optional<std::string> until(std::string_view prefix, milliseconds limit,
                                   std::vector<std::string>* before = nullptr) {
    const auto deadline = Clock::now() + limit;
    char buffer[4096];
    while (Clock::now() < deadline) {
      const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (got <= 0) continue;
      std::string message(buffer, static_cast<std::size_t>(got));
      if (message.rfind(prefix, 0) == 0) return message;
      if (before != nullptr) before->push_back(std::move(message));
    }
    return std::nullopt;
  }

 private:
  base::UniqueFd fd_;
  bool bound_ = false;
};

TEST_F(SupervisorE2e, TellsTheServiceManagerReadinessStatusAndKeepAlives) {
  // The proxy is wanted, so the next supervisor's helper starts it from the
  // cache before it serves: readiness must wait for that.
  start_proxy();
  const std::string node = harness_->status().string("nodeId");
  ASSERT_TRUE(harness_->stop());
  NotifyListener manager(env_->file("notify"));
  ASSERT_TRUE(manager.bound());
  ASSERT_TRUE(harness_->start(false, {"NOTIFY_SOCKET=" + env_->file("notify"),
                                      "WATCHDOG_USEC=400000"}));

  std::vector<std::string> early;
  std::optional<std::string> ready = manager.until("READY=1", seconds(60), &early);
  ASSERT_TRUE(ready) << "no readiness";
  EXPECT_EQ(env_->live_core_pids().size(), 1u) << "ready before the cached start";
  EXPECT_EQ(ready->rfind("READY=1\nSTATUS=proxy on, node " + node + ", runtime 2026111601, up ", 0),
            0u)
      << *ready;
  for (const std::string& message : early) EXPECT_EQ(message, "WATCHDOG=1");
  // Keep-alives every quarter of the period while the loop turns.
  std::vector<std::string> seen;
  manager.until("never", milliseconds(1500), &seen);
  EXPECT_GE(std::count(seen.begin(), seen.end(), "WATCHDOG=1"), 4) << seen.size();
  // Only the supervisor reports: its children do not inherit the socket.
  const std::string environ = test::read_text("/proc/" + std::to_string(harness_->helper_pid()) + "/environ");
  EXPECT_EQ(environ.find("NOTIFY_SOCKET="), std::string::npos);
  EXPECT_EQ(environ.find("WATCHDOG_USEC="), std::string::npos);

  // A change reaches the status line within about a second.
  ASSERT_TRUE(harness_->request(R"({"action":"stop"})").ok());
  EXPECT_TRUE(manager.until("STATUS=proxy off", seconds(5)));
  ASSERT_TRUE(harness_->stop());
  EXPECT_TRUE(manager.until("STOPPING=1", seconds(5)));
}

}  // namespace
