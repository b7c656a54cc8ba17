// Reading and verifying signed deployments.
#include "deployment/deployment.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "host/storage.h"
#include "release/manifest.h"
#include "trust/envelope.h"

namespace deployment::client_update {
namespace {

// Decodes a signed deployment payload into a Deployment record and verifies it against the
// configured signing key, the release key and the clock. The public verify overloads supply the
// release key and the current time, and all of them go through verify_deployment. That path checks
// the envelope, decodes the record, applies the field rules and verifies the embedded runtime
// manifest. When a bootstrap is carried, it also verifies the bootstrap, requires it to be
// cacheable and matches its grant claims to the record. Errors are returned as they arise:
// kInvalid for field rules, kIdentityMismatch for grant and bootstrap disagreement.
constexpr std::string_view kInvalid = "invalid signed deployment";
constexpr std::string_view kIdentityMismatch = "deployment configuration identity mismatch";
constexpr std::size_t kMaxProbeUrlBytes = 2048;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Exactly 64 characters, either case of hex letters accepted.
bool hex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

bool present_hex64(const std::optional<std::string>& text) { return text && hex64(*text); }

// a + b, capped at the largest value instead of wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Example: a = max - 10, b = 60 gives max instead of wrapping to 49, so a far-future `now` or
  // `issued_at` cannot make a later bound compare small.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// Apart from the scheme and the size bound, CR, LF, '@' and '#' are refused anywhere in the URL.
bool valid_probe_url(std::string_view url) {
  return url.starts_with("https://") && url.size() >= 8 && url.size() <= kMaxProbeUrlBytes &&
         url.find_first_of("\r\n@#") == std::string_view::npos;
}

// The field rules of the record, checked against `now`.
bool fields_valid(const Deployment& d, std::uint64_t now) {
  if (d.schema_version != 1 || !hex64(d.deployment_id) || !hex64(d.revision)) return false;
  if (d.platform != release::runtime_update::kPlatform || !valid_device_id(d.device_id)) return false;
  // The issue time may lie at most 60 seconds past `now`: with now = 1000, issuedAt 1060 passes
  // and 1061 fails.
  if (d.issued_at > saturating_add(now, 60)) return false;
  // Lifetime bound: the record must still be unexpired and expire within an hour of issue. With
  // issuedAt 1000, expiresAt 4600 passes and 4601 fails.
  if (d.expires_at <= now || d.expires_at > saturating_add(d.issued_at, 3600)) return false;
  if (d.runtime_version < d.minimum_runtime_version) return false;
  // "required" needs requiredAfter; the only other accepted activations are "automatic" and
  // "next-start".
  if (d.activation == "required") {
    if (!d.required_after) return false;
  } else if (d.activation != "automatic" && d.activation != "next-start") {
    return false;
  }
  return valid_probe_url(d.probe_url);
}

const base::json::Value* member(const base::json::Value& value, std::string_view key) {
  const base::json::Object* object = value.if_object();
  return object != nullptr ? object->if_contains(key) : nullptr;
}

bool text_equals(const base::json::Value* value, std::string_view text) {
  const base::json::String* string = value != nullptr ? value->if_string() : nullptr;
  return string != nullptr && std::string_view(*string) == text;
}

// The grant claims agree with the deployment and the bootstrap it carries.
bool identity_matches(const Deployment& d, const base::json::Value& bootstrap,
                      const base::json::Value& claims, std::uint64_t now) {
  // An absent node id must match a "nid" claim that is the empty string.
  if (!text_equals(member(claims, "did"), d.device_id)) return false;
  if (!text_equals(member(claims, "nid"), d.node_id.value_or(""))) return false;
  const base::json::Value* exp = member(claims, "exp");
  // "exp" must be a JSON integer; a negative signed value is refused, so the cast below only sees
  // non-negative numbers.
  if (exp == nullptr || !(exp->is_uint64() || exp->is_int64())) return false;
  if (exp->is_int64() && exp->get_int64() < 0) return false;
  const std::uint64_t expiry =
      exp->is_uint64() ? exp->get_uint64() : static_cast<std::uint64_t>(exp->get_int64());
  // The grant must still be valid now and must not expire before the deployment does.
  if (expiry <= now || expiry < d.expires_at) return false;
  // A carried bootstrap requires both digests, each 64 hex characters; the dereference on the next
  // line relies on this check.
  if (!present_hex64(d.policy_sha256) || !present_hex64(d.configuration_sha256)) return false;
  if (!text_equals(member(bootstrap, "policySha256"), *d.policy_sha256)) return false;
  const base::json::Value* node = member(bootstrap, "node");
  const base::json::Value* node_id = node != nullptr ? member(*node, "id") : nullptr;
  // A string node id in the bootstrap must equal the record's; without one, the record must carry
  // no node id either.
  if (node_id != nullptr && node_id->is_string()) return d.node_id && text_equals(node_id, *d.node_id);
  return !d.node_id;
}

// Reads the record from `payload`; when `owned` is given (the same value,
// owned by the caller and no longer needed), the two free-form members are
// moved out of it instead of copied: they carry a whole release and
// bootstrap, policy included.
base::Result<Deployment> decode_from(const base::json::Value& payload, base::json::Value* owned) {
  using base::json::Null;
  // schemaVersion is bounded to 32 bits so the narrowing cast below cannot truncate.
  constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t kU64 = std::numeric_limits<std::uint64_t>::max();
  ASSIGN_OR_RETURN(base::json::Fields fields,
                   base::json::Fields::open(
                       payload,
                       {"schemaVersion", "deploymentId", "revision", "deviceId", "platform",
                        "issuedAt", "expiresAt", "runtimeVersion", "minimumRuntimeVersion",
                        "runtimeManifest", "activation", "requiredAfter", "canProxy", "bootstrap",
                        "configurationSha256", "policySha256", "nodeId", "probeUrl"},
                       "struct Deployment"));
  Deployment d;
  ASSIGN_OR_RETURN(std::uint64_t schema_version, fields.unsigned_integer("schemaVersion", kU32));
  d.schema_version = static_cast<std::uint32_t>(schema_version);
  ASSIGN_OR_RETURN(d.deployment_id, fields.string("deploymentId"));
  ASSIGN_OR_RETURN(d.revision, fields.string("revision"));
  ASSIGN_OR_RETURN(d.device_id, fields.string("deviceId"));
  ASSIGN_OR_RETURN(d.platform, fields.string("platform"));
  ASSIGN_OR_RETURN(d.issued_at, fields.unsigned_integer("issuedAt", kU64));
  ASSIGN_OR_RETURN(d.expires_at, fields.unsigned_integer("expiresAt", kU64));
  ASSIGN_OR_RETURN(d.runtime_version, fields.unsigned_integer("runtimeVersion", kU64));
  ASSIGN_OR_RETURN(d.minimum_runtime_version, fields.unsigned_integer("minimumRuntimeVersion", kU64));
  ASSIGN_OR_RETURN(const base::json::Value* manifest, fields.any("runtimeManifest"));
  // With `owned`, payload and owner are the same value, so the member that `manifest` points at is
  // moved rather than copied; the `any` call above still enforces that the member exists.
  d.runtime_manifest = owned ? std::move(owned->as_object().at("runtimeManifest")) : *manifest;
  ASSIGN_OR_RETURN(d.activation, fields.string("activation"));
  ASSIGN_OR_RETURN(d.required_after,
                   fields.optional_unsigned_integer("requiredAfter", kU64, Null::kAbsent));
  ASSIGN_OR_RETURN(d.can_proxy, fields.boolean("canProxy"));
  if (const base::json::Value* bootstrap = fields.optional_any("bootstrap", Null::kAbsent)) {
    d.bootstrap = owned ? std::move(owned->as_object().at("bootstrap")) : *bootstrap;
  }
  ASSIGN_OR_RETURN(d.configuration_sha256, fields.optional_string("configurationSha256", Null::kAbsent));
  ASSIGN_OR_RETURN(d.policy_sha256, fields.optional_string("policySha256", Null::kAbsent));
  ASSIGN_OR_RETURN(d.node_id, fields.optional_string("nodeId", Null::kAbsent));
  ASSIGN_OR_RETURN(d.probe_url, fields.string("probeUrl"));
  return d;
}

}  // namespace

base::Result<Deployment> decode(const base::json::Value& payload) { return decode_from(payload, nullptr); }

// The rvalue payload serves as both source and owner: scalar fields are read first, and only the
// two large members are moved out.
base::Result<Deployment> decode(base::json::Value&& payload) { return decode_from(payload, &payload); }

bool valid_device_id(std::string_view text) {
  // The device id must be 36 characters shaped 8-4-4-4-12: dashes at offsets 8, 13, 18 and 23, hex
  // digits everywhere else.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

namespace {

// verify_with_release_key, handing the verified bootstrap value to
// `verified_bootstrap` when it is given.
base::Result<Deployment> verify_deployment(
    const host::Config& config, const base::json::Value& signed_deployment,
    const base::Ed25519PublicKey& release_key, std::uint64_t now,
    std::optional<trust::VerifiedBootstrapValue>* verified_bootstrap) {
  // The envelope key comes from the configured key file, while the runtime manifest below is
  // checked with `release_key`.
  ASSIGN_OR_RETURN(trust::EnvelopeVerifier verifier,
                   trust::EnvelopeVerifier::from_pem(config.signing_public_key_file));
  ASSIGN_OR_RETURN(base::json::Value payload,
                   verifier.verify_value(signed_deployment, "proxy-client-deployment"));
  // Moving the payload lets decode take the manifest and bootstrap without copying them.
  ASSIGN_OR_RETURN(Deployment d, decode(std::move(payload)));
  if (!fields_valid(d, now)) return base::Error(std::string(kInvalid));

  ASSIGN_OR_RETURN(
      release::runtime_update::Manifest release,
      release::runtime_update::verify(base::json::write(d.runtime_manifest), release_key, 0, now));
  if (release.version != d.runtime_version) {
    return base::Error("deployment runtime does not match release manifest");
  }

  // Without a bootstrap there is no session, so the three session fields must all be absent.
  if (!d.bootstrap) {
    if (d.configuration_sha256 || d.policy_sha256 || d.node_id) {
      return base::Error("deployment session metadata is incomplete");
    }
    return d;
  }
  // A bootstrap is allowed only on a deployment that may proxy.
  if (!d.can_proxy) return base::Error("disabled deployment contains a proxy session");
  ASSIGN_OR_RETURN(trust::VerifiedBootstrapValue verified,
                   verifier.verify_bootstrap_value(*d.bootstrap));
  // Its session is cached when it is applied; one that could not be is
  // refused now, before anything of it is stored.
  if (base::Result<base::json::Value> cached = trust::cacheable_envelope(*d.bootstrap); !cached.ok()) {
    return std::move(cached).error();
  }
  // The grant claims are read from the bootstrap value returned by the verifier, not from the
  // unverified copy in the record.
  const base::json::Value& bootstrap = verified.value();
  const base::json::Value* grant = member(bootstrap, "grant");
  const base::json::String* grant_text = grant != nullptr ? grant->if_string() : nullptr;
  if (grant_text == nullptr) return base::Error("deployment grant missing");
  const std::string_view text(*grant_text);
  // The claims are the segment after the first dot, up to the next dot or the end: "h.p.s" yields
  // "p". A grant with no dot at all is refused.
  const std::size_t first_dot = text.find('.');
  if (first_dot == std::string_view::npos) return base::Error("deployment grant missing");
  const std::string_view rest = text.substr(first_dot + 1);
  ASSIGN_OR_RETURN(base::json::Value claims, trust::decode_url_json(rest.substr(0, rest.find('.'))));
  if (!identity_matches(d, bootstrap, claims, now)) return base::Error(std::string(kIdentityMismatch));
  // The verified bootstrap is handed over only after every check has passed.
  if (verified_bootstrap != nullptr) verified_bootstrap->emplace(std::move(verified));
  return d;
}

}  // namespace

base::Result<Deployment> verify_with_release_key(const host::Config& config,
                                                 const base::json::Value& signed_deployment,
                                                 const base::Ed25519PublicKey& release_key,
                                                 std::uint64_t now) {
  return verify_deployment(config, signed_deployment, release_key, now, nullptr);
}

base::Result<Deployment> verify_with_release_key(
    const host::Config& config, const base::json::Value& signed_deployment,
    const base::Ed25519PublicKey& release_key, std::uint64_t now,
    std::optional<trust::VerifiedBootstrapValue>& verified_bootstrap) {
  // Cleared first, so that any failure leaves the caller's slot empty.
  verified_bootstrap.reset();
  return verify_deployment(config, signed_deployment, release_key, now, &verified_bootstrap);
}

base::Result<Deployment> verify_with_release_key(const host::Config& config,
                                                 const base::json::Value& signed_deployment,
                                                 const base::Ed25519PublicKey& release_key) {
  // `now` is the host's Unix time.
  return verify_with_release_key(config, signed_deployment, release_key, host::unix_time());
}

base::Result<Deployment> verify(const host::Config& config, const base::json::Value& signed_deployment) {
  // The release key is the built-in one, so these overloads differ from verify_with_release_key
  // only in where the key and the time come from.
  ASSIGN_OR_RETURN(base::Ed25519PublicKey key, release::runtime_update::public_key());
  return verify_with_release_key(config, signed_deployment, key);
}

base::Result<Deployment> verify(const host::Config& config, const base::json::Value& signed_deployment,
                                std::optional<trust::VerifiedBootstrapValue>& verified_bootstrap) {
  verified_bootstrap.reset();
  ASSIGN_OR_RETURN(base::Ed25519PublicKey key, release::runtime_update::public_key());
  return verify_with_release_key(config, signed_deployment, key, host::unix_time(),
                                 verified_bootstrap);
}

}  // namespace deployment::client_update
