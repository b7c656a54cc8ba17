// Who holds a loopback TCP port: finds the listening sockets that would take a
// connection to an address (from the kernel's tables in /proc/net/tcp and
// /proc/net/tcp6) and proves that they are open descriptors of one process,
// so that a secret is sent only to the process that was meant to receive it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// One listening socket of a kernel table.
struct TcpListener {
  bool ipv6 = false;
  in6_addr address{};  // IPv4 tables: the address as ::ffff:a.b.c.d
  std::uint16_t port = 0;
  uid_t uid = 0;
  std::uint64_t inode = 0;

  bool operator==(const TcpListener&) const;
};

// The sockets in state LISTEN of one table text (the format of
// /proc/net/tcp, or of /proc/net/tcp6 when `ipv6`). Lines that do not parse
// are skipped; the header line is one of them.
std::vector<TcpListener> parse_tcp_listeners(std::string_view table, bool ipv6);

// The listeners among `all` that a connection to `address` (AF_INET or
// AF_INET6) would reach: those bound to exactly that address and port, or,
// when there are none, those bound to the wildcard address of that port
// (an IPv6 wildcard counts for IPv4 too, since the tables do not tell
// whether it is IPv6-only).
std::vector<TcpListener> receivers_of(const sockaddr* address, const std::vector<TcpListener>& all);

// Reads the kernel's tables and returns the listeners that a connection to
// `address` would reach (receivers_of over both tables). Read errors are
// returned.
Result<std::vector<TcpListener>> listeners_at(const sockaddr* address,
                                              std::string_view proc = "/proc");

// The inodes of the sockets open in process `pid` (its /proc/{pid}/fd links
// "socket:[inode]").
Result<std::vector<std::uint64_t>> socket_inodes_of(pid_t pid, std::string_view proc = "/proc");

struct ListenerProof {
  enum class Outcome {
    kOwned,    // at least one receiver, and every one is a descriptor of the process
    kNone,     // nothing listens there
    kForeign,  // some receiver is not the process's; `foreign` names it
  };
  Outcome outcome = Outcome::kNone;
  std::optional<TcpListener> foreign;
};

// Reads the tables and `pid`'s descriptors and decides who listens at
// `address`. Errors of reading the tables or the descriptors are returned.
Result<ListenerProof> prove_listener(const sockaddr* address, pid_t pid,
                                     std::string_view proc = "/proc");

// The first process (lowest pid) that holds socket `inode` open, if any can
// be seen.
std::optional<pid_t> process_holding_socket(std::uint64_t inode, std::string_view proc = "/proc");

}  // namespace base
