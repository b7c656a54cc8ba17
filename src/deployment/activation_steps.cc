// The deployment steps of a runtime activation and the receipt after its
// commit.
#include "deployment/activation_steps.h"

#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "host/storage.h"
#include "release/manifest.h"
#include "trust/envelope.h"

namespace deployment::client_update {
namespace {

// Read and parse errors are both returned as they are.
base::Result<base::json::Value> read_json(const std::string& path) {
  ASSIGN_OR_RETURN(const std::string text, base::read_file(path));
  return base::json::parse(text);
}

// The marker's content is "1", written privately; committed writes it when the applied deployment
// no longer equals the wanted one.
base::Status write_check_marker(const host::Config& config) {
  return base::write_private_text(base::join_path(release::runtime_update::directory(config), "check"), "1");
}

// The wanted deployment, where a desired() error counts as none: a wanted
// deployment that no longer verifies (it expired) has no progress to record
// and must not turn a rollback or a refusal into a supervisor failure.
std::optional<WantedDeployment> wanted_or_none(const host::Config& config) {
  // Any error from desired, not only an expired deployment, is treated as no wanted deployment.
  base::Result<std::optional<WantedDeployment>> wanted = desired(config);
  if (!wanted.ok()) return std::nullopt;
  return std::move(*wanted);
}

}  // namespace

// Three checks in order. The staged document must verify against `release_key`. Its runtime
// version and manifest must equal the pending release.json. It must still equal the wanted
// deployment.json in the runtime update directory, which catches a newer deployment arriving
// between staging and activation.
base::Result<WantedDeployment> check_staged_deployment(const host::Config& config,
                                                       const std::string& pending_directory,
                                                       std::uint64_t release_version,
                                                       const base::Ed25519PublicKey& release_key) {
  WantedDeployment staged;
  ASSIGN_OR_RETURN(staged.document, read_json(base::join_path(pending_directory, "deployment.json")));
  ASSIGN_OR_RETURN(staged.deployment, verify_with_release_key(config, staged.document, release_key));
  ASSIGN_OR_RETURN(const base::json::Value release,
                   read_json(base::join_path(pending_directory, "release.json")));
  if (staged.deployment.runtime_version != release_version ||
      !base::json::equal(staged.deployment.runtime_manifest, release)) {
    return base::Error("deployment and pending runtime release do not match");
  }
  ASSIGN_OR_RETURN(const base::json::Value wanted,
                   read_json(base::join_path(release::runtime_update::directory(config), "deployment.json")));
  if (!base::json::equal(wanted, staged.document)) {
    return base::Error("deployment changed before activation");
  }
  return staged;
}

base::Status begin_applying(const host::Config& config, const WantedDeployment& staged,
                            const std::function<void(ApplyingStep)>& passed) {
  // An empty callback is allowed, and then steps are simply not reported.
  const auto step = [&](ApplyingStep done) {
    if (passed) passed(done);
  };
  // Steps are reported only after each write succeeds, so `passed` sees exactly the steps
  // completed before any failure. The bootstrap envelope comes first, then the document, then the
  // "applying" record.
  if (staged.deployment.bootstrap) {
    ASSIGN_OR_RETURN(const base::json::Value cached,
                     trust::cacheable_envelope(*staged.deployment.bootstrap));
    RETURN_IF_ERROR(host::persist_private_json(
        base::join_path(config.state_directory, "pending-bootstrap.json"), cached));
    step(ApplyingStep::kBootstrapWritten);
  }
  RETURN_IF_ERROR(host::persist_private_json(
      base::join_path(config.state_directory, "activating-deployment.json"), staged.document));
  step(ApplyingStep::kDocumentWritten);
  RETURN_IF_ERROR(record(config, staged.deployment, "applying"));
  step(ApplyingStep::kApplyingRecorded);
  return base::ok_status();
}

// Without a wanted deployment there is nothing to mark rolled back, and success is returned.
base::Status record_rolled_back(const host::Config& config, std::string_view reason) {
  const std::optional<WantedDeployment> wanted = wanted_or_none(config);
  if (!wanted) return base::ok_status();
  return record(config, wanted->deployment, "rolledBack", reason);
}

base::Status record_pending(const host::Config& config) {
  const std::optional<WantedDeployment> wanted = wanted_or_none(config);
  if (!wanted) return base::ok_status();
  return record(config, wanted->deployment, "pending");
}

// Without an applied file there is nothing to report. An applied file that fails verification is
// an error. One differing from the wanted deployment only leaves the check marker. A match is
// recorded "current" when the proxy is enabled on disk, otherwise "ready".
base::Status committed(const host::Config& config) {
  const std::string applied_path = base::join_path(config.state_directory, "applied-deployment.json");
  // Any lstat failure, not only a missing file, counts as no applied deployment.
  if (!base::lstat_path(applied_path).ok()) return base::ok_status();
  ASSIGN_OR_RETURN(const base::json::Value applied, read_json(applied_path));
  RETURN_IF_ERROR(verify(config, applied));
  ASSIGN_OR_RETURN(const std::optional<WantedDeployment> wanted, desired(config));
  if (!wanted) return base::ok_status();
  if (!base::json::equal(wanted->document, applied)) return write_check_marker(config);
  ASSIGN_OR_RETURN(const bool enabled, host::desired_enabled_from_disk(config.state_directory));
  return record(config, wanted->deployment, enabled ? "current" : "ready");
}

}  // namespace deployment::client_update
