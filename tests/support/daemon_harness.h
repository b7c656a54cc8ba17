// The helper daemon run the way the service manager runs it, for end-to-end
// tests of the engine: inside its own mount namespace with a private
// /etc/resolv.conf, the stand-ins of a CoreEnv on PATH, a configuration in
// the CoreEnv's scratch directory, and requests through its real socket.
// The daemon is stopped (SIGTERM, SIGKILL after 20 s) and reaped when the
// harness goes away.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "support/core_env.h"
#include "support/helper_process.h"
#include "support/signing_kit.h"

namespace test {

// One answer of the daemon, parsed.
struct DaemonAnswer {
  base::json::Object object;
  std::string text;

  bool ok() const { return flag("ok"); }
  bool active() const { return flag("active"); }
  bool flag(const char* name) const;
  std::string string(const char* name) const;  // "<absent>" when missing
};

// One request through the socket at `socket`, its answer parsed (a test
// failure when it is not a JSON object).
DaemonAnswer ask(const std::string& socket, const std::string& text);
// The "start" request with `envelope`, reason "tray".
std::string start_request(const base::json::Value& envelope);

class DaemonHarness {
 public:
  // How to start the daemon with a configuration path and the extra
  // environment entries of start(); by default core_daemon_options.
  using Launch = std::function<base::SpawnOptions(const std::string& config,
                                                  std::vector<std::string> extra_env)>;

  // Writes the key of `kit` and the daemon configuration into `env`'s
  // directory. Starts nothing.
  DaemonHarness(const CoreEnv& env, const SigningKit& kit, Launch launch = {});
  ~DaemonHarness();
  DaemonHarness(const DaemonHarness&) = delete;
  DaemonHarness& operator=(const DaemonHarness&) = delete;

  // Starts the daemon and waits until it serves. `extra_env` entries
  // ("NAME=value") are added to its environment; `helper` is the executable
  // (test_channel_helper accepts releases and deployments signed with the
  // kit's release key). False (with a test failure) when it did not come up.
  bool start(std::vector<std::string> extra_env = {},
             const std::string& helper = built_program("brumaldoxen-proxy-helper"));
  // SIGTERM, then the raw wait status (-1 when none ran).
  int stop();
  // SIGKILL, as a crash or the out-of-memory killer ends it, and reaped.
  void kill();

  DaemonAnswer request(const std::string& text) const;
  DaemonAnswer status() const { return request(R"({"action":"status"})"); }
  DaemonAnswer start_proxy(const base::json::Value& envelope) const;
  DaemonAnswer stage(const base::json::Value& envelope) const;

  const HelperPaths& paths() const { return paths_; }
  std::string state_file(const std::string& name) const { return paths_.state + "/" + name; }

 private:
  const CoreEnv& env_;
  Launch launch_;
  HelperPaths paths_;
  std::optional<base::Child> daemon_;
  std::size_t starts_ = 0;
};

// A running daemon with the stand-in core for each test: skips without root
// or /dev/net/tun, and stops the daemon before the environment, which fails
// the test when a core survived.
class RunningDaemonFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  SigningKit kit_;
  std::optional<CoreEnv> env_;
  std::optional<DaemonHarness> daemon_;
};

}  // namespace test
