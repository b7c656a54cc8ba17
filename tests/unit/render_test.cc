// Rendering of bootstraps into the core configuration: whole-document
// fixtures for each outbound type (bootstrap in, configuration text out), the
// refusals in their order with exact messages, and the properties every
// render keeps (deterministic, adaptations settled, input untouched).
#include "policy/render.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/crypto.h"
#include "policy/management_policy.h"
#include "policy/network_policy.h"

namespace policy {
namespace {

using base::json::Object;
using base::json::Value;

// These fixed arguments go to every render_sing_box call below. WritesCompactSortedText shows that
// the cache path, controller and secret passed in appear verbatim in the experimental section, so
// the expected fixture texts depend on these three values.
constexpr std::string_view kCachePath = "/var/lib/brumaldoxen/sing-box-cache.db";
constexpr std::string_view kController = "127.0.0.1:9090";
constexpr std::string_view kSecret = "s3cret";

// Reads a fixture file from the source tree under HELPER_SOURCE_DIR. A missing file records a
// failure but still returns empty text. The test then fails on its own comparison instead of
// stopping here.
std::string fixture_text(const std::string& name) {
  std::ifstream in(std::string(HELPER_SOURCE_DIR) + "/tests/fixtures/render/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Parses JSON text. On a parser refusal it records the parser's message and returns a default
// Value, so a broken fixture shows up as a later mismatch instead of an exception.
Value parse(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.ok()) << (value.ok() ? "" : value.error().message());
  return value.ok() ? std::move(value).value() : Value();
}

// Loads "<kind>.bootstrap.json" and passes it through trust::read_bootstrap. On refusal it logs
// the kind with the reader's message and returns a default-constructed Bootstrap, so the calling
// test continues.
trust::Bootstrap load_bootstrap(const std::string& kind) {
  auto bootstrap = trust::read_bootstrap(parse(fixture_text(kind + ".bootstrap.json")));
  EXPECT_TRUE(bootstrap.ok()) << kind << ": " << (bootstrap.ok() ? "" : bootstrap.error().message());
  return bootstrap.ok() ? std::move(bootstrap).value() : trust::Bootstrap{};
}

// The rendered text; rendering a spare copy that gives up its policy must
// end the same way.
base::Result<std::string> render(const trust::Bootstrap& bootstrap) {
  // Renders twice and cross-checks the results. The first call renders by reference. The second
  // renders a copy moved into render_sing_box_value. The written value, or the refusal message,
  // must equal the first result, so the two entry points agree on success text and on exact
  // refusals. Every test that calls render therefore checks both paths.
  base::Result<std::string> text = render_sing_box(bootstrap, kCachePath, kController, kSecret);
  trust::Bootstrap spare = bootstrap;
  auto taken = render_sing_box_value(std::move(spare), kCachePath, kController, kSecret);
  EXPECT_EQ(taken.ok() ? base::json::write(*taken) : taken.error().message(),
            text.ok() ? *text : text.error().message());
  // The spare has been moved into render_sing_box_value, yet its managed_outbound_tag must still
  // match the original. The by-value path is therefore held to leaving that field of the
  // moved-from copy alone.
  EXPECT_EQ(spare.managed_outbound_tag, bootstrap.managed_outbound_tag);
  return text;
}

// Builds a three-part dot-separated token. Only the middle part changes between calls: it is the
// base64url encoding of the given claims text. The first and last parts are the same constants
// every time.
std::string grant_with_claims(std::string_view claims) {
  return "eyJhbGciOiJFZERTQSJ9." + base::base64url_encode(claims) + ".c2lnbmF0dXJl";
}

// Returns a mutable reference to outbound number index of the policy, so a refusal case can edit
// it in place. The cases below use index 0 for the hysteria2 and naive fixtures and index 1 for
// vless, which follows each fixture's outbound layout.
Object& managed(trust::Bootstrap& bootstrap, std::size_t index) {
  return bootstrap.policy.get_object()["outbounds"].get_array()[index].get_object();
}

// Each kind has a bootstrap fixture and an expected fixture. The render of the first must match
// the second exactly, and the same loop also checks determinism, that the input is left alone, and
// that the adaptations are already settled.
TEST(RenderTest, FixturesRenderToTheExpectedText) {
  for (const std::string kind : {"hysteria2", "vless", "naive"}) {
    const trust::Bootstrap bootstrap = load_bootstrap(kind);
    // The policy's written text is captured before any render. After two renders it must be
    // byte-identical, which shows that neither the by-reference path nor the copy used inside
    // render touched the caller's bootstrap.
    const std::string policy_before = base::json::write(bootstrap.policy);
    auto text = render(bootstrap);
    ASSERT_TRUE(text.ok()) << kind << ": " << text.error().message();
    // The expected file is parsed and written again, so its whitespace and key order in the
    // fixture do not matter. Only its content, in the writer's canonical form, is compared.
    EXPECT_EQ(*text, base::json::write(parse(fixture_text(kind + ".expected.json")))) << kind;

    // The same arguments give the same text; the input is not touched.
    auto again = render(bootstrap);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *text) << kind;
    EXPECT_EQ(base::json::write(bootstrap.policy), policy_before) << kind;

    // Each adaptation applied to the rendered output changes nothing.
    Value output = parse(*text);
    // Render must already have applied both adaptations. Running the IPv4 one and then the
    // management one on the parsed output must each succeed and leave the written text equal to
    // the render. A change at either step means render left work undone or the adaptation is not
    // idempotent.
    ASSERT_TRUE(network_policy::adapt_ipv4_compatibility(output).ok()) << kind;
    EXPECT_EQ(base::json::write(output), *text) << kind;
    ASSERT_TRUE(management_policy::adapt(output).ok()) << kind;
    EXPECT_EQ(base::json::write(output), *text) << kind;
  }
}

// Swaps in a small inline policy so the whole output can be written out literally. The naive
// fixture still supplies the node and credential that fill the placeholders.
TEST(RenderTest, WritesCompactSortedText) {
  trust::Bootstrap bootstrap = load_bootstrap("naive");
  // The "@proxy.*" strings and server_port 0 are the markers render fills. The expected text shows
  // them replaced by the fixture's server name, port 443, username and password.
  bootstrap.policy = parse(R"({"outbounds":[{"type":"naive","tag":"naive-out",
      "server":"@proxy.server","server_port":0,"username":"@proxy.username",
      "password":"@proxy.password","udp_over_tcp":true,"quic":false,
      "tls":{"server_name":"@proxy.server_name"}}],
      "inbounds":[{"type":"tun","auto_route":true,"address":"10.0.0.1/30"}],"route":{}})");
  // A tab in the cache path and a quote in the secret show that these arguments are JSON-escaped
  // in the output, not pasted in raw.
  auto text = render_sing_box(bootstrap, "/c\tache.db", "127.0.0.1:1", "k\"ey");
  ASSERT_TRUE(text.ok()) << text.error().message();
  // Keys are sorted at every depth and there is no whitespace. Render also adds content: the
  // single TUN address becomes a one-element array, strict_route is added, the experimental
  // section gains the cache_file and clash_api objects, and route gains a DNS hijack on port 53
  // plus a UDP drop for the /32 of the TUN address.
  EXPECT_EQ(*text,
            R"({"experimental":{"cache_file":{"cache_id":"brumaldoxen-tavrel","enabled":true,)"
            R"("path":"/c\tache.db"},"clash_api":{"access_control_allow_origin":[],)"
            R"("access_control_allow_private_network":false,"external_controller":"127.0.0.1:1",)"
            R"("secret":"k\"ey"}},"inbounds":[{"address":["10.0.0.1/30"],"auto_route":true,)"
            R"("strict_route":true,"type":"tun"}],"outbounds":[{"password":)"
            R"("Zk9_x-3mQ7pLr2sT8vWy1AbCdEfGhIjKlMnOpQrStUv","quic":false,"server":"naive.example.net",)"
            R"("server_port":443,"tag":"naive-out","tls":{"server_name":"naive.example.net"},)"
            R"("type":"naive","udp_over_tcp":true,"username":"6f1c2b8e-4d3a-4b2f-9e1d-0a1b2c3d4e5f"}],)"
            R"("route":{"rules":[{"action":"hijack-dns","port":53},{"action":"reject",)"
            R"("ip_cidr":["10.0.0.1/32"],"method":"drop","network":"udp"}]}})");
}

TEST(RenderTest, CachePathBytesThatAreNotUtf8BecomeReplacementCharacters) {
  const trust::Bootstrap bootstrap = load_bootstrap("naive");
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"/state/caf\xC3\xA9.db", "/state/caf\xC3\xA9.db"},
      {"/a\xFF" "b", "/a\xEF\xBF\xBD" "b"},
      {"/a\xC3(", "/a\xEF\xBF\xBD("},
      {"/a\xE2\x82", "/a\xEF\xBF\xBD"},  // truncated sequence at the end: one replacement
      {"/a\xED\xA0\x80", "/a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"/a\xF0\x9F\x98\x80", "/a\xF0\x9F\x98\x80"},
  };
  // Only the cache path varies between cases. The path is read back from the parsed output, so the
  // comparison is between decoded JSON strings rather than escape sequences in the text, and
  // well-formed input must come back unchanged.
  for (const Case& c : cases) {
    auto text = render_sing_box(bootstrap, c.path, kController, kSecret);
    ASSERT_TRUE(text.ok()) << text.error().message();
    const Value output = parse(*text);
    EXPECT_EQ(std::string_view(output.get_object().at("experimental").get_object().at("cache_file")
                                   .get_object().at("path").get_string()),
              c.expected);
  }
}

TEST(RenderTest, Hysteria2CopiesOnlyTheBandwidthClaimsPresent) {
  trust::Bootstrap bootstrap = load_bootstrap("hysteria2");
  // These claims carry up_mbps but no down_mbps, so the render must take up_mbps from the claims
  // and keep the down_mbps value of 10 that the claims do not supply.
  bootstrap.grant = grant_with_claims(
      R"({"did":"6f1c2b8e-4d3a-4b2f-9e1d-0a1b2c3d4e5f","exp":4102444800,"nid":"tokyo-1","up_mbps":30})");
  auto text = render(bootstrap);
  ASSERT_TRUE(text.ok()) << text.error().message();
  const Value output = parse(*text);
  const Object& outbound = output.get_object().at("outbounds").get_array()[0].get_object();
  EXPECT_EQ(outbound.at("up_mbps").to_number<std::int64_t>(), 30);
  EXPECT_EQ(outbound.at("down_mbps").to_number<std::int64_t>(), 10);
  // The hysteria2 password is the entire grant token, all three parts, not just its claims.
  EXPECT_EQ(std::string_view(outbound.at("password").get_string()), bootstrap.grant);
}

// The cases define udp_over_tcp_enabled as follows. It is true for boolean true. It is also true
// for an object whose enabled is boolean true and whose version is absent, null, 0 or 2. Version
// 3, version -1, the non-integer 2.0 and the text "2" all give false. So do the number 1, the text
// "true", an enabled given as text, and an object without enabled.
TEST(RenderTest, UdpOverTcpRule) {
  struct Case {
    const char* value;  // nullptr: member absent
    bool enabled;
  } cases[] = {
      {nullptr, false},
      {"true", true},
      {"false", false},
      {"1", false},
      {R"("true")", false},
      {R"({"enabled":true})", true},
      {R"({"enabled":true,"version":null})", true},
      {R"({"enabled":true,"version":0})", true},
      {R"({"enabled":true,"version":2})", true},
      {R"({"enabled":true,"version":3})", false},
      {R"({"enabled":true,"version":-1})", false},
      {R"({"enabled":true,"version":2.0})", false},
      {R"({"enabled":true,"version":"2"})", false},
      {R"({"enabled":"true"})", false},
      {R"({"version":1})", false},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      // An absent member is passed as a null pointer. That is a different input from a parsed JSON
      // null, which is not among these cases.
      EXPECT_EQ(udp_over_tcp_enabled(nullptr), c.enabled);
      continue;
    }
    const Value value = parse(c.value);
    EXPECT_EQ(udp_over_tcp_enabled(&value), c.enabled) << c.value;
  }
}

// A single refusal case: the fixture to load, a change that breaks exactly the check under test,
// and the full message render must return.
struct RefusalCase {
  const char* name;
  const char* fixture;
  std::function<void(trust::Bootstrap&)> change;
  std::string message;
};

// The cases are listed in the order render checks them. Each case breaks one thing while every
// earlier check still passes. Several cases break two things at once to pin which check comes
// first: schema before outbounds, type before credential, migration before TUN policy, and TUN
// policy before management routing.
TEST(RenderTest, RefusesInOrderWithExactMessages) {
  const std::string placeholders = "managed proxy placeholders are invalid";
  const std::string naive_invalid = "Naive credential or transport is invalid";
  // These factories return changes that set or erase a member of managed outbound index, or set a
  // top-level policy member from JSON text.
  auto set_member = [](std::size_t index, const char* name, const char* json) {
    return [=](trust::Bootstrap& b) { managed(b, index)[name] = parse(json); };
  };
  auto erase_member = [](std::size_t index, const char* name) {
    return [=](trust::Bootstrap& b) { managed(b, index).erase(name); };
  };
  auto set_policy = [](const char* name, const char* json) {
    return [=](trust::Bootstrap& b) { b.policy.get_object()[name] = parse(json); };
  };
  // These claims lack required fields. The expected message is taken from trust::grant_claims
  // itself, so render must pass that reader's refusal through word for word.
  const std::string bad_claims = grant_with_claims(R"({"did":"x"})");
  const std::string bad_claims_message = trust::grant_claims(bad_claims).error().message();

  const RefusalCase cases[] = {
      {"policy not an object", "hysteria2", [](trust::Bootstrap& b) { b.policy = parse("[]"); },
       "proxy policy must be an object"},
      {"schema 1 without schema_version", "hysteria2",
       [](trust::Bootstrap& b) { b.policy.get_object().erase("schema_version"); },
       "proxy policy schema version is invalid"},
      {"schema_version 1.0", "hysteria2", set_policy("schema_version", "1.0"),
       "proxy policy schema version is invalid"},
      {"schema_version text", "hysteria2", set_policy("schema_version", R"("1")"),
       "proxy policy schema version is invalid"},
      {"schema_version checked before outbounds", "hysteria2",
       [](trust::Bootstrap& b) {
         // Two faults at once. Schema version 2 is refused for this fixture, and the outbounds are
         // also gone. The schema message wins, which shows the schema check runs before the
         // outbounds check.
         b.policy.get_object()["schema_version"] = 2;
         b.policy.get_object().erase("outbounds");
       },
       "proxy policy schema version is invalid"},
      {"outbounds missing", "vless", [](trust::Bootstrap& b) { b.policy.get_object().erase("outbounds"); },
       "proxy policy outbounds are invalid"},
      {"outbounds object", "vless", set_policy("outbounds", "{}"), "proxy policy outbounds are invalid"},
      {"no managed outbound", "vless", [](trust::Bootstrap& b) { b.managed_outbound_tag = "other"; },
       "managed proxy outbound is missing"},
      {"unknown type", "hysteria2", set_member(0, "type", R"("vmess")"), placeholders},
      {"type missing", "hysteria2", erase_member(0, "type"), placeholders},
      {"server differs", "hysteria2", set_member(0, "server", R"("1.2.3.4")"), placeholders},
      {"server_port 0.0", "hysteria2", set_member(0, "server_port", "0.0"), placeholders},
      {"server_port text", "hysteria2", set_member(0, "server_port", R"("0")"), placeholders},
      {"hysteria2 password", "hysteria2", set_member(0, "password", R"("@proxy.password")"), placeholders},
      {"tls missing", "hysteria2", erase_member(0, "tls"), placeholders},
      {"tls server_name", "hysteria2", set_member(0, "tls", R"({"server_name":"x"})"), placeholders},
      {"vless in schema 2, before the credential check", "vless",
       [](trust::Bootstrap& b) {
         // Bootstrap schema 2 with a vless outbound is refused as invalid placeholders even though
         // the credential is also removed, so this check runs before the credential check.
         b.schema_version = 2;
         b.credential.reset();
       },
       placeholders},
      {"vless uuid", "vless", set_member(1, "uuid", R"("@proxy.password")"), placeholders},
      {"vless flow", "vless", erase_member(1, "flow"), placeholders},
      {"naive without credential", "naive", [](trust::Bootstrap& b) { b.credential.reset(); },
       "Naive credential is missing"},
      {"naive in schema 3", "naive", [](trust::Bootstrap& b) { b.schema_version = 3; }, naive_invalid},
      {"naive username 35 bytes", "naive",
       [](trust::Bootstrap& b) { b.credential->username.pop_back(); }, naive_invalid},
      {"naive password character", "naive",
       [](trust::Bootstrap& b) { b.credential->password[0] = '+'; }, naive_invalid},
      {"naive password 44 bytes", "naive",
       [](trust::Bootstrap& b) { b.credential->password += "a"; }, naive_invalid},
      {"naive username placeholder", "naive", set_member(0, "username", R"("user")"), naive_invalid},
      {"naive password placeholder", "naive", erase_member(0, "password"), naive_invalid},
      {"naive udp_over_tcp version 3", "naive",
       set_member(0, "udp_over_tcp", R"({"enabled":true,"version":3})"), naive_invalid},
      {"naive udp_over_tcp absent", "naive", erase_member(0, "udp_over_tcp"), naive_invalid},
      {"naive quic absent", "naive", erase_member(0, "quic"), naive_invalid},
      {"naive quic true", "naive", set_member(0, "quic", "true"), naive_invalid},
      {"vless without credential", "vless", [](trust::Bootstrap& b) { b.credential.reset(); },
       "VLESS credential is missing"},
      {"vless uuid dash misplaced", "vless",
       [](trust::Bootstrap& b) { b.credential->uuid = "0F1E2D3C4-b5a-6978-8796-a5b4c3d2e1f0"; },
       "VLESS credential is invalid"},
      {"vless uuid not hex", "vless",
       [](trust::Bootstrap& b) { b.credential->uuid[0] = 'g'; }, "VLESS credential is invalid"},
      {"reality missing", "vless", [](trust::Bootstrap& b) { b.node.reality = nullptr; },
       "REALITY endpoint is missing"},
      {"reality not an object", "vless", [](trust::Bootstrap& b) { b.node.reality = "x"; },
       "REALITY key is missing"},
      {"reality key a number", "vless",
       [](trust::Bootstrap& b) { b.node.reality = parse(R"({"publicKey":1,"shortId":"a"})"); },
       "REALITY key is missing"},
      {"reality short id missing", "vless",
       [](trust::Bootstrap& b) { b.node.reality = parse(R"({"publicKey":"k"})"); },
       "REALITY short ID is missing"},
      {"grant without a dot", "hysteria2", [](trust::Bootstrap& b) { b.grant = "opaque"; },
       "proxy grant claims are missing"},
      {"grant claims error passes through", "hysteria2", [&](trust::Bootstrap& b) { b.grant = bad_claims; },
       bad_claims_message},
      {"experimental text", "naive", set_policy("experimental", R"("on")"),
       "proxy experimental settings must be an object"},
      {"cache_file array", "naive", set_policy("experimental", R"({"cache_file":[]})"),
       "proxy cache_file settings must be an object"},
      {"clash_api null", "naive", set_policy("experimental", R"({"clash_api":null})"),
       "proxy clash_api settings must be an object"},
      {"migration error passes through", "vless",
       [](trust::Bootstrap& b) {
         // Gives the first DNS server a dhcp address. The migration step refuses it, and its
         // message reaches the caller unchanged.
         b.policy.get_object()["dns"].get_object()["servers"].get_array()[0].get_object()["address"] =
             "dhcp://auto";
       },
       "unsupported legacy DNS transport: dhcp"},
      {"migration runs before the TUN policy", "naive",
       [](trust::Bootstrap& b) {
         // Text schema_version with no inbounds. The migration refusal appears instead of a TUN
         // error, so migration runs first.
         b.policy.get_object()["schema_version"] = "1";
         b.policy.get_object().erase("inbounds");
       },
       "unsupported Tavrel policy schema_version"},
      {"TUN policy error passes through", "naive",
       [](trust::Bootstrap& b) {
         // Turning auto_route off on the first inbound triggers the TUN policy's refusal, which
         // render returns as is.
         b.policy.get_object()["inbounds"].get_array()[0].get_object()["auto_route"] = false;
       },
       "desktop TUN requires auto_route; refusing a partially captured connection"},
      {"TUN policy runs before management routing", "hysteria2",
       [](trust::Bootstrap& b) {
         // A TUN address without a prefix and a conflicting reserved outbound together. The TUN
         // error wins, so the TUN policy runs before management routing.
         b.policy.get_object()["inbounds"].get_array()[0].get_object()["address"] = "10.0.0.1";
         b.policy.get_object()["outbounds"].get_array().push_back(
             parse(R"({"tag":"tavrel-management-direct","type":"block"})"));
       },
       "TUN address needs a prefix"},
      {"management error passes through", "hysteria2",
       [](trust::Bootstrap& b) {
         // A policy outbound under the reserved management tag that carries an extra setting is
         // refused as a conflict.
         b.policy.get_object()["outbounds"].get_array().push_back(
             parse(R"({"tag":"tavrel-management-direct","type":"direct","udp_fragment":true})"));
       },
       "reserved Tavrel management outbound conflicts with policy"},
  };
  // Each case gets a fresh load, so no change leaks into the next case. The policy snapshot is
  // taken after the change, so what is checked is that the refused render itself leaves the policy
  // as it found it.
  for (const RefusalCase& c : cases) {
    trust::Bootstrap bootstrap = load_bootstrap(c.fixture);
    c.change(bootstrap);
    const std::string policy_before = base::json::write(bootstrap.policy);
    auto text = render(bootstrap);
    ASSERT_FALSE(text.ok()) << c.name;
    EXPECT_EQ(text.error().message(), c.message) << c.name;
    EXPECT_EQ(base::json::write(bootstrap.policy), policy_before) << c.name;
  }
}

}  // namespace
}  // namespace policy
