// The recovery record, its decisions, and the soft reset of the core's
// connections.
#include "engine/network_recovery.h"

#include <algorithm>
#include <limits>

#include "base/loopback_http.h"
#include "daemon/socket_address.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

constexpr auto kDebounce = 3s;
constexpr auto kRestartCooldown = 60s;
constexpr auto kFirstProbe = 10s;
constexpr auto kProbeAfterSuccess = 30s;
constexpr auto kProbeAfterFailure = 5s;

void saturating_increment(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

}  // namespace

std::string_view path_state_text(PathState) { return "Unknown"; }

std::string_view action_text(Action action) {
  switch (action) {
    case Action::kProbe:
      return "Probe";
    case Action::kReset:
      return "Reset";
    case Action::kRestart:
      return "Restart";
  }
  return "Probe";
}

std::chrono::seconds recovery_backoff(std::uint32_t n) {
  const std::uint32_t exponent = std::min<std::uint32_t>(n, 5);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{10} << exponent, 300));
}

Recovery::Recovery(TimePoint now) : since(now), due(now), next_probe(now + kFirstProbe) {}

bool Recovery::observe(bool running, std::uint64_t instance, bool authentication_rejected,
                       TimePoint now) {
  if (!running) {
    if (active) *this = Recovery(now);
    return false;
  }
  if (active != instance) {
    *this = Recovery(now);
    active = instance;
  }
  if (authentication_rejected && !pending) {
    pending = true;
    since = now;
    due = now;
    verifying = Verifying::kNone;
    reason = kReasonAuthenticationRejected;
  }
  return pending && verifying == Verifying::kNone && now - since >= kDebounce && now >= due &&
         (!escalate || cooldown_passed(now));
}

void Recovery::probe_succeeded(TimePoint now) {
  pending = false;
  escalate = false;
  verifying = Verifying::kNone;
  restarts = 0;
  probe_failures = 0;
  next_probe = now + kProbeAfterSuccess;
  reason = kReasonPeriodic;
}

void Recovery::probe_failed(TimePoint now) {
  switch (verifying) {
    case Verifying::kAfterReset:
      escalate = true;
      verifying = Verifying::kNone;
      due = now;
      return;
    case Verifying::kAfterRestart:
      pending = true;
      escalate = true;
      verifying = Verifying::kNone;
      saturating_increment(restarts);
      due = now + recovery_backoff(restarts);
      return;
    case Verifying::kNone:
      saturating_increment(probe_failures);
      next_probe = now + kProbeAfterFailure;
      if (probe_failures >= 2) {
        pending = true;
        reason = kReasonProbeFailed;
        since = now;
        due = now;
      }
      return;
  }
}

void Recovery::recovery_started(std::uint64_t instance, TimePoint now) {
  const bool unchanged = active == instance;
  active = instance;
  pending = true;
  if (unchanged) {
    verifying = Verifying::kAfterReset;
  } else {
    verifying = Verifying::kAfterRestart;
    last_restart = now;
  }
}

void Recovery::recovery_failed(bool running, std::uint64_t instance, TimePoint now) {
  if (active != instance) last_restart = now;
  active = running ? std::optional<std::uint64_t>(instance) : std::nullopt;
  pending = true;
  verifying = Verifying::kNone;
  saturating_increment(restarts);
  due = now + recovery_backoff(restarts);
}

bool Recovery::cooldown_passed(TimePoint now) const {
  return !last_restart || now - *last_restart >= kRestartCooldown;
}

bool Recovery::probe_due(TimePoint now) const {
  return active && (verifying != Verifying::kNone || (!pending && now >= next_probe));
}

std::string recovery_action_event(Action action, std::string_view reason, std::uint64_t instance,
                                  PathState path) {
  std::string text = "network recovery action=Some(";
  text.append(action_text(action)).append(") reason=").append(reason);
  text.append(" instance=").append(std::to_string(instance));
  text.append(" path=").append(path_state_text(path));
  return text;
}

base::Status reset_core_connections(std::string_view controller_address, std::string_view secret) {
  ASSIGN_OR_RETURN(helperd::SocketAddress controller,
                   helperd::SocketAddress::parse(controller_address));
  if (!controller.is_loopback()) return base::Error("network recovery controller must be local");
  base::HttpLimits limits;
  limits.connect_timeout = 500ms;
  limits.read_timeout = 700ms;
  limits.write_timeout = 500ms;
  limits.max_bytes = 4096;
  limits.read_chunk = 4097;
  ASSIGN_OR_RETURN(base::HttpExchange exchange,
                   base::http_exchange(controller.sockaddr_ptr(), controller.length,
                                       base::controller_request("DELETE", "/connections",
                                                                controller.to_string(), secret),
                                       limits));
  const std::string_view answer = exchange.bytes;
  const bool accepted = !exchange.too_large && answer.size() >= 13 && answer.size() <= 4096 &&
                        (answer.starts_with("HTTP/1.1 204 ") || answer.starts_with("HTTP/1.0 204 "));
  if (!accepted) return base::Error("local core rejected network recovery");
  return base::ok_status();
}

}  // namespace engine
