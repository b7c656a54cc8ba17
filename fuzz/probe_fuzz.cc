// Feeds arbitrary bytes, as a raw controller answer, to the probe's answer
// parser. An answer it accepts must be a 200 whose body (after de-chunking)
// the strict reader accepts with the same value; every refusal carries a
// message. The parsed answer then goes through the checks of a DNS and of a
// delay answer, each compared with its rule written out here. The bytes also
// go through the percent-encoder, whose output must decode back to them, and,
// as the live configuration, through the building of a probe.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/loopback_http.h"
#include "engine/metrics.h"
#include "engine/proxy_health.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

bool integer_is(const base::json::Value* value, std::uint64_t wanted) {
  return value != nullptr && ((value->is_uint64() && value->get_uint64() == wanted) ||
                              (value->is_int64() && value->get_int64() >= 0 &&
                               static_cast<std::uint64_t>(value->get_int64()) == wanted));
}

const base::json::Value* member(const base::json::Value& value, const char* name) {
  return value.is_object() ? value.get_object().if_contains(name) : nullptr;
}

// The two answer checks against their rules; a refused answer is passed on.
void check_outcomes(const base::Result<base::json::Value>& parsed) {
  const base::Status dns = engine::dns_outcome(parsed);
  const base::Status https = engine::https_outcome(parsed);
  if (!parsed.ok()) {
    if (dns.ok() || https.ok() || dns.error().message() != parsed.error().message() ||
        https.error().message() != parsed.error().message()) {
      fail("a refused answer's error is not passed on");
    }
    return;
  }
  bool ipv4 = false;
  if (integer_is(member(*parsed, "Status"), 0)) {
    const base::json::Value* answers = member(*parsed, "Answer");
    if (answers != nullptr && answers->is_array()) {
      for (const base::json::Value& record : answers->get_array()) {
        ipv4 = ipv4 || integer_is(member(record, "type"), 1);
      }
    }
  }
  if (dns.ok() != ipv4) fail("DNS answer judged against its rule");
  if (!dns.ok() && dns.error().message() != "DNS response has no successful IPv4 answer") {
    fail("DNS refusal text");
  }
  const base::json::Value* delay = member(*parsed, "delay");
  const bool positive = delay != nullptr && ((delay->is_uint64() && delay->get_uint64() > 0) ||
                                             (delay->is_int64() && delay->get_int64() > 0));
  if (https.ok() != positive) fail("delay answer judged against its rule");
  if (!https.ok() && https.error().message() != "HTTPS probe did not return a valid delay") {
    fail("delay refusal text");
  }
}

// The bytes as the live configuration: a probe is built only for an
// outbound of the managed tag and a proxy type.
void check_probe_building(std::string_view live) {
  constexpr const char* kTag = "company-proxy";
  base::Result<engine::Probe> probe =
      engine::health_probe_from(kTag, live, "127.0.0.1:9090", "secret", 1);
  if (!probe.ok()) {
    if (probe.error().message().empty()) fail("probe refusal without a message");
    return;
  }
  base::Result<base::json::Value> configuration = base::json::parse(live);
  if (!configuration.ok()) fail("probe built from text that is not JSON");
  const base::json::Value* outbounds = member(*configuration, "outbounds");
  bool found = false;
  if (outbounds != nullptr && outbounds->is_array()) {
    for (const base::json::Value& outbound : outbounds->get_array()) {
      const base::json::Value* tag = member(outbound, "tag");
      const base::json::Value* type = member(outbound, "type");
      if (tag == nullptr || !tag->is_string() || tag->get_string() != kTag) continue;
      if (type == nullptr || !type->is_string()) continue;
      const std::string_view kind(type->get_string());
      found = found || kind == "vless" || kind == "naive" || kind == "hysteria2";
    }
  }
  if (!found) fail("probe built without the managed proxy outbound");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  base::Result<base::json::Value> parsed = engine::parse_probe_response(input);
  if (!parsed.ok()) {
    if (parsed.error().message().empty()) fail("refusal without a message");
  } else {
    std::optional<base::HttpParts> parts = base::split_http_response(input);
    if (!parts || !base::http_status_is(parts->header_lower, "200")) fail("accepted a non-200");
    std::string body(parts->body);
    if (parts->chunked) {
      base::Result<std::string> decoded = engine::decode_chunked_body(parts->body);
      if (!decoded.ok()) fail("accepted an undecodable chunked body");
      body = *decoded;
    }
    base::Result<base::json::Value> reference = base::json::parse(body);
    if (!reference.ok() || !base::json::equal(*reference, *parsed)) {
      fail("parsed value differs from the strict reader's");
    }
  }

  check_outcomes(parsed);
  check_probe_building(input);

  const std::string encoded = engine::encode(input);
  for (char c : encoded) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                         c == '%';
    if (!allowed) fail("encoded text holds a reserved byte");
  }
  std::optional<std::string> decoded = percent_decode(encoded);
  if (!decoded || *decoded != input) fail("encoding does not round-trip");
  return 0;
}
