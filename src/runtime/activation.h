// The helper's side of a runtime activation: whether a start request should
// first let the supervisor install a staged runtime, and the "healthy" marker
// that the supervisor's trial waits for.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "engine/engine.h"
#include "host/config.h"
#include "host/event_log.h"

namespace runtime::runtime_update {

// The answer that makes the helper exit so the supervisor can activate.
inline constexpr char kActivating[] = "runtime-update-activating";

// Before a "start" or "startCached" request runs (Engine lock held).
// `bootstrap` is the request's bootstrap, nullptr if none. Fails with
// "runtime-update-activating" once shutdown has begun; otherwise does
// nothing unless the helper runs under the supervisor with the core stopped
// and a release staged against the cached policy (the request's bootstrap is
// staged first, so a new policy leaves the staged release behind). A release
// staged for a deployment is activated this way only while that deployment
// verifies, is the wanted one, may proxy and carries a bootstrap. Then,
// when the staged release still verifies and the disk has room for it, the
// proxy is persisted as wanted, the core shut down, "activate" written,
// SHUTDOWN_REQUESTED set, and "runtime-update-activating" returned. Other
// errors (staging the bootstrap, reading or verifying the staged release)
// are returned; the request then starts on the installed runtime.
base::Status before_start(engine::Engine& engine, const base::json::Value* bootstrap);

// The supervisor's question while a helper runs: may a staged deployment
// runtime be activated now? Only a deployment's runtime (pending/
// deployment.json) is ever activated this way. True when, checked in this
// order: the staged runtime was checked against the cached policy there
// now (as the activation requires); the staged deployment verifies with the
// built-in release key; a deployment is wanted; the persisted desired-enabled state reads; the
// staged deployment's release verifies against the installed version; the
// disk-space rule passes; the wanted document equals the staged one; the
// activation would not leave an enabled proxy without a session (canProxy
// without bootstrap); and a "next-start" deployment waits while the proxy is
// enabled. When the disk-space rule fails, the phase "deferred" with
// "insufficient-runtime-disk-space" is recorded and the event "activation
// deferred: insufficient disk space; keeping current connection" logged
// under "runtime-update", unless the status already names that reason.
// Errors count as false. Changes nothing but the deployment status.
bool automatic_activation_ready(const host::Config& config, const host::RotatingLogger& logger);

// Under the supervisor: writes this process's id to runtime-update/healthy
// when the proxy is not wanted or its core runs, and a deployment's own
// trial conditions hold (client_update::trial_ready); else removes the file. Errors are ignored. Called
// at start-up and after every monitor check (every 3 s), so a healthy
// helper's marker is never older than the supervisor's limit.
void ready(engine::Engine& engine);

}  // namespace runtime::runtime_update
