// Who holds a loopback TCP port, from the kernel's socket tables and the
// descriptor links of processes.
#include "base/listener_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/files.h"

namespace base {
namespace {

// The st column prints the TCP state in hexadecimal, and 0A (10) is LISTEN; parse_tcp_listeners
// keeps only rows in this state.
constexpr std::string_view kListenState = "0A";
// The tables are read whole; a machine with this many bytes of sockets is
// refused rather than read without end.
constexpr std::size_t kMaxTableBytes = 64u << 20;

// The next field separated by spaces; empty at the end.
std::string_view next_field(std::string_view& rest) {
  // Leading spaces are skipped. When only spaces remain, `rest` is emptied, so every later call
  // also returns empty. Example: rest "  0: 0100007F:1F90" gives "0:" and leaves " 0100007F:1F90".
  std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  // find returns npos when there is no further space; clamping it to size makes the last field run
  // to the end.
  std::size_t end = std::min(rest.find(' '), rest.size());
  std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

template <typename T>
bool parse_number(std::string_view text, int base, T& out) {
  // The whole text must be consumed and fit in T. Empty text, a trailing byte, or an out-of-range
  // value (errc::result_out_of_range) gives false.
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return error == std::errc() && end == text.data() + text.size();
}

// "{address}:{port}" in hexadecimal. The kernel prints each 32-bit word of
// the address as a native integer, so the words are stored back as such.
bool parse_endpoint(std::string_view text, bool ipv6, in6_addr& address, std::uint16_t& port) {
  const std::size_t words = ipv6 ? 4 : 1;
  // The port is always four hex digits after the colon. An IPv4 endpoint is therefore 13 bytes
  // ("0100007F:1F90") and an IPv6 endpoint is 37.
  if (text.size() != words * 8 + 5 || text[words * 8] != ':') return false;
  std::uint32_t word[4] = {};
  for (std::size_t i = 0; i < words; ++i) {
    if (!parse_number(text.substr(i * 8, 8), 16, word[i])) return false;
  }
  if (!parse_number(text.substr(words * 8 + 1), 16, port)) return false;
  address = in6_addr{};
  if (ipv6) {
    // Storing the parsed words in memory order undoes the native printing on either byte order.
    // Example: loopback printed as 0100007F on a little-endian machine becomes 0x0100007F, whose
    // bytes in memory are 7F 00 00 01, that is 127.0.0.1.
    std::memcpy(address.s6_addr, word, sizeof word);
  } else {
    // IPv4 rows are kept as ::ffff:a.b.c.d, the same form receivers_of builds for an AF_INET
    // target. This lets rows from both tables compare as one in6_addr.
    address.s6_addr[10] = 0xff;
    address.s6_addr[11] = 0xff;
    std::memcpy(address.s6_addr + 12, &word[0], 4);
  }
  return true;
}

bool same_address(const in6_addr& a, const in6_addr& b) {
  return std::memcmp(a.s6_addr, b.s6_addr, sizeof a.s6_addr) == 0;
}

// The wildcard a listener of its table binds to: 0.0.0.0 (stored mapped)
// or ::.
bool is_wildcard(const TcpListener& listener) {
  static const in6_addr kMappedAny = [] {
    in6_addr a{};
    a.s6_addr[10] = 0xff;
    a.s6_addr[11] = 0xff;
    return a;
  }();
  return listener.ipv6 ? IN6_IS_ADDR_UNSPECIFIED(&listener.address)
                       : same_address(listener.address, kMappedAny);
}

// Calls `visit` with the socket inode of each descriptor link of `pid`;
// `visit` returns false to stop.
template <typename Visit>
Status visit_socket_inodes(std::string_view proc, pid_t pid, Visit visit) {
  const std::string dir = std::string(proc) + "/" + std::to_string(pid) + "/fd";
  DIR* raw = ::opendir(dir.c_str());
  // A pid that has ended or whose fd directory cannot be read returns the errno as an error.
  if (raw == nullptr) return last_system_error();
  // closedir runs on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> handle(raw, ::closedir);
  char target[64];
  while (dirent* entry = ::readdir(handle.get())) {
    // Skips "." and "..".
    if (entry->d_name[0] == '.') continue;
    const std::string link = dir + "/" + entry->d_name;
    // readlink writes no terminating NUL. A result that fills the whole buffer may be truncated,
    // so it is skipped; "socket:[", twenty digits and "]" still fit in 64 bytes.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;  // closed meanwhile
    std::string_view text(target, static_cast<std::size_t>(n));
    if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
    std::uint64_t inode = 0;
    // Drops the 8 bytes of "socket:[" and the final "]". Example: "socket:[12345]" (14 bytes)
    // gives substr(8, 5) = "12345".
    if (!parse_number(text.substr(8, text.size() - 9), 10, inode)) continue;
    if (!visit(inode)) break;
  }
  return ok_status();
}

}  // namespace

bool TcpListener::operator==(const TcpListener& other) const {
  return ipv6 == other.ipv6 && same_address(address, other.address) && port == other.port &&
         uid == other.uid && inode == other.inode;
}

std::vector<TcpListener> parse_tcp_listeners(std::string_view table, bool ipv6) {
  std::vector<TcpListener> listeners;
  while (!table.empty()) {
    std::size_t newline = std::min(table.find('\n'), table.size());
    std::string_view rest = table.substr(0, newline);
    // The min keeps the last line, which has no newline, from removing past the end.
    table.remove_prefix(std::min(newline + 1, table.size()));
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    std::string_view fields[10];
    // A short line leaves its later fields empty; those fail to parse and the line is skipped. The
    // header line has "st" in fields[3], so it is dropped by the next check.
    for (std::string_view& field : fields) field = next_field(rest);
    if (fields[3] != kListenState) continue;
    TcpListener listener;
    listener.ipv6 = ipv6;
    if (!parse_endpoint(fields[1], ipv6, listener.address, listener.port)) continue;
    if (!parse_number(fields[7], 10, listener.uid)) continue;
    if (!parse_number(fields[9], 10, listener.inode)) continue;
    listeners.push_back(listener);
  }
  return listeners;
}

// The caller must pass AF_INET or AF_INET6, because any family other than AF_INET is read as
// sockaddr_in6.
std::vector<TcpListener> receivers_of(const sockaddr* address, const std::vector<TcpListener>& all) {
  in6_addr target{};
  std::uint16_t port = 0;
  const bool ipv4 = address->sa_family == AF_INET;
  if (ipv4) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    // An IPv4 target is mapped so it matches IPv4 rows and tcp6 sockets bound to ::ffff:a.b.c.d
    // alike.
    target.s6_addr[10] = 0xff;
    target.s6_addr[11] = 0xff;
    std::memcpy(target.s6_addr + 12, &in->sin_addr, 4);
    // Table ports were parsed as host integers, so the target's port leaves network order.
    port = ntohs(in->sin_port);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    target = in6->sin6_addr;
    port = ntohs(in6->sin6_port);
  }
  std::vector<TcpListener> exact;
  std::vector<TcpListener> wildcard;
  for (const TcpListener& listener : all) {
    if (listener.port != port) continue;
    // An IPv6 socket bound to ::ffff:a.b.c.d takes IPv4 connections to a.b.c.d;
    // an IPv4 table entry never takes IPv6 connections.
    if (!ipv4 && !listener.ipv6) continue;
    if (same_address(listener.address, target)) {
      exact.push_back(listener);
    } else if (is_wildcard(listener)) {
      wildcard.push_back(listener);
    }
  }
  // The result is empty when nothing on the port matches exactly or by wildcard.
  return exact.empty() ? wildcard : exact;
}

Result<std::vector<std::uint64_t>> socket_inodes_of(pid_t pid, std::string_view proc) {
  std::vector<std::uint64_t> inodes;
  RETURN_IF_ERROR(visit_socket_inodes(proc, pid, [&inodes](std::uint64_t inode) {
    inodes.push_back(inode);
    return true;
  }));
  // Sorted so that prove_listener can binary_search it. A socket held on two descriptors appears
  // twice, which does no harm.
  std::sort(inodes.begin(), inodes.end());
  return inodes;
}

Result<std::vector<TcpListener>> listeners_at(const sockaddr* address, std::string_view proc) {
  std::vector<TcpListener> all;
  for (bool ipv6 : {false, true}) {
    const std::string table = std::string(proc) + (ipv6 ? "/net/tcp6" : "/net/tcp");
    // A kernel without IPv6 has no tcp6 table.
    if (ipv6 && ::access(table.c_str(), F_OK) != 0 && errno == ENOENT) continue;
    ASSIGN_OR_RETURN(std::string text,
                     read_file(table, kMaxTableBytes, "socket table is too large"));
    std::vector<TcpListener> listeners = parse_tcp_listeners(text, ipv6);
    all.insert(all.end(), listeners.begin(), listeners.end());
  }
  return receivers_of(address, all);
}

Result<ListenerProof> prove_listener(const sockaddr* address, pid_t pid, std::string_view proc) {
  ListenerProof proof;
  ASSIGN_OR_RETURN(const std::vector<TcpListener> receivers, listeners_at(address, proc));
  // With no receivers the outcome stays kNone, and the process's descriptors are never read.
  if (receivers.empty()) return proof;
  ASSIGN_OR_RETURN(std::vector<std::uint64_t> owned, socket_inodes_of(pid, proc));
  for (const TcpListener& receiver : receivers) {
    // The first receiver that is not among the process's sockets decides the outcome, so a single
    // foreign one outweighs any owned ones.
    if (!std::binary_search(owned.begin(), owned.end(), receiver.inode)) {
      proof.outcome = ListenerProof::Outcome::kForeign;
      proof.foreign = receiver;
      return proof;
    }
  }
  proof.outcome = ListenerProof::Outcome::kOwned;
  return proof;
}

std::optional<pid_t> process_holding_socket(std::uint64_t inode, std::string_view proc) {
  DIR* raw = ::opendir(std::string(proc).c_str());
  if (raw == nullptr) return std::nullopt;
  std::unique_ptr<DIR, int (*)(DIR*)> handle(raw, ::closedir);
  std::optional<pid_t> found;
  while (dirent* entry = ::readdir(handle.get())) {
    pid_t pid = 0;
    // Non-numeric entries of the proc directory are skipped, along with zero and negative pids.
    if (!parse_number(std::string_view(entry->d_name), 10, pid) || pid <= 0) continue;
    // readdir order is not numeric, so pids above the best match so far are skipped; the pid kept
    // is the lowest that holds the inode.
    if (found && pid >= *found) continue;
    bool holds = false;
    (void)visit_socket_inodes(proc, pid, [&](std::uint64_t candidate) {
      holds = candidate == inode;
      // Returning false at the first match stops the walk and leaves `holds` true.
      return !holds;
    });
    if (holds) found = pid;
  }
  return found;
}

}  // namespace base
