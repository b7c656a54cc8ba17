// The Engine's core process: status with exit detection, starting a core
// with its output forwarders, the readiness wait, stopping, and the start-up
// phase log.
#include "engine/engine.h"

#include <signal.h>
#include <sys/socket.h>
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
// The readiness wait asks at once, then every millisecond for the first
// 20 ms (a core comes up in about 10), then after waits that grow by half
// up to the full interval: the controller is local, so early questions cost
// little, and a core that is slow to come up is not asked more often than
// every 250 ms. Until something accepts connections on the controller's
// port, a question is a bare connect, not the listener's proof.
constexpr auto kReadinessFirstWait = std::chrono::milliseconds(1);
constexpr auto kReadinessEager = std::chrono::milliseconds(20);
constexpr auto kReadinessPoll = std::chrono::milliseconds(250);
constexpr std::string_view kAuthenticationFailed = "authentication failed, status code:";
// The event log keeps this many characters of a message. A longer line is
// written as its first part and this note, which must survive that cut, and
// the rest of it up to the next line feed is dropped: a core that never
// writes a line feed cannot make the daemon hold its output in memory.
constexpr std::size_t kEventChars = 4096;
constexpr std::string_view kCutNote =
    " [line longer than 4096 characters: the rest up to its line feed is dropped]";

// Byte length of the first `chars` characters of `text`, counted as the
// event log counts them; text.size() when it has no more.
std::size_t prefix_bytes(std::string_view text, std::size_t chars) {
  std::size_t pos = 0;
  for (std::size_t counted = 0; pos < text.size() && counted < chars; ++counted) {
    pos += base::utf8_step(text, pos).length;
  }
  return pos;
}

// `line` holds more characters than an event keeps.
bool too_long(std::string_view line) {
  return line.size() > kEventChars && prefix_bytes(line, kEventChars) < line.size();
}

// Writes one line; a line longer than an event is written as its first part
// with kCutNote. False when the written text is not UTF-8 (already reported).
bool forward_line(std::string& line, const host::RotatingLogger& logger,
                  std::string_view component, const SharedFlag& flag) {
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  std::string_view written = line;
  const bool cut = too_long(line);
  if (cut) written = written.substr(0, prefix_bytes(line, kEventChars - kCutNote.size()));
  if (!base::valid_utf8(written)) {
    logger.event(component, "log stream failed: stream did not contain valid UTF-8");
    return false;
  }
  if (line.find(kAuthenticationFailed) != std::string::npos) flag->store(true);
  logger.event(component, cut ? std::string(written) + std::string(kCutNote) : line);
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
  // The current line was written cut and its rest is being dropped; `line`
  // then keeps only the last bytes read, so that the authentication text is
  // still found across reads.
  bool dropping = false;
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
      const std::size_t newline = chunk.find('\n');
      const bool ends = newline != std::string_view::npos;
      line.append(chunk.substr(0, ends ? newline + 1 : chunk.size()));
      chunk.remove_prefix(ends ? newline + 1 : chunk.size());
      if (dropping) {
        if (line.find(kAuthenticationFailed) != std::string::npos) flag->store(true);
        if (ends) {
          dropping = false;
          line.clear();
        } else {
          line.erase(0, line.size() - std::min(line.size(), kAuthenticationFailed.size() - 1));
        }
        continue;
      }
      if (!ends && !too_long(line)) continue;
      if (!forward_line(line, logger, component, flag)) return;
      dropping = !ends;
      if (dropping) {
        line.erase(0, line.size() - std::min(line.size(), kAuthenticationFailed.size() - 1));
      } else {
        line.clear();
      }
    }
  }
  if (!line.empty() && !dropping) (void)forward_line(line, logger, component, flag);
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
      controller_address_(config_.metrics_listen_address),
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
  // While the proxy is wanted the capture outlives its core: the link keeps
  // sending lookups to the gateway (where they wait or fail) until the next
  // core takes it over, instead of giving them to the network in between.
  if (!desired_enabled_) release_dns_lease();
  if (exited) {
    core_.reset();
    clear_running_configuration();
    RETURN_IF_ERROR(delete_regular_file(live_configuration_path()));
  }
  return EngineStatus{};
}

base::Status Engine::start_core(const std::string& path) {
  ASSIGN_OR_RETURN(host::SocketAddress controller, host::SocketAddress::parse(controller_address_));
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
  core_listener_->core_started(child.pid(), controller);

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

namespace {

// Whether anything may accept a TCP connection at `controller` now:
// loopback refuses a connect at once while nothing listens. The connection
// is closed unused, so nothing is sent to whoever holds the port.
bool accepts_connections(const host::SocketAddress& controller) {
  base::UniqueFd fd(::socket(controller.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return true;  // the full question finds out
  if (::connect(fd.get(), controller.sockaddr_ptr(), controller.length) == 0) return true;
  return errno != ECONNREFUSED;
}

}  // namespace

base::Result<EngineStatus> Engine::wait_until_ready(std::uint64_t timeout_seconds) {
  const auto began = Clock::now();
  const auto deadline = began + std::chrono::seconds(timeout_seconds);
  ASSIGN_OR_RETURN(host::SocketAddress controller, host::SocketAddress::parse(controller_address_));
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
    if (accepts_connections(controller)) {
      if (base::Result<CoreProof> proof = core_listener_->prove_core(controller); proof.ok()) {
        const auto poll_deadline = std::min(Clock::now() + kMetricsExchangeBudget, deadline);
        if (fetch_proxy_connections(controller, controller_secret_, *tag, poll_deadline, &*proof)
                .ok()) {
          return current;
        }
      }
    }
    if (Clock::now() >= deadline) {
      return base::Error("sing-box did not become ready before timeout");
    }
    std::this_thread::sleep_for(pause);
    if (Clock::now() - began >= kReadinessEager) pause = std::min<Clock::duration>(pause * 3 / 2, kReadinessPoll);
  }
}

void Engine::log_startup_phase(std::string_view phase, std::string_view reason,
                               Clock::time_point start) const {
  event("startup", "phase=" + std::string(phase) + " reason=" + std::string(reason) +
                       " elapsed_ms=" + std::to_string(elapsed_ms(start)));
}

void Engine::event(std::string_view component, std::string_view message) const {
  if (request_events_ != nullptr) {
    request_events_->event(component, message);
  } else {
    logger_.event(component, message);
  }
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
  // Lookups go to the network again once the proxy is no longer wanted
  // here: the user's stop, or the daemon's shutdown.
  release_dns_guard();
  return stop_core_process();
}

base::Result<EngineStatus> Engine::stop_process_for_successor() {
  release_dns_lease();
  if (guard_held_) logger_.event("network", "DNS guard kept for the helper that follows");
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
