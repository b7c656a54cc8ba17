// Signed deployments for tests.
#include "support/deployment_fixture.h"

#include "deployment/deployment.h"
#include "host/storage.h"

namespace test {
namespace {

// Fixed device id written into every deployment payload built here.
constexpr char kDeviceId[] = "6f1c2a9e-7b5d-4e8f-9a0b-1c2d3e4f5a6b";

// Builds the unsigned deployment record for `spec`. It is issued at the current host time, and
// runtimeVersion and minimumRuntimeVersion are both `spec.runtime_version`. The four
// bootstrap-related fields are either all filled or all null, chosen by `spec.with_bootstrap`.
base::json::Object payload(const SigningKit& signer, const DeploymentSpec& spec) {
  const std::uint64_t now = host::unix_time();
  base::json::Object deployment;
  deployment["schemaVersion"] = 1;
  deployment["deploymentId"] = spec.id;
  deployment["revision"] = spec.revision;
  deployment["deviceId"] = kDeviceId;
  deployment["platform"] = "linux-x86_64";
  deployment["issuedAt"] = now;
  // Valid for 3000 s from issue: issued at 1000 gives expiresAt 4000.
  deployment["expiresAt"] = now + 3000;
  deployment["runtimeVersion"] = spec.runtime_version;
  deployment["minimumRuntimeVersion"] = spec.runtime_version;
  auto release = base::json::parse(spec.release_envelope);
  // A release_envelope that does not parse does not fail here; runtimeManifest then becomes a
  // default JSON value.
  deployment["runtimeManifest"] = release.ok() ? std::move(release).value() : base::json::Value();
  deployment["activation"] = spec.activation;
  deployment["requiredAfter"] = nullptr;
  deployment["canProxy"] = spec.can_proxy;
  deployment["probeUrl"] = spec.probe_url;
  if (spec.with_bootstrap) {
    deployment["bootstrap"] = signer.bootstrap_envelope();
    deployment["configurationSha256"] = std::string(64, 'c');
    deployment["policySha256"] = digest_of(default_policy());
    deployment["nodeId"] = "hk-01";
  } else {
    deployment["bootstrap"] = nullptr;
    deployment["configurationSha256"] = nullptr;
    deployment["policySha256"] = nullptr;
    deployment["nodeId"] = nullptr;
  }
  return deployment;
}

}  // namespace

base::json::Value signed_deployment(const SigningKit& signer, const DeploymentSpec& spec) {
  EnvelopeRecipe recipe;
  recipe.kind = "proxy-client-deployment";
  recipe.value = base::json::Value(payload(signer, spec));
  return signer.envelope(recipe);
}

bool signed_deployments_supported() {
  // A kit of its own, used only to build a payload; nothing is signed or verified.
  const SigningKit kit(std::string(32, '\x11'));
  DeploymentSpec spec;
  // Empty payload and signature strings still parse as JSON, so runtimeManifest is an object
  // rather than a default value.
  spec.release_envelope = R"({"payload":"","signature":""})";
  // Decodes the bare payload, not a signed envelope. Only whether the record reader accepts this
  // record shape is tested.
  return deployment::client_update::decode(base::json::Value(payload(kit, spec))).ok();
}

}  // namespace test
