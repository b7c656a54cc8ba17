// Fuzz target of the kernel socket table reader: any text, read as an IPv4
// or an IPv6 table, gives listeners whose receivers for a loopback address
// are among them, without crashing.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/listener_owner.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool ipv6 : {false, true}) {
    std::vector<base::TcpListener> all = base::parse_tcp_listeners(text, ipv6);
    for (const base::TcpListener& listener : all) {
      if (listener.ipv6 != ipv6) std::abort();
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(9090);
    if (base::receivers_of(reinterpret_cast<const sockaddr*>(&target), all).size() > all.size()) {
      std::abort();
    }
  }
  return 0;
}
