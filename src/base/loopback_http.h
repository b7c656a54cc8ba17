// One HTTP/1.1 exchange with the core's loopback controller: connect with a
// time limit, send the request, read until the peer closes within a byte cap,
// and split the answer into its header and body.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{500};
  std::chrono::milliseconds write_timeout{500};
  // Time limit of each read; a read that waits this long fails with the
  // EAGAIN text.
  std::chrono::milliseconds read_timeout{700};
  // The end of the whole exchange: connecting, writing and each read wait at
  // most their own limit and never past it, so a peer that trickles bytes
  // cannot stretch the exchange. Reaching it while reading ends the exchange
  // with `timed_out`; while connecting or writing, with the ETIMEDOUT text.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Reading stops as soon as more than this many bytes arrived (`too_large`).
  std::size_t max_bytes = 0;
  std::size_t read_chunk = 65536;
  // Called once connected and before the request is written; its error
  // ends the exchange with nothing sent.
  std::function<Status()> before_send;
};

struct HttpExchange {
  std::string bytes;       // everything read (at most max_bytes + read_chunk)
  bool too_large = false;  // more than max_bytes arrived
  bool timed_out = false;  // the overall deadline passed before the peer closed
};

// The request text: "{method} {path} HTTP/1.1", Host, bearer Authorization
// and "Connection: close" lines, each ended by CR LF, then an empty line.
std::string controller_request(std::string_view method, std::string_view path,
                               std::string_view host, std::string_view secret);

// Connects to `address`, writes `request` and reads until the peer closes.
// Connection, write and read failures return the system error text (a read
// that times out per read_timeout returns the EAGAIN text).
Result<HttpExchange> http_exchange(const sockaddr* address, socklen_t length,
                                   std::string_view request, const HttpLimits& limits);

struct HttpParts {
  std::string header_lower;  // the header, decoded leniently and lower-cased
  std::string_view body;     // the bytes after the blank line (raw)
  bool chunked = false;      // a header line, trimmed, is "transfer-encoding: chunked"
};

// Splits at the first CR LF CR LF; nullopt when there is none.
std::optional<HttpParts> split_http_response(std::string_view bytes);

// True when the lower-cased header is at least 13 bytes and begins with
// "http/1.1 {code} " or "http/1.0 {code} ".
bool http_status_is(std::string_view header_lower, std::string_view code);

}  // namespace base
