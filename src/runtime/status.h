// The runtime-update directory's status record, and the runtime part of every
// request answer.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "host/config.h"

namespace runtime::runtime_update {

// The runtime part of a status answer: status.json when it reads and parses
// as an object, else {"state":"current"}; then `version` is set to the
// installed runtime version and `deployment` to the deployment status object.
// Never fails.
base::json::Value status(const host::Config& config);

// Writes `value` as status.json (private, atomic).
base::Status record(const host::Config& config, const base::json::Value& value);

}  // namespace runtime::runtime_update
