// Every value fixed at build time, in one place: the build-information
// record, the service's hosts and endpoints, the release key and the fixed
// controller secrets of the offline check modes. The release key, the
// runtime download base and the record's runtimeVersion are set by the build
// (HELPER_RELEASE_PUBLIC_KEY, HELPER_RUNTIME_DOWNLOAD_BASE_URL,
// HELPER_RUNTIME_VERSION) and checked there; nothing at run time changes them.
#pragma once

#include <array>
#include <string_view>

#include "base/json.h"

namespace base::build {

// The build-information record as compiled in (compact JSON, keys in their
// fixed order).
std::string_view build_info_text();
// The record parsed. A record that does not parse is a broken build: the
// process prints the reason and ends.
const json::Object& build_info();

// The service's own hosts.
inline constexpr std::string_view kServiceMainHost = "api.brumaldoxen.net";
inline constexpr std::string_view kServiceCertificateHost = "cert.brumaldoxen.net";

// HTTPS base of runtime downloads; its path ends in "/public/runtime".
std::string_view runtime_download_base_url();

// The host of an "https://" URL: what follows the scheme, up to a port or
// the path ("https://dl.example.net:8443/x" -> "dl.example.net"). Empty for
// any other URL. The build accepts only host names and IPv4 literals there.
constexpr std::string_view host_of_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return {};
  url.remove_prefix(kScheme.size());
  return url.substr(0, url.find_first_of(":/"));
}

// The hosts whose traffic never goes through the proxy, in their fixed
// order: main host, certificate host, and the runtime download host, which
// is the host of runtime_download_base_url(), so updates follow the
// download base the build sets.
std::array<std::string_view, 3> management_hosts();

// The two connectivity-check endpoints probed through the proxy.
inline constexpr std::string_view kConnectivityCheckPrimary =
    "https://www.gstatic.com/generate_204";
inline constexpr std::string_view kConnectivityCheckSecondary =
    "https://cp.cloudflare.com/generate_204";

// Ed25519 key of runtime releases and deployments: 64 lowercase hex digits
// and a newline.
std::string_view release_public_key();

// Controller values of configurations rendered only to be checked: the core
// is never asked to serve them.
inline constexpr std::string_view kCheckController = "127.0.0.1:17446";
inline constexpr std::string_view kBootstrapCheckSecret = "bootstrap-check-0019";  // 20
inline constexpr std::string_view kUpgradeCheckSecret = "upgrade-check-0019";      // 18
inline constexpr std::string_view kPreflightSecret = "deploy-preflight-019";       // 20

}  // namespace base::build
