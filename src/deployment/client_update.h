// Signed per-device deployments: their status in answers, and the pending
// deployment work that runs before a start.
// Folder deployment/: may use base/ up to engine/ and the release modules of runtime/ (manifest,
// download, runtime_process); only its application steps may use runtime staging and activation.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "host/config.h"

namespace engine {
class Engine;
}

namespace deployment::client_update {

// The deployment status object of status answers: deployment-status.json
// in the runtime-update directory when it reads and parses as an object,
// else {"phase":"pending"}; then `coordinatorVersion` is 1 when the
// environment variable TAVREL_UPDATE_COORDINATOR_VERSION is exactly "1"
// (else 0) and `runtimeVersion` is the build's seed version; when
// "applied-deployment.json" in the state directory verifies with the
// configured signing key as a deployment, `appliedDeploymentId`,
// `configurationSha256`, `policySha256` and `nodeId` (null when absent) are
// taken from it. Never fails.
base::json::Value status(const host::Config& config);

// Adjusts the `deployment` member of a runtime-update status object to the
// live connection state, only when its `appliedDeploymentId` and
// `deploymentId` are both present, not null, and equal: phase "current"
// while the core is not active becomes "ready"; phase "ready" while active,
// not recovering, with `nodeId` and `policySha256` matching the live values
// becomes "current". A member that is missing or null counts as absent, and
// absent matches only an absent live value. Anything else is left alone.
void project_connection_state(base::json::Value& runtime_status, bool active, bool recovering,
                              const std::optional<std::string>& node_id,
                              const std::optional<std::string>& policy_digest);

// Applies a prepared deployment before a start (Engine lock held). `flag`
// as the request path passes it.
base::Status apply_ready(engine::Engine& engine, bool flag);

}  // namespace deployment::client_update
