// Private state storage: the ownership and modes of the helper's two
// directories, the start-up cleanup, atomic private JSON files, the
// desired-enabled marker, the clock and the group lookup.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "host/config.h"

namespace host {

// root:`socketGroup`, mode 0750; a symbolic link is refused.
base::Status secure_runtime_directory(const Config& config);
// The state directory holds what root later trusts and runs (cached
// policies, the runtime backup a rollback installs), so nobody but root may
// have had a hand in anything inside it. It must be a real directory ("state
// directory must be a real directory"), and it and everything under it,
// walked without following a link, must be owned by root, writable by
// neither group nor others, and not a symbolic link; else, naming the first
// offending path found:
//   "refusing stateDirectory {path}: {offender} is not owned by root"
//   "refusing stateDirectory {path}: {offender} is writable by group or others"
//   "refusing stateDirectory {path}: {offender} is a symbolic link"
// Nothing is adopted or changed then. Once it passes, its mode becomes 0700
// (its group stays).
base::Status secure_private_directory(const std::string& path);
// mkdir -p, must be a real directory, mode 0700; owner unchanged.
base::Status private_dir(const std::string& path);
// Deletes regular files "sing-box.json" and "sing-box.json.pending-*".
base::Status remove_stale_runtime_files(const std::string& runtime_directory);
// Exclusive 0600 temporary beside the target, fsync, atomic rename. On any
// failure the target is unchanged and the temporary removed.
base::Status persist_private_json(const std::string& target, const base::json::Value& value);
// "proxy-enabled" in the state directory holds "enabled" (trimmed).
base::Result<bool> desired_enabled_from_disk(const std::string& state_directory);
// The person's choice must survive a power loss before it is answered, so
// both changes of the marker are durable when they return: the file and the
// state directory are synced.
// Unless something exists at "proxy-enabled" (following links), creates it
// exclusively with mode 0600 holding "enabled" and a line feed. A regular
// file there that does not read "enabled" (left by a write that failed) is
// replaced; a write that fails removes the file it created.
base::Status write_desired_enabled(const std::string& state_directory);
// Deletes "proxy-enabled" when it exists (following links); nothing to do
// when it does not exist or cannot be examined.
base::Status remove_desired_enabled(const std::string& state_directory);
// Wall-clock Unix seconds; 0 before the epoch.
std::uint64_t unix_time();
// Numeric id of a group name.
base::Result<gid_t> group_id(const std::string& name);

using base::random_secret;

}  // namespace host
