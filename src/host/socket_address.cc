// Numeric socket addresses: a dotted IPv4 address or a bracketed IPv6
// address, a colon and a decimal port. Host names are never resolved.
#include "host/socket_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace host {
namespace {

// Every parse failure returns this same message, so a caller cannot tell which part of the address
// was wrong.
constexpr std::string_view kSyntaxError = "invalid socket address syntax";

// Decimal digits only, 0..65535; leading zeros are accepted.
bool parse_port(std::string_view text, std::uint16_t& port) {
  // The bound is checked after each digit, so `value` stays at most 655359 and cannot wrap. For
  // example, "65536" fails on its last digit and "00080" gives 80.
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

base::Result<SocketAddress> SocketAddress::parse(std::string_view text) {
  // inet_pton needs a terminated string; an embedded NUL would cut it short.
  if (text.find('\0') != std::string_view::npos) return base::Error(std::string(kSyntaxError));
  SocketAddress address;
  std::string host;
  std::string_view port_text;
  // In "[::1]:9090" the bracket closes at index 4, so the host is "::1" and the port text is
  // "9090". An unclosed bracket, or anything but a colon right after it, fails. "[::1]:" fails
  // later, because its port text is empty.
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return base::Error(std::string(kSyntaxError));
    }
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    address.ipv6 = true;
  } else {
    // The split is at the last colon, so a bare IPv6 address such as "::1:80" yields host "::1",
    // which the IPv4 conversion below rejects. An unbracketed host is therefore always IPv4.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return base::Error(std::string(kSyntaxError));
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  if (!parse_port(port_text, address.port)) return base::Error(std::string(kSyntaxError));

  // The port is kept twice: in host order in `port`, and in network order inside the stored
  // sockaddr.
  if (address.ipv6) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(address.port);
    if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) {
      return base::Error(std::string(kSyntaxError));
    }
    std::memcpy(&address.storage, &v6, sizeof v6);
    // `length` is the size of the family's own structure, not of `storage`. It is meant to be
    // passed with sockaddr_ptr() to socket calls.
    address.length = sizeof v6;
  } else {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) {
      return base::Error(std::string(kSyntaxError));
    }
    std::memcpy(&address.storage, &v4, sizeof v4);
    address.length = sizeof v4;
  }
  return address;
}

bool SocketAddress::is_loopback() const {
  if (ipv6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&v4->sin_addr);
  return bytes[0] == 127;
}

// Prints the canonical form from inet_ntop rather than the parsed text. So "[0:0::1]:00080" comes
// back as "[::1]:80". INET6_ADDRSTRLEN also holds any IPv4 text.
std::string SocketAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (ipv6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &v6->sin6_addr, buffer, sizeof buffer);
    std::string text = "[";
    text.append(buffer).append("]:").append(std::to_string(port));
    return text;
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&storage);
  inet_ntop(AF_INET, &v4->sin_addr, buffer, sizeof buffer);
  std::string text = buffer;
  text.append(":").append(std::to_string(port));
  return text;
}

}  // namespace host
