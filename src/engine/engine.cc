// The Engine's fields and its status and stop operations.
#include "engine/engine.h"

#include <utility>

namespace engine {

Engine::Engine(helperd::Config config, trust::EnvelopeVerifier verifier,
               helperd::RotatingLogger logger, std::string controller_secret,
               TagHolder tag_holder, bool desired_enabled)
    : config_(std::move(config)),
      verifier_(std::move(verifier)),
      logger_(std::move(logger)),
      controller_secret_(std::move(controller_secret)),
      desired_enabled_(desired_enabled),
      tag_holder_(std::move(tag_holder)) {}

base::Result<EngineStatus> Engine::status() {
  // No core process can exist yet, so there is never an exit to observe.
  return EngineStatus{};
}

base::Result<EngineStatus> Engine::stop_process() {
  recovering_ = false;
  authentication_rejected_->store(false);
  clear_running_configuration();
  return EngineStatus{};
}

bool Engine::recovering() const { return recovering_ || authentication_rejected_->load(); }

void Engine::clear_running_configuration() {
  node_id_.reset();
  grant_expires_at_.reset();
  policy_digest_.reset();
  fingerprint_.reset();
  auto tag = tag_holder_->lock();
  if (!tag.poisoned()) tag->reset();
}

}  // namespace engine
