// Deployment status and pending deployment work.
#include "deployment/client_update.h"

#include <sys/stat.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/files.h"
#include "deployment/deployment.h"
#include "release/manifest.h"
#include "trust/envelope.h"

namespace deployment::client_update {
namespace {

// A member that is missing or JSON null is absent: the applied deployment
// writes its absent session fields as null.
const base::json::Value* present(const base::json::Object& object, std::string_view key) {
  const base::json::Value* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return nullptr;
  return value;
}

// The member equals the live value, where absent (missing or null) equals
// absent and a present member must be the same text.
bool matches_live(const base::json::Object& object, std::string_view key,
                  const std::optional<std::string>& live) {
  const base::json::Value* value = present(object, key);
  if (value == nullptr || !live) return value == nullptr && !live;
  const base::json::String* text = value->if_string();
  return text != nullptr && std::string_view(*text) == *live;
}

bool phase_is(const base::json::Object& object, std::string_view phase) {
  const base::json::Value* value = object.if_contains("phase");
  const base::json::String* text = value != nullptr ? value->if_string() : nullptr;
  return text != nullptr && std::string_view(*text) == phase;
}

// What the status object reports of the applied deployment.
struct AppliedSession {
  std::string deployment_id;
  std::optional<std::string> configuration_sha256;
  std::optional<std::string> policy_sha256;
  std::optional<std::string> node_id;
};

// The last applied deployment that verified, by the exact bytes of its
// document and of the key file. Every status answer asks for it, and the
// signature check and decoding cost several bare socket round trips; the
// same bytes always give the same answer (no clock is involved), so an
// unchanged pair skips them.
struct AppliedCache {
  std::mutex mutex;
  std::string document;
  std::string key;
  std::optional<AppliedSession> session;
};

AppliedCache& applied_cache() {
  static AppliedCache cache;
  return cache;
}

// "applied-deployment.json" in the state directory, verified with the
// configured signing key and decoded as a deployment record (the field rules
// are not applied here: it was checked in full when it was applied).
base::Result<AppliedSession> applied_session(const host::Config& config) {
  ASSIGN_OR_RETURN(std::string text,
                   base::read_file(base::join_path(config.state_directory, "applied-deployment.json")));
  ASSIGN_OR_RETURN(std::string key, base::read_file(config.signing_public_key_file));
  AppliedCache& cache = applied_cache();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.session && cache.document == text && cache.key == key) return *cache.session;
  }
  ASSIGN_OR_RETURN(base::json::Value envelope, base::json::parse(text));
  ASSIGN_OR_RETURN(trust::EnvelopeVerifier verifier,
                   trust::EnvelopeVerifier::from_pem(config.signing_public_key_file));
  ASSIGN_OR_RETURN(base::json::Value payload,
                   verifier.verify_value(envelope, "proxy-client-deployment"));
  ASSIGN_OR_RETURN(Deployment deployment, decode(std::move(payload)));
  AppliedSession session{std::move(deployment.deployment_id),
                         std::move(deployment.configuration_sha256),
                         std::move(deployment.policy_sha256), std::move(deployment.node_id)};
  // The verifier read the key file again; the answer is kept only for the
  // key bytes it was checked against.
  base::Result<std::string> key_now = base::read_file(config.signing_public_key_file);
  if (!key_now.ok() || *key_now != key) return session;
  std::lock_guard<std::mutex> lock(cache.mutex);
  cache.document = std::move(text);
  cache.key = std::move(key);
  cache.session = session;
  return session;
}

// What stat(2) says of one file the status object is built from: enough to
// tell that it was replaced or written since (a missing file is a state of
// its own).
struct FileStamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  bool operator==(const FileStamp& other) const {
    auto same = [](const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; };
    return present == other.present && device == other.device && inode == other.inode &&
           size == other.size && same(modified, other.modified) && same(changed, other.changed);
  }
};

// The file's stamp; nullopt when stat fails otherwise than for a missing
// file (nothing is kept then).
std::optional<FileStamp> stamp_of(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileStamp{};
    return std::nullopt;
  }
  return FileStamp{true, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

// The kernel stamps a change with a clock that advances in ticks of a few
// milliseconds, so a file written twice within one tick, with the same size
// and (once the first copy was freed) the same inode, looks unchanged. A
// stamp is trusted only when its last change lies this far before the
// moment the files were read; later changes then always carry a later time.
constexpr std::int64_t kSettledNanoseconds = 100'000'000;

bool settled(const FileStamp& stamp, const timespec& read_at) {
  if (!stamp.present) return true;
  const std::int64_t changed = std::int64_t{stamp.changed.tv_sec} * 1'000'000'000 + stamp.changed.tv_nsec;
  const std::int64_t now = std::int64_t{read_at.tv_sec} * 1'000'000'000 + read_at.tv_nsec;
  return changed < now - kSettledNanoseconds;
}

// The status object without the two members taken from this process
// (coordinator and runtime version), kept while the stamps of the files it
// was built from stay the same: every status answer asks for it, and
// building it reads and parses three files, the applied deployment among
// them.
struct StatusCache {
  std::mutex mutex;
  std::array<std::string, 3> paths;
  std::array<FileStamp, 3> stamps;
  std::optional<base::json::Object> object;
};

StatusCache& status_cache() {
  static StatusCache cache;
  return cache;
}

base::json::Object build_status(const host::Config& config, const std::string& status_path) {
  base::json::Object object;
  if (auto file = base::json::read_object_file(status_path)) {
    object = std::move(*file);
  } else {
    object["phase"] = "pending";
  }
  if (base::Result<AppliedSession> applied = applied_session(config); applied.ok()) {
    auto text_or_null = [](const std::optional<std::string>& text) {
      return text ? base::json::Value(*text) : base::json::Value(nullptr);
    };
    object["appliedDeploymentId"] = applied->deployment_id;
    object["configurationSha256"] = text_or_null(applied->configuration_sha256);
    object["policySha256"] = text_or_null(applied->policy_sha256);
    object["nodeId"] = text_or_null(applied->node_id);
  }
  return object;
}

// The object from the cache while its files are unchanged, else built anew
// (and kept when its files have settled).
base::json::Object file_status(const host::Config& config) {
  const std::array<std::string, 3> paths = {
      base::join_path(release::runtime_update::directory(config), "deployment-status.json"),
      base::join_path(config.state_directory, "applied-deployment.json"),
      config.signing_public_key_file};
  timespec read_at{};
  ::clock_gettime(CLOCK_REALTIME, &read_at);
  std::array<FileStamp, 3> stamps;
  bool stamped = true;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    std::optional<FileStamp> stamp = stamp_of(paths[i]);
    stamped = stamped && stamp.has_value();
    if (stamp) stamps[i] = *stamp;
  }
  StatusCache& cache = status_cache();
  if (stamped) {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.object && cache.paths == paths && cache.stamps == stamps) return *cache.object;
  }
  base::json::Object object = build_status(config, paths[0]);
  // Kept only when the files read are the ones stamped before reading: a
  // change in between shows in a second look.
  bool keep = stamped;
  for (std::size_t i = 0; keep && i < paths.size(); ++i) {
    std::optional<FileStamp> after = stamp_of(paths[i]);
    keep = after && *after == stamps[i] && settled(stamps[i], read_at);
  }
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (keep) {
    cache.paths = paths;
    cache.stamps = stamps;
    cache.object = object;
  } else {
    cache.object.reset();
  }
  return object;
}

}  // namespace

base::json::Value status(const host::Config& config) {
  base::json::Object object = file_status(config);
  const char* coordinator = std::getenv("TAVREL_UPDATE_COORDINATOR_VERSION");
  object["coordinatorVersion"] = (coordinator != nullptr && std::strcmp(coordinator, "1") == 0) ? 1 : 0;
  object["runtimeVersion"] = release::runtime_update::seed_version();
  return object;
}

void project_connection_state(base::json::Value& runtime_status, bool active, bool recovering,
                              const std::optional<std::string>& node_id,
                              const std::optional<std::string>& policy_digest) {
  base::json::Object* outer = runtime_status.if_object();
  if (outer == nullptr) return;
  base::json::Value* member = outer->if_contains("deployment");
  base::json::Object* deployment = member != nullptr ? member->if_object() : nullptr;
  if (deployment == nullptr) return;
  // Only the deployment that is applied is projected; a missing or null id
  // on either side names no deployment, so nothing matches it.
  const base::json::Value* applied = present(*deployment, "appliedDeploymentId");
  const base::json::Value* wanted = present(*deployment, "deploymentId");
  if (applied == nullptr || wanted == nullptr || !base::json::equal(*applied, *wanted)) return;
  if (phase_is(*deployment, "current")) {
    if (!active) (*deployment)["phase"] = "ready";
  } else if (phase_is(*deployment, "ready")) {
    if (active && !recovering && matches_live(*deployment, "nodeId", node_id) &&
        matches_live(*deployment, "policySha256", policy_digest)) {
      (*deployment)["phase"] = "current";
    }
  }
}

}  // namespace deployment::client_update
