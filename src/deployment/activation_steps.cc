// The no-deployment paths of the deployment's share of a runtime activation.
#include "deployment/activation_steps.h"

namespace deployment::client_update {

base::Result<std::string> check_staged_deployment(const host::Config&, const std::string&) {
  return base::Error("signed deployments are not supported by this build");
}

base::Status begin_applying(const host::Config&, const std::string&) { return {}; }

base::Status record_rolled_back(const host::Config&, std::string_view) { return {}; }

base::Status record_pending(const host::Config&) { return {}; }

base::Status committed(const host::Config&) { return {}; }

}  // namespace deployment::client_update
