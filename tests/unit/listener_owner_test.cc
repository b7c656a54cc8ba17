// Who holds a loopback port: the kernel table parser, which listeners a
// connection reaches, and the proof against a process's descriptors with
// real sockets of this process, of another process and of user nobody.
#include "base/listener_owner.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "host/socket_address.h"
#include "support/core_env.h"
#include "support/port_squatter.h"
#include "support/temp_dir.h"

namespace base {
namespace {

// Builds an IPv4-mapped IPv6 address: bytes 10 and 11 are 0xff and the four IPv4 bytes fill
// 12..15. The tests expect IPv4 table entries in this same 16-byte form, so both families compare
// as one address type.
in6_addr mapped(const char* ipv4) {
  in6_addr a{};
  a.s6_addr[10] = 0xff;
  a.s6_addr[11] = 0xff;
  ::inet_pton(AF_INET, ipv4, a.s6_addr + 12);
  return a;
}

// Parses an IPv6 literal into an address that starts zeroed, for comparison with parsed entries.
in6_addr v6(const char* text) {
  in6_addr a{};
  ::inet_pton(AF_INET6, text, &a);
  return a;
}

// Every expected entry starts with uid 0. Tests that expect another owner overwrite uid
// afterwards, as with 1000 and 65534 in the parser test.
TcpListener listener(bool ipv6, in6_addr address, std::uint16_t port, std::uint64_t inode) {
  TcpListener l;
  l.ipv6 = ipv6;
  l.address = address;
  l.port = port;
  l.uid = 0;
  l.inode = inode;
  return l;
}

TEST(ParseTcpListeners, KeepsListeningSocketsOnly) {
  // Real kernel lines: the header, a listener on 127.0.0.1:8080 (uid 1000),
  // an established connection, a line cut short, and a state that is not
  // LISTEN.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "4242 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:1F90 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000     0        0 "
      "4343 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000\n"
      "   3: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "4444 1\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000    65534        0 77 1 0000000000000000 100 0 0 10 0\n"
      "   1: 00000000000000000000000000000000:0050 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 78 1 0000000000000000 100 0 0 10 0\n"
      "   2: 0000000000000000FFFF00000100007F:1F92 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 79 1 0000000000000000 100 0 0 10 0\n";
  std::vector<TcpListener> four = parse_tcp_listeners(tcp, false);
  TcpListener expected4 = listener(false, mapped("127.0.0.1"), 8080, 4242);
  expected4.uid = 1000;
  EXPECT_EQ(four, std::vector<TcpListener>{expected4});

  std::vector<TcpListener> six = parse_tcp_listeners(tcp6, true);
  TcpListener loopback6 = listener(true, v6("::1"), 8080, 77);
  loopback6.uid = 65534;
  EXPECT_EQ(six, (std::vector<TcpListener>{loopback6, listener(true, v6("::"), 80, 78),
                                           listener(true, mapped("127.0.0.1"), 8082, 79)}));
  EXPECT_TRUE(parse_tcp_listeners("", false).empty());
  // The same IPv4 text read as tcp6 yields nothing, because its 8-digit addresses are not accepted
  // in the 32-digit form.
  EXPECT_TRUE(parse_tcp_listeners(tcp, true).empty());  // IPv4 lines are not IPv6 entries
}

// receivers_of keeps only listeners on the target's port that could take the connection. Any exact
// address match, in either table, shuts out every wildcard. Wildcards count only when nothing
// exact exists. The result keeps table order.
TEST(ReceiversOf, ExactListenersWinOverWildcards) {
  const TcpListener v4_exact = listener(false, mapped("127.0.0.1"), 9090, 1);
  const TcpListener v4_any = listener(false, mapped("0.0.0.0"), 9090, 2);
  const TcpListener v6_any = listener(true, v6("::"), 9090, 3);
  const TcpListener v6_mapped = listener(true, mapped("127.0.0.1"), 9090, 4);
  const TcpListener v6_loopback = listener(true, v6("::1"), 9090, 5);
  const TcpListener other_port = listener(false, mapped("127.0.0.1"), 9091, 6);
  const TcpListener other_address = listener(false, mapped("127.0.0.2"), 9090, 7);
  struct Case {
    const char* name;
    const char* target;
    std::vector<TcpListener> table;
    std::vector<std::uint64_t> inodes;
  };
  const Case cases[] = {
      {"exact IPv4", "127.0.0.1:9090", {v4_exact, v4_any, v6_any, other_port}, {1}},
      {"exact IPv4 and a mapped IPv6 socket", "127.0.0.1:9090", {v4_exact, v6_mapped}, {1, 4}},
      {"only wildcards", "127.0.0.1:9090", {v4_any, v6_any, other_address}, {2, 3}},
      {"nothing on the port", "127.0.0.1:9090", {other_port, other_address, v6_loopback}, {}},
      {"exact IPv6", "[::1]:9090", {v6_loopback, v6_any, v4_any}, {5}},
      {"IPv6 wildcard only", "[::1]:9090", {v6_any, v4_any, v4_exact, v6_mapped}, {3}},
      {"no IPv6 listener", "[::1]:9090", {v4_any, v4_exact}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = host::SocketAddress::parse(c.target);
    ASSERT_TRUE(target.ok());
    std::vector<std::uint64_t> got;
    // Only inodes are compared, so a change in the order of returned listeners fails the case.
    for (const TcpListener& l : receivers_of(target->sockaddr_ptr(), c.table)) got.push_back(l.inode);
    EXPECT_EQ(got, c.inodes);
  }
}

// A listening socket of this process on a kernel-chosen port.
struct OwnListener {
  // Binding port 0 lets the kernel choose the port; getsockname reads the choice back into
  // address. fstat on the socket descriptor gives the inode that the kernel tables list, which
  // prove_listener later reports for a foreign holder.
  explicit OwnListener(const char* loopback) {
    auto any = host::SocketAddress::parse(std::string(loopback));
    EXPECT_TRUE(any.ok());
    address = *any;
    fd = UniqueFd(::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(fd.get(), address.sockaddr_ptr(), address.length), 0);
    EXPECT_EQ(::listen(fd.get(), 1), 0);
    // getsockname treats length as in-out, so it starts at the full storage size and the returned
    // size replaces address.length.
    socklen_t length = sizeof address.storage;
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address.storage), &length), 0);
    address.length = length;
    // The port is read from the family's own struct and converted from network byte order.
    address.port = address.ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port)
                                : ntohs(reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port);
    struct stat info {};
    EXPECT_EQ(::fstat(fd.get(), &info), 0);
    inode = info.st_ino;
  }
  host::SocketAddress address;
  UniqueFd fd;
  std::uint64_t inode = 0;
};

// The same sockets give three outcomes by whose descriptors are checked. This process gives
// kOwned. The parent gives kForeign, with our socket's inode and our euid. A port with no listener
// gives kNone for this process.
TEST(ProveListener, OwnForeignOrNone) {
  OwnListener four("127.0.0.1:0");
  OwnListener six("[::1]:0");
  const unsigned free_port = test::free_loopback_port();
  auto nothing = host::SocketAddress::parse("127.0.0.1:" + std::to_string(free_port));
  ASSERT_TRUE(nothing.ok());
  // Our parent holds none of this process's sockets.
  const pid_t stranger = ::getppid();
  struct Case {
    const char* name;
    const host::SocketAddress* address;
    pid_t process;
    ListenerProof::Outcome outcome;
    std::uint64_t foreign_inode;
  };
  // A foreign_inode of 0 means no foreign entry is expected; any other value is the inode the
  // entry must name.
  const Case cases[] = {
      {"own IPv4", &four.address, ::getpid(), ListenerProof::Outcome::kOwned, 0},
      {"own IPv6", &six.address, ::getpid(), ListenerProof::Outcome::kOwned, 0},
      {"foreign IPv4", &four.address, stranger, ListenerProof::Outcome::kForeign, four.inode},
      {"foreign IPv6", &six.address, stranger, ListenerProof::Outcome::kForeign, six.inode},
      {"no listener", &*nothing, ::getpid(), ListenerProof::Outcome::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ListenerProof> proof = prove_listener(c.address->sockaddr_ptr(), c.process);
    ASSERT_TRUE(proof.ok()) << proof.error().message();
    EXPECT_EQ(proof->outcome, c.outcome);
    EXPECT_EQ(proof->foreign.has_value(), c.foreign_inode != 0);
    if (proof->foreign) {
      EXPECT_EQ(proof->foreign->inode, c.foreign_inode);
      // The foreign socket belongs to this test process, so its table uid equals our effective
      // uid.
      EXPECT_EQ(proof->foreign->uid, ::geteuid());
    }
  }
  // A process that does not exist proves nothing about a port that is held.
  Result<ListenerProof> gone = prove_listener(four.address.sockaddr_ptr(), 0x3FFFFFFF);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), system_error(ENOENT).message());
}

// A /proc of our own making: the two socket tables and the descriptor links
// of one process, for the `proc` parameter.
class FakeProc {
 public:
  // Must equal the "4242" directory the constructor creates, since prove_listener looks up the
  // pid's fd directory under the given root.
  static constexpr pid_t kCore = 4242;

  // Descriptor 0 links to /dev/null, so every fake process has a non-socket descriptor that the
  // proof has to pass over.
  FakeProc() {
    EXPECT_EQ(::mkdir(dir_.file("net").c_str(), 0700), 0);
    EXPECT_EQ(::mkdir(dir_.file("4242").c_str(), 0700), 0);
    EXPECT_EQ(::mkdir(dir_.file("4242/fd").c_str(), 0700), 0);
    link_descriptor("/dev/null");
  }

  // One LISTEN line; `address` is 8 hex digits in tcp, 32 in tcp6.
  void listen(bool ipv6, const char* address, std::uint16_t port, uid_t uid, std::uint64_t inode) {
    // The sl column uses the table's current byte length, not a row count. The remote field is 32
    // zeros in both tables. Each line is LISTEN (0A) and carries uid and inode in the columns the
    // parser reads.
    char line[256];
    std::snprintf(line, sizeof line,
                  "%4zu: %s:%04X 00000000000000000000000000000000:0000 0A 00000000:00000000 "
                  "00:00000000 00000000 %5u        0 %llu 1 0000000000000000 100 0 0 10 0\n",
                  (ipv6 ? tcp6_ : tcp_).size(), address, port, uid,
                  static_cast<unsigned long long>(inode));
    (ipv6 ? tcp6_ : tcp_) += line;
  }
  // Adds a descriptor whose link text is socket:[inode], the form /proc descriptor links take for
  // sockets, tying that inode to kCore.
  void core_holds(std::uint64_t inode) { link_descriptor("socket:[" + std::to_string(inode) + "]"); }

  // Writes the tables; the path to pass as `proc`.
  std::string write() {
    // The header is a shortened one, and the parser is expected to skip the first line of each
    // table all the same.
    const std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when\n";
    test::write_text(dir_.file("net/tcp"), header + tcp_);
    test::write_text(dir_.file("net/tcp6"), header + tcp6_);
    // The returned root holds net/tcp, net/tcp6 and 4242/fd, laid out as under /proc.
    return dir_.path();
  }

 private:
  // Descriptors are numbered from 0 in the order links are made.
  void link_descriptor(const std::string& target) {
    const std::string link = dir_.file("4242/fd/" + std::to_string(next_fd_++));
    EXPECT_EQ(::symlink(target.c_str(), link.c_str()), 0) << link;
  }

  test::TempDir dir_;
  std::string tcp_;
  std::string tcp6_;
  int next_fd_ = 0;
};

// Two sockets can take a connection to the core's port: a SO_REUSEPORT
// pair on one address, or wildcards in both tables when nothing is bound
// to the exact address. A stranger among them would receive the secret,
// whichever of the two the tables list first.
TEST(ProveListener, AStrangerBesideTheCoreIsForeign) {
  constexpr std::uint16_t kPort = 9090;
  constexpr std::uint64_t kCoreSocket = 11;
  constexpr std::uint64_t kStrangerSocket = 22;
  constexpr uid_t kStrangerUid = 65534;
  const char* const loopback4 = "0100007F";
  const char* const any4 = "00000000";
  const char* const loopback6 = "00000000000000000000000001000000";
  const char* const any6 = "00000000000000000000000000000000";
  struct Listener {
    bool ipv6;
    const char* address;
    bool core;
  };
  struct Case {
    const char* name;
    const char* target;
    std::vector<Listener> listeners;  // in table order
    ListenerProof::Outcome outcome;
    bool stranger_ipv6;
  };
  const auto kForeign = ListenerProof::Outcome::kForeign;
  const Case cases[] = {
      {"reuseport pair, the core's first", "127.0.0.1:9090",
       {{false, loopback4, true}, {false, loopback4, false}}, kForeign, false},
      {"reuseport pair, the stranger's first", "127.0.0.1:9090",
       {{false, loopback4, false}, {false, loopback4, true}}, kForeign, false},
      {"IPv6 reuseport pair, the core's first", "[::1]:9090",
       {{true, loopback6, true}, {true, loopback6, false}}, kForeign, true},
      {"wildcards, the core's in the IPv4 table", "127.0.0.1:9090",
       {{false, any4, true}, {true, any6, false}}, kForeign, true},
      {"wildcards, the stranger's in the IPv4 table", "127.0.0.1:9090",
       {{false, any4, false}, {true, any6, true}}, kForeign, false},
      {"both wildcards the core's", "127.0.0.1:9090",
       {{false, any4, true}, {true, any6, true}}, ListenerProof::Outcome::kOwned, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    // Each core listener gets its own inode (11, then 12) and a descriptor link. The stranger
    // always has inode 22 and uid 65534 and no link, so only it can be foreign.
    std::uint64_t next_core_socket = kCoreSocket;
    for (const Listener& l : c.listeners) {
      if (l.core) {
        proc.core_holds(next_core_socket);
        proc.listen(l.ipv6, l.address, kPort, 0, next_core_socket++);
      } else {
        proc.listen(l.ipv6, l.address, kPort, kStrangerUid, kStrangerSocket);
      }
    }
    auto target = host::SocketAddress::parse(c.target);
    ASSERT_TRUE(target.ok());
    Result<ListenerProof> proof = prove_listener(target->sockaddr_ptr(), FakeProc::kCore, proc.write());
    ASSERT_TRUE(proof.ok()) << proof.error().message();
    EXPECT_EQ(proof->outcome, c.outcome);
    // For kOwned no foreign entry may be set.
    if (c.outcome != ListenerProof::Outcome::kForeign) {
      EXPECT_FALSE(proof->foreign.has_value());
      continue;
    }
    EXPECT_TRUE(proof->foreign.has_value());
    // Stops here so that a failed has_value check does not go on to dereference an empty optional.
    if (!proof->foreign) continue;
    EXPECT_EQ(proof->foreign->inode, kStrangerSocket);
    EXPECT_EQ(proof->foreign->uid, kStrangerUid);
    // The foreign entry reports which table the stranger was found in: IPv6 when the stranger is
    // the tcp6 wildcard.
    EXPECT_EQ(proof->foreign->ipv6, c.stranger_ipv6);
  }
}

// Runs only as root, because the squatter is expected to hold the port as uid 65534, another user
// than the test.
TEST(ProveListener, NamesAnUnprivilegedSquatter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  const unsigned port = test::free_loopback_port();
  auto address = host::SocketAddress::parse("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(address.ok());
  test::PortSquatter squatter(*address);
  ASSERT_TRUE(squatter.listening());
  Result<ListenerProof> proof = prove_listener(address->sockaddr_ptr(), ::getpid());
  ASSERT_TRUE(proof.ok()) << proof.error().message();
  EXPECT_EQ(proof->outcome, ListenerProof::Outcome::kForeign);
  ASSERT_TRUE(proof->foreign.has_value());
  EXPECT_EQ(proof->foreign->uid, 65534u);
  // process_holding_socket maps the reported inode back to the squatter's pid.
  EXPECT_EQ(process_holding_socket(proof->foreign->inode), squatter.pid());
  // The squatter's own descriptors prove it.
  proof = prove_listener(address->sockaddr_ptr(), squatter.pid());
  ASSERT_TRUE(proof.ok()) << proof.error().message();
  EXPECT_EQ(proof->outcome, ListenerProof::Outcome::kOwned);
  // An inode this large is expected to be held by no process, giving nullopt.
  EXPECT_EQ(process_holding_socket(1ull << 62), std::nullopt);
}

}  // namespace
}  // namespace base
