// Loading the helper configuration: strict shape first, then the value
// checks in a fixed order so that the first failing step decides the message.
#include "host/config.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "host/socket_address.h"

namespace host {
namespace {

bool is_absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// Path components as a path comparison sees them: repeated separators and
// "." components vanish, so "/run/h/" and "/run//h/." name the same
// directory as "/run/h". ".." is kept as a component of its own.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

bool valid_group_name(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_regular_file(const std::string& path) {
  // A path with a NUL byte names no file; the system call would see only its
  // first part.
  if (path.find('\0') != std::string::npos) return false;
  auto info = base::stat_path(path);
  return info.ok() && S_ISREG(info->st_mode);
}

// Walks to what `path` names from `start` (a directory already found safe;
// unused for an absolute path), following symbolic links, and returns where
// it arrived, or nullopt when a part is missing or cannot be examined.
// Every directory passed must be safe, and so must the last part: as a
// file, or as a directory when `directory`.
class RootOnlyWalk {
 public:
  RootOnlyWalk(std::string_view key, std::string_view given) : key_(key), given_(given) {}

  base::Result<std::optional<std::string>> walk(std::string_view path, const std::string& start,
                                                bool directory) {
    std::string current = start;
    if (!path.empty() && path.front() == '/') {
      current = "/";
      ASSIGN_OR_RETURN(const std::optional<struct stat> root, examine(current));
      if (!root) return std::optional<std::string>();
      RETURN_IF_ERROR(check(current, *root, true));
    }
    const std::vector<std::string_view> parts = components(path);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      if (parts[i] == "..") {
        // The way up leads back over directories already checked.
        current = base::parent_path(current);
        if (current.empty()) current = "/";
        continue;
      }
      const std::string next = base::join_path(current, parts[i]);
      ASSIGN_OR_RETURN(const std::optional<struct stat> info, examine(next));
      if (!info) {
        RETURN_IF_ERROR(check_missing(current, next));
        return std::optional<std::string>();
      }
      if (S_ISLNK(info->st_mode)) {
        // Only whoever may write `current` (root, as checked) can change the
        // link; where it leads is checked like the path itself.
        if (++links_ > kMaxLinks) return std::optional<std::string>();
        std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
        const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
          return std::optional<std::string>();
        }
        target.resize(static_cast<std::size_t>(length));
        ASSIGN_OR_RETURN(std::optional<std::string> reached,
                         walk(target, current, directory || !last));
        if (!reached) return reached;
        current = std::move(*reached);
        continue;
      }
      const bool as_directory = directory || !last;
      if (as_directory && !S_ISDIR(info->st_mode)) return std::optional<std::string>();
      RETURN_IF_ERROR(check(next, *info, as_directory));
      current = next;
    }
    return std::optional<std::string>(current);
  }

 private:
  static constexpr int kMaxLinks = 40;

  static base::Result<std::optional<struct stat>> examine(const std::string& path) {
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return std::optional<struct stat>();
    return std::optional<struct stat>(info);
  }

  // `missing` does not exist in `parent`, a directory that passed check():
  // only when others may write there (a sticky directory such as /tmp) could
  // someone else create it after this check, with contents of their own.
  base::Status check_missing(const std::string& parent, const std::string& missing) const {
    struct stat info;
    if (::lstat(parent.c_str(), &info) != 0) return base::ok_status();
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0) return base::ok_status();
    return base::Error("refusing " + key_ + " " + given_ + ": " + missing +
                       " does not exist and others could create it");
  }

  base::Status check(const std::string& path, const struct stat& info, bool directory) const {
    if (info.st_uid != 0) {
      return base::Error("refusing " + key_ + " " + given_ + ": " + path + " is not owned by root");
    }
    const bool sticky = directory && (info.st_mode & S_ISVTX) != 0;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
      return base::Error("refusing " + key_ + " " + given_ + ": " + path +
                         " is writable by group or others");
    }
    return base::ok_status();
  }

  std::string key_;
  std::string given_;
  int links_ = 0;
};

}  // namespace

base::Status check_root_only_paths(const Config& config) {
  struct Named {
    std::string_view key;
    const std::string& given;   // the configured value, named in messages
    const std::string& walked;  // what is walked to
    bool directory;
  };
  const std::string log_directory = base::parent_path(config.log_file);
  const Named named[] = {
      {"singBoxPath", config.sing_box_path, config.sing_box_path, false},
      {"signingPublicKeyFile", config.signing_public_key_file, config.signing_public_key_file,
       false},
      {"logFile", config.log_file, log_directory, true},
      {"stateDirectory", config.state_directory, config.state_directory, true},
  };
  for (const Named& n : named) {
    if (n.walked.find('\0') != std::string::npos) continue;  // names no file
    RootOnlyWalk walk(n.key, n.given);
    ASSIGN_OR_RETURN(const std::optional<std::string> reached,
                     walk.walk(n.walked, "/", n.directory));
    (void)reached;
  }
  return base::ok_status();
}

base::Result<Config> Config::parse(std::string_view text) {
  ASSIGN_OR_RETURN(const base::json::Value document, base::json::parse(text));
  ASSIGN_OR_RETURN(const base::json::Fields fields,
                   base::json::Fields::open(document,
                                            {"socketPath", "socketGroup", "singBoxPath",
                                             "signingPublicKeyFile", "runtimeDirectory",
                                             "stateDirectory", "metricsListenAddress", "logFile",
                                             "maxLogBytes", "maxLogFiles", "blockOtherVpns"},
                                            "a helper configuration object"));
  Config config;
  ASSIGN_OR_RETURN(config.socket_path, fields.string("socketPath"));
  ASSIGN_OR_RETURN(config.socket_group, fields.string("socketGroup"));
  ASSIGN_OR_RETURN(config.sing_box_path, fields.string("singBoxPath"));
  ASSIGN_OR_RETURN(config.signing_public_key_file, fields.string("signingPublicKeyFile"));
  ASSIGN_OR_RETURN(config.runtime_directory, fields.string("runtimeDirectory"));
  ASSIGN_OR_RETURN(config.state_directory, fields.string("stateDirectory"));
  ASSIGN_OR_RETURN(config.metrics_listen_address, fields.string("metricsListenAddress"));
  ASSIGN_OR_RETURN(config.log_file, fields.string("logFile"));
  ASSIGN_OR_RETURN(const auto max_log_bytes,
                   fields.optional_unsigned_integer("maxLogBytes", UINT64_MAX));
  if (max_log_bytes) config.max_log_bytes = *max_log_bytes;
  ASSIGN_OR_RETURN(const auto max_log_files, fields.optional_unsigned_integer("maxLogFiles", 255));
  if (max_log_files) config.max_log_files = static_cast<std::uint8_t>(*max_log_files);
  ASSIGN_OR_RETURN(const auto block_other_vpns, fields.optional_boolean("blockOtherVpns"));
  if (block_other_vpns) config.block_other_vpns = *block_other_vpns;

  const bool values_valid =
      is_absolute(config.sing_box_path) && is_absolute(config.signing_public_key_file) &&
      is_absolute(config.runtime_directory) && is_absolute(config.state_directory) &&
      is_absolute(config.log_file) && config.max_log_bytes >= 1048576 &&
      config.max_log_bytes <= 104857600 && config.max_log_files >= 1 &&
      config.max_log_files <= 10 && is_regular_file(config.signing_public_key_file);
  if (!values_valid) return base::Error("invalid helper configuration");

  ASSIGN_OR_RETURN(const SocketAddress metrics, SocketAddress::parse(config.metrics_listen_address));
  if (!metrics.is_loopback() || metrics.port == 0) {
    return base::Error("metrics controller must use a loopback address");
  }

  if (!is_absolute(config.socket_path)) return base::Error("invalid helper socket configuration");
  std::vector<std::string_view> socket_parent = components(config.socket_path);
  if (socket_parent.empty()) return base::Error("invalid helper socket configuration");
  socket_parent.pop_back();
  if (socket_parent != components(config.runtime_directory)) {
    return base::Error("invalid helper socket configuration");
  }

  if (!valid_group_name(config.socket_group)) return base::Error("invalid helper socket group");
  return config;
}

base::Result<Config> Config::load(const std::string& path) {
  ASSIGN_OR_RETURN(const struct stat info, base::lstat_path(path));
  if (!S_ISREG(info.st_mode)) return base::Error("helper configuration must be a regular file");
  ASSIGN_OR_RETURN(const std::string text, base::read_file(path));
  return parse(text);
}

}  // namespace host
