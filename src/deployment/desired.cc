// The wanted deployment and its progress record.
#include "deployment/desired.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/files.h"
#include "deployment/client_update.h"
#include "host/storage.h"
#include "release/manifest.h"

namespace deployment::client_update {

base::Result<std::optional<WantedDeployment>> desired(const host::Config& config) {
  const std::string path = base::join_path(release::runtime_update::directory(config), "deployment.json");
  struct stat metadata;
  // Only ENOENT means there is no wanted deployment. A stat failure for any other reason falls
  // through to read_file, so the caller gets that read's outcome rather than nullopt.
  if (::stat(path.c_str(), &metadata) != 0 && errno == ENOENT) return std::optional<WantedDeployment>();
  ASSIGN_OR_RETURN(std::string text, base::read_file(path));
  ASSIGN_OR_RETURN(base::json::Value document, base::json::parse(text));
  ASSIGN_OR_RETURN(Deployment deployment, verify(config, document));
  // The parsed document is moved into the result after verify has read it, so the signed text as
  // received travels with the verified record without being parsed again.
  return std::optional<WantedDeployment>(WantedDeployment{std::move(deployment), std::move(document)});
}

base::Status record(const host::Config& config, const Deployment& deployment, std::string_view phase,
                    std::optional<std::string_view> reason) {
  base::json::Object status;
  status["activation"] = deployment.activation;
  status["deploymentId"] = deployment.deployment_id;
  // A missing reason is written as JSON null, so the `error` key is present in every record.
  status["error"] = reason ? base::json::Value(base::json::String(*reason)) : base::json::Value(nullptr);
  status["expiresAt"] = deployment.expires_at;
  status["phase"] = base::json::String(phase);
  status["revision"] = deployment.revision;
  status["targetRuntimeVersion"] = deployment.runtime_version;
  // `updatedAt` is the wall-clock time of this write, not a value taken from the deployment.
  status["updatedAt"] = host::unix_time();
  return host::persist_private_json(
      base::join_path(release::runtime_update::directory(config), "deployment-status.json"), status);
}

bool completed(const host::Config& config, const Deployment& deployment, std::uint64_t now) {
  // Reads the progress record from status(config). A record that lacks `appliedDeploymentId`,
  // `phase` or `expiresAt`, or holds one of them with another JSON kind, counts as not completed.
  const base::json::Value current = status(config);
  const base::json::Object& object = current.as_object();
  const base::json::Value* applied = object.if_contains("appliedDeploymentId");
  const base::json::Value* phase = object.if_contains("phase");
  const base::json::Value* expires_at = object.if_contains("expiresAt");
  if (applied == nullptr || !applied->is_string() || applied->get_string() != deployment.deployment_id) {
    return false;
  }
  if (phase == nullptr || !phase->is_string() ||
      (phase->get_string() != "current" && phase->get_string() != "ready")) {
    return false;
  }
  // Past now + 300, where an integer below zero never is.
  const std::uint64_t horizon = now > UINT64_MAX - 300 ? UINT64_MAX : now + 300;
  // For example, now = 1000 gives a horizon of 1300: an `expiresAt` of 1301 passes, while 1300, a
  // negative int64 or a non-integer value all return false.
  if (expires_at == nullptr) return false;
  if (expires_at->is_uint64()) return expires_at->get_uint64() > horizon;
  if (expires_at->is_int64()) {
    return expires_at->get_int64() >= 0 && static_cast<std::uint64_t>(expires_at->get_int64()) > horizon;
  }
  return false;
}

bool completed(const host::Config& config, const Deployment& deployment) {
  return completed(config, deployment, host::unix_time());
}

}  // namespace deployment::client_update
