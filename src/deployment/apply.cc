// The helper's part of a deployment's life: staging it as the wanted one,
// applying it when its runtime is installed, and confirming it after the
// supervisor activated its runtime. Each step runs under the Engine lock.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/files.h"
#include "deployment/client_update.h"
#include "deployment/desired.h"
#include "host/storage.h"
#include "release/manifest.h"
#include "trust/envelope.h"

namespace deployment::client_update {
namespace {

constexpr char kComponent[] = "client-update";

std::string update_file(const host::Config& config, std::string_view name) {
  return base::join_path(release::runtime_update::directory(config), name);
}

std::string state_file(const host::Config& config, std::string_view name) {
  return base::join_path(config.state_directory, name);
}

bool exists(const std::string& path) { return base::lstat_path(path).ok(); }

// Deletes `path`; a file that is already gone is not an error.
base::Status remove_if_present(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::last_system_error();
  return {};
}

// Asks the stage worker for an immediate run.
base::Status request_check(const host::Config& config) {
  return base::write_private_text(update_file(config, "check"), "1");
}

struct SignedFile {
  base::json::Value document;
  Deployment deployment;
};

base::Result<SignedFile> read_verified(const host::Config& config, const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, base::read_file(path));
  ASSIGN_OR_RETURN(base::json::Value document, base::json::parse(text));
  ASSIGN_OR_RETURN(Deployment deployment, verify(config, document));
  return SignedFile{std::move(document), std::move(deployment)};
}

// The core runs the deployment's session: its live policy digest and node id
// are the deployment's, an absent value matching only an absent one.
bool runs_session(const engine::Engine& engine, const engine::EngineStatus& status,
                  const Deployment& deployment) {
  return status.active && engine.policy_digest() == deployment.policy_sha256 &&
         status.node_id == deployment.node_id;
}

}  // namespace

base::Result<engine::EngineStatus> stage(engine::Engine& engine,
                                         const base::json::Value& signed_deployment) {
  const char* coordinator = std::getenv(kCoordinatorVariable);
  if (coordinator == nullptr || std::strcmp(coordinator, "1") != 0) {
    return base::Error("client update coordinator requires a full client upgrade");
  }
  const host::Config& config = engine.config();
  ASSIGN_OR_RETURN(Deployment deployment, verify(config, signed_deployment));
  // Only what the signature covers is kept: the wanted document is copied on
  // to staging, the candidate check and the applied record, and members
  // nobody signed would ride along into each of them.
  ASSIGN_OR_RETURN(const base::json::Value stored,
                   trust::cacheable_envelope(signed_deployment,
                                             "signed deployment is too large to store"));
  RETURN_IF_ERROR(host::private_dir(release::runtime_update::directory(config)));

  // A wanted deployment that does not read or verify any more is replaced.
  base::Result<std::optional<WantedDeployment>> wanted = desired(config);
  if (wanted.ok() && wanted->has_value() && base::json::equal((*wanted)->document, stored)) {
    return engine.status();
  }

  RETURN_IF_ERROR(host::persist_private_json(update_file(config, "deployment.json"), stored));
  RETURN_IF_ERROR(record(config, deployment, "pending"));
  RETURN_IF_ERROR(request_check(config));
  if (!deployment.can_proxy) {
    RETURN_IF_ERROR(engine.stop());
    RETURN_IF_ERROR(remove_if_present(state_file(config, "signed-bootstrap.json")));
    RETURN_IF_ERROR(remove_if_present(state_file(config, "pending-bootstrap.json")));
  }
  engine.event(kComponent, "deployment staged id=" + deployment.deployment_id +
                               " runtime=" + std::to_string(deployment.runtime_version));
  return engine.status();
}

base::Status apply_ready(engine::Engine& engine, bool defer_start) {
  const host::Config& config = engine.config();
  if (exists(update_file(config, "transaction.json"))) return {};
  const std::string marker = update_file(config, "configuration-ready.json");
  if (!exists(marker)) return {};
  ASSIGN_OR_RETURN(SignedFile ready, read_verified(config, marker));

  ASSIGN_OR_RETURN(std::optional<WantedDeployment> wanted, desired(config));
  if (!wanted) return {};
  if (!base::json::equal(wanted->document, ready.document)) return remove_if_present(marker);
  if (release::runtime_update::current(config) < ready.deployment.runtime_version) return {};
  return apply_verified(engine, marker, ready.document, ready.deployment, defer_start);
}

base::Status apply_verified(engine::Engine& engine, const std::string& marker_path,
                            const base::json::Value& document, const Deployment& deployment,
                            bool defer_start) {
  const host::Config& config = engine.config();
  ASSIGN_OR_RETURN(engine::EngineStatus before, engine.status());
  const bool active = before.active;
  const bool wanted = engine.desired_enabled();

  if (deployment.can_proxy && !deployment.bootstrap) {
    // The proxy would lose its session: wait (the marker stays) until the
    // user no longer runs or wants it.
    if (active || wanted) {
      return record(config, deployment, "deferred", "compatible-target-session-unavailable");
    }
  } else if (active && deployment.activation == "next-start") {
    return {};
  }

  RETURN_IF_ERROR(record(config, deployment, "applying"));
  if (deployment.bootstrap) {
    if (!active && (defer_start || !wanted)) {
      RETURN_IF_ERROR(engine.stage(*deployment.bootstrap));
    } else {
      // The preflight already had the candidate core check this session.
      base::Result<engine::EngineStatus> started =
          engine.start_with_validation(*deployment.bootstrap, "deployment-update", false);
      if (!started.ok()) {
        RETURN_IF_ERROR(record(config, deployment, "rolledBack", "configuration-activation-failed"));
        (void)::unlink(marker_path.c_str());
        return std::move(started).error();
      }
    }
  }
  RETURN_IF_ERROR(host::persist_private_json(state_file(config, "applied-deployment.json"), document));
  ASSIGN_OR_RETURN(engine::EngineStatus after, engine.status());
  RETURN_IF_ERROR(record(config, deployment, after.active ? "current" : "ready"));
  if (::unlink(marker_path.c_str()) != 0) return base::last_system_error();
  return {};
}

base::Status runtime_started(engine::Engine& engine) {
  const host::Config& config = engine.config();
  const std::string activating = state_file(config, "activating-deployment.json");
  if (!exists(activating)) return {};
  ASSIGN_OR_RETURN(SignedFile started, read_verified(config, activating));
  ASSIGN_OR_RETURN(engine::EngineStatus status, engine.status());
  if (engine.desired_enabled() && !runs_session(engine, status, started.deployment)) return {};

  RETURN_IF_ERROR(
      host::persist_private_json(state_file(config, "applied-deployment.json"), started.document));
  const char* phase = exists(update_file(config, "transaction.json")) ? "validating"
                      : status.active                                 ? "current"
                                                                      : "ready";
  RETURN_IF_ERROR(record(config, started.deployment, phase));
  if (::unlink(activating.c_str()) != 0) return base::last_system_error();
  return {};
}

bool trial_ready(engine::Engine& engine) {
  const host::Config& config = engine.config();
  const std::string activating = state_file(config, "activating-deployment.json");
  if (!exists(activating)) return true;
  if (!engine.desired_enabled()) return true;
  base::Result<SignedFile> started = read_verified(config, activating);
  if (!started.ok()) return false;
  base::Result<engine::EngineStatus> status = engine.status();
  return status.ok() && runs_session(engine, *status, started->deployment);
}

}  // namespace deployment::client_update
