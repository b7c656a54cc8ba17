// Signed per-device deployments in the helper: their status in answers,
// staging a new one, applying one whose runtime is installed, and
// confirming one whose runtime was just activated.
// Folder deployment/: may use base/ up to engine/ (release/ among them); runtime staging and
// activation sit above it and call into it, never the other way.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "deployment/deployment.h"
#include "engine/engine.h"
#include "host/config.h"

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

// The environment variable through which the supervisor tells its helper
// that it coordinates deployments ("1").
inline constexpr char kCoordinatorVariable[] = "TAVREL_UPDATE_COORDINATOR_VERSION";

// Everything below runs with the Engine mutex held by the caller. Files are
// those of desired.h.

// The "stageDeployment" request: makes a signed deployment the wanted one.
// Refused with "client update coordinator requires a full client upgrade"
// unless kCoordinatorVariable is exactly "1"; then verified with the built-in
// release key (errors returned). The document kept is the envelope's four
// signed members (trust::cacheable_envelope; over its bound "signed
// deployment is too large to store"). A deployment whose kept document
// equals the wanted one (as JSON) changes nothing. Otherwise writes it as
// deployment.json,
// records the phase "pending", asks the stage worker for a run ("check"),
// and, when the deployment may not proxy, stops the engine (Engine::stop)
// and deletes signed-bootstrap.json, then pending-bootstrap.json. Logs
// "deployment staged id={deploymentId} runtime={runtimeVersion}" under
// "client-update". Returns the engine status.
base::Result<engine::EngineStatus> stage(engine::Engine& engine,
                                         const base::json::Value& signed_deployment);

// Applies the wanted deployment whose runtime is already installed, from
// configuration-ready.json. Nothing to do (success) while a runtime
// activation is in progress (transaction.json), without the marker, without
// a wanted deployment, or before the installed runtime reaches the
// deployment's; a marker for another deployment than the wanted one is
// deleted. Marker reading and verification, `desired` and deletion errors
// are returned. The engine monitor passes defer_start false, the request
// socket true before a start.
base::Status apply_ready(engine::Engine& engine, bool defer_start);

// The second half of apply_ready for the verified marker at `marker_path`
// (document and record). A deployment that may proxy but brings no session
// waits (phase "deferred", "compatible-target-session-unavailable") while
// the proxy runs or is wanted; a "next-start" deployment waits while the
// core runs. Otherwise records "applying"; its bootstrap is staged for the
// next start when the core is stopped and the start deferred or not wanted,
// else started now (reason "deployment-update"), and a failed start records
// "rolledBack" with "configuration-activation-failed", drops the marker and
// returns the start's error. Then applied-deployment.json is written, the
// phase recorded "current" (core runs) or "ready", and the marker deleted.
base::Status apply_verified(engine::Engine& engine, const std::string& marker_path,
                            const base::json::Value& document, const Deployment& deployment,
                            bool defer_start);

// Confirms a deployment whose runtime the supervisor just activated
// (activating-deployment.json in the state directory). While the proxy is
// wanted it waits (success) until the core runs the deployment's session:
// live policy digest and node id equal to the deployment's, absent equal to
// absent. Then writes applied-deployment.json, records "validating" while
// transaction.json exists, else "current" (core runs) or "ready", and
// deletes activating-deployment.json. Errors are returned.
base::Status runtime_started(engine::Engine& engine);

// The deployment's own condition for a healthy runtime trial: true without
// activating-deployment.json (or when it cannot be examined), or when the
// proxy is not wanted, or when the core runs that deployment's session (as
// in runtime_started). A file that does not read, parse or verify, a status
// error, or a wanted proxy whose core does not run give false.
bool trial_ready(engine::Engine& engine);

}  // namespace deployment::client_update
