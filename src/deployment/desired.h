// The deployment this device should run and its progress record, as the
// helper, runtime staging and activation ask for them.
//
// Files, in the runtime-update directory unless noted:
//   deployment.json            the wanted deployment (signed document as received)
//   deployment-status.json     its progress record (record() below)
//   configuration-ready.json   the wanted deployment, its runtime installed, awaiting application
//   pending/deployment.json    the deployment whose runtime is staged
//   activating-deployment.json (state directory) deployment whose runtime is being activated
//   applied-deployment.json    (state directory) the deployment last applied
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "deployment/deployment.h"
#include "host/config.h"

namespace deployment::client_update {

// A deployment that should run: the verified record and its signed document
// as received.
struct WantedDeployment {
  Deployment deployment;
  base::json::Value document;
};

// The wanted deployment: nullopt when runtime-update/deployment.json does
// not exist; otherwise the file read, parsed and verified (verify()), any
// error returned.
base::Result<std::optional<WantedDeployment>> desired(const host::Config& config);

// Writes deployment-status.json: {activation, deploymentId, error (reason
// or null), expiresAt, phase, revision, targetRuntimeVersion, updatedAt}
// with keys in that (sorted) order.
base::Status record(const host::Config& config, const Deployment& deployment, std::string_view phase,
                    std::optional<std::string_view> reason = std::nullopt);

// True exactly when the status object names `deployment` as applied, its
// phase is "current" or "ready", and its `expiresAt` lies more than 300 s
// ahead.
bool completed(const host::Config& config, const Deployment& deployment);
// The same against `now` (Unix seconds).
bool completed(const host::Config& config, const Deployment& deployment, std::uint64_t now);

}  // namespace deployment::client_update
