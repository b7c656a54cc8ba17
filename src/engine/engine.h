// The Engine: the one record that owns the proxy core while the daemon runs,
// and what is known about the configuration that core runs. Every operation
// runs with the Engine mutex held by its caller; nothing here takes it.
//
// engine.cc holds the core process primitives (status with exit detection,
// start with output forwarders, readiness, stopping); replace.cc the
// configuration transaction (replace, rollback, stage, cached starts, the
// desired-enabled marker); linux_dns.cc the system DNS capture.
// Folder engine/: may use base/, host/, trust/, release/ and policy/; update work reaches it as hooks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/process.h"
#include "engine/core_listener.h"
#include "engine/linux_dns.h"
#include "engine/proxy_health.h"
#include "host/config.h"
#include "host/event_log.h"
#include "trust/bootstrap.h"
#include "trust/envelope.h"

namespace engine {

// The result of every engine action. Both optional fields are empty when
// `active` is false.
struct EngineStatus {
  bool active = false;
  std::optional<std::string> node_id;
  std::optional<std::uint64_t> grant_expires_at;  // Unix seconds

  bool operator==(const EngineStatus&) const = default;
};

// The tag of the managed proxy outbound of the running configuration; shared
// with the metrics sampler. Locked inside the Engine mutex, or alone.
using TagHolder = std::shared_ptr<base::Mutex<std::optional<std::string>>>;

// Set by the output forwarders of one core when it reports that the proxy
// rejected its credentials. A fresh flag per core start.
using SharedFlag = std::shared_ptr<std::atomic<bool>>;

// What a replacement needs to bring the previous configuration back: the
// live file's bytes and the fields that described it.
struct RollbackSnapshot {
  std::string configuration;
  std::optional<std::string> node_id;
  std::optional<std::uint64_t> grant_expires_at;
  std::optional<std::string> policy_digest;
  std::optional<std::string> fingerprint;
  std::optional<std::string> tag;
  std::string controller;  // the controller address the configuration names
};

// Identity of a running configuration: lowercase hex SHA-256 of the
// canonical text of {managedOutboundTag, node{id,host,port,serverName,
// reality}, credentialId, policySha256, grantPolicy{deviceVersion,
// proxyPolicyVersion, maxConnections, upMbps, downMbps}}. Grant expiry,
// passwords, region and the bootstrap's own dates are not part of it.
std::string configuration_fingerprint(const trust::Bootstrap& bootstrap,
                                      const trust::GrantClaims& claims);

// Starts one detached thread that reads `stream` line by line (8192-byte
// buffer; LF ends a line, a CR before it is dropped, a last line without LF
// counts) and writes each line as an event under `component`. A line holding
// "authentication failed, status code:" sets `flag` first. A line longer
// than the 4096 characters an event keeps is written as its first part
// followed by " [line longer than 4096 characters: the rest up to its line
// feed is dropped]", and its rest is read and dropped (only the
// authentication text is looked for in it), so memory stays bounded. A read
// error or a written text that is not UTF-8 writes "log stream failed:
// {error}" and ends the thread. The thread owns and closes the stream.
void forward_process_output(base::UniqueFd stream, host::RotatingLogger logger,
                            std::string component, SharedFlag flag);

// The body of that thread: reads `fd` to its end and writes each line (line
// end removed) as an event under `component`; sets `flag` on a line that
// reports rejected authentication. A stream that is not UTF-8 ends with one
// "log stream failed: ..." event.
void forward_stream(int fd, const host::RotatingLogger& logger, std::string_view component,
                    const SharedFlag& flag);

class Engine {
 public:
  using Clock = std::chrono::steady_clock;

  // A fresh Engine: no core process, every optional field empty, the
  // recovering and authentication-rejected flags false, instance number 0.
  // `core_listener` is told of every core start and end and proves the
  // controller's listener before each request; nullptr makes one of its own.
  Engine(host::Config config, trust::EnvelopeVerifier verifier,
         host::RotatingLogger logger, std::string controller_secret, TagHolder tag_holder,
         bool desired_enabled, SharedCoreListener core_listener = nullptr);
  // Releases the DNS capture and kills the core (errors ignored).
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  Engine(Engine&&) = delete;
  Engine& operator=(Engine&&) = delete;

  // ---- Core process (engine.cc) ----

  // Whether a core runs. A core found exited is reported once with the event
  // "sing-box exited status={S} node={node}"; its fields are cleared and the
  // live file deleted. With no core running, a DNS lease is released only
  // when the proxy is not wanted: a wanted proxy keeps its capture across a
  // core's exit, so the next core takes the link over with no gap.
  base::Result<EngineStatus> status();
  // Runs `{singBoxPath} run -c {path}` with forwarded output; a fresh
  // authentication flag, recovering cleared, instance number + 1.
  base::Status start_core(const std::string& path);
  // Polls the controller every 250 ms until it answers the connection query
  // for the managed tag. A listener that is not this core counts as no
  // answer; each poll's exchange ends within 2 s and never past the
  // timeout. An exited core returns its inactive status.
  base::Result<EngineStatus> wait_until_ready(std::uint64_t timeout_seconds);
  // Writes "phase={phase} reason={reason} elapsed_ms={ms}" under "startup"
  // (through event()).
  void log_startup_phase(std::string_view phase, std::string_view reason,
                         Clock::time_point start) const;
  // Takes the core process out and kills (SIGKILL) and reaps it. Touches no
  // other field; after an error the Engine holds no process either.
  base::Status shutdown_core();
  // Clears the flags, kills the core, clears the fields, deletes the live
  // file. Leaves the DNS lease alone.
  base::Result<EngineStatus> stop_core_process();
  // Releases the DNS capture and removes the DNS guard, then
  // stop_core_process. Keeps the marker.
  base::Result<EngineStatus> stop_process();
  // The daemon's end while the proxy stays wanted and a helper follows it
  // (under the supervisor): as stop_process, but the DNS guard stands for
  // the next helper to take over ("DNS guard kept for the helper that
  // follows"), so no lookup leaves by the network in between.
  base::Result<EngineStatus> stop_process_for_successor();
  // The user's stop: removes the desired-enabled marker first (its failure
  // stops here), then stop_process.
  base::Result<EngineStatus> stop();

  // ---- Configuration transaction (replace.cc) ----

  // Verifies the envelope (expiry enforced), replaces the running
  // configuration, then persists the envelope as "signed-bootstrap.json",
  // removes "pending-bootstrap.json" and sets the marker.
  base::Result<EngineStatus> start_with_validation(const base::json::Value& envelope,
                                                   std::string_view reason, bool check);
  // Verifies and renders the envelope and keeps it as "pending-bootstrap.json"
  // for the next cached start. Starts and stops nothing.
  base::Result<EngineStatus> stage(const base::json::Value& envelope);
  // Starts from the cached envelopes unless a core runs: the pending one
  // first (promoted on success), else "signed-bootstrap.json" (its failure
  // sets the recovering flag). `now`: Unix seconds, nullopt = wall clock.
  base::Result<EngineStatus> start_cached(std::string_view reason,
                                          std::optional<std::uint64_t> now = std::nullopt);
  // Starts one cached envelope file; refuses a grant that expires within 30 s
  // of `now` ("cached proxy grant is too close to expiry").
  base::Result<EngineStatus> start_cached_file(const std::string& path, std::string_view reason,
                                               std::optional<std::uint64_t> now = std::nullopt);
  // The "proxy-enabled" marker and the flag together; a changed marker is
  // durable (file and directory synced) before this returns. Turned on, it
  // also sets the DNS guard (hold_dns_guard).
  base::Status set_desired_enabled(bool on);
  // The replacement transaction; see replace.cc. `force` restarts even an
  // identical configuration.
  base::Result<EngineStatus> replace_verified(const trust::Bootstrap& bootstrap,
                                              std::string_view reason, bool check, bool force);
  // Stops what a failed replacement left and restarts `snapshot` (none: the
  // proxy stays stopped).
  base::Status restore_previous(const std::string& live,
                                const std::optional<RollbackSnapshot>& snapshot);

  // ---- System DNS capture (linux_dns.cc) ----

  // Captures system DNS for the TUN gateway of a rendered configuration.
  // A lease on the same link (name and index) is written over without a
  // revert and is kept when that fails; a lease on another link is given
  // back first.
  base::Status install_network_settings(std::string_view configuration);
  // While a core runs: proves the capture, and when it does not stand (no
  // lease, settings reverted, device recreated) captures again from the
  // live configuration. While no core runs but the proxy is wanted, a held
  // lease's gateway is captured again on the TUN device that routes it
  // ("system DNS held for the TUN while its core is down address={dns}").
  // The monitor's tick and the DNS watch call it.
  base::Status recapture_dns();

  // ---- DNS guard (dns_guard.cc) ----

  // Sets the guard's refusing rules (events: "DNS guard set: lookups the TUN
  // cannot take are refused while the proxy is wanted", or "DNS guard could
  // not be set: {error}"). Called whenever the proxy becomes wanted.
  void hold_dns_guard();
  // Removes every rule of the guard ("DNS guard removed" when one was set).
  void release_dns_guard();
  // Where lookups go now: "captured" (a core runs and its capture is held),
  // "held" (the proxy is wanted but no capture serves: a repair or a retry
  // runs, and lookups wait or fail) or "released" (the proxy is not wanted).
  std::string_view lookups_state() const;

  // ---- Data-plane probe and network recovery ----

  // Builds the probe of the running configuration (proxy_health.cc): the
  // managed tag from the tag holder ("managed outbound lock poisoned",
  // "managed outbound is missing"), the live "sing-box.json", the controller
  // address and secret, and the current core instance.
  base::Result<Probe> health_probe();
  // One recovery attempt (network_recovery.cc): nothing without a wanted,
  // running core; else a soft reset of the core's connections and the DNS
  // capture unless `restart` is set or the live grant failed, and otherwise
  // (or when the soft reset failed) a hard restart from the signed cache,
  // refused before the restart cool-down has passed. `now`: Unix seconds,
  // nullopt = wall clock.
  base::Status recover_network(bool restart, bool cooldown_passed,
                               std::optional<std::uint64_t> now = std::nullopt);

  // ---- Events of the operation now running ----

  // Written through the rate limit of the client request that holds the
  // Engine (set_request_events) until that request begins replacing a core;
  // otherwise written at once.
  void event(std::string_view component, std::string_view message) const;
  // While a client request holds the Engine, `limit` takes what its
  // operation writes before a core replacement begins, so that requests a
  // client may repeat at will (a cached start with nothing usable cached, a
  // start of the configuration already running, a stage) cost the log no
  // more than the limit's rate. A replacement is written whole: the core's
  // own start paces it, and its lines alone exceed the limit's burst.
  // nullptr when the request ends. Events with no request behind them are
  // always written whole.
  void set_request_events(host::FailureRateLimit* limit) { request_events_ = limit; }

  // ---- Fields ----

  const host::Config& config() const { return config_; }
  const trust::EnvelopeVerifier& verifier() const { return verifier_; }
  const host::RotatingLogger& logger() const { return logger_; }
  const std::string& controller_secret() const { return controller_secret_; }
  const TagHolder& tag_holder() const { return tag_holder_; }
  const SharedCoreListener& core_listener() const { return core_listener_; }
  bool desired_enabled() const { return desired_enabled_; }
  // Clears the flag in memory only, leaving the marker (runtime activation).
  void clear_desired_enabled_flag() { desired_enabled_ = false; }
  std::uint64_t core_instance() const { return core_instance_; }
  const std::optional<std::string>& node_id() const { return node_id_; }
  const std::optional<std::uint64_t>& grant_expires_at() const { return grant_expires_at_; }
  // `policySha256` of the running bootstrap, if any.
  const std::optional<std::string>& policy_digest() const { return policy_digest_; }
  const std::optional<std::string>& fingerprint() const { return fingerprint_; }
  bool recovering_flag() const { return recovering_; }
  void set_recovering(bool recovering) { recovering_ = recovering; }
  bool authentication_rejected() const { return authentication_rejected_->load(); }
  // The recovering flag or the current core's authentication-rejected flag.
  bool recovering() const;
  // The running core's pid, if a core process is held.
  std::optional<pid_t> core_pid() const;
  std::optional<linux_dns::DnsLease>& dns_lease() { return dns_lease_; }

  // "sing-box.json" in the runtime directory.
  std::string live_configuration_path() const;
  // The resolver file the DNS capture proves (/etc/resolv.conf). Tests point
  // it elsewhere.
  void set_resolv_conf(std::string path) { resolv_conf_ = std::move(path); }
  const std::string& resolv_conf() const { return resolv_conf_; }

 private:
  void clear_running_configuration();
  void empty_tag_holder();
  void release_dns_lease() { dns_lease_.reset(); }
  // Points the link that routes `dns` at it, over the held lease when that
  // is the same link.
  base::Status capture_link(const std::string& dns);
  // Lets the resolver reach `dns` through the guard while the TUN's
  // `prefix`-bit subnet routes it. A failure is logged, not returned.
  void allow_dns_gateway(const std::string& dns, unsigned prefix);
  // Logs "DNS guard could not be set: {error}" unless it was the last one.
  void guard_failed(const base::Error& error);

  host::Config config_;
  trust::EnvelopeVerifier verifier_;
  host::RotatingLogger logger_;
  std::string controller_secret_;  // 64 lowercase hex characters
  // The controller address of the live configuration, where the running
  // core listens: the configured one, unless its start found that held by
  // another process and chose a free port beside it.
  std::string controller_address_;
  bool desired_enabled_;
  bool recovering_ = false;
  // Replaced by a fresh flag at every core start; the output forwarders of a
  // core keep the flag they were given.
  SharedFlag authentication_rejected_ = std::make_shared<std::atomic<bool>>(false);
  TagHolder tag_holder_;
  SharedCoreListener core_listener_;
  std::optional<base::Child> core_;
  std::uint64_t core_instance_ = 0;  // grows by 1 at every core start
  std::optional<std::string> node_id_;
  std::optional<std::uint64_t> grant_expires_at_;
  std::optional<std::string> policy_digest_;
  std::optional<std::string> fingerprint_;
  std::optional<linux_dns::DnsLease> dns_lease_;
  bool guard_held_ = false;
  bool guard_touched_ = false;  // a rule of the guard may have been set
  std::string guard_error_;     // the last failure logged, logged once
  // The exception the guard has for the gateway (address and prefix).
  std::string guard_gateway_;
  std::string resolv_conf_ = std::string(linux_dns::kResolvConf);
  host::FailureRateLimit* request_events_ = nullptr;
};

// The Engine behind its one mutex, shared by the accept loop, the connection
// threads, the engine monitor and shutdown.
using SharedEngine = std::shared_ptr<base::Mutex<Engine>>;

}  // namespace engine
