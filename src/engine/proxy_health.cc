// The data-plane probe through the core's controller.
#include "engine/proxy_health.h"

#include <utility>
#include <vector>

#include "base/build_settings.h"
#include "base/files.h"
#include "base/loopback_http.h"
#include "base/text.h"
#include "engine/engine.h"
#include "engine/metrics.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The one message for every failed check in Probe::create, so a caller cannot tell whether the
// controller, the secret or the tag was refused.
constexpr std::string_view kInvalidProbe = "invalid local health controller or managed outbound";

// True only for a JSON integer equal to `wanted`. A null pointer, a string "0" or a non-integer
// value all give false. Both the signed and the unsigned form are checked, so a value held as
// uint64 still matches, and a negative `wanted` never matches the unsigned form.
bool is_integer(const base::json::Value* value, std::int64_t wanted) {
  if (value == nullptr) return false;
  if (value->is_int64()) return value->get_int64() == wanted;
  if (value->is_uint64()) return wanted >= 0 && value->get_uint64() == static_cast<std::uint64_t>(wanted);
  return false;
}

// A lookup that accepts any shape: a non-object value or an absent key gives null. This lets
// callers chain lookups without first checking types.
const base::json::Value* member(const base::json::Value& value, std::string_view name) {
  const base::json::Object* object = value.if_object();
  if (object == nullptr) return nullptr;
  return object->if_contains(name);
}

}  // namespace

// An error from the request itself is passed on unchanged, so the details show the transport or
// HTTP failure rather than the DNS message. For example,
// {"Status":0,"Answer":[{"type":5},{"type":1}]} succeeds on the second record, while {"Status":2}
// fails, and so does an Answer with no type-1 record.
base::Status dns_outcome(const base::Result<base::json::Value>& answer) {
  if (!answer.ok()) return answer.error();
  if (is_integer(member(*answer, "Status"), 0)) {
    const base::json::Value* records = member(*answer, "Answer");
    const base::json::Array* list = records == nullptr ? nullptr : records->if_array();
    if (list != nullptr) {
      for (const base::json::Value& record : *list) {
        if (is_integer(member(record, "type"), 1)) return base::ok_status();
      }
    }
  }
  return base::Error("DNS response has no successful IPv4 answer");
}

// A missing, zero or non-integer `delay` fails. {"delay":143} succeeds and {"delay":0} does not.
base::Status https_outcome(const base::Result<base::json::Value>& answer) {
  if (!answer.ok()) return answer.error();
  const base::json::Value* delay = member(*answer, "delay");
  if (delay != nullptr &&
      ((delay->is_int64() && delay->get_int64() > 0) ||
       (delay->is_uint64() && delay->get_uint64() > 0))) {
    return base::ok_status();
  }
  return base::Error("HTTPS probe did not return a valid delay");
}

ProbeTarget probe_target(std::string_view url) {
  std::string_view host = url;
  if (std::size_t scheme = host.find("://"); scheme != std::string_view::npos) {
    host.remove_prefix(scheme + 3);
  }
  host = host.substr(0, host.find('/'));
  return ProbeTarget{std::string(host), std::string(url)};
}

// Built on the first call as a function-local static, then shared by every later caller.
const ProbeTargets& default_probe_targets() {
  static const ProbeTargets targets = {probe_target(base::build::kConnectivityCheckPrimary),
                                       probe_target(base::build::kConnectivityCheckSecondary)};
  return targets;
}

Probe::Probe(std::uint64_t instance, const host::SocketAddress& controller, std::string secret,
             std::string tag, ProbeTargets targets, SharedCoreListener core)
    : instance_(instance),
      controller_(controller),
      secret_(std::move(secret)),
      tag_(std::move(tag)),
      targets_(std::move(targets)),
      core_(std::move(core)) {}

base::Result<Probe> Probe::create(std::uint64_t instance, const host::SocketAddress& controller,
                                  std::string secret, std::string tag, ProbeTargets targets,
                                  SharedCoreListener core) {
  // All checks run before construction, so any Probe that exists has a loopback controller with a
  // nonzero port, and a secret and tag free of control characters.
  const bool valid = controller.is_loopback() && controller.port != 0 && !secret.empty() &&
                     !base::has_control_character(secret) && !tag.empty() && tag.size() <= 128 &&
                     !base::has_control_character(tag);
  if (!valid) return base::Error(std::string(kInvalidProbe));
  return Probe(instance, controller, std::move(secret), std::move(tag), std::move(targets),
               std::move(core));
}

ProbeReport Probe::check() const {
  const Clock::time_point start = Clock::now();
  ProbeReport report;
  std::vector<std::string> details;
  // A target is asked only for the checks still failing. For example, if DNS works on target 0 but
  // HTTPS fails there, target 1 gets only the delay request, and the details read "dns[0]=ok
  // https[0]=… https[1]=…". Once both checks have worked, the loop ends.
  for (std::size_t i = 0; i < targets_.size() && !(report.dns && report.https); ++i) {
    const ProbeTarget& target = targets_[i];
    const std::string index = std::to_string(i);
    if (!report.dns) {
      // Asks for A records, which matches dns_outcome's search for a record of type 1.
      base::Status outcome = dns_outcome(request("/dns/query?name=" + target.host + "&type=A"));
      report.dns = outcome.ok();
      details.push_back("dns[" + index + "]=" + result_text(outcome));
    }
    if (!report.https) {
      // The tag and URL are percent-encoded because the URL's ':', '/' and '?' would otherwise
      // split the controller path. The timeout=4000 parameter is passed to the controller as it
      // stands.
      base::Status outcome = https_outcome(request("/proxies/" + encode(tag_) + "/delay?url=" +
                                                   encode(target.url) + "&timeout=4000"));
      report.https = outcome.ok();
      details.push_back("https[" + index + "]=" + result_text(outcome));
    }
  }
  // The items are collected first and joined afterwards, so exactly one space separates them and
  // none leads.
  for (const std::string& item : details) {
    if (!report.details.empty()) report.details += ' ';
    report.details += item;
  }
  // Measures all requests made, failed ones included.
  report.elapsed = Clock::now() - start;
  return report;
}

base::Result<base::json::Value> Probe::request(std::string_view path) const {
  base::HttpLimits limits;
  // The deadline is fixed before the core is proved, so any time the proof takes is taken from
  // what the exchange has left.
  limits.deadline = Clock::now() + kProbeRequestBudget;
  if (core_) {
    // If the proof fails, its error returns before anything, and so the secret, is sent. The
    // proof's before_send hook is then handed to the exchange.
    ASSIGN_OR_RETURN(const CoreProof proof, core_->prove_core(controller_));
    limits.before_send = proof.before_send();
  }
  limits.connect_timeout = 500ms;
  limits.write_timeout = 500ms;
  // Each read may wait for the rest of the budget.
  limits.read_timeout = kProbeRequestBudget;
  limits.max_bytes = kMaxProbeResponseBytes;
  limits.read_chunk = 4096;
  ASSIGN_OR_RETURN(base::HttpExchange exchange,
                   base::http_exchange(controller_.sockaddr_ptr(), controller_.length,
                                       base::controller_request("GET", path,
                                                                controller_.to_string(), secret_),
                                       limits));
  // A time-out or an overrun of the cap comes back as a flag on a successful exchange, so both are
  // turned into errors here.
  if (exchange.timed_out) return base::Error("local health request timed out");
  if (exchange.too_large) return base::Error("local health response is too large");
  return parse_probe_response(exchange.bytes);
}

base::Result<base::json::Value> parse_probe_response(std::string_view bytes) {
  std::optional<base::HttpParts> parts = base::split_http_response(bytes);
  if (!parts) return base::Error("invalid local health HTTP response");
  // Only status 200 is accepted, matched against the lower-cased header.
  if (!base::http_status_is(parts->header_lower, "200")) {
    return base::Error("local health controller rejected or failed the probe");
  }
  // A chunked body must decode in full before it is parsed as JSON. A decoding error is returned
  // as it is.
  if (parts->chunked) {
    ASSIGN_OR_RETURN(std::string body, decode_chunked_body(parts->body));
    return base::json::parse(body);
  }
  return base::json::parse(parts->body);
}

std::string result_text(const base::Status& outcome) {
  return outcome.ok() ? std::string("ok") : outcome.error().message();
}

std::string encode(std::string_view text) {
  // The high and low nibbles index this table. A space (0x20) becomes "%20", '/' becomes "%2F",
  // and a UTF-8 byte 0xC3 becomes "%C3". The reserve covers the worst case, where every byte is
  // encoded.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

base::Result<Probe> health_probe_from(std::string_view tag, std::string_view live_configuration,
                                      std::string_view controller_address,
                                      std::string_view secret, std::uint64_t instance,
                                      SharedCoreListener core) {
  ASSIGN_OR_RETURN(base::json::Value configuration, base::json::parse(live_configuration));
  bool found = false;
  const base::json::Value* outbounds = member(configuration, "outbounds");
  if (const base::json::Array* list = outbounds == nullptr ? nullptr : outbounds->if_array()) {
    for (const base::json::Value& outbound : *list) {
      const base::json::Value* outbound_tag = member(outbound, "tag");
      const base::json::Value* type = member(outbound, "type");
      const base::json::String* tag_text = outbound_tag == nullptr ? nullptr : outbound_tag->if_string();
      const base::json::String* type_text = type == nullptr ? nullptr : type->if_string();
      // An outbound missing a string tag or type is skipped, not treated as an error. An outbound
      // with the right tag but another type is passed over, and the search goes on.
      if (tag_text == nullptr || type_text == nullptr) continue;
      if (std::string_view(*tag_text) != tag) continue;
      const std::string_view kind = *type_text;
      if (kind == "vless" || kind == "naive" || kind == "hysteria2") {
        found = true;
        break;
      }
    }
  }
  if (!found) return base::Error("health probe requires the actual managed proxy outbound");
  ASSIGN_OR_RETURN(host::SocketAddress controller,
                   host::SocketAddress::parse(controller_address));
  return Probe::create(instance, controller, std::string(secret), std::string(tag),
                       default_probe_targets(), std::move(core));
}

// The tag is copied out under the lock, which is released before the file is read and the probe is
// built.
base::Result<Probe> Engine::health_probe() {
  std::string tag;
  {
    auto holder = tag_holder_->lock();
    if (holder.poisoned()) return base::Error("managed outbound lock poisoned");
    if (!holder->has_value()) return base::Error("managed outbound is missing");
    tag = **holder;
  }
  // The probe is built from the live file the core was started with, so the tag must name an
  // outbound in what actually runs.
  ASSIGN_OR_RETURN(std::string live, base::read_file(live_configuration_path()));
  return health_probe_from(tag, live, controller_address_, controller_secret_,
                           core_instance_, core_listener_);
}

}  // namespace engine
