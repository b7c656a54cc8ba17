// Reading and verifying signed deployments.
#include "deployment/deployment.h"

namespace deployment::client_update {

base::Result<Deployment> decode(const base::json::Value&) {
  return base::Error("signed deployments are not supported by this build");
}

bool valid_device_id(std::string_view) { return false; }

base::Result<Deployment> verify_with_release_key(const host::Config&, const base::json::Value&,
                                                 const base::Ed25519PublicKey&) {
  return base::Error("signed deployments are not supported by this build");
}

base::Result<Deployment> verify(const host::Config&, const base::json::Value&) {
  return base::Error("signed deployments are not supported by this build");
}

}  // namespace deployment::client_update
