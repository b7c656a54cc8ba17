// File-system primitives: metadata, whole-file reads, durable writes,
// exclusive creation, mkdir -p and path text helpers.
#include "base/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace base {

Result<struct stat> lstat_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_system_error();
  return st;
}

Result<struct stat> stat_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_system_error();
  return st;
}

Result<std::string> read_file(const std::string& path, std::size_t limit,
                              std::string_view too_large) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return last_system_error();
  UniqueFd fd(raw);
  std::string content;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    auto size = static_cast<std::size_t>(st.st_size);
    // A size over the limit is only a hint (the file may shrink while read);
    // the loop below decides.
    content.reserve(limit > 0 && size > limit ? limit + 1 : size);
  }
  char buffer[65536];
  for (;;) {
    std::size_t want = sizeof buffer;
    // Never read more than one byte past the limit.
    if (limit > 0) want = std::min(want, limit + 1 - content.size());
    ssize_t n = ::read(fd.get(), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_system_error();
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (limit > 0 && content.size() > limit) return Error(std::string(too_large));
  }
  return content;
}

Status write_private_text(const std::string& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return last_system_error();
  return write_all(fd.get(), text);
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_system_error();
    }
    // A write of zero bytes for a non-empty buffer would loop forever.
    if (n == 0) return system_error(EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

Status fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_system_error();
  }
  return ok_status();
}

Status fsync_directory(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return last_system_error();
  UniqueFd fd(raw);
  return fsync_fd(fd.get());
}

Result<int> create_exclusive(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return last_system_error();
  return fd;
}

Status create_directories(const std::string& path) {
  if (path.empty()) return system_error(ENOENT);
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    if (next == pos) {  // a leading or repeated separator
      ++pos;
      continue;
    }
    std::string prefix = path.substr(0, next);
    bool last = path.find_first_not_of('/', next) == std::string::npos;
    if (::mkdir(prefix.c_str(), 0777) != 0) {
      int err = errno;
      if (err != EEXIST) return system_error(err);
      struct stat st {};
      if (::stat(prefix.c_str(), &st) != 0) return last_system_error();
      // mkdir -p reports a file in the middle of the path as "Not a
      // directory" and a file at its end as "File exists".
      if (!S_ISDIR(st.st_mode)) return system_error(last ? EEXIST : ENOTDIR);
    }
    pos = next + 1;
  }
  return ok_status();
}

std::string parent_path(std::string_view path) {
  std::size_t end = path.find_last_not_of('/');
  if (end == std::string_view::npos) return "";  // empty, or only separators
  std::size_t slash = path.find_last_of('/', end);
  if (slash == std::string_view::npos) return "";  // a bare name
  std::size_t parent_end = path.find_last_not_of('/', slash);
  if (parent_end == std::string_view::npos) return "/";
  return std::string(path.substr(0, parent_end + 1));
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  // close(2) is not retried: on Linux the descriptor is gone even on EINTR.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace base
