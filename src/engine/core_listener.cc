// Proof that the controller's listener is the daemon's own core.
#include "engine/core_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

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

host::SocketAddress with_port(host::SocketAddress address, std::uint16_t port) {
  if (address.ipv6) {
    reinterpret_cast<sockaddr_in6*>(&address.storage)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(&address.storage)->sin_port = htons(port);
  }
  address.port = port;
  return address;
}

base::Result<base::UniqueFd> stream_socket(const host::SocketAddress& address) {
  base::UniqueFd fd(::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::last_system_error();
  return fd;
}

// Whether a core could listen at `address` now. Binds the way the core
// does, with SO_REUSEADDR, so that connections of an earlier core still in
// TIME_WAIT do not count as a holder; a socket that is bound without
// listening, which the listener tables do not show, does. It does not
// listen: a proof running meanwhile would take this socket for a stranger.
base::Result<bool> can_listen_at(const host::SocketAddress& address) {
  ASSIGN_OR_RETURN(base::UniqueFd fd, stream_socket(address));
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return base::last_system_error();
  }
  if (::bind(fd.get(), address.sockaddr_ptr(), address.length) == 0) return true;
  if (errno == EADDRINUSE) return false;
  return base::last_system_error();
}

// `address` with a port nothing holds, picked by the kernel (which starts
// its search at a random place among the free ports).
base::Result<host::SocketAddress> free_port_beside(const host::SocketAddress& address) {
  ASSIGN_OR_RETURN(base::UniqueFd fd, stream_socket(address));
  const host::SocketAddress any_port = with_port(address, 0);
  if (::bind(fd.get(), any_port.sockaddr_ptr(), any_port.length) != 0) {
    return base::last_system_error();
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return base::last_system_error();
  }
  const std::uint16_t port =
      ntohs(address.ipv6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                         : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  return with_port(address, port);
}

}  // namespace

CoreListener::CoreListener(host::RotatingLogger logger) : logger_(std::move(logger)) {}

void CoreListener::core_started(pid_t pid, const host::SocketAddress& controller) {
  auto pidfd = std::make_shared<base::UniqueFd>(open_pidfd(pid));
  auto state = state_.lock();
  state->pid = pid;
  state->pidfd = std::move(pidfd);
  state->controller = controller;
  ++state->starts;
}

void CoreListener::core_ended() {
  auto state = state_.lock();
  state->pid.reset();
  state->pidfd.reset();
  state->controller.reset();
}

base::Status CoreProof::still_running() const {
  if (has_exited(pidfd_)) return base::system_error(ECONNREFUSED);
  return base::ok_status();
}

std::function<base::Status()> CoreProof::before_send() const {
  return [proof = *this] { return proof.still_running(); };
}

base::Status CoreListener::prove(const host::SocketAddress& controller) {
  RETURN_IF_ERROR(prove_core(controller));
  return base::ok_status();
}

base::Result<CoreProof> CoreListener::prove_core(const host::SocketAddress& controller) {
  State core = *state_.lock();
  return prove_for(core, controller);
}

base::Result<CoreProof> CoreListener::prove_current() {
  State core = *state_.lock();
  if (!core.controller) return base::system_error(ECONNREFUSED);
  return prove_for(core, *core.controller);
}

base::Result<CoreProof> CoreListener::prove_for(const State& core,
                                                const host::SocketAddress& controller) {
  if (!core.pid || has_exited(core.pidfd)) return base::system_error(ECONNREFUSED);
  ASSIGN_OR_RETURN(base::ListenerProof proof,
                   base::prove_listener(controller.sockaddr_ptr(), *core.pid));
  // The descriptors were read from a process still running afterwards, so
  // they were its own and not those of a later process given the same pid.
  if (has_exited(core.pidfd)) return base::system_error(ECONNREFUSED);
  switch (proof.outcome) {
    case base::ListenerProof::Outcome::kOwned:
      return CoreProof(controller, core.pidfd);
    case base::ListenerProof::Outcome::kNone:
      return base::system_error(ECONNREFUSED);
    case base::ListenerProof::Outcome::kForeign:
      break;
  }
  bool report = false;
  {
    auto state = state_.lock();
    if (state->reported != core.starts) {
      state->reported = core.starts;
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

base::Result<host::SocketAddress> CoreListener::controller_for_next_core(
    const host::SocketAddress& configured) {
  State core = *state_.lock();
  ASSIGN_OR_RETURN(const std::vector<base::TcpListener> receivers,
                   base::listeners_at(configured.sockaddr_ptr()));
  std::optional<base::TcpListener> holder;
  if (!receivers.empty()) {
    // The current core's own listeners: read from a process still running
    // afterwards, as in the proof.
    std::vector<std::uint64_t> owned;
    if (core.pid && !has_exited(core.pidfd)) {
      base::Result<std::vector<std::uint64_t>> inodes = base::socket_inodes_of(*core.pid);
      if (inodes.ok() && !has_exited(core.pidfd)) owned = std::move(inodes).value();
    }
    for (const base::TcpListener& receiver : receivers) {
      if (!std::binary_search(owned.begin(), owned.end(), receiver.inode)) {
        holder = receiver;
        break;
      }
    }
    if (!holder) return configured;
  } else {
    ASSIGN_OR_RETURN(const bool free, can_listen_at(configured));
    if (free) return configured;
  }
  ASSIGN_OR_RETURN(host::SocketAddress chosen, free_port_beside(configured));
  std::string uid = "unknown";
  std::string pid = "unknown";
  if (holder) {
    uid = std::to_string(holder->uid);
    if (std::optional<pid_t> owner = base::process_holding_socket(holder->inode)) {
      pid = std::to_string(*owner);
    }
  }
  logger_.event("engine", "controller address is held by another process: address=" +
                              configured.to_string() + " uid=" + uid + " pid=" + pid +
                              "; this core start uses " + chosen.to_string());
  return chosen;
}

}  // namespace engine
