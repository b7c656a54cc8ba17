// The test signing kit: an Ed25519 key pair of the test's own, its public
// key file in every form the verifier must accept or refuse, and builders
// for signed envelopes, proxy grants and bootstraps. Every builder starts
// from a valid default and has one knob per rule a test wants to break, so a
// test says only what differs:
//
//   test::SigningKit kit;
//   kit.write_public_key_pem(dir.file("signing.pem"));
//   base::json::Value envelope = kit.bootstrap_envelope({.node = {.id = "tokyo-2"}});
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "trust/envelope.h"

namespace test {

// Forms of the public key file.
enum class PemForm {
  kPlain,       // "-----BEGIN PUBLIC KEY-----", base64 of the SPKI, END line, "\n" ends
  kCrlf,        // kPlain with "\r\n" line ends
  kIndented,    // body split over lines, each indented and followed by blanks
  kOtherLabel,  // markers with another label ("-----BEGIN SIGNING KEY-----")
  kBare,        // the base64 body alone, no markers, no final line end
  kRawKey,      // broken: base64 of the 32 raw key bytes inside markers
  kX25519,      // broken: SPKI of an X25519 key (same length, other algorithm)
};

// Unix seconds far in the future (2100-01-01) and a fixed "now" before it.
inline constexpr std::uint64_t kFarFuture = 4102444800;
inline constexpr std::uint64_t kTestNow = 1797379200;  // 2026-12-16T00:00:00Z

// The release key of test builds: its private half is this seed, its public
// half the HELPER_RELEASE_PUBLIC_KEY of every test build variant (a test
// checks that the two agree). Product builds never carry it.
inline constexpr std::string_view kTestReleaseSeed = "brumaldoxen-test-release-key-001";
inline constexpr std::string_view kTestReleasePublicKey = HELPER_TEST_RELEASE_PUBLIC_KEY;
// The runtime version of the candidate helper variant ("candidate_helper").
inline constexpr std::uint64_t kCandidateRuntimeVersion = HELPER_TEST_CANDIDATE_VERSION;
// The device every default grant and deployment names.
inline constexpr std::string_view kTestDeviceId = "6f1c2a9e-7b5d-4e8f-9a0b-1c2d3e4f5a6b";

// The four members of an envelope as they will be sent.
struct EnvelopeParts {
  std::string format = {};
  std::string protected_header = {};
  std::string payload = {};
  std::string signature = {};  // base64url text

  // {"format":..,"payload":..,"protected":..,"signature":..}
  base::json::Value value() const;
};

// A small sing-box-like policy that renders as it is: a TUN inbound
// (auto_route), the managed hysteria2 outbound "company-proxy" with its
// placeholders, a direct outbound, route (final "company-proxy") and typed
// dns servers, one of them IP-addressed without detour ("direct-dns").
base::json::Value default_policy();

struct EnvelopeRecipe {
  std::string format = "tq-signed-v1";
  // Header document: {"alg","kid","typ"} unless `header_text` replaces it.
  std::string alg = "EdDSA";
  std::optional<std::string> kid = {};  // default: the kit's key id
  std::string typ = "TQ-SIGNED-V1";
  std::optional<std::string> header_text = {};
  // Payload document: {"kind","value"} unless `payload_text` replaces it.
  std::string kind = "proxy-client-bootstrap";
  std::optional<base::json::Value> value = base::json::Value(base::json::Object());  // nullopt: no `value`
  std::optional<std::string> payload_text = {};
  // When > 0: a filler member in the header / payload document makes the
  // encoded member exactly this many characters long. A length of 4k+1
  // (never produced by base64url) gets one "A" appended after signing.
  std::size_t protected_chars = 0;
  std::size_t payload_chars = 0;
  // "=" padding on the encoded members (protected and payload before
  // signing, so the signature covers them).
  bool pad_protected = false;
  bool pad_payload = false;
  bool pad_signature = false;
  // Signature knobs: raw signature bytes instead of a real one; one bit of
  // a real signature flipped.
  std::optional<std::string> signature_bytes = {};
  bool bad_signature = false;
  // After signing, re-encode the header / payload document with blanks
  // after ":" and "," (same JSON, other text: the signature no longer fits).
  bool respace_header = false;
  bool respace_payload = false;
};

struct GrantRecipe {
  std::optional<std::string> nid = {};  // default: the bootstrap's node id
  bool omit_nid = false;
  std::optional<std::string> did = std::string(kTestDeviceId);  // nullopt omits
  std::optional<std::uint64_t> exp = kFarFuture;                                       // nullopt omits
  base::json::Object extra = {};                  // further claims: iat, up_mbps, ...
  std::optional<std::string> claims_text = {};    // replaces the claims document
  std::optional<std::string> claims_part = {};    // replaces the encoded middle part
  int parts = 3;                             // 2: header.claims; 4 and more: extra ".x" parts
  std::string header_part = "eyJhbGciOiJFZERTQSIsInR5cCI6IkpXVCJ9";
  std::string signature_part = "c2lnbmF0dXJlLW5vdC1yZWFk";
};

struct NodeRecipe {
  std::string id = "hk-01";
  std::string host = "proxy.example.net";
  std::uint16_t port = 443;
  std::string server_name = "proxy.example.net";
  std::string region = "hk";
  std::optional<base::json::Value> reality = {};  // nullopt: absent
};

struct CredentialRecipe {
  std::optional<std::string> uuid = {};
  std::optional<std::string> username = {};
  std::optional<std::string> password = std::string("credential-password");
  std::optional<std::string> expires_at = std::string("2026-12-17T00:00:00Z");
};

struct BootstrapRecipe {
  base::json::Value schema_version = 2;
  std::string issued_at = "2026-12-16T00:00:00Z";
  std::string expires_at = "2026-12-17T00:00:00Z";
  std::string engine = "sing-box";
  std::optional<std::string> managed_outbound_tag = {};  // nullopt: absent (default tag)
  GrantRecipe grant = {};
  std::optional<std::string> grant_text = {};  // replaces the built grant
  std::optional<CredentialRecipe> credential = CredentialRecipe{};  // nullopt: absent
  NodeRecipe node = {};
  base::json::Value policy = default_policy();
  std::optional<std::string> policy_sha256 = {};  // default: digest of `policy`
  // Last word on the built bootstrap object (add, remove or retype members).
  std::function<void(base::json::Object&)> edit = {};
};

// One entry of a release manifest's `files`.
struct AssetRecipe {
  base::json::Value name = "";
  base::json::Value size = 1;
  base::json::Value sha256 = "";
};
// The entry for a file named `name` holding `content`: its length and
// lowercase SHA-256 (computed by the kit).
AssetRecipe asset_of(std::string_view name, std::string_view content);
// The entries of a release holding the files of `release` (name to
// content), one per release file name in the manifest's order.
std::vector<AssetRecipe> release_assets(const std::map<std::string, std::string>& release);
// Lowercase hex SHA-256 of `data`, computed by the kit.
std::string sha256_text(std::string_view data);
// "stand-in content of {name}\n": the content of the default release files.
std::string release_content(std::string_view name);

// A runtime release envelope {"payload","signature"} around a manifest.
struct ReleaseRecipe {
  base::json::Value version = kCandidateRuntimeVersion;
  base::json::Value platform = "linux-x86_64";
  base::json::Value interface_version = 2;
  base::json::Value expires_at = kFarFuture;
  // Default: the three runtime files with release_content().
  std::optional<std::vector<AssetRecipe>> files = {};
  // Last word on the manifest object before it is written and signed.
  std::function<void(base::json::Object&)> edit = {};
  // Replaces the manifest document (signed as it is).
  std::optional<std::string> manifest_text = {};
  // After signing, the manifest re-encoded with blanks after ":" and ","
  // (same JSON, other bytes: the signature no longer fits).
  bool respace_manifest = false;
  // Signature knobs: one bit of a real signature flipped; raw bytes instead.
  bool bad_signature = false;
  std::optional<std::string> signature_bytes = {};
  // The payload's base64 without its "=" padding (a length that needs it).
  bool unpadded_payload = false;
  // Last word on the envelope object.
  std::function<void(base::json::Object&)> edit_envelope = {};
};

// A signed deployment: a "proxy-client-deployment" envelope signed with the
// kit's key around the eighteen-member payload. The defaults give a valid
// deployment without a proxy session, issued at `now` and expiring an hour
// later, carrying `release` signed with the test release key.
//
// Each member below left nullopt gets its default; set it to any JSON value
// (null included) to replace it, or name it in `omit` to remove it:
//   schemaVersion 1, deploymentId kTestDeploymentId, revision
//   kTestRevision, deviceId kTestDeviceId, platform "linux-x86_64",
//   issuedAt now, expiresAt issuedAt + 3600 (of the values given),
//   runtimeVersion the release's version, minimumRuntimeVersion
//   runtimeVersion, runtimeManifest the signed `release` (as a JSON object),
//   activation "automatic", requiredAfter absent, canProxy true, probeUrl
//   "https://probe.example.net/generate_204";
//   with `session` set: bootstrap the signed bootstrap, configurationSha256
//   kTestConfigurationSha256, policySha256 the bootstrap's `policySha256`,
//   nodeId the bootstrap's node id; without it those four are absent.
// The default bootstrap grant names kTestDeviceId, the node's id and
// kFarFuture, so it agrees with the default deployment.
inline constexpr std::string_view kTestDeploymentId =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kTestRevision =
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
inline constexpr std::string_view kTestConfigurationSha256 =
    "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";

struct DeploymentRecipe {
  // Unix seconds the time defaults start from; nullopt reads the clock.
  std::optional<std::uint64_t> now = {};
  std::optional<base::json::Value> schema_version = {};
  std::optional<base::json::Value> deployment_id = {};
  std::optional<base::json::Value> revision = {};
  std::optional<base::json::Value> device_id = {};
  std::optional<base::json::Value> platform = {};
  std::optional<base::json::Value> issued_at = {};
  std::optional<base::json::Value> expires_at = {};
  std::optional<base::json::Value> runtime_version = {};
  std::optional<base::json::Value> minimum_runtime_version = {};
  std::optional<base::json::Value> runtime_manifest = {};
  std::optional<base::json::Value> activation = {};
  std::optional<base::json::Value> required_after = {};
  std::optional<base::json::Value> can_proxy = {};
  std::optional<base::json::Value> bootstrap = {};
  std::optional<base::json::Value> configuration_sha256 = {};
  std::optional<base::json::Value> policy_sha256 = {};
  std::optional<base::json::Value> node_id = {};
  std::optional<base::json::Value> probe_url = {};
  // Members removed (by their JSON names) after the above.
  std::vector<std::string> omit = {};
  // Further members (unknown to the record).
  base::json::Object extra = {};
  // Last word on the payload object.
  std::function<void(base::json::Object&)> edit = {};
  // Replaces the whole payload (any JSON value).
  std::optional<base::json::Value> payload = {};

  // The embedded runtime release (signed with the test release key).
  ReleaseRecipe release = {};
  // The proxy session: a bootstrap signed with the kit's key.
  std::optional<BootstrapRecipe> session = {};
  EnvelopeRecipe session_envelope = {};
  // The deployment's own envelope knobs (`value` is replaced).
  EnvelopeRecipe envelope = {.kind = "proxy-client-deployment"};
};

// The grant text for `recipe`; `node_id` fills an unset `nid`.
std::string make_grant(const GrantRecipe& recipe, std::string_view node_id = "hk-01");
// The bootstrap object for `recipe` (not signed).
base::json::Value bootstrap_value(const BootstrapRecipe& recipe = {});
// Lowercase hex SHA-256 of the canonical text, computed independently of the
// code under test's digest function.
std::string digest_of(const base::json::Value& policy);
// The same document with a blank after every ":" and "," outside strings.
std::string respace(std::string_view json_text);

class SigningKit {
 public:
  SigningKit();                             // a fresh random key
  explicit SigningKit(std::string_view seed);  // 32 bytes: a fixed key
  ~SigningKit();
  SigningKit(SigningKit&&) noexcept;
  SigningKit& operator=(SigningKit&&) noexcept;

  const std::string& spki() const { return spki_; }  // 44 DER bytes
  const std::string& key_id() const { return key_id_; }
  std::string public_key_pem(PemForm form = PemForm::kPlain) const;
  void write_public_key_pem(const std::string& path, PemForm form = PemForm::kPlain) const;
  trust::EnvelopeVerifier verifier() const;

  // 64-byte Ed25519 signature of `message`.
  std::string sign(std::string_view message) const;

  EnvelopeParts envelope_parts(const EnvelopeRecipe& recipe = {}) const;
  base::json::Value envelope(const EnvelopeRecipe& recipe = {}) const;
  // A "proxy-client-bootstrap" envelope carrying bootstrap_value(recipe);
  // `envelope` supplies the envelope knobs (its `value` is replaced).
  base::json::Value bootstrap_envelope(const BootstrapRecipe& recipe = {},
                                       EnvelopeRecipe envelope = {}) const;
  // The same as compact JSON text (what a client sends).
  std::string bootstrap_envelope_text(const BootstrapRecipe& recipe = {},
                                      EnvelopeRecipe envelope = {}) const;

  // The deployment payload for `recipe` (what the envelope carries).
  base::json::Value deployment_value(const DeploymentRecipe& recipe = {}) const;
  // The signed deployment envelope and its compact JSON text.
  base::json::Value deployment_envelope(const DeploymentRecipe& recipe = {}) const;
  std::string deployment_envelope_text(const DeploymentRecipe& recipe = {}) const;

  // A signed runtime release envelope as compact JSON text.
  std::string release_envelope_text(const ReleaseRecipe& recipe = {}) const;
  // The manifest document the envelope carries (what is signed).
  static std::string release_manifest_text(const ReleaseRecipe& recipe = {});
  // The raw 32-byte public key and its 64 lowercase hex digits.
  std::string raw_public_key() const;
  std::string public_key_hex() const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string spki_;
  std::string key_id_;
};

}  // namespace test
