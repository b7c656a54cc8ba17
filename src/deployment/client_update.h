// Signed per-device deployments: their status in answers, and the pending
// deployment work that runs before a start.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "daemon/config.h"

namespace engine {
class Engine;
}

namespace deployment::client_update {

// The deployment status object of status answers. Never fails.
base::json::Value status(const helperd::Config& config);

// Adjusts the `deployment` member of a runtime-update status object to the
// live connection state.
void project_connection_state(base::json::Value& runtime_status, bool active, bool recovering,
                              const std::optional<std::string>& node_id,
                              const std::optional<std::string>& policy_digest);

// Applies a prepared deployment before a start (Engine lock held). `flag`
// as the request path passes it.
base::Status apply_ready(engine::Engine& engine, bool flag);

}  // namespace deployment::client_update
