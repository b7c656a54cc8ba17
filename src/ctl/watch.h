// `brumaldoxen-proxy-ctl watch`: the helper's status line and the traffic of
// the last minute, refreshed every second. On a terminal it redraws three
// rows in place (upload and download as sparklines, colour where wanted)
// and leaves the terminal as it found it when interrupted; anywhere else it
// prints one plain line per refresh, for pipes and logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "ctl/command.h"
#include "ctl/sockets.h"

namespace ctl {

// Samples kept per rate: one a second for a minute.
inline constexpr std::size_t kWatchSamples = 60;

// The last `width` samples (oldest first) as bars U+2581..U+2588 scaled to
// the largest of them; a missing sample (the helper did not answer) is a
// space, and the bars are right-aligned, padded with spaces on the left.
std::string sparkline(const std::deque<std::optional<std::uint64_t>>& samples, std::size_t width);

// Runs the view until `command.count` refreshes are done (0: until SIGINT or
// SIGTERM). Returns kExitOk, or kExitUnreachable when the last refresh got
// no status.
int run_watch(const Command& command, const Sockets& sockets);

}  // namespace ctl
