// Loopback HTTP/1.1 exchanges with the core's controller.
#include "base/loopback_http.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>

#include "base/files.h"
#include "base/text.h"

namespace base {
namespace {

using Clock = std::chrono::steady_clock;

timeval to_timeval(std::chrono::milliseconds ms) {
  // Example: 1500 ms gives tv_sec 1 and tv_usec 500000.
  if (ms.count() <= 0) ms = std::chrono::milliseconds(1);  // 0 would mean "no limit"
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

Status set_timeout(int fd, int option, std::chrono::milliseconds ms) {
  timeval tv = to_timeval(ms);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return last_system_error();
  return ok_status();
}

// Non-blocking connect bounded by `timeout`, then back to blocking mode.
Status connect_within(int fd, const sockaddr* address, socklen_t length,
                      std::chrono::milliseconds timeout) {
  // The original flags are kept so that blocking mode can be restored afterwards.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return last_system_error();
  // A connect that completes at once skips the wait.
  if (::connect(fd, address, length) != 0) {
    if (errno != EINPROGRESS) return last_system_error();
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // The remaining time is recomputed on each pass, so retries after EINTR never stretch the
      // wait beyond the deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return system_error(ETIMEDOUT);
      pollfd pfd{fd, POLLOUT, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return last_system_error();
      if (ready == 0) return system_error(ETIMEDOUT);
      // Writable only means the connect has finished; SO_ERROR then says whether it failed.
      break;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return last_system_error();
    if (error != 0) return system_error(error);
  }
  // Back in blocking mode, send and recv are bounded by SO_SNDTIMEO and SO_RCVTIMEO instead.
  if (::fcntl(fd, F_SETFL, flags) != 0) return last_system_error();
  return ok_status();
}

// The wait allowed for one step: its own limit, cut at the deadline.
std::chrono::milliseconds step_limit(std::chrono::milliseconds limit, const HttpLimits& limits) {
  if (!limits.deadline) return limit;
  // Rounded up: a wait cut short would end just before the deadline.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*limits.deadline - Clock::now());
  return std::min(limit, left);
}

bool deadline_passed(const HttpLimits& limits) {
  return limits.deadline && Clock::now() >= *limits.deadline;
}

}  // namespace

std::string controller_request(std::string_view method, std::string_view path,
                               std::string_view host, std::string_view secret) {
  std::string text;
  // The fixed text adds 65 bytes, so 80 bytes of slack avoids regrowing the string.
  text.reserve(method.size() + path.size() + host.size() + secret.size() + 80);
  text.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  text.append("Host: ").append(host).append("\r\n");
  text.append("Authorization: Bearer ").append(secret).append("\r\n");
  text.append("Connection: close\r\n\r\n");
  return text;
}

Result<HttpExchange> http_exchange(const sockaddr* address, socklen_t length,
                                   std::string_view request, const HttpLimits& limits) {
  // SOCK_CLOEXEC keeps the socket out of processes started with exec.
  UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return last_system_error();
  const auto connect_limit = step_limit(limits.connect_timeout, limits);
  // A deadline that has already passed fails before any connect is attempted.
  if (connect_limit.count() <= 0) return system_error(ETIMEDOUT);
  RETURN_IF_ERROR(connect_within(fd.get(), address, length, connect_limit));
  // A before_send error returns before any byte is written.
  if (limits.before_send) RETURN_IF_ERROR(limits.before_send());

  for (std::size_t sent = 0; sent < request.size();) {
    const auto write_limit = step_limit(limits.write_timeout, limits);
    if (write_limit.count() <= 0) return system_error(ETIMEDOUT);
    RETURN_IF_ERROR(set_timeout(fd.get(), SO_SNDTIMEO, write_limit));
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE rather than raising SIGPIPE. A partial
    // send loops for the rest.
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN means SO_SNDTIMEO expired. It becomes ETIMEDOUT only once the deadline has passed;
    // otherwise the EAGAIN text is returned.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline_passed(limits)) {
      return system_error(ETIMEDOUT);
    }
    if (n < 0) return last_system_error();
    sent += static_cast<std::size_t>(n);
  }

  HttpExchange exchange;
  // A read_chunk of 0 is raised to 1 so that recv can make progress.
  const std::size_t chunk = std::max<std::size_t>(limits.read_chunk, 1);
  for (;;) {
    const auto read_limit = step_limit(limits.read_timeout, limits);
    // Running out of time while reading is not an error: the bytes so far return with timed_out
    // set.
    if (read_limit.count() <= 0) {
      exchange.timed_out = true;
      return exchange;
    }
    // Whether this read's wait runs into the deadline: then a read that
    // waits in vain has met the deadline, whichever limit the kernel counted.
    const bool until_deadline =
        limits.deadline && *limits.deadline - Clock::now() <= limits.read_timeout;
    RETURN_IF_ERROR(set_timeout(fd.get(), SO_RCVTIMEO, read_limit));
    const std::size_t old_size = exchange.bytes.size();
    // The buffer grows by one chunk for recv to fill in place and is trimmed back afterwards.
    exchange.bytes.resize(old_size + chunk);
    ssize_t n = ::recv(fd.get(), exchange.bytes.data() + old_size, chunk, 0);
    if (n < 0) {
      int error = errno;
      exchange.bytes.resize(old_size);
      if (error == EINTR) continue;
      // A read that ran into the deadline goes round once more, and the
      // check above ends the exchange; one that waited its own full limit
      // short of the deadline is the read time-out.
      if ((error == EAGAIN || error == EWOULDBLOCK) && until_deadline) continue;
      return system_error(error);
    }
    exchange.bytes.resize(old_size + static_cast<std::size_t>(n));
    // The peer closing (n == 0) is the normal end of the exchange.
    if (n == 0) return exchange;
    // This is checked after appending. Example: with max_bytes 100, a 200-byte reply returns all
    // 200 bytes with too_large set; a max_bytes of 0 flags any byte.
    if (exchange.bytes.size() > limits.max_bytes) {
      exchange.too_large = true;
      return exchange;
    }
  }
}

std::optional<HttpParts> split_http_response(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  // A reply with no blank line, for example one cut short, gives nullopt.
  if (end == std::string_view::npos) return std::nullopt;
  HttpParts parts;
  parts.header_lower.reserve(end);
  // Lenient decoding: only ASCII letters change case, other bytes are kept,
  // which is all the comparisons below look at.
  for (char c : bytes.substr(0, end)) {
    parts.header_lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // body points into `bytes`, which must outlive it; header_lower is an owned copy.
  parts.body = bytes.substr(end + 4);
  std::string_view rest = parts.header_lower;
  while (!rest.empty()) {
    std::size_t newline = rest.find('\n');
    const std::string_view line = trim_ascii_white_space(rest.substr(0, newline));
    // The whole trimmed line must match, so "transfer-encoding: gzip, chunked" leaves chunked
    // false.
    if (line == "transfer-encoding: chunked") parts.chunked = true;
    // The last header line has no LF.
    if (newline == std::string_view::npos) break;
    rest.remove_prefix(newline + 1);
  }
  return parts;
}

bool http_status_is(std::string_view header_lower, std::string_view code) {
  // 13 is 9 bytes of "http/1.x ", a three-digit code and a space. Example: "http/1.1 200 ok"
  // matches "200", while "http/1.1 2000" does not, because the byte after the code must be a
  // space.
  if (header_lower.size() < 13) return false;
  for (std::string_view version : {"http/1.1 ", "http/1.0 "}) {
    if (header_lower.starts_with(version) &&
        header_lower.substr(version.size()).starts_with(code) &&
        header_lower.size() > version.size() + code.size() &&
        header_lower[version.size() + code.size()] == ' ') {
      return true;
    }
  }
  return false;
}

}  // namespace base
