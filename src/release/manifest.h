// Signed runtime releases: the release envelope and manifest and their
// verification against the built-in release key, the three files a release
// replaces and where each is installed, file and policy fingerprints, and
// the installed runtime version. Plain functions: no state between calls,
// nothing on disk is changed here.
// Folder release/: what describes, fetches and runs a runtime release. It may use base/ and host/
// only, so that policy/, deployment/ and runtime/ above it can all rely on it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "host/config.h"

namespace release::runtime_update {

// The signed envelope as sent: `payload` is the manifest document in
// standard base64 with canonical padding, `signature` the Ed25519 signature
// of the decoded payload bytes in standard base64.
struct Envelope {
  std::string payload;
  std::string signature;
};

// One release file.
struct Asset {
  std::string name;    // one of names()
  std::uint64_t size;  // exact length in bytes, 1..kMaxAssetSize once verified
  std::string sha256;  // 64 hexadecimal digits once verified (either case)
};

// The signed manifest, in its members' order.
struct Manifest {
  std::uint64_t version;            // `version`
  std::string platform;             // `platform`, kPlatform once verified
  std::uint64_t interface_version;  // `interfaceVersion`, 2 once verified
  std::uint64_t expires_at;         // `expiresAt`, Unix seconds
  std::vector<Asset> files;         // `files`, one per name once verified
};

inline constexpr std::string_view kPlatform = "linux-x86_64";
inline constexpr std::uint64_t kInterfaceVersion = 2;
// Envelopes longer than this are refused before they are parsed.
inline constexpr std::size_t kMaxEnvelopeBytes = 16384;
// 192 MiB: the largest release file.
inline constexpr std::uint64_t kMaxAssetSize = 201326592;

// "runtime-update" inside the state directory.
std::string directory(const host::Config& config);

// The runtime file set, always in this order: "brumaldoxen-proxy-helper",
// "sing-box", "libcronet.so".
const std::array<std::string_view, 3>& names();

// The helper executable: the directory of the running program's executable
// (/proc/self/exe) joined with "brumaldoxen-proxy-helper". Errors: the
// system error of reading the link; "launcher parent missing".
base::Result<std::string> worker();

// Installed location of a release file: target_at(config, worker(), name).
base::Result<std::string> target(const host::Config& config, std::string_view name);
// "brumaldoxen-proxy-helper" -> `helper_path`; "sing-box" and "libcronet.so"
// -> the directory of `singBoxPath` joined with the name ("core parent
// missing" when it has none); any other name -> "unrecognized runtime asset".
base::Result<std::string> target_at(const host::Config& config, const std::string& helper_path,
                                    std::string_view name);

// Lowercase hex SHA-256 of the file's bytes (symbolic links followed), read
// in 64 KiB pieces; the open or read system error otherwise.
base::Result<std::string> digest(const std::string& path);

// Fingerprint of the cached policy in `state_directory`: one SHA-256 over
// "signed-bootstrap.json", that file's digest when it exists, then
// "pending-bootstrap.json" and that file's digest when it exists. A missing
// file contributes only its name; a digest error is returned.
base::Result<std::string> policy_digest(const std::string& state_directory);

// The built-in release key (trimmed hex text decoded), or the hex error.
base::Result<base::Ed25519PublicKey> public_key();

// Checks a release envelope, in this order (the first failure decides):
//   more than kMaxEnvelopeBytes bytes    "runtime manifest too large" (unparsed)
//   envelope JSON / Envelope record      the reader's message
//   base64 of payload, then signature    the decoder's message
//   Ed25519 over the decoded payload     "invalid runtime release signature"
//   payload JSON / Manifest record       the reader's message
//   platform, interfaceVersion, version > current_version, expiresAt > now,
//   exactly three files                  "runtime release is expired, incompatible or not newer"
//   per name in names() order: exactly one entry, else
//                                        "runtime release file set mismatch"
//   and size in 1..kMaxAssetSize, sha256 64 hex digits, else
//                                        "invalid runtime asset bounds"
// Only a manifest that passed every check is returned. `current_version` 0
// leaves the version comparison to the caller.
base::Result<Manifest> verify(std::string_view envelope_bytes, const base::Ed25519PublicKey& key,
                              std::uint64_t current_version, std::uint64_t now);

// Every asset's file `directory`/name, in order, is a regular file (a final
// symbolic link is not followed) of exactly `size` bytes whose digest equals
// `sha256` byte for byte; else "runtime asset checksum mismatch". A metadata
// error (a missing file) is returned unchanged.
base::Status checked_files(const std::string& directory, const std::vector<Asset>& assets);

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

}  // namespace release::runtime_update
