// The runtime-update status that every request answer carries.
#pragma once

#include <optional>

#include "base/json.h"
#include "daemon/config.h"

namespace runtime::runtime_update {

// The status document of the runtime-update directory, or nullopt when there
// is none (the answer's `runtimeUpdate` is then null). This build keeps no
// runtime-update state yet, so it is always nullopt.
std::optional<base::json::Value> status(const helperd::Config& config);

}  // namespace runtime::runtime_update
