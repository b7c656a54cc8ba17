// Signed runtime releases: the build's own runtime version, the installed
// runtime version recorded in the state directory, and the refusal of an
// installation package older than what is installed.
// Folder runtime/: may use base/ up to engine/. Its release modules (manifest, download,
// runtime_process) use nothing of deployment/; staging, activation and the status answer sit above
// deployment/ and may use it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "host/config.h"

namespace runtime::runtime_update {

// "runtime-update" inside the state directory.
std::string directory(const host::Config& config);

// The build-information record's `runtimeVersion`: the runtime version this
// build itself carries. A record without a non-negative integer there is a
// broken build: the process prints the reason and ends.
std::uint64_t seed_version();

// The top-level `version` of the JSON file at `path` when it is a
// non-negative integer that fits 64 bits; 0 for a missing or unreadable
// file, invalid JSON, a missing member or any other kind of value.
std::uint64_t read_number(const std::string& path);

// The installed runtime version: the greater of read_number() of
// "runtime-update/installed.json" in the configured state directory and
// seed_version(). A recorded older version never lowers it.
std::uint64_t current(const host::Config& config);

// Fails with "已安装的运行组件比此安装包更新，请使用最新完整安装包" when
// "runtime-update/installed.json" in `state_directory` records a version
// newer than seed_version(). A missing record passes.
base::Status check_package_version(const std::string& state_directory);

}  // namespace runtime::runtime_update
