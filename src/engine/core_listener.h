// The controller secret goes only to the core this daemon started: before a
// request to the controller address, the listener there must be an open
// descriptor of the current core process. Shared by the Engine (which tells
// it when a core starts and ends, and asks it where the next core's
// controller should listen), the metrics sampler and the health probe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/files.h"
#include "base/mutex.h"
#include "host/event_log.h"
#include "host/socket_address.h"

namespace engine {

// The error of a proof that found another process on the controller port.
inline constexpr std::string_view kControllerHeldByAnother =
    "controller port is held by another process";

// A listener proved to be the current core's, with the check that carries
// the proof over to a connection made after it.
class CoreProof {
 public:
  CoreProof(host::SocketAddress controller, std::shared_ptr<base::UniqueFd> pidfd)
      : controller_(controller), pidfd_(std::move(pidfd)) {}

  const host::SocketAddress& controller() const { return controller_; }
  // Call once connected to controller() and before sending anything:
  // succeeds while the proved core has not exited, else the text of a
  // refused connection. A live core keeps its listener, and while that is
  // bound no other user's socket can take a connection to the address, so
  // a connection made before this succeeds reached the core; one made after
  // the core died may have reached whoever bound the port since.
  base::Status still_running() const;
  // still_running, as base::HttpLimits::before_send.
  std::function<base::Status()> before_send() const;

 private:
  host::SocketAddress controller_;
  std::shared_ptr<base::UniqueFd> pidfd_;
};

class CoreListener {
 public:
  explicit CoreListener(host::RotatingLogger logger);

  // A core was started with `pid` (call before it can be reaped, so that the
  // pid is still its own), its controller listening at `controller`. Opens a
  // new core start for the owner event.
  void core_started(pid_t pid, const host::SocketAddress& controller);
  // The core is gone or about to be killed: nothing proves from now on.
  void core_ended();

  // Succeeds when every listener that a connection to `controller` would
  // reach is an open descriptor of the current core. With no core, a core
  // that has exited, or nothing listening: the text of a refused connection,
  // as connecting would have given. Another process listening: the error
  // kControllerHeldByAnother, and, once per core start, the event (component
  // "engine") "controller listener is not the core: address={address}
  // uid={uid} pid={pid}" (pid "unknown" when no process shows the socket).
  // Reading the kernel's tables may fail with their system error. Takes only
  // this object's own lock, briefly; safe with or without the Engine lock.
  base::Status prove(const host::SocketAddress& controller);
  // prove(), and on success what the proof vouches for.
  base::Result<CoreProof> prove_core(const host::SocketAddress& controller);
  // prove_core() at the current core's own controller address (taken
  // together with the core, so a core start in between cannot pair one
  // core's address with another's process).
  base::Result<CoreProof> prove_current();

  // The address for the controller of the core about to start: `configured`
  // when nothing else holds it (the current core listening there counts as
  // free, since it is stopped before the next one starts). When another
  // process listens there, or the address cannot be bound as the core binds
  // it: the same IP address with a free port that the kernel picks at
  // random, and the event (component "engine") "controller address is held
  // by another process: address={address} uid={uid} pid={pid}; this core
  // start uses {chosen}" (uid and pid "unknown" when no listener shows
  // them). Errors of reading the tables or of finding a free port are
  // returned. Takes only this object's own lock, briefly.
  base::Result<host::SocketAddress> controller_for_next_core(
      const host::SocketAddress& configured);

 private:
  struct State {
    std::optional<pid_t> pid;
    std::shared_ptr<base::UniqueFd> pidfd;  // tells whether that process has exited
    std::optional<host::SocketAddress> controller;  // where that core's controller listens
    std::uint64_t starts = 0;               // core starts so far
    std::uint64_t reported = 0;             // the start whose foreign owner was written
  };
  base::Result<CoreProof> prove_for(const State& core, const host::SocketAddress& controller);
  base::Mutex<State> state_;
  host::RotatingLogger logger_;
};

using SharedCoreListener = std::shared_ptr<CoreListener>;

}  // namespace engine
