// The real system resolver for root tests, not its stand-in: its Debian
// package is fetched and extracted (never installed) under the build tree
// (tests/real_resolver/fetch.sh) and run with its own D-Bus system bus as
// process 1's companion in fresh pid, mount and network namespaces
// (tests/real_resolver/sandbox.sh). The daemon under test joins the
// sandbox's mount and network namespaces with the stand-in core.
//
// The sandbox dies with its first process, which dies with the test
// process, so nothing outlives a test.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/process.h"
#include "support/core_env.h"
#include "support/daemon_harness.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"
#include "support/tun_device.h"

namespace test {

// Fetches and extracts the resolver's packages once per build tree; an
// error says why they cannot be had or cannot run here (tests skip then).
base::Status fetch_real_resolver();

class ResolverSandbox {
 public:
  explicit ResolverSandbox(const TempDir& dir) : work_(dir.file("sandbox")) {}
  ~ResolverSandbox();
  ResolverSandbox(const ResolverSandbox&) = delete;
  ResolverSandbox& operator=(const ResolverSandbox&) = delete;

  // Starts the sandbox and waits for the resolver. `resolver_conf`, when
  // not empty, is a drop-in of the resolver's configuration that it reads
  // at every start. An error names the reason; `unsupported` says the
  // namespaces themselves were refused.
  base::Status start(bool& unsupported, const std::string& resolver_conf = "");

  // Runs a program inside the sandbox's namespaces (its pid namespace
  // too, where the resolver's pid file means something): its standard
  // output, or an error with its exit and standard error.
  base::Result<std::string> run(std::vector<std::string> command) const;
  base::Result<std::string> resolvectl(std::vector<std::string> args) const;
  // Stops the resolver, or starts it again (it reads back the link
  // settings it saved).
  base::Status resolver(const std::string& action) const;

  // Runs `work` on a short-lived thread inside the sandbox's network
  // namespace: sockets and devices it creates stay there.
  base::Status in_network(const std::function<void()>& work) const;

  // (Re)creates the TUN device `name` in the sandbox, up, with the default
  // IPv4 and IPv6 routes leading into it: in the main table, or in table
  // 100 that a routing rule consults first.
  base::Status make_tun(const std::string& name, bool policy_routing);
  unsigned tun_index() const { return tun_ ? tun_->index() : 0; }

  // The sandbox's process 1, as the host sees it.
  const std::string& init() const { return init_; }

  // How to start the daemon inside the sandbox's mount and network
  // namespaces, with the extracted resolvectl and the system's ip on its
  // search path (no stand-ins) and the stand-in core's files of `env`.
  base::SpawnOptions daemon_options(const CoreEnv& env, const std::string& config,
                                    std::vector<std::string> extra) const;

 private:
  std::string work_;
  std::optional<base::Child> holder_;
  std::string init_;
  std::optional<TunDevice> tun_;
  bool rules_ = false;
};

// The bench of the tests against the real resolver: the sandbox, the
// stand-in core's files and the daemon inside the sandbox. A fixture calls
// open_sandbox in its SetUp and returns when that skipped or failed.
class RealResolverTest : public ::testing::Test {
 protected:
  // Fetches the resolver and starts the sandbox (skips with the reason when
  // either cannot be had here), then prepares the daemon without starting it.
  void open_sandbox(const std::string& resolver_conf = "");
  void TearDown() override;

  // A start request for node `node` with a grant far in the future.
  DaemonAnswer start_proxy(const std::string& node = "hk-01") const;
  // The DNS gateway of the running configuration.
  std::string gateway() const;
  // How many times the daemon logged that it captured DNS.
  std::size_t captures() const;
  std::string log() const { return daemon_->paths().log; }

  TempDir dir_;
  SigningKit kit_;
  std::optional<ResolverSandbox> sandbox_;
  std::optional<CoreEnv> env_;
  std::optional<DaemonHarness> daemon_;
};

// The start of the daemon's event when it captured DNS.
extern const std::string kDnsCapturedEvent;

}  // namespace test
