// The DNS guard's routing rules, set and removed through `ip`.
#include "engine/dns_guard.h"

#include <pwd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/linux_dns.h"

namespace engine::dns_guard {
namespace {

// The rule protocol as text, passed to every add, del and flush; a listed rule is counted only
// when its "protocol" field is a JSON string equal to this text.
const std::string kProtocol = std::to_string(kRuleProtocol);

// `ip` takes users as a range, so a single user is written as "N-N"; uid 101 gives "101-101".
std::string uid_range(uid_t uid) { return std::to_string(uid) + "-" + std::to_string(uid); }

// The guard's rules of one family (`-4` or `-6`), as `ip -j rule show`
// lists them; with `preference` not 0, only those at that preference.
base::Result<std::size_t> count_family(const std::string& family, unsigned preference = 0) {
  ASSIGN_OR_RETURN(std::string listed, linux_dns::command("ip", {"-j", family, "rule", "show"}));
  ASSIGN_OR_RETURN(base::json::Value rules, base::json::parse(listed));
  // A listing that is not a JSON array counts as no rules rather than an error.
  std::size_t found = 0;
  if (const base::json::Array* list = rules.if_array()) {
    for (const base::json::Value& rule : *list) {
      const base::json::Object* fields = rule.if_object();
      const base::json::Value* protocol = fields ? fields->if_contains("protocol") : nullptr;
      if (protocol == nullptr) continue;
      // With a preference given, a rule is counted only when its priority is a number equal to it;
      // with 0, every priority counts, so count() sees both the refusing rules and the gateway
      // exception.
      if (preference != 0) {
        const base::json::Value* priority = fields->if_contains("priority");
        if (priority == nullptr || !priority->is_number() || priority->to_number<std::uint64_t>() != preference) {
          continue;
        }
      }
      if (const base::json::String* text = protocol->if_string(); text && *text == kProtocol) ++found;
    }
  }
  return found;
}

}  // namespace

// 2 families × 2 transports × 2 ports gives 8 argument lists; hold() compares this count with the
// rules found at kHoldPreference.
std::vector<std::vector<std::string>> hold_rules(uid_t resolver) {
  std::vector<std::vector<std::string>> rules;
  for (const char* family : {"-4", "-6"}) {
    // The transports by number (UDP 17, TCP 6): `ip` looks their names up
    // in /etc/protocols, which a minimal system may not have, and then
    // refuses the rule.
    for (const char* transport : {"17", "6"}) {
      for (const char* port : {"53", "853"}) {
        rules.push_back({family, "rule", "add", "pref", std::to_string(kHoldPreference), "uidrange",
                         uid_range(resolver), "ipproto", transport, "dport", port, "prohibit",
                         "protocol", kProtocol});
      }
    }
  }
  return rules;
}

std::vector<std::string> gateway_rule(uid_t resolver, const std::string& gateway, unsigned prefix) {
  // suppress_prefixlength N discards a main-table match whose prefix is N bits or shorter, so
  // prefix - 1 keeps only routes at least as long as the TUN's: a /30 subnet gives 29, and a /24
  // or default route is discarded. Prefix 0 is kept at 0 so the unsigned subtraction cannot wrap.
  return {"-4", "rule", "add", "pref", std::to_string(kGatewayPreference), "to", gateway + "/32",
          "uidrange", uid_range(resolver), "lookup", "main", "suppress_prefixlength",
          std::to_string(prefix == 0 ? 0 : prefix - 1), "protocol", kProtocol};
}

base::Result<unsigned> tun_prefix(const base::json::Value& configuration) {
  const base::json::Object* document = configuration.if_object();
  const base::json::Value* inbounds = document ? document->if_contains("inbounds") : nullptr;
  if (inbounds != nullptr && inbounds->is_array()) {
    // Only the first inbound of type "tun" is examined: both the missing-address case and the end
    // of its address loop break out.
    for (const base::json::Value& inbound : inbounds->get_array()) {
      const base::json::Object* fields = inbound.if_object();
      const base::json::Value* type = fields ? fields->if_contains("type") : nullptr;
      if (type == nullptr || !type->is_string() || type->get_string() != "tun") continue;
      const base::json::Value* addresses = fields->if_contains("address");
      if (addresses == nullptr || !addresses->is_array()) break;
      for (const base::json::Value& address : addresses->get_array()) {
        if (!address.is_string()) continue;
        std::string_view text = address.get_string();
        std::size_t slash = text.find('/');
        if (slash == std::string_view::npos || text.substr(0, slash).find(':') != std::string_view::npos) continue;
        std::string length(text.substr(slash + 1));
        char* end = nullptr;
        unsigned long value = std::strtoul(length.c_str(), &end, 10);
        // Rejects an empty length (strtoul would read it as 0), trailing characters such as "30x",
        // and anything above 32.
        if (!length.empty() && *end == '\0' && value <= 32) return static_cast<unsigned>(value);
      }
      break;
    }
  }
  return base::Error("TUN inbound has no IPv4 address");
}

base::Result<uid_t> resolver_uid(std::string_view user) {
  const std::string name(user);
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  // A failed lookup, including a buffer too small for the entry, gives the same error as a user
  // that does not exist.
  if (::getpwnam_r(name.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return base::Error("DNS guard needs the resolver's user " + name);
  }
  return found->pw_uid;
}

base::Status hold(uid_t resolver) {
  const std::vector<std::vector<std::string>> rules = hold_rules(resolver);
  auto held = [&]() -> base::Result<std::size_t> {
    ASSIGN_OR_RETURN(std::size_t v4, count_family("-4", kHoldPreference));
    ASSIGN_OR_RETURN(std::size_t v6, count_family("-6", kHoldPreference));
    return v4 + v6;
  };
  // When all eight are already counted, no `ip` call is made at all.
  ASSIGN_OR_RETURN(std::size_t before, held());
  if (before >= rules.size()) return base::ok_status();
  // A rule that is already there refuses to be added twice; that is fine.
  for (const std::vector<std::string>& rule : rules) (void)linux_dns::command("ip", rule);
  // The recount, not the exit status of each add, decides success, since adding an existing rule
  // fails harmlessly.
  ASSIGN_OR_RETURN(std::size_t after, held());
  if (after < rules.size()) return base::Error("DNS guard rules could not be set");
  return base::ok_status();
}

base::Status allow_gateway(uid_t resolver, const std::string& gateway, unsigned prefix) {
  // Earlier exceptions go first; the guard refuses, it never leaks, while
  // none stands.
  for (int i = 0; i < 8; ++i) {
    // Deletes at most eight earlier exceptions, stopping at the first `ip` failure, which is what
    // a delete gives once none is left at that preference.
    if (!linux_dns::command("ip", {"-4", "rule", "del", "pref", std::to_string(kGatewayPreference),
                                   "protocol", kProtocol})
             .ok()) {
      break;
    }
  }
  RETURN_IF_ERROR(linux_dns::command("ip", gateway_rule(resolver, gateway, prefix)));
  return base::ok_status();
}

base::Result<std::size_t> count() {
  ASSIGN_OR_RETURN(std::size_t v4, count_family("-4"));
  ASSIGN_OR_RETURN(std::size_t v6, count_family("-6"));
  return v4 + v6;
}

base::Status remove() {
  // The IPv4 flush runs first; if it fails, the IPv6 rules are not flushed by this call.
  RETURN_IF_ERROR(linux_dns::command("ip", {"-4", "rule", "flush", "protocol", kProtocol}));
  RETURN_IF_ERROR(linux_dns::command("ip", {"-6", "rule", "flush", "protocol", kProtocol}));
  return base::ok_status();
}

}  // namespace engine::dns_guard

// The Engine's side of the guard: when it is set, removed and reported.
#include "engine/engine.h"

namespace engine {

void Engine::hold_dns_guard() {
  // Without the resolver's user no rule is ever added, so there is nothing
  // for a release to remove either.
  base::Result<uid_t> resolver = dns_guard::resolver_uid();
  if (!resolver.ok()) {
    guard_failed(resolver.error());
    return;
  }
  // Set before hold() runs, so rules it added before failing partway are still flushed by
  // release_dns_guard().
  guard_touched_ = true;
  base::Status held = dns_guard::hold(*resolver);
  if (!held.ok()) {
    guard_failed(held.error());
    return;
  }
  // The "set" event is written only on the change to held, not on every repeated hold.
  if (!guard_held_) {
    logger_.event("network",
                  "DNS guard set: lookups the TUN cannot take are refused while the proxy is wanted");
  }
  guard_held_ = true;
}

void Engine::guard_failed(const base::Error& error) {
  const std::string message = "DNS guard could not be set: " + error.message();
  // The same failure repeated is logged once; release clears guard_error_ so it may be logged
  // again later.
  if (message == guard_error_) return;
  logger_.event("network", message);
  guard_error_ = message;
}

void Engine::release_dns_guard() {
  // Rules a crash left behind are start-up's to remove; here only those
  // this Engine may have set.
  if (!guard_touched_) return;
  base::Status removed = dns_guard::remove();
  if (!removed.ok()) {
    logger_.event("network", "DNS guard could not be removed: " + removed.error().message());
    // The flags are kept on failure, so a later release tries the removal again.
    return;
  }
  if (guard_held_) logger_.event("network", "DNS guard removed");
  guard_held_ = false;
  guard_touched_ = false;
  guard_gateway_.clear();
  guard_error_.clear();
}

void Engine::allow_dns_gateway(const std::string& dns, unsigned prefix) {
  const std::string key = dns + "/" + std::to_string(prefix);
  if (key == guard_gateway_) return;
  base::Result<uid_t> resolver = dns_guard::resolver_uid();
  if (!resolver.ok()) {
    guard_failed(resolver.error());
    return;
  }
  guard_touched_ = true;
  base::Status allowed = dns_guard::allow_gateway(*resolver, dns, prefix);
  if (!allowed.ok()) {
    guard_failed(allowed.error());
    return;
  }
  // Updated only on success, so after a failure the next call with the same key tries again.
  guard_gateway_ = key;
}

std::string_view Engine::lookups_state() const {
  // "captured" needs both a running core and a DNS lease; a lease alone, the wish to proxy or a
  // held guard gives "held".
  if (core_ && dns_lease_) return "captured";
  if (desired_enabled_ || guard_held_ || dns_lease_) return "held";
  return "released";
}

}  // namespace engine
