// The desktop TUN policy: every TUN address is checked and reduced to IPv4,
// the capture is made strict, and the two rules that every capture needs
// (DNS hijack, drop of UDP sent to the TUN's own addresses) lead the route
// rules.
#include "policy/network_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "policy/policy_json.h"

namespace policy::network_policy {
namespace {

using base::Error;
using base::Result;
using base::Status;
using base::json::Array;
using base::json::Object;
using base::json::Value;
using detail::parse_unsigned;

// The TUN exception options, in the order they are refused.
constexpr std::array<std::string_view, 16> kRefusedMembers = {
    "route_address",
    "route_address_set",
    "route_exclude_address",
    "route_exclude_address_set",
    "inet4_route_address",
    "inet6_route_address",
    "inet4_route_exclude_address",
    "inet6_route_exclude_address",
    "include_interface",
    "exclude_interface",
    "include_uid",
    "exclude_uid",
    "include_uid_range",
    "exclude_uid_range",
    "include_package",
    "exclude_package",
};

constexpr std::string_view kDefaultTunAddress = "198.18.3.1/30";

// Parsed address: `bytes` holds 4 meaningful bytes when `v6` is false and 16 when true.
struct IpAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
};

// Tries IPv4 first, then IPv6; `v6` is set only before the second attempt, so an IPv4 result keeps
// it false. NUL is refused because inet_pton reads a C string.
std::optional<IpAddress> read_ip(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(text);
  IpAddress address;
  if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) return address;
  address.v6 = true;
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

Result<IpAddress> parse_ip(std::string_view text) {
  std::optional<IpAddress> address = read_ip(text);
  if (!address) return Error("invalid IP address syntax");
  return *address;
}

// The zeroed buffer of INET6_ADDRSTRLEN bytes fits the text of either family.
std::string ip_text(const IpAddress& address) {
  char buffer[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), buffer, sizeof buffer);
  return buffer;
}

// Null, an empty array or an empty string count as an unset exception option; any other value,
// including false or 0, is refused.
bool tolerated_exception_value(const Value& value) {
  if (value.is_null()) return true;
  if (const Array* array = value.if_array()) return array->empty();
  if (const base::json::String* text = value.if_string()) return text->empty();
  return false;
}

// Moves the strings of one address member into `addresses`.
Status take_addresses(Object& inbound, std::string_view member,
                      std::vector<std::string>& addresses) {
  // The member is erased before its value is checked, even when that value then proves invalid, so
  // all three address members are gone once adapt_tun rewrites "address".
  auto it = inbound.find(member);
  if (it == inbound.end()) return {};
  Value value = std::move(it->value());
  inbound.erase(it);
  if (const base::json::String* text = value.if_string()) {
    addresses.emplace_back(*text);
    return {};
  }
  if (const Array* array = value.if_array()) {
    for (const Value& element : *array) {
      const base::json::String* text = element.if_string();
      if (text == nullptr) return Error("invalid TUN address");
      addresses.emplace_back(*text);
    }
    return {};
  }
  return Error("invalid TUN addresses");
}

// Checks one TUN address and returns its parsed address part.
Result<IpAddress> check_tun_address(std::string_view address) {
  const std::size_t slash = address.find('/');
  if (slash == std::string_view::npos) return Error("TUN address needs a prefix");
  ASSIGN_OR_RETURN(IpAddress ip, parse_ip(address.substr(0, slash)));
  ASSIGN_OR_RETURN(std::uint64_t prefix, parse_unsigned(address.substr(slash + 1), 255));
  if (prefix > (ip.v6 ? 126u : 30u)) return Error("TUN prefix must include a gateway address");
  return ip;
}

Status adapt_tun(Object& inbound, std::vector<std::string>& host_prefixes) {
  const Value* auto_route = inbound.if_contains("auto_route");
  // auto_route must be the boolean true; a missing, non-boolean or false value is refused.
  if (auto_route == nullptr || !auto_route->is_bool() || !auto_route->get_bool()) {
    return Error("desktop TUN requires auto_route; refusing a partially captured connection");
  }
  // Members are checked in list order, so the error names the first offending one.
  for (std::string_view member : kRefusedMembers) {
    const Value* value = inbound.if_contains(member);
    if (value != nullptr && !tolerated_exception_value(*value)) {
      return Error("desktop TUN cannot use " + std::string(member) +
                   "; use explicit sing-box route rules for exceptions");
    }
  }
  std::vector<std::string> addresses;
  // Addresses are gathered in order from "address", "inet4_address" and "inet6_address" into one
  // list.
  RETURN_IF_ERROR(take_addresses(inbound, "address", addresses));
  RETURN_IF_ERROR(take_addresses(inbound, "inet4_address", addresses));
  RETURN_IF_ERROR(take_addresses(inbound, "inet6_address", addresses));

  std::vector<IpAddress> parsed;
  parsed.reserve(addresses.size());
  // Every address, IPv6 included, must pass the prefix check before any is dropped.
  for (const std::string& address : addresses) {
    ASSIGN_OR_RETURN(IpAddress ip, check_tun_address(address));
    parsed.push_back(ip);
  }

  Array kept;
  bool any_ipv4 = false;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (!parsed[i].v6) any_ipv4 = true;
    if (addresses[i].find(':') != std::string::npos) continue;
    kept.emplace_back(addresses[i]);
    std::string host = ip_text(parsed[i]) + (parsed[i].v6 ? "/128" : "/32");
    if (std::find(host_prefixes.begin(), host_prefixes.end(), host) == host_prefixes.end()) {
      host_prefixes.push_back(std::move(host));
    }
  }
  // With only IPv6 addresses the TUN falls back to the default IPv4 /30 and its host /32, so an
  // IPv4 capture always exists.
  if (!any_ipv4) {
    kept.emplace_back(kDefaultTunAddress);
    const std::string host = "198.18.3.1/32";
    if (std::find(host_prefixes.begin(), host_prefixes.end(), host) == host_prefixes.end()) {
      host_prefixes.push_back(host);
    }
  }
  // The single "address" array replaces the three members removed above.
  inbound["address"] = std::move(kept);
  inbound["strict_route"] = true;
  return {};
}

// Sends port-53 traffic to the DNS hijack.
Value hijack_rule() {
  Object rule;
  rule["action"] = "hijack-dns";
  rule["port"] = 53;
  return rule;
}

// Drops UDP sent to any TUN host address listed in `prefixes`.
Value self_drop_rule(const std::vector<std::string>& prefixes) {
  Object rule;
  rule["action"] = "reject";
  Array cidrs;
  cidrs.reserve(prefixes.size());
  for (const std::string& prefix : prefixes) cidrs.emplace_back(prefix);
  rule["ip_cidr"] = std::move(cidrs);
  rule["method"] = "drop";
  rule["network"] = "udp";
  return rule;
}

// The first inbound whose `type` is "tun", or nullptr.
const Object* first_tun(const Value& document) {
  const Object* root = document.if_object();
  if (root == nullptr) return nullptr;
  const Value* inbounds = root->if_contains("inbounds");
  if (inbounds == nullptr || !inbounds->is_array()) return nullptr;
  // Non-object inbounds are skipped; the search ends at the first match even if more TUNs follow.
  for (const Value& element : inbounds->get_array()) {
    const Object* inbound = element.if_object();
    if (inbound == nullptr) continue;
    const Value* type = inbound->if_contains("type");
    if (type != nullptr && type->is_string() && type->get_string() == "tun") return inbound;
  }
  return nullptr;
}

}  // namespace

Status adapt_ipv4_compatibility(Value& document) {
  Object* root = document.if_object();
  Value* inbounds = root != nullptr ? root->if_contains("inbounds") : nullptr;
  if (inbounds == nullptr || !inbounds->is_array()) {
    return Error("desktop policy needs TUN inbounds");
  }
  std::vector<std::string> host_prefixes;
  std::size_t tun_count = 0;
  for (Value& element : inbounds->get_array()) {
    Object* inbound = element.if_object();
    // Non-object and non-TUN inbounds are left as they are.
    if (inbound == nullptr) continue;
    const Value* type = inbound->if_contains("type");
    if (type == nullptr || !type->is_string() || type->get_string() != "tun") continue;
    ++tun_count;
    RETURN_IF_ERROR(adapt_tun(*inbound, host_prefixes));
  }
  // Checked after every TUN has been adapted, so zero or several TUN inbounds fail here.
  if (tun_count != 1) return Error("desktop policy requires exactly one TUN inbound");

  Value* route = root->if_contains("route");
  if (route == nullptr || !route->is_object()) return Error("desktop policy needs route settings");
  Object& route_object = route->get_object();
  Value* rules = route_object.if_contains("rules");
  // A missing rules list is created empty; a present value of another type fails below.
  if (rules == nullptr) rules = &(route_object["rules"] = Array());
  if (!rules->is_array()) return Error("invalid route rules");
  Array& rule_list = rules->get_array();

  const Value hijack = hijack_rule();
  // The hijack rule is inserted at the front unless an equal rule already sits there, so reruns
  // keep one copy.
  if (rule_list.empty() || !rule_list[0].is_object() ||
      !base::json::equal(rule_list[0], hijack)) {
    rule_list.insert(rule_list.begin(), hijack);
  }
  // Resulting order: hijack rule, then the UDP self-drop rule, then the policy's own rules.
  protect_tun_udp_self_route(rule_list, host_prefixes);
  return {};
}

void protect_tun_udp_self_route(Array& rules, const std::vector<std::string>& prefixes) {
  Value rule = self_drop_rule(prefixes);
  // Already in place when rule 1 deep-equals the drop rule for these exact prefixes; otherwise it
  // goes at index 1, or at index 0 into an empty list.
  if (rules.size() >= 2 && rules[1].is_object() && base::json::equal(rules[1], rule)) return;
  rules.insert(rules.begin() + std::min<std::size_t>(1, rules.size()), std::move(rule));
}

Result<std::string> dns_server(const Value& document) {
  const Object* tun = first_tun(document);
  if (tun == nullptr) return Error("TUN inbound is missing");
  const Value* addresses = tun->if_contains("address");
  if (addresses == nullptr || !addresses->is_array()) {
    return Error("adapted TUN addresses are missing");
  }
  for (const Value& element : addresses->get_array()) {
    const base::json::String* text = element.if_string();
    if (text == nullptr) return Error("invalid TUN address");
    const std::string_view address(*text);
    const std::size_t slash = address.find('/');
    if (slash == std::string_view::npos) return Error("invalid TUN address");
    // Addresses that are IPv6 or not parseable are skipped; the first IPv4 address decides the
    // result.
    std::optional<IpAddress> ip = read_ip(address.substr(0, slash));
    if (!ip || ip->v6) continue;

    ASSIGN_OR_RETURN(std::uint64_t prefix, parse_unsigned(address.substr(slash + 1), 0xFFFFFFFFu));
    if (prefix > 30) return Error("TUN prefix must include a DNS gateway");
    const std::uint32_t host = (std::uint32_t{ip->bytes[0]} << 24) |
                               (std::uint32_t{ip->bytes[1]} << 16) |
                               (std::uint32_t{ip->bytes[2]} << 8) | std::uint32_t{ip->bytes[3]};
    if (host == 0xFFFFFFFFu) return Error("TUN gateway overflow");
    const std::uint32_t gateway = host + 1;
    // Prefix 0 skips the mask, since shifting a 32-bit value by 32 is undefined; every address is
    // then in the subnet.
    if (prefix != 0) {
      const std::uint32_t mask = 0xFFFFFFFFu << (32 - prefix);
      if ((gateway & mask) != (host & mask)) return Error("TUN gateway is outside its subnet");
    }
    IpAddress result;
    result.bytes[0] = static_cast<unsigned char>(gateway >> 24);
    result.bytes[1] = static_cast<unsigned char>(gateway >> 16);
    result.bytes[2] = static_cast<unsigned char>(gateway >> 8);
    result.bytes[3] = static_cast<unsigned char>(gateway);
    return ip_text(result);
  }
  return Error("IPv4 DNS gateway is missing");
}

// Errors if there is no TUN or no address array; otherwise true when any address parses as IPv6,
// and an unparsable address fails the whole call.
Result<bool> captures_ipv6(const Value& document) {
  const Object* tun = first_tun(document);
  const Value* addresses = tun != nullptr ? tun->if_contains("address") : nullptr;
  if (addresses == nullptr || !addresses->is_array()) {
    return Error("adapted TUN addresses are missing");
  }
  bool any_ipv6 = false;
  for (const Value& element : addresses->get_array()) {
    const base::json::String* text = element.if_string();
    if (text == nullptr) return Error("invalid TUN address");
    const std::string_view address(*text);
    const std::size_t slash = address.find('/');
    if (slash == std::string_view::npos) return Error("invalid TUN address");
    ASSIGN_OR_RETURN(IpAddress ip, parse_ip(address.substr(0, slash)));
    any_ipv6 = any_ipv6 || ip.v6;
  }
  return any_ipv6;
}

}  // namespace policy::network_policy
