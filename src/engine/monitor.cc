// The engine monitor's tick and its thread.
#include "engine/monitor.h"

#include <thread>
#include <utility>

#include "base/files.h"
#include "base/thread.h"

namespace engine {
namespace {

constexpr auto kTickPeriod = std::chrono::seconds(3);

std::string bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

// The initialiser list runs in declaration order, so `clock_` is set before `record_(clock_())`
// reads it. The recovery record's first probe is therefore due 10 s after construction.
Monitor::Monitor(SharedEngine engine, ClockFn clock, const std::atomic<bool>* stop,
                 TickHooks hooks)
    : engine_(std::move(engine)),
      clock_(std::move(clock)),
      stop_(stop),
      record_(clock_()),
      hooks_(std::move(hooks)) {}

// A message equal to the last one logged is dropped. `last_waiting_` is cleared only after a
// healthy probe, so the same error logs again once a recovery has succeeded in between.
void Monitor::report(const std::string& message, Engine& engine) {
  if (last_waiting_ == message) return;
  engine.logger().event("monitor", "sing-box automatic recovery waiting: " + message);
  last_waiting_ = message;
}

bool Monitor::tick() {
  // The guard is held in an optional so the Engine lock can be released around the slow probe and
  // taken again afterwards.
  std::optional<base::Mutex<Engine>::Guard> guard(engine_->lock());
  if (guard->poisoned()) return false;
  if (stop_ != nullptr && stop_->load()) return false;
  Engine* engine = &**guard;

  // Pending deployment work advances first; its failure does not stop the
  // tick.
  base::Status deployed = hooks_.apply_ready ? hooks_.apply_ready(*engine) : base::ok_status();
  // `runtime_started` runs only when `apply_ready` is absent or succeeded. Whichever error comes
  // first is the one logged.
  if (deployed.ok() && hooks_.runtime_started) deployed = hooks_.runtime_started(*engine);
  if (!deployed.ok()) {
    engine->logger().event("client-update",
                           "deployment activation failed: " + deployed.error().message());
  }

  base::Result<EngineStatus> status = engine->status();
  // Without a readable status the tick stops here: there is no recovery decision, no restart and
  // no probe this round.
  if (!status.ok()) {
    report(status.error().message(), *engine);
    return true;
  }
  if (hooks_.ready) hooks_.ready(*engine);

  // `observe` resets the record when the core is not running or its instance changed. It returns
  // true only once a pending recovery is past its debounce and backoff.
  const bool running = status->active && engine->desired_enabled();
  const bool recover = record_.observe(running, engine->core_instance(),
                                       engine->authentication_rejected(), clock_());
  copy_pending(*engine);

  if (recover && record_.active) {
    const Action action = record_.next_action();
    engine->logger().event("network", recovery_action_event(action, record_.reason,
                                                            engine->core_instance(), record_.path));
    // The cooldown is computed here but enforced inside `recover_network`, which refuses a hard
    // restart while it has not passed.
    const bool cooldown = record_.cooldown_passed(clock_());
    base::Status recovered = engine->recover_network(action == Action::kRestart, cooldown);
    base::Result<EngineStatus> after = engine->status();
    if (!after.ok()) {
      report(after.error().message(), *engine);
      return true;
    }
    // `recovery_started` compares instances: the same instance means a soft reset to verify, while
    // a new one means a restart that starts the cooldown.
    if (recovered.ok() && after->active) {
      record_.recovery_started(engine->core_instance(), clock_());
      copy_pending(*engine);
    } else {
      // The attempt counts as failed even when `recover_network` returned ok but the core is no
      // longer active. Only an error is reported.
      record_.recovery_failed(after->active, engine->core_instance(), clock_());
      copy_pending(*engine);
      if (!recovered.ok()) {
        report(recovered.error().message(), *engine);
        return true;
      }
    }
  }

  // The core and the DNS capture, as the status of this tick found them.
  if (!status->active) {
    // This uses the status read before any recovery above, so a core found inactive is started
    // from the cache only if it is still wanted.
    if (engine->desired_enabled()) {
      base::Result<EngineStatus> started = engine->start_cached("automatic-recovery");
      if (!started.ok()) {
        report(started.error().message(), *engine);
        return true;
      }
    }
  } else if (base::Status captured = engine->recapture_dns(); !captured.ok()) {
    report(captured.error().message(), *engine);
    return true;
  }

  // `probe_due` needs an active instance, and either a recovery awaiting verification or no
  // pending recovery with `next_probe` reached.
  if (!record_.probe_due(clock_())) return true;
  base::Result<Probe> probe = engine->health_probe();
  if (!probe.ok()) {
    record_.probe_failed(clock_());
    copy_pending(*engine);
    report(probe.error().message(), *engine);
    return true;
  }

  // The probe may take up to ~20 s: the Engine stays free meanwhile.
  guard.reset();
  // The pointer is cleared so nothing touches the Engine while it is unlocked.
  engine = nullptr;
  const ProbeReport result = probe->check();
  if (after_probe_) after_probe_();
  guard.emplace(engine_->lock());
  if (guard->poisoned()) return false;
  engine = &**guard;

  base::Result<EngineStatus> current = engine->status();
  if (!current.ok()) {
    // A status failure after relocking is recorded as not running, which discards the record.
    record_.observe(false, engine->core_instance(), engine->authentication_rejected(), clock_());
    copy_pending(*engine);
    return true;
  }
  const bool still_running = current->active && engine->desired_enabled();
  // A probe taken against a core that stopped or was replaced says nothing about the current one.
  // Its result is dropped.
  if (!still_running || probe->instance() != engine->core_instance()) {
    // The report was taken against a core that is gone or was replaced.
    record_.observe(still_running, engine->core_instance(), engine->authentication_rejected(),
                    clock_());
    copy_pending(*engine);
    return true;
  }

  // This is read before `probe_succeeded` or `probe_failed` clears `verifying`.
  const bool verifying = record_.verifying != Verifying::kNone;
  const bool healthy = result.dns && result.https;
  if (healthy) {
    record_.probe_succeeded(clock_());
  } else {
    record_.probe_failed(clock_());
  }
  copy_pending(*engine);

  // Healthy periodic probes stay silent; only failures and verification probes are logged. A
  // negative elapsed time is shown as 0.
  if (!healthy || verifying) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(result.elapsed).count();
    engine->logger().event(
        "health", "data-plane probe instance=" + std::to_string(probe->instance()) +
                      " verifying=" + bool_text(verifying) + " dns=" + bool_text(result.dns) +
                      " https=" + bool_text(result.https) +
                      " elapsed_ms=" + std::to_string(elapsed < 0 ? 0 : elapsed) +
                      " pending=" + bool_text(record_.pending) + " " + result.details);
  }
  if (verifying && healthy) {
    engine->logger().event("network", "network recovery verified managed HTTPS and DNS");
  }
  if (healthy && last_waiting_) {
    last_waiting_.reset();
    engine->logger().event("monitor", "sing-box automatic recovery succeeded");
  }
  return true;
}

void start_engine_monitor(SharedEngine engine, const std::atomic<bool>* stop, TickHooks hooks) {
  base::spawn_detached("engine monitor", [engine = std::move(engine), stop,
                                          hooks = std::move(hooks)]() mutable {
    Monitor monitor(std::move(engine), Monitor::Clock::now, stop, std::move(hooks));
    for (;;) {
      // The thread sleeps before each tick, so the first tick comes 3 s after start.
      std::this_thread::sleep_for(kTickPeriod);
      if (!monitor.tick()) return;
    }
  });
}

}  // namespace engine
