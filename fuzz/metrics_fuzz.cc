// Feeds arbitrary bytes to the chunked-body decoder and to the streaming
// connection filter. Whenever the strict reader accepts the bytes (it refuses
// a key given twice, so what it accepts has none), the filter must find
// exactly the connections that a plain walk over the parsed value finds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "engine/metrics.h"

namespace {

constexpr std::string_view kTag = "proxy";

using Flat = std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>;

std::uint64_t counter(const base::json::Value* value) {
  if (value == nullptr) return 0;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) {
    return static_cast<std::uint64_t>(value->get_int64());
  }
  return 0;
}

// The filter written the obvious way over the document model.
Flat reference(const base::json::Value& document) {
  Flat out;
  const base::json::Object* top = document.if_object();
  if (top == nullptr) return out;
  auto connections = top->find("connections");
  if (connections == top->end() || !connections->value().is_array()) return out;
  for (const base::json::Value& element : connections->value().get_array()) {
    const base::json::Object* object = element.if_object();
    if (object == nullptr) continue;
    auto id = object->find("id");
    auto chains = object->find("chains");
    if (id == object->end() || !id->value().is_string()) continue;
    if (chains == object->end() || !chains->value().is_array()) continue;
    bool holds_tag = false;
    for (const base::json::Value& chain : chains->value().get_array()) {
      const base::json::String* text = chain.if_string();
      if (text != nullptr && std::string_view(text->data(), text->size()) == kTag) holds_tag = true;
    }
    if (!holds_tag) continue;
    auto upload = object->find("upload");
    auto download = object->find("download");
    out[std::string(id->value().get_string())] = {
        counter(upload == object->end() ? nullptr : &upload->value()),
        counter(download == object->end() ? nullptr : &download->value())};
  }
  return out;
}

Flat flat(const engine::ConnectionCounters& counters) {
  Flat out;
  for (const auto& [id, c] : counters) out[id] = {c.upload, c.download};
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  base::Result<std::string> decoded = engine::decode_chunked_body(input);
  if (decoded.ok()) {
    // The decoded body is a subsequence of the input and within the cap.
    if (decoded->size() > input.size() || decoded->size() > engine::kMaxMetricsBytes) std::abort();
    (void)engine::parse_proxy_connections(*decoded, kTag);
  } else if (decoded.error().message().empty()) {
    std::abort();
  }

  base::Result<engine::ConnectionCounters> filtered = engine::parse_proxy_connections(input, kTag);
  if (!filtered.ok() && filtered.error().message().empty()) std::abort();

  base::Result<base::json::Value> document = base::json::parse(input);
  if (!document.ok()) return 0;
  if (!filtered.ok()) {
    std::fprintf(stderr, "filter refused what the strict reader accepts: %s\n",
                 filtered.error().message().c_str());
    std::abort();
  }
  if (flat(*filtered) != reference(*document)) {
    std::fprintf(stderr, "filter and document walk disagree\n");
    std::abort();
  }
  return 0;
}
