// Connection lists as the core's controller serves them on GET /connections:
// realistic members (id, metadata, counters, start time, chains, rule), most
// connections through the managed outbound and every tenth direct. Header
// only, so benchmarks built without the tests can use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace test {

// The managed outbound's tag in the default test policy.
inline constexpr std::string_view kManagedTag = "company-proxy";

inline std::string connection_hex(std::uint64_t value, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    text[static_cast<std::size_t>(i)] = kDigits[value & 15];
    value >>= 4;
  }
  return text;
}

// Connection `n` as the controller lists it; its counters grow with
// `growth`. Most run through the managed outbound; every tenth goes direct.
inline std::string controller_connection(std::uint64_t n, std::uint64_t growth) {
  const std::uint64_t seed = n * 2654435761u;
  const bool direct = n % 10 == 9;
  std::string c = R"({"id":")" + connection_hex(seed, 8) + "-" + connection_hex(seed >> 8, 4) + "-4" +
                  connection_hex(n, 3) + "-a" + connection_hex(seed >> 4, 3) + "-" +
                  connection_hex(n * 7919, 12) + "\",";
  c += R"("metadata":{"network":")" + std::string(n % 3 == 0 ? "udp" : "tcp") +
       R"(","type":"tun/tun-in","sourceIP":"172.19.0.1","destinationIP":"104.)" +
       std::to_string(n % 256) + "." + std::to_string((n / 256) % 256) + R"(.17","sourcePort":")" +
       std::to_string(40000 + n % 20000) + R"(","destinationPort":"443","host":"cdn-)" +
       std::to_string(n % 5000) + R"(.assets.example-content.net","dnsMode":"normal",)"
       R"("processPath":"/usr/lib/firefox/firefox"},)";
  c += R"("upload":)" + std::to_string(1000 + n * 37 + growth) + R"(,"download":)" +
       std::to_string(50000 + n * 1013 + growth * 9) + ",";
  c += R"("start":"2026-12-16T22:)" + std::to_string(10 + n % 50) + ":" +
       std::to_string(10 + n % 49) + ".123456789Z\",";
  c += direct ? R"x("chains":["direct"],"rule":"ip_is_private=true => route(direct)",)x"
              : R"("chains":["company-proxy"],"rule":"final",)";
  c += R"("rulePayload":""})";
  return c;
}

// A whole GET /connections body with `count` connections.
inline std::string controller_connection_list(std::size_t count, std::uint64_t growth) {
  std::string text = R"({"downloadTotal":123456789012,"uploadTotal":9876543210,"connections":[)";
  for (std::size_t n = 0; n < count; ++n) {
    if (n != 0) text += ',';
    text += controller_connection(n, growth);
  }
  return text + R"(],"memory":48234496})";
}

}  // namespace test
