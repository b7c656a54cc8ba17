// The helper's side of a runtime activation.
#include "runtime/activation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "deployment/client_update.h"
#include "host/shutdown.h"
#include "host/storage.h"
#include "runtime/manifest.h"
#include "runtime/runtime_process.h"
#include "runtime/staging.h"

namespace runtime::runtime_update {
namespace {

bool supervised() { return host::environment_present(runtime_process::kSupervisedVariable); }

bool is_regular_file(const std::string& path) {
  base::Result<struct stat> info = base::lstat_path(path);
  return info.ok() && S_ISREG(info->st_mode);
}

base::Status write_text(const std::string& path, const std::string& text) {
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::last_system_error();
  return base::write_all(fd.get(), text);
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
  // A staged deployment runtime is activated through a start only under
  // the deployment's own conditions; a plain release needs none.
  if (is_regular_file(base::join_path(pending, "deployment.json"))) return base::ok_status();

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
  RETURN_IF_ERROR(write_text(base::join_path(directory(config), "activate"), "1"));
  host::SHUTDOWN_REQUESTED.store(true);
  return base::Error(kActivating);
}

bool automatic_activation_ready(const host::Config& config) {
  const std::string staged = base::join_path(base::join_path(directory(config), "pending"),
                                             "deployment.json");
  // Signed deployments are not read by this build: nothing is staged for
  // automatic activation.
  if (!is_regular_file(staged)) return false;
  return false;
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
    (void)write_text(marker, std::to_string(::getpid()));
  } else {
    (void)::unlink(marker.c_str());
  }
}

}  // namespace runtime::runtime_update
