// Traffic rates of the managed proxy outbound, shared between the metrics
// sampler (the writer) and every status answer (the readers).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/mutex.h"

namespace engine {

// The latest sample. No sample yet: `sampled_at` empty and both rates 0.
struct LiveTraffic {
  std::optional<std::uint64_t> sampled_at;  // Unix seconds of the sample
  std::uint64_t upload_bytes_per_second = 0;
  std::uint64_t download_bytes_per_second = 0;
};

// Never locked together with the Engine mutex.
using SharedLiveTraffic = std::shared_ptr<base::Mutex<LiveTraffic>>;

}  // namespace engine
