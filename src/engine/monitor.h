// The engine monitor: one background thread that, every 3 s, lets pending
// deployment and runtime work advance, restarts a wanted core that stopped,
// re-proves the system DNS capture, probes the data plane on schedule and
// drives network recovery. The probe runs with the Engine lock released, so
// a slow controller never holds up the helper socket.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "engine/network_recovery.h"

namespace engine {

// The update work that advances inside each tick. It lives above the engine
// (runtime and deployment code), so the daemon hands it in; an empty hook is
// skipped.
struct TickHooks {
  // Pending deployment work, first in the tick; an error is logged under
  // "client-update" as "deployment activation failed: {error}".
  std::function<base::Status(Engine&)> apply_ready;
  // Confirmation of a deployment whose runtime was just activated, only
  // after apply_ready succeeded; its error is logged the same way.
  std::function<base::Status(Engine&)> runtime_started;
  // The runtime readiness step, after every readable engine status.
  std::function<void(Engine&)> ready;
};

class Monitor {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFn = std::function<Clock::time_point()>;

  // `clock` is read at every decision (the real thread passes the steady
  // clock; tests a synthetic one). The recovery record starts at its first
  // reading. With `stop` set, a tick that finds it true does nothing and
  // ends the monitor, so no core is started while the daemon shuts down.
  explicit Monitor(SharedEngine engine, ClockFn clock = Clock::now,
                   const std::atomic<bool>* stop = nullptr, TickHooks hooks = {});

  // One tick, without its sleep. False when the monitor is to end: the
  // Engine lock is poisoned, or `stop` is set.
  bool tick();

  const Recovery& record() const { return record_; }
  const std::optional<std::string>& last_waiting() const { return last_waiting_; }

  // Runs between the probe and the relock of the Engine, with no lock held.
  // Lets a test change the Engine while a probe is out.
  void set_after_probe(std::function<void()> hook) { after_probe_ = std::move(hook); }

 private:
  // The error path of a tick: logs "sing-box automatic recovery waiting:
  // {message}" once per distinct message.
  void report(const std::string& message, Engine& engine);
  void copy_pending(Engine& engine) const { engine.set_recovering(record_.pending); }

  SharedEngine engine_;
  ClockFn clock_;
  const std::atomic<bool>* stop_;
  Recovery record_;
  std::optional<std::string> last_waiting_;
  std::function<void()> after_probe_;
  TickHooks hooks_;
};

// Starts the detached monitor thread (3 s between ticks, the real clock).
// It ends silently when the Engine lock is poisoned or `stop` becomes true.
void start_engine_monitor(SharedEngine engine, const std::atomic<bool>* stop = nullptr,
                          TickHooks hooks = {});

}  // namespace engine
