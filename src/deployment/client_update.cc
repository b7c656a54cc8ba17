// Deployment status and pending deployment work.
#include "deployment/client_update.h"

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

}  // namespace

base::json::Value status(const host::Config& config) {
  base::json::Object object;
  const std::string path =
      base::join_path(release::runtime_update::directory(config), "deployment-status.json");
  if (auto file = base::json::read_object_file(path)) {
    object = std::move(*file);
  } else {
    object["phase"] = "pending";
  }
  const char* coordinator = std::getenv("TAVREL_UPDATE_COORDINATOR_VERSION");
  object["coordinatorVersion"] = (coordinator != nullptr && std::strcmp(coordinator, "1") == 0) ? 1 : 0;
  object["runtimeVersion"] = release::runtime_update::seed_version();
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
