// Management routing: the service's own hosts leave the machine through a
// reserved direct outbound and are resolved by a DNS server of the policy
// that needs no proxy, so the client can always reach the service.
#include "policy/management_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

#include "base/build_settings.h"

namespace policy::management_policy {
namespace {

using base::Error;
using base::Status;
using base::json::Array;
using base::json::Object;
using base::json::Value;

// Tag shared by the appended direct outbound and by the route rule that sends management domains
// to it; a policy outbound already using this tag must match the reserved form exactly.
constexpr std::string_view kReservedTag = "tavrel-management-direct";

// Accepts only text that parses as a whole IPv4 or IPv6 address. An embedded NUL is refused first,
// since inet_pton reads a C string and would stop there, accepting an address followed by junk.
// The 16-byte buffer fits either family.
bool is_ip_literal(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string terminated(text);
  unsigned char bytes[16];
  return inet_pton(AF_INET, terminated.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, terminated.c_str(), bytes) == 1;
}

// A DNS server reachable without the proxy: not fakeip or local, no detour,
// and an IP literal as its server.
bool is_direct_dns_server(const Value& element) {
  const Object* server = element.if_object();
  if (server == nullptr) return false;
  if (const Value* type = server->if_contains("type")) {
    if (const base::json::String* text = type->if_string()) {
      if (*text == "fakeip" || *text == "local") return false;
    }
  }
  if (server->contains("detour")) return false;
  const Value* address = server->if_contains("server");
  return address != nullptr && address->is_string() && is_ip_literal(address->get_string());
}

// Builds a fresh array of the build's management hosts for each rule that needs one.
Array management_domains() {
  Array domains;
  for (std::string_view host : base::build::management_hosts()) domains.emplace_back(host);
  return domains;
}

Value reserved_outbound() {
  Object outbound;
  outbound["tag"] = kReservedTag;
  outbound["type"] = "direct";
  return outbound;
}

Value management_route_rule() {
  Object rule;
  rule["action"] = "route";
  rule["domain"] = management_domains();
  rule["outbound"] = kReservedTag;
  return rule;
}

Value management_dns_rule(const base::json::String& server_tag) {
  Object rule;
  rule["action"] = "route";
  rule["domain"] = management_domains();
  rule["server"] = server_tag;
  return rule;
}

bool contains_equal(const Array& list, const Value& wanted) {
  for (const Value& element : list) {
    if (base::json::equal(element, wanted)) return true;
  }
  return false;
}

}  // namespace

// Returns success untouched when the root is not an object or has no "dns": with no DNS section
// there is no server to pin the management hosts to.
Status adapt(Value& document) {
  Object* root = document.if_object();
  if (root == nullptr || !root->contains("dns")) return {};


  const Value* dns = root->if_contains("dns");
  const Value* servers = dns->is_object() ? dns->get_object().if_contains("servers") : nullptr;
  const base::json::String* server_tag = nullptr;
  if (servers != nullptr && servers->is_array()) {
    for (const Value& element : servers->get_array()) {
      // Only the first qualifying server is considered; if its tag is absent or not a string, the
      // search still stops and the error below is returned.
      if (!is_direct_dns_server(element)) continue;
      const Value* tag = element.get_object().if_contains("tag");
      server_tag = tag != nullptr ? tag->if_string() : nullptr;
      break;
    }
  }
  if (server_tag == nullptr) {
    return Error(
        "Tavrel management needs an IP-addressed direct DNS transport in the signed policy");
  }
  // Built before the document is edited, so the rule carries its own copy of the tag.
  const Value dns_rule = management_dns_rule(*server_tag);

  Value* outbounds = root->if_contains("outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) return Error("outbounds missing");
  Array& outbound_list = outbounds->get_array();
  const Value reserved = reserved_outbound();
  const Value* existing = nullptr;
  for (const Value& element : outbound_list) {
    const Object* outbound = element.if_object();
    if (outbound == nullptr) continue;
    const Value* tag = outbound->if_contains("tag");
    if (tag != nullptr && tag->is_string() && tag->get_string() == kReservedTag) {
      existing = &element;
      break;
    }
  }
  // Appended when absent; an existing entry with this tag is accepted only if it deep-equals the
  // reserved outbound.
  if (existing == nullptr) {
    outbound_list.push_back(reserved);
  } else if (!base::json::equal(*existing, reserved)) {
    return Error("reserved Tavrel management outbound conflicts with policy");
  }

  Value* route = root->if_contains("route");
  if (route == nullptr || !route->is_object()) return Error("route missing");
  Object& route_object = route->get_object();
  // A value already set by the policy is kept.
  if (!route_object.contains("auto_detect_interface")) route_object["auto_detect_interface"] = true;

  Value* rules = route_object.if_contains("rules");
  if (rules == nullptr || !rules->is_array()) return Error("route rules missing");
  Array& rule_list = rules->get_array();
  const Value route_rule = management_route_rule();
  // Deep comparison keeps repeated runs from adding a second copy.
  if (!contains_equal(rule_list, route_rule)) {
    // Index 2 places the rule after the DNS hijack and UDP self-drop rules that network_policy
    // puts at positions 0 and 1; with fewer rules it goes at the end, e.g. a one-rule list gets it
    // at index 1.
    rule_list.insert(rule_list.begin() + std::min<std::size_t>(2, rule_list.size()), route_rule);
  }

  Value* dns_value = root->if_contains("dns");
  if (dns_value == nullptr || !dns_value->is_object()) return Error("DNS missing");
  Object& dns_object = dns_value->get_object();
  Value* dns_rules = dns_object.if_contains("rules");
  // A missing DNS rules list is created empty so the management rule can lead it.
  if (dns_rules == nullptr) dns_rules = &(dns_object["rules"] = Array());
  if (!dns_rules->is_array()) return Error("DNS rules missing");
  Array& dns_rule_list = dns_rules->get_array();
  if (!contains_equal(dns_rule_list, dns_rule)) {
    // Placed first so management lookups reach the direct server before any other DNS rule can
    // match them.
    dns_rule_list.insert(dns_rule_list.begin(), dns_rule);
  }
  return {};
}

}  // namespace policy::management_policy
