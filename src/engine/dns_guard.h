// The DNS guard: while the proxy is wanted, the system resolver may send
// lookups only into the TUN. Routing rules (set with `ip`, kept by the
// kernel, so they outlast a crash of the helper) refuse every DNS packet the
// resolver's user sends to ports 53 and 853, except to the TUN's gateway
// while a route of the TUN's own subnet leads there. A query the TUN cannot
// take is refused before it leaves, so the lookup waits or fails instead of
// going out by another interface. The core's own lookups (another user) and
// every other program are untouched.
//
// Every rule carries the routing protocol number kRuleProtocol, which is how
// it is found again: `ip -4 rule flush protocol 155` and the same with -6
// remove them all (remove() and the --remove-dns-guard mode do that).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace engine::dns_guard {

inline constexpr int kRuleProtocol = 155;
// Just ahead of the main table's rule (32766): a TUN whose routes are
// reached by earlier rules takes the resolver's packets before these.
inline constexpr unsigned kGatewayPreference = 32760;
inline constexpr unsigned kHoldPreference = 32761;
inline constexpr std::string_view kResolverUser = "systemd-resolve";

// The `ip` argument lists of the refusing rules: UDP and TCP to ports 53
// and 853 from the resolver's user, for IPv4 and IPv6.
std::vector<std::vector<std::string>> hold_rules(uid_t resolver);
// The `ip` arguments of the gateway's exception: the resolver's packets to
// `gateway` follow the main table, but only a route at least as specific as
// the TUN's subnet (`prefix` bits) counts; the default route, or a wider
// network of the uplink that happens to hold the gateway, does not.
std::vector<std::string> gateway_rule(uid_t resolver, const std::string& gateway, unsigned prefix);

// The prefix length of the first IPv4 address of the TUN inbound of a
// rendered configuration (the subnet of the DNS gateway).
base::Result<unsigned> tun_prefix(const base::json::Value& configuration);

// The resolver's user id; "DNS guard needs the resolver's user {user}" when
// there is none.
base::Result<uid_t> resolver_uid(std::string_view user = kResolverUser);

// Sets the refusing rules that are missing; rules already set stay, so
// setting again opens no gap. "DNS guard rules could not be set" when some
// are still missing afterwards.
base::Status hold(uid_t resolver);
// Replaces the gateway's exception.
base::Status allow_gateway(uid_t resolver, const std::string& gateway, unsigned prefix);
// How many of the guard's rules are set (IPv4 and IPv6 together).
base::Result<std::size_t> count();
// Removes every rule of the guard.
base::Status remove();

}  // namespace engine::dns_guard
