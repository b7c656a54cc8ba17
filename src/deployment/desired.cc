// The wanted deployment: none until signed deployments are read.
#include "deployment/desired.h"

namespace deployment::client_update {

base::Result<std::optional<WantedDeployment>> desired(const host::Config&) {
  return std::optional<WantedDeployment>();
}

}  // namespace deployment::client_update
