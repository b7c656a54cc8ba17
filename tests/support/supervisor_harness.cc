#include "support/supervisor_harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "support/core_daemon.h"
#include "support/temp_dir.h"

namespace test {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The content goes to a ".copy" sibling first, and the mode is set explicitly. A rename then
// replaces `to` in one step, so a reader never sees a half-written file. Any failed ASSERT returns
// from this void function early.
void copy_file(const std::string& from, const std::string& to, mode_t mode) {
  const std::string content = read_text(from);
  const std::string temporary = to + ".copy";
  write_text(temporary, content, mode);
  ASSERT_EQ(::chmod(temporary.c_str(), mode), 0);
  ASSERT_EQ(::rename(temporary.c_str(), to.c_str()), 0) << std::strerror(errno);
}

SupervisorHarness::SupervisorHarness(const CoreEnv& env, const SigningKit& kit,
                                     const std::string& helper)
    : env_(env), paths_(helper_paths(env.dir())), install_(env.file("install")) {
  ::mkdir(install_.c_str(), 0755);
  // The default mode argument of `copy_file` applies to these two copies.
  copy_file(helper, installed("brumaldoxen-proxy-helper"));
  copy_file(built_program("stand_in_sing_box"), installed("sing-box"));
  write_text(installed("libcronet.so"), "placeholder library of the installed runtime\n", 0755);
  kit.write_public_key_pem(paths_.key);
  (void)write_core_daemon_config(env, installed("sing-box"));
}

// `stop` returns nullopt when it had to kill the supervisor or could not wait on it. After a
// failure the event log is printed for diagnosis.
SupervisorHarness::~SupervisorHarness() {
  if (supervisor_) {
    if (!stop()) ADD_FAILURE() << "the supervisor had to be killed";
  }
  if (::testing::Test::HasFailure()) {
    std::printf("--- event log of the failed test\n%s---\n", read_text(paths_.log).c_str());
  }
}

// The wait target is one more than the starts already logged, so a start from an earlier run does
// not count. For example, with 2 starts already in the log it waits for the 3rd.
bool SupervisorHarness::start(bool wait_for_helper, std::vector<std::string> extra_env) {
  base::SpawnOptions options;
  options.program = built_program("in_private_mounts");
  options.args = {env_.resolv_conf(), installed("brumaldoxen-proxy-helper"), "--supervise",
                  paths_.config};
  options.env_set = env_.environment();
  for (std::string& entry : extra_env) options.env_set.push_back(std::move(entry));
  options.err = base::Stdio::kInherit;
  base::Result<base::Child> child = base::spawn(std::move(options));
  if (!child.ok()) {
    ADD_FAILURE() << child.error().message();
    return false;
  }
  supervisor_.emplace(std::move(child).value());
  if (!wait_for_helper) return true;
  return wait_for_helper_starts(
      count_events_with_prefix(paths_.log, "component=helper proxy helper started") + 1);
}

// Polls every 20 ms until both the start count is reached and the socket path exists. It fails
// early if the supervisor exits, and fails at the deadline.
bool SupervisorHarness::wait_for_helper_starts(std::size_t count, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  struct stat info {};
  while (count_events_with_prefix(paths_.log, "component=helper proxy helper started") < count ||
         ::lstat(paths_.socket.c_str(), &info) != 0) {
    if (!running()) {
      ADD_FAILURE() << "the supervisor ended";
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "no helper started";
      return false;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// True only when `try_wait` succeeds and reports no exit status yet.
bool SupervisorHarness::running() {
  if (!supervisor_) return false;
  auto ended = supervisor_->try_wait();
  return ended.ok() && !ended->has_value();
}

// Sends SIGTERM, then polls. At the deadline it kills and reaps, and the status stays nullopt.
// `supervisor_` is cleared on every path.
std::optional<int> SupervisorHarness::stop(milliseconds limit) {
  if (!supervisor_) return std::nullopt;
  (void)supervisor_->kill(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<int> status;
  for (;;) {
    auto ended = supervisor_->try_wait();
    if (!ended.ok()) break;
    if (*ended) {
      status = **ended;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      supervisor_->kill_and_reap();
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  supervisor_.reset();
  return status;
}

void SupervisorHarness::kill_supervisor() {
  if (!supervisor_) return;
  supervisor_->kill_and_reap();
  supervisor_.reset();
}

// Reads the first child pid listed for the spawned process's main thread, or returns -1 when none
// is listed.
pid_t SupervisorHarness::helper_pid() const {
  if (!supervisor_) return -1;
  const std::string pid = std::to_string(supervisor_->pid());
  std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
  pid_t child = -1;
  if (!(children >> child)) return -1;
  return child;
}

DaemonAnswer SupervisorHarness::request(const std::string& text) const {
  return ask(paths_.socket, text);
}

DaemonAnswer SupervisorHarness::start_proxy(const base::json::Value& envelope) const {
  return request(start_request(envelope));
}

std::string SupervisorHarness::lifecycle(const std::string& text) const {
  return send_request(lifecycle_socket(), text);
}

void SupervisorFixture::SetUp() {
  if (!CoreEnv::can_run()) GTEST_SKIP() << "needs root and /dev/net/tun";
  env_.emplace();
  harness_.emplace(*env_, kit_, helper_);
}

void SupervisorFixture::TearDown() {
  harness_.reset();
  // The harness is reset first because it holds a reference to the environment.
  env_.reset();  // fails the test when a core survived
}

std::size_t SupervisorFixture::events(std::string_view event) const {
  return count_events(harness_->paths().log, event);
}

}  // namespace test
