// Signed runtime releases: verification of the envelope and manifest, the
// release file set and its installed locations, fingerprints of files and of
// the cached policy, and the runtime version numbers.
#include "release/manifest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/build_settings.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace release::runtime_update {
namespace {

// The first file of a release. target_at maps it to the helper path rather than to the core
// directory.
constexpr std::string_view kHelperName = "brumaldoxen-proxy-helper";
// check_manifest walks this order, so with several faulty names the first one in this order
// decides the error.
constexpr std::array<std::string_view, 3> kNames = {kHelperName, "sing-box", "libcronet.so"};
constexpr std::size_t kReadBuffer = 65536;

// A JSON integer that is non-negative and fits 64 bits.
std::optional<std::uint64_t> unsigned_value(const base::json::Value& value) {
  // Accepts either integer representation of a non-negative number. For example, 7 gives 7, while
  // -1 and 1.5 give nullopt.
  if (const auto* u = value.if_uint64()) return *u;
  if (const auto* i = value.if_int64(); i != nullptr && *i >= 0) {
    return static_cast<std::uint64_t>(*i);
  }
  return std::nullopt;
}

// Streaming SHA-256 of everything readable from `fd`.
base::Result<std::string> digest_fd(int fd) {
  // The context is freed on every return path by the unique_ptr deleter.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return base::Error("SHA-256 is unavailable");
  }
  const auto buffer = std::make_unique<char[]>(kReadBuffer);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.get(), kReadBuffer);
    if (got < 0) {
      // An interrupted read is retried. Any other read error is returned, and no partial digest is
      // produced.
      if (errno == EINTR) continue;
      return base::last_system_error();
    }
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.get(), static_cast<std::size_t>(got));
  }
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), raw, &length) != 1) {
    return base::Error("SHA-256 is unavailable");
  }
  // SHA-256 yields 32 bytes, so the result is 64 lowercase hex characters. check_file compares it
  // byte for byte with the manifest's `sha256`.
  return base::hex_lower(std::string_view(reinterpret_cast<const char*>(raw), length));
}

// Produces, for example, "invalid type for field `files`: <kind>, expected a sequence", where
// <kind> comes from base::json::kind_name.
base::Error wrong_kind(std::string_view name, const base::json::Value& value, std::string_view expected) {
  return base::Error("invalid type for field `" + std::string(name) + "`: " +
                     std::string(base::json::kind_name(value)) + ", expected " + std::string(expected));
}

base::Result<Envelope> read_envelope(const base::json::Value& value) {
  ASSIGN_OR_RETURN(auto fields, base::json::Fields::open(value, {"payload", "signature"}, "struct Envelope"));
  Envelope envelope;
  ASSIGN_OR_RETURN(envelope.payload, fields.string("payload"));
  ASSIGN_OR_RETURN(envelope.signature, fields.string("signature"));
  return envelope;
}

base::Result<Asset> read_asset(const base::json::Value& value) {
  ASSIGN_OR_RETURN(auto fields, base::json::Fields::open(value, {"name", "size", "sha256"}, "struct Asset"));
  Asset asset;
  ASSIGN_OR_RETURN(asset.name, fields.string("name"));
  // The size is read with a full 64-bit cap. Its real range, 1 to kMaxAssetSize, is enforced later
  // in check_manifest.
  ASSIGN_OR_RETURN(asset.size, fields.unsigned_integer("size", UINT64_MAX));
  ASSIGN_OR_RETURN(asset.sha256, fields.string("sha256"));
  return asset;
}

base::Result<Manifest> read_manifest(const base::json::Value& value) {
  ASSIGN_OR_RETURN(auto fields, base::json::Fields::open(
                                    value, {"version", "platform", "interfaceVersion", "expiresAt", "files"},
                                    "struct Manifest"));
  Manifest manifest;
  ASSIGN_OR_RETURN(manifest.version, fields.unsigned_integer("version", UINT64_MAX));
  ASSIGN_OR_RETURN(manifest.platform, fields.string("platform"));
  ASSIGN_OR_RETURN(manifest.interface_version, fields.unsigned_integer("interfaceVersion", UINT64_MAX));
  ASSIGN_OR_RETURN(manifest.expires_at, fields.unsigned_integer("expiresAt", UINT64_MAX));
  // `files` is taken as a raw value and must be an array. Entries are parsed in order, and the
  // first bad entry aborts with its reader error.
  ASSIGN_OR_RETURN(const base::json::Value* files, fields.any("files"));
  const base::json::Array* entries = files->if_array();
  if (entries == nullptr) return wrong_kind("files", *files, "a sequence");
  for (const base::json::Value& entry : *entries) {
    ASSIGN_OR_RETURN(Asset asset, read_asset(entry));
    manifest.files.push_back(std::move(asset));
  }
  return manifest;
}

// An empty string passes. The length of 64 is checked separately by the caller.
bool hex_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The checks a parsed manifest must pass before anything uses it.
base::Status check_manifest(const Manifest& manifest, std::uint64_t current_version, std::uint64_t now) {
  // Five conditions share one message. A version equal to the current one, or an expiry equal to
  // `now`, is refused.
  if (manifest.platform != kPlatform || manifest.interface_version != kInterfaceVersion ||
      manifest.version <= current_version || manifest.expires_at <= now ||
      manifest.files.size() != kNames.size()) {
    return base::Error("runtime release is expired, incompatible or not newer");
  }
  for (std::string_view name : kNames) {
    const Asset* match = nullptr;
    // Counting catches duplicates the size check cannot. Entries {helper, "sing-box", "sing-box"}
    // have three members and pass above, then fail here on a count of 2 for "sing-box". With three
    // entries and each name counted once, the set is exactly kNames.
    std::size_t count = 0;
    for (const Asset& asset : manifest.files) {
      if (asset.name != name) continue;
      ++count;
      match = &asset;
    }
    if (count != 1) return base::Error("runtime release file set mismatch");
    if (match->size < 1 || match->size > kMaxAssetSize || match->sha256.size() != 64 ||
        !hex_digits(match->sha256)) {
      return base::Error("invalid runtime asset bounds");
    }
  }
  return base::ok_status();
}

// One release file in `directory`: a regular file reached without a final
// symbolic link, of the signed size and digest. The descriptor that is
// hashed is the entry that was inspected.
base::Status check_file(const std::string& directory, const Asset& asset) {
  // lstat sees a symbolic link itself, so a link to a valid file fails S_ISREG.
  const base::Error mismatch("runtime asset checksum mismatch");
  const std::string path = base::join_path(directory, asset.name);
  ASSIGN_OR_RETURN(struct stat entry, base::lstat_path(path));
  if (!S_ISREG(entry.st_mode) || static_cast<std::uint64_t>(entry.st_size) != asset.size) {
    return mismatch;
  }
  // O_NOFOLLOW refuses a link swapped in after lstat, and O_NONBLOCK keeps the open from waiting
  // on a FIFO. fstat then requires the same device and inode, so the bytes hashed belong to the
  // entry inspected.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // A final link (ELOOP) counts as a mismatch. Other open errors are returned unchanged.
  if (!fd.valid()) return errno == ELOOP ? mismatch : base::last_system_error();
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return base::last_system_error();
  if (opened.st_dev != entry.st_dev || opened.st_ino != entry.st_ino || !S_ISREG(opened.st_mode) ||
      static_cast<std::uint64_t>(opened.st_size) != asset.size) {
    return mismatch;
  }
  ASSIGN_OR_RETURN(std::string actual, digest_fd(fd.get()));
  if (actual != asset.sha256) return mismatch;
  return base::ok_status();
}

}  // namespace

std::string directory(const host::Config& config) {
  return base::join_path(config.state_directory, "runtime-update");
}

const std::array<std::string_view, 3>& names() { return kNames; }

// readlink does not add a terminator. A result filling the whole buffer may be truncated, so it is
// treated as ENAMETOOLONG.
base::Result<std::string> worker() {
  char link[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", link, sizeof link);
  if (length < 0) return base::last_system_error();
  if (static_cast<std::size_t>(length) == sizeof link) return base::system_error(ENAMETOOLONG);
  const std::string parent = base::parent_path(std::string_view(link, static_cast<std::size_t>(length)));
  if (parent.empty()) return base::Error("launcher parent missing");
  return base::join_path(parent, kHelperName);
}

base::Result<std::string> target(const host::Config& config, std::string_view name) {
  ASSIGN_OR_RETURN(std::string helper, worker());
  return target_at(config, helper, name);
}

base::Result<std::string> target_at(const host::Config& config, const std::string& helper_path,
                                    std::string_view name) {
  // The helper path is returned as given. The other two files sit beside the configured core
  // binary.
  if (name == kHelperName) return helper_path;
  if (name == kNames[1] || name == kNames[2]) {
    const std::string core_directory = base::parent_path(config.sing_box_path);
    if (core_directory.empty()) return base::Error("core parent missing");
    return base::join_path(core_directory, name);
  }
  return base::Error("unrecognized runtime asset");
}

base::Result<std::string> digest(const std::string& path) {
  // Unlike check_file, this follows symbolic links and checks no file type or size.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::last_system_error();
  return digest_fd(fd.get());
}

// Each name is always appended, but a digest only when stat succeeds. With only the pending file
// present, the input is the signed name, then the pending name, then its digest. This differs from
// the input when only the signed file exists, so the two states never collide.
base::Result<std::string> policy_digest(const std::string& state_directory) {
  std::string fed;
  for (std::string_view name :
       {std::string_view("signed-bootstrap.json"), std::string_view("pending-bootstrap.json")}) {
    fed += name;
    const std::string path = base::join_path(state_directory, name);
    if (!base::stat_path(path).ok()) continue;
    ASSIGN_OR_RETURN(std::string file_digest, digest(path));
    fed += file_digest;
  }
  return base::sha256_hex(fed);
}

base::Result<base::Ed25519PublicKey> public_key() {
  // Surrounding white space is trimmed before hex decoding, and a decode error is returned as is.
  ASSIGN_OR_RETURN(std::string raw,
                   base::hex_decode(base::trim_ascii_white_space(base::build::release_public_key())));
  base::Ed25519PublicKey key{};
  if (raw.size() != key.size()) return base::Error("release public key is not 32 bytes");
  std::copy(raw.begin(), raw.end(), key.begin());
  return key;
}

base::Result<Manifest> verify(std::string_view envelope_bytes, const base::Ed25519PublicKey& key,
                              std::uint64_t current_version, std::uint64_t now) {
  // Bounded before anything parses it.
  if (envelope_bytes.size() > kMaxEnvelopeBytes) return base::Error("runtime manifest too large");

  ASSIGN_OR_RETURN(const base::json::Value document, base::json::parse(envelope_bytes));
  ASSIGN_OR_RETURN(const Envelope envelope, read_envelope(document));
  // Payload is decoded before signature, so a payload decode error is reported first.
  ASSIGN_OR_RETURN(const std::string payload, base::base64_decode(envelope.payload));
  ASSIGN_OR_RETURN(const std::string signature, base::base64_decode(envelope.signature));

  // Nothing of the payload is read before its signature is proven.
  if (!base::ed25519_verify(key, payload, signature)) {
    return base::Error("invalid runtime release signature");
  }

  // The manifest JSON is parsed only from bytes whose signature was proven.
  ASSIGN_OR_RETURN(const base::json::Value manifest_document, base::json::parse(payload));
  ASSIGN_OR_RETURN(Manifest manifest, read_manifest(manifest_document));
  RETURN_IF_ERROR(check_manifest(manifest, current_version, now));
  return manifest;
}

base::Status checked_files(const std::string& directory, const std::vector<Asset>& assets) {
  // Files are checked in the order the manifest lists them, and checking stops at the first
  // failure.
  for (const Asset& asset : assets) RETURN_IF_ERROR(check_file(directory, asset));
  return base::ok_status();
}

std::uint64_t seed_version() {
  // Computed once on first use. A missing or non-integer value prints to stderr and calls
  // _Exit(1), which skips destructors and atexit handlers.
  static const std::uint64_t version = [] {
    const auto& record = base::build::build_info();
    const auto* member = record.if_contains("runtimeVersion");
    std::optional<std::uint64_t> value;
    if (member != nullptr) value = unsigned_value(*member);
    if (!value) {
      std::fprintf(stderr, "broken build information record: runtimeVersion is not an integer\n");
      std::_Exit(1);
    }
    return *value;
  }();
  return version;
}

// Every failure gives 0. For example, {"version":5} gives 5, while {"version":-3} or a missing
// file gives 0.
std::uint64_t read_number(const std::string& path) {
  auto text = base::read_file(path);
  if (!text.ok()) return 0;
  auto document = base::json::parse(*text);
  if (!document.ok()) return 0;
  const auto* object = document->if_object();
  if (object == nullptr) return 0;
  const auto* version = object->if_contains("version");
  if (version == nullptr) return 0;
  return unsigned_value(*version).value_or(0);
}

std::uint64_t current(const host::Config& config) {
  const std::string record = base::join_path(directory(config), "installed.json");
  // seed_version acts as a floor. For example, a record of 4 with a seed of 7 gives 7.
  return std::max(read_number(record), seed_version());
}

base::Status check_package_version(const std::string& state_directory) {
  // Builds the same path as directory(), but from a bare state directory instead of a Config.
  const std::string record =
      base::join_path(base::join_path(state_directory, "runtime-update"), "installed.json");
  // Only a strictly newer record fails. A record equal to the seed passes.
  if (read_number(record) > seed_version()) {
    return base::Error("已安装的运行组件比此安装包更新，请使用最新完整安装包");
  }
  return base::ok_status();
}

}  // namespace release::runtime_update
