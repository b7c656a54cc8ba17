// Numeric socket addresses ("127.0.0.1:9090", "[::1]:9090"): no host names.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace host {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  bool ipv6 = false;
  std::uint16_t port = 0;

  // Dotted IPv4 and port, or bracketed IPv6 and port. Failure: "invalid
  // socket address syntax".
  static base::Result<SocketAddress> parse(std::string_view text);
  // 127.x.x.x or exactly ::1.
  bool is_loopback() const;
  const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // "127.0.0.1:9090" / "[::1]:9090"
  std::string to_string() const;
};

}  // namespace host
