// The Engine: the one record that owns the proxy core while the daemon runs,
// and what is known about the configuration that core runs. Every operation
// runs with the Engine mutex held by its caller.
//
// This is the first stage of the Engine: it holds the daemon's shared objects
// and answers status and stop while no core process exists. Starting,
// replacing and watching a core are added on top of these fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "daemon/config.h"
#include "daemon/event_log.h"
#include "trust/envelope.h"

namespace engine {

// The result of every engine action. Both optional fields are empty when
// `active` is false.
struct EngineStatus {
  bool active = false;
  std::optional<std::string> node_id;
  std::optional<std::uint64_t> grant_expires_at;  // Unix seconds

  bool operator==(const EngineStatus&) const = default;
};

// The tag of the managed proxy outbound of the running configuration; shared
// with the metrics sampler. Locked inside the Engine mutex, or alone.
using TagHolder = std::shared_ptr<base::Mutex<std::optional<std::string>>>;

class Engine {
 public:
  // A fresh Engine: no core process, every optional field empty, the
  // recovering and authentication-rejected flags false, instance number 0.
  Engine(helperd::Config config, trust::EnvelopeVerifier verifier,
         helperd::RotatingLogger logger, std::string controller_secret, TagHolder tag_holder,
         bool desired_enabled);
  Engine(Engine&&) = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Whether a core process runs. With no core: active false.
  base::Result<EngineStatus> status();
  // Stops the core (if any) without touching the desired-enabled marker, so
  // the next daemon start restores the proxy; returns the resulting status.
  base::Result<EngineStatus> stop_process();

  // `policySha256` of the running bootstrap, if any.
  const std::optional<std::string>& policy_digest() const { return policy_digest_; }
  // The recovering flag or the current core's authentication-rejected flag.
  bool recovering() const;

  const helperd::Config& config() const { return config_; }
  const trust::EnvelopeVerifier& verifier() const { return verifier_; }
  const helperd::RotatingLogger& logger() const { return logger_; }
  const std::string& controller_secret() const { return controller_secret_; }
  const TagHolder& tag_holder() const { return tag_holder_; }
  bool desired_enabled() const { return desired_enabled_; }
  std::uint64_t core_instance() const { return core_instance_; }

 private:
  // Clears what is known about the running configuration (no core runs).
  void clear_running_configuration();

  helperd::Config config_;
  trust::EnvelopeVerifier verifier_;
  helperd::RotatingLogger logger_;
  std::string controller_secret_;  // 64 lowercase hex characters
  bool desired_enabled_;
  bool recovering_ = false;
  // Replaced by a fresh flag at every core start; the output forwarders of a
  // core keep the flag they were given.
  std::shared_ptr<std::atomic<bool>> authentication_rejected_ =
      std::make_shared<std::atomic<bool>>(false);
  TagHolder tag_holder_;
  std::uint64_t core_instance_ = 0;  // grows by 1 at every core start
  std::optional<std::string> node_id_;
  std::optional<std::uint64_t> grant_expires_at_;
  std::optional<std::string> policy_digest_;
  std::optional<std::string> fingerprint_;
};

// The Engine behind its one mutex, shared by the accept loop, the connection
// threads, the engine monitor and shutdown.
using SharedEngine = std::shared_ptr<base::Mutex<Engine>>;

}  // namespace engine
