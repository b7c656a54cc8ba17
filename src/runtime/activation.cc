// The helper's side of a runtime activation.
#include "runtime/activation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "deployment/client_update.h"
#include "deployment/desired.h"
#include "host/shutdown.h"
#include "host/storage.h"
#include "release/manifest.h"
#include "release/runtime_process.h"
#include "runtime/staging.h"

namespace runtime::runtime_update {

// The release modules share this namespace's name one layer down.
using release::runtime_update::current;
using release::runtime_update::directory;
using release::runtime_update::Manifest;
using release::runtime_update::policy_digest;
using release::runtime_update::public_key;
using release::runtime_update::verify;
namespace {

bool supervised() { return host::environment_present(release::runtime_process::kSupervisedVariable); }

bool is_regular_file(const std::string& path) {
  base::Result<struct stat> info = base::lstat_path(path);
  return info.ok() && S_ISREG(info->st_mode);
}

base::Result<base::json::Value> read_json(const std::string& path) {
  ASSIGN_OR_RETURN(const std::string text, base::read_file(path));
  return base::json::parse(text);
}

constexpr char kNoDiskSpace[] = "insufficient-runtime-disk-space";

// Whether the deployment status's `error` is `reason`.
bool deployment_error_is(const host::Config& config, std::string_view reason) {
  const base::json::Value status = deployment::client_update::status(config);
  const base::json::Object* object = status.if_object();
  const base::json::Value* error = object != nullptr ? object->if_contains("error") : nullptr;
  return error != nullptr && error->is_string() && error->as_string() == reason;
}

// A start may activate a staged deployment's runtime when the staged
// deployment verifies, is the wanted one, may proxy and carries a session.
bool start_may_activate(const host::Config& config, const std::string& staged) {
  namespace client = deployment::client_update;
  base::Result<base::json::Value> document = read_json(staged);
  if (!document.ok()) return false;
  base::Result<client::Deployment> proposed = client::verify(config, *document);
  if (!proposed.ok()) return false;
  base::Result<std::optional<client::WantedDeployment>> wanted = client::desired(config);
  if (!wanted.ok() || !wanted->has_value()) return false;
  return base::json::equal((*wanted)->document, *document) && proposed->can_proxy &&
         proposed->bootstrap.has_value();
}

}  // namespace

base::Status before_start(engine::Engine& engine, const base::json::Value* bootstrap) {
  if (host::SHUTDOWN_REQUESTED.load()) return base::Error(kActivating);
  if (!supervised()) return base::ok_status();
  ASSIGN_OR_RETURN(engine::EngineStatus status, engine.status());
  if (status.active) return base::ok_status();

  const host::Config& config = engine.config();
  const std::string pending = base::join_path(directory(config), "pending");
  const std::string recorded_policy = base::join_path(pending, "policy.sha256");
  if (!is_regular_file(recorded_policy)) return base::ok_status();
  // A staged deployment runtime is activated through a start only when it
  // is still the wanted deployment and brings the session to start with. A
  // staged deployment that no longer verifies (it expired) never holds a
  // start back: the start goes ahead on the installed runtime.
  const std::string staged = base::join_path(pending, "deployment.json");
  if (is_regular_file(staged) && !start_may_activate(config, staged)) return base::ok_status();

  // The request's bootstrap is kept first, so the restarted helper starts
  // with it; if it changes the policy, the staged release no longer matches
  // and the start goes ahead on the installed runtime.
  if (bootstrap != nullptr) RETURN_IF_ERROR(engine.stage(*bootstrap));
  ASSIGN_OR_RETURN(std::string staged_for, base::read_file(recorded_policy));
  ASSIGN_OR_RETURN(std::string policy, policy_digest(config.state_directory));
  if (staged_for != policy) return base::ok_status();

  ASSIGN_OR_RETURN(std::string envelope, base::read_file(base::join_path(pending, "release.json")));
  ASSIGN_OR_RETURN(base::Ed25519PublicKey key, public_key());
  ASSIGN_OR_RETURN(Manifest release, verify(envelope, key, current(config), host::unix_time()));
  if (!ensure_capacity(config, release.files, false).ok()) return base::ok_status();

  RETURN_IF_ERROR(engine.set_desired_enabled(true));
  engine.clear_desired_enabled_flag();
  RETURN_IF_ERROR(engine.shutdown_core());
  RETURN_IF_ERROR(base::write_private_text(base::join_path(directory(config), "activate"), "1"));
  host::SHUTDOWN_REQUESTED.store(true);
  return base::Error(kActivating);
}

bool automatic_activation_ready(const host::Config& config, const host::RotatingLogger& logger) {
  namespace client = deployment::client_update;
  // 1.-3. A staged deployment, a wanted one, and whether the proxy is wanted.
  const std::string staged = base::join_path(base::join_path(directory(config), "pending"),
                                             "deployment.json");
  if (!is_regular_file(staged)) return false;
  // The activation takes a staged runtime only while it was checked against
  // the cached policy that is there now. Asking for one it would decline
  // stops the helper for nothing, again at every check, until staging runs.
  base::Result<std::string> staged_policy =
      base::read_file(base::join_path(base::join_path(directory(config), "pending"), "policy.sha256"));
  base::Result<std::string> policy = policy_digest(config.state_directory);
  if (!staged_policy.ok() || !policy.ok() || *staged_policy != *policy) return false;
  base::Result<base::json::Value> staged_document = read_json(staged);
  if (!staged_document.ok()) return false;
  base::Result<base::Ed25519PublicKey> key = public_key();
  if (!key.ok()) return false;
  base::Result<client::Deployment> proposed =
      client::verify_with_release_key(config, *staged_document, *key);
  if (!proposed.ok()) return false;
  base::Result<std::optional<client::WantedDeployment>> wanted = client::desired(config);
  if (!wanted.ok() || !wanted->has_value()) return false;
  base::Result<bool> enabled = host::desired_enabled_from_disk(config.state_directory);
  if (!enabled.ok()) return false;

  // 4.-5. Its release still verifies, and there is room to activate it with
  // a complete rollback snapshot. A lack of room is recorded once, not at
  // every check.
  base::Result<Manifest> release = verify(base::json::write(proposed->runtime_manifest), *key,
                                          current(config), host::unix_time());
  if (!release.ok()) return false;
  if (!ensure_capacity(config, release->files, false).ok()) {
    if (!deployment_error_is(config, kNoDiskSpace) &&
        client::record(config, (*wanted)->deployment, "deferred", kNoDiskSpace).ok()) {
      logger.event("runtime-update", "activation deferred: insufficient disk space; keeping current connection");
    }
    return false;
  }

  // 6.-8. Still the wanted deployment; never an enabled proxy left without
  // a session; "next-start" waits while the proxy is wanted.
  if (!base::json::equal((*wanted)->document, *staged_document)) return false;
  if (proposed->can_proxy && *enabled && !proposed->bootstrap) return false;
  if (proposed->activation == "next-start" && *enabled) return false;
  return true;
}

void ready(engine::Engine& engine) {
  if (!supervised()) return;
  const std::string marker = base::join_path(directory(engine.config()), "healthy");
  bool healthy = !engine.desired_enabled();
  if (!healthy) {
    base::Result<engine::EngineStatus> status = engine.status();
    healthy = status.ok() && status->active;
  }
  healthy = healthy && deployment::client_update::trial_ready(engine);
  if (healthy) {
    (void)base::write_private_text(marker, std::to_string(::getpid()));
  } else {
    (void)::unlink(marker.c_str());
  }
}

}  // namespace runtime::runtime_update
