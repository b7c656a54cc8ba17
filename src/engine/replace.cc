// Configuration staging, replacement and rollback: every start of a signed
// bootstrap goes through replace_verified, which keeps the old core running
// until the new configuration has been rendered, written and checked, and
// brings the old one back byte for byte when the new one fails to come up.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <utility>

#include "base/crypto.h"
#include "engine/engine.h"
#include "host/socket_address.h"
#include "host/storage.h"
#include "policy/core_check.h"
#include "policy/render.h"
#include "trust/envelope.h"

namespace engine {
namespace {

// The seconds wait_until_ready gets for a newly started core. A rollback gets the shorter limit on
// the next line.
constexpr std::uint64_t kReplacementReadySeconds = 30;
constexpr std::uint64_t kRollbackReadySeconds = 10;
// The limit given to policy::check_configuration when it checks the pending file against the
// sing-box binary.
constexpr auto kCheckLimit = std::chrono::seconds(10);
// A cached grant must expire more than this many seconds after now to be started; see
// start_cached_file.
constexpr std::uint64_t kCachedExpiryMarginSeconds = 30;

// An absent value becomes JSON null, so the fingerprint tells a missing field apart from zero.
base::json::Value optional_number(const std::optional<std::uint64_t>& value) {
  return value ? base::json::Value(*value) : base::json::Value(nullptr);
}
base::json::Value optional_number(const std::optional<std::uint32_t>& value) {
  return value ? base::json::Value(std::uint64_t{*value}) : base::json::Value(nullptr);
}

// Follows links, so a dangling link counts as absent.
bool exists_following_links(const std::string& path) { return base::stat_path(path).ok(); }

// Also follows links; a directory or other non-regular file at `path` counts as absent.
bool is_regular_following_links(const std::string& path) {
  auto info = base::stat_path(path);
  return info.ok() && S_ISREG(info->st_mode);
}

// Creates `path` exclusively with mode 0600, writes `data` and flushes it to
// stable storage.
base::Status write_new_private_file(const std::string& path, std::string_view data) {
  // Exclusive creation fails if the path exists instead of overwriting it, so callers unlink
  // first.
  ASSIGN_OR_RETURN(int raw, base::create_exclusive(path, 0600));
  base::UniqueFd fd(raw);
  RETURN_IF_ERROR(base::write_all(fd.get(), data));
  // The data is flushed before close, so it is on disk before the file is renamed over, or used
  // as, the live configuration.
  RETURN_IF_ERROR(base::fsync_fd(fd.get()));
  // release() hands the descriptor out of UniqueFd so it is not closed twice. close's own error is
  // still reported.
  if (::close(fd.release()) != 0) return base::last_system_error();
  return {};
}

base::Result<base::json::Value> read_json_file(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, base::read_file(path));
  return base::json::parse(text);
}

std::uint64_t elapsed_ms(Engine::Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Engine::Clock::now() - start)
                .count();
  // A negative difference is clamped to 0 rather than wrapping around in the cast.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// Hashes what identifies a running session: the node, the credential, the policy digest, the
// grant's numeric limits and the managed tag. The grant's expiry and the controller address are
// left out, so a renewed grant with the same identity gives the same fingerprint, and
// replace_verified keeps the running core unless forced.
std::string configuration_fingerprint(const trust::Bootstrap& bootstrap,
                                      const trust::GrantClaims& claims) {
  base::json::Object node;
  node["id"] = bootstrap.node.id;
  node["host"] = bootstrap.node.host;
  node["port"] = std::uint64_t{bootstrap.node.port};
  node["serverName"] = bootstrap.node.server_name;
  node["reality"] = bootstrap.node.reality;

  base::json::Value credential_id(nullptr);
  if (bootstrap.credential) {
    // The username is used when set, otherwise the uuid. With no credential the value is null.
    credential_id = bootstrap.credential->username.empty() ? bootstrap.credential->uuid
                                                           : bootstrap.credential->username;
  }

  base::json::Object grant_policy;
  grant_policy["deviceVersion"] = optional_number(claims.dv);
  grant_policy["proxyPolicyVersion"] = optional_number(claims.pv);
  grant_policy["maxConnections"] = optional_number(claims.max_conn);
  grant_policy["upMbps"] = optional_number(claims.up_mbps);
  grant_policy["downMbps"] = optional_number(claims.down_mbps);

  base::json::Object identity;
  identity["managedOutboundTag"] = bootstrap.managed_outbound_tag;
  identity["node"] = std::move(node);
  identity["credentialId"] = std::move(credential_id);
  identity["policySha256"] = bootstrap.policy_sha256;
  identity["grantPolicy"] = std::move(grant_policy);
  // Canonical JSON keeps the hash independent of key order.
  return base::sha256_hex(trust::canonical_json(identity));
}

base::Result<EngineStatus> Engine::replace_verified(const trust::Bootstrap& bootstrap,
                                                    std::string_view reason, bool check,
                                                    bool force) {
  const auto t0 = Clock::now();
  log_startup_phase("local-status", reason, t0);
  ASSIGN_OR_RETURN(EngineStatus current, status());
  ASSIGN_OR_RETURN(trust::GrantClaims claims, trust::grant_claims(bootstrap.grant));
  const std::string fingerprint = configuration_fingerprint(bootstrap, claims);
  // Nothing is touched when not forced, a core is active and the identity is unchanged; a fresh
  // status is returned.
  if (!force && current.active && fingerprint_ == fingerprint) return status();
  // A core is replaced from here on: a client's request has proven that it
  // may act, and the rest is written whole.
  request_events_ = nullptr;

  log_startup_phase("render-policy", reason, t0);
  // A local user listening on the configured controller address would keep
  // every core from starting: this core then listens on a free port beside
  // it. The signed and cached files never name the address, so they and the
  // fingerprint stay as they are.
  ASSIGN_OR_RETURN(const host::SocketAddress configured,
                   host::SocketAddress::parse(config_.metrics_listen_address));
  ASSIGN_OR_RETURN(const host::SocketAddress controller,
                   core_listener_->controller_for_next_core(configured));
  const std::string cache = base::join_path(config_.state_directory, "sing-box-cache.db");
  ASSIGN_OR_RETURN(std::string text,
                   policy::render_sing_box(bootstrap, cache, controller.to_string(),
                                           controller_secret_));
  logger_.event("network", "UDP TUN self-route protection enabled after DNS capture");
  logger_.event("engine", "start requested reason=" + std::string(reason) +
                              " node=" + bootstrap.node.id +
                              " replacing=" + (current.active ? "true" : "false"));

  const std::string live = live_configuration_path();
  // The pending file carries the process id. A leftover one from this process is removed first
  // because write_new_private_file refuses to overwrite.
  const std::string pending = base::join_path(
      config_.runtime_directory, "sing-box.json.pending-" + std::to_string(::getpid()));
  if (exists_following_links(pending) && ::unlink(pending.c_str()) != 0) {
    return base::last_system_error();
  }
  RETURN_IF_ERROR(write_new_private_file(pending, text));
  // The check runs before the snapshot and before the old core is stopped, so a configuration that
  // fails it leaves the running core as it was.
  if (check) {
    base::Status checked = policy::check_configuration(config_.sing_box_path, pending, kCheckLimit);
    if (!checked.ok()) {
      ::unlink(pending.c_str());
      return std::move(checked).error();
    }
  }

  std::optional<RollbackSnapshot> snapshot;
  // A snapshot exists only when a core was active. It holds the live file's bytes and the engine
  // fields, and the tag stays empty if its lock is poisoned.
  if (current.active) {
    ASSIGN_OR_RETURN(std::string bytes, base::read_file(live));
    RollbackSnapshot taken{std::move(bytes), node_id_, grant_expires_at_, policy_digest_,
                           fingerprint_, std::nullopt, controller_address_};
    {
      auto holder = tag_holder_->lock();
      if (!holder.poisoned()) taken.tag = *holder;
    }
    snapshot = std::move(taken);
  }

  // The DNS capture stays: the new core's capture is written over it.
  RETURN_IF_ERROR(stop_core_process());

  // If the rename fails, the pending file is removed and the old configuration restored. The error
  // names both failures only when the rollback also fails.
  if (::rename(pending.c_str(), live.c_str()) != 0) {
    base::Error e = base::last_system_error();
    ::unlink(pending.c_str());
    base::Status restored = restore_previous(live, snapshot);
    if (restored.ok()) return e;
    return base::Error("configuration replace failed (" + e.message() + "); rollback failed (" +
                       restored.error().message() + ")");
  }

  log_startup_phase("core-spawn", reason, t0);
  // Set before start_core so the new core's controller is recorded. restore_previous puts the
  // snapshot's address back.
  controller_address_ = controller.to_string();
  if (base::Status started = start_core(live); !started.ok()) {
    base::Status restored = restore_previous(live, snapshot);
    if (restored.ok()) return std::move(started).error();
    return base::Error("sing-box replacement failed (" + started.error().message() +
                       "); rollback also failed (" + restored.error().message() + ")");
  }

  // Recorded only once the core is spawned. A later readiness or capture failure goes through
  // restore_previous, which rewrites them from the snapshot.
  node_id_ = bootstrap.node.id;
  grant_expires_at_ = claims.exp;
  policy_digest_ = bootstrap.policy_sha256;
  fingerprint_ = fingerprint;
  {
    auto holder = tag_holder_->lock();
    if (!holder.poisoned()) *holder = bootstrap.managed_outbound_tag;
  }

  log_startup_phase("core-readiness", reason, t0);
  // Network settings are installed from the rendered text only after the core reports ready and
  // active. A failure of either step falls through to the rollback below.
  base::Result<EngineStatus> result = wait_until_ready(kReplacementReadySeconds);
  if (result.ok() && result->active) {
    log_startup_phase("network-capture", reason, t0);
    if (base::Status captured = install_network_settings(text); !captured.ok()) {
      result = std::move(captured).error();
    }
  }
  if (result.ok() && result->active) {
    logger_.event("engine", "sing-box process running node=" + bootstrap.node.id +
                                " elapsed_ms=" + std::to_string(elapsed_ms(t0)));
    return result;
  }

  // An ok but inactive status means the core exited. An error means the status itself could not be
  // read.
  const std::string failure = result.ok()
                                  ? std::string("sing-box exited during startup")
                                  : "sing-box startup status failed: " + result.error().message();
  base::Status restored = restore_previous(live, snapshot);
  if (restored.ok()) return base::Error(failure);
  return base::Error(failure + "; rollback also failed (" + restored.error().message() + ")");
}

base::Status Engine::restore_previous(const std::string& live,
                                      const std::optional<RollbackSnapshot>& snapshot) {
  // The DNS lease is released only when the proxy is not wanted; while it is wanted the capture is
  // kept.
  if (!desired_enabled_) release_dns_lease();
  RETURN_IF_ERROR(stop_core_process());
  clear_running_configuration();
  ::unlink(live.c_str());
  // With no snapshot, no core ran before, so success leaves nothing running and the live file
  // removed.
  if (!snapshot) return {};

  // The live file was unlinked above, so the exclusive create succeeds unless something recreated
  // it in between.
  RETURN_IF_ERROR(write_new_private_file(live, snapshot->configuration));
  controller_address_ = snapshot->controller;
  RETURN_IF_ERROR(start_core(live));
  node_id_ = snapshot->node_id;
  grant_expires_at_ = snapshot->grant_expires_at;
  policy_digest_ = snapshot->policy_digest;
  fingerprint_ = snapshot->fingerprint;
  {
    auto holder = tag_holder_->lock();
    if (!holder.poisoned()) *holder = snapshot->tag;
  }

  std::optional<base::Error> e;
  base::Result<EngineStatus> ready = wait_until_ready(kRollbackReadySeconds);
  if (!ready.ok()) {
    e = ready.error();
  } else if (!ready->active) {
    e = base::Error("sing-box rollback failed after replacement startup error");
  } else if (base::Status captured = install_network_settings(snapshot->configuration);
             !captured.ok()) {
    e = captured.error();
  }
  // On success the old session is fully back. Otherwise the restored core is stopped again, and
  // the first failure is returned, with the cleanup error joined to it if stopping fails too.
  if (!e) return {};
  if (!desired_enabled_) release_dns_lease();
  base::Result<EngineStatus> cleaned = stop_core_process();
  if (!cleaned.ok()) {
    return base::Error(e->message() + "; rollback cleanup failed (" + cleaned.error().message() +
                       ")");
  }
  return *e;
}

base::Result<EngineStatus> Engine::start_with_validation(const base::json::Value& envelope,
                                                         std::string_view reason, bool check) {
  ASSIGN_OR_RETURN(trust::Bootstrap bootstrap, verifier_.verify_with_expiry(envelope, true));
  // Refused before the core is touched when it could not be cached.
  ASSIGN_OR_RETURN(const base::json::Value cached, trust::cacheable_envelope(envelope));
  // The instance before the replacement. If it has changed by the time saving fails, a new core
  // was started here and must be taken down.
  const std::uint64_t instance = core_instance_;
  ASSIGN_OR_RETURN(EngineStatus started, replace_verified(bootstrap, reason, check, false));
  if (base::Status saved = host::persist_private_json(
          base::join_path(config_.state_directory, "signed-bootstrap.json"), cached);
      !saved.ok()) {
    // A session that could not be saved does not stay: the client is told
    // its start failed, and the next start at launch would bring back what
    // is cached. While the proxy is wanted the capture stays and the monitor
    // starts the cached session again; otherwise everything goes.
    if (core_instance_ != instance) (void)(desired_enabled_ ? stop_core_process() : stop_process());
    return std::move(saved).error();
  }
  const std::string pending = base::join_path(config_.state_directory, "pending-bootstrap.json");
  // Once the signed file holds this session, a staged pending bootstrap is dropped so the next
  // cached start does not prefer it. Only a regular file is removed.
  if (is_regular_following_links(pending) && ::unlink(pending.c_str()) != 0) {
    return base::last_system_error();
  }
  // Marked as wanted only after the session is saved and any pending file is removed.
  RETURN_IF_ERROR(set_desired_enabled(true));
  return started;
}

// Verifies the envelope and renders it, then discards the text: rendering here only proves the
// bootstrap can be rendered. It uses the configured address, since no controller is chosen, and
// saves the envelope as pending without touching the running core.
base::Result<EngineStatus> Engine::stage(const base::json::Value& envelope) {
  ASSIGN_OR_RETURN(trust::Bootstrap bootstrap, verifier_.verify_with_expiry(envelope, true));
  ASSIGN_OR_RETURN(const base::json::Value cached, trust::cacheable_envelope(envelope));
  const std::string cache = base::join_path(config_.state_directory, "sing-box-cache.db");
  RETURN_IF_ERROR(policy::render_sing_box(bootstrap, cache, config_.metrics_listen_address,
                                          controller_secret_));
  RETURN_IF_ERROR(host::persist_private_json(
      base::join_path(config_.state_directory, "pending-bootstrap.json"), cached));
  event("engine", "configuration cached for next start node=" + bootstrap.node.id +
                              " policy=" + bootstrap.policy_sha256);
  return status();
}

base::Result<EngineStatus> Engine::start_cached(std::string_view reason,
                                                std::optional<std::uint64_t> now) {
  // An active core is left as it is. Otherwise the proxy is marked as wanted before either cached
  // file is tried.
  ASSIGN_OR_RETURN(EngineStatus current, status());
  if (current.active) return status();
  RETURN_IF_ERROR(set_desired_enabled(true));

  const std::string pending = base::join_path(config_.state_directory, "pending-bootstrap.json");
  const std::string signed_file = base::join_path(config_.state_directory, "signed-bootstrap.json");
  if (is_regular_following_links(pending)) {
    base::Result<EngineStatus> started = start_cached_file(pending, reason, now);
    if (started.ok()) {
      // On success the pending file is read again, reduced to its cacheable form and written as
      // the signed file, then removed. If any step fails, its error is returned and the pending
      // file stays.
      ASSIGN_OR_RETURN(base::json::Value promoted, read_json_file(pending));
      ASSIGN_OR_RETURN(promoted, trust::cacheable_envelope(promoted));
      RETURN_IF_ERROR(host::persist_private_json(signed_file, promoted));
      if (::unlink(pending.c_str()) != 0) return base::last_system_error();
      return started;
    }
    event("engine", "pending configuration could not start; keeping last successful cache: " +
                        started.error().message());
    // The failed pending start is stopped before the last successful cache is tried.
    RETURN_IF_ERROR(stop_core_process());
  }

  base::Result<EngineStatus> started = start_cached_file(signed_file, reason, now);
  // recovering_ is set only when the signed file, the last fallback, also fails to start.
  if (!started.ok()) recovering_ = true;
  return started;
}

base::Result<EngineStatus> Engine::start_cached_file(const std::string& path,
                                                     std::string_view reason,
                                                     std::optional<std::uint64_t> now) {
  const auto t = Clock::now();
  log_startup_phase("verify-cache", reason, t);
  ASSIGN_OR_RETURN(base::json::Value envelope, read_json_file(path));
  ASSIGN_OR_RETURN(trust::Bootstrap bootstrap, verifier_.verify_with_expiry(envelope, true, now));
  ASSIGN_OR_RETURN(trust::GrantClaims claims, trust::grant_claims(bootstrap.grant));
  // Uses the caller's Unix time when given, otherwise the current one.
  const std::uint64_t clock = now ? *now : host::unix_time();
  // A saturating addition. With clock 1000 the limit is 1030, so exp 1030 is refused and 1031
  // accepted. A clock within 30 of the maximum gives a limit of the maximum, which refuses every
  // grant.
  const std::uint64_t limit =
      clock > std::numeric_limits<std::uint64_t>::max() - kCachedExpiryMarginSeconds
          ? std::numeric_limits<std::uint64_t>::max()
          : clock + kCachedExpiryMarginSeconds;
  if (claims.exp <= limit) return base::Error("cached proxy grant is too close to expiry");
  log_startup_phase("cache-ready", reason, t);
  // No binary check here; only the pending file of a fresh start is checked.
  ASSIGN_OR_RETURN(EngineStatus started, replace_verified(bootstrap, reason, false, false));
  RETURN_IF_ERROR(set_desired_enabled(true));
  return started;
}

base::Status Engine::set_desired_enabled(bool on) {
  // The stored marker is changed first. If that fails, the in-memory flag and the DNS guard stay
  // as they were.
  if (on) {
    RETURN_IF_ERROR(host::write_desired_enabled(config_.state_directory));
  } else {
    RETURN_IF_ERROR(host::remove_desired_enabled(config_.state_directory));
  }
  desired_enabled_ = on;
  // The DNS guard is taken only when enabling; disabling does not release it here.
  if (on) hold_dns_guard();
  return {};
}

}  // namespace engine
