// The rotating event log. Every step of writing an event ignores its own
// failures: the log must never be the reason the proxy stops.
#include "host/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/files.h"
#include "base/text.h"
#include "host/journal.h"
#include "host/storage.h"

namespace host {
namespace {

constexpr std::size_t kMaxMessageChars = 4096;
constexpr time_t kArchiveMaxAgeSeconds = 1209600;  // 14 days

bool is_regular_file(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string event_body(std::string_view component, std::string_view message) {
  std::string body = "component=";
  body += component;
  body += ' ';
  body += clean_log_message(message);
  body += '\n';
  return body;
}

std::string clean_log_message(std::string_view message) {
  std::string out;
  out.reserve(message.size() < kMaxMessageChars * 4 ? message.size() : kMaxMessageChars * 4);
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (pos < message.size() && chars < kMaxMessageChars) {
    const base::Utf8Step step = base::utf8_step(message, pos);
    if (!step.valid) {
      out += base::kReplacementCharacter;
    } else if (message[pos] == '\r' || message[pos] == '\n') {
      out += ' ';
    } else {
      out.append(message.substr(pos, step.length));
    }
    pos += step.length;
    ++chars;
  }
  return out;
}

RotatingLogger RotatingLogger::from_config(const Config& config) {
  RotatingLogger logger(config.log_file, config.max_log_bytes, config.max_log_files);
  logger.journal_fd_ = journal_stream_fd();
  return logger;
}

RotatingLogger::RotatingLogger(std::string path, std::uint64_t max_bytes, std::uint8_t max_files)
    : path_(std::move(path)),
      lock_(std::make_shared<base::PlainMutex>()),
      max_bytes_(max_bytes),
      max_files_(max_files) {}

void RotatingLogger::event(std::string_view component, std::string_view message) const {
  // The guard lives inside the outer try so that an allocation failure while
  // writing is caught before the guard is released: it drops this line but
  // does not poison the lock for every later event.
  try {
    auto guard = lock_->lock();
    if (guard.poisoned()) return;
    // A path with a NUL byte names no file: the system calls would write to
    // the shorter path in front of it.
    if (path_.find('\0') != std::string::npos) return;
    try {
      (void)base::create_directories(base::parent_path(path_));
      prune_expired_archives();
      rotate_if_needed();
      const std::string body = event_body(component, message);
      const std::string line = std::to_string(unix_time()) + ' ' + body;
      const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) {
        base::UniqueFd file(fd);
        // One write of the whole line: other processes append to the same
        // file without sharing this lock.
        (void)base::write_all(file.get(), line);
      }
      if (journal_fd_ >= 0) send_to_journal(journal_fd_, journal_line(component, message, body));
    } catch (...) {
    }
  } catch (...) {
  }
}

void RotatingLogger::prune_expired_archives() const {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return;
  for (unsigned k = 1; k <= max_files_; ++k) {
    const std::string archive = path_ + "." + std::to_string(k);
    struct stat info;
    if (::stat(archive.c_str(), &info) != 0) continue;
    const timespec& modified = info.st_mtim;
    // A modification time in the future has no elapsed time: keep it.
    if (modified.tv_sec > now.tv_sec ||
        (modified.tv_sec == now.tv_sec && modified.tv_nsec > now.tv_nsec)) {
      continue;
    }
    time_t elapsed = now.tv_sec - modified.tv_sec;
    if (now.tv_nsec < modified.tv_nsec) --elapsed;  // whole seconds elapsed
    if (elapsed >= kArchiveMaxAgeSeconds) ::unlink(archive.c_str());
  }
}

void RotatingLogger::rotate_if_needed() const {
  struct stat info;
  if (::stat(path_.c_str(), &info) != 0) return;
  if (static_cast<std::uint64_t>(info.st_size) < max_bytes_) return;
  const auto archive = [this](unsigned k) { return path_ + "." + std::to_string(k); };
  ::unlink(archive(max_files_).c_str());
  for (unsigned k = max_files_; k >= 2; --k) {
    const std::string older = archive(k - 1);
    if (is_regular_file(older)) ::rename(older.c_str(), archive(k).c_str());
  }
  if (is_regular_file(path_)) ::rename(path_.c_str(), archive(1).c_str());
}

void FailureRateLimit::close_window_if_over(Clock::time_point now) {
  if (!open_ || now < window_start_ + kWindow) return;
  if (held_back_ > 0) {
    const Counted* top = &counted_.front();
    for (const Counted& c : counted_) {
      if (c.count > top->count) top = &c;
    }
    const std::string times = top->inherited > 0
                                  ? "at least " + std::to_string(top->count - top->inherited)
                                  : std::to_string(top->count);
    logger_.event(top->component, std::to_string(held_back_) +
                                  " more failures within one second not written; most frequent (" +
                                  times + " times): " + top->message);
  }
  open_ = false;
  written_ = 0;
  held_back_ = 0;
  counted_.clear();
}

void FailureRateLimit::event(std::string_view component, std::string_view message,
                             Clock::time_point now) {
  std::lock_guard<std::mutex> hold(mutex_);
  close_window_if_over(now);
  if (!open_) {
    open_ = true;
    window_start_ = now;
  }
  if (written_ < kBurst) {
    ++written_;
    logger_.event(component, message);
    return;
  }
  ++held_back_;
  const std::string cleaned = clean_log_message(message);
  for (Counted& c : counted_) {
    if (c.message == cleaned && c.component == component) {
      ++c.count;
      return;
    }
  }
  if (counted_.size() < kTrackedMessages) {
    counted_.push_back(Counted{std::string(component), cleaned, 1, 0});
    return;
  }
  // Full: the least counted message gives its place to the new one, which
  // inherits its count (an upper bound of the new one's own count).
  Counted* least = &counted_.front();
  for (Counted& c : counted_) {
    if (c.count < least->count) least = &c;
  }
  least->component = component;
  least->message = cleaned;
  least->inherited = least->count;
  ++least->count;
}

void FailureRateLimit::flush(Clock::time_point now) {
  std::lock_guard<std::mutex> hold(mutex_);
  close_window_if_over(now);
}

}  // namespace host
