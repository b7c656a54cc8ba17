// The values the build sets: the build-information record with its runtime
// version, the release key and the runtime download base. Compiled once per
// set of values (cmake/BuildSettings.cmake), which also checks their form.
#include "base/build_settings.h"

#include <cstdio>
#include <cstdlib>

#if !defined(HELPER_RELEASE_PUBLIC_KEY) || !defined(HELPER_RUNTIME_DOWNLOAD_BASE_URL) || \
    !defined(HELPER_RUNTIME_VERSION)
#error "build settings come from the build (cmake/BuildSettings.cmake)"
#endif

namespace base::build {
namespace {

// The runtime version macro is joined to the raw literals by adjacent-literal concatenation, so
// its text lands unquoted in the JSON; it must itself spell a JSON value, or build_info() ends the
// process on first use.
constexpr std::string_view kBuildInfo =
    R"({"appMarketingVersion":"0.3.0","macosBuild":"build0033","ubuntuBuild":"build0019",)"
    R"("windowsBuild":"build0019","macosAppBundleId":"net.brumaldoxen.desktop",)"
    R"("macosSystemExtensionBundleId":"net.brumaldoxen.desktop.network-extension",)"
    R"("macosAppGroupId":"group.net.brumaldoxen.desktop",)"
    R"("macosProxyBackend":"upstream-sing-box-root-helper","singBoxVersion":"1.14.4",)"
    R"("singBoxCommit":"86dacd136c6bd2c40f56877394c480f21082d937",)"
    R"("proxySigningKeyId":"ee7799db354090c9","hysteriaDistribution":"upstream-sidecar",)"
    R"("hysteriaServiceName":"brumaldoxen-hysteria.service",)"
    R"("nodeAgentServiceName":"brumaldoxen-node-agent.service",)"
    R"("legacyHysteriaServiceName":"hysteria-server.service",)"
    R"("runtimeVersion":)" HELPER_RUNTIME_VERSION R"(,"runtimeInterfaceVersion":2})";

}  // namespace

std::string_view build_info_text() { return kBuildInfo; }

// The macro is glued to "\n" at compile time, so it must expand to a string literal; the result is
// the key text followed by one newline.
std::string_view release_public_key() { return HELPER_RELEASE_PUBLIC_KEY "\n"; }

std::string_view runtime_download_base_url() { return HELPER_RUNTIME_DOWNLOAD_BASE_URL; }

std::array<std::string_view, 3> management_hosts() {
  static_assert(!host_of_https_url(HELPER_RUNTIME_DOWNLOAD_BASE_URL).empty(),
                "the runtime download base names a host");
  return {kServiceMainHost, kServiceCertificateHost,
          host_of_https_url(HELPER_RUNTIME_DOWNLOAD_BASE_URL)};
}

const json::Object& build_info() {
  // A function-local static: the record is parsed once, on the first call, and every later call
  // returns the same object.
  static const json::Object record = [] {
    auto parsed = json::parse(kBuildInfo);
    if (!parsed.ok() || !parsed->is_object()) {
      std::fprintf(stderr, "broken build information record\n");
      // _Exit ends the process at once, without running atexit handlers or static destructors.
      std::_Exit(1);
    }
    return std::move(parsed).value().as_object();
  }();
  return record;
}

}  // namespace base::build
