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
  // logger share its lock; a poisoned lock drops the event. A logger made
  // by from_config under the service manager's journal also writes the
  // event to the journal stream (host/journal.h), under the same lock.
  void event(std::string_view component, std::string_view message) const;

  const std::string& path() const { return path_; }

 private:
  void prune_expired_archives() const;
  void rotate_if_needed() const;

  std::string path_;
  std::shared_ptr<base::PlainMutex> lock_;
  std::uint64_t max_bytes_;
  std::uint8_t max_files_;
  int journal_fd_ = -1;  // the journal stream, or -1
};

// The failures of client requests (and other events a client can cause at
// will) go through one of these, so that no
// client can rotate the rest of the history out of the log, while ordinary
// failures are still written whole and at once. One limit for all peers
// together: what it protects is the log's line rate, and that holds whoever
// is sending. Up to kBurst events in a second are written whole at once;
// the rest of that second are counted, and when the second is over (at
// `flush`, or at the next event) one summary event is written under the
// component of the most frequent one:
//   "{n} more failures within one second not written; most frequent ({k}
//   times): {message}"
// ("at least {k} times" when more distinct messages came than are tracked,
// so the count of the most frequent one may have started late). A
// sustained flood therefore costs at most kBurst + 1 lines a second, however
// its messages differ. Events of other kinds never pass through here and
// are never held back. The second begins at the first event after the
// previous one closed.
// Lock order: taken inside the Engine mutex or alone; the event-log lock is
// taken inside it.
class FailureRateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::seconds(1);
  static constexpr std::size_t kBurst = 10;
  // Distinct messages counted within one second ("space saving": any
  // message that is more than one in kTrackedMessages of the counted ones
  // is among them).
  static constexpr std::size_t kTrackedMessages = 16;

  explicit FailureRateLimit(RotatingLogger logger) : logger_(std::move(logger)) {}
  FailureRateLimit(const FailureRateLimit&) = delete;
  FailureRateLimit& operator=(const FailureRateLimit&) = delete;

  void event(std::string_view component, std::string_view message, Clock::time_point now);
  void event(std::string_view component, std::string_view message) {
    event(component, message, Clock::now());
  }
  // Ends a second that is over (its summary written); call it a few times a
  // second so that a summary is not left waiting for the next failure.
  void flush(Clock::time_point now);

 private:
  struct Counted {
    std::string component;
    std::string message;  // as written (cleaned and cut)
    std::uint64_t count = 0;
    std::uint64_t inherited = 0;  // counted for a message it replaced
  };
  void close_window_if_over(Clock::time_point now);

  RotatingLogger logger_;
  std::mutex mutex_;
  // Guarded by mutex_:
  bool open_ = false;
  Clock::time_point window_start_{};
  std::size_t written_ = 0;
  std::uint64_t held_back_ = 0;
  std::vector<Counted> counted_;
};

// The message as it is written: CR and LF each replaced by a space, then cut
// to its first 4096 Unicode scalar values.
std::string clean_log_message(std::string_view message);

// "component={component} {message}\n" with the message cleaned: what the
// log file's line and the journal's line of one event share.
std::string event_body(std::string_view component, std::string_view message);

}  // namespace host
