// Messages to the service manager that started this process: readiness,
// watchdog keep-alives and a status line, as datagrams to the socket that
// $NOTIFY_SOCKET names. The protocol is a stable interface of the service
// manager and takes a few lines, so it is written here instead of linking
// the service manager's client library: the executable must keep running
// on nothing but the C library and libcrypto (a runtime release replaces it
// on its own).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// The socket address that a $NOTIFY_SOCKET value names: an absolute path,
// or an abstract name written with a leading "@". Anything else (empty, a
// relative path, another address family, too long for a Unix address)
// fails with "unsupported notification socket: {value}".
struct NotifyAddress {
  sockaddr_un address{};
  socklen_t length = 0;
};
Result<NotifyAddress> notify_address(std::string_view value);

// The keep-alive period the service manager asks of process `self`: the
// value of $WATCHDOG_USEC in microseconds, when $WATCHDOG_PID is unset or
// names `self`. Zero when there is no watchdog or a value does not read as
// a positive decimal number. Null pointers stand for unset variables.
std::chrono::microseconds watchdog_period(const char* watchdog_usec, const char* watchdog_pid,
                                          pid_t self);

class ServiceNotifier {
 public:
  // A notifier that sends nothing (not started by a service manager).
  ServiceNotifier() = default;
  ServiceNotifier(NotifyAddress address, std::chrono::microseconds watchdog)
      : address_(address), enabled_(true), watchdog_(watchdog) {}

  // Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID and removes them
  // from the environment, so that no child process takes the messages for
  // its own. REQUIRES: no other thread runs yet (it changes the
  // environment). An unusable socket value gives a notifier that sends
  // nothing.
  static ServiceNotifier from_environment();

  bool enabled() const { return enabled_; }
  // Zero when the service manager watches nothing.
  std::chrono::microseconds watchdog() const { return watchdog_; }

  // Sends `message` ("READY=1", "WATCHDOG=1", "STATUS=...", lines joined by
  // "\n") in one datagram without waiting: a full queue of the service
  // manager loses the message instead of holding up the caller. Does
  // nothing when not enabled.
  Status send(std::string_view message) const;

 private:
  NotifyAddress address_{};
  bool enabled_ = false;
  std::chrono::microseconds watchdog_{0};
};

}  // namespace base
