// The bootstrap carried by a "proxy-client-bootstrap" envelope, the proxy
// grant inside it, and their field rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "trust/envelope.h"

namespace trust {

struct BootstrapNode {
  std::string id;
  std::string host;
  std::uint16_t port = 0;
  std::string server_name;  // `serverName`
  std::string region;
  base::json::Value reality;  // null when absent
};

struct ProxyCredential {
  std::string uuid;
  std::string username;
  std::string password;
  std::string expires_at;  // `expiresAt`
};

struct GrantClaims {
  std::string did;
  std::optional<std::uint64_t> dv;
  std::uint64_t exp = 0;
  std::optional<std::uint32_t> max_conn;
  std::string nid;
  std::optional<std::uint64_t> pv;
  std::optional<std::uint32_t> up_mbps;
  std::optional<std::uint32_t> down_mbps;
};

struct Bootstrap {
  std::uint32_t schema_version = 0;  // `schemaVersion`
  std::string issued_at;             // `issuedAt`
  std::string expires_at;            // `expiresAt`
  std::string engine;
  std::string managed_outbound_tag;  // `managedOutboundTag`, default "company-proxy"
  std::string grant;
  std::optional<ProxyCredential> credential;
  BootstrapNode node;
  std::string policy_sha256;  // `policySha256` as received
  base::json::Value policy;
};

// Reads the records from JSON values (shape only: unknown, missing and
// wrongly typed members). No field rule is checked here.
base::Result<Bootstrap> read_bootstrap(const base::json::Value& value);
base::Result<GrantClaims> read_grant_claims(const base::json::Value& value);

// The claims of a grant text: the part after the first "." up to the next
// "." or the end.
base::Result<GrantClaims> grant_claims(std::string_view grant);

// 1 to 64 bytes of [a-z0-9-], not starting or ending with "-".
bool valid_node_id(std::string_view id);

std::string default_managed_outbound_tag();

// Lowercase hex SHA-256 of canonical_json(policy).
std::string policy_digest(const base::json::Value& policy);

}  // namespace trust
