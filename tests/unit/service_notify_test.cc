// The notification datagrams to the service manager: which socket values
// name an address, the watchdog period, and what arrives at the socket.
#include "base/service_notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/files.h"
#include "support/temp_dir.h"

namespace base {
namespace {

// A datagram socket bound where a service manager would listen.
struct Listener {
  // The socket result is owned by UniqueFd. The bind outcome is kept in bound rather than asserted
  // here, so the test can report strerror(errno) alongside the value.
  explicit Listener(const NotifyAddress& address)
      : fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0;
  }
  // MSG_DONTWAIT makes a missing datagram return "<nothing>" at once instead of blocking the test.
  std::string receive() const {
    char buffer[4096];
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return got < 0 ? std::string("<nothing>") : std::string(buffer, static_cast<std::size_t>(got));
  }
  UniqueFd fd;
  bool bound = false;
};

// A path is accepted up to 107 bytes, leaving room for its terminator in the 108-byte sun_path. An
// abstract name fits with its @ counted. Relative paths, empty or bare @ values, other schemes and
// embedded NUL bytes are rejected.
TEST(ServiceNotify, SocketValues) {
  const std::string longest_path = "/" + std::string(106, 'p');  // 107 bytes and its NUL
  const struct {
    std::string value;
    bool ok;
  } cases[] = {
      {"/run/systemd/notify", true},
      {"@/org/example/notify", true},
      {longest_path, true},
      {"@" + std::string(107, 'a'), true},  // abstract names need no terminator
      {longest_path + "p", false},
      {"@" + std::string(108, 'a'), false},
      {"", false},
      {"@", false},
      {"run/notify", false},
      {"vsock:2:1234", false},
      {std::string("/run/a\0b", 8), false},
  };
  for (const auto& c : cases) {
    Result<NotifyAddress> address = notify_address(c.value);
    EXPECT_EQ(address.ok(), c.ok) << c.value;
    // The error text is checked only when a rejection was both expected and returned. A wrong
    // accept or reject is already reported by the check above.
    if (!c.ok && !address.ok()) {
      EXPECT_EQ(address.error().message(), "unsupported notification socket: " + c.value);
    }
  }
}

// watchdog_period returns the microseconds only when the value is fully numeric and positive, and
// the pid is unset or equals self. Otherwise it returns 0. For example, "12abc" gives 0, and pid
// "4243" against 4242 gives 0.
TEST(ServiceNotify, WatchdogPeriod) {
  const pid_t self = 4242;
  const struct {
    const char* usec;
    const char* pid;
    long long expected;
  } cases[] = {
      {"30000000", nullptr, 30000000}, {"30000000", "4242", 30000000}, {"30000000", "4243", 0},
      {"30000000", "x", 0},           {nullptr, "4242", 0},           {"0", nullptr, 0},
      {"-5", nullptr, 0},             {"12abc", nullptr, 0},          {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watchdog_period(c.usec, c.pid, self).count(), c.expected)
        << (c.usec ? c.usec : "unset") << " " << (c.pid ? c.pid : "unset");
  }
}

// Both kinds of address are tried. The abstract name includes this process's pid so that test runs
// started at the same time do not collide.
TEST(ServiceNotify, DatagramsReachPathAndAbstractSockets) {
  test::TempDir dir;
  const std::string abstract = "@brumaldoxen-notify-test-" + std::to_string(::getpid());
  for (const std::string& value : {dir.file("notify"), abstract}) {
    Result<NotifyAddress> address = notify_address(value);
    ASSERT_TRUE(address.ok()) << value;
    Listener listener(*address);
    ASSERT_TRUE(listener.bound) << value << ": " << std::strerror(errno);
    const ServiceNotifier notifier(*address, std::chrono::microseconds(0));
    ASSERT_TRUE(notifier.send("READY=1\nSTATUS=proxy off").ok());
    EXPECT_EQ(listener.receive(), "READY=1\nSTATUS=proxy off") << value;
  }
}

// from_environment reads the three variables and then unsets them, so children do not inherit
// them. A second call therefore finds nothing and yields a disabled notifier whose send succeeds
// without sending anything.
TEST(ServiceNotify, TakenOutOfTheEnvironment) {
  test::TempDir dir;
  Result<NotifyAddress> address = notify_address(dir.file("notify"));
  ASSERT_TRUE(address.ok());
  Listener listener(*address);
  ASSERT_TRUE(listener.bound);
  ::setenv("NOTIFY_SOCKET", dir.file("notify").c_str(), 1);
  ::setenv("WATCHDOG_USEC", "3000000", 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  const ServiceNotifier notifier = ServiceNotifier::from_environment();
  EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
  EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr);
  EXPECT_TRUE(notifier.enabled());
  EXPECT_EQ(notifier.watchdog().count(), 3000000);
  ASSERT_TRUE(notifier.send("WATCHDOG=1").ok());
  EXPECT_EQ(listener.receive(), "WATCHDOG=1");

  // Not under a service manager: nothing is sent, and that is no error.
  const ServiceNotifier none = ServiceNotifier::from_environment();
  EXPECT_FALSE(none.enabled());
  EXPECT_TRUE(none.send("READY=1").ok());
  EXPECT_EQ(listener.receive(), "<nothing>");
}

}  // namespace
}  // namespace base
