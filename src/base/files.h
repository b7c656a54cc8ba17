// Small file-system primitives shared by every subsystem. Every failure
// carries the system error text (system_error) unless stated otherwise.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// lstat(2): metadata without following a final symbolic link.
Result<struct stat> lstat_path(const std::string& path);
// stat(2): metadata following symbolic links.
Result<struct stat> stat_path(const std::string& path);

// The whole content of a file (following symbolic links). `limit` > 0 makes
// a file larger than `limit` bytes an error with `too_large` as its text.
Result<std::string> read_file(const std::string& path, std::size_t limit = 0,
                              std::string_view too_large = {});

// Writes all of `data` to `fd`, retrying on EINTR and short writes.
Status write_all(int fd, std::string_view data);
// Replaces the content of `path` with `text`, creating it with mode 0600;
// a final symbolic link is not followed (opening one fails). Used for the
// small marker files the roles exchange ("check", "activate", "healthy").
Status write_private_text(const std::string& path, std::string_view text);
// fsync(2) of an open descriptor / of a directory by path.
Status fsync_fd(int fd);
Status fsync_directory(const std::string& path);

// Creates `path` exclusively (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC) for
// writing with `mode`, returning the descriptor.
Result<int> create_exclusive(const std::string& path, mode_t mode);

// mkdir -p with mode 0777 before the umask; an existing directory is fine.
Status create_directories(const std::string& path);

// Parent of a path ("/a/b" -> "/a", "/a" -> "/", "a" -> ""); trailing
// separators of `path` are ignored. Empty when there is none.
std::string parent_path(std::string_view path);
// Joins with exactly one "/" between.
std::string join_path(std::string_view dir, std::string_view name);

// Closes a descriptor on scope exit.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { int fd = fd_; fd_ = -1; return fd; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace base
