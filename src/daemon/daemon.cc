// Daemon mode: start-up in its fixed order, the accept loop, and shutdown.
#include "daemon/daemon.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "daemon/request_socket.h"
#include "deployment/client_update.h"
#include "engine/dns_guard.h"
#include "engine/dns_watch.h"
#include "engine/engine.h"
#include "engine/metrics.h"
#include "engine/monitor.h"
#include "host/config.h"
#include "host/event_log.h"
#include "host/shutdown.h"
#include "host/storage.h"
#include "policy/core_check.h"
#include "release/runtime_process.h"
#include "runtime/activation.h"
#include "trust/envelope.h"

namespace helperd {

using host::SHUTDOWN_REQUESTED;

namespace {

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto elapsed = std::chrono::steady_clock::now() - since;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void remove_stale_dns_guard(const host::RotatingLogger& logger) {
  base::Result<std::size_t> left = engine::dns_guard::count();
  if (!left.ok() || *left == 0) return;
  base::Status removed = engine::dns_guard::remove();
  logger.event("network", removed.ok() ? "DNS guard left by an earlier run removed"
                                       : "DNS guard could not be removed: " + removed.error().message());
}

// Whether a helper follows this one with the proxy still wanted: under the
// supervisor, which stops its daemon for a runtime activation, a trial's
// end, a user's stop or its own end, and restarts it after it dies. Only
// the supervisor knows which: it removes the DNS guard itself once a user's
// stop or the service's end has made the proxy unwanted, so the daemon
// leaves the guard standing whenever the proxy is still wanted on disk
// (also when that cannot be read: the guard fails closed). Run on its own,
// the daemon's end is the proxy's end.
bool successor_follows(const host::Config& config) {
  if (!host::environment_present(release::runtime_process::kSupervisedVariable)) return false;
  base::Result<bool> wanted = host::desired_enabled_from_disk(config.state_directory);
  return !wanted.ok() || *wanted;
}

}  // namespace

base::Status run_daemon(const std::string& config_path) {
  // The metrics sampler reads a connection list of up to 8 MiB every
  // second. glibc's malloc raises its mmap threshold to the largest block
  // freed so far, after which that buffer comes from the sampler thread's
  // arena and its pages stay resident for good (about 6 MiB with 5,000
  // connections, 19 MiB near the cap). A fixed threshold keeps big blocks
  // in mmap, so they go back to the system when freed.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // glibc gives a thread a new arena whenever it finds the others busy, up
  // to eight per core; each new one keeps its own free pages and thread
  // caches resident, so the daemon's memory steps up now and then for as
  // long as connection threads come and go. Two arenas (the main thread's
  // and one shared by the rest) keep it flat; the daemon's threads allocate
  // little besides the sampler.
  ::mallopt(M_ARENA_MAX, 2);
  // 1. A supervised daemon waits until its parent has attached it, then
  //    watches that parent.
  if (host::environment_present(release::runtime_process::kSupervisedVariable)) {
    release::runtime_process::require_handshake_byte();
    release::runtime_process::start_parent_watch(SHUTDOWN_REQUESTED);
  }
  // 2-4. Configuration and the core's version; nothing is logged before the
  //      event log opens (step 9).
  const auto started = std::chrono::steady_clock::now();
  ASSIGN_OR_RETURN(host::Config config, host::Config::load(config_path));
  RETURN_IF_ERROR(host::check_root_only_paths(config));
  RETURN_IF_ERROR(policy::verify_core_version(config.sing_box_path));
  // 5-6. Directories and stale runtime files.
  RETURN_IF_ERROR(base::create_directories(config.runtime_directory));
  RETURN_IF_ERROR(base::create_directories(config.state_directory));
  RETURN_IF_ERROR(host::secure_runtime_directory(config));
  RETURN_IF_ERROR(host::secure_private_directory(config.state_directory));
  RETURN_IF_ERROR(host::remove_stale_runtime_files(config.runtime_directory));
  // 7. The request socket, with room for its connections: a failure to
  //    raise the file limit leaves the connection bound lower, no more.
  (void)raise_open_file_limit();
  ASSIGN_OR_RETURN(base::UniqueFd listener, prepare_request_socket(config));
  // 8. The verifier of signed bootstraps.
  ASSIGN_OR_RETURN(trust::EnvelopeVerifier verifier,
                   trust::EnvelopeVerifier::from_pem(config.signing_public_key_file));
  // 9-10. The event log, and the first event.
  host::RotatingLogger logger = host::RotatingLogger::from_config(config);
  logger.event("helper",
               "proxy helper started initialization_ms=" + std::to_string(elapsed_ms(started)));
  // 11. The core's controller address: each core start chooses it
  //     (engine::CoreListener), and the sampler asks wherever the current
  //     core listens.
  // 12. The secret that authenticates the daemon to the core's controller.
  ASSIGN_OR_RETURN(std::string controller_secret, host::random_secret());
  // 13. The objects shared with the metrics sampler, and the sampler itself.
  auto traffic = std::make_shared<base::Mutex<engine::LiveTraffic>>();
  auto tag_holder = std::make_shared<base::Mutex<std::optional<std::string>>>();
  // Proves to the sampler, the readiness wait and the probe that the
  // controller's listener is the core this daemon started.
  auto core_listener = std::make_shared<engine::CoreListener>(logger);
  engine::start_metrics_sampler(controller_secret, tag_holder, traffic, logger, core_listener);
  // 14. Kept for removal at shutdown.
  const std::string socket_path = config.socket_path;
  // 15-16. The Engine, without a core.
  ASSIGN_OR_RETURN(bool desired_enabled, host::desired_enabled_from_disk(config.state_directory));
  auto shared_engine = std::make_shared<base::Mutex<engine::Engine>>(
      std::in_place, std::move(config), std::move(verifier), logger, std::move(controller_secret),
      tag_holder, desired_enabled, core_listener);
  {
    // Nobody else holds the Engine yet; the lock only satisfies its contract.
    auto engine = shared_engine->lock();
    // A guard that a crash left while the proxy is not wanted goes, so
    //     lookups reach the network; a wanted proxy keeps it through its
    //     cached start below.
    if (!desired_enabled) remove_stale_dns_guard(logger);
    // 17. The proxy comes back when it was left enabled; a failure is left
    //     to the engine monitor's automatic recovery.
    if (desired_enabled) {
      base::Result<engine::EngineStatus> started = engine->start_cached("helper-launch");
      if (!started.ok()) {
        logger.event("monitor", "cached startup deferred for automatic recovery: " +
                                    started.error().message());
      }
    }
    // 18. The runtime readiness marker.
    runtime::runtime_update::ready(*engine);
  }
  // 19. The engine monitor. It stops once shutdown begins, so it never
  //     starts a core that the shutdown below would miss.
  engine::TickHooks hooks;
  hooks.apply_ready = [](engine::Engine& engine) {
    return deployment::client_update::apply_ready(engine, false);
  };
  hooks.runtime_started = deployment::client_update::runtime_started;
  hooks.ready = [](engine::Engine& engine) { runtime::runtime_update::ready(engine); };
  engine::start_engine_monitor(shared_engine, &SHUTDOWN_REQUESTED, std::move(hooks));
  // Captures DNS again as soon as the TUN link or its resolver settings
  // change, rather than at the monitor's next tick.
  engine::start_dns_watch(shared_engine, &SHUTDOWN_REQUESTED);
  // 20-21. Serve until a stop is requested.
  host::install_signal_handlers();
  run_accept_loop(listener.get(), shared_engine, traffic, logger);

  // Shutdown: stop the core (a poisoned Engine skips this), remove the
  // socket file, close the socket. Connection and background threads end
  // with the process.
  {
    auto engine = shared_engine->lock();
    if (!engine.poisoned()) {
      base::Result<engine::EngineStatus> stopped =
          successor_follows(engine->config()) ? engine->stop_process_for_successor() : engine->stop_process();
      if (!stopped.ok()) return std::move(stopped).error();
    }
  }
  unlink(socket_path.c_str());
  listener.reset();
  return {};
}

}  // namespace helperd
