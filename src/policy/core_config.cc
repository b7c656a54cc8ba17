// Rewrites the older policy forms (legacy DNS servers, per-server strategies,
// rule-set download detours, outbound DNS rules, response-address DNS rules,
// per-inbound sniffing) into the forms the core accepts, and refuses every
// form that has no exact equivalent.
#include "policy/core_config.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "policy/policy_json.h"

namespace policy::core_config {
namespace {

using base::Error;
using base::Result;
using base::Status;
using base::json::Array;
using base::json::Object;
using base::json::Value;
using detail::is_integer;
using detail::is_text;
using detail::parse_unsigned;

using TagSet = std::set<std::string, std::less<>>;
// Server tag -> the `strategy` value removed from that legacy server.
using StrategyMap = std::map<std::string, Value, std::less<>>;

// The members a DNS rule action may carry. A response-filter rule keeps only these besides
// `rule_set`, and these are the ones moved into the generated evaluate rule.
constexpr std::string_view kDnsActionFields[] = {
    "action",        "server",        "strategy",             "timeout",
    "race",          "rewrite_ttl",   "speculative",          "disable_cache",
    "client_subnet", "remove_client_subnet", "disable_optimistic_cache",
};

// The only members the leading outbound "any" rule may keep, once `outbound` and a `route` action
// are removed, for it to become `route.default_domain_resolver`. `server` must be among them.
constexpr std::string_view kResolverFields[] = {
    "server", "strategy", "rewrite_ttl", "disable_cache", "client_subnet",
};

// Members that filter on the addresses in a DNS response. Any of them set, in a rule or a
// sub-rule, marks that rule as a response filter.
constexpr std::string_view kAddressFilterFields[] = {"ip_cidr", "ip_is_private", "ip_accept_any"};

// Boost.JSON's object::erase may move another member into the erased slot, so
// no pointer into an object is kept across an erase or insert on it.

bool is_true(const Value* value) {
  // Only a JSON `true` counts. A missing member, `false`, or a string such as "true" all give
  // false.
  return value != nullptr && value->is_bool() && value->get_bool();
}

// An empty string means "no strategy" for the strategy steps. A non-string value is never empty
// here.
bool is_empty_text(const Value& value) { return value.is_string() && value.get_string().empty(); }

// Returns a copy rather than a view, so the text stays valid after later erases or inserts on the
// same object.
std::optional<std::string> text_of(const Value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// Null when the member is missing or is not an object, so callers treat a wrong type the same as
// absence.
Object* object_member(Object& object, std::string_view key) {
  Value* value = object.if_contains(key);
  return value == nullptr ? nullptr : value->if_object();
}

// Null when the member is missing or is not an array.
Array* array_member(Object& object, std::string_view key) {
  Value* value = object.if_contains(key);
  return value == nullptr ? nullptr : value->if_array();
}

// A linear search over one of the fixed name tables above.
template <std::size_t N>
bool one_of(std::string_view name, const std::string_view (&names)[N]) {
  for (std::string_view candidate : names) {
    if (candidate == name) return true;
  }
  return false;
}

bool dns_action_field(std::string_view name) { return one_of(name, kDnsActionFields); }

// A filter member counts unless it is null, false or an empty array.
bool filter_value_set(const Value& value) {
  if (value.is_null()) return false;
  if (value.is_bool()) return value.get_bool();
  if (value.is_array()) return !value.get_array().empty();
  return true;
}

// True when the rule (or, recursively, one of its sub-rules) filters on the
// addresses in the DNS response.
bool has_dns_address_filter(const Value& rule) {
  // Non-object rules and sub-rules never count as filters. Recursion follows `rules` to any depth.
  const Object* object = rule.if_object();
  if (object == nullptr) return false;
  for (std::string_view name : kAddressFilterFields) {
    const Value* value = object->if_contains(name);
    if (value != nullptr && filter_value_set(*value)) return true;
  }
  const Value* rules = object->if_contains("rules");
  if (rules != nullptr && rules->is_array()) {
    for (const Value& sub_rule : rules->get_array()) {
      if (has_dns_address_filter(sub_rule)) return true;
    }
  }
  return false;
}

// Gives a rule (and its sub-rules) the strategy its legacy server carried,
// unless the rule names its own.
void apply_strategy(Value& rule, const StrategyMap& strategies) {
  // Sub-rules are handled first, then the rule itself. A rule that already has a `strategy` member
  // of any value keeps it. Example: server "remote" lost `"strategy": "ipv4_only"`, so `{"server":
  // "remote"}` gains `"strategy": "ipv4_only"`.
  Object* object = rule.if_object();
  if (object == nullptr) return;
  if (Array* rules = array_member(*object, "rules")) {
    for (Value& sub_rule : *rules) apply_strategy(sub_rule, strategies);
  }
  std::optional<std::string> server = text_of(object->if_contains("server"));
  if (!server) return;
  auto entry = strategies.find(*server);
  // Unknown servers and legacy strategies that were empty strings add nothing.
  if (entry == strategies.end() || is_empty_text(entry->second)) return;
  if (!object->contains("strategy")) (*object)["strategy"] = entry->second;
}

// Drops a rule strategy that only repeats the global one; any other rule
// strategy has no equivalent without the legacy per-server strategy.
Status remove_inherited_dns_strategy(Value& rule, const Value& global_strategy) {
  // An empty rule strategy is erased too. Step 9 passes "" when `dns.strategy` is absent, so any
  // non-empty rule strategy then fails. Sub-rules are checked after the rule's own member.
  Object* object = rule.if_object();
  if (object == nullptr) return {};
  if (const Value* strategy = object->if_contains("strategy")) {
    if (!is_empty_text(*strategy) && !base::json::equal(*strategy, global_strategy)) {
      return Error("DNS rule strategy differs from global strategy; explicit migration required");
    }
    object->erase("strategy");
  }
  if (Array* rules = array_member(*object, "rules")) {
    for (Value& sub_rule : *rules) RETURN_IF_ERROR(remove_inherited_dns_strategy(sub_rule, global_strategy));
  }
  return {};
}

// Turns a legacy address URL ("tls://1.1.1.1:853", "8.8.8.8",
// "https://[2001:db8::1]/dns-query") into `type`, `server`, `server_port` and
// `path`.
Status apply_legacy_dns_url(Object& server, std::string_view address) {
  std::string_view scheme = "udp";
  std::string_view location = address;
  if (std::size_t separator = address.find("://"); separator != std::string_view::npos) {
    scheme = address.substr(0, separator);
    location = address.substr(separator + 3);
  }
  // Any other scheme, such as "dhcp" or an empty one from "://host", is refused.
  constexpr std::string_view kSchemes[] = {"udp", "tcp", "tls", "quic", "https", "h3"};
  if (!one_of(scheme, kSchemes)) {
    return Error("unsupported legacy DNS transport: " + std::string(scheme));
  }
  server["type"] = scheme;

  std::string_view authority = location;
  std::optional<std::string_view> path;
  if (std::size_t slash = location.find('/'); slash != std::string_view::npos) {
    authority = location.substr(0, slash);
    path = location.substr(slash);
  }

  std::string_view host = authority;
  std::optional<std::string_view> port;
  // For a bracketed IPv6 host, the port is taken only from a ':' directly after the ']'.
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("invalid DNS IPv6 address");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
  } else {
    std::size_t first = authority.find(':');
    if (first != std::string_view::npos && authority.find(':', first + 1) == std::string_view::npos) {
      host = authority.substr(0, first);
      port = authority.substr(first + 1);
    }
  }
  // Hosts carrying user information before '@' are refused.
  if (host.find('@') != std::string_view::npos) return Error("invalid legacy DNS host");

  server["server"] = host;
  if (port) {
    // The port must parse as an unsigned number no larger than 65535, or its error is returned.
    ASSIGN_OR_RETURN(std::uint64_t number, parse_unsigned(*port, 0xFFFF));
    server["server_port"] = number;
  }
  if (path) {
    // A path is kept only for the HTTP-based transports; for any other transport it is an error.
    if (scheme != "https" && scheme != "h3") return Error("DNS path requires HTTPS");
    server["path"] = *path;
  }
  return {};
}

// Filled by steps 2, 4 and 5 and read by steps 3, 5 and 6. Legacy strategies are keyed by server
// tag, with "" for an untagged server.
struct MigrationState {
  TagSet plain_direct_tags;
  std::optional<std::string> default_outbound;
  StrategyMap legacy_strategies;
  std::optional<Value> fakeip;  // the removed `dns.fakeip`, when it existed
};

// A server that already has `type` is in the new form. Only its detour to a plain direct outbound
// is dropped.
Status migrate_dns_server(Object& server, MigrationState& state) {
  if (server.contains("type")) {
    std::optional<std::string> detour = text_of(server.if_contains("detour"));
    if (detour && state.plain_direct_tags.contains(*detour)) server.erase("detour");
    return {};
  }

  std::optional<std::string> address = text_of(server.if_contains("address"));
  server.erase("address");
  // `address` is erased before the check. A failure aborts the whole migration of the copy anyway.
  if (!address) return Error("legacy DNS server needs an address");

  // Fakeip servers get no detour. Others use their own non-empty detour or else the default
  // outbound. A detour naming a plain direct outbound is removed instead of being written.
  if (*address != "fakeip") {
    std::optional<std::string> detour = text_of(server.if_contains("detour"));
    if (!detour || detour->empty()) detour = state.default_outbound;
    if (!detour) return Error("legacy DNS needs an explicit or default outbound");
    if (state.plain_direct_tags.contains(*detour)) {
      server.erase("detour");
    } else {
      server["detour"] = *detour;
    }
  }

  // The strategy moves out of the server into the map. insert_or_assign means a later server with
  // the same tag replaces an earlier one's entry.
  if (auto strategy = server.find("strategy"); strategy != server.end()) {
    Value value = std::move(strategy->value());
    server.erase(strategy);
    std::string tag = text_of(server.if_contains("tag")).value_or("");
    state.legacy_strategies.insert_or_assign(std::move(tag), std::move(value));
  }

  // Example: `"address_resolver": "local", "address_strategy": "ipv4_only"` becomes
  // `"domain_resolver": {"server": "local", "strategy": "ipv4_only"}`. An `address_strategy` with
  // no resolver is left in place.
  if (auto resolver = server.find("address_resolver"); resolver != server.end()) {
    Object domain_resolver;
    domain_resolver["server"] = std::move(resolver->value());
    server.erase(resolver);
    if (auto strategy = server.find("address_strategy"); strategy != server.end()) {
      domain_resolver["strategy"] = std::move(strategy->value());
      server.erase(strategy);
    }
    server["domain_resolver"] = std::move(domain_resolver);
  }

  // Checked after the moves above; since the migration runs on a copy, the partial changes are
  // discarded.
  if (server.contains("address_fallback_delay")) {
    return Error("legacy DNS fallback delay requires explicit migration");
  }

  if (*address == "local") {
    server["type"] = "local";
    return {};
  }
  // Relies on step 5 having taken `dns.fakeip` out before any server is migrated. Only the two
  // range members are copied, and only from an object.
  if (*address == "fakeip") {
    if (!state.fakeip) return Error("missing legacy fakeip options");
    server["type"] = "fakeip";
    if (const Object* options = state.fakeip->if_object()) {
      for (std::string_view name : {std::string_view("inet4_range"), std::string_view("inet6_range")}) {
        if (const Value* range = options->if_contains(name)) server[name] = *range;
      }
    }
    return {};
  }
  // Every other address is parsed as a transport URL.
  return apply_legacy_dns_url(server, *address);
}

// Step 7: an outbound rule for "any" in first place becomes the route's
// default domain resolver.
Status migrate_outbound_dns_rule(Object& root, Object& dns) {
  // Rules without `outbound`, and non-object rules, are kept in order. An outbound rule is
  // accepted only at index 0 and only for "any" or ["any"], so at most one resolver comes out.
  Array* rules = array_member(dns, "rules");
  if (rules == nullptr) return {};
  Array kept;
  std::optional<Object> resolver;
  for (std::size_t i = 0; i < rules->size(); ++i) {
    Value& rule = (*rules)[i];
    const Object* object = rule.if_object();
    const Value* outbound = object == nullptr ? nullptr : object->if_contains("outbound");
    if (outbound == nullptr) {
      kept.push_back(std::move(rule));
      continue;
    }
    const Array* outbound_list = outbound->if_array();
    bool any = is_text(outbound, "any") ||
               (outbound_list != nullptr && outbound_list->size() == 1 && is_text(&(*outbound_list)[0], "any"));
    if (!any || i != 0) {
      return Error("conditional outbound DNS rules need explicit domain resolver migration");
    }
    // A copy, because the original rule is dropped from the kept list while `rest` is reshaped.
    Object rest = *object;
    rest.erase("outbound");
    if (const Value* action = rest.if_contains("action")) {
      if (!is_text(action, "route")) return Error("unsupported outbound DNS action");
      rest.erase("action");
    }
    // Example: `{"outbound": "any", "server": "local", "strategy": "ipv4_only"}` becomes
    // `default_domain_resolver` `{"server": "local", "strategy": "ipv4_only"}`.
    bool convertible = rest.contains("server");
    for (const auto& member : rest) {
      if (!one_of(member.key(), kResolverFields)) convertible = false;
    }
    if (!convertible) return Error("conditional outbound DNS rule cannot become a default resolver");
    resolver = std::move(rest);
  }
  dns["rules"] = std::move(kept);
  if (!resolver) return {};

  // The route must exist. An existing resolver equal to the new one is accepted; a different one
  // is an error.
  Object* route = object_member(root, "route");
  if (route == nullptr) return Error("missing route");
  if (const Value* existing = route->if_contains("default_domain_resolver")) {
    if (!base::json::equal(*existing, Value(*resolver))) return Error("conflicting default DNS resolvers");
  }
  (*route)["default_domain_resolver"] = std::move(*resolver);
  return {};
}

// Tag sets of inline rule-sets: those with a response-address filter anywhere, and those holding a
// rule made only of a non-empty `ip_cidr` (plus `type`).
struct RuleSetClasses {
  TagSet address_filter;
  TagSet plain_address;
};

// Step 8: which inline rule-sets filter on response addresses, and which of
// them hold a rule that is nothing but an address list.
RuleSetClasses classify_rule_sets(Object& root) {
  // Only inline rule-sets with a string tag and an array of rules are classified. Remote rule-sets
  // never appear in either set.
  RuleSetClasses classes;
  Object* route = object_member(root, "route");
  Array* rule_sets = route == nullptr ? nullptr : array_member(*route, "rule_set");
  if (rule_sets == nullptr) return classes;
  for (const Value& element : *rule_sets) {
    const Object* rule_set = element.if_object();
    if (rule_set == nullptr || !is_text(rule_set->if_contains("type"), "inline")) continue;
    std::optional<std::string> tag = text_of(rule_set->if_contains("tag"));
    const Value* rules = rule_set->if_contains("rules");
    if (!tag || rules == nullptr || !rules->is_array()) continue;
    for (const Value& rule : rules->get_array()) {
      if (has_dns_address_filter(rule)) classes.address_filter.insert(*tag);
      const Object* object = rule.if_object();
      if (object == nullptr) continue;
      const Value* cidr = object->if_contains("ip_cidr");
      // A missing `ip_cidr` or an empty array cannot make a plain address rule.
      if (cidr == nullptr || (cidr->is_array() && cidr->get_array().empty())) continue;
      bool only_cidr = true;
      for (const auto& member : *object) {
        if (member.key() != "ip_cidr" && member.key() != "type") only_cidr = false;
      }
      if (only_cidr) classes.plain_address.insert(*tag);
    }
  }
  return classes;
}

// Step 10: a rule that routes by an address rule-set becomes an evaluate rule
// followed by a respond rule matching on the evaluated response.
Status migrate_response_filters(Object& dns, const RuleSetClasses& classes) {
  // Existing tags are gathered first so that generated evaluate tags never collide with them.
  Array* rules = array_member(dns, "rules");
  if (rules == nullptr) return {};
  TagSet tags;
  for (const Value& rule : *rules) {
    const Object* object = rule.if_object();
    if (object == nullptr) continue;
    if (std::optional<std::string> tag = text_of(object->if_contains("tag"))) tags.insert(std::move(*tag));
  }

  Array migrated;
  for (std::size_t i = 0; i < rules->size(); ++i) {
    Value& rule = (*rules)[i];
    Object* object = rule.if_object();
    if (object == nullptr) {
      migrated.push_back(std::move(rule));
      continue;
    }
    // Rules already matching on a response (`match_response` of any value but false), or matching
    // rule-set CIDRs against the source, pass through unchanged.
    const Value* match_response = object->if_contains("match_response");
    bool already_response = match_response != nullptr &&
                            !(match_response->is_bool() && !match_response->get_bool());
    if (already_response || is_true(object->if_contains("rule_set_ip_cidr_match_source"))) {
      migrated.push_back(std::move(rule));
      continue;
    }

    // `rule_set` may be one tag or an array of tags. Non-string elements are ignored.
    std::vector<std::string> references;
    if (const Value* rule_set = object->if_contains("rule_set")) {
      if (rule_set->is_string()) {
        references.emplace_back(rule_set->get_string());
      } else if (rule_set->is_array()) {
        for (const Value& reference : rule_set->get_array()) {
          if (reference.is_string()) references.emplace_back(reference.get_string());
        }
      }
    }
    bool any_filter = false;
    bool any_plain = false;
    for (const std::string& reference : references) {
      any_filter = any_filter || classes.address_filter.contains(reference);
      any_plain = any_plain || classes.plain_address.contains(reference);
    }
    // Without a referenced filter rule-set, the rule is kept unless it filters on response
    // addresses itself, which has no automatic form.
    if (!any_filter) {
      if (has_dns_address_filter(rule)) {
        return Error("DNS address filter requires explicit evaluate/match_response migration");
      }
      migrated.push_back(std::move(rule));
      continue;
    }
    // At least one referenced rule-set must hold a plain address rule.
    if (!any_plain) return Error("mixed DNS rule-set needs explicit query predicate migration");

    // Splitting is allowed only for a routing rule with a server whose other members are
    // `rule_set` or action fields.
    const Value* action = object->if_contains("action");
    bool convertible = object->contains("server") && (action == nullptr || is_text(action, "route"));
    for (const auto& member : *object) {
      if (member.key() != "rule_set" && !dns_action_field(member.key())) convertible = false;
    }
    if (!convertible) {
      return Error("mixed DNS response filter has additional predicates; explicit migration required");
    }

    // Example: the rule at index 2 gets "tavrel-dns-response-2". If that tag is taken, it becomes
    // "tavrel-dns-response-2-next", and so on.
    std::string tag = "tavrel-dns-response-" + std::to_string(i);
    while (tags.contains(tag)) tag += "-next";
    tags.insert(tag);

    // The old `action` is moved along with the other action fields and then overwritten with
    // "evaluate".
    Object evaluate;
    for (std::string_view name : kDnsActionFields) {
      if (Value* field = object->if_contains(name)) evaluate[name] = std::move(*field);
    }
    evaluate["action"] = "evaluate";
    evaluate["tag"] = tag;
    evaluate["query_type"] = Array{"A", "AAAA", "HTTPS"};

    // The respond rule follows its evaluate rule and matches the response that evaluate stored
    // under the shared tag, so the pair must stay in this order.
    Object respond;
    respond["rule_set"] = std::move((*object)["rule_set"]);
    respond["action"] = "respond";
    respond["match_response"] = tag;

    migrated.push_back(std::move(evaluate));
    migrated.push_back(std::move(respond));
  }
  // The rebuilt list replaces the rules. Each split rule now counts twice.
  dns["rules"] = std::move(migrated);
  return {};
}

// Step 12: per-inbound sniffing is dropped only where the route already sniffs.
Status migrate_inbound_sniffing(Object& root) {
  // The route counts as sniffing only when some route rule is exactly `{"action": "sniff"}` with
  // no other member.
  bool route_sniff = false;
  if (Object* route = object_member(root, "route")) {
    if (Array* rules = array_member(*route, "rules")) {
      for (const Value& rule : *rules) {
        const Object* object = rule.if_object();
        if (object != nullptr && object->size() == 1 && is_text(object->if_contains("action"), "sniff")) {
          route_sniff = true;
        }
      }
    }
  }
  Object* dns = object_member(root, "dns");
  // True only when `dns.strategy` is the string "ipv4_only". In that case
  // `sniff_override_destination` is dropped instead of refused.
  bool ipv4_only = dns != nullptr && is_text(dns->if_contains("strategy"), "ipv4_only");

  Array* inbounds = array_member(root, "inbounds");
  if (inbounds == nullptr) return {};
  // A non-object inbound is an error. Otherwise the three sniff members are erased, and a present
  // `sniff_timeout` still fails afterwards.
  for (Value& element : *inbounds) {
    Object* inbound = element.if_object();
    if (inbound == nullptr) return Error("invalid inbound");
    bool sniff = is_true(inbound->if_contains("sniff"));
    bool override_destination = is_true(inbound->if_contains("sniff_override_destination"));
    if (sniff && override_destination && !ipv4_only) {
      return Error(
          "配置启用了 sniff_override_destination；当前官方核心无法等价迁移，已停止转换，不能静默删除此行为");
    }
    if (sniff && !route_sniff) return Error("legacy inbound sniff needs an equivalent route sniff action");
    bool had_timeout = inbound->contains("sniff_timeout");
    inbound->erase("sniff");
    inbound->erase("sniff_override_destination");
    inbound->erase("sniff_timeout");
    if (had_timeout) return Error("legacy sniff timeout needs explicit migration");
  }
  return {};
}

// Steps depend on earlier ones: plain direct tags (2) feed 3 and 5, the default outbound (4) feeds
// 5, server strategies (5) feed 6, step 6 may set the global strategy used in 9, and step 7
// removes the outbound rule before 8 and 10. A non-object document is left unchanged and passes.
Status migrate_inner(Value& document) {
  Object* root = document.if_object();
  if (root == nullptr) return {};
  MigrationState state;

  // 1. Policy version.
  if (const Value* version = root->if_contains("schema_version")) {
    // The member is removed once accepted, so the core never sees it.
    if (!is_integer(*version, 1)) return Error("unsupported Tavrel policy schema_version");
    root->erase("schema_version");
  }

  // 2. Plain direct outbounds.
  if (Array* outbounds = array_member(*root, "outbounds")) {
    // A direct outbound is plain only when it has no members but `type` and `tag`. Untagged ones
    // are not recorded.
    for (const Value& element : *outbounds) {
      const Object* outbound = element.if_object();
      if (outbound == nullptr || !is_text(outbound->if_contains("type"), "direct")) continue;
      bool plain = true;
      for (const auto& member : *outbound) {
        if (member.key() != "type" && member.key() != "tag") plain = false;
      }
      std::optional<std::string> tag = text_of(outbound->if_contains("tag"));
      if (plain && tag) state.plain_direct_tags.insert(std::move(*tag));
    }
  }

  // 3. Remote rule-sets: `download_detour` becomes `http_client`.
  if (Object* route = object_member(*root, "route")) {
    if (Array* rule_sets = array_member(*route, "rule_set")) {
      for (Value& element : *rule_sets) {
        Object* rule_set = element.if_object();
        // Example: `"download_detour": "proxy"` becomes `"http_client": {"detour": "proxy"}`. A
        // detour to a plain direct outbound becomes `{"engine": "go"}`, and an empty detour is
        // simply dropped.
        if (rule_set == nullptr || !is_text(rule_set->if_contains("type"), "remote")) continue;
        auto found = rule_set->find("download_detour");
        if (found == rule_set->end()) continue;
        Value detour = std::move(found->value());
        rule_set->erase(found);
        if (!detour.is_string()) return Error("invalid rule-set download detour");
        if (detour.get_string().empty()) continue;
        if (const Value* client = rule_set->if_contains("http_client")) {
          bool empty = client->is_null() || (client->is_object() && client->get_object().empty());
          if (!empty) return Error("rule-set http_client conflicts with download_detour");
        }
        Object client;
        if (state.plain_direct_tags.contains(std::string_view(detour.get_string()))) {
          client["engine"] = "go";
        } else {
          client["detour"] = std::move(detour);
        }
        (*rule_set)["http_client"] = std::move(client);
      }
    }
  }

  // 4. Default outbound.
  if (Object* route = object_member(*root, "route")) {
    // An empty `final` does not count. The fallback is the first outbound's tag, which may leave
    // no default when that outbound is untagged.
    std::optional<std::string> final_tag = text_of(route->if_contains("final"));
    if (final_tag && !final_tag->empty()) state.default_outbound = std::move(final_tag);
  }
  if (!state.default_outbound) {
    if (Array* outbounds = array_member(*root, "outbounds"); outbounds != nullptr && !outbounds->empty()) {
      if (const Object* first = (*outbounds)[0].if_object()) {
        state.default_outbound = text_of(first->if_contains("tag"));
      }
    }
  }

  // 5. DNS servers.
  if (Object* dns = object_member(*root, "dns")) {
    // Taken out before the servers so that every fakeip server can read its ranges.
    if (auto fakeip = dns->find("fakeip"); fakeip != dns->end()) {
      state.fakeip = std::move(fakeip->value());
      dns->erase(fakeip);
    }
    if (Array* servers = array_member(*dns, "servers")) {
      for (Value& element : *servers) {
        Object* server = element.if_object();
        // A non-object server entry stops the migration.
        if (server == nullptr) return Error("invalid DNS server");
        RETURN_IF_ERROR(migrate_dns_server(*server, state));
      }
    }
  }

  // 6. Legacy per-server strategies move into the rules that use the server.
  if (Object* dns = object_member(*root, "dns"); dns != nullptr && !state.legacy_strategies.empty()) {
    if (Array* rules = array_member(*dns, "rules")) {
      for (Value& rule : *rules) apply_strategy(rule, state.legacy_strategies);
    }
    // The strategy of the server named by `dns.final` becomes the global `dns.strategy`, replacing
    // any existing one.
    if (std::optional<std::string> final_server = text_of(dns->if_contains("final"))) {
      auto entry = state.legacy_strategies.find(*final_server);
      if (entry != state.legacy_strategies.end() && !is_empty_text(entry->second)) {
        (*dns)["strategy"] = entry->second;
      }
    }
  }

  // 7. Outbound DNS rule to default resolver.
  if (Object* dns = object_member(*root, "dns")) RETURN_IF_ERROR(migrate_outbound_dns_rule(*root, *dns));

  // 8. Inline rule-set classes.
  RuleSetClasses classes = classify_rule_sets(*root);

  // 9. Rule strategies that only repeat the global strategy.
  if (Object* dns = object_member(*root, "dns")) {
    const Value* strategy = dns->if_contains("strategy");
    // A missing global strategy is compared as "".
    Value global_strategy = strategy == nullptr ? Value("") : *strategy;
    if (Array* rules = array_member(*dns, "rules")) {
      for (Value& rule : *rules) RETURN_IF_ERROR(remove_inherited_dns_strategy(rule, global_strategy));
    }
  }

  // 10. DNS response filters.
  if (Object* dns = object_member(*root, "dns")) RETURN_IF_ERROR(migrate_response_filters(*dns, classes));

  // 11 and 12. Route and inbound sniffing.
  return migrate_inbound_sniffing(*root);
}

}  // namespace

// The steps run on a copy, and the result is assigned back only on success, so a failed migration
// leaves the caller's document exactly as it was.
base::Status migrate_ipv4_compatibility(base::json::Value& document) {
  Value copy = document;
  RETURN_IF_ERROR(migrate_inner(copy));
  document = std::move(copy);
  return {};
}

}  // namespace policy::core_config
