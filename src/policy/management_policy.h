// Keeps the service's management hosts reachable whatever the policy routes.
#pragma once

#include "base/error.h"
#include "base/json.h"

namespace policy::management_policy {

// REQUIRES: `route.rules` exists and is an array (network_policy ran).
base::Status adapt(base::json::Value& document);

}  // namespace policy::management_policy
