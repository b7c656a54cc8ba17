// Fuzzes rendering with arbitrary policies. The first four bytes choose
// bootstrap fields (schema version, managed tag, node, credential and grant);
// the rest is read strictly as JSON and used as the policy. A successful
// render must be deterministic and must leave nothing for the TUN policy or
// the management routing to change when they run on its output again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "policy/management_policy.h"
#include "policy/network_policy.h"
#include "policy/render.h"
#include "trust/bootstrap.h"

namespace {

std::string grant(std::string_view claims) {
  return "eyJhbGciOiJFZERTQSJ9." + base::base64url_encode(claims) + ".c2ln";
}

trust::Bootstrap bootstrap_from(const std::uint8_t* selectors, base::json::Value policy) {
  trust::Bootstrap b;
  b.schema_version = selectors[0] % 6;  // 0 and 5 never pass verification, but must not crash
  static constexpr const char* kTags[] = {"company-proxy", "edge", "naive-out", ""};
  b.managed_outbound_tag = kTags[selectors[1] % 4];
  static constexpr const char* kHosts[] = {"203.0.113.7", "edge.example.net", "h\xC3\xA9st", "a\"b\\c"};
  b.node.id = "tokyo-1";
  b.node.host = kHosts[selectors[2] % 4];
  b.node.server_name = kHosts[(selectors[2] >> 2) % 4];
  b.node.port = static_cast<std::uint16_t>((selectors[2] >> 4) * 4099);
  if (selectors[2] & 0x80) {
    b.node.reality = base::json::parse(R"({"publicKey":"pk","shortId":"01"})").value();
  }
  switch (selectors[3] % 4) {
    case 0:
      break;
    case 1:
      b.credential = trust::ProxyCredential{
          "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "6f1c2b8e-4d3a-4b2f-9e1d-0a1b2c3d4e5f",
          "Zk9_x-3mQ7pLr2sT8vWy1AbCdEfGhIjKlMnOpQrStUv", "2026-12-17T00:00:00Z"};
      break;
    case 2:
      b.credential = trust::ProxyCredential{"bad", "short", "pass word", "x"};
      break;
    default:
      b.credential = trust::ProxyCredential{};
      break;
  }
  switch ((selectors[3] >> 2) % 4) {
    case 0:
      b.grant = grant(R"({"did":"6f1c2b8e-4d3a-4b2f-9e1d-0a1b2c3d4e5f","exp":1,"nid":"tokyo-1","up_mbps":50,"down_mbps":200})");
      break;
    case 1:
      b.grant = grant(R"({"did":"6f1c2b8e-4d3a-4b2f-9e1d-0a1b2c3d4e5f","exp":1,"nid":"tokyo-1"})");
      break;
    case 2:
      b.grant = "no-dot";
      break;
    default:
      b.grant = "a.!!.b";
      break;
  }
  b.policy = std::move(policy);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  auto policy = base::json::parse(std::string_view(reinterpret_cast<const char*>(data + 4), size - 4));
  if (!policy.ok()) return 0;
  const trust::Bootstrap bootstrap = bootstrap_from(data, std::move(policy).value());
  const std::string before = base::json::write(bootstrap.policy);

  auto first = policy::render_sing_box(bootstrap, "/var/lib/x/cache\xFF.db", "127.0.0.1:9090", "s");
  if (base::json::write(bootstrap.policy) != before) std::abort();  // input must stay untouched
  if (!first.ok()) return 0;
  auto second = policy::render_sing_box(bootstrap, "/var/lib/x/cache\xFF.db", "127.0.0.1:9090", "s");
  if (!second.ok() || *second != *first) std::abort();

  auto output = base::json::parse(*first);
  if (!output.ok()) std::abort();
  base::json::Value document = std::move(output).value();
  if (base::json::write(document) != *first) std::abort();
  if (!policy::network_policy::adapt_ipv4_compatibility(document).ok()) std::abort();
  if (base::json::write(document) != *first) std::abort();
  if (!policy::management_policy::adapt(document).ok()) std::abort();
  if (base::json::write(document) != *first) std::abort();
  return 0;
}
