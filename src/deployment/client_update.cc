// Deployment status and pending deployment work.
#include "deployment/client_update.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/files.h"
#include "deployment/deployment.h"
#include "runtime/manifest.h"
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

// "applied-deployment.json" in the state directory, verified with the
// configured signing key and decoded as a deployment record (the field rules
// are not applied here: it was checked in full when it was applied).
base::Result<Deployment> applied_deployment(const host::Config& config) {
  ASSIGN_OR_RETURN(std::string text,
                   base::read_file(base::join_path(config.state_directory, "applied-deployment.json")));
  ASSIGN_OR_RETURN(base::json::Value envelope, base::json::parse(text));
  ASSIGN_OR_RETURN(trust::EnvelopeVerifier verifier,
                   trust::EnvelopeVerifier::from_pem(config.signing_public_key_file));
  ASSIGN_OR_RETURN(base::json::Value payload,
                   verifier.verify_value(envelope, "proxy-client-deployment"));
  return decode(std::move(payload));
}

}  // namespace

base::json::Value status(const host::Config& config) {
  base::json::Object object;
  const std::string path =
      base::join_path(runtime::runtime_update::directory(config), "deployment-status.json");
  if (auto file = base::json::read_object_file(path)) {
    object = std::move(*file);
  } else {
    object["phase"] = "pending";
  }
  const char* coordinator = std::getenv("TAVREL_UPDATE_COORDINATOR_VERSION");
  object["coordinatorVersion"] = (coordinator != nullptr && std::strcmp(coordinator, "1") == 0) ? 1 : 0;
  object["runtimeVersion"] = runtime::runtime_update::seed_version();
  if (base::Result<Deployment> applied = applied_deployment(config); applied.ok()) {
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

base::Status apply_ready(engine::Engine&, bool) { return base::ok_status(); }

}  // namespace deployment::client_update
