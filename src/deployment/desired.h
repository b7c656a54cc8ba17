// The deployment this device should run, as runtime staging and activation
// ask for it before they choose between a deployment and the newest release.
#pragma once

#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "host/config.h"

namespace deployment::client_update {

// A deployment that should run: its signed document as received.
struct WantedDeployment {
  base::json::Value document;
};

// The wanted deployment, nullopt for none, or an error. This build reads no
// signed deployments yet, so none is ever wanted and runtime staging takes
// the path of the newest published release.
base::Result<std::optional<WantedDeployment>> desired(const host::Config& config);

}  // namespace deployment::client_update
