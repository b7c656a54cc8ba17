// Pacing of data-plane recovery: the record the engine monitor keeps per
// watched core instance (debounce, back-off, restart cool-down), its decision
// function and updates, all on a caller-supplied clock; and the soft reset
// that asks the core to drop its open connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/core_listener.h"

namespace engine {

// The network path as recovery knows it; no path monitor exists, so always
// Unknown.
enum class PathState { kUnknown };
std::string_view path_state_text(PathState state);  // "Unknown"

enum class Action { kProbe, kReset, kRestart };
std::string_view action_text(Action action);  // "Probe", "Reset", "Restart"

// Which recovery was just done and awaits a probe.
enum class Verifying { kNone, kAfterReset, kAfterRestart };

inline constexpr std::string_view kReasonPeriodic = "periodic-health-check";
inline constexpr std::string_view kReasonAuthenticationRejected = "authentication-rejected";
inline constexpr std::string_view kReasonProbeFailed = "data-plane-probe-failed";

// Back-off before the next attempt after n failed or restarting recoveries:
// min(10 x 2^min(n, 5), 300) seconds (20, 40, 80, 160, then 300).
std::chrono::seconds recovery_backoff(std::uint32_t n);

struct Recovery {
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // The initial record: inactive, trigger and due time `now`, next periodic
  // probe `now` + 10 s.
  explicit Recovery(TimePoint now);

  std::optional<std::uint64_t> active;  // the core instance being watched
  PathState path = PathState::kUnknown;
  TimePoint since;                      // when the current trigger was recorded
  TimePoint due;                        // no recovery action before this
  TimePoint next_probe;                 // next periodic probe
  std::optional<TimePoint> last_restart;  // a recovery last produced a new instance
  std::string reason{kReasonPeriodic};
  std::uint32_t restarts = 0;        // saturating
  std::uint32_t probe_failures = 0;  // saturating
  bool pending = false;
  bool escalate = false;  // the next action is Restart instead of Reset
  Verifying verifying = Verifying::kNone;

  // One monitor observation. Follows the core (resets the record when it
  // stops or a different instance runs), records an authentication
  // rejection as a trigger, and returns true when a recovery action is to
  // run now: pending, not verifying, 3 s after the trigger, at or after the
  // due time, and for an escalation 60 s after the last restart.
  bool observe(bool running, std::uint64_t instance, bool authentication_rejected, TimePoint now);

  // Record updates after a probe or a recovery action.
  void probe_succeeded(TimePoint now);
  void probe_failed(TimePoint now);
  // The action succeeded and core `instance` runs.
  void recovery_started(std::uint64_t instance, TimePoint now);
  // The action failed, or no core runs afterwards (`running` false).
  void recovery_failed(bool running, std::uint64_t instance, TimePoint now);

  // The action the next recovery takes: Restart when escalating, else Reset.
  Action next_action() const { return escalate ? Action::kRestart : Action::kReset; }
  // No restart recorded, or at least 60 s since it.
  bool cooldown_passed(TimePoint now) const;
  // Whether the monitor probes now: active, and verifying a recovery or
  // (nothing pending and the periodic probe time has come).
  bool probe_due(TimePoint now) const;
};

// "network recovery action=Some({action}) reason={reason} instance={instance}
// path={path}"
std::string recovery_action_event(Action action, std::string_view reason, std::uint64_t instance,
                                  PathState path);

// The soft reset's controller exchange: DELETE "/connections" to the
// loopback controller at `controller_address` ("network recovery controller
// must be local" otherwise); 500 ms to connect and write, 700 ms per read,
// and the whole exchange within kResetExchangeBudget (cut there: the text of
// a read time-out). With `core`, the listener must first be proved to be the
// core (its error is returned and nothing is sent). The answer must be 13 to
// 4096 bytes and begin exactly "HTTP/1.1 204 " or "HTTP/1.0 204 ", else
// "local core rejected network recovery". Address, connection and read
// failures are returned as they are.
base::Status reset_core_connections(std::string_view controller_address, std::string_view secret,
                                    CoreListener* core = nullptr);

// The soft reset's exchange runs under the Engine lock: the step limits
// (500 ms connect, 500 ms write, 700 ms for a read) with a little room.
inline constexpr std::chrono::milliseconds kResetExchangeBudget{2000};

}  // namespace engine
