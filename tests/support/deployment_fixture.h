// Signed deployments for the staging, activation and supervisor tests: one
// valid deployment for this device (the device id of the kit's default
// grant) around a given runtime release, with the few knobs those tests
// turn. A deployment is signed by the kit that signs bootstraps; its
// embedded release by the release kit.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "support/signing_kit.h"

namespace test {

struct DeploymentSpec {
  // 64 hexadecimal digits.
  std::string id = std::string(64, 'd');
  std::string revision = std::string(64, 'e');
  std::uint64_t runtime_version = kCandidateRuntimeVersion;
  // The embedded runtime release envelope (compact JSON text); its version
  // must be `runtime_version`.
  std::string release_envelope = {};
  std::string activation = "automatic";
  bool can_proxy = true;
  // With a bootstrap: the kit's default bootstrap with the matching session
  // metadata (node "hk-01", the default policy's digest).
  bool with_bootstrap = false;
  std::string probe_url = "https://127.0.0.1/probe";
};

// The signed "proxy-client-deployment" envelope for `spec`, issued now and
// valid for 3000 s.
base::json::Value signed_deployment(const SigningKit& signer, const DeploymentSpec& spec);

// Whether this build reads signed deployments at all (a build whose record
// reader still refuses them cannot run the deployment tests).
bool signed_deployments_supported();

}  // namespace test
