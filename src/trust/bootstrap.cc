// The bootstrap record of a "proxy-client-bootstrap" envelope: reading it,
// its field rules, the proxy grant against the node and the clock, and the
// policy digest.
#include "trust/bootstrap.h"

#include <chrono>
#include <utility>

#include "base/text.h"

namespace trust {
namespace {

// The kind that verify_bootstrap_value passes to verify_value, so only envelopes of this kind are
// read as bootstraps.
constexpr std::string_view kBootstrapKind = "proxy-client-bootstrap";
// Upper bounds passed to the unsigned_integer readers; a number above the bound is refused there,
// so each later static_cast to a narrower type keeps every bit.
constexpr std::uint64_t kU16 = 65535;
constexpr std::uint64_t kU32 = 4294967295u;
constexpr std::uint64_t kU64 = UINT64_MAX;

// kGrantMismatch is returned both for a node or device mismatch and for an expired grant, so the
// message alone does not tell these apart.
constexpr std::string_view kFieldsInvalid = "bootstrap fields are invalid";
constexpr std::string_view kGrantMismatch = "proxy grant does not match bootstrap";

// Only expiresAt is required; a missing uuid, username or password becomes an empty string.
base::Result<ProxyCredential> read_credential(const base::json::Value& value) {
  ASSIGN_OR_RETURN(auto fields,
                   base::json::Fields::open(value, {"uuid", "username", "password", "expiresAt"},
                                            "a proxy credential"));
  ProxyCredential credential;
  ASSIGN_OR_RETURN(auto uuid, fields.optional_string("uuid"));
  ASSIGN_OR_RETURN(auto username, fields.optional_string("username"));
  ASSIGN_OR_RETURN(auto password, fields.optional_string("password"));
  ASSIGN_OR_RETURN(credential.expires_at, fields.string("expiresAt"));
  credential.uuid = std::move(uuid).value_or("");
  credential.username = std::move(username).value_or("");
  credential.password = std::move(password).value_or("");
  return credential;
}

// The port is read against kU16, so the cast to uint16_t is exact (443 stays 443). reality is
// copied only when optional_any returns a value; otherwise the node keeps its default.
base::Result<BootstrapNode> read_node(const base::json::Value& value) {
  ASSIGN_OR_RETURN(auto fields, base::json::Fields::open(
                                    value, {"id", "host", "port", "serverName", "region", "reality"},
                                    "a bootstrap node"));
  BootstrapNode node;
  ASSIGN_OR_RETURN(node.id, fields.string("id"));
  ASSIGN_OR_RETURN(node.host, fields.string("host"));
  ASSIGN_OR_RETURN(auto port, fields.unsigned_integer("port", kU16));
  node.port = static_cast<std::uint16_t>(port);
  ASSIGN_OR_RETURN(node.server_name, fields.string("serverName"));
  ASSIGN_OR_RETURN(node.region, fields.string("region"));
  if (const base::json::Value* reality = fields.optional_any("reality", base::json::Null::kAbsent)) {
    node.reality = *reality;
  }
  return node;
}

// Every member except `policy`, which the callers copy or move.
base::Result<Bootstrap> read_bootstrap_except_policy(const base::json::Value& value) {
  // policy is listed and required here but not stored, so each caller can fill it by copy or move.
  // A missing managedOutboundTag falls back to default_managed_outbound_tag().
  ASSIGN_OR_RETURN(auto fields,
                   base::json::Fields::open(value,
                                            {"schemaVersion", "issuedAt", "expiresAt", "engine",
                                             "managedOutboundTag", "grant", "credential", "node",
                                             "policySha256", "policy"},
                                            "a bootstrap"));
  Bootstrap bootstrap;
  ASSIGN_OR_RETURN(auto schema_version, fields.unsigned_integer("schemaVersion", kU32));
  bootstrap.schema_version = static_cast<std::uint32_t>(schema_version);
  ASSIGN_OR_RETURN(bootstrap.issued_at, fields.string("issuedAt"));
  ASSIGN_OR_RETURN(bootstrap.expires_at, fields.string("expiresAt"));
  ASSIGN_OR_RETURN(bootstrap.engine, fields.string("engine"));
  ASSIGN_OR_RETURN(auto tag, fields.optional_string("managedOutboundTag"));
  bootstrap.managed_outbound_tag = tag ? std::move(*tag) : default_managed_outbound_tag();
  ASSIGN_OR_RETURN(bootstrap.grant, fields.string("grant"));
  if (const base::json::Value* credential =
          fields.optional_any("credential", base::json::Null::kAbsent)) {
    ASSIGN_OR_RETURN(bootstrap.credential, read_credential(*credential));
  }
  ASSIGN_OR_RETURN(const base::json::Value* node, fields.any("node"));
  ASSIGN_OR_RETURN(bootstrap.node, read_node(*node));
  ASSIGN_OR_RETURN(bootstrap.policy_sha256, fields.string("policySha256"));
  // This check alone makes policy required, which is what lets both callers dereference
  // if_contains("policy") without a null test.
  RETURN_IF_ERROR(fields.any("policy"));
  return bootstrap;
}

// A host is 1 to 253 characters with no slash, backslash, space, CR or LF; "a b" and "x/y" fail.
bool valid_host(std::string_view host) {
  return !host.empty() && host.size() <= 253 && host.find_first_of("/\\ \n\r") == std::string_view::npos;
}

// Exactly 64 hex digits, upper or lower case; a 63-character or "g"-containing string fails.
bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The timestamps are checked only for a length of at least 20, not parsed; the schema version must
// lie in 1 to 4 and the grant may be at most 16384 bytes.
bool fields_valid(const Bootstrap& b) {
  return b.schema_version >= 1 && b.schema_version <= 4 && b.engine == "sing-box" &&
         !b.managed_outbound_tag.empty() && b.managed_outbound_tag.size() <= 128 &&
         !base::has_control_character(b.managed_outbound_tag) && b.issued_at.size() >= 20 &&
         b.expires_at.size() >= 20 && valid_node_id(b.node.id) && valid_host(b.node.host) &&
         valid_host(b.node.server_name) && b.node.region.size() <= 64 && b.grant.size() <= 16384 &&
         is_hex_digest(b.policy_sha256);
}

// A clock set before the epoch gives 0 rather than wrapping to a huge unsigned value.
std::uint64_t wall_clock_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

// value is const here, so the policy is copied; verify_with_expiry moves it instead.
base::Result<Bootstrap> read_bootstrap(const base::json::Value& value) {
  ASSIGN_OR_RETURN(Bootstrap bootstrap, read_bootstrap_except_policy(value));
  bootstrap.policy = *value.get_object().if_contains("policy");
  return bootstrap;
}

// reject_unknown is false, so unlisted claims are ignored. The three optional 32-bit claims are
// set only when present, each bounded by kU32 before its cast.
base::Result<GrantClaims> read_grant_claims(const base::json::Value& value) {
  ASSIGN_OR_RETURN(auto fields, base::json::Fields::open(
                                    value,
                                    {"did", "dv", "exp", "max_conn", "nid", "pv", "up_mbps",
                                     "down_mbps"},
                                    "grant claims", /*reject_unknown=*/false));
  using base::json::Null;
  GrantClaims claims;
  ASSIGN_OR_RETURN(claims.did, fields.string("did"));
  ASSIGN_OR_RETURN(claims.dv, fields.optional_unsigned_integer("dv", kU64, Null::kAbsent));
  ASSIGN_OR_RETURN(claims.exp, fields.unsigned_integer("exp", kU64));
  ASSIGN_OR_RETURN(auto max_conn, fields.optional_unsigned_integer("max_conn", kU32, Null::kAbsent));
  ASSIGN_OR_RETURN(claims.nid, fields.string("nid"));
  ASSIGN_OR_RETURN(claims.pv, fields.optional_unsigned_integer("pv", kU64, Null::kAbsent));
  ASSIGN_OR_RETURN(auto up, fields.optional_unsigned_integer("up_mbps", kU32, Null::kAbsent));
  ASSIGN_OR_RETURN(auto down, fields.optional_unsigned_integer("down_mbps", kU32, Null::kAbsent));
  if (max_conn) claims.max_conn = static_cast<std::uint32_t>(*max_conn);
  if (up) claims.up_mbps = static_cast<std::uint32_t>(*up);
  if (down) claims.down_mbps = static_cast<std::uint32_t>(*down);
  return claims;
}

// The claims are the text between the first and second dot: "h.c.s" gives "c". Without a second
// dot the rest is taken whole, so "h.c" also gives "c"; no dot at all is an error.
base::Result<GrantClaims> grant_claims(std::string_view grant) {
  const std::size_t first = grant.find('.');
  if (first == std::string_view::npos) return base::Error("proxy grant claims are missing");
  std::string_view claims = grant.substr(first + 1);
  claims = claims.substr(0, claims.find('.'));
  ASSIGN_OR_RETURN(base::json::Value value, decode_url_json(claims));
  return read_grant_claims(value);
}

// Lowercase letters, digits and hyphens, 1 to 64 long, not starting or ending with a hyphen:
// "node-1" passes, "-node" and "Node" fail.
bool valid_node_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id.front() == '-' || id.back() == '-') return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::string default_managed_outbound_tag() { return "company-proxy"; }

// The hex SHA-256 of canonical_json's text for the policy, compared against policySha256 in
// verify_with_expiry.
std::string policy_digest(const base::json::Value& policy) {
  return base::sha256_hex(canonical_json(policy));
}

// Verifies the envelope first, then runs the same field and grant checks as the overload taking a
// VerifiedBootstrapValue.
base::Result<Bootstrap> EnvelopeVerifier::verify_with_expiry(const base::json::Value& envelope,
                                                             bool enforce_expiry,
                                                             std::optional<std::uint64_t> now) const {
  ASSIGN_OR_RETURN(VerifiedBootstrapValue verified, verify_bootstrap_value(envelope));
  return verify_with_expiry(std::move(verified), enforce_expiry, now);
}

// Wraps the value that verify_value accepted for the bootstrap kind, so the overload below
// receives only a checked value.
base::Result<VerifiedBootstrapValue> EnvelopeVerifier::verify_bootstrap_value(
    const base::json::Value& envelope) const {
  ASSIGN_OR_RETURN(base::json::Value value, verify_value(envelope, kBootstrapKind));
  return VerifiedBootstrapValue(std::move(value));
}

// Checks run in order: fields, grant shape, grant claims against the node, expiry, then the policy
// digest; the first failure is returned.
base::Result<Bootstrap> EnvelopeVerifier::verify_with_expiry(VerifiedBootstrapValue verified,
                                                             bool enforce_expiry,
                                                             std::optional<std::uint64_t> now) const {
  base::json::Value& value = verified.value_;
  ASSIGN_OR_RETURN(Bootstrap bootstrap, read_bootstrap_except_policy(value));
  // The value is ours, and the policy may be megabytes: move it, not copy.
  bootstrap.policy = std::move(*value.get_object().if_contains("policy"));

  if (!fields_valid(bootstrap)) return base::Error(std::string(kFieldsInvalid));

  // Exactly two dots are required, so "a.b" is refused here before grant_claims could read it.
  std::size_t dots = 0;
  for (char c : bootstrap.grant) dots += c == '.';
  if (dots != 2) return base::Error("proxy grant is invalid");

  ASSIGN_OR_RETURN(GrantClaims claims, grant_claims(bootstrap.grant));
  // The grant must name this bootstrap's node, and its did must be 36 characters long.
  if (claims.nid != bootstrap.node.id || claims.did.size() != 36) {
    return base::Error(std::string(kGrantMismatch));
  }
  // Expiry is strict: with exp 1000 and now 1000 the grant is refused. Without `now` the wall
  // clock is used; with enforce_expiry false the check is skipped.
  if (enforce_expiry && claims.exp <= now.value_or(wall_clock_seconds())) {
    return base::Error(std::string(kGrantMismatch));
  }

  // The digest is computed over the moved policy, so the policy that is returned is the one that
  // was checked.
  if (policy_digest(bootstrap.policy) != bootstrap.policy_sha256) {
    return base::Error("signed proxy policy digest mismatch");
  }
  return bootstrap;
}

}  // namespace trust
