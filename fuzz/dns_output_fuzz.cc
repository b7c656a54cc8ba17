// What the DNS capture reads from the system. The first byte picks the
// reader, the rest is the text:
//   0  /etc/resolv.conf's nameservers
//   1  the JSON of `ip -j route get`
//   2  a `resolvectl` listing split into words (looked up: its first word)
//   3  the TUN addresses read back from the live configuration
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "engine/linux_dns.h"
#include "policy/network_policy.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void nameservers(std::string_view text) {
  for (const std::string& server : engine::linux_dns::resolv_conf_nameservers(text)) {
    if (server.empty() || text.find(server) == std::string_view::npos) std::abort();
    for (char c : server) {
      if (is_space(c)) std::abort();
    }
  }
}

void route(std::string_view text) {
  base::Result<std::string> name = engine::linux_dns::route_interface(text);
  if (name.ok() && !base::json::parse(text).ok()) std::abort();
}

void listing(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && is_space(text[start])) ++start;
  std::size_t end = start;
  while (end < text.size() && !is_space(text[end])) ++end;
  const std::string_view first = text.substr(start, end - start);
  if (!first.empty() && !engine::linux_dns::lists_token(text, first)) std::abort();
  if (engine::linux_dns::lists_token(text, "")) std::abort();
}

void live_configuration(std::string_view text) {
  base::Result<base::json::Value> document = base::json::parse(text);
  if (!document.ok()) return;
  (void)policy::network_policy::dns_server(*document);
  (void)policy::network_policy::captures_ipv6(*document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: nameservers(text); break;
    case 1: route(text); break;
    case 2: listing(text); break;
    default: live_configuration(text); break;
  }
  return 0;
}
