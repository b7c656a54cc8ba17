// Traffic rates of the managed proxy outbound: the controller's connection
// query, the rate tracker, the sampler thread that publishes the shared
// sample, and the chunked-body decoder the controller answers may need.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

#include "base/mutex.h"
#include "engine/core_listener.h"
#include "host/event_log.h"
#include "host/socket_address.h"

namespace engine {

// The latest sample. No sample yet: `sampled_at` empty and both rates 0.
struct LiveTraffic {
  std::optional<std::uint64_t> sampled_at;  // Unix seconds of the sample
  std::uint64_t upload_bytes_per_second = 0;
  std::uint64_t download_bytes_per_second = 0;
};

// Never locked together with the Engine mutex.
using SharedLiveTraffic = std::shared_ptr<base::Mutex<LiveTraffic>>;

// The managed-outbound tag of the running configuration, shared by the Engine
// (which sets it, under its own lock) and the sampler.
using TagHolder = std::shared_ptr<base::Mutex<std::optional<std::string>>>;

struct ConnectionCounter {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
};
// Connection id -> lifetime byte counters.
using ConnectionCounters = std::unordered_map<std::string, ConnectionCounter>;

inline constexpr std::size_t kMaxMetricsBytes = 8388608;
// The whole connection query, from connecting to the peer's close: the
// longest a controller within the step limits takes (500 ms connect, 500 ms
// write, 700 ms for a read) plus room for a large list over loopback.
inline constexpr std::chrono::milliseconds kMetricsExchangeBudget{2000};

// GET "/connections" from the controller (500 ms connect, 700 ms per read,
// 500 ms write, 8 MiB cap, the whole exchange ending at `deadline`, by
// default kMetricsExchangeBudget from now), keeping the connections whose
// `chains` holds `tag`. An exchange cut by the deadline fails with the text
// of a read time-out. Sends the secret to whatever listens: callers prove
// the listener first and pass the `proof`, which is checked again once
// connected, before anything is sent.
base::Result<ConnectionCounters> fetch_proxy_connections(
    const host::SocketAddress& controller, std::string_view secret, std::string_view tag,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
    const CoreProof* proof = nullptr);

// The connection filter alone, over an answer body (already de-chunked).
base::Result<ConnectionCounters> parse_proxy_connections(std::string_view body,
                                                         std::string_view tag);

// Decodes a chunked transfer-encoded body; the output is capped at 8 MiB.
base::Result<std::string> decode_chunked_body(std::string_view body);

// Turns the growth of connection counters into bytes per second.
class TrafficTracker {
 public:
  using Clock = std::chrono::steady_clock;
  // `now` is the sample's time point, `unix_now` its wall-clock seconds.
  LiveTraffic update(ConnectionCounters counters, Clock::time_point now, std::uint64_t unix_now);
  void clear();

 private:
  ConnectionCounters previous_;
  std::optional<Clock::time_point> last_;
};

// Starts the detached sampler: once a second it reads the connections of the
// managed outbound from the controller of the current core (wherever `core`
// says that core listens) and publishes the rates in `traffic` (absent while
// the controller cannot be read, or while `core` cannot prove that the
// listener is the core). Logs a failure once until it recovers.
void start_metrics_sampler(std::string secret, TagHolder tags, SharedLiveTraffic traffic,
                           host::RotatingLogger logger, SharedCoreListener core);

}  // namespace engine
