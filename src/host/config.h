// The helper's one configuration file: every path, the socket group, the
// core's controller address and the event-log limits, validated at load.
// Folder host/: may use base/ only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace host {

struct Config {
  std::string socket_path;              // `socketPath`
  std::string socket_group;             // `socketGroup`
  std::string sing_box_path;            // `singBoxPath`
  std::string signing_public_key_file;  // `signingPublicKeyFile`
  std::string runtime_directory;        // `runtimeDirectory`
  std::string state_directory;          // `stateDirectory`
  std::string metrics_listen_address;   // `metricsListenAddress`
  std::string log_file;                 // `logFile`
  std::uint64_t max_log_bytes = 10485760;  // `maxLogBytes`
  std::uint8_t max_log_files = 3;          // `maxLogFiles`
  bool block_other_vpns = false;           // `blockOtherVpns`

  // Reads, parses and validates the file at `path`; the first failing step
  // decides the message. Changes nothing on disk.
  static base::Result<Config> load(const std::string& path);
  // Steps after reading: shape, values, address, socket path, group. The
  // key-file check reads the file system; nothing else does.
  static base::Result<Config> parse(std::string_view text);
};

// For the roles that run as root and run or trust what the configuration
// names: refuses a `singBoxPath` or `signingPublicKeyFile` (the file and
// every directory on the way to it), the directory of `logFile` or the
// `stateDirectory` (every directory on the way to it and itself) that a
// user other than root could replace or rewrite, so that such a user can
// never make root run a program or trust a key or state of their choice.
// Symbolic links are followed, and the way to each target is checked the
// same way. A directory is safe when root owns it and neither group nor
// others may write it, or when root owns it and it is sticky (as /tmp is);
// a file when root owns it and neither group nor others may write it. A
// part of a path that does not exist ends its check when only root may
// create it there (what is missing fails later, on its own terms); in a
// directory that others may write (a sticky one) it is refused, since
// anyone could create it after the check. Messages:
//   "refusing {key} {path}: {offender} is not owned by root"
//   "refusing {key} {path}: {offender} is writable by group or others"
//   "refusing {key} {path}: {offender} does not exist and others could create it"
base::Status check_root_only_paths(const Config& config);

}  // namespace host
