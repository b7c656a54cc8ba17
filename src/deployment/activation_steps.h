// The deployment's share of a runtime activation, as the supervisor-side
// transaction calls it: checking a release that a deployment carries,
// marking the deployment applying, rolled back or committed. This build
// stages no signed deployments, so nothing writes pending/deployment.json
// and no deployment is ever desired: these are the no-deployment paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/config.h"

namespace deployment::client_update {

// Activation step 7, for a pending/deployment.json that is a regular file:
// checks the deployment against the pending release and the desired
// deployment, returning the deployment's id. This build stages no
// deployments, so such a file is refused with "signed deployments are not
// supported by this build".
base::Result<std::string> check_staged_deployment(const host::Config& config,
                                                  const std::string& pending_directory);

// Activation step 10 for a release carried by a deployment: writes its
// bootstrap and document to the state directory and records the phase
// "applying".
base::Status begin_applying(const host::Config& config, const std::string& pending_directory);

// Records the phase "rolledBack" with `reason` when a deployment is desired;
// nothing to do (success) when none is.
base::Status record_rolled_back(const host::Config& config, std::string_view reason);

// Records the phase "pending" again when a deployment is desired (a trial the
// user interrupted is retried); nothing to do when none is.
base::Status record_pending(const host::Config& config);

// Refreshes the deployment receipt after a commit; success when no
// deployment is desired.
base::Status committed(const host::Config& config);

}  // namespace deployment::client_update
