// The data-plane probe: asks the running core, through its loopback
// controller, to resolve a name and to measure an HTTPS request through the
// managed proxy outbound, and reports whether each worked.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "engine/core_listener.h"
#include "host/socket_address.h"

namespace engine {

// One public connectivity-check endpoint: an HTTPS URL and its host name.
struct ProbeTarget {
  std::string host;
  std::string url;
};
using ProbeTargets = std::array<ProbeTarget, 2>;

// The two built-in endpoints, in their fixed order.
const ProbeTargets& default_probe_targets();
// The target of an "https://{host}/..." URL.
ProbeTarget probe_target(std::string_view url);

struct ProbeReport {
  std::string details;  // "dns[0]=ok https[0]=..." joined by one space
  std::chrono::steady_clock::duration elapsed{};
  bool dns = false;
  bool https = false;
};

// Time limits and caps of one controller request.
inline constexpr std::chrono::seconds kProbeRequestBudget{5};
inline constexpr std::size_t kMaxProbeResponseBytes = 32768;

class Probe {
 public:
  // Validates and builds. The controller must be loopback (127.x.x.x or ::1)
  // with a port other than 0; the secret non-empty and free of control
  // characters; the tag 1 to 128 bytes free of control characters. Failure:
  // "invalid local health controller or managed outbound". With `core`, each
  // request first proves that the listener is the core (its error is the
  // attempt's); without, the secret goes to whatever listens (tests of the
  // exchange alone).
  static base::Result<Probe> create(std::uint64_t instance, const host::SocketAddress& controller,
                                    std::string secret, std::string tag,
                                    ProbeTargets targets = default_probe_targets(),
                                    SharedCoreListener core = nullptr);

  // Runs the probe: for each target in order, the DNS query while DNS has not
  // worked yet, then the delay query while HTTPS has not; stops once both
  // worked. At most four requests. Never fails as a whole: each attempt's
  // error is folded into the details. Takes no lock; up to ~20 s.
  ProbeReport check() const;

  // One GET of `path` from the controller, the whole exchange within 5 s
  // (500 ms to connect and to write), the answer capped at 32 KiB; returns
  // the parsed JSON body.
  base::Result<base::json::Value> request(std::string_view path) const;

  std::uint64_t instance() const { return instance_; }
  const host::SocketAddress& controller() const { return controller_; }
  const std::string& secret() const { return secret_; }
  const std::string& tag() const { return tag_; }

 private:
  Probe(std::uint64_t instance, const host::SocketAddress& controller, std::string secret,
        std::string tag, ProbeTargets targets, SharedCoreListener core);

  std::uint64_t instance_;
  host::SocketAddress controller_;
  std::string secret_;
  std::string tag_;
  ProbeTargets targets_;
  SharedCoreListener core_;
};

// The parsing half of Probe::request, over the raw bytes of an answer: the
// header must end with CR LF CR LF ("invalid local health HTTP response") and
// carry status 200 ("local health controller rejected or failed the probe");
// a chunked body is decoded first; the body must be JSON.
base::Result<base::json::Value> parse_probe_response(std::string_view bytes);

// The checks of the probe's two answers (or their request's error, passed
// on): a DNS answer succeeds when `Status` is the integer 0 and `Answer`
// holds an element whose `type` is 1 ("DNS response has no successful IPv4
// answer"); a delay answer when `delay` is a positive integer ("HTTPS probe
// did not return a valid delay").
base::Status dns_outcome(const base::Result<base::json::Value>& answer);
base::Status https_outcome(const base::Result<base::json::Value>& answer);

// "ok" on success, else the error's message.
std::string result_text(const base::Status& outcome);

// Percent-encoding: every byte except A-Z a-z 0-9 - . _ ~ becomes "%XX"
// (upper-case hexadecimal).
std::string encode(std::string_view text);

// Builds the probe of a running configuration: finds in `live_configuration`
// (the text of the live "sing-box.json") an outbound with tag `tag` and type
// "vless", "naive" or "hysteria2" ("health probe requires the actual managed
// proxy outbound"), parses `controller_address`, and validates as
// Probe::create. JSON and address errors are returned as they are.
base::Result<Probe> health_probe_from(std::string_view tag, std::string_view live_configuration,
                                      std::string_view controller_address,
                                      std::string_view secret, std::uint64_t instance,
                                      SharedCoreListener core = nullptr);

}  // namespace engine
