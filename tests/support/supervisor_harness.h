// The supervisor run the way the service manager runs it, for end-to-end
// tests: an installed runtime of its own in the scratch directory (a copy of
// a built helper, the stand-in core as "sing-box" and a placeholder
// "libcronet.so", so an activation replaces copies and never the build),
// the configuration pointing there, the supervisor started from that copy
// inside a private mount namespace with the environment's resolver file,
// and requests through both of its sockets. Everything it started is killed
// and reaped when the harness goes away.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"
#include "support/core_env.h"
#include "support/daemon_harness.h"
#include "support/helper_process.h"
#include "support/signing_kit.h"

namespace test {

class SupervisorHarness {
 public:
  // Installs copies of `helper` (a built helper program) and the stand-in
  // core into env.file("install"), writes the key of `kit` and the
  // configuration. Starts nothing.
  SupervisorHarness(const CoreEnv& env, const SigningKit& kit,
                    const std::string& helper = built_program("brumaldoxen-proxy-helper"));
  ~SupervisorHarness();
  SupervisorHarness(const SupervisorHarness&) = delete;
  SupervisorHarness& operator=(const SupervisorHarness&) = delete;

  // Starts the supervisor. With `wait_for_helper`, waits until a helper
  // child serves its socket (false, with a test failure, when none did).
  bool start(bool wait_for_helper = true, std::vector<std::string> extra_env = {});
  // Waits until the number of "proxy helper started" events reaches `count`.
  bool wait_for_helper_starts(std::size_t count,
                              std::chrono::milliseconds limit = std::chrono::seconds(60));
  // SIGTERM to the supervisor, then its raw wait status (nullopt when it had
  // to be killed after `limit`).
  std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // SIGKILL to the supervisor alone, then reaped.
  void kill_supervisor();
  bool running();

  pid_t pid() const { return supervisor_ ? supervisor_->pid() : -1; }
  // The supervisor's helper child, -1 when there is none.
  pid_t helper_pid() const;

  DaemonAnswer request(const std::string& text) const;
  DaemonAnswer status() const { return request(R"({"action":"status"})"); }
  DaemonAnswer start_proxy(const base::json::Value& envelope) const;
  // One request to the lifecycle socket: the answer text.
  std::string lifecycle(const std::string& text) const;

  const HelperPaths& paths() const { return paths_; }
  std::string install_dir() const { return install_; }
  std::string installed(const std::string& name) const { return install_ + "/" + name; }
  std::string update_file(const std::string& name) const {
    return paths_.state + "/runtime-update/" + name;
  }
  std::string lifecycle_socket() const { return paths_.runtime + "/runtime-control.sock"; }

 private:
  const CoreEnv& env_;
  HelperPaths paths_;
  std::string install_;
  std::optional<base::Child> supervisor_;
};

// A fixture for tests of the supervisor: a CoreEnv and a SupervisorHarness
// (installing `helper`) made afresh for each test, which is skipped without
// root and /dev/net/tun. The harness goes first at the end, so that the env
// then fails the test for any core that survived it.
class SupervisorFixture : public ::testing::Test {
 protected:
  explicit SupervisorFixture(std::string helper = built_program("brumaldoxen-proxy-helper"))
      : helper_(std::move(helper)) {}
  void SetUp() override;
  void TearDown() override;

  // How many events of the supervisor's log equal `event`.
  std::size_t events(std::string_view event) const;

  SigningKit kit_;
  std::optional<CoreEnv> env_;
  std::optional<SupervisorHarness> harness_;

 private:
  std::string helper_;
};

// Copies `from` to `to` with `mode`, replacing `to`.
void copy_file(const std::string& from, const std::string& to, mode_t mode = 0755);

}  // namespace test
