// The event log: one line per event, rotated by size, archives pruned after
// 14 days. Writing never fails from the caller's point of view.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

// The message as it is written: CR and LF each replaced by a space, then cut
// to its first 4096 Unicode scalar values.
std::string clean_log_message(std::string_view message);

}  // namespace host
