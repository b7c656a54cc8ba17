// The desktop TUN policy: one complete IPv4 TUN capture with a DNS gateway,
// and the questions the DNS capture asks of a rendered configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace policy::network_policy {

// Adapts a configuration document to the desktop TUN capture. Called by
// rendering only; guarantees `route.rules` exists and is an array.
base::Status adapt_ipv4_compatibility(base::json::Value& document);

// Places the rule that keeps the TUN's own UDP traffic on the TUN.
void protect_tun_udp_self_route(base::json::Array& rules,
                                const std::vector<std::string>& prefixes);

// The IPv4 address of the TUN's DNS gateway in a rendered configuration.
base::Result<std::string> dns_server(const base::json::Value& document);

// Whether a rendered configuration captures IPv6 traffic.
base::Result<bool> captures_ipv6(const base::json::Value& document);

}  // namespace policy::network_policy
