// The entry point: the start-up handshake, the dispatch on the arguments and
// the exit statuses. Every mode lives in its own module.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "daemon/daemon.h"
#include "deployment/preflight.h"
#include "engine/dns_guard.h"
#include "host/shutdown.h"
#include "policy/core_check.h"
#include "release/runtime_process.h"
#include "supervisor/supervisor.h"

namespace {

constexpr std::string_view kUsage =
    "usage: brumaldoxen-proxy-helper --config <absolute-path> | --check-bootstrap "
    "<public-key> <sing-box> <response.json> | --check-upgrade <public-key> <sing-box> "
    "<state-directory> | --check-deployment <public-key> <sing-box> <envelope> "
    "<state-directory>\n";

struct Mode {
  std::size_t count;  // arguments after the program name
  std::string_view option;
  base::Status (*run)(const std::vector<std::string>& args);
};

constexpr Mode kModes[] = {
    {2, "--supervise",
     [](const std::vector<std::string>& a) { return supervisor::runtime_update::supervise(a[2]); }},
    {2, "--config", [](const std::vector<std::string>& a) { return helperd::run_daemon(a[2]); }},
    {4, "--check-bootstrap",
     [](const std::vector<std::string>& a) { return policy::check_bootstrap(a[2], a[3], a[4]); }},
    {4, "--check-upgrade",
     [](const std::vector<std::string>& a) { return policy::check_upgrade(a[2], a[3], a[4]); }},
    // For administrators and the package's removal: takes the DNS guard
    // away by hand (a proxy that is still wanted sets it again).
    {1, "--remove-dns-guard", [](const std::vector<std::string>&) { return engine::dns_guard::remove(); }},
    {5, "--check-deployment",
     [](const std::vector<std::string>& a) {
       return deployment::client_update::preflight(a[2], a[3], a[4], a[5]);
     }},
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (host::environment_present(release::runtime_process::kCheckSupervisedVariable)) {
    release::runtime_process::require_handshake_byte();
  }
  for (const Mode& mode : kModes) {
    if (args.size() != mode.count + 1 || args[1] != mode.option) continue;
    base::Status status = mode.run(args);
    const int code = status.ok() ? 0 : 1;
    if (!status.ok()) {
      std::fprintf(stderr, "proxy helper failed: %s\n", status.error().message().c_str());
    }
    if (mode.option == "--config" || mode.option == "--supervise") {
      // Detached threads (connections, sampler, monitor; the stage worker,
      // the lifecycle socket thread and output forwarders) may still run:
      // end the process without destroying the static objects they could
      // be using.
      std::fflush(nullptr);
      std::_Exit(code);
    }
    return code;
  }
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}
