// Feeds arbitrary bytes to the strict JSON reader. Whatever it accepts must
// survive a round trip through the canonical writer unchanged: the text
// written again from the reread value is the same, and the values are equal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = base::json;
  base::Result<json::Value> value =
      json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value.ok()) {
    if (value.error().message().empty()) std::abort();
    return 0;
  }
  const std::string text = json::write(*value);
  base::Result<json::Value> again = json::parse(text);
  if (!again.ok()) {
    std::fprintf(stderr, "canonical text refused: %s\n", again.error().message().c_str());
    std::abort();
  }
  if (json::write(*again) != text) {
    std::fprintf(stderr, "canonical text not stable: %s\n", text.c_str());
    std::abort();
  }
  if (!json::equal(*value, *again) || !json::equal(*again, *value)) {
    std::fprintf(stderr, "value changed by a round trip: %s\n", text.c_str());
    std::abort();
  }
  return 0;
}
