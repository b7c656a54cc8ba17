// The deployment's share of a runtime activation, as the supervisor-side
// transaction calls it: checking a release that a deployment carries,
// marking the deployment applying, rolled back, pending again or committed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "deployment/desired.h"
#include "host/config.h"

namespace deployment::client_update {

// Activation step 7, for a pending/deployment.json that is a regular file:
// the staged deployment parsed and verified with `release_key`; it must
// carry the staged release (its `runtimeVersion` equals `release_version`
// and its `runtimeManifest` equals pending/release.json as JSON, else
// "deployment and pending runtime release do not match") and still be the
// wanted one (runtime-update/deployment.json equal to it as JSON, else
// "deployment changed before activation"). Read, parse and verification
// errors are returned as they come.
base::Result<WantedDeployment> check_staged_deployment(const host::Config& config,
                                                       const std::string& pending_directory,
                                                       std::uint64_t release_version,
                                                       const base::Ed25519PublicKey& release_key);

// The durable writes of begin_applying, in their order, reported to the
// caller after each one (the transaction's crash tests stop there).
enum class ApplyingStep { kBootstrapWritten, kDocumentWritten, kApplyingRecorded };

// Activation step 10 for a release carried by `staged`: its bootstrap (when
// it carries one) becomes "pending-bootstrap.json" and its document
// "activating-deployment.json" in the state directory (private JSON
// writer), then the phase "applying" is recorded. The first error is
// returned. Runs after the transaction record exists: rollback restores
// both state files from the backup.
base::Status begin_applying(const host::Config& config, const WantedDeployment& staged,
                            const std::function<void(ApplyingStep)>& passed = {});

// Records the phase "rolledBack" with `reason` when a deployment is desired.
// No wanted deployment, or one that no longer verifies (an expired one),
// leaves nothing to record: success. A failed write is returned.
base::Status record_rolled_back(const host::Config& config, std::string_view reason);

// Records the phase "pending" again when a deployment is desired (a trial the
// user interrupted is retried); nothing to do when none is.
base::Status record_pending(const host::Config& config);

// Refreshes the deployment receipt after a runtime commit: nothing to do
// without "applied-deployment.json" or without a wanted deployment; a wanted
// deployment other than the applied one writes "check" (staging runs
// again); the applied one is recorded "current" when the proxy is persisted
// as enabled, else "ready". Read, parse, verification and write errors are
// returned.
base::Status committed(const host::Config& config);

}  // namespace deployment::client_update
