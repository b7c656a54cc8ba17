// The rotating event log. Every step of writing an event ignores its own
// failures: the log must never be the reason the proxy stops.
#include "daemon/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/files.h"
#include "daemon/storage.h"

namespace helperd {
namespace {

constexpr std::size_t kMaxMessageChars = 4096;
constexpr time_t kArchiveMaxAgeSeconds = 1209600;  // 14 days
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence at `pos`, or 0 when it is invalid;
// `invalid_length` then receives the length of its maximal invalid prefix
// (at least 1), which becomes one replacement character.
std::size_t utf8_sequence(std::string_view text, std::size_t pos, std::size_t& invalid_length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  invalid_length = 1;
  if (lead < 0x80) return 1;
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  std::size_t i = 1;
  for (; i < need && pos + i < text.size(); ++i) {
    const unsigned char next = byte(pos + i);
    const bool ok = i == 1 ? (next >= low && next <= high) : is_continuation(next);
    if (!ok) break;
  }
  if (i == need) return need;
  invalid_length = i;
  return 0;
}

std::string line_for(std::string_view component, std::string_view message) {
  std::string line = std::to_string(unix_time());
  line += " component=";
  line += component;
  line += ' ';
  line += clean_log_message(message);
  line += '\n';
  return line;
}

bool is_regular_file(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::string clean_log_message(std::string_view message) {
  std::string out;
  out.reserve(message.size() < kMaxMessageChars * 4 ? message.size() : kMaxMessageChars * 4);
  std::size_t chars = 0;
  std::size_t pos = 0;
  while (pos < message.size() && chars < kMaxMessageChars) {
    std::size_t invalid_length = 0;
    const std::size_t length = utf8_sequence(message, pos, invalid_length);
    if (length == 0) {
      out += kReplacement;
      pos += invalid_length;
    } else if (length == 1 && (message[pos] == '\r' || message[pos] == '\n')) {
      out += ' ';
      pos += 1;
    } else {
      out.append(message.substr(pos, length));
      pos += length;
    }
    ++chars;
  }
  return out;
}

RotatingLogger RotatingLogger::from_config(const Config& config) {
  return RotatingLogger(config.log_file, config.max_log_bytes, config.max_log_files);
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
      const std::string line = line_for(component, message);
      const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return;
      base::UniqueFd file(fd);
      // One write of the whole line: other processes append to the same file
      // without sharing this lock.
      (void)base::write_all(file.get(), line);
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

}  // namespace helperd
