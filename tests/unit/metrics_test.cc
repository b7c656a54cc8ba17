// Traffic metrics: the chunked decoder, the connection filter, the controller
// query against a scripted controller, the rate tracker on a synthetic clock,
// and the sampler thread end to end.
#include "engine/metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/loopback_http.h"
#include "host/storage.h"
#include "support/core_env.h"
#include "support/fake_controller.h"
#include "support/temp_dir.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

// Largest 64-bit counter. The rate cases feed it in to check that the sums and the products
// saturate at this value instead of wrapping.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using Flat = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

// Copies the counters into a std::map keyed by id, so `show` lists connections in sorted id order
// whatever order the counters iterate in.
Flat flat(const ConnectionCounters& counters) {
  Flat out;
  for (const auto& [id, c] : counters) out[id] = {c.upload, c.download};
  return out;
}

// "{id:up/down,...}" in id order, or "error: {message}".
std::string show(const base::Result<ConnectionCounters>& result) {
  // A failed result becomes "error: " followed by the error's own message, so each case can expect
  // the exact wording.
  if (!result.ok()) return "error: " + result.error().message();
  std::string text = "{";
  for (const auto& [id, c] : flat(*result)) {
    // A length above 1 means at least one entry follows the opening brace, so every entry except
    // the first gets a leading comma.
    if (text.size() > 1) text += ",";
    text += id + ":" + std::to_string(c.first) + "/" + std::to_string(c.second);
  }
  return text + "}";
}

// The "ok: " prefix keeps an empty decoded body ("ok: ") apart from any error string.
std::string show(const base::Result<std::string>& result) {
  if (!result.ok()) return "error: " + result.error().message();
  return "ok: " + *result;
}

// ---------------------------------------------------------------------------
// Chunked decoding

TEST(DecodeChunkedBody, DecodesOrNamesTheFault) {
  // Sizes are read as hexadecimal in either letter case. A leading '+' and leading blanks or tabs
  // are accepted, anything after ';' is ignored, and a size of 0 ends the body. Trace of "4
  // ;ext\r\nab\r\n\r\n0;last\r\n": the size 4 takes "ab\r\n" as data, the next CR LF closes the
  // chunk, and "0;last" is the last chunk, giving "ab\r\n". Sixteen f's fit in 64 bits and fail
  // only as truncated, while seventeen hex digits overflow. The last three cases report whichever
  // fault comes first from the left.
  const struct {
    std::string_view body;
    std::string_view expected;
  } cases[] = {
      {"4;name=value\r\nabcd\r\n0\r\n\r\n", "ok: abcd"},
      {"2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", "ok: abcde"},
      {"A\r\n0123456789\r\n0\r\n\r\n", "ok: 0123456789"},
      {"a\r\n0123456789\r\n00\r\n", "ok: 0123456789"},
      {"+4\r\nabcd\r\n0\r\n\r\n", "ok: abcd"},
      {" \t4 \r\nabcd\r\n0\r\n\r\n", "ok: abcd"},
      {"4 ;ext\r\nab\r\n\r\n0;last\r\n", "ok: ab\r\n"},
      // Data may hold CR LF; the size decides where it ends.
      {"4\r\n\r\n\r\n\r\n0\r\n\r\n", "ok: \r\n\r\n"},
      // Trailers and anything after the last chunk are ignored.
      {"1\r\nx\r\n0\r\nTrailer: y\r\n\r\ngarbage", "ok: x"},
      {"0\r\n", "ok: "},
      {"0\r\n\r\n", "ok: "},
      // No last chunk.
      {"4\r\nabcd\r\n", "error: invalid chunked metrics response"},
      {"4\r\nabcd\r\n0", "error: invalid chunked metrics response"},
      {"", "error: invalid chunked metrics response"},
      {"0", "error: invalid chunked metrics response"},
      {"4\nabcd\n0\n\n", "error: invalid chunked metrics response"},
      // Data shorter than its size, or not followed by CR LF.
      {"4\r\nabc", "error: truncated chunked metrics response"},
      {"4\r\nabcd", "error: truncated chunked metrics response"},
      {"4\r\nabcd\r", "error: truncated chunked metrics response"},
      {"3\r\nabcd\r\n0\r\n\r\n", "error: truncated chunked metrics response"},
      {"5\r\nabcd\r\n0\r\n\r\n", "error: truncated chunked metrics response"},
      {"ffffffffffffffff\r\nabcd\r\n0\r\n\r\n", "error: truncated chunked metrics response"},
      // Size lines that are not a hexadecimal number.
      {"\r\nabcd\r\n0\r\n\r\n", "error: cannot parse integer from empty string"},
      {" ;ext\r\nabcd\r\n", "error: cannot parse integer from empty string"},
      {"+\r\n\r\n", "error: invalid digit found in string"},
      {"++4\r\nabcd\r\n", "error: invalid digit found in string"},
      {"-4\r\nabcd\r\n", "error: invalid digit found in string"},
      {"0x4\r\nabcd\r\n", "error: invalid digit found in string"},
      {"4 4\r\nabcd\r\n", "error: invalid digit found in string"},
      {"g\r\nabcd\r\n", "error: invalid digit found in string"},
      // The size line, extension included, must be UTF-8.
      {"4;\xff\r\nabcd\r\n0\r\n\r\n", "error: invalid chunked metrics response"},
      {"4;\xc0\xaf\r\nabcd\r\n0\r\n\r\n", "error: invalid chunked metrics response"},
      {"4;\xed\xa0\x80\r\nabcd\r\n0\r\n\r\n", "error: invalid chunked metrics response"},
      {"4;\xe2\x82\r\nabcd\r\n0\r\n\r\n", "error: invalid chunked metrics response"},
      {"\xff\r\nabcd\r\n", "error: invalid chunked metrics response"},
      {"4;\xc3\xa9\xf0\x9f\x98\x80\r\nabcd\r\n0\r\n\r\n", "ok: abcd"},
      {"\xc3\xa9\r\nabcd\r\n", "error: invalid digit found in string"},
      {"10000000000000000\r\nabcd\r\n", "error: number too large to fit in target type"},
      {"fffffffffffffffffz\r\n", "error: number too large to fit in target type"},
      {"z0000000000000000\r\n", "error: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    // PrintToString quotes the body and escapes its control bytes, so a failing case can be read
    // in the test output.
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    EXPECT_EQ(show(decode_chunked_body(c.body)), c.expected);
  }
}

// The decoded output may reach kMaxMetricsBytes but not pass it, and the limit counts all chunks
// together, not each chunk alone.
TEST(DecodeChunkedBody, OutputIsCappedAtEightMebibytes) {
  // Builds one chunk of `size` 'x' bytes with its size line in lower-case hex.
  auto chunk = [](std::size_t size) {
    std::ostringstream text;
    text << std::hex << size << "\r\n" << std::string(size, 'x') << "\r\n";
    return text.str();
  };
  // Two chunks that together make exactly the cap are accepted.
  base::Result<std::string> exact = decode_chunked_body(chunk(kMaxMetricsBytes - 1) + chunk(1) + "0\r\n\r\n");
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact->size(), kMaxMetricsBytes);
  // The cap plus one byte, split over two chunks, is rejected as too large even though each chunk
  // by itself is well formed.
  EXPECT_EQ(show(decode_chunked_body(chunk(kMaxMetricsBytes) + chunk(1) + "0\r\n\r\n")),
            "error: metrics response is too large");
  // A single chunk one byte over the cap is reported as too large, not as truncated.
  EXPECT_EQ(show(decode_chunked_body(chunk(kMaxMetricsBytes + 1) + "0\r\n\r\n")),
            "error: metrics response is too large");
}

// ---------------------------------------------------------------------------
// The connection filter

std::string nested(int depth) {
  // For example, nested(2) is "[[]]". The filter cases use depth 120 to show deep nesting is
  // accepted and depth 200 to reach the reader's depth limit.
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ParseProxyConnections, KeepsTheManagedOutboundsConnections) {
  // The id holds a JSON escape (backslash, n) between two 5000-byte runs, and the decoded form
  // holds a real newline. This checks that escapes are decoded in long strings as well.
  const std::string long_id = std::string(5000, 'a') + "\\n" + std::string(5000, 'b');
  const std::string long_id_decoded = std::string(5000, 'a') + "\n" + std::string(5000, 'b');
  // A connection is kept only if its top-level "chains" is an array containing the exact tag, with
  // case counting and no prefix match, and its "id" is a string, which may be empty. Counters that
  // are not non-negative integers within 64 bits become 0 without dropping the connection. With
  // duplicate members the last one wins: in
  // {"id":"a","id":"b",...,"upload":5,"upload":"x","download":1,"download":7} the entry becomes b
  // with upload 0 and download 7. A later element with the same id replaces an earlier one only if
  // it is itself kept.
  const struct {
    std::string name;
    std::string body;
    std::string expected;
  } cases[] = {
      {"plain", R"({"connections":[{"id":"a","chains":["other","proxy"],"upload":1,"download":2}]})",
       "{a:1/2}"},
      {"realistic members",
       R"({"downloadTotal":5,"uploadTotal":6,"connections":[{"id":"a","metadata":{"network":"tcp",
       "type":"tun","sourceIP":"10.0.0.2","destinationIP":"1.1.1.1","sourcePort":"5000",
       "destinationPort":"443","host":"x.test","dnsMode":"normal","processPath":""},"upload":10,
       "download":20,"start":"2026-01-01T00:00:00Z","chains":["proxy"],"rule":"final",
       "rulePayload":""}],"memory":1})",
       "{a:10/20}"},
      {"chains without the tag", R"({"connections":[{"id":"a","chains":["other","PROXY","proxyx"]}]})",
       "{}"},
      {"chains not an array", R"({"connections":[{"id":"a","chains":"proxy"}]})", "{}"},
      {"chains nested", R"({"connections":[{"id":"a","chains":[["proxy"],{"x":"proxy"}]}]})", "{}"},
      {"chains missing", R"({"connections":[{"id":"a","upload":1}]})", "{}"},
      {"id a number", R"({"connections":[{"id":1,"chains":["proxy"]}]})", "{}"},
      {"id null", R"({"connections":[{"id":null,"chains":["proxy"]}]})", "{}"},
      {"id missing", R"({"connections":[{"chains":["proxy"],"upload":1}]})", "{}"},
      {"empty id", R"({"connections":[{"id":"","chains":["proxy"],"upload":1}]})", "{:1/0}"},
      {"escapes", R"({"connections":[{"id":"a\u0062","chains":["pr\u006fxy"],"upload":3}]})",
       "{ab:3/0}"},
      {"long escaped id", "{\"connections\":[{\"id\":\"" + long_id + "\",\"chains\":[\"proxy\"]}]}",
       "{" + long_id_decoded + ":0/0}"},
      {"counters not non-negative integers",
       R"({"connections":[{"id":"a","chains":["proxy"],"upload":-1,"download":1.5},
       {"id":"b","chains":["proxy"],"upload":"5","download":true},
       {"id":"c","chains":["proxy"],"upload":null,"download":1e3},
       {"id":"d","chains":["proxy"],"upload":[1],"download":{"n":1}},
       {"id":"e","chains":["proxy"],"upload":18446744073709551616,"download":-0}]})",
       "{a:0/0,b:0/0,c:0/0,d:0/0,e:0/0}"},
      {"largest counters",
       R"({"connections":[{"id":"a","chains":["proxy"],"upload":18446744073709551615,"download":9223372036854775807}]})",
       "{a:18446744073709551615/9223372036854775807}"},
      {"later id replaces earlier",
       R"({"connections":[{"id":"a","chains":["proxy"],"upload":1},{"id":"b","chains":["proxy"]},
       {"id":"a","chains":["proxy"],"upload":2}]})",
       "{a:2/0,b:0/0}"},
      {"an element not taken replaces nothing",
       R"({"connections":[{"id":"a","chains":["proxy"],"upload":1},{"id":"a","chains":[],"upload":2}]})",
       "{a:1/0}"},
      {"non-object elements",
       R"({"connections":[1,"a",null,true,[{"id":"x","chains":["proxy"]}],{"id":"b","chains":["proxy"]}]})",
       "{b:0/0}"},
      {"connections missing", R"({"other":[{"id":"a","chains":["proxy"]}]})", "{}"},
      {"connections an object", R"({"connections":{"id":"a","chains":["proxy"]}})", "{}"},
      {"connections a text", R"({"connections":"x"})", "{}"},
      {"connections nested deeper", R"({"data":{"connections":[{"id":"a","chains":["proxy"]}]}})",
       "{}"},
      {"top level an array", R"([{"connections":[{"id":"a","chains":["proxy"]}]}])", "{}"},
      {"top level a number", "7", "{}"},
      {"nested metadata ignored",
       R"({"connections":[{"metadata":{"id":"z","chains":["proxy"],"upload":9,"connections":[]},
       "id":"a","extra":[{"id":"y","chains":["proxy"]},["proxy"]],"chains":["proxy"],"upload":1}]})",
       "{a:1/0}"},
      {"nested metadata id does not count",
       R"({"connections":[{"metadata":{"id":"z"},"chains":["proxy"]}]})", "{}"},
      {"duplicate members: last wins",
       R"({"connections":[{"id":"a","id":"b","chains":["proxy"],"upload":5,"upload":"x","download":1,"download":7},
       {"id":"c","chains":["proxy"],"chains":["other"]},
       {"id":"d","chains":["other"],"chains":["proxy"]},
       {"id":"e","id":1,"chains":["proxy"]}]})",
       "{b:0/7,d:0/0}"},
      {"duplicate connections: last wins",
       R"({"connections":[{"id":"a","chains":["proxy"]}],"connections":[{"id":"b","chains":["proxy"]}]})",
       "{b:0/0}"},
      {"duplicate connections: last not an array",
       R"({"connections":[{"id":"a","chains":["proxy"]}],"connections":null})", "{}"},
      {"deep nesting inside an element",
       R"({"connections":[{"id":"a","chains":["proxy"],"metadata":)" + nested(120) + "}]}",
       "{a:0/0}"},
      {"whitespace around", " \r\n\t{\"connections\":[]} \n", "{}"},
      // Parse errors pass through with the reader's own text.
      {"empty", "", "error: incomplete JSON"},
      {"incomplete", R"({"connections":[)", "error: incomplete JSON"},
      {"trailing data", R"({"connections":[]} {})", "error: extra data"},
      {"trailing comma", R"({"connections":[],})", "error: syntax error"},
      {"comment", R"({"connections":[]/* */})", "error: syntax error"},
      {"invalid UTF-8", "{\"connections\":[{\"id\":\"\xff\",\"chains\":[\"proxy\"]}]}",
       "error: syntax error"},
      {"too deep", "{\"connections\":[{\"metadata\":" + nested(200) + "}]}",
       "error: too deep"},
  };
  // All cases use "proxy" as the tag, so "other", "PROXY" and "direct" chains never match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(parse_proxy_connections(c.body, "proxy")), c.expected);
  }
}

// ---------------------------------------------------------------------------
// The controller query

TEST(FetchProxyConnections, SendsTheControllerRequest) {
  // The controller listens on loopback in this process. A default answer is served whenever no
  // pushed answer is queued.
  test::FakeController fake;
  fake.set_default({test::http_answer(
      "200 OK", R"({"connections":[{"id":"a","chains":["proxy"],"upload":4,"download":5}]})")});
  // The arguments are the controller address, the bearer secret and the outbound tag to filter on.
  EXPECT_EQ(show(fetch_proxy_connections(fake.address(), "the-secret", "proxy")), "{a:4/5}");
  ASSERT_EQ(fake.requests().size(), 1u);
  // The request must match byte for byte: the Host header is the address's text form, the secret
  // goes in an Authorization Bearer header, and Connection: close is sent.
  EXPECT_EQ(fake.requests()[0], "GET /connections HTTP/1.1\r\nHost: " +
                                    fake.address().to_string() +
                                    "\r\nAuthorization: Bearer the-secret\r\n"
                                    "Connection: close\r\n\r\n");
}

// Only status 200 is accepted, after an HTTP/1.0 or HTTP/1.1 version matched without regard to
// case, and the code must be followed by a space (an empty reason is allowed). The head must end
// with a blank line. The body is decoded as chunks only when Transfer-Encoding says chunked. In
// the "chunked" case, 0x10 = 16 is exactly the length of {"connections":[ and 0x2a = 42 is the
// length of the rest. In "chunked and truncated", 0x20 = 32 bytes are announced but only four
// follow.
TEST(FetchProxyConnections, ChecksTheAnswer) {
  const std::string body = R"({"connections":[{"id":"a","chains":["proxy"],"upload":4}]})";
  const struct {
    std::string name;
    std::string answer;
    std::string expected;
  } cases[] = {
      {"status in lower case", "http/1.0 200 ok\r\n\r\n" + body, "{a:4/0}"},
      {"bare status line", "HTTP/1.1 200 \r\n\r\n" + body, "{a:4/0}"},
      {"status line without the space", "HTTP/1.1 200\r\n\r\n" + body,
       "error: metrics controller rejected the request"},
      {"unauthorized", test::http_answer("401 Unauthorized", "{}"),
       "error: metrics controller rejected the request"},
      {"other success code", test::http_answer("204 No Content", ""),
       "error: metrics controller rejected the request"},
      {"other version", "HTTP/2 200 OK\r\n\r\n" + body,
       "error: metrics controller rejected the request"},
      {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n", "error: invalid metrics HTTP response"},
      {"nothing", "", "error: invalid metrics HTTP response"},
      {"chunked",
       test::http_answer("200 OK", "10;x\r\n{\"connections\":[\r\n2a\r\n{\"id\":\"a\",\"chains\":[\"proxy\"],\"upload\":9}]}\r\n0\r\n\r\n",
                         "Transfer-Encoding: chunked\r\n"),
       "{a:9/0}"},
      {"chunked without the last chunk",
       test::http_answer("200 OK", "2\r\n{}\r\n", "Transfer-Encoding: chunked\r\n"),
       "error: invalid chunked metrics response"},
      {"chunked and truncated",
       test::http_answer("200 OK", "20\r\n{}\r\n", "Transfer-Encoding: chunked\r\n"),
       "error: truncated chunked metrics response"},
      {"not chunked: the size lines are the body",
       test::http_answer("200 OK", "2\r\n{}\r\n0\r\n\r\n"), "error: extra data"},
      {"body not JSON", test::http_answer("200 OK", "<html>"), "error: syntax error"},
  };
  // One controller serves every case. Each case pushes exactly one answer, which its single fetch
  // consumes.
  test::FakeController fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.push({c.answer});
    EXPECT_EQ(show(fetch_proxy_connections(fake.address(), "s", "proxy")), c.expected);
  }
}

// The cap applies to the whole raw response, status line and blank line included. Trailing spaces
// are valid JSON whitespace, so the padding changes only the size.
TEST(FetchProxyConnections, AcceptsAtMostEightMebibytes) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string document = R"({"connections":[{"id":"a","chains":["proxy"],"upload":1}]})";
  // Padded with trailing white space to the exact total size.
  const std::string exact =
      head + document + std::string(kMaxMetricsBytes - head.size() - document.size(), ' ');
  // kMaxMetricsBytes is 8 × 1024 × 1024.
  ASSERT_EQ(exact.size(), 8388608u);
  test::FakeController fake;
  // Pushed answers are served in order: the exact-size one first, then the same answer one byte
  // over.
  fake.push({exact});
  fake.push({exact + " "});
  EXPECT_EQ(show(fetch_proxy_connections(fake.address(), "s", "proxy")), "{a:1/0}");
  EXPECT_EQ(show(fetch_proxy_connections(fake.address(), "s", "proxy")),
            "error: metrics response is too large");
}

TEST(FetchProxyConnections, TransportFailuresAreSystemErrors) {
  {
    test::FakeController fake;
    // The controller never answers, and the fetch's time limit turns the silence into EAGAIN.
    fake.set_default({.bytes = "", .answer = false});
    EXPECT_EQ(show(fetch_proxy_connections(fake.address(), "s", "proxy")),
              "error: " + base::system_error(EAGAIN).message());
  }
  {
    test::FakeController fake;
    // A complete answer on a connection that is left open fails the same way. The test therefore
    // expects the reply to be taken only once the peer closes, not when the JSON ends.
    fake.set_default({.bytes = test::http_answer("200 OK", "{}"), .close = false});
    EXPECT_EQ(show(fetch_proxy_connections(fake.address(), "s", "proxy")),
              "error: " + base::system_error(EAGAIN).message());
  }
  {
    // One byte every 50 ms: every read gets something, only the limit on
    // the whole exchange ends it, like a read that timed out.
    test::FakeController fake;
    // At one byte per 50 ms, the head plus a 400-byte body takes more than 20 s to arrive, so only
    // the limit on the whole exchange can end the fetch.
    fake.set_default({.bytes = test::http_answer("200 OK", std::string(400, ' ')), .trickle = 50ms});
    EXPECT_EQ(show(fetch_proxy_connections(fake.address(), "s", "proxy")),
              "error: " + base::system_error(EAGAIN).message());
    fake.push({.bytes = test::http_answer("200 OK", std::string(400, ' ')), .trickle = 50ms});
    // The optional fifth argument is a deadline on the steady clock. Here it is 100 ms away, and
    // the error is the same EAGAIN.
    EXPECT_EQ(show(fetch_proxy_connections(fake.address(), "s", "proxy",
                                           std::chrono::steady_clock::now() + 100ms)),
              "error: " + base::system_error(EAGAIN).message());
  }
  // A port nothing listens on.
  const unsigned port = test::free_loopback_port();
  // A port of 0 means no free port was found, so the test stops before connecting.
  ASSERT_NE(port, 0u);
  auto address = host::SocketAddress::parse("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(address.ok());
  // A refused connection keeps its errno, ECONNREFUSED, in the message.
  EXPECT_EQ(show(fetch_proxy_connections(*address, "s", "proxy")),
            "error: " + base::system_error(ECONNREFUSED).message());
}

// ---------------------------------------------------------------------------
// Rates

TEST(TrafficTracker, TurnsCounterGrowthIntoRates) {
  // `at` is the offset from the origin. `upload` and `download` are the rates this step must
  // report.
  struct Step {
    std::chrono::microseconds at;
    ConnectionCounters counters;
    std::uint64_t upload;
    std::uint64_t download;
  };
  // A rate is the summed per-connection growth times 1000, divided by the whole milliseconds since
  // the baseline, with both the sum and the product saturating. Samples under 250 ms apart report
  // 0 and become the new baseline. Examples: 1500999 µs counts as 1500 ms, so 1000 × 1000 / 1500 =
  // 666. Two counters of kMax over 1000 ms give a sum of kMax, a product of kMax after saturating,
  // and kMax / 1000 after dividing. A counter that fell, or a connection present in only one
  // sample, contributes 0.
  const struct {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"first sample", {{0us, {{"a", {100, 100}}}, 0, 0}}},
      {"two seconds", {{0us, {{"a", {0, 0}}}, 0, 0}, {2s, {{"a", {2000000, 500}}}, 1000000, 250}}},
      {"too close: rates 0 and a new baseline",
       {{0us, {{"a", {0, 0}}}, 0, 0},
        {200ms, {{"a", {1000, 1000}}}, 0, 0},
        {1200ms, {{"a", {3000, 1500}}}, 2000, 500}}},
      {"exactly 250 ms", {{0us, {{"a", {0, 0}}}, 0, 0}, {250ms, {{"a", {1000, 0}}}, 4000, 0}}},
      {"whole milliseconds", {{0us, {{"a", {0, 0}}}, 0, 0}, {1500999us, {{"a", {1000, 0}}}, 666, 0}}},
      {"several connections",
       {{0us, {{"a", {10, 10}}, {"b", {20, 20}}}, 0, 0},
        {1s, {{"a", {110, 15}}, {"b", {220, 25}}}, 300, 10}}},
      {"counter reset contributes 0",
       {{0us, {{"a", {1000, 1000}}, {"b", {0, 0}}}, 0, 0},
        {1s, {{"a", {10, 3000}}, {"b", {5, 0}}}, 5, 2000}}},
      {"download counter reset contributes 0",
       {{0us, {{"a", {1000, 1000}}, {"b", {0, 0}}}, 0, 0},
        {1s, {{"a", {3000, 10}}, {"b", {0, 5}}}, 2000, 5}}},
      {"both counters reset contribute 0",
       {{0us, {{"a", {1000, 1000}}, {"b", {0, 0}}}, 0, 0},
        {1s, {{"a", {10, 20}}, {"b", {5, 7}}}, 5, 7}}},
      {"new and gone connections contribute nothing",
       {{0us, {{"a", {100, 100}}, {"b", {100, 100}}}, 0, 0},
        {1s, {{"a", {300, 100}}, {"c", {1000000000, 1000000000}}}, 200, 0}}},
      {"sums saturate",
       {{0us, {{"a", {0, 0}}, {"b", {0, 0}}}, 0, 0},
        {1s, {{"a", {kMax, 1}}, {"b", {kMax, 1}}}, kMax / 1000, 2}}},
      {"rate product saturates",
       {{0us, {{"a", {0, 0}}}, 0, 0}, {2s, {{"a", {kMax / 2, kMax / 1000 + 1}}}, kMax / 2000, kMax / 2000}}},
      {"empty samples", {{0us, {}, 0, 0}, {1s, {}, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh tracker, so its first step has no baseline and reports 0
    // rates.
    TrafficTracker tracker;
    // A fixed point 1000 hours into the clock keeps the run independent of the real time and keeps
    // every offset after it.
    const auto origin = TrafficTracker::Clock::time_point(std::chrono::hours(1000));
    std::uint64_t unix_now = 1700000000;
    for (const Step& step : c.steps) {
      // The Unix time is advanced before each call. `sampled_at` must echo it on every sample,
      // including the first and any that come too soon.
      LiveTraffic sample = tracker.update(step.counters, origin + step.at, ++unix_now);
      EXPECT_EQ(sample.sampled_at, std::optional<std::uint64_t>(unix_now));
      EXPECT_EQ(sample.upload_bytes_per_second, step.upload);
      EXPECT_EQ(sample.download_bytes_per_second, step.download);
    }
  }
}

TEST(TrafficTracker, ClearStartsOver) {
  TrafficTracker tracker;
  const auto origin = TrafficTracker::Clock::time_point(std::chrono::hours(1000));
  // After clear the tracker has no baseline, so the next update is treated as a first sample even
  // though 1 s has passed with 5000 bytes of growth.
  tracker.update({{"a", {0, 0}}}, origin, 1);
  tracker.clear();
  LiveTraffic sample = tracker.update({{"a", {5000, 5000}}}, origin + 1s, 2);
  EXPECT_EQ(sample.upload_bytes_per_second, 0u);
  EXPECT_EQ(sample.download_bytes_per_second, 0u);
  // This update measures from the sample taken after clear: (6000 − 5000) × 1000 / 1000 = 1000 and
  // (7000 − 5000) × 1000 / 1000 = 2000.
  sample = tracker.update({{"a", {6000, 7000}}}, origin + 2s, 3);
  EXPECT_EQ(sample.upload_bytes_per_second, 1000u);
  EXPECT_EQ(sample.download_bytes_per_second, 2000u);
}

// ---------------------------------------------------------------------------
// The sampler thread

// A sampler with its own controller, log and shared state. The thread has no
// stop condition, so on the way out the rig removes the tag and waits until
// the thread has seen that (it then neither asks nor logs any more) before
// the controller and the log directory go away.
class SamplerRig {
 public:
  // `dir_` and `fake_` are declared before `logger_`, so they are built first and destroyed last.
  // The logger needs the directory's file path, and the destructor body below runs before any
  // member is destroyed.
  SamplerRig()
      : logger_(dir_.file("helper.log"), 1 << 20, 3),
        tags_(std::make_shared<base::Mutex<std::optional<std::string>>>()),
        traffic_(std::make_shared<base::Mutex<LiveTraffic>>()),
        core_(std::make_shared<CoreListener>(logger_)) {}

  ~SamplerRig() {
    // Without start there is no sampler thread to wait for.
    if (!started_) return;
    *tags_->lock() = std::nullopt;
    // The value 1 serves as a marker. Once the sampler overwrites it with a sample that has no
    // `sampled_at`, it has seen the removed tag.
    set_traffic(LiveTraffic{.sampled_at = 1, .upload_bytes_per_second = 0, .download_bytes_per_second = 0});
    wait_for([](const LiveTraffic& t) { return !t.sampled_at; }, 10s);
  }

  // `core`: the process taken for the core; by default this one, which
  // holds the fake controller's listener.
  void start(std::optional<std::string> tag, bool poisoned = false, pid_t core = ::getpid()) {
    *tags_->lock() = std::move(tag);
    if (poisoned) tags_->poison();
    // `core` defaults to this process, which holds the fake controller's listening socket.
    core_->core_started(core, fake_.address());
    start_metrics_sampler("secret", tags_, traffic_, logger_, core_);
    started_ = true;
  }

  void set_traffic(LiveTraffic value) { *traffic_->lock() = value; }
  LiveTraffic traffic() { return *traffic_->lock(); }

  // Waits until `done(traffic)` holds; returns the traffic seen last.
  template <typename Done>
  LiveTraffic wait_for(Done done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      LiveTraffic now = traffic();
      if (done(now) || std::chrono::steady_clock::now() >= deadline) return now;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The event log's lines without their time stamps.
  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    std::istringstream text(test::read_text(logger_.path()));
    for (std::string line; std::getline(text, line);) {
      // Drops everything up to the first space. A line with no space is kept whole, since npos + 1
      // wraps to 0.
      lines.push_back(line.substr(line.find(' ') + 1));
    }
    return lines;
  }

  test::FakeController& fake() { return fake_; }

 private:
  // Declaration order here sets construction and destruction order (see the constructor).
  test::TempDir dir_;
  test::FakeController fake_;
  host::RotatingLogger logger_;
  TagHolder tags_;
  SharedLiveTraffic traffic_;
  SharedCoreListener core_;
  bool started_ = false;
};

// Connection "b" is not on the "proxy" chain. Its large upload must never reach the rates: the
// upper bounds in the rate test would fail if it did.
std::string connections(std::uint64_t upload, std::uint64_t download) {
  return test::http_answer(
      "200 OK", R"({"connections":[{"id":"a","chains":["proxy"],"upload":)" + std::to_string(upload) +
                    R"(,"download":)" + std::to_string(download) +
                    R"(},{"id":"b","chains":["direct"],"upload":999999999}]})");
}

TEST(MetricsSampler, WithoutATagAsksNothingAndPublishesNothing) {
  const struct {
    const char* name;
    std::optional<std::string> tag;
    bool poisoned;
  } cases[] = {
      {"no tag", std::nullopt, false},
      {"tag holder poisoned", "proxy", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SamplerRig rig;
    // A nonzero sample is set first, so the test can observe the sampler clearing it.
    rig.set_traffic(LiveTraffic{.sampled_at = 7, .upload_bytes_per_second = 1, .download_bytes_per_second = 2});
    rig.start(c.tag, c.poisoned);
    // Both a missing tag and a poisoned tag holder must lead to an empty sample with zero rates.
    LiveTraffic seen = rig.wait_for([](const LiveTraffic& t) { return !t.sampled_at; }, 10s);
    EXPECT_FALSE(seen.sampled_at.has_value());
    EXPECT_EQ(seen.upload_bytes_per_second, 0u);
    EXPECT_EQ(seen.download_bytes_per_second, 0u);
    // A few more ticks: still no request.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(rig.fake().request_count(), 0u);
    EXPECT_FALSE(rig.traffic().sampled_at.has_value());
    EXPECT_TRUE(rig.events().empty());
  }
}

TEST(MetricsSampler, PublishesRatesAndLogsAFailureOnceUntilRecovery) {
  SamplerRig rig;
  const std::string unauthorized = test::http_answer("401 Unauthorized", "");
  // Three rejections come before the first good answer. The log must still hold a single failure
  // line.
  rig.fake().push({unauthorized});
  rig.fake().push({unauthorized});
  rig.fake().push({unauthorized});
  // This answer becomes the baseline. The default that follows adds 3000000 up and 5000000 down,
  // so the first rate after it is nonzero.
  rig.fake().push({connections(1000, 2000)});
  rig.fake().set_default({connections(1000 + 3000000, 2000 + 5000000)});
  // `before` and `after` bracket the sample's Unix time.
  const std::uint64_t before = host::unix_time();
  rig.start("proxy");

  LiveTraffic seen = rig.wait_for([](const LiveTraffic& t) { return t.upload_bytes_per_second > 0; }, 20s);
  const std::uint64_t after = host::unix_time();
  ASSERT_TRUE(seen.sampled_at.has_value());
  EXPECT_GE(*seen.sampled_at, before);
  EXPECT_LE(*seen.sampled_at, after);
  // Growth over at least 250 ms: at most four times the growth per second.
  EXPECT_GT(seen.upload_bytes_per_second, 0u);
  EXPECT_LE(seen.upload_bytes_per_second, 3000000u * 4);
  // Both rates cover the same interval, and download grew more than upload, so download must be
  // the larger.
  EXPECT_GT(seen.download_bytes_per_second, seen.upload_bytes_per_second);
  EXPECT_LE(seen.download_bytes_per_second, 5000000u * 4);

  std::vector<std::string> requests = rig.fake().requests();
  // At least five requests: three rejected, the baseline, and one with growth. Each must carry the
  // rig's secret.
  ASSERT_GE(requests.size(), 5u);
  for (const std::string& request : requests) {
    EXPECT_EQ(request, "GET /connections HTTP/1.1\r\nHost: " + rig.fake().address().to_string() +
                           "\r\nAuthorization: Bearer secret\r\nConnection: close\r\n\r\n");
  }
  // Repeated identical failures are logged once, and the first success after them logs one
  // recovery line.
  EXPECT_EQ(rig.events(),
            (std::vector<std::string>{
                "component=metrics local metrics unavailable: metrics controller rejected the request",
                "component=metrics local sing-box metrics controller recovered"}));
}

TEST(MetricsSampler, AListenerThatIsNotTheCoreIsNeverAsked) {
  SamplerRig rig;
  rig.fake().set_default({connections(1000, 1000)});
  // The core is taken to be process 1, so the fake controller listening in
  // this process is a stranger on the controller port.
  rig.start("proxy", false, 1);
  // The event names the listener's address and this process's effective uid and pid.
  const std::string event = "component=engine controller listener is not the core: address=" +
                            rig.fake().address().to_string() +
                            " uid=" + std::to_string(::geteuid()) +
                            " pid=" + std::to_string(::getpid());
  const std::string unavailable =
      "component=metrics local metrics unavailable: controller port is held by another process";
  // Polls for up to 500 × 20 ms = 10 s until both events are in the log.
  for (int i = 0; i < 500 && rig.events().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rig.events(), (std::vector<std::string>{event, unavailable}));
  // The sampler must not send any request to a listener that is not the core.
  EXPECT_EQ(rig.fake().request_count(), 0u);
  EXPECT_FALSE(rig.traffic().sampled_at.has_value());
}

TEST(MetricsSampler, AFailureClearsTheSampleAndTheBaseline) {
  SamplerRig rig;
  rig.fake().set_default({connections(1000, 1000)});
  rig.start("proxy");
  // Two requests guarantee that a baseline exists before the failure is injected.
  ASSERT_TRUE(rig.fake().wait_for_requests(2, 20s));
  ASSERT_TRUE(rig.wait_for([](const LiveTraffic& t) { return t.sampled_at.has_value(); }, 10s)
                  .sampled_at.has_value());
  // One failure, then counters far above the last ones: the first sample
  // after the failure starts a new baseline, so its rates are 0.
  rig.fake().push({.bytes = "garbage"});
  // If the old baseline survived the failure, these counters would yield huge rates. The test
  // expects 0 instead.
  rig.fake().set_default({connections(900000000, 900000000)});
  // The failure must first clear the published sample, and a fresh sample must follow it.
  LiveTraffic gone = rig.wait_for([](const LiveTraffic& t) { return !t.sampled_at; }, 10s);
  EXPECT_FALSE(gone.sampled_at.has_value());
  LiveTraffic back = rig.wait_for([](const LiveTraffic& t) { return t.sampled_at.has_value(); }, 10s);
  ASSERT_TRUE(back.sampled_at.has_value());
  EXPECT_EQ(back.upload_bytes_per_second, 0u);
  EXPECT_EQ(back.download_bytes_per_second, 0u);
  EXPECT_EQ(rig.events(), (std::vector<std::string>{
                              "component=metrics local metrics unavailable: invalid metrics HTTP response",
                              "component=metrics local sing-box metrics controller recovered"}));
}

}  // namespace
}  // namespace engine
