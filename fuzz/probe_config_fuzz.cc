// Fuzzes the probe configuration builder with arbitrary rendered
// configurations. The first two bytes are the probe port; the rest is read
// strictly as JSON. A built configuration must serve exactly the probe
// inbound, route everything to the managed outbound, keep no cache file or
// controller, and come out the same when built again from itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "deployment/preflight.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  auto rendered =
      base::json::parse(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
  if (!rendered.ok()) return 0;
  const bool was_object = rendered->is_object();
  auto probe = deployment::client_update::probe_configuration(*rendered, port, "company-proxy");
  require(probe.ok() == was_object);
  if (!probe.ok()) return 0;

  const base::json::Object& root = probe->as_object();
  const base::json::Array& inbounds = root.at("inbounds").as_array();
  require(inbounds.size() == 1);
  const base::json::Object& inbound = inbounds[0].as_object();
  require(inbound.at("type").as_string() == "mixed");
  require(inbound.at("listen").as_string() == "127.0.0.1");
  require(inbound.at("listen_port").to_number<std::uint64_t>() == port);

  const base::json::Object& route = root.at("route").as_object();
  require(route.at("rules").as_array().empty());
  require(route.at("final").as_string() == "company-proxy");
  require(!route.contains("rule_set"));
  if (const auto* dns = root.if_contains("dns"); dns != nullptr && dns->is_object()) {
    require(dns->as_object().at("rules").as_array().empty());
  }
  if (const auto* experimental = root.if_contains("experimental");
      experimental != nullptr && experimental->is_object()) {
    require(!experimental->as_object().contains("cache_file"));
    require(!experimental->as_object().contains("clash_api"));
  }

  const std::string text = base::json::write(*probe);
  auto again = deployment::client_update::probe_configuration(*probe, port, "company-proxy");
  require(again.ok() && base::json::write(*again) == text);
  return 0;
}
