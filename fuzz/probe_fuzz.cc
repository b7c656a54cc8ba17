// Feeds arbitrary bytes, as a raw controller answer, to the probe's answer
// parser. An answer it accepts must be a 200 whose body (after de-chunking)
// the strict reader accepts with the same value; every refusal carries a
// message. The bytes also go through the percent-encoder, whose output must
// decode back to them.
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
