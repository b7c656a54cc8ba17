// The offline proof a candidate helper gives before its runtime is
// installed: the deployment verified with the candidate's own code, the
// candidate core checked, and, for a deployment carrying a proxy session,
// that session rendered, accepted by the candidate core and used for one
// real HTTPS request through the managed node by a throw-away core. All of
// it happens in a private scratch directory that is removed on every exit;
// nothing of a running helper is touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "host/config.h"

namespace deployment::client_update {

// A scratch helper configuration bound to its own directory W
// ("tavrel-deployment-{64 hex digits}" in the system's temporary directory,
// mode 0700), which it removes when dropped. W holds the socket path, the
// state and runtime directories and the log file; the core and signing key
// are the ones under test.
class ConfigForVerification {
 public:
  // Creates W (exclusively, so an existing entry of that name is an error).
  // Errors: the random source's, the creation's and private_dir's.
  static base::Result<ConfigForVerification> create(const std::string& signing_key_file,
                                                    const std::string& sing_box);
  ~ConfigForVerification() { remove(); }
  ConfigForVerification(ConfigForVerification&& other) noexcept;
  ConfigForVerification& operator=(ConfigForVerification&&) = delete;
  ConfigForVerification(const ConfigForVerification&) = delete;
  ConfigForVerification& operator=(const ConfigForVerification&) = delete;

  const host::Config& config() const { return config_; }
  // W.
  const std::string& directory() const { return config_.state_directory; }
  // Deletes W recursively, ignoring errors. Idempotent.
  void remove();

 private:
  explicit ConfigForVerification(host::Config config) : config_(std::move(config)) {}
  host::Config config_;
  bool owned_ = true;
};

inline constexpr std::string_view kProbeInboundTag = "tavrel-update-probe";

// The probe core's configuration made from a rendered one: a single mixed
// inbound on 127.0.0.1:`port`, every connection routed to
// `managed_outbound_tag`, DNS without rules and with a direct-by-address
// server as its final choice, and no cache file or controller. A `route`
// that is not an object is replaced by a fresh one. Pure.
// Errors: "probe configuration is not a JSON object".
base::Result<base::json::Value> probe_configuration(base::json::Value rendered,
                                                    std::uint16_t port,
                                                    std::string_view managed_outbound_tag);

// Where the time of a preflight went (zero for stages that did not run).
struct PreflightTimings {
  std::chrono::nanoseconds version_check{0};        // the candidate core's `version`
  std::chrono::nanoseconds verification{0};         // deployment, then its bootstrap
  std::chrono::nanoseconds rendering{0};            // render and write candidate.json
  std::chrono::nanoseconds configuration_check{0};  // the candidate core's `check`
  std::chrono::nanoseconds probe_setup{0};          // free port, probe.json
  std::chrono::nanoseconds core_start{0};           // starting the probe core process
  std::chrono::nanoseconds core_readiness{0};       // until the mixed inbound accepts
  std::chrono::nanoseconds curl{0};                 // the HTTPS request through it
  std::chrono::nanoseconds core_stop{0};            // stopping the probe core
  std::chrono::nanoseconds scratch{0};              // creating and removing W
};

// The probe's failure for curl's raw wait status and error output:
// "candidate managed-node handshake or HTTPS probe failed: {exit}; {stderr}"
// with the exit as "exit status: N" or "signal: N (NAME)" and the error
// output decoded leniently as UTF-8, cut to 1024 characters and trimmed.
base::Error probe_failure(int wait_status, std::string_view curl_errors);

// The probe's result from curl's run: success when it exited 0 and its
// standard output (the written-out %{http_code}) starts with 2 or 3, else
// probe_failure of its wait status and error output.
base::Status curl_probe_outcome(int wait_status, std::string_view http_code,
                                std::string_view curl_errors);

// Starts `sing_box` on a probe configuration of `rendered` in `scratch` and
// makes one HTTPS HEAD request for `probe_url` through it with the system's
// curl, ignoring any proxy of the environment. Success when curl exits 0
// with a 2xx or 3xx status. The probe core is stopped before this returns.
// Errors, exactly: the file, parse and start errors; "candidate probe core
// exited"; "candidate probe core readiness timed out" (5 s);
// probe_failure.
// `timings` (optional) receives the probe's stages.
base::Status probe_candidate(const std::string& sing_box, std::string_view rendered,
                             std::string_view managed_outbound_tag, const std::string& probe_url,
                             const std::string& scratch, PreflightTimings* timings = nullptr);

// The candidate's proof for the signed deployment in `deployment_file`:
// core version, verification (with the signing key in `signing_key_file`
// and the built-in release key), "candidate runtime below required floor"
// when this build's runtime version is below the deployment's, then the
// upgrade check of `state_directory` (no proxy session) or the session's
// verification, rendering, core check and probe. The first failure is
// returned; the scratch directory is gone on every exit.
base::Status preflight(const std::string& signing_key_file, const std::string& sing_box,
                       const std::string& deployment_file, const std::string& state_directory,
                       PreflightTimings* timings = nullptr);

}  // namespace deployment::client_update
