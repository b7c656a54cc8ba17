// The proof that the controller's listener is the daemon's own core: what
// each kind of listener yields, and the owner event once per core start.
// Where the next core's controller goes when something holds its address.
#include "engine/core_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/metrics.h"
#include "support/core_env.h"
#include "support/fake_controller.h"
#include "support/temp_dir.h"

namespace engine {
namespace {

std::string show(const base::Status& status) {
  return status.ok() ? "ok" : status.error().message();
}

base::UniqueFd tcp_socket(bool ipv6, bool reuse) {
  base::UniqueFd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  if (reuse) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  return fd;
}

class CoreListenerTest : public ::testing::Test {
 protected:
  std::vector<std::string> events() const { return test::log_events(logger_.path()); }
  std::string owner_event(pid_t pid) const {
    return "component=engine controller listener is not the core: address=" +
           fake_.address().to_string() + " uid=" + std::to_string(::geteuid()) +
           " pid=" + std::to_string(pid);
  }

  test::TempDir dir_;
  host::RotatingLogger logger_{dir_.file("helper.log"), 1 << 20, 3};
  test::FakeController fake_;  // listens in this process
  CoreListener core_{logger_};
};

TEST_F(CoreListenerTest, OnlyTheCoresOwnListenerIsProved) {
  const std::string refused = base::system_error(ECONNREFUSED).message();
  const std::string free_port = "127.0.0.1:" + std::to_string(test::free_loopback_port());
  auto nothing = host::SocketAddress::parse(free_port);
  ASSERT_TRUE(nothing.ok());

  EXPECT_EQ(show(core_.prove(fake_.address())), refused) << "no core started yet";
  core_.core_started(::getpid(), fake_.address());
  EXPECT_EQ(show(core_.prove(fake_.address())), "ok");
  EXPECT_EQ(show(core_.prove(*nothing)), refused) << "nothing listens";
  core_.core_ended();
  EXPECT_EQ(show(core_.prove(fake_.address())), refused) << "the core ended";

  // A core that has exited, not reaped yet: its pid is not reused, but it
  // holds nothing any more.
  pid_t exited = ::fork();
  if (exited == 0) ::_exit(0);
  ASSERT_GT(exited, 0);
  core_.core_started(exited, fake_.address());
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(exited), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(show(core_.prove(fake_.address())), refused);
  ASSERT_EQ(::waitpid(exited, nullptr, 0), exited);
  EXPECT_EQ(events(), std::vector<std::string>{});
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(CoreListenerTest, AStrangersListenerIsNamedOncePerCoreStart) {
  // The core is taken to be our parent: the listener of this process is a
  // stranger to it.
  core_.core_started(::getppid(), fake_.address());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(show(core_.prove(fake_.address())), kControllerHeldByAnother);
  }
  EXPECT_EQ(events(), std::vector<std::string>{owner_event(::getpid())});
  core_.core_started(::getppid(), fake_.address());
  EXPECT_EQ(show(core_.prove(fake_.address())), kControllerHeldByAnother);
  EXPECT_EQ(show(core_.prove(fake_.address())), kControllerHeldByAnother);
  EXPECT_EQ(events(), (std::vector<std::string>{owner_event(::getpid()), owner_event(::getpid())}));
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(CoreListenerTest, TheProvedControllerIsTheCurrentCoresOwn) {
  const std::string refused = base::system_error(ECONNREFUSED).message();
  auto shown = [this] {
    base::Result<CoreProof> proved = core_.prove_current();
    return proved.ok() ? proved->controller().to_string() : proved.error().message();
  };
  EXPECT_EQ(shown(), refused) << "no core started yet";
  core_.core_started(::getpid(), fake_.address());
  EXPECT_EQ(shown(), fake_.address().to_string());
  // A core whose controller is elsewhere: the fake's listener is not asked.
  auto elsewhere =
      host::SocketAddress::parse("127.0.0.1:" + std::to_string(test::free_loopback_port()));
  ASSERT_TRUE(elsewhere.ok());
  core_.core_started(::getpid(), *elsewhere);
  EXPECT_EQ(shown(), refused);
  core_.core_ended();
  EXPECT_EQ(shown(), refused);
  EXPECT_EQ(fake_.request_count(), 0u);
}

// The core dies between the proof and the connection, and another process
// listens on its port by then: the connection reaches that process, which
// gets not one byte of the request and its secret.
TEST_F(CoreListenerTest, AProofDoesNotOutliveItsCore) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The core: a listener on a port the kernel picks, until it is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::write(ready[1], &address.sin_port, sizeof address.sin_port) != sizeof address.sin_port) {
      ::_exit(1);
    }
    for (;;) ::pause();
  }
  ::close(ready[1]);
  in_port_t port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  ::close(ready[0]);
  auto address = host::SocketAddress::parse("127.0.0.1:" + std::to_string(ntohs(port)));
  ASSERT_TRUE(address.ok());

  core_.core_started(child, *address);
  base::Result<CoreProof> proof = core_.prove_core(*address);
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  ASSERT_TRUE(proof.ok()) << proof.error().message();
  EXPECT_EQ(show(proof->still_running()), base::system_error(ECONNREFUSED).message());

  base::UniqueFd squatter = tcp_socket(false, false);
  ASSERT_EQ(::bind(squatter.get(), address->sockaddr_ptr(), address->length), 0)
      << std::strerror(errno);
  ASSERT_EQ(::listen(squatter.get(), 4), 0);
  base::Result<ConnectionCounters> fetched =
      fetch_proxy_connections(*address, "s3cret", "proxy", std::nullopt, &*proof);
  EXPECT_EQ(fetched.ok() ? "ok" : fetched.error().message(),
            base::system_error(ECONNREFUSED).message());
  base::UniqueFd reached(::accept4(squatter.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
  ASSERT_TRUE(reached.valid()) << "the connection should have reached the squatter";
  char buffer[4096];
  EXPECT_EQ(::recv(reached.get(), buffer, sizeof buffer, 0), 0) << "the squatter got bytes";
}

// A socket of this process on a loopback address, for the cases below.
struct Holder {
  std::vector<base::UniqueFd> sockets;
  host::SocketAddress address;
};

host::SocketAddress bound_address(int fd) {
  host::SocketAddress address;
  address.length = sizeof address.storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address.storage), &address.length);
  address.ipv6 = address.storage.ss_family == AF_INET6;
  address.port = ntohs(address.ipv6 ? reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port);
  return address;
}

// Binds `fd` to a port the kernel picks on 127.0.0.1 or ::1.
host::SocketAddress bind_loopback(int fd, bool ipv6) {
  auto any = host::SocketAddress::parse(ipv6 ? "[::1]:1" : "127.0.0.1:1");
  EXPECT_TRUE(any.ok());
  if (ipv6) {
    reinterpret_cast<sockaddr_in6*>(&any->storage)->sin6_port = 0;
  } else {
    reinterpret_cast<sockaddr_in*>(&any->storage)->sin_port = 0;
  }
  EXPECT_EQ(::bind(fd, any->sockaddr_ptr(), any->length), 0) << std::strerror(errno);
  return bound_address(fd);
}

Holder listening(bool ipv6) {
  Holder holder;
  holder.sockets.push_back(tcp_socket(ipv6, false));
  holder.address = bind_loopback(holder.sockets[0].get(), ipv6);
  EXPECT_EQ(::listen(holder.sockets[0].get(), 4), 0);
  return holder;
}

Holder bound_only(bool ipv6) {
  Holder holder;
  holder.sockets.push_back(tcp_socket(ipv6, false));
  holder.address = bind_loopback(holder.sockets[0].get(), ipv6);
  return holder;
}

// What a stopped core leaves: its side of each answered connection waits in
// TIME_WAIT on the controller port, and nothing listens there any more.
Holder time_wait_only(bool ipv6) {
  Holder holder;
  base::UniqueFd listener = tcp_socket(ipv6, true);
  holder.address = bind_loopback(listener.get(), ipv6);
  EXPECT_EQ(::listen(listener.get(), 4), 0);
  base::UniqueFd client = tcp_socket(ipv6, false);
  EXPECT_EQ(::connect(client.get(), holder.address.sockaddr_ptr(), holder.address.length), 0);
  base::UniqueFd served(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  served.reset();  // the core closes first, as after an answer with "Connection: close"
  char byte = 0;
  EXPECT_EQ(::read(client.get(), &byte, 1), 0);
  client.reset();
  listener.reset();
  // The port is still taken for a bind without SO_REUSEADDR.
  base::UniqueFd plain = tcp_socket(ipv6, false);
  EXPECT_NE(::bind(plain.get(), holder.address.sockaddr_ptr(), holder.address.length), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  return holder;
}

TEST(ControllerForNextCore, MovesOnlyWhenAnotherProcessHoldsTheAddress) {
  const std::string self = std::to_string(::getpid());
  const std::string uid = std::to_string(::geteuid());
  const struct {
    const char* name;
    std::function<Holder()> hold;
    // The core taken as current: this process (which holds the listener),
    // our parent (which does not), or none.
    std::optional<pid_t> core;
    bool moves;
    std::string holder;  // "uid={uid} pid={pid}" of the event
  } cases[] = {
      {"a free address",
       [] {
         Holder free = bound_only(false);
         free.sockets.clear();
         return free;
       },
       std::nullopt, false, ""},
      {"the current core listens there", [] { return listening(false); }, ::getpid(), false, ""},
      {"a stranger listens there", [] { return listening(false); }, ::getppid(), true,
       "uid=" + uid + " pid=" + self},
      {"a listener and no core", [] { return listening(true); }, std::nullopt, true,
       "uid=" + uid + " pid=" + self},
      {"a socket bound without listening", [] { return bound_only(true); }, std::nullopt, true,
       "uid=unknown pid=unknown"},
      {"only TIME_WAIT of an earlier core", [] { return time_wait_only(false); }, std::nullopt,
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    host::RotatingLogger logger(dir.file("helper.log"), 1 << 20, 3);
    CoreListener core(logger);
    Holder holder = c.hold();
    if (c.core) core.core_started(*c.core, holder.address);

    base::Result<host::SocketAddress> chosen = core.controller_for_next_core(holder.address);
    ASSERT_TRUE(chosen.ok()) << chosen.error().message();
    const std::vector<std::string> events = test::log_events(logger.path());
    if (!c.moves) {
      EXPECT_EQ(chosen->to_string(), holder.address.to_string());
      EXPECT_EQ(events, std::vector<std::string>{});
      continue;
    }
    EXPECT_NE(chosen->port, holder.address.port);
    EXPECT_NE(chosen->port, 0);
    EXPECT_EQ(chosen->ipv6, holder.address.ipv6);
    const std::string host_part = holder.address.to_string().substr(
        0, holder.address.to_string().rfind(':'));
    EXPECT_EQ(chosen->to_string().substr(0, chosen->to_string().rfind(':')), host_part);
    // The port is free for the core, which binds as this does.
    base::UniqueFd probe = tcp_socket(chosen->ipv6, true);
    EXPECT_EQ(::bind(probe.get(), chosen->sockaddr_ptr(), chosen->length), 0)
        << std::strerror(errno);
    EXPECT_EQ(events, std::vector<std::string>{
                          "component=engine controller address is held by another process: "
                          "address=" + holder.address.to_string() + " " + c.holder +
                          "; this core start uses " + chosen->to_string()});
  }
}

}  // namespace
}  // namespace engine
