// Proof that the controller's listener is the daemon's own core.
#include "engine/core_listener.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/listener_owner.h"

namespace engine {
namespace {

base::UniqueFd open_pidfd(pid_t pid) {
  return base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// True once the process behind `pidfd` has exited (a zombie counts). Without
// a pidfd (an old kernel) only the pid is known, and it is trusted.
bool has_exited(const std::shared_ptr<base::UniqueFd>& pidfd) {
  if (!pidfd || !pidfd->valid()) return false;
  pollfd pfd{pidfd->get(), POLLIN, 0};
  return ::poll(&pfd, 1, 0) != 0;
}

}  // namespace

CoreListener::CoreListener(host::RotatingLogger logger) : logger_(std::move(logger)) {}

void CoreListener::core_started(pid_t pid) {
  auto pidfd = std::make_shared<base::UniqueFd>(open_pidfd(pid));
  auto state = state_.lock();
  state->pid = pid;
  state->pidfd = std::move(pidfd);
  ++state->starts;
}

void CoreListener::core_ended() {
  auto state = state_.lock();
  state->pid.reset();
  state->pidfd.reset();
}

base::Status CoreListener::prove(const host::SocketAddress& controller) {
  std::optional<pid_t> pid;
  std::shared_ptr<base::UniqueFd> pidfd;
  std::uint64_t start = 0;
  {
    auto state = state_.lock();
    pid = state->pid;
    pidfd = state->pidfd;
    start = state->starts;
  }
  if (!pid || has_exited(pidfd)) return base::system_error(ECONNREFUSED);
  ASSIGN_OR_RETURN(base::ListenerProof proof,
                   base::prove_listener(controller.sockaddr_ptr(), *pid));
  // The descriptors were read from a process still running afterwards, so
  // they were its own and not those of a later process given the same pid.
  if (has_exited(pidfd)) return base::system_error(ECONNREFUSED);
  switch (proof.outcome) {
    case base::ListenerProof::Outcome::kOwned:
      return base::ok_status();
    case base::ListenerProof::Outcome::kNone:
      return base::system_error(ECONNREFUSED);
    case base::ListenerProof::Outcome::kForeign:
      break;
  }
  bool report = false;
  {
    auto state = state_.lock();
    if (state->reported != start) {
      state->reported = start;
      report = true;
    }
  }
  if (report) {
    std::optional<pid_t> owner = base::process_holding_socket(proof.foreign->inode);
    logger_.event("engine", "controller listener is not the core: address=" +
                                controller.to_string() + " uid=" +
                                std::to_string(proof.foreign->uid) + " pid=" +
                                (owner ? std::to_string(*owner) : std::string("unknown")));
  }
  return base::Error(std::string(kControllerHeldByAnother));
}

}  // namespace engine
