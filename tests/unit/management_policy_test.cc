// Management routing: the choice of the direct DNS server, the reserved
// outbound, the placement of the two management rules, and the refusals.
#include "policy/management_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "base/build_settings.h"

namespace policy::management_policy {
namespace {

using base::json::Value;

// Returns an empty Value when parsing fails, after recording a nonfatal failure, so a bad test
// literal fails the case without crashing the later steps.
Value parse(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : Value();
}

// Builds a JSON array of the management hosts in build order. A comma is added only once the text
// holds more than the opening bracket, so three hosts give ["a","b","c"] with no leading or
// trailing comma.
std::string domains() {
  std::string text = "[";
  for (std::string_view host : base::build::management_hosts()) {
    if (text.size() > 1) text += ",";
    text += "\"" + std::string(host) + "\"";
  }
  return text + "]";
}

// The route rule adapt is expected to add: every management domain goes to the reserved outbound
// tag.
std::string route_rule() {
  return R"({"action":"route","domain":)" + domains() + R"(,"outbound":"tavrel-management-direct"})";
}

// The DNS rule adapt is expected to add, naming the tag of the chosen direct server, e.g. "plain"
// when kDirectServer is the one picked.
std::string dns_rule(std::string_view server) {
  return R"({"action":"route","domain":)" + domains() + R"(,"server":")" + std::string(server) + "\"}";
}

// The expected reserved outbound. Inputs sometimes list the same members in another order, so the
// comparisons depend on parse followed by write giving one form for both.
constexpr std::string_view kReserved = R"({"tag":"tavrel-management-direct","type":"direct"})";
// These two rules always head the route rules built by doc, and every expected result keeps them
// first, ahead of the management rule.
constexpr std::string_view kHijack = R"({"action":"hijack-dns","port":53})";
constexpr std::string_view kSelfDrop =
    R"({"action":"reject","ip_cidr":["198.18.3.1/32"],"method":"drop","network":"udp"})";
// Qualifies as the direct server: a UDP type, a string tag, a bare IPv4 literal with no port, and
// no detour.
constexpr std::string_view kDirectServer = R"({"type":"udp","tag":"plain","server":"9.9.9.9"})";

// A document as the TUN policy leaves it, with the given DNS servers.
std::string doc(std::string_view servers, std::string_view outbounds = R"([{"tag":"proxy"}])",
                std::string_view rules = "",
                std::string_view dns_extra = "") {
  // The route rules always begin with the two head rules. Extra rules follow after a comma, so
  // `rules` must be a comma-separated list with no brackets.
  std::string route_rules = std::string(kHijack) + "," + std::string(kSelfDrop);
  // dns_extra is spliced right after the servers array inside the dns object, so it must begin
  // with its own comma.
  if (!rules.empty()) route_rules += "," + std::string(rules);
  return R"({"dns":{"servers":)" + std::string(servers) + std::string(dns_extra) +
         R"(},"outbounds":)" + std::string(outbounds) + R"(,"route":{"rules":[)" + route_rules +
         "]}}";
}

// host_of_https_url keeps only the host of an https URL, dropping any port and path, and gives an
// empty string for http or scheme-less text. The third management host is derived from the runtime
// download base URL in the same way.
TEST(ManagementHosts, TheDownloadHostIsTheHostOfTheDownloadBase) {
  struct Case {
    std::string_view url;
    std::string_view host;
  };
  const Case cases[] = {
      {"https://dl.example.net/public/runtime", "dl.example.net"},
      {"https://127.0.0.1:8443/mirror/public/runtime", "127.0.0.1"},
      {"https://mirror.example.org", "mirror.example.org"},
      {"http://dl.example.net/public/runtime", ""},
      {"dl.example.net/public/runtime", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(base::build::host_of_https_url(c.url), c.host) << c.url;
  const auto hosts = base::build::management_hosts();
  EXPECT_EQ(hosts[0], "api.brumaldoxen.net");
  EXPECT_EQ(hosts[1], "cert.brumaldoxen.net");
  EXPECT_EQ(hosts[2], base::build::host_of_https_url(base::build::runtime_download_base_url()));
}

struct RefusalCase {
  const char* name;
  std::string document;
  const char* message;
};

// Every way to fail picking a direct server gives the same message. The two "first qualifying
// server" cases show that the first address-qualified server decides: a badly tagged first server
// is refused even when a later one would qualify.
TEST(ManagementPolicyTest, RefusesWithExactMessages) {
  const char* no_direct =
      "Tavrel management needs an IP-addressed direct DNS transport in the signed policy";
  const RefusalCase cases[] = {
      {"servers missing", R"({"dns":{}})", no_direct},
      {"dns not an object", R"({"dns":"x"})", no_direct},
      {"servers empty", doc("[]"), no_direct},
      {"only fakeip and local", doc(R"([{"type":"fakeip","tag":"f"},{"type":"local","tag":"l","server":"1.1.1.1"}])"),
       no_direct},
      {"host name", doc(R"([{"type":"udp","tag":"a","server":"dns.google"}])"), no_direct},
      {"detour", doc(R"([{"type":"udp","tag":"a","server":"8.8.8.8","detour":"proxy"}])"), no_direct},
      {"address with port", doc(R"([{"type":"udp","tag":"a","server":"8.8.8.8:53"}])"), no_direct},
      {"bracketed IPv6", doc(R"([{"type":"udp","tag":"a","server":"[2001:db8::1]"}])"), no_direct},
      {"first qualifying server without tag",
       doc(R"([{"type":"udp","server":"8.8.8.8"},{"type":"udp","tag":"b","server":"1.1.1.1"}])"), no_direct},
      {"first qualifying server with numeric tag",
       doc(R"([{"type":"udp","tag":7,"server":"8.8.8.8"},{"type":"udp","tag":"b","server":"1.1.1.1"}])"),
       no_direct},
      {"outbounds missing", R"({"dns":{"servers":[)" + std::string(kDirectServer) + R"(]},"route":{"rules":[]}})",
       "outbounds missing"},
      {"reserved outbound with an extra member",
       doc(std::string("[") + std::string(kDirectServer) + "]",
           R"([{"tag":"tavrel-management-direct","type":"direct","bind_interface":"eth0"}])"),
       "reserved Tavrel management outbound conflicts with policy"},
      {"reserved tag on another type",
       doc(std::string("[") + std::string(kDirectServer) + "]",
           R"([{"tag":"tavrel-management-direct","type":"block"},)" + std::string(kReserved) + "]"),
       "reserved Tavrel management outbound conflicts with policy"},
      {"route missing", R"({"dns":{"servers":[)" + std::string(kDirectServer) + R"(]},"outbounds":[]})",
       "route missing"},
      {"route rules missing",
       R"({"dns":{"servers":[)" + std::string(kDirectServer) + R"(]},"outbounds":[],"route":{}})",
       "route rules missing"},
      {"DNS rules not an array", doc(std::string("[") + std::string(kDirectServer) + "]", "[]", "",
                                     R"(,"rules":{})"),
       "DNS rules missing"},
  };
  // Each document must be refused, and the message must match exactly, not merely contain the
  // expected text.
  for (const RefusalCase& c : cases) {
    Value document = parse(c.document);
    base::Status status = adapt(document);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().message(), c.message) << c.name;
  }
}

struct AdaptCase {
  const char* name;
  std::string document;
  std::string expected;
};

TEST(ManagementPolicyTest, RoutesManagementHostsDirect) {
  const std::string reserved(kReserved);
  const std::string head = std::string(kHijack) + "," + std::string(kSelfDrop);
  const std::string direct = std::string(kDirectServer);
  const std::string fakeip = R"({"type":"fakeip","tag":"fake"})";
  // The first case shows that a document without dns is left untouched, even with outbounds that
  // are not an array. The others show the placements. The DNS rule goes before any existing DNS
  // rules. The route rule goes right after the two head rules, or at the end of a shorter list.
  // auto_detect_interface is set to true unless it is already false. The reserved outbound is
  // appended unless an exact match is present.
  const AdaptCase cases[] = {
      {"no dns: nothing changes", R"({"outbounds":"x","route":{"rules":[]}})",
       R"({"outbounds":"x","route":{"rules":[]}})"},
      {"fakeip skipped, IPv4 literal chosen; rule after the two managed rules",
       doc("[" + fakeip + "," + direct + "]", R"([{"tag":"proxy"}])", R"({"outbound":"proxy"})"),
       R"({"dns":{"rules":[)" + dns_rule("plain") + R"(],"servers":[)" + fakeip + "," + direct +
           R"(]},"outbounds":[{"tag":"proxy"},)" + reserved +
           R"(],"route":{"auto_detect_interface":true,"rules":[)" + head + "," + route_rule() +
           R"(,{"outbound":"proxy"}]}})"},
      {"server without type, IPv6 literal; existing rules and settings kept",
       doc(R"([{"tag":"v6","server":"2001:4860:4860::8888"}])",
           "[" + std::string(R"({"type":"direct","tag":"tavrel-management-direct"})") + "]",
           R"({"outbound":"a"},)" + route_rule(), R"(,"rules":[{"server":"v6"}])"),
       R"({"dns":{"rules":[)" + dns_rule("v6") +
           R"(,{"server":"v6"}],"servers":[{"server":"2001:4860:4860::8888","tag":"v6"}]},"outbounds":[)" +
           reserved + R"(],"route":{"auto_detect_interface":true,"rules":[)" + head +
           R"(,{"outbound":"a"},)" + route_rule() + "]}}"},
      {"auto_detect_interface false stays; short rule list gets the rule at its end",
       R"({"dns":{"servers":[)" + direct + R"(]},"outbounds":[],"route":{"auto_detect_interface":false,"rules":[]}})",
       R"({"dns":{"rules":[)" + dns_rule("plain") + R"(],"servers":[)" + direct + R"(]},"outbounds":[)" +
           reserved + R"(],"route":{"auto_detect_interface":false,"rules":[)" + route_rule() + "]}}"},
  };
  // Runs adapt twice. The second run must succeed and change nothing, so rules or a reserved
  // outbound already present, as in the third case, are not added again.
  for (const AdaptCase& c : cases) {
    Value document = parse(c.document);
    base::Status status = adapt(document);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().message();
    const std::string once = base::json::write(document);
    // The expected text goes through parse and write too, so member order and spacing in the
    // literal do not matter.
    EXPECT_EQ(once, base::json::write(parse(c.expected))) << c.name;
    ASSERT_TRUE(adapt(document).ok()) << c.name;
    EXPECT_EQ(base::json::write(document), once) << c.name;
  }
}

}  // namespace
}  // namespace policy::management_policy
