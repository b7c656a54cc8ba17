// The loopback controller exchange: request text, byte cap, time limits,
// system errors, and how an answer splits into status, headers and body.
#include "base/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_controller.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// Connects to the fake's own bound address, using the address length it reports.
Result<HttpExchange> exchange_with(const test::FakeController& fake, std::string_view request,
                                   const HttpLimits& limits) {
  const host::SocketAddress& address = fake.address();
  return http_exchange(address.sockaddr_ptr(), address.length, request, limits);
}

// The host is copied verbatim, brackets included. An empty token still yields "Bearer " with its
// trailing space.
TEST(ControllerRequest, IsFourHeaderLinesAndAnEmptyLine) {
  EXPECT_EQ(controller_request("GET", "/connections", "127.0.0.1:9090", "s3cret"),
            "GET /connections HTTP/1.1\r\n"
            "Host: 127.0.0.1:9090\r\n"
            "Authorization: Bearer s3cret\r\n"
            "Connection: close\r\n"
            "\r\n");
  EXPECT_EQ(controller_request("DELETE", "/connections", "[::1]:1", ""),
            "DELETE /connections HTTP/1.1\r\n"
            "Host: [::1]:1\r\n"
            "Authorization: Bearer \r\n"
            "Connection: close\r\n"
            "\r\n");
}

TEST(HttpExchange, SendsTheRequestAndReadsUntilThePeerCloses) {
  test::FakeController fake;
  const std::string answer = test::http_answer("200 OK", "{\"connections\":[]}");
  fake.set_default({answer});
  const std::string request =
      controller_request("GET", "/connections", fake.address().to_string(), "secret");
  HttpLimits limits;
  limits.max_bytes = 1 << 20;
  // With 7-byte reads the answer spans many reads, and bytes must still equal it exactly. The fake
  // records exactly one request, identical to what was sent.
  limits.read_chunk = 7;  // many short reads must still add up to the whole answer
  Result<HttpExchange> got = exchange_with(fake, request, limits);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->bytes, answer);
  EXPECT_FALSE(got->too_large);
  EXPECT_FALSE(got->timed_out);
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0], request);
}

// The cap is 1000 bytes. Exactly 1000 is not too large, even when read 10 at a time. An empty
// answer is a success with no bytes.
TEST(HttpExchange, StopsReadingOnceMoreThanTheCapArrived) {
  const struct {
    std::size_t answer_size;
    std::size_t read_chunk;
    bool too_large;
  } cases[] = {
      {1000, 65536, false},
      {1000, 10, false},  // exactly at the cap, read in pieces
      {1001, 65536, true},
      {1001, 10, true},
      {0, 65536, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.answer_size) + " bytes in reads of " +
                 std::to_string(c.read_chunk));
    test::FakeController fake;
    fake.set_default({std::string(c.answer_size, 'x')});
    HttpLimits limits;
    limits.max_bytes = 1000;
    limits.read_chunk = c.read_chunk;
    Result<HttpExchange> got = exchange_with(fake, "GET / HTTP/1.1\r\n\r\n", limits);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->too_large, c.too_large);
    if (c.too_large) {
      // Once past the cap, reading stops, so bytes may hold more than 1000 but need not hold the
      // whole answer.
      EXPECT_GT(got->bytes.size(), limits.max_bytes);
    } else {
      EXPECT_EQ(got->bytes.size(), c.answer_size);
    }
  }
}

// The fake never answers, so the 100 ms read limit expires, and this is an error carrying EAGAIN's
// message, not a flagged result.
TEST(HttpExchange, ReadTimeoutIsTheSystemError) {
  test::FakeController fake;
  fake.set_default({.bytes = "", .answer = false});
  HttpLimits limits;
  limits.max_bytes = 1000;
  limits.read_timeout = 100ms;
  Result<HttpExchange> got = exchange_with(fake, "GET / HTTP/1.1\r\n\r\n", limits);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), system_error(EAGAIN).message());
}

// The fake sends the full answer but never closes. Reaching the deadline still returns success,
// with timed_out set and the bytes received so far.
TEST(HttpExchange, DeadlineEndsAnAnswerThatNeverCloses) {
  test::FakeController fake;
  const std::string answer = test::http_answer("200 OK", "partial");
  fake.set_default({.bytes = answer, .close = false});
  HttpLimits limits;
  limits.max_bytes = 1000;
  limits.deadline = std::chrono::steady_clock::now() + 200ms;
  Result<HttpExchange> got = exchange_with(fake, "GET / HTTP/1.1\r\n\r\n", limits);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(got->timed_out);
  EXPECT_EQ(got->bytes, answer);
}

// Sending 400 body bytes at 50 ms each would take over 20 seconds. The 300 ms deadline cuts it
// off, leaving some bytes but fewer than the whole answer.
TEST(HttpExchange, DeadlineBoundsTheWholeExchange) {
  // A peer that answers one byte every 50 ms: each read gets a byte long
  // before its own 700 ms limit, so only the deadline can end it.
  const std::string answer = test::http_answer("200 OK", std::string(400, 'x'));
  {
    test::FakeController fake;
    fake.set_default({.bytes = answer, .trickle = 50ms});
    HttpLimits limits;
    limits.max_bytes = 1 << 20;
    limits.deadline = std::chrono::steady_clock::now() + 300ms;
    Result<HttpExchange> got = exchange_with(fake, "GET / HTTP/1.1\r\n\r\n", limits);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(got->timed_out);
    EXPECT_FALSE(got->bytes.empty());
    EXPECT_LT(got->bytes.size(), answer.size());
  }
  {
    // No time left: nothing is connected or sent.
    test::FakeController fake;
    HttpLimits limits;
    limits.max_bytes = 1000;
    // A deadline already reached fails with ETIMEDOUT before any connection, so the fake counts
    // zero requests.
    limits.deadline = std::chrono::steady_clock::now();
    Result<HttpExchange> got = exchange_with(fake, "GET / HTTP/1.1\r\n\r\n", limits);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), system_error(ETIMEDOUT).message());
    EXPECT_EQ(fake.request_count(), 0u);
  }
}

// Binding port 0 on loopback and reading the port back with getsockname finds a free port. The
// socket never listens and is closed, so connecting there is refused.
TEST(HttpExchange, RefusedConnectionIsTheSystemError) {
  // A port that was just free: bind, learn it, close.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof in;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length), 0);
  ::close(fd);
  HttpLimits limits;
  limits.max_bytes = 1000;
  Result<HttpExchange> got =
      http_exchange(reinterpret_cast<sockaddr*>(&in), sizeof in, "GET / HTTP/1.1\r\n\r\n", limits);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), system_error(ECONNREFUSED).message());
}

// The split happens at the first CRLF CRLF. The header before it is lower-cased, and everything
// after is the raw body. chunked is set only when a header line, trimmed, is exactly
// "transfer-encoding: chunked". "gzip, chunked" and a missing space after the colon do not count.
// Two bare LFs are not a split.
TEST(SplitHttpResponse, SplitsAtTheFirstBlankLine) {
  const struct {
    std::string_view bytes;
    bool split;
    std::string_view header_lower;
    std::string_view body;
    bool chunked;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: Text/Plain\r\n\r\nBody\r\n\r\nMore", true,
       "http/1.1 200 ok\r\ncontent-type: text/plain", "Body\r\n\r\nMore", false},
      {"HTTP/1.1 200 OK\r\n\r\n", true, "http/1.1 200 ok", "", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n", true,
       "http/1.1 200 ok\r\ntransfer-encoding: chunked", "0\r\n\r\n", true},
      // Lines are split at LF and trimmed, so bare LFs and padding count.
      {"HTTP/1.1 200 OK\n \tTRANSFER-ENCODING: CHUNKED \r\n\r\nx", true,
       "http/1.1 200 ok\n \ttransfer-encoding: chunked ", "x", true},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n", true,
       "http/1.1 200 ok\r\ntransfer-encoding: gzip, chunked", "", false},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding:chunked\r\n\r\n", true,
       "http/1.1 200 ok\r\ntransfer-encoding:chunked", "", false},
      // The body is kept raw; only the header is lower-cased, bytes beyond
      // ASCII untouched.
      {"HTTP/1.1 200 \xC3\x84\r\n\r\nABC\xFF", true, "http/1.1 200 \xC3\x84", "ABC\xFF", false},
      {"HTTP/1.1 200 OK\r\nX: y\r\n", false, "", "", false},
      {"HTTP/1.1 200 OK\n\n{}", false, "", "", false},
      {"", false, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    std::optional<HttpParts> parts = split_http_response(c.bytes);
    ASSERT_EQ(parts.has_value(), c.split);
    if (!parts) continue;
    EXPECT_EQ(parts->header_lower, c.header_lower);
    EXPECT_EQ(parts->body, c.body);
    EXPECT_EQ(parts->chunked, c.chunked);
  }
}

// The header must start with "http/1.", then a digit, a space, the code and a space. The shortest
// passing header is 9 + 3 + 1 = 13 bytes. A missing trailing space, a fourth digit, HTTP/2, a
// doubled space or a leading space all fail.
TEST(HttpStatusIs, NeedsTheVersionTheCodeAndASpace) {
  const struct {
    std::string_view header_lower;
    std::string_view code;
    bool is;
  } cases[] = {
      {"http/1.1 200 ok", "200", true},
      {"http/1.0 200 ok", "200", true},
      {"http/1.1 200 ", "200", true},  // 13 bytes: the shortest that passes
      {"http/1.1 200", "200", false},
      {"http/1.1 2000 ok", "200", false},
      {"http/1.1 201 created", "200", false},
      {"http/2 200 ok", "200", false},
      {"http/1.1  200 ok", "200", false},
      {" http/1.1 200 ok", "200", false},
      {"http/1.1 204 no content", "204", true},
      {"http/1.1 401 unauthorized", "200", false},
      {"", "200", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header_lower));
    EXPECT_EQ(http_status_is(c.header_lower, c.code), c.is);
  }
}

}  // namespace
}  // namespace base
