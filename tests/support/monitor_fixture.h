// What the engine monitor's tests share, whether they drive an Engine on a
// synthetic clock or the running daemon: the test's signing kit, the
// CoreEnv (made by the derived fixture's SetUp), proxy sessions that stay
// valid, the stand-in core's request log, and killing a core.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "support/core_env.h"
#include "support/signing_kit.h"

namespace test {

class MonitorFixture : public ::testing::Test {
 protected:
  // A proxy session of `node` at "{node}.example.net" that is still valid
  // (the kit's default one has expired).
  static BootstrapRecipe recipe(std::string node = "hk-01");
  base::json::Value envelope(const BootstrapRecipe& s = recipe()) const {
    return kit_.bootstrap_envelope(s);
  }

  // Where the stand-in core logs the requests it is asked to make, one
  // line each: the value for its STAND_IN_REQUEST_LOG.
  std::string requests_file() const { return env_->file("requests.log"); }
  // How many logged requests start with `prefix`.
  std::size_t count_requests(std::string_view prefix) const;

  // SIGKILL to `pid`, which must name a process, then waits until it is
  // gone (at most 10 s).
  static void kill_and_wait(pid_t pid);

  SigningKit kit_;
  std::optional<CoreEnv> env_;
};

}  // namespace test
