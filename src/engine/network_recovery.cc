// The recovery record, its decisions, and the soft reset of the core's
// connections.
#include "engine/network_recovery.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "base/loopback_http.h"
#include "engine/engine.h"
#include "host/socket_address.h"
#include "host/storage.h"
#include "policy/render.h"
#include "trust/bootstrap.h"
#include "trust/envelope.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

// A pending recovery must be at least this old (from `since`) before an action is taken.
constexpr auto kDebounce = 3s;
// This is the minimum gap between hard restarts, measured from `last_restart`.
constexpr auto kRestartCooldown = 60s;
constexpr auto kFirstProbe = 10s;
constexpr auto kProbeAfterSuccess = 30s;
constexpr auto kProbeAfterFailure = 5s;
// A grant that expires this close to now cannot carry the proxy any more.
constexpr std::uint64_t kGrantExpiryMarginSeconds = 30;

// The result saturates at the maximum instead of wrapping. For example, now=1000 gives 1030, so a
// grant must expire after 1030 to be usable.
std::uint64_t expiry_limit(std::uint64_t now) {
  return now > std::numeric_limits<std::uint64_t>::max() - kGrantExpiryMarginSeconds
             ? std::numeric_limits<std::uint64_t>::max()
             : now + kGrantExpiryMarginSeconds;
}

// Returns null when `value` is not an object or has no `key`.
const base::json::Value* member_of(const base::json::Value& value, std::string_view key) {
  const base::json::Object* object = value.if_object();
  if (object == nullptr) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &it->value();
}

// The password of the managed outbound of a live configuration: the first
// outbound tagged `tag`, or with no tag known the first outbound without a
// text tag.
std::optional<std::string> live_password(const base::json::Value& configuration,
                                         const std::optional<std::string>& tag) {
  const base::json::Value* outbounds = member_of(configuration, "outbounds");
  const base::json::Array* list = outbounds == nullptr ? nullptr : outbounds->if_array();
  if (list == nullptr) return std::nullopt;
  for (const base::json::Value& outbound : *list) {
    const base::json::Value* outbound_tag = member_of(outbound, "tag");
    const base::json::String* tag_text = outbound_tag == nullptr ? nullptr : outbound_tag->if_string();
    // With a tag, only an outbound whose "tag" is a string equal to it is chosen. Without one, the
    // first outbound lacking a string tag is chosen. The first chosen outbound decides: if its
    // password is not a string, later outbounds are not tried.
    const bool chosen = tag ? (tag_text != nullptr && std::string_view(*tag_text) == *tag)
                            : tag_text == nullptr;
    if (!chosen) continue;
    const base::json::Value* password = member_of(outbound, "password");
    const base::json::String* text = password == nullptr ? nullptr : password->if_string();
    if (text == nullptr) return std::nullopt;
    return std::string(*text);
  }
  return std::nullopt;
}

// The counter sticks at the maximum rather than wrapping to 0, which would shrink the backoff.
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
  // Reached only for a value outside the enumerators.
  return "Probe";
}

// The delay is 10 s doubled per step, with the exponent capped at 5 and the result at 300 s. For
// n=0,1,2,3,4 it is 10, 20, 40, 80 and 160 s; from n=5 on, 320 is capped to 300.
std::chrono::seconds recovery_backoff(std::uint32_t n) {
  const std::uint32_t exponent = std::min<std::uint32_t>(n, 5);
  return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{10} << exponent, 300));
}

// A fresh record is due at once but waits 10 s for its first probe.
Recovery::Recovery(TimePoint now) : since(now), due(now), next_probe(now + kFirstProbe) {}

// A stopped core discards a record that had an instance; a new or different instance starts a
// fresh record. An authentication rejection makes the record pending at once unless it already is.
// For example, pending since t=0 with due=0 gives false at t=2 (debounce) and true at t=3, unless
// it is escalating and the last restart was under 60 s ago.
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

// Success ends any recovery and resets both counters. The next periodic probe is 30 s away.
void Recovery::probe_succeeded(TimePoint now) {
  pending = false;
  escalate = false;
  verifying = Verifying::kNone;
  restarts = 0;
  probe_failures = 0;
  next_probe = now + kProbeAfterSuccess;
  reason = kReasonPeriodic;
}

// A failed check after a soft reset escalates at once; `pending` stays set from
// `recovery_started`. A failed check after a restart adds to `restarts` and backs off: the first
// gives restarts=1 and due=now+20 s. A periodic failure retries in 5 s, and a second one without a
// success between makes recovery pending.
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

// An unchanged instance means the soft reset kept the core. A new one means a restart, which
// starts the 60 s cooldown.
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

// An instance change still counts as a restart for the cooldown. A core that is not running leaves
// no active instance, which stops probes. Each failure lengthens the backoff.
void Recovery::recovery_failed(bool running, std::uint64_t instance, TimePoint now) {
  if (active != instance) last_restart = now;
  active = running ? std::optional<std::uint64_t>(instance) : std::nullopt;
  pending = true;
  verifying = Verifying::kNone;
  saturating_increment(restarts);
  due = now + recovery_backoff(restarts);
}

bool Recovery::cooldown_passed(TimePoint now) const {
  // With no restart yet, the cooldown counts as passed.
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

// Only a loopback controller is accepted. When `core` is given, the listener is proved before the
// secret is sent.
base::Status reset_core_connections(std::string_view controller_address, std::string_view secret,
                                    CoreListener* core) {
  ASSIGN_OR_RETURN(host::SocketAddress controller,
                   host::SocketAddress::parse(controller_address));
  if (!controller.is_loopback()) return base::Error("network recovery controller must be local");
  base::HttpLimits limits;
  if (core != nullptr) {
    ASSIGN_OR_RETURN(const CoreProof proof, core->prove_core(controller));
    limits.before_send = proof.before_send();
  }
  limits.deadline = std::chrono::steady_clock::now() + kResetExchangeBudget;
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
  // A cut exchange is returned as an EAGAIN system error, not as a rejection.
  if (exchange.timed_out) return base::system_error(EAGAIN);
  const std::string_view answer = exchange.bytes;
  // Only a 204 status line is accepted. The 13-byte minimum is the length of "HTTP/1.1 204 ".
  const bool accepted = !exchange.too_large && answer.size() >= 13 && answer.size() <= 4096 &&
                        (answer.starts_with("HTTP/1.1 204 ") || answer.starts_with("HTTP/1.0 204 "));
  if (!accepted) return base::Error("local core rejected network recovery");
  return base::ok_status();
}

base::Status Engine::recover_network(bool restart, bool cooldown_passed,
                                     std::optional<std::uint64_t> now) {
  // Nothing is done when the core is not wanted or not active, so a stopped core is left to the
  // monitor's restart path.
  if (!desired_enabled_) return base::ok_status();
  ASSIGN_OR_RETURN(EngineStatus current, status());
  if (!current.active) return base::ok_status();

  const std::uint64_t clock = now ? *now : host::unix_time();
  const std::uint64_t limit = expiry_limit(clock);
  // The live grant counts as failed when authentication was rejected, its expiry is unknown, or it
  // expires within the 30 s margin.
  bool live_grant_failed =
      authentication_rejected() || !grant_expires_at_ || *grant_expires_at_ <= limit;

  // Soft reset: drop the core's open connections and capture DNS again.
  if (!restart && !live_grant_failed) {
    base::Status soft = [this]() -> base::Status {
      RETURN_IF_ERROR(reset_core_connections(controller_address_, controller_secret_,
                                             core_listener_.get()));
      ASSIGN_OR_RETURN(std::string live, base::read_file(live_configuration_path()));
      return install_network_settings(live);
    }();
    if (soft.ok()) {
      logger_.event("network",
                    "network recovery reset outbound sessions; awaiting data-plane verification");
      return base::ok_status();
    }
    logger_.event("network",
                  "soft recovery failed; checking signed restart cache: " + soft.error().message());
    // The soft path failed for another reason, so a cached grant equal to the live one is allowed
    // again.
    live_grant_failed = false;
  }

  // Hard restart from a verified signed cache.
  if (!cooldown_passed) {
    // This error is what the monitor logs as waiting. The running TUN is left untouched.
    return base::Error("network recovery restart cooldown; current TUN preserved");
  }
  ASSIGN_OR_RETURN(std::string live_text, base::read_file(live_configuration_path()));
  ASSIGN_OR_RETURN(base::json::Value live, base::json::parse(live_text));
  std::optional<std::string> tag;
  {
    auto holder = tag_holder_->lock();
    // A poisoned lock leaves the tag empty, so the first outbound without a string tag is used.
    if (!holder.poisoned()) tag = *holder;
  }
  const std::optional<std::string> password = live_password(live, tag);

  const std::string pending = base::join_path(config_.state_directory, "pending-bootstrap.json");
  const std::string signed_file = base::join_path(config_.state_directory, "signed-bootstrap.json");
  const std::string cache = base::join_path(config_.state_directory, "sing-box-cache.db");
  struct Candidate {
    std::string path;
    base::json::Value envelope;
    trust::Bootstrap bootstrap;
  };
  // Every failure of a candidate only skips it; the reason is not reported.
  auto usable = [&](const std::string& path) -> base::Result<Candidate> {
    ASSIGN_OR_RETURN(std::string text, base::read_file(path));
    ASSIGN_OR_RETURN(base::json::Value envelope, base::json::parse(text));
    ASSIGN_OR_RETURN(trust::Bootstrap bootstrap, verifier_.verify_with_expiry(envelope, true, now));
    ASSIGN_OR_RETURN(trust::GrantClaims claims, trust::grant_claims(bootstrap.grant));
    if (claims.exp <= limit) return base::Error("cached proxy grant is too close to expiry");
    if (live_grant_failed && password && *password == bootstrap.grant) {
      return base::Error("cached grant cannot replace the failed live grant");
    }
    RETURN_IF_ERROR(policy::render_sing_box(bootstrap, cache, config_.metrics_listen_address,
                                            controller_secret_));
    return Candidate{path, std::move(envelope), std::move(bootstrap)};
  };
  std::optional<Candidate> chosen;
  // The pending bootstrap is preferred, and the first usable file wins.
  for (const std::string& path : {pending, signed_file}) {
    base::Result<Candidate> candidate = usable(path);
    if (candidate.ok()) {
      chosen.emplace(std::move(candidate).value());
      break;
    }
  }
  if (!chosen) {
    return base::Error("network recovery waiting for a usable signed grant; current TUN preserved");
  }

  ASSIGN_OR_RETURN(const base::json::Value cached, trust::cacheable_envelope(chosen->envelope));
  RETURN_IF_ERROR(replace_verified(chosen->bootstrap, "network-recovery", false, true));
  // The cache is persisted only after the core was replaced. The pending file is removed only when
  // it was the source; a failed unlink is returned even though the core already restarted.
  RETURN_IF_ERROR(host::persist_private_json(signed_file, cached));
  if (chosen->path == pending && ::unlink(pending.c_str()) != 0) return base::last_system_error();
  logger_.event("network",
                "network recovery restarted core with a verified signed cache; awaiting "
                "data-plane verification");
  return base::ok_status();
}

}  // namespace engine
