// Deployment status and pending deployment work.
#include "deployment/client_update.h"

namespace deployment::client_update {

base::json::Value status(const helperd::Config&) {
  base::json::Object object;
  object["phase"] = "pending";
  return object;
}

void project_connection_state(base::json::Value&, bool, bool, const std::optional<std::string>&,
                              const std::optional<std::string>&) {}

base::Status apply_ready(engine::Engine&, bool) { return base::ok_status(); }

}  // namespace deployment::client_update
