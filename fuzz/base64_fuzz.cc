// Fuzz target of the strict base64 codec: whatever either variant accepts
// must be the canonical encoding of what it decoded to.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto decoded = base::base64_decode(text); decoded.ok()) {
    if (base::base64_encode(*decoded) != text) std::abort();
  }
  if (auto decoded = base::base64url_decode(text); decoded.ok()) {
    if (base::base64url_encode(*decoded) != text) std::abort();
  }
  return 0;
}
