// Migration of older policy forms: documents in, documents out, and every
// refusal with its exact text and the caller's document left as it was.
#include "policy/core_config.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/json.h"

namespace policy::core_config {
namespace {

using base::json::Value;

// A bad literal records a failure and yields a default Value, so the case still runs and its
// comparisons report the difference.
Value json(std::string_view text) {
  base::Result<Value> value = base::json::parse(text);
  if (!value.ok()) {
    ADD_FAILURE() << "bad test JSON: " << value.error().message() << "\n" << text;
    return Value();
  }
  return *value;
}

// Round-trips through the parser and writer, so expected literals may hold any whitespace or line
// breaks and still compare equal to the writer's output.
std::string canonical(std::string_view text) { return base::json::write(json(text)); }

// A case's trace name, its input document, and the document expected after migration.
struct Migrated {
  const char* name;
  const char* input;
  const char* expected;
};

// A case's trace name, its input document, and the exact refusal message.
struct Refused {
  const char* name;
  const char* input;
  const char* message;
};

// Migrates `input`, expects `expected`, and expects a second pass over the
// output to change nothing.
void expect_migrated(const Migrated& c) {
  SCOPED_TRACE(c.name);
  Value document = json(c.input);
  // On success the migration rewrites the document in place.
  base::Status status = migrate_ipv4_compatibility(document);
  ASSERT_TRUE(status.ok()) << status.error().message();
  const std::string once = base::json::write(document);
  // Two comparisons: the writer's text against the canonical expected text, and json::equal on the
  // values.
  EXPECT_EQ(once, canonical(c.expected));
  EXPECT_TRUE(base::json::equal(document, json(c.expected)));

  // A second pass must succeed and change nothing, so migrated output never holds a legacy form
  // that would be rewritten again; the fakeip test below is the one exception.
  base::Status again = migrate_ipv4_compatibility(document);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(base::json::write(document), once);
}

void expect_refused(const Refused& c) {
  SCOPED_TRACE(c.name);
  Value document = json(c.input);
  // Writing the document before migrating means any change, even one made by a step before the
  // refusal, shows as a text difference.
  const std::string before = base::json::write(document);
  base::Status status = migrate_ipv4_compatibility(document);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), c.message);
  // A refusal must leave the caller's document exactly as it was, even when earlier steps rewrote
  // the working copy, as the last row of Refusals shows.
  EXPECT_EQ(base::json::write(document), before);
}

TEST(Migrate, LeavesCurrentFormsAlone) {
  // A typed server loses its detour only when the detour names a direct outbound whose only
  // members are type and tag; a detour to "proxy" or to the "bound" direct outbound with
  // bind_interface stays. Documents whose top level or whose dns is not an object pass untouched.
  // schema_version 1 is deleted, and dns.fakeip is deleted whether or not any server uses it.
  const Migrated cases[] = {
      {"typed servers lose only a detour to a plain direct outbound",
       R"({"log":{"level":"info"},
           "outbounds":[{"type":"direct","tag":"direct"},{"type":"vless","tag":"proxy","server":"x"}],
           "dns":{"servers":[{"type":"udp","tag":"d","server":"1.1.1.1","detour":"direct"},
                             {"type":"tls","tag":"t","server":"8.8.8.8","detour":"proxy"}],
                  "rules":[{"domain":["a.example"],"server":"t"},{"rule_set":"names","server":"d"}],
                  "final":"d","strategy":"prefer_ipv4"},
           "route":{"rules":[{"action":"sniff"}],"final":"proxy",
                    "rule_set":[{"type":"inline","tag":"names","rules":[{"domain":["b.example"]}]}]},
           "inbounds":[{"type":"tun","tag":"tun-in"}]})",
       R"({"log":{"level":"info"},
           "outbounds":[{"type":"direct","tag":"direct"},{"type":"vless","tag":"proxy","server":"x"}],
           "dns":{"servers":[{"type":"udp","tag":"d","server":"1.1.1.1"},
                             {"type":"tls","tag":"t","server":"8.8.8.8","detour":"proxy"}],
                  "rules":[{"domain":["a.example"],"server":"t"},{"rule_set":"names","server":"d"}],
                  "final":"d","strategy":"prefer_ipv4"},
           "route":{"rules":[{"action":"sniff"}],"final":"proxy",
                    "rule_set":[{"type":"inline","tag":"names","rules":[{"domain":["b.example"]}]}]},
           "inbounds":[{"type":"tun","tag":"tun-in"}]})"},
      {"a direct outbound with more members is not plain",
       R"({"outbounds":[{"type":"direct","tag":"bound","bind_interface":"eth0"}],
           "dns":{"servers":[{"type":"udp","tag":"d","server":"1.1.1.1","detour":"bound"}]}})",
       R"({"outbounds":[{"type":"direct","tag":"bound","bind_interface":"eth0"}],
           "dns":{"servers":[{"type":"udp","tag":"d","server":"1.1.1.1","detour":"bound"}]}})"},
      {"not an object", R"([1,{"schema_version":2}])", R"([1,{"schema_version":2}])"},
      {"dns not an object", R"({"dns":[{"address":"x"}],"inbounds":[]})", R"({"dns":[{"address":"x"}],"inbounds":[]})"},
      {"schema version 1 is removed", R"({"schema_version":1,"log":{}})", R"({"log":{}})"},
      {"fakeip options go even without fakeip servers", R"({"dns":{"fakeip":{"enabled":true}}})", R"({"dns":{}})"},
  };
  for (const Migrated& c : cases) expect_migrated(c);
}

TEST(Migrate, RemoteRuleSetDetourBecomesHttpClient) {
  // A remote set's download_detour moves into http_client: a detour to the plain direct outbound
  // becomes {"engine":"go"}; b and d put their detour into an empty or null client as
  // {"detour":...}; c drops an empty detour and keeps its client. A local set, a remote set with
  // no detour, and a non-object entry stay as they are. A non-empty client beside a detour is
  // refused, as the Refusals rows show.
  const Migrated cases[] = {
      {"each detour form",
       R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"vless","tag":"proxy"},
                        {"type":"direct","tag":"bound","bind_interface":"eth0"}],
           "route":{"rule_set":[
             {"type":"remote","tag":"a","url":"u","download_detour":"direct"},
             {"type":"remote","tag":"b","url":"u","download_detour":"proxy","http_client":{}},
             {"type":"remote","tag":"c","url":"u","download_detour":"","http_client":{"engine":"x"}},
             {"type":"remote","tag":"d","url":"u","download_detour":"bound","http_client":null},
             {"type":"local","tag":"e","path":"p","download_detour":"proxy"},
             {"type":"remote","tag":"f","url":"u"},
             "not an object"]}})",
       R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"vless","tag":"proxy"},
                        {"type":"direct","tag":"bound","bind_interface":"eth0"}],
           "route":{"rule_set":[
             {"type":"remote","tag":"a","url":"u","http_client":{"engine":"go"}},
             {"type":"remote","tag":"b","url":"u","http_client":{"detour":"proxy"}},
             {"type":"remote","tag":"c","url":"u","http_client":{"engine":"x"}},
             {"type":"remote","tag":"d","url":"u","http_client":{"detour":"bound"}},
             {"type":"local","tag":"e","path":"p","download_detour":"proxy"},
             {"type":"remote","tag":"f","url":"u"},
             "not an object"]}})"},
  };
  for (const Migrated& c : cases) expect_migrated(c);
}

// A document with one legacy server `s` at `address` whose detour goes
// direct, so only the address decides what the server becomes.
std::string with_server(std::string_view address, std::string_view server) {
  return R"({"outbounds":[{"type":"direct","tag":"direct"}],"dns":{"servers":[)" +
         (address.empty() ? std::string(server)
                          : R"({"tag":"s","address":")" + std::string(address) + R"("})") +
         "]}}";
}

TEST(Migrate, LegacyDnsAddressForms) {
  const struct {
    const char* address;
    const char* server;
  } cases[] = {
      {"8.8.8.8", R"({"tag":"s","type":"udp","server":"8.8.8.8"})"},
      {"tls://1.1.1.1:853", R"({"tag":"s","type":"tls","server":"1.1.1.1","server_port":853})"},
      {"tcp://1.1.1.1:+0053", R"({"tag":"s","type":"tcp","server":"1.1.1.1","server_port":53})"},
      {"udp://1.1.1.1:65535", R"({"tag":"s","type":"udp","server":"1.1.1.1","server_port":65535})"},
      {"quic://dns.example", R"({"tag":"s","type":"quic","server":"dns.example"})"},
      {"https://1.1.1.1/dns-query", R"({"tag":"s","type":"https","server":"1.1.1.1","path":"/dns-query"})"},
      {"h3://dns.example:8443/", R"({"tag":"s","type":"h3","server":"dns.example","server_port":8443,"path":"/"})"},
      {"udp://[2001:db8::1]:53", R"({"tag":"s","type":"udp","server":"2001:db8::1","server_port":53})"},
      {"[::1]:53", R"({"tag":"s","type":"udp","server":"::1","server_port":53})"},
      {"tcp://[2001:db8::1]", R"({"tag":"s","type":"tcp","server":"2001:db8::1"})"},
      {"tls://[::1]853", R"({"tag":"s","type":"tls","server":"::1"})"},
      {"2001:db8::1", R"({"tag":"s","type":"udp","server":"2001:db8::1"})"},
      {"https://[2001:db8::1]:443/q/r", R"({"tag":"s","type":"https","server":"2001:db8::1","server_port":443,"path":"/q/r"})"},
      {"local", R"({"tag":"s","type":"local"})"},
  };
  // Each address doubles as its trace name; with_server builds the legacy input and the typed
  // output from one template.
  for (const auto& c : cases) {
    const std::string input = with_server(c.address, "");
    const std::string expected = with_server("", c.server);
    expect_migrated({c.address, input.c_str(), expected.c_str()});
  }
}

TEST(Migrate, RefusesLegacyDnsAddressForms) {
  // Schemes are case-sensitive and must be known, so "HTTPS" and an empty scheme fail with the
  // scheme quoted. Port text is read as an unsigned integer: "6553x" fails at the x because 6553
  // fits, while "99999x" fails as too large, since 99999 already exceeds 65535. The port is read
  // before the path is judged, so "5x/dns-query" reports the digit. A path on tcp or tls is
  // refused, even a lone "/".
  const struct {
    const char* address;
    const char* message;
  } cases[] = {
      {"dhcp://auto", "unsupported legacy DNS transport: dhcp"},
      {"HTTPS://1.1.1.1/dns-query", "unsupported legacy DNS transport: HTTPS"},
      {"://1.1.1.1", "unsupported legacy DNS transport: "},
      {"udp://[2001:db8::1:53", "invalid DNS IPv6 address"},
      {"tls://user@dns.example:853", "invalid legacy DNS host"},
      {"udp://1.1.1.1:", "cannot parse integer from empty string"},
      {"udp://[::1]:", "cannot parse integer from empty string"},
      {"udp://1.1.1.1:5x", "invalid digit found in string"},
      {"udp://1.1.1.1:+", "invalid digit found in string"},
      {"udp://1.1.1.1:-53", "invalid digit found in string"},
      {"udp://1.1.1.1:6553x", "invalid digit found in string"},
      {"udp://1.1.1.1:65536", "number too large to fit in target type"},
      {"udp://1.1.1.1:99999x", "number too large to fit in target type"},
      {"tcp://1.1.1.1/dns-query", "DNS path requires HTTPS"},
      {"tls://1.1.1.1:853/", "DNS path requires HTTPS"},
      {"tcp://1.1.1.1:5x/dns-query", "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    // The same template builds each refused input, so each message comes from the address text
    // alone.
    const std::string input = with_server(c.address, "");
    expect_refused({c.address, input.c_str(), c.message});
  }
}

TEST(Migrate, LegacyDnsServerMembers) {
  // A missing, empty or non-text detour (5 here) takes the default outbound, which is route.final
  // when non-empty and otherwise the first outbound's tag, even an empty one; a detour naming a
  // plain direct outbound is then dropped. address_resolver with address_strategy becomes
  // domain_resolver {server, strategy}; address_strategy alone stays. A fakeip server takes its
  // ranges from dns.fakeip, which is then removed, and needs no outbound; an explicit detour on it
  // stays, even one naming an unknown tag.
  const Migrated cases[] = {
      {"detours: explicit, direct, not plain, empty, route final",
       R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"direct","tag":"bound","bind_interface":"eth0"},
                        {"type":"vless","tag":"proxy"}],
           "route":{"final":"proxy"},
           "dns":{"servers":[{"tag":"a","address":"1.1.1.1"},
                             {"tag":"b","address":"1.1.1.1","detour":"direct"},
                             {"tag":"c","address":"1.1.1.1","detour":"bound"},
                             {"tag":"d","address":"1.1.1.1","detour":""},
                             {"tag":"e","address":"local","detour":5}]}})",
       R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"direct","tag":"bound","bind_interface":"eth0"},
                        {"type":"vless","tag":"proxy"}],
           "route":{"final":"proxy"},
           "dns":{"servers":[{"tag":"a","type":"udp","server":"1.1.1.1","detour":"proxy"},
                             {"tag":"b","type":"udp","server":"1.1.1.1"},
                             {"tag":"c","type":"udp","server":"1.1.1.1","detour":"bound"},
                             {"tag":"d","type":"udp","server":"1.1.1.1","detour":"proxy"},
                             {"tag":"e","type":"local","detour":"proxy"}]}})"},
      {"empty route final falls back to the first outbound",
       R"({"outbounds":[{"type":"vless","tag":"proxy"},{"type":"direct","tag":"direct"}],"route":{"final":""},
           "dns":{"servers":[{"tag":"a","address":"1.1.1.1"}]}})",
       R"({"outbounds":[{"type":"vless","tag":"proxy"},{"type":"direct","tag":"direct"}],"route":{"final":""},
           "dns":{"servers":[{"tag":"a","type":"udp","server":"1.1.1.1","detour":"proxy"}]}})"},
      {"first outbound direct",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],"dns":{"servers":[{"tag":"a","address":"1.1.1.1"}]}})",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],"dns":{"servers":[{"tag":"a","type":"udp","server":"1.1.1.1"}]}})"},
      {"an empty first outbound tag still counts",
       R"({"outbounds":[{"type":"vless","tag":""}],"dns":{"servers":[{"tag":"a","address":"1.1.1.1"}]}})",
       R"({"outbounds":[{"type":"vless","tag":""}],"dns":{"servers":[{"tag":"a","type":"udp","server":"1.1.1.1","detour":""}]}})"},
      {"address resolver and its strategy",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],
           "dns":{"servers":[{"tag":"a","address":"tls://dns.example","address_resolver":"b","address_strategy":"prefer_ipv4"},
                             {"tag":"b","address":"local","address_strategy":"ipv4_only"}]}})",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],
           "dns":{"servers":[{"tag":"a","type":"tls","server":"dns.example",
                              "domain_resolver":{"server":"b","strategy":"prefer_ipv4"}},
                             {"tag":"b","type":"local","address_strategy":"ipv4_only"}]}})"},
      {"fakeip takes the ranges and needs no outbound",
       R"({"dns":{"fakeip":{"enabled":true,"inet4_range":"198.18.0.0/15","inet6_range":"fc00::/18"},
                  "servers":[{"tag":"f","address":"fakeip"}]}})",
       R"({"dns":{"servers":[{"tag":"f","type":"fakeip","inet4_range":"198.18.0.0/15","inet6_range":"fc00::/18"}]}})"},
      {"fakeip without ranges",
       R"({"dns":{"fakeip":{"enabled":true},"servers":[{"tag":"f","address":"fakeip","detour":"proxy"}]}})",
       R"({"dns":{"servers":[{"tag":"f","type":"fakeip","detour":"proxy"}]}})"},
  };
  for (const Migrated& c : cases) expect_migrated(c);
}

// A fakeip server keeps any detour it had; once it is typed, a later pass
// drops a detour naming a plain direct outbound like on every typed server.
// This is the one form a second pass still changes.
TEST(Migrate, LegacyFakeipKeepsItsDirectDetour) {
  // dns.fakeip is present but empty, which is enough for a legacy fakeip server; without it the
  // migration refuses with "missing legacy fakeip options".
  Value document = json(R"({"outbounds":[{"type":"direct","tag":"direct"}],
      "dns":{"fakeip":{},"servers":[{"tag":"f","address":"fakeip","detour":"direct"}]}})");
  ASSERT_TRUE(migrate_ipv4_compatibility(document).ok());
  EXPECT_EQ(base::json::write(document),
            canonical(R"({"outbounds":[{"type":"direct","tag":"direct"}],
                "dns":{"servers":[{"tag":"f","type":"fakeip","detour":"direct"}]}})"));
  // The second pass still changes this document, so expect_migrated would fail on it and it is
  // checked pass by pass.
  ASSERT_TRUE(migrate_ipv4_compatibility(document).ok());
  EXPECT_EQ(base::json::write(document),
            canonical(R"({"outbounds":[{"type":"direct","tag":"direct"}],
                "dns":{"servers":[{"tag":"f","type":"fakeip"}]}})"));
}

TEST(Migrate, LegacyStrategiesReachTheRulesAndTheGlobalStrategy) {
  // A legacy server's strategy leaves the server. The final server's strategy becomes
  // dns.strategy, replacing an earlier value (prefer_ipv6 becomes ipv4_only in the first row), and
  // rules naming that server then match the global one and stay unchanged. A strategy on a server
  // that no rule or final uses just vanishes, an empty strategy counts as none, and of two servers
  // sharing a tag the later one's strategy wins. Rule strategies, nested ones included, are
  // removed when empty or equal to the global one.
  const Migrated cases[] = {
      {"the final server's strategy becomes global and leaves the rules",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],
           "dns":{"servers":[{"tag":"T","address":"1.1.1.1","strategy":"ipv4_only"}],"final":"T",
                  "strategy":"prefer_ipv6",
                  "rules":[{"domain":"a","server":"T"},
                           {"type":"logical","mode":"and","rules":[{"domain":"b","server":"T"}],"server":"T"}]}})",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],
           "dns":{"servers":[{"tag":"T","type":"udp","server":"1.1.1.1"}],"final":"T","strategy":"ipv4_only",
                  "rules":[{"domain":"a","server":"T"},
                           {"type":"logical","mode":"and","rules":[{"domain":"b","server":"T"}],"server":"T"}]}})"},
      {"rules using other servers are untouched",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],
           "dns":{"servers":[{"tag":"T","address":"1.1.1.1","strategy":"ipv4_only"},{"tag":"U","address":"local"}],
                  "final":"U","rules":[{"domain":"a","server":"U"}]}})",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],
           "dns":{"servers":[{"tag":"T","type":"udp","server":"1.1.1.1"},{"tag":"U","type":"local"}],
                  "final":"U","rules":[{"domain":"a","server":"U"}]}})"},
      {"an empty legacy strategy is not applied",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],
           "dns":{"servers":[{"tag":"T","address":"local","strategy":""}],"final":"T",
                  "rules":[{"domain":"a","server":"T"}]}})",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],
           "dns":{"servers":[{"tag":"T","type":"local"}],"final":"T","rules":[{"domain":"a","server":"T"}]}})"},
      {"a later server with the same tag replaces the entry",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],
           "dns":{"servers":[{"tag":"T","address":"local","strategy":"ipv4_only"},
                             {"tag":"T","address":"local","strategy":"ipv6_only"}],"final":"T"}})",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],
           "dns":{"servers":[{"tag":"T","type":"local"},{"tag":"T","type":"local"}],"final":"T",
                  "strategy":"ipv6_only"}})"},
      {"rule strategies equal to the global one or empty are removed",
       R"({"dns":{"strategy":"prefer_ipv4",
                  "rules":[{"domain":"a","server":"x","strategy":"prefer_ipv4"},
                           {"type":"logical","rules":[{"domain":"b","strategy":""}],"server":"x"}]}})",
       R"({"dns":{"strategy":"prefer_ipv4",
                  "rules":[{"domain":"a","server":"x"},{"type":"logical","rules":[{"domain":"b"}],"server":"x"}]}})"},
  };
  for (const Migrated& c : cases) expect_migrated(c);
}

TEST(Migrate, OutboundDnsRuleBecomesDefaultResolver) {
  // A first rule for outbound "any" or ["any"] with a server becomes route.default_domain_resolver
  // and leaves the rule list; rewrite_ttl, disable_cache, client_subnet and strategy go with it,
  // and an action of "route" is dropped. An existing resolver equal to the new one is accepted and
  // leaves an empty rules array; one that differs is refused.
  const Migrated cases[] = {
      {"outbound any with a server",
       R"({"route":{"final":"proxy"},
           "dns":{"rules":[{"outbound":"any","server":"local"},{"domain":"a","server":"remote"}]}})",
       R"({"route":{"final":"proxy","default_domain_resolver":{"server":"local"}},
           "dns":{"rules":[{"domain":"a","server":"remote"}]}})"},
      {"outbound [any] with every resolver member and an equal resolver already set",
       R"({"route":{"default_domain_resolver":{"server":"local","rewrite_ttl":60,"disable_cache":true,
                                               "client_subnet":"192.0.2.0/24","strategy":"ipv4_only"}},
           "dns":{"rules":[{"outbound":["any"],"server":"local","action":"route","rewrite_ttl":60,
                            "disable_cache":true,"client_subnet":"192.0.2.0/24","strategy":"ipv4_only"}]}})",
       R"({"route":{"default_domain_resolver":{"server":"local","rewrite_ttl":60,"disable_cache":true,
                                               "client_subnet":"192.0.2.0/24","strategy":"ipv4_only"}},
           "dns":{"rules":[]}})"},
  };
  for (const Migrated& c : cases) expect_migrated(c);
}

TEST(Migrate, ResponseAddressRulesBecomeEvaluateAndRespond) {
  // cn-ip: a plain address list; mixed: addresses with another predicate;
  // names: no addresses at all.
  const std::string rule_sets =
      R"("route":{"rule_set":[{"type":"inline","tag":"cn-ip","rules":[{"ip_cidr":["1.0.0.0/8"],"type":"default"}]},
                              {"type":"inline","tag":"mixed","rules":[{"ip_cidr":["1.0.0.0/8"],"domain":["a"]}]},
                              {"type":"inline","tag":"names","rules":[{"domain":["a"]}]},
                              {"type":"remote","tag":"far","url":"u"}]})";
  // The evaluate rule replacing the rule at position 0 keeps the server and resolver options, gets
  // a tag made of the fixed prefix and that position, and is limited to A, AAAA and HTTPS queries.
  const std::string evaluate_0 =
      R"({"action":"evaluate","server":"local","tag":"tavrel-dns-response-0","query_type":["A","AAAA","HTTPS"]})";
  // The respond rule keeps the rule_set and matches the response of the evaluate rule just before
  // it through that tag.
  const std::string respond_0 = R"({"rule_set":"cn-ip","action":"respond","match_response":"tavrel-dns-response-0"})";
  // A rule whose rule_set includes a pure address set such as cn-ip splits into evaluate and
  // respond, and the other sets beside it, even a mixed one, go to the respond rule unchanged. In
  // the second pair, substr drops the route object's closing brace so default_domain_resolver can
  // be appended inside route. In the third, the tag for position 1 is already taken by the first
  // rule, so "-next" is added; an empty strategy and action "route" are left out of the evaluate
  // rule.
  const std::string cases_json[][2] = {
      {R"({"dns":{"rules":[{"rule_set":"cn-ip","server":"local"}]},)" + rule_sets + "}",
       R"({"dns":{"rules":[)" + evaluate_0 + "," + respond_0 + "]}," + rule_sets + "}"},
      // Positions count in the list left after the outbound rule is taken out.
      {R"({"dns":{"rules":[{"outbound":"any","server":"local"},{"rule_set":"cn-ip","server":"local"}]},)" +
           rule_sets + "}",
       R"({"dns":{"rules":[)" + evaluate_0 + "," + respond_0 + "]}," +
           rule_sets.substr(0, rule_sets.size() - 1) + R"(,"default_domain_resolver":{"server":"local"}})" + "}"},
      // A taken tag gets "-next"; later rules use their own positions.
      {R"({"dns":{"rules":[{"domain":"x","server":"r","tag":"tavrel-dns-response-1"},
                           {"rule_set":["names","cn-ip"],"server":"local","action":"route","disable_cache":true,
                            "strategy":"","client_subnet":"192.0.2.0/24"},
                           {"rule_set":["mixed","cn-ip"],"server":"remote","rewrite_ttl":5}]},)" +
           rule_sets + "}",
       R"({"dns":{"rules":[{"domain":"x","server":"r","tag":"tavrel-dns-response-1"},
                           {"action":"evaluate","server":"local","disable_cache":true,"client_subnet":"192.0.2.0/24",
                            "tag":"tavrel-dns-response-1-next","query_type":["A","AAAA","HTTPS"]},
                           {"rule_set":["names","cn-ip"],"action":"respond","match_response":"tavrel-dns-response-1-next"},
                           {"action":"evaluate","server":"remote","rewrite_ttl":5,
                            "tag":"tavrel-dns-response-2","query_type":["A","AAAA","HTTPS"]},
                           {"rule_set":["mixed","cn-ip"],"action":"respond","match_response":"tavrel-dns-response-2"}]},)" +
           rule_sets + "}"},
      // Rules that already match on the response, or filter without addresses, pass.
      {R"({"dns":{"rules":[{"ip_cidr":["1.0.0.0/8"],"server":"x","match_response":true},
                           {"ip_cidr":["1.0.0.0/8"],"server":"x","rule_set_ip_cidr_match_source":true},
                           {"rule_set":"mixed","server":"x","match_response":"t"},
                           {"ip_cidr":[],"ip_is_private":false,"ip_accept_any":null,"server":"x"},
                           {"rule_set":["names","far"],"server":"x"},
                           "not an object"]},)" +
           rule_sets + "}",
       R"({"dns":{"rules":[{"ip_cidr":["1.0.0.0/8"],"server":"x","match_response":true},
                           {"ip_cidr":["1.0.0.0/8"],"server":"x","rule_set_ip_cidr_match_source":true},
                           {"rule_set":"mixed","server":"x","match_response":"t"},
                           {"ip_cidr":[],"ip_is_private":false,"ip_accept_any":null,"server":"x"},
                           {"rule_set":["names","far"],"server":"x"},
                           "not an object"]},)" +
           rule_sets + "}"},
  };
  // The input text doubles as the trace name.
  for (const auto& c : cases_json) expect_migrated({c[0].c_str(), c[0].c_str(), c[1].c_str()});
}

TEST(Migrate, InboundSniffingMovesToTheRoute) {
  // Inbound sniff and a false sniff_override_destination are removed when route rules hold a plain
  // sniff action anywhere in the list. A true override is also removed when the global strategy is
  // ipv4_only, even one set from the final server's legacy strategy, so the strategy step runs
  // before this one. An override without sniff is just removed. A true override under another
  // strategy, a sniff action carrying a timeout, and sniff_timeout are refused.
  const Migrated cases[] = {
      {"route sniff action present",
       R"({"route":{"rules":[{"action":"sniff"}]},
           "inbounds":[{"type":"tun","sniff":true,"sniff_override_destination":false},{"type":"mixed","sniff":false}]})",
       R"({"route":{"rules":[{"action":"sniff"}]},"inbounds":[{"type":"tun"},{"type":"mixed"}]})"},
      {"override is dropped under ipv4_only",
       R"({"dns":{"strategy":"ipv4_only"},"route":{"rules":[{"domain":"a"},{"action":"sniff"}]},
           "inbounds":[{"type":"tun","sniff":true,"sniff_override_destination":true}]})",
       R"({"dns":{"strategy":"ipv4_only"},"route":{"rules":[{"domain":"a"},{"action":"sniff"}]},
           "inbounds":[{"type":"tun"}]})"},
      {"ipv4_only from the final server's legacy strategy",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],
           "dns":{"servers":[{"tag":"T","address":"local","strategy":"ipv4_only"}],"final":"T"},
           "route":{"rules":[{"action":"sniff"}]},
           "inbounds":[{"type":"tun","sniff":true,"sniff_override_destination":true}]})",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],
           "dns":{"servers":[{"tag":"T","type":"local"}],"final":"T","strategy":"ipv4_only"},
           "route":{"rules":[{"action":"sniff"}]},"inbounds":[{"type":"tun"}]})"},
      {"override without sniff needs nothing",
       R"({"inbounds":[{"type":"tun","sniff_override_destination":true}]})", R"({"inbounds":[{"type":"tun"}]})"},
  };
  for (const Migrated& c : cases) expect_migrated(c);
}

TEST(Migrate, Refusals) {
  // schema_version must be absent or the integer 1, so 1.0, "1" and null fail. Legacy servers need
  // text addresses and, unless fakeip, an outbound to default to. An outbound rule must be the
  // single first rule, for "any" alone, with a server, no predicate, no reject action, a route
  // object to land in, and no differing resolver. Address filters on a rule, in a sub-rule or
  // beside a name set need explicit migration, as does a response filter with anything besides a
  // server and a route action.
  const Refused cases[] = {
      {"schema version 2", R"({"schema_version":2})", "unsupported Tavrel policy schema_version"},
      {"schema version 1.0", R"({"schema_version":1.0})", "unsupported Tavrel policy schema_version"},
      {"schema version text", R"({"schema_version":"1"})", "unsupported Tavrel policy schema_version"},
      {"schema version null", R"({"schema_version":null})", "unsupported Tavrel policy schema_version"},
      {"download detour not text",
       R"({"schema_version":1,"route":{"rule_set":[{"type":"remote","tag":"a","download_detour":null}]}})",
       "invalid rule-set download detour"},
      {"download detour beside an http client",
       R"({"route":{"rule_set":[{"type":"remote","tag":"a","download_detour":"p","http_client":{"engine":"go"}}]}})",
       "rule-set http_client conflicts with download_detour"},
      {"download detour beside a text http client",
       R"({"route":{"rule_set":[{"type":"remote","tag":"a","download_detour":"p","http_client":"x"}]}})",
       "rule-set http_client conflicts with download_detour"},
      {"server not an object", R"({"dns":{"servers":[{"type":"local","tag":"l"},"8.8.8.8"]}})",
       "invalid DNS server"},
      {"legacy server without address", R"({"dns":{"servers":[{"tag":"a","detour":"p"}]}})",
       "legacy DNS server needs an address"},
      {"legacy server address not text", R"({"dns":{"servers":[{"tag":"a","address":["1.1.1.1"]}]}})",
       "legacy DNS server needs an address"},
      {"no outbound at all", R"({"dns":{"servers":[{"tag":"a","address":"1.1.1.1"}]}})",
       "legacy DNS needs an explicit or default outbound"},
      {"first outbound without a tag",
       R"({"outbounds":[{"type":"vless"}],"route":{"final":""},"dns":{"servers":[{"address":"local"}]}})",
       "legacy DNS needs an explicit or default outbound"},
      {"fallback delay", R"({"dns":{"servers":[{"address":"1.1.1.1","detour":"p","address_fallback_delay":"1s"}]}})",
       "legacy DNS fallback delay requires explicit migration"},
      {"fakeip without options", R"({"dns":{"servers":[{"tag":"f","address":"fakeip"}]}})",
       "missing legacy fakeip options"},
      {"a rule keeps a strategy the global one differs from",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],
           "dns":{"servers":[{"tag":"T","address":"local","strategy":"ipv4_only"},{"tag":"U","address":"local"}],
                  "final":"U","rules":[{"domain":"a","server":"T"}]}})",
       "DNS rule strategy differs from global strategy; explicit migration required"},
      {"a rule's own strategy differs from the final server's",
       R"({"outbounds":[{"type":"direct","tag":"direct"}],
           "dns":{"servers":[{"tag":"T","address":"local","strategy":"ipv4_only"}],"final":"T",
                  "rules":[{"domain":"a","server":"T","strategy":"prefer_ipv6"}]}})",
       "DNS rule strategy differs from global strategy; explicit migration required"},
      {"a nested rule strategy without a global one",
       R"({"dns":{"rules":[{"type":"logical","rules":[{"domain":"a","strategy":"ipv4_only"}],"server":"x"}]}})",
       "DNS rule strategy differs from global strategy; explicit migration required"},
      {"outbound rule in second place",
       R"({"route":{},"dns":{"rules":[{"domain":"a","server":"r"},{"outbound":"any","server":"local"}]}})",
       "conditional outbound DNS rules need explicit domain resolver migration"},
      {"outbound rule for any and another tag",
       R"({"route":{},"dns":{"rules":[{"outbound":["any","proxy"],"server":"local"}]}})",
       "conditional outbound DNS rules need explicit domain resolver migration"},
      {"outbound rule for one tag", R"({"route":{},"dns":{"rules":[{"outbound":"proxy","server":"local"}]}})",
       "conditional outbound DNS rules need explicit domain resolver migration"},
      {"two outbound rules",
       R"({"route":{},"dns":{"rules":[{"outbound":"any","server":"a"},{"outbound":"any","server":"a"}]}})",
       "conditional outbound DNS rules need explicit domain resolver migration"},
      {"outbound rule that rejects",
       R"({"route":{},"dns":{"rules":[{"outbound":"any","server":"local","action":"reject"}]}})",
       "unsupported outbound DNS action"},
      {"outbound rule without a server", R"({"route":{},"dns":{"rules":[{"outbound":"any","strategy":"ipv4_only"}]}})",
       "conditional outbound DNS rule cannot become a default resolver"},
      {"outbound rule with a predicate",
       R"({"route":{},"dns":{"rules":[{"outbound":"any","server":"local","domain":"a"}]}})",
       "conditional outbound DNS rule cannot become a default resolver"},
      {"outbound rule without a route", R"({"dns":{"rules":[{"outbound":"any","server":"local"}]}})",
       "missing route"},
      {"outbound rule with a route that is no object",
       R"({"route":[],"dns":{"rules":[{"outbound":"any","server":"local"}]}})", "missing route"},
      {"outbound rule and another default resolver",
       R"({"route":{"default_domain_resolver":"local"},"dns":{"rules":[{"outbound":"any","server":"local"}]}})",
       "conflicting default DNS resolvers"},
      {"own address filter",
       R"({"dns":{"rules":[{"ip_cidr":["1.0.0.0/8"],"server":"x"}]}})",
       "DNS address filter requires explicit evaluate/match_response migration"},
      {"address filter in a sub-rule",
       R"({"dns":{"rules":[{"type":"logical","mode":"or","rules":[{"domain":"a"},{"ip_is_private":true}],"server":"x"}]}})",
       "DNS address filter requires explicit evaluate/match_response migration"},
      {"accept-any filter with a name rule-set",
       R"({"route":{"rule_set":[{"type":"inline","tag":"names","rules":[{"domain":["a"]}]}]},
           "dns":{"rules":[{"rule_set":"names","ip_accept_any":1,"server":"x"}]}})",
       "DNS address filter requires explicit evaluate/match_response migration"},
      {"only mixed address rule-sets",
       R"({"route":{"rule_set":[{"type":"inline","tag":"mixed","rules":[{"ip_cidr":"1.0.0.0/8","domain":["a"]}]}]},
           "dns":{"rules":[{"rule_set":["mixed"],"server":"x"}]}})",
       "mixed DNS rule-set needs explicit query predicate migration"},
      {"response filter without a server",
       R"({"route":{"rule_set":[{"type":"inline","tag":"ip","rules":[{"ip_cidr":["1.0.0.0/8"]}]}]},
           "dns":{"rules":[{"rule_set":"ip","action":"route"}]}})",
       "mixed DNS response filter has additional predicates; explicit migration required"},
      {"response filter that rejects",
       R"({"route":{"rule_set":[{"type":"inline","tag":"ip","rules":[{"ip_cidr":["1.0.0.0/8"]}]}]},
           "dns":{"rules":[{"rule_set":"ip","server":"x","action":"reject"}]}})",
       "mixed DNS response filter has additional predicates; explicit migration required"},
      {"response filter with another predicate",
       R"({"route":{"rule_set":[{"type":"inline","tag":"ip","rules":[{"ip_cidr":["1.0.0.0/8"]}]}]},
           "dns":{"rules":[{"rule_set":"ip","server":"x","domain":"a"}]}})",
       "mixed DNS response filter has additional predicates; explicit migration required"},
      {"inbound not an object", R"({"inbounds":[{"type":"tun"},null]})", "invalid inbound"},
      {"sniff with destination override",
       R"({"dns":{"strategy":"prefer_ipv4"},"route":{"rules":[{"action":"sniff"}]},
           "inbounds":[{"type":"tun","sniff":true,"sniff_override_destination":true}]})",
       "配置启用了 sniff_override_destination；当前官方核心无法等价迁移，已停止转换，不能静默删除此行为"},
      {"sniff without a route sniff action",
       R"({"route":{"rules":[{"action":"sniff","timeout":"1s"}]},"inbounds":[{"type":"tun","sniff":true}]})",
       "legacy inbound sniff needs an equivalent route sniff action"},
      {"sniff timeout", R"({"inbounds":[{"type":"tun","sniff_timeout":"300ms"}]})",
       "legacy sniff timeout needs explicit migration"},
      // Every earlier step has already rewritten the copy when this one refuses.
      {"late refusal after earlier rewrites",
       R"({"schema_version":1,"outbounds":[{"type":"direct","tag":"direct"}],
           "route":{"rule_set":[{"type":"remote","tag":"r","download_detour":"direct"}]},
           "dns":{"fakeip":{},"servers":[{"tag":"a","address":"tls://1.1.1.1:853","strategy":"ipv4_only"}],
                  "final":"a","rules":[{"outbound":"any","server":"a"}]},
           "inbounds":[{"type":"tun","sniff":true}]})",
       "legacy inbound sniff needs an equivalent route sniff action"},
  };
  // Each refusal is also checked to leave its input unchanged, including the last row, which
  // passes through the schema, rule-set, DNS server and outbound rule rewrites before the sniff
  // step refuses.
  for (const Refused& c : cases) expect_refused(c);
}

}  // namespace
}  // namespace policy::core_config
