// Arbitrary text through the configuration reader: it must return a value or
// an error, never crash, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = host::Config::parse(text);
  if (!config.ok()) {
    // Every failure carries a message.
    if (config.error().message().empty()) __builtin_trap();
  }
  return 0;
}
