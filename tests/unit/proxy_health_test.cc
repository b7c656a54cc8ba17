// The data-plane probe: validation, the answer parser, percent-encoding,
// building from the live configuration, and whole checks against a scripted
// controller (which answers were asked for, in which order, and how each
// failure is reported).
#include "engine/proxy_health.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/core_env.h"
#include "support/fake_controller.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

// The test probes are created with this secret, and each request to the controller must carry it
// as "Authorization: Bearer s3cret".
constexpr std::string_view kSecret = "s3cret";
// The probe puts this tag percent-encoded into the /proxies/<tag>/delay path, as the kDelayLine
// constants show.
constexpr std::string_view kTag = "proxy";

// There are two targets so that checks can fall back from target 0 to target 1. Their hosts match
// the name= in kDnsLine0/1, and their encoded URLs match the url= in kDelayLine0/1.
const ProbeTargets kTargets = {probe_target("https://one.example/generate_204"),
                               probe_target("https://two.example/generate_204")};

// Parses a literal address. A bad literal fails the current test, and a default-constructed
// address is returned so the test can still run.
host::SocketAddress address(std::string_view text) {
  auto parsed = host::SocketAddress::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : host::SocketAddress{};
}

// Turns a result into one comparable string, either "ok: " plus the written JSON or "error: " plus
// the message. A single EXPECT_EQ can then check success and failure cases, and a mismatch prints
// both sides.
std::string show(const base::Result<base::json::Value>& result) {
  if (!result.ok()) return "error: " + result.error().message();
  return "ok: " + base::json::write(*result);
}

// Shows every field the probe keeps. The tests can then check that create stores instance,
// controller, secret and tag exactly as given.
std::string show(const base::Result<Probe>& result) {
  if (!result.ok()) return "error: " + result.error().message();
  return "ok: instance=" + std::to_string(result->instance()) +
         " controller=" + result->controller().to_string() + " secret=" + result->secret() +
         " tag=" + result->tag();
}

// Builds a probe with instance 7 against the given controller and the two kTargets. Every caller
// expects this to succeed.
Probe make_probe(const host::SocketAddress& controller, std::string tag = std::string(kTag)) {
  auto probe = Probe::create(7, controller, std::string(kSecret), std::move(tag), kTargets);
  EXPECT_TRUE(probe.ok());
  return *probe;
}

// The request line of each request the controller received.
std::vector<std::string> request_lines(const test::FakeController& controller) {
  // Keeps each request only up to its first CRLF. If a request has no CRLF, find returns npos and
  // the whole request is kept.
  std::vector<std::string> lines;
  for (const std::string& request : controller.requests()) {
    lines.push_back(request.substr(0, request.find("\r\n")));
  }
  return lines;
}

// Wraps a JSON body in a "200 OK" HTTP answer built by the fake controller's helper.
std::string ok_json(std::string_view body) { return test::http_answer("200 OK", body); }

// Answers of the two kinds of request.
const std::string kDnsOk = ok_json(R"({"Status":0,"Answer":[{"type":5},{"type":1,"data":"1.2.3.4"}]})");
// Every record here has a type other than 1, so DNS fails. kDnsOk puts a non-1 record before the
// type-1 one, so the parser must scan the whole Answer array.
const std::string kDnsNoV4 = ok_json(R"({"Status":0,"Answer":[{"type":28},{"type":5}]})");
const std::string kDelayOk = ok_json(R"({"delay":120})");
// A zero delay counts as a failed HTTPS probe, as HttpsNeedsAPositiveIntegerDelay confirms.
const std::string kDelayZero = ok_json(R"({"delay":0})");

constexpr std::string_view kDnsLine0 = "GET /dns/query?name=one.example&type=A HTTP/1.1";
constexpr std::string_view kDnsLine1 = "GET /dns/query?name=two.example&type=A HTTP/1.1";
// The delay request uses the tag "proxy", the target URL with ':' and '/' escaped, and
// timeout=4000.
constexpr std::string_view kDelayLine0 =
    "GET /proxies/proxy/delay?url=https%3A%2F%2Fone.example%2Fgenerate_204&timeout=4000 HTTP/1.1";
constexpr std::string_view kDelayLine1 =
    "GET /proxies/proxy/delay?url=https%3A%2F%2Ftwo.example%2Fgenerate_204&timeout=4000 HTTP/1.1";

// ---------------------------------------------------------------------------
// Building

TEST(ProbeCreate, AcceptsOnlyALoopbackControllerAndCleanSecretAndTag) {
  // 128 bytes is the longest tag accepted; longest + "t" (129 bytes) is rejected below.
  const std::string longest(128, 't');
  const struct {
    std::string_view controller;
    std::string secret;
    std::string tag;
    bool valid;
  } cases[] = {
      {"127.0.0.1:9090", "secret", "proxy", true},
      {"127.200.3.4:1", "secret", "a/b c", true},
      {"[::1]:9090", "secret", longest, true},
      {"127.0.0.1:9090", "secret", "\xE4\xBB\xA3\xE7\x90\x86", true},  // UTF-8 text
      {"10.0.0.1:9090", "secret", "proxy", false},
      {"[::2]:9090", "secret", "proxy", false},
      {"127.0.0.1:0", "secret", "proxy", false},
      {"127.0.0.1:9090", "", "proxy", false},
      {"127.0.0.1:9090", "sec\r\nX: y", "proxy", false},
      {"127.0.0.1:9090", "sec\x7fret", "proxy", false},
      {"127.0.0.1:9090", "secret", "", false},
      {"127.0.0.1:9090", "secret", longest + "t", false},
      {"127.0.0.1:9090", "secret", "pro\txy", false},
      {"127.0.0.1:9090", "secret", "pro\xC2\x85xy", false},  // U+0085, a C1 control
  };
  // Probe::create is called without a target list here. Every rejection gives the same message,
  // whichever field failed. Any 127.x.x.x address or ::1 is accepted, but ::2 and port 0 are not.
  for (const auto& c : cases) {
    // address() is called again for the expected text, so the comparison uses the canonical form
    // rather than the literal.
    auto probe = Probe::create(3, address(c.controller), c.secret, c.tag);
    if (c.valid) {
      EXPECT_EQ(show(probe), "ok: instance=3 controller=" + address(c.controller).to_string() +
                                 " secret=" + c.secret + " tag=" + c.tag);
    } else {
      EXPECT_EQ(show(probe), "error: invalid local health controller or managed outbound")
          << c.controller << " " << c.secret << " " << c.tag;
    }
  }
}

// The "outbounds" array must hold an object whose tag equals kTag and whose type is a string
// naming a proxy outbound. A matching tag on a "direct" entry, a non-array outbounds, or a
// top-level array all give kMissing.
TEST(HealthProbeFrom, NeedsTheManagedProxyOutboundInTheLiveConfiguration) {
  constexpr std::string_view kMissing = "error: health probe requires the actual managed proxy outbound";
  const struct {
    std::string_view configuration;
    std::string_view controller;
    std::string_view expected;
  } cases[] = {
      {R"({"outbounds":[{"type":"direct","tag":"direct"},{"type":"vless","tag":"proxy"}]})",
       "127.0.0.1:9090", "ok: instance=4 controller=127.0.0.1:9090 secret=s3cret tag=proxy"},
      {R"({"outbounds":[{"type":"naive","tag":"proxy"}]})", "[::1]:9090",
       "ok: instance=4 controller=[::1]:9090 secret=s3cret tag=proxy"},
      {R"({"outbounds":[{"type":"hysteria2","tag":"proxy"}]})", "127.0.0.1:9090",
       "ok: instance=4 controller=127.0.0.1:9090 secret=s3cret tag=proxy"},
      // The tag alone is not enough: it must name a proxy outbound.
      {R"({"outbounds":[{"type":"direct","tag":"proxy"}]})", "127.0.0.1:9090", kMissing},
      {R"({"outbounds":[{"type":"vless","tag":"other"}]})", "127.0.0.1:9090", kMissing},
      {R"({"outbounds":[{"type":"vless"}]})", "127.0.0.1:9090", kMissing},
      {R"({"outbounds":[{"type":["vless"],"tag":"proxy"}]})", "127.0.0.1:9090", kMissing},
      {R"({"outbounds":{"type":"vless","tag":"proxy"}})", "127.0.0.1:9090", kMissing},
      {R"({})", "127.0.0.1:9090", kMissing},
      {R"([{"type":"vless","tag":"proxy"}])", "127.0.0.1:9090", kMissing},
      // Reader and address errors pass through as they are.
      {R"({"outbounds":[}])", "127.0.0.1:9090", "error: syntax error at line 1 column 15"},
      {R"({"outbounds":[{"type":"vless","tag":"proxy"}]})", "localhost:9090",
       "error: invalid socket address syntax"},
      {R"({"outbounds":[{"type":"vless","tag":"proxy"}]})", "10.1.1.1:9090",
       "error: invalid local health controller or managed outbound"},
  };
  // Instance 4 and kSecret pass straight into the built probe. JSON reader errors and controller
  // address errors are returned unchanged rather than replaced by kMissing.
  for (const auto& c : cases) {
    EXPECT_EQ(show(health_probe_from(kTag, c.configuration, c.controller, kSecret, 4)), c.expected)
        << c.configuration;
  }
}

TEST(ProbeTargets, TheBuiltInEndpointsAreHttpsGenerate204OnTheirOwnHosts) {
  // Indexing [0] and [1] below needs at least two built-in targets. Different hosts keep the
  // fallback from querying the same name again.
  for (const ProbeTarget& target : default_probe_targets()) {
    EXPECT_EQ(target.url, "https://" + target.host + "/generate_204");
  }
  EXPECT_NE(default_probe_targets()[0].host, default_probe_targets()[1].host);
}

// ---------------------------------------------------------------------------
// Pure parts

TEST(Encode, KeepsUnreservedBytesAndEscapesTheRestInUpperCaseHex) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a/b c", "a%2Fb%20c"},
      {"https://h.example/generate_204?x=1&y", "https%3A%2F%2Fh.example%2Fgenerate_204%3Fx%3D1%26y"},
      {"%+", "%25%2B"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string_view("\0\xff", 2), "%00%FF"},
  };
  // Encoding works byte by byte. Only ASCII letters, digits and "-._~" stay as they are, and every
  // other byte, including NUL, 0xFF and each UTF-8 byte, becomes %XX in upper-case hex.
  for (const auto& c : cases) EXPECT_EQ(encode(c.text), c.expected) << c.text;
}

TEST(ResultText, IsOkOrTheMessage) {
  EXPECT_EQ(result_text(base::ok_status()), "ok");
  EXPECT_EQ(result_text(base::Error("it broke")), "it broke");
}

// The status line must start with HTTP/1.x in any case, then exactly "200" followed by a space.
// That is why "HTTP/1.0 200 " passes while "HTTP/1.1 200", "2000" and "HTTP/2" are rejected. The
// header must end in CRLF CRLF.
TEST(ParseProbeResponse, AcceptsOnly200WithAJsonBody) {
  constexpr std::string_view kRejected = "error: local health controller rejected or failed the probe";
  const struct {
    std::string_view bytes;
    std::string_view expected;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"delay\":5}", "ok: {\"delay\":5}"},
      {"HTTP/1.0 200 \r\n\r\n[1]", "ok: [1]"},
      {"http/1.1 200 ok\r\n\r\n{}", "ok: {}"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;x=y\r\n{\"a\"\r\n3\r\n:1}\r\n0\r\n\r\n",
       "ok: {\"a\":1}"},
      {"HTTP/1.1 200 OK\r\n  TRANSFER-ENCODING: CHUNKED  \r\n\r\n2\r\n{}\r\n0\r\n\r\n", "ok: {}"},
      // The chunked decoder's and the reader's messages pass through.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n",
       "error: invalid chunked metrics response"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{}\r\n0\r\n\r\n",
       "error: truncated chunked metrics response"},
      {"HTTP/1.1 200 OK\r\n\r\n", "error: incomplete JSON at line 1 column 1"},
      {"HTTP/1.1 200 OK\r\n\r\n{\"a\":1,\"a\":2}", "error: duplicate field `a`"},
      // Not a status 200.
      {"HTTP/1.1 401 Unauthorized\r\n\r\n{}", kRejected},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n{}", kRejected},
      {"HTTP/1.1 2000 OK\r\n\r\n{}", kRejected},
      {"HTTP/2 200 OK\r\n\r\n{}", kRejected},
      {"HTTP/1.1 200\r\n\r\n{}", kRejected},  // 12 bytes
      // No end of header.
      {"", "error: invalid local health HTTP response"},
      {"HTTP/1.1 200 OK\r\n{}", "error: invalid local health HTTP response"},
      {"HTTP/1.1 200 OK\n\n{}", "error: invalid local health HTTP response"},
  };
  // In the first chunked case, chunk sizes 4 (its ";x=y" extension is ignored) and 3 join `{"a"`
  // and `:1}` into {"a":1}. The Transfer-Encoding header is matched case-insensitively with
  // surrounding spaces trimmed. A missing last 0 chunk gives "invalid", and a size of 9 with only
  // 2 bytes gives "truncated".
  for (const auto& c : cases) EXPECT_EQ(show(parse_probe_response(c.bytes)), c.expected) << c.bytes;
}

// ---------------------------------------------------------------------------
// Against a scripted controller

TEST(ProbeRequest, SendsTheControllerRequestWithTheEncodedTag) {
  // Only two answers are queued, because a probe that passes DNS and HTTPS on target 0 never asks
  // about target 1.
  test::FakeController controller;
  controller.push({kDnsOk});
  controller.push({kDelayOk});
  Probe probe = make_probe(controller.address(), "a/b c");
  ProbeReport report = probe.check();
  EXPECT_EQ(report.details, "dns[0]=ok https[0]=ok");
  const std::string host = controller.address().to_string();
  // Each request is a bare GET with Host set to the controller address, the bearer secret and
  // Connection: close, and no body. The tag "a/b c" becomes a%2Fb%20c in the path.
  EXPECT_EQ(controller.requests(),
            (std::vector<std::string>{
                "GET /dns/query?name=one.example&type=A HTTP/1.1\r\nHost: " + host +
                    "\r\nAuthorization: Bearer s3cret\r\nConnection: close\r\n\r\n",
                "GET /proxies/a%2Fb%20c/delay?url=https%3A%2F%2Fone.example%2Fgenerate_204"
                "&timeout=4000 HTTP/1.1\r\nHost: " +
                    host + "\r\nAuthorization: Bearer s3cret\r\nConnection: close\r\n\r\n"}));
}

// check() always asks target 0 for DNS and then HTTPS. For target 1 it repeats only the steps that
// failed. Details join "kind[index]=result" in request order, and dns/https are true if any target
// passed that step.
TEST(ProbeCheck, TriesTheSecondTargetOnlyForWhatFailedOnTheFirst) {
  const std::string dns_error = "DNS response has no successful IPv4 answer";
  const std::string delay_error = "HTTPS probe did not return a valid delay";
  const std::string rejected = "local health controller rejected or failed the probe";
  const struct {
    std::string_view name;
    std::vector<std::string> answers;
    std::string details;
    bool dns;
    bool https;
    std::vector<std::string_view> lines;
    // Each queued answer is held back by this delay before it is sent, so the last case makes
    // every answer arrive after 1200 ms.
    std::chrono::milliseconds delay{0};  // before each answer
  } cases[] = {
      {"healthy", {kDnsOk, kDelayOk}, "dns[0]=ok https[0]=ok", true, true, {kDnsLine0, kDelayLine0}},
      {"https fails on the first target only",
       {kDnsOk, kDelayZero, kDelayOk},
       "dns[0]=ok https[0]=" + delay_error + " https[1]=ok",
       true,
       true,
       {kDnsLine0, kDelayLine0, kDelayLine1}},
      {"dns fails on the first target only",
       {kDnsNoV4, kDelayOk, kDnsOk},
       "dns[0]=" + dns_error + " https[0]=ok dns[1]=ok",
       true,
       true,
       {kDnsLine0, kDelayLine0, kDnsLine1}},
      {"both fail on both targets",
       {kDnsNoV4, kDelayZero, kDnsNoV4, kDelayZero},
       "dns[0]=" + dns_error + " https[0]=" + delay_error + " dns[1]=" + dns_error +
           " https[1]=" + delay_error,
       false,
       false,
       {kDnsLine0, kDelayLine0, kDnsLine1, kDelayLine1}},
      {"rejected by the controller",
       {test::http_answer("401 Unauthorized", "{}"), test::http_answer("401 Unauthorized", "{}"),
        kDnsOk, kDelayOk},
       "dns[0]=" + rejected + " https[0]=" + rejected + " dns[1]=ok https[1]=ok",
       true,
       true,
       {kDnsLine0, kDelayLine0, kDnsLine1, kDelayLine1}},
      {"chunked answers",
       {test::http_answer("200 OK", "6\r\n{\"Stat\r\n1c\r\nus\":0,\"Answer\":[{\"type\":1}]}\r\n0\r\n\r\n",
                          "Transfer-Encoding: chunked\r\n"),
        test::http_answer("200 OK", "c\r\n{\"delay\":99}\r\n0\r\n\r\n",
                          "Transfer-Encoding: chunked\r\n")},
       "dns[0]=ok https[0]=ok",
       true,
       true,
       {kDnsLine0, kDelayLine0}},
      {"answers later than a plain read limit but within the budget",
       {kDnsOk, kDelayOk},
       "dns[0]=ok https[0]=ok",
       true,
       true,
       {kDnsLine0, kDelayLine0},
       1200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeController controller;
    // Answers are served in push order, one per request, so the request lines show which steps
    // were retried.
    for (const std::string& answer : c.answers) controller.push({answer, c.delay});
    ProbeReport report = make_probe(controller.address()).check();
    EXPECT_EQ(report.details, c.details);
    EXPECT_EQ(report.dns, c.dns);
    EXPECT_EQ(report.https, c.https);
    EXPECT_EQ(request_lines(controller), std::vector<std::string>(c.lines.begin(), c.lines.end()));
  }
}

TEST(ProbeCheck, DnsNeedsStatusZeroAndAnIpv4Record) {
  const std::string_view kNo = "DNS response has no successful IPv4 answer";
  const struct {
    std::string_view body;
    std::string_view result;
  } cases[] = {
      {R"({"Status":0,"Answer":[{"type":1}]})", "ok"},
      {R"({"Status":0,"Answer":[{"type":28,"data":"::1"},{"type":1}],"Question":[]})", "ok"},
      {R"({"Status":0,"Answer":[{"type":28},{"type":5}]})", kNo},
      {R"({"Status":0,"Answer":[]})", kNo},
      {R"({"Status":0})", kNo},
      {R"({"Status":0,"Answer":{"type":1}})", kNo},
      {R"({"Status":0,"Answer":[{"type":1.0}]})", kNo},
      {R"({"Status":0,"Answer":[{"type":"1"}]})", kNo},
      {R"({"Status":0,"Answer":[[1]]})", kNo},
      {R"({"Status":3,"Answer":[{"type":1}]})", kNo},
      {R"({"Status":0.0,"Answer":[{"type":1}]})", kNo},
      {R"({"Status":"0","Answer":[{"type":1}]})", kNo},
      {R"({"Answer":[{"type":1}]})", kNo},
      {R"([{"Status":0,"Answer":[{"type":1}]}])", kNo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    test::FakeController controller;
    controller.push({ok_json(c.body)});
    // Every request after the pushed one gets kDelayOk. On failure, dns[1] receives that body,
    // which has no Status, and fails with the same message. That is why the expected text repeats
    // c.result.
    controller.set_default({kDelayOk});
    ProbeReport report = make_probe(controller.address()).check();
    const bool ok = c.result == "ok";
    // Only an integer Status of 0 with an Answer array holding an object whose integer type is 1
    // passes. 0.0, "0", 1.0, "1", an object Answer or a top-level array all fail, while extra
    // fields such as Question are ignored.
    EXPECT_EQ(report.details, ok ? "dns[0]=ok https[0]=ok"
                                 : "dns[0]=" + std::string(c.result) +
                                       " https[0]=ok dns[1]=" + std::string(c.result));
    EXPECT_EQ(report.dns, ok);
  }
}

TEST(ProbeCheck, HttpsNeedsAPositiveIntegerDelay) {
  const std::string_view kNo = "HTTPS probe did not return a valid delay";
  const struct {
    std::string_view body;
    std::string_view result;
  } cases[] = {
      {R"({"delay":1})", "ok"},
      {R"({"delay":18446744073709551615})", "ok"},
      {R"({"delay":0})", kNo},
      {R"({"delay":-5})", kNo},
      {R"({"delay":12.5})", kNo},
      {R"({"delay":1e2})", kNo},
      {R"({"delay":"120"})", kNo},
      {R"({"delay":null})", kNo},
      {R"({"message":"timeout"})", kNo},
      {R"([120])", kNo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    test::FakeController controller;
    controller.push({kDnsOk});
    // DNS passes once, so only HTTPS is retried. https[0] and https[1] both receive this default
    // body.
    controller.set_default({ok_json(c.body)});
    ProbeReport report = make_probe(controller.address()).check();
    const bool ok = c.result == "ok";
    // The delay must be a positive JSON integer. Values up to 18446744073709551615, the largest
    // unsigned 64-bit value, pass, while 0, negatives, 12.5, 1e2, strings, null, a missing field
    // and a top-level array fail.
    EXPECT_EQ(report.details, ok ? "dns[0]=ok https[0]=ok"
                                 : "dns[0]=ok https[0]=" + std::string(c.result) +
                                       " https[1]=" + std::string(c.result));
    EXPECT_EQ(report.https, ok);
  }
}

TEST(ProbeRequest, AcceptsAtMost32KiB) {
  const std::string header = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string json = R"({"delay":7})";
  // Pads a 19-byte header plus 11-byte JSON with spaces to exactly size bytes. For 32768 that is
  // 32738 trailing spaces, which the reader accepts. Sizes below 30 would wrap the unsigned
  // subtraction.
  auto answer_of_size = [&](std::size_t size) {
    return header + json + std::string(size - header.size() - json.size(), ' ');
  };
  const struct {
    std::size_t size;
    std::string_view expected;
  } cases[] = {
      {32768, "ok: {\"delay\":7}"},
      {32769, "error: local health response is too large"},
      {100000, "error: local health response is too large"},
  };
  // The limit is on the whole answer, header included. 32768 bytes (32 KiB) is accepted and a
  // single byte more is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    test::FakeController controller;
    controller.push({answer_of_size(c.size)});
    EXPECT_EQ(show(make_probe(controller.address()).request("/x")), c.expected);
  }
}

TEST(ProbeRequest, GivesUpWhenTheControllerNeverCloses) {
  test::FakeController controller;
  // Sends a complete answer but keeps the connection open.
  controller.push({kDelayOk, 0ms, true, false});
  // request() reads until the controller closes, so a complete answer on a connection that stays
  // open still ends in a timeout rather than a result.
  EXPECT_EQ(show(make_probe(controller.address()).request("/x")),
            "error: local health request timed out");
}

TEST(ProbeCheck, FoldsConnectionFailuresIntoTheDetails) {
  // A port that was just free: nothing listens there.
  const unsigned port = test::free_loopback_port();
  // Stops here before a probe is built on port 0, which create rejects.
  ASSERT_NE(port, 0u);
  Probe probe = make_probe(address("127.0.0.1:" + std::to_string(port)));
  // Connection errors are folded into the details as text rather than ending the check. Each step
  // fails, so all four requests are attempted and both flags are false.
  ProbeReport report = probe.check();
  EXPECT_EQ(report.details,
            "dns[0]=Connection refused https[0]=Connection refused dns[1]=Connection refused "
            "https[1]=Connection refused");
  EXPECT_FALSE(report.dns);
  EXPECT_FALSE(report.https);
}

}  // namespace
}  // namespace engine
