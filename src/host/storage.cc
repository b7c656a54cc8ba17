// Private state storage primitives shared by every subsystem.
#include "host/storage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace host {
namespace {

constexpr std::string_view kDesiredEnabledMarker = "proxy-enabled";

// Opens a directory found by lstat as `expected` without following a final
// symbolic link, so that the checks and the ownership and mode changes below
// land on that very directory even if the path is swapped for a link in
// between. A path that no longer names a real directory gets
// `not_directory` as its message.
base::Result<base::UniqueFd> open_checked_directory(const std::string& path,
                                                    const struct stat& expected,
                                                    std::string_view not_directory) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) return base::Error(std::string(not_directory));
    return base::system_error(error);
  }
  base::UniqueFd directory(fd);
  struct stat actual;
  if (::fstat(directory.get(), &actual) != 0) return base::last_system_error();
  if (actual.st_dev != expected.st_dev || actual.st_ino != expected.st_ino) {
    return base::Error(std::string(not_directory));
  }
  return directory;
}

// Gives the directory examined as `info` the owner `uid`:`gid` when
// `change_owner`, then `mode`.
base::Status apply_owner_and_mode(const std::string& path, const struct stat& info,
                                  std::string_view not_directory, bool change_owner, uid_t uid,
                                  gid_t gid, mode_t mode) {
  ASSIGN_OR_RETURN(const base::UniqueFd directory,
                   open_checked_directory(path, info, not_directory));
  if (change_owner && ::fchown(directory.get(), uid, gid) != 0) return base::last_system_error();
  if (::fchmod(directory.get(), mode) != 0) return base::last_system_error();
  return base::ok_status();
}

// Calls `visit(directory_fd, name)` for every entry of `listing` but "." and
// "..", and closes the listing; the first error ends the walk.
template <typename Visit>
base::Status each_entry(DIR* listing, Visit visit) {
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{listing};
  const int dir_fd = ::dirfd(listing);
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) return base::last_system_error();
      return base::ok_status();
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    RETURN_IF_ERROR(visit(dir_fd, entry->d_name));
  }
}

// What only root may change: owned by root, writable by neither group nor
// others, and not a symbolic link (nothing the helper writes under the state
// directory is one, and a reader there must never be led elsewhere).
// `offender` names the part found wanting.
base::Status check_state_entry(const std::string& state, const std::string& offender,
                               const struct stat& info) {
  const std::string prefix = "refusing stateDirectory " + state + ": " + offender;
  if (S_ISLNK(info.st_mode)) return base::Error(prefix + " is a symbolic link");
  if (info.st_uid != 0) return base::Error(prefix + " is not owned by root");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Error(prefix + " is writable by group or others");
  }
  return base::ok_status();
}

// Checks everything inside the directory open as `directory` (named `path`,
// itself already found safe), depth first, without following a link: each
// entry is examined where it is (fstatat) and a sub-directory is opened from
// its parent's descriptor, so no part of the walk is found through a name a
// user could have redirected. An entry that vanishes while it is walked (the
// stage worker tidies up beside a starting daemon) is skipped.
base::Status check_state_tree(base::UniqueFd directory, const std::string& state,
                              const std::string& path) {
  DIR* listing = ::fdopendir(directory.get());
  if (listing == nullptr) return base::last_system_error();
  directory.release();
  return each_entry(listing, [&](int dir_fd, const char* name) -> base::Status {
    const std::string child = base::join_path(path, name);
    struct stat info;
    if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return base::ok_status();
      return base::last_system_error();
    }
    RETURN_IF_ERROR(check_state_entry(state, child, info));
    if (!S_ISDIR(info.st_mode)) return base::ok_status();
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return base::ok_status();
      return base::last_system_error();
    }
    base::UniqueFd opened(fd);
    // What was opened is what counts, should the name have changed since.
    if (::fstat(opened.get(), &info) != 0) return base::last_system_error();
    RETURN_IF_ERROR(check_state_entry(state, child, info));
    return check_state_tree(std::move(opened), state, child);
  });
}

bool stale_runtime_name(std::string_view name) {
  constexpr std::string_view kPendingPrefix = "sing-box.json.pending-";
  return name == "sing-box.json" || name.starts_with(kPendingPrefix);
}

}  // namespace

base::Status secure_runtime_directory(const Config& config) {
  constexpr std::string_view kNotDirectory = "runtime directory must be a real directory";
  ASSIGN_OR_RETURN(const struct stat info, base::lstat_path(config.runtime_directory));
  if (!S_ISDIR(info.st_mode)) return base::Error(std::string(kNotDirectory));
  ASSIGN_OR_RETURN(const gid_t group, group_id(config.socket_group));
  const bool change_owner = info.st_uid != 0 || info.st_gid != group;
  return apply_owner_and_mode(config.runtime_directory, info, kNotDirectory, change_owner, 0,
                              group, 0750);
}

base::Status secure_private_directory(const std::string& path) {
  constexpr std::string_view kNotDirectory = "state directory must be a real directory";
  ASSIGN_OR_RETURN(const struct stat info, base::lstat_path(path));
  if (!S_ISDIR(info.st_mode)) return base::Error(std::string(kNotDirectory));
  ASSIGN_OR_RETURN(base::UniqueFd directory, open_checked_directory(path, info, kNotDirectory));
  struct stat opened;
  if (::fstat(directory.get(), &opened) != 0) return base::last_system_error();
  // Never adopted: a directory a user owned or could write may hold files,
  // links and open descriptors of that user's making.
  RETURN_IF_ERROR(check_state_entry(path, path, opened));
  base::UniqueFd walked(::fcntl(directory.get(), F_DUPFD_CLOEXEC, 0));
  if (!walked.valid()) return base::last_system_error();
  RETURN_IF_ERROR(check_state_tree(std::move(walked), path, path));
  if (::fchmod(directory.get(), 0700) != 0) return base::last_system_error();
  return base::ok_status();
}

base::Status private_dir(const std::string& path) {
  constexpr std::string_view kNotDirectory = "runtime update directory is not a regular directory";
  RETURN_IF_ERROR(base::create_directories(path));
  ASSIGN_OR_RETURN(const struct stat info, base::lstat_path(path));
  if (!S_ISDIR(info.st_mode)) return base::Error(std::string(kNotDirectory));
  return apply_owner_and_mode(path, info, kNotDirectory, false, 0, 0, 0700);
}

base::Status remove_stale_runtime_files(const std::string& runtime_directory) {
  DIR* listing = ::opendir(runtime_directory.c_str());
  if (listing == nullptr) return base::last_system_error();
  return each_entry(listing, [](int dir_fd, const char* name) -> base::Status {
    // The names compared are ASCII, so a replaced invalid UTF-8 sequence can
    // never make a name match: the raw bytes are compared directly.
    if (!stale_runtime_name(name)) return base::ok_status();
    struct stat info;
    if (::fstatat(dir_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return base::last_system_error();
    if (!S_ISREG(info.st_mode)) return base::ok_status();
    if (::unlinkat(dir_fd, name, 0) != 0) return base::last_system_error();
    return base::ok_status();
  });
}

base::Status persist_private_json(const std::string& target, const base::json::Value& value) {
  const std::string parent = base::parent_path(target);
  if (parent.empty()) return base::Error("cache file has no parent");
  RETURN_IF_ERROR(base::create_directories(parent));
  ASSIGN_OR_RETURN(const std::string random, random_secret());
  const std::string temporary = base::join_path(
      parent, ".signed-bootstrap-" + std::to_string(::getpid()) + "-" + random + ".tmp");
  ASSIGN_OR_RETURN(const int fd, base::create_exclusive(temporary, 0600));
  base::UniqueFd file(fd);

  base::Status written = base::write_all(file.get(), base::json::write(value));
  if (written.ok()) written = base::fsync_fd(file.get());
  if (written.ok()) {
    if (::close(file.release()) != 0) written = base::last_system_error();
  }
  if (written.ok() && ::rename(temporary.c_str(), target.c_str()) != 0) {
    written = base::last_system_error();
  }
  if (!written.ok()) {
    file.reset();
    ::unlink(temporary.c_str());
  }
  return written;
}

base::Result<bool> desired_enabled_from_disk(const std::string& state_directory) {
  const std::string marker = base::join_path(state_directory, kDesiredEnabledMarker);
  struct stat info;
  if (::lstat(marker.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return base::last_system_error();
  }
  if (!S_ISREG(info.st_mode)) return base::Error("proxy enabled marker must be a regular file");
  ASSIGN_OR_RETURN(const std::string content, base::read_file(marker));
  if (!base::valid_utf8(content)) return base::system_error(EILSEQ);
  return base::trim_unicode_white_space(content) == "enabled";
}

base::Status write_desired_enabled(const std::string& state_directory) {
  const std::string marker = base::join_path(state_directory, kDesiredEnabledMarker);
  if (base::stat_path(marker).ok()) {
    // A regular file that does not read "enabled" is a marker whose writing
    // failed half-way (a full disk): left alone it would make this call
    // succeed while the next start of the daemon reads the proxy as off.
    struct stat info;
    const base::Result<bool> enabled = desired_enabled_from_disk(state_directory);
    if (::lstat(marker.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !enabled.ok() || *enabled) {
      return base::ok_status();
    }
    if (::unlink(marker.c_str()) != 0) return base::last_system_error();
  }
  ASSIGN_OR_RETURN(const int fd, base::create_exclusive(marker, 0600));
  base::UniqueFd file(fd);
  base::Status written = base::write_all(file.get(), "enabled\n");
  if (written.ok()) written = base::fsync_fd(file.get());
  if (written.ok() && ::close(file.release()) != 0) written = base::last_system_error();
  if (!written.ok()) {
    // No incomplete marker stays behind.
    file.reset();
    ::unlink(marker.c_str());
    return written;
  }
  return base::fsync_directory(state_directory);
}

base::Status remove_desired_enabled(const std::string& state_directory) {
  const std::string marker = base::join_path(state_directory, kDesiredEnabledMarker);
  if (!base::stat_path(marker).ok()) return base::ok_status();
  if (::unlink(marker.c_str()) != 0) return base::last_system_error();
  return base::fsync_directory(state_directory);
}

std::uint64_t unix_time() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec);
}

base::Result<gid_t> group_id(const std::string& name) {
  if (name.find('\0') != std::string::npos) return base::Error("group name contains a NUL byte");
  long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
  constexpr std::size_t kMaxBuffer = std::size_t{64} << 20;
  std::vector<char> buffer;
  while (true) {
    buffer.resize(size);
    group entry{};
    group* found = nullptr;
    const int rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && size < kMaxBuffer) {
      size *= 2;
      continue;
    }
    if (rc != 0) return base::system_error(rc);
    if (found == nullptr) return base::Error("configured helper socket group does not exist");
    return found->gr_gid;
  }
}

}  // namespace host
