// The wanted deployment and its progress record.
#include "deployment/desired.h"

namespace deployment::client_update {

base::Result<std::optional<WantedDeployment>> desired(const host::Config&) {
  return std::optional<WantedDeployment>();
}

base::Status record(const host::Config&, const Deployment&, std::string_view, std::optional<std::string_view>) {
  return base::Error("signed deployments are not supported by this build");
}

bool completed(const host::Config&, const Deployment&) { return false; }

}  // namespace deployment::client_update
