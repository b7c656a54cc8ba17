// The desktop TUN policy: refusals with their exact messages, the address
// merging and IPv6 dropping, the two leading route rules, and the DNS
// gateway and IPv6 questions asked of a rendered configuration.
#include "policy/network_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace policy::network_policy {
namespace {

using base::json::Value;

// Records a non-fatal failure naming the offending text and returns a default-constructed Value,
// so one malformed fixture fails its own case without stopping the loop it sits in.
Value parse(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : Value();
}

// A document with one TUN inbound (auto_route on) carrying `members`, and an
// empty route section.
std::string tun_doc(std::string_view members, std::string_view route = R"({})") {
  // Members are spliced in after auto_route, with a leading comma only when non-empty, so
  // tun_doc("") gives {"inbounds":[{"type":"tun","auto_route":true}],"route":{}}. Members must be
  // written without a trailing comma. The route is inserted as raw JSON, so a case can pass a
  // non-object.
  std::string doc = R"({"inbounds":[{"type":"tun","auto_route":true)";
  if (!members.empty()) doc += "," + std::string(members);
  return doc + R"(}],"route":)" + std::string(route) + "}";
}

// The DNS hijack rule that every adapted document must carry as its first route rule. Its two
// members are already in the order the writer emits them.
constexpr std::string_view kHijack = R"({"action":"hijack-dns","port":53})";

// Builds the rule that drops UDP sent to the TUN's own host addresses. `cidrs` is a raw
// comma-separated list of quoted strings, and the members are in alphabetical order so the text
// equals what base::json::write produces.
std::string self_drop(std::string_view cidrs) {
  return R"({"action":"reject","ip_cidr":[)" + std::string(cidrs) +
         R"(],"method":"drop","network":"udp"})";
}

// Builds the expected output for one TUN inbound: address as an array, auto_route, strict_route
// always true and type, then the given rules. The text is round-tripped through parse and write so
// it carries the writer's sorted keys. extra_members must end with a comma, and the round trip
// re-sorts it into place.
std::string adapted(std::string_view address, std::string_view rules,
                    std::string_view extra_members = "") {
  std::string doc = R"({"inbounds":[{"address":[)" + std::string(address) +
                    R"(],"auto_route":true,)" + std::string(extra_members) +
                    R"("strict_route":true,"type":"tun"}],"route":{"rules":[)" +
                    std::string(rules) + "]}}";
  return base::json::write(parse(doc));
}

// name only labels failures; message is compared character for character with the returned error.
struct RefusalCase {
  const char* name;
  std::string document;
  const char* message;
};

TEST(NetworkPolicyTest, RefusesWithExactMessages) {
  // Shared by the three auto_route cases and kept as a local string, so the c_str() pointers
  // stored in the cases stay valid for the whole loop.
  const std::string auto_route = "desktop TUN requires auto_route; refusing a partially captured connection";
  // Refused members are checked in the policy's own order, not the document's, so
  // route_address_set wins over exclude_package listed before it, and even a false value is
  // refused. A /31 or /127 prefix leaves no gateway. Prefix text goes through an integer parser
  // whose messages are passed on: 256 overflows, and in /300x the overflow is found before the bad
  // digit. An auto_route error on a second TUN shows each TUN is adapted before the exactly-one
  // count.
  const RefusalCase cases[] = {
      {"no inbounds", R"({"route":{}})", "desktop policy needs TUN inbounds"},
      {"inbounds not an array", R"({"inbounds":{},"route":{}})", "desktop policy needs TUN inbounds"},
      {"auto_route false", R"({"inbounds":[{"type":"tun","auto_route":false}],"route":{}})",
       auto_route.c_str()},
      {"auto_route text", R"({"inbounds":[{"type":"tun","auto_route":"true"}],"route":{}})",
       auto_route.c_str()},
      {"auto_route missing", R"({"inbounds":[{"type":"tun"}],"route":{}})", auto_route.c_str()},
      {"exclude address", tun_doc(R"("route_exclude_address":["10.0.0.0/8"])"),
       "desktop TUN cannot use route_exclude_address; use explicit sing-box route rules for exceptions"},
      {"first refused member in list order wins",
       tun_doc(R"("exclude_package":"x","include_uid":[0],"route_address_set":"s")"),
       "desktop TUN cannot use route_address_set; use explicit sing-box route rules for exceptions"},
      {"refused false value", tun_doc(R"("exclude_interface":false)"),
       "desktop TUN cannot use exclude_interface; use explicit sing-box route rules for exceptions"},
      {"address number", tun_doc(R"("address":5)"), "invalid TUN addresses"},
      {"address null", tun_doc(R"("inet6_address":null)"), "invalid TUN addresses"},
      {"address array with number", tun_doc(R"("address":["10.0.0.1/30",1])"), "invalid TUN address"},
      {"no prefix", tun_doc(R"("address":"172.19.0.1")"), "TUN address needs a prefix"},
      {"IPv4 prefix 31", tun_doc(R"("address":"172.19.0.1/31")"), "TUN prefix must include a gateway address"},
      {"IPv6 prefix 127", tun_doc(R"("address":"fdfe::1/127")"), "TUN prefix must include a gateway address"},
      {"bad address", tun_doc(R"("address":"172.19.0/30")"), "invalid IP address syntax"},
      {"leading zero", tun_doc(R"("address":"172.019.0.1/30")"), "invalid IP address syntax"},
      {"host name", tun_doc(R"("address":"tun.local/30")"), "invalid IP address syntax"},
      {"empty prefix", tun_doc(R"("address":"172.19.0.1/")"), "cannot parse integer from empty string"},
      {"plus alone", tun_doc(R"("address":"172.19.0.1/+")"), "invalid digit found in string"},
      {"negative prefix", tun_doc(R"("address":"172.19.0.1/-1")"), "invalid digit found in string"},
      {"second slash", tun_doc(R"("address":"172.19.0.1/30/1")"), "invalid digit found in string"},
      {"prefix over u8", tun_doc(R"("address":"172.19.0.1/256")"), "number too large to fit in target type"},
      {"overflow before bad digit", tun_doc(R"("address":"172.19.0.1/300x")"),
       "number too large to fit in target type"},
      {"inet6 checked after inet4", tun_doc(R"("inet4_address":"10.0.0.1/30","inet6_address":"fd::1")"),
       "TUN address needs a prefix"},
      {"no TUN inbound", R"({"inbounds":[{"type":"mixed"}],"route":{}})",
       "desktop policy requires exactly one TUN inbound"},
      {"two TUN inbounds",
       R"({"inbounds":[{"type":"tun","auto_route":true},{"type":"tun","auto_route":true}],"route":{}})",
       "desktop policy requires exactly one TUN inbound"},
      {"second TUN adapted before the count",
       R"({"inbounds":[{"type":"tun","auto_route":true},{"type":"tun","auto_route":false}],"route":{}})",
       auto_route.c_str()},
      {"route missing", R"({"inbounds":[{"type":"tun","auto_route":true}]})", "desktop policy needs route settings"},
      {"route not an object", tun_doc("", R"([])"), "desktop policy needs route settings"},
      {"rules not an array", tun_doc("", R"({"rules":{}})"), "invalid route rules"},
  };
  // ASSERT_FALSE returns from the whole test, so a case that wrongly succeeds stops the remaining
  // cases instead of reading error() on an ok status.
  for (const RefusalCase& c : cases) {
    Value document = parse(c.document);
    base::Status status = adapt_ipv4_compatibility(document);
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_EQ(status.error().message(), c.message) << c.name;
  }
}

struct AdaptCase {
  const char* name;
  std::string document;
  std::string expected;
};

TEST(NetworkPolicyTest, AdaptsAddressesAndRules) {
  // Copied into a std::string so it can be joined with operator+ when building the expected rule
  // lists.
  const std::string hijack(kHijack);
  const AdaptCase cases[] = {
      {"IPv6 dropped", tun_doc(R"("address":["172.19.0.1/30","fdfe:dcba:9876::1/126"])"),
       adapted(R"("172.19.0.1/30")", hijack + "," + self_drop(R"("172.19.0.1/32")"))},
      {"IPv6 alone gives the default", tun_doc(R"("address":"fdfe::1/126")"),
       adapted(R"("198.18.3.1/30")", hijack + "," + self_drop(R"("198.18.3.1/32")"))},
      {"no address gives the default", tun_doc(""),
       adapted(R"("198.18.3.1/30")", hijack + "," + self_drop(R"("198.18.3.1/32")"))},
      {"inet4_address becomes address", tun_doc(R"("inet4_address":"172.19.0.1/30")"),
       adapted(R"("172.19.0.1/30")", hijack + "," + self_drop(R"("172.19.0.1/32")"))},
      {"three members merged in order, host prefixes without duplicates",
       tun_doc(R"("inet6_address":["fd00::1/64"],"inet4_address":["10.1.0.1/30","10.0.0.1/24"],)"
               R"("address":"10.0.0.1/24","strict_route":false)"),
       adapted(R"("10.0.0.1/24","10.1.0.1/30","10.0.0.1/24")",
               hijack + "," + self_drop(R"("10.0.0.1/32","10.1.0.1/32")"))},
      {"plus sign on the prefix", tun_doc(R"("address":"172.19.0.1/+30")"),
       adapted(R"("172.19.0.1/+30")", hijack + "," + self_drop(R"("172.19.0.1/32")"))},
      {"empty exception values tolerated and kept",
       tun_doc(R"("address":"10.0.0.1/30","route_exclude_address":[],"include_package":"","exclude_uid":null)"),
       adapted(R"("10.0.0.1/30")", hijack + "," + self_drop(R"("10.0.0.1/32")"),
               R"("exclude_uid":null,"include_package":"","route_exclude_address":[],)")},
      {"managed rules already in front are kept",
       tun_doc(R"("address":"10.0.0.1/30")",
               R"({"rules":[)" + hijack + "," + self_drop(R"("10.0.0.1/32")") + R"(,{"outbound":"direct"}]})"),
       adapted(R"("10.0.0.1/30")",
               hijack + "," + self_drop(R"("10.0.0.1/32")") + R"(,{"outbound":"direct"})")},
      {"hijack rule with a third member is not the hijack rule",
       tun_doc(R"("address":"10.0.0.1/30")",
               R"({"rules":[{"action":"hijack-dns","port":53,"invert":false}]})"),
       adapted(R"("10.0.0.1/30")", hijack + "," + self_drop(R"("10.0.0.1/32")") +
                                       R"(,{"action":"hijack-dns","invert":false,"port":53})")},
      {"stale self-drop rule gets a fresh one in front",
       tun_doc(R"("address":"10.0.0.1/30")",
               R"({"rules":[)" + hijack + "," + self_drop(R"("10.9.9.9/32")") + "]}"),
       adapted(R"("10.0.0.1/30")", hijack + "," + self_drop(R"("10.0.0.1/32")") + "," +
                                       self_drop(R"("10.9.9.9/32")"))},
      {"hijack rule alone", tun_doc(R"("address":"10.0.0.1/30")", R"({"rules":[)" + hijack + "]}"),
       adapted(R"("10.0.0.1/30")", hijack + "," + self_drop(R"("10.0.0.1/32")"))},
  };
  // Each case is adapted twice. The second pass must leave the written text unchanged, which
  // checks that the managed rules are recognised rather than added again.
  for (const AdaptCase& c : cases) {
    Value document = parse(c.document);
    base::Status status = adapt_ipv4_compatibility(document);
    // The streamed message is evaluated only when the assertion fails, so error() is read only on
    // a failed status.
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error().message();
    const std::string once = base::json::write(document);
    EXPECT_EQ(once, c.expected) << c.name;
    // Adapting the adapted document changes nothing.
    ASSERT_TRUE(adapt_ipv4_compatibility(document).ok()) << c.name;
    EXPECT_EQ(base::json::write(document), once) << c.name;
  }
}

// Only the TUN inbound is rewritten. A bare string entry and a mixed inbound with an unparsable
// address pass through untouched, while the TUN gets its address as an array and strict_route set.
TEST(NetworkPolicyTest, LeavesOtherInboundsAlone) {
  Value document = parse(
      R"({"inbounds":["x",{"type":"mixed","listen":"127.0.0.1","address":"bad"},)"
      R"({"type":"tun","auto_route":true,"address":"10.0.0.1/30"}],"route":{}})");
  ASSERT_TRUE(adapt_ipv4_compatibility(document).ok());
  EXPECT_EQ(base::json::write(document.get_object().at("inbounds")),
            R"(["x",{"address":"bad","listen":"127.0.0.1","type":"mixed"},)"
            R"({"address":["10.0.0.1/30"],"auto_route":true,"strict_route":true,"type":"tun"}])");
}

// Builds a rendered configuration with a mixed inbound ahead of the TUN, so lookups must go by
// type rather than position. `addresses` is inserted raw, which lets cases supply a non-array.
// These queries need neither auto_route nor a route section.
std::string with_addresses(std::string_view addresses) {
  return R"({"inbounds":[{"type":"mixed"},{"type":"tun","address":)" + std::string(addresses) + "}]}";
}

// message is read only when gateway is nullptr.
struct GatewayCase {
  std::string document;
  const char* gateway;  // nullptr when an error is expected
  const char* message;
};

TEST(NetworkPolicyTest, DnsServerIsTheGatewayNextToTheAddress) {
  const GatewayCase cases[] = {
      {with_addresses(R"(["198.18.3.1/30"])"), "198.18.3.2", nullptr},
      {with_addresses(R"(["10.0.0.254/24"])"), "10.0.0.255", nullptr},
      {with_addresses(R"(["10.0.0.1/0"])"), "10.0.0.2", nullptr},
      {with_addresses(R"(["fd00::1/64","10.0.0.1/+30","10.9.0.1/30"])"), "10.0.0.2", nullptr},
      {with_addresses(R"(["10.0.0.3/30"])"), nullptr, "TUN gateway is outside its subnet"},
      {with_addresses(R"(["255.255.255.255/8"])"), nullptr, "TUN gateway overflow"},
      {with_addresses(R"(["10.0.0.1/31"])"), nullptr, "TUN prefix must include a DNS gateway"},
      {with_addresses(R"(["10.0.0.1/4294967296"])"), nullptr, "number too large to fit in target type"},
      {with_addresses(R"(["10.0.0.1/"])"), nullptr, "cannot parse integer from empty string"},
      {with_addresses(R"(["fd00::1/64"])"), nullptr, "IPv4 DNS gateway is missing"},
      {with_addresses(R"([])"), nullptr, "IPv4 DNS gateway is missing"},
      {with_addresses(R"(["10.0.0.1"])"), nullptr, "invalid TUN address"},
      {with_addresses(R"([7])"), nullptr, "invalid TUN address"},
      {with_addresses(R"("10.0.0.1/30")"), nullptr, "adapted TUN addresses are missing"},
      {R"({"inbounds":[{"type":"mixed"}]})", nullptr, "TUN inbound is missing"},
      {R"({"inbounds":{}})", nullptr, "TUN inbound is missing"},
  };
  // gateway doubles as the selector: when it is non-null, success is expected and the value
  // compared.
  for (const GatewayCase& c : cases) {
    auto result = dns_server(parse(c.document));
    if (c.gateway != nullptr) {
      ASSERT_TRUE(result.ok()) << c.document << ": " << result.error().message();
      EXPECT_EQ(*result, c.gateway) << c.document;
    } else {
      ASSERT_FALSE(result.ok()) << c.document;
      EXPECT_EQ(result.error().message(), c.message) << c.document;
    }
  }
}

// captures is only compared when message is nullptr.
struct Ipv6Case {
  std::string document;
  bool captures;
  const char* message;  // nullptr on success
};

// Every entry is parsed rather than stopping at the first IPv6 one, so a bad entry after
// fd00::1/64 still fails. With no TUN inbound it reports missing addresses, not the missing
// inbound that dns_server reports.
TEST(NetworkPolicyTest, CapturesIpv6OnlyWithAnIpv6Address) {
  const Ipv6Case cases[] = {
      {with_addresses("[]"), false, nullptr},
      {with_addresses(R"(["10.0.0.1/30"])"), false, nullptr},
      {with_addresses(R"(["10.0.0.1/30","fd00::1/64"])"), true, nullptr},
      {with_addresses(R"(["fd00::1/64","x/3"])"), false, "invalid IP address syntax"},
      {with_addresses(R"(["10.0.0.1"])"), false, "invalid TUN address"},
      {with_addresses(R"(null)"), false, "adapted TUN addresses are missing"},
      {R"({"inbounds":[]})", false, "adapted TUN addresses are missing"},
  };
  for (const Ipv6Case& c : cases) {
    auto result = captures_ipv6(parse(c.document));
    if (c.message == nullptr) {
      ASSERT_TRUE(result.ok()) << c.document << ": " << result.error().message();
      EXPECT_EQ(*result, c.captures) << c.document;
    } else {
      ASSERT_FALSE(result.ok()) << c.document;
      EXPECT_EQ(result.error().message(), c.message) << c.document;
    }
  }
}

}  // namespace
}  // namespace policy::network_policy
