// The Engine's core process: status with exit detection, starting a core
// with its output forwarders, the readiness wait, stopping, and the start-up
// phase log.
#include "engine/engine.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "base/text.h"
#include "base/thread.h"
#include "engine/metrics.h"
#include "host/socket_address.h"

namespace engine {
namespace {

constexpr std::size_t kForwardBufferBytes = 8192;
// The readiness wait asks at once, then after waits that start short and
// grow by half up to the full interval: the controller is local, so early
// questions cost little, and a core that is slow to come up is not asked
// more often than every 250 ms.
constexpr auto kReadinessFirstWait = std::chrono::milliseconds(2);
constexpr auto kReadinessPoll = std::chrono::milliseconds(250);
constexpr std::string_view kAuthenticationFailed = "authentication failed, status code:";

// Writes one line; false when it is not UTF-8 (already reported).
bool forward_line(std::string& line, const host::RotatingLogger& logger,
                  std::string_view component, const SharedFlag& flag) {
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  if (!base::valid_utf8(line)) {
    logger.event(component, "log stream failed: stream did not contain valid UTF-8");
    return false;
  }
  if (line.find(kAuthenticationFailed) != std::string::npos) flag->store(true);
  logger.event(component, line);
  return true;
}

std::uint64_t elapsed_ms(Engine::Clock::time_point start) {
  auto elapsed = Engine::Clock::now() - start;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Deletes `path` when it is a regular file (following links).
base::Status delete_regular_file(const std::string& path) {
  auto info = base::stat_path(path);
  if (!info.ok() || !S_ISREG(info->st_mode)) return {};
  if (::unlink(path.c_str()) != 0) return base::last_system_error();
  return {};
}

}  // namespace

void forward_stream(int fd, const host::RotatingLogger& logger, std::string_view component,
                    const SharedFlag& flag) {
  char buffer[kForwardBufferBytes];
  std::string line;
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      logger.event(component, "log stream failed: " + base::last_system_error().message());
      return;
    }
    if (got == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    while (!chunk.empty()) {
      std::size_t newline = chunk.find('\n');
      if (newline == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, newline + 1));
      chunk.remove_prefix(newline + 1);
      if (!forward_line(line, logger, component, flag)) return;
      line.clear();
    }
  }
  if (!line.empty()) (void)forward_line(line, logger, component, flag);
}

void forward_process_output(base::UniqueFd stream, host::RotatingLogger logger,
                            std::string component, SharedFlag flag) {
  auto owned = std::make_shared<base::UniqueFd>(std::move(stream));
  base::spawn_detached("output forwarder", [owned, logger = std::move(logger),
                                            component = std::move(component),
                                            flag = std::move(flag)]() {
    forward_stream(owned->get(), logger, component, flag);
    owned->reset();
  });
}

Engine::Engine(host::Config config, trust::EnvelopeVerifier verifier,
               host::RotatingLogger logger, std::string controller_secret,
               TagHolder tag_holder, bool desired_enabled, SharedCoreListener core_listener)
    : config_(std::move(config)),
      verifier_(std::move(verifier)),
      logger_(std::move(logger)),
      controller_secret_(std::move(controller_secret)),
      desired_enabled_(desired_enabled),
      tag_holder_(std::move(tag_holder)),
      core_listener_(core_listener ? std::move(core_listener)
                                   : std::make_shared<CoreListener>(logger_)) {}

Engine::~Engine() {
  release_dns_lease();
  (void)shutdown_core();
}

std::string Engine::live_configuration_path() const {
  return base::join_path(config_.runtime_directory, "sing-box.json");
}

std::optional<pid_t> Engine::core_pid() const {
  if (!core_) return std::nullopt;
  return core_->pid();
}

base::Result<EngineStatus> Engine::status() {
  bool exited = false;
  if (core_) {
    ASSIGN_OR_RETURN(std::optional<int> ended, core_->try_wait());
    if (!ended) return EngineStatus{true, node_id_, grant_expires_at_};
    core_listener_->core_ended();
    std::string node = node_id_ ? "Some(\"" + *node_id_ + "\")" : "None";
    logger_.event("engine",
                  "sing-box exited status=" + base::describe_wait_status(*ended) + " node=" + node);
    empty_tag_holder();
    policy_digest_.reset();
    fingerprint_.reset();
    exited = true;
  }
  release_dns_lease();
  if (exited) {
    core_.reset();
    clear_running_configuration();
    RETURN_IF_ERROR(delete_regular_file(live_configuration_path()));
  }
  return EngineStatus{};
}

base::Status Engine::start_core(const std::string& path) {
  base::SpawnOptions options;
  options.program = config_.sing_box_path;
  options.args = {"run", "-c", path};
  options.in = base::Stdio::kNull;
  options.out = base::Stdio::kPipe;
  options.err = base::Stdio::kPipe;
  // The core never outlives the daemon, even one that is killed or crashes:
  // an orphaned core would keep the TUN, the DNS capture and the controller
  // port that the next daemon needs.
  options.parent_death_signal = SIGKILL;
  ASSIGN_OR_RETURN(base::Child child, base::spawn(std::move(options)));
  core_listener_->core_started(child.pid());

  authentication_rejected_ = std::make_shared<std::atomic<bool>>(false);
  recovering_ = false;
  logger_.event("engine", "sing-box spawned pid=" + std::to_string(child.pid()));
  forward_process_output(std::move(child.stdout_pipe()), logger_, "sing-box-stdout",
                         authentication_rejected_);
  forward_process_output(std::move(child.stderr_pipe()), logger_, "sing-box-stderr",
                         authentication_rejected_);
  core_.emplace(std::move(child));
  ++core_instance_;
  return {};
}

base::Result<EngineStatus> Engine::wait_until_ready(std::uint64_t timeout_seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(timeout_seconds);
  ASSIGN_OR_RETURN(host::SocketAddress controller,
                   host::SocketAddress::parse(config_.metrics_listen_address));
  Clock::duration pause = kReadinessFirstWait;
  for (;;) {
    ASSIGN_OR_RETURN(EngineStatus current, status());
    if (!current.active) return current;
    std::optional<std::string> tag;
    {
      auto holder = tag_holder_->lock();
      if (!holder.poisoned()) tag = *holder;
    }
    if (!tag) return base::Error("managed proxy tag is unavailable");
    // The secret goes only to a listener proved to be this core; anything
    // else on the port counts as a controller that did not answer.
    if (core_listener_->prove(controller).ok()) {
      const auto poll_deadline = std::min(Clock::now() + kMetricsExchangeBudget, deadline);
      if (fetch_proxy_connections(controller, controller_secret_, *tag, poll_deadline).ok()) {
        return current;
      }
    }
    if (Clock::now() >= deadline) {
      return base::Error("sing-box did not become ready before timeout");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<Clock::duration>(pause * 3 / 2, kReadinessPoll);
  }
}

void Engine::log_startup_phase(std::string_view phase, std::string_view reason,
                               Clock::time_point start) const {
  logger_.event("startup", "phase=" + std::string(phase) + " reason=" + std::string(reason) +
                               " elapsed_ms=" + std::to_string(elapsed_ms(start)));
}

base::Status Engine::shutdown_core() {
  if (!core_) return {};
  base::Child child = std::move(*core_);
  core_.reset();
  core_listener_->core_ended();
  ASSIGN_OR_RETURN(std::optional<int> ended, child.try_wait());
  if (!ended) RETURN_IF_ERROR(child.kill(SIGKILL));
  RETURN_IF_ERROR(child.wait());
  return {};
}

base::Result<EngineStatus> Engine::stop_core_process() {
  recovering_ = false;
  authentication_rejected_->store(false);
  RETURN_IF_ERROR(shutdown_core());
  clear_running_configuration();
  RETURN_IF_ERROR(delete_regular_file(live_configuration_path()));
  return EngineStatus{};
}

base::Result<EngineStatus> Engine::stop_process() {
  release_dns_lease();
  return stop_core_process();
}

base::Result<EngineStatus> Engine::stop() {
  RETURN_IF_ERROR(set_desired_enabled(false));
  return stop_process();
}

bool Engine::recovering() const { return recovering_ || authentication_rejected_->load(); }

void Engine::clear_running_configuration() {
  node_id_.reset();
  grant_expires_at_.reset();
  policy_digest_.reset();
  fingerprint_.reset();
  empty_tag_holder();
}

void Engine::empty_tag_holder() {
  auto tag = tag_holder_->lock();
  if (!tag.poisoned()) tag->reset();
}

}  // namespace engine
