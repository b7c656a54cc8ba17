// The signed deployment: the service's instruction to one device to run a
// given runtime release and, optionally, a given proxy session, and when.
// Reading the record and verifying it down to its embedded release and
// bootstrap. Plain functions: nothing on disk is changed here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "host/config.h"
#include "trust/envelope.h"

namespace deployment::client_update {

// The payload of a "proxy-client-deployment" envelope, in its members'
// order. Optional members that are missing or JSON null are nullopt.
struct Deployment {
  std::uint32_t schema_version = 0;               // `schemaVersion`
  std::string deployment_id;                      // `deploymentId`
  std::string revision;                           // `revision`
  std::string device_id;                          // `deviceId`
  std::string platform;                           // `platform`
  std::uint64_t issued_at = 0;                    // `issuedAt`, Unix seconds
  std::uint64_t expires_at = 0;                   // `expiresAt`, Unix seconds
  std::uint64_t runtime_version = 0;              // `runtimeVersion`
  std::uint64_t minimum_runtime_version = 0;      // `minimumRuntimeVersion`
  base::json::Value runtime_manifest;             // `runtimeManifest`: a release envelope
  std::string activation;                         // `activation`
  std::optional<std::uint64_t> required_after;    // `requiredAfter`
  bool can_proxy = false;                         // `canProxy`
  std::optional<base::json::Value> bootstrap;     // `bootstrap`: a bootstrap envelope
  std::optional<std::string> configuration_sha256;  // `configurationSha256`
  std::optional<std::string> policy_sha256;       // `policySha256`
  std::optional<std::string> node_id;             // `nodeId`
  std::string probe_url;                          // `probeUrl`
};

// Reads the record only: exactly the eighteen members, each of its JSON
// kind (the reader's messages: unknown or repeated member, missing member,
// wrong kind); none of the field rules is applied.
base::Result<Deployment> decode(const base::json::Value& payload);
// The same, moving the release and bootstrap out of `payload` instead of
// copying them.
base::Result<Deployment> decode(base::json::Value&& payload);

// 36 characters: hexadecimal digits with "-" at 0-based positions 8, 13,
// 18 and 23, nothing else.
bool valid_device_id(std::string_view text);

// Verifies a signed deployment with the configured signing key and the
// given release key, down to its embedded release and bootstrap, against
// the current time. Only a deployment that passed every check is returned.
base::Result<Deployment> verify_with_release_key(const host::Config& config,
                                                 const base::json::Value& signed_deployment,
                                                 const base::Ed25519PublicKey& release_key);
// The same against `now` (Unix seconds).
base::Result<Deployment> verify_with_release_key(const host::Config& config,
                                                 const base::json::Value& signed_deployment,
                                                 const base::Ed25519PublicKey& release_key,
                                                 std::uint64_t now);

// The same, also giving back the value of the embedded bootstrap envelope
// as verified on the way (nullopt without a bootstrap or on any failure),
// so a caller that goes on to read the bootstrap record need not check its
// signature again.
base::Result<Deployment> verify_with_release_key(
    const host::Config& config, const base::json::Value& signed_deployment,
    const base::Ed25519PublicKey& release_key, std::uint64_t now,
    std::optional<trust::VerifiedBootstrapValue>& verified_bootstrap);

// verify_with_release_key with the built-in release key.
base::Result<Deployment> verify(const host::Config& config, const base::json::Value& signed_deployment);
// The same, handing over the verified bootstrap value as above.
base::Result<Deployment> verify(const host::Config& config, const base::json::Value& signed_deployment,
                                std::optional<trust::VerifiedBootstrapValue>& verified_bootstrap);

}  // namespace deployment::client_update
