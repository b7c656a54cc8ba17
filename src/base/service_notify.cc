// The notification datagrams to the service manager.
#include "base/service_notify.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/files.h"

namespace base {
namespace {

// Accepts only a complete string of decimal digits above zero. "30000000" passes, while "", "0",
// "12x", "+5" and values too large for unsigned long long all fail.
bool read_positive(const char* text, unsigned long long& value) {
  if (text == nullptr) return false;
  const char* end = text + std::strlen(text);
  const auto [at, error] = std::from_chars(text, end, value);
  return error == std::errc() && at == end && at != text && value > 0;
}

}  // namespace

Result<NotifyAddress> notify_address(std::string_view value) {
  NotifyAddress out;
  out.address.sun_family = AF_UNIX;
  // A leading "@" marks an abstract name; the size check below requires at least one byte after
  // it.
  const bool abstract = !value.empty() && value.front() == '@';
  // An abstract name is its bytes after the NUL that replaces "@", with no
  // terminator; a path needs room for its terminating NUL.
  const std::size_t room = sizeof out.address.sun_path - (abstract ? 0 : 1);
  // A path must be absolute, and both forms need at least two bytes, so "@" or "/" alone fail. An
  // embedded NUL is refused.
  if ((!abstract && (value.empty() || value.front() != '/')) || value.size() < 2 ||
      value.size() > room || value.find('\0') != std::string_view::npos) {
    return Error("unsupported notification socket: " + std::string(value));
  }
  std::memcpy(out.address.sun_path, value.data(), value.size());
  // In the abstract namespace the name starts with a NUL byte, which takes the place of "@".
  if (abstract) out.address.sun_path[0] = '\0';
  // The length is the offset plus the name: "/run/n" gives the offset plus 7 with its terminator,
  // and "@n" gives the offset plus 2.
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + value.size() +
                                      (abstract ? 0 : 1));
  return out;
}

std::chrono::microseconds watchdog_period(const char* watchdog_usec, const char* watchdog_pid,
                                          pid_t self) {
  unsigned long long usec = 0;
  if (!read_positive(watchdog_usec, usec)) return std::chrono::microseconds(0);
  // When WATCHDOG_PID is unset, the period applies to this process; when it is set, it must read
  // as exactly `self`.
  if (watchdog_pid != nullptr) {
    unsigned long long pid = 0;
    if (!read_positive(watchdog_pid, pid) || pid != static_cast<unsigned long long>(self)) {
      return std::chrono::microseconds(0);
    }
  }
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(usec));
}

ServiceNotifier ServiceNotifier::from_environment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  Result<NotifyAddress> address = notify_address(socket == nullptr ? "" : socket);
  const std::chrono::microseconds watchdog =
      watchdog_period(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid());
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  // The variables are removed before this check, so children never see them, even when the address
  // is unusable.
  if (!address.ok()) return ServiceNotifier();
  return ServiceNotifier(*address, watchdog);
}

Status ServiceNotifier::send(std::string_view message) const {
  if (!enabled_) return ok_status();
  // A new non-blocking socket is made for each message, so a full queue makes sendto fail at once.
  // MSG_NOSIGNAL suppresses SIGPIPE.
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return last_system_error();
  const ssize_t sent =
      ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&address_.address), address_.length);
  if (sent < 0) return last_system_error();
  return ok_status();
}

}  // namespace base
