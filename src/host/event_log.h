// The event log: one line per event, rotated by size, archives pruned after
// 14 days. Writing never fails from the caller's point of view.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "host/config.h"

namespace host {

class RotatingLogger {
 public:
  // A logger with a new lock. Never fails.
  static RotatingLogger from_config(const Config& config);
  RotatingLogger(std::string path, std::uint64_t max_bytes, std::uint8_t max_files);

  // Appends "{seconds} component={component} {message}\n": line breaks in
  // the message become spaces and it is cut to 4096 characters. Copies of a
  // logger share its lock; a poisoned lock drops the event.
  void event(std::string_view component, std::string_view message) const;

  const std::string& path() const { return path_; }

 private:
  void prune_expired_archives() const;
  void rotate_if_needed() const;

  std::string path_;
  std::shared_ptr<base::PlainMutex> lock_;
  std::uint64_t max_bytes_;
  std::uint8_t max_files_;
};

// Events that a client can make the helper repeat at will (a failed request)
// go through one of these, so a flood of identical ones cannot rotate the
// useful history out of the log. The first event of a kind (same component
// and message) is written whole at once; identical ones within the next
// second are counted, and when that second ends (at `flush`, or at the next
// identical event) the count is written as one event
// "repeated {n} more times: {message}" under the same component, and a new
// second of counting begins. A kind with nothing counted in its last second is
// forgotten, so its next event is written whole again. At most 16 kinds are
// tracked; a seventeenth pushes out the oldest (its count written first).
// Lock order: taken inside the Engine mutex or alone; the event-log lock is
// taken inside it.
class EventCoalescer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::seconds(1);
  static constexpr std::size_t kMaxKinds = 16;

  explicit EventCoalescer(RotatingLogger logger) : logger_(std::move(logger)) {}
  EventCoalescer(const EventCoalescer&) = delete;
  EventCoalescer& operator=(const EventCoalescer&) = delete;

  void event(std::string_view component, std::string_view message, Clock::time_point now);
  void event(std::string_view component, std::string_view message) {
    event(component, message, Clock::now());
  }
  // Writes the counts whose second has ended; call it a few times a second.
  void flush(Clock::time_point now);

 private:
  struct Kind {
    std::string component;
    std::string message;
    Clock::time_point window_start;
    std::uint64_t repeats = 0;
  };
  void write_count(Kind& kind) const;

  RotatingLogger logger_;
  std::mutex mutex_;
  std::vector<Kind> kinds_;  // guarded by mutex_, oldest first
};

// The message as it is written: CR and LF each replaced by a space, then cut
// to its first 4096 Unicode scalar values.
std::string clean_log_message(std::string_view message);

}  // namespace host
