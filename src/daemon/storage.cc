// Private state storage primitives shared by every subsystem.
#include "daemon/storage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "base/files.h"

namespace helperd {
namespace {

// Opens a directory found by lstat as `expected` without following a final
// symbolic link, so that the ownership and mode changes below land on that
// very directory even if the path is swapped for a link in between (the
// state directory may start out owned by an ordinary user). A path that no
// longer names a real directory gets `not_directory` as its message.
base::Result<base::UniqueFd> open_checked_directory(const std::string& path,
                                                    const struct stat& expected,
                                                    std::string_view not_directory) {
  // O_NOFOLLOW makes a symbolic link at the final component fail with ELOOP, and O_DIRECTORY makes
  // anything else fail with ENOTDIR. Both are reported with the caller's `not_directory` text
  // rather than the bare system error.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) return base::Error(std::string(not_directory));
    return base::system_error(error);
  }
  base::UniqueFd directory(fd);
  struct stat actual;
  // Comparing device and inode with the earlier lstat result refuses a different directory put in
  // place between lstat and open. The descriptor then pins the one that was checked.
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
  // fchown and fchmod act on the verified descriptor, not the path, so a later swap of the path
  // cannot redirect them. The mode is applied even when ownership is left alone.
  if (change_owner && ::fchown(directory.get(), uid, gid) != 0) return base::last_system_error();
  if (::fchmod(directory.get(), mode) != 0) return base::last_system_error();
  return base::ok_status();
}

// The code points listed are exactly those with Unicode's White_Space property, including NEL,
// no-break space and the ideographic space U+3000.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the valid UTF-8 text into scalar values with their byte offsets.
struct Scalar {
  char32_t value;
  std::size_t offset;
  std::size_t length;
};

// Precondition: `text` is valid UTF-8; its caller checks valid_utf8 first. Each sequence's length
// comes from its lead byte alone, and continuation bytes contribute their low six bits.
std::vector<Scalar> decode(std::string_view text) {
  std::vector<Scalar> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    // Example: "é" is C3 A9, so lead 0xC3 < 0xE0 gives length 2, and the value is ((0xC3 & 0x1F)
    // << 6) | (0xA9 & 0x3F) = 0xE9, stored at offset 0 with length 2.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t value = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F)
                                                                                    : (lead & 0x07);
    for (std::size_t i = 1; i < length; ++i) {
      value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    }
    out.push_back({value, pos, length});
    pos += length;
  }
  return out;
}

// Strict UTF-8 validation (no overlong forms, surrogates or values above
// U+10FFFF).
bool valid_utf8(std::string_view text) {
  // Lead bytes C0, C1 and F5 to FF are refused outright. The narrowed second-byte range refuses
  // overlong forms after E0 (A0 to BF) and F0 (90 to BF), surrogates after ED (80 to 9F) and
  // values above U+10FFFF after F4 (80 to 8F).
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    std::size_t need;
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      ++pos;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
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
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (pos + need > text.size()) return false;
    for (std::size_t i = 1; i < need; ++i) {
      const auto next = static_cast<unsigned char>(text[pos + i]);
      // Only the first continuation byte has the narrowed range; later ones need only the 10xxxxxx
      // pattern.
      if (i == 1 ? (next < low || next > high) : ((next & 0xC0) != 0x80)) return false;
    }
    pos += need;
  }
  return true;
}

// White space as Unicode defines it, removed from both ends.
std::string_view trim_white_space(std::string_view text) {
  // Trimming by decoded scalar removes multi-byte spaces such as U+3000 (three bytes) whole. The
  // result is a view into `text`, and text that is empty or all white space gives an empty view.
  const std::vector<Scalar> scalars = decode(text);
  std::size_t first = 0;
  std::size_t last = scalars.size();
  while (first < last && is_unicode_white_space(scalars[first].value)) ++first;
  while (last > first && is_unicode_white_space(scalars[last - 1].value)) --last;
  if (first == last) return {};
  const std::size_t begin = scalars[first].offset;
  // Example: "\tenabled " decodes to nine scalars; first stops at 1 and last at 8, so begin is 1,
  // end is 7 + 1 = 8, and the result is "enabled".
  const std::size_t end = scalars[last - 1].offset + scalars[last - 1].length;
  return text.substr(begin, end - begin);
}

// Matches the runtime configuration file itself and any of its pending temporaries, by exact name
// or prefix.
bool stale_runtime_name(std::string_view name) {
  constexpr std::string_view kPendingPrefix = "sing-box.json.pending-";
  return name == "sing-box.json" || name.starts_with(kPendingPrefix);
}

}  // namespace

// The runtime directory ends up owned by root and the socket group with mode 0750. Ownership is
// changed only when owner or group differs, and a missing group fails before anything is touched.
base::Status secure_runtime_directory(const Config& config) {
  constexpr std::string_view kNotDirectory = "runtime directory must be a real directory";
  ASSIGN_OR_RETURN(const struct stat info, base::lstat_path(config.runtime_directory));
  if (!S_ISDIR(info.st_mode)) return base::Error(std::string(kNotDirectory));
  ASSIGN_OR_RETURN(const gid_t group, group_id(config.socket_group));
  const bool change_owner = info.st_uid != 0 || info.st_gid != group;
  return apply_owner_and_mode(config.runtime_directory, info, kNotDirectory, change_owner, 0,
                              group, 0750);
}

// A directory not owned by root is given root:root; a root-owned one keeps its group. Either way
// the mode becomes 0700.
base::Status secure_private_directory(const std::string& path) {
  constexpr std::string_view kNotDirectory = "state directory must be a real directory";
  ASSIGN_OR_RETURN(const struct stat info, base::lstat_path(path));
  if (!S_ISDIR(info.st_mode)) return base::Error(std::string(kNotDirectory));
  // A root-owned directory keeps its group.
  return apply_owner_and_mode(path, info, kNotDirectory, info.st_uid != 0, 0, 0, 0700);
}

// Created with its parents if absent; owner is never changed, only the mode is set to 0700 on the
// checked directory.
base::Status private_dir(const std::string& path) {
  constexpr std::string_view kNotDirectory = "runtime update directory is not a regular directory";
  RETURN_IF_ERROR(base::create_directories(path));
  ASSIGN_OR_RETURN(const struct stat info, base::lstat_path(path));
  if (!S_ISDIR(info.st_mode)) return base::Error(std::string(kNotDirectory));
  return apply_owner_and_mode(path, info, kNotDirectory, false, 0, 0, 0700);
}

// Removes only regular files with stale names. Links, directories and other kinds with those names
// are left. The first error stops the scan, so entries after it are not examined.
base::Status remove_stale_runtime_files(const std::string& runtime_directory) {
  DIR* listing = ::opendir(runtime_directory.c_str());
  if (listing == nullptr) return base::last_system_error();
  struct Closer {
    DIR* dir;
    ~Closer() { ::closedir(dir); }
  } closer{listing};
  const int dir_fd = ::dirfd(listing);
  while (true) {
    // readdir returns null both at the end and on error; clearing errno first is what tells them
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) return base::last_system_error();
      return base::ok_status();
    }
    // The names compared are ASCII, so a replaced invalid UTF-8 sequence can
    // never make a name match: the raw bytes are compared directly.
    const std::string_view name = entry->d_name;
    if (!stale_runtime_name(name)) continue;
    struct stat info;
    // AT_SYMLINK_NOFOLLOW examines a link itself, so a link named like a stale file is not
    // followed and the S_ISREG check skips it.
    if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return base::last_system_error();
    }
    if (!S_ISREG(info.st_mode)) continue;
    if (::unlinkat(dir_fd, entry->d_name, 0) != 0) return base::last_system_error();
  }
}

// Writes to a temporary in the target's own directory, so the rename that replaces the target
// stays on one filesystem. Readers see either the old file or the complete new one. On any failure
// the temporary is removed and the target is untouched.
base::Status persist_private_json(const std::string& target, const base::json::Value& value) {
  const std::string parent = base::parent_path(target);
  if (parent.empty()) return base::Error("cache file has no parent");
  RETURN_IF_ERROR(base::create_directories(parent));
  ASSIGN_OR_RETURN(const std::string random, random_secret());
  // The process id and a random part keep concurrent writers apart. create_exclusive refuses a
  // name that already exists, and the file is created with mode 0600.
  const std::string temporary = base::join_path(
      parent, ".signed-bootstrap-" + std::to_string(::getpid()) + "-" + random + ".tmp");
  ASSIGN_OR_RETURN(const int fd, base::create_exclusive(temporary, 0600));
  base::UniqueFd file(fd);

  base::Status written = base::write_all(file.get(), base::json::write(value));
  if (written.ok()) written = base::fsync_fd(file.get());
  if (written.ok()) {
    // release hands the descriptor to close so it is not closed twice, and a close error fails the
    // write before the rename.
    if (::close(file.release()) != 0) written = base::last_system_error();
  }
  if (written.ok() && ::rename(temporary.c_str(), target.c_str()) != 0) {
    written = base::last_system_error();
  }
  if (!written.ok()) {
    // Closes the descriptor if it is still held (a failed write or fsync) before the temporary is
    // unlinked.
    file.reset();
    ::unlink(temporary.c_str());
  }
  return written;
}

// A missing marker means disabled. A marker that is not a regular file is an error, and invalid
// UTF-8 gives EILSEQ. The result is true only for "enabled" after trimming, so "enabled\n" is true
// and "Enabled" is false.
base::Result<bool> desired_enabled_from_disk(const std::string& state_directory) {
  const std::string marker = base::join_path(state_directory, "proxy-enabled");
  struct stat info;
  if (::lstat(marker.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return base::last_system_error();
  }
  if (!S_ISREG(info.st_mode)) return base::Error("proxy enabled marker must be a regular file");
  ASSIGN_OR_RETURN(const std::string content, base::read_file(marker));
  if (!valid_utf8(content)) return base::system_error(EILSEQ);
  return trim_white_space(content) == "enabled";
}

std::uint64_t unix_time() {
  timespec now{};
  // A clock that fails or reads before 1970 gives 0 rather than an error.
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec);
}

base::Result<gid_t> group_id(const std::string& name) {
  // c_str would end the name at an embedded NUL and look up a different group, so such names are
  // refused.
  if (name.find('\0') != std::string::npos) return base::Error("group name contains a NUL byte");
  long suggested = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  // The buffer starts at the system's suggested size, or 1024 when there is none, and doubles on
  // each ERANGE: 1024, 2048, 4096 and so on up to 64 MiB. An ERANGE at that size is returned as
  // the error.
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
    // getgrnam_r returns 0 with a null result when the group simply does not exist.
    if (found == nullptr) return base::Error("configured helper socket group does not exist");
    return found->gr_gid;
  }
}

}  // namespace helperd
