// The lifecycle control socket and the stop journal: the one way the client
// can always stop the whole helper tree. A stop request is journalled and made
// durable before it is counted; the supervisor loop ends the helper tree and
// only then acknowledges it, and the requester waits for that.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "host/config.h"
#include "host/event_log.h"

namespace supervisor::lifecycle {

// Guards the journal file and the two counters together: the journal and the
// counters change only while it is held.
extern base::PlainMutex INTENT_LOCK;
// Stop requests accepted since the process started.
extern std::atomic<std::uint64_t> REQUESTED;
// The value of REQUESTED that the supervisor has completed.
extern std::atomic<std::uint64_t> ACKNOWLEDGED;
// When the socket thread last went round its loop (steady clock, in its
// duration's ticks; zero before it started). It goes round at least every
// accept poll, so an old value means the socket is no longer served.
extern std::atomic<std::chrono::steady_clock::rep> LAST_TURN;

// Whether the socket thread has gone round its loop within `max_age` of
// `now`.
bool serving(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration max_age);

// The waits of the socket side. The defaults are the real values; tests
// shorten them.
struct Timing {
  std::chrono::milliseconds accept_poll{50};
  // A request must be complete this long after its connection was accepted;
  // also how long the rest of an over-long request is read away.
  std::chrono::milliseconds io_timeout{3000};
  std::chrono::milliseconds acknowledge_poll{50};
  std::chrono::milliseconds acknowledge_wait{15000};
};

struct Options {
  Timing timing;
  // The flag that ends the socket thread; nullptr means SHUTDOWN_REQUESTED.
  std::shared_ptr<const std::atomic<bool>> stop;
  // Connections open at once. When a new one comes at the limit, the oldest
  // one whose request is incomplete (or being read away) is closed without
  // an answer; a stop waiting for its acknowledgement is never closed.
  std::size_t max_open = 256;
};

// The largest request accepted, in bytes; one more is read to detect excess.
inline constexpr std::size_t kMaxLifecycleRequestBytes = 4096;

// "runtime-control.sock" in the configured runtime directory.
std::string socket_path(const host::Config& config);
// "user-stop.json" in the runtime-update directory of `state_directory`.
std::string journal(const std::string& state_directory);

// Creates the socket and starts the detached socket thread. A socket left at
// the path is replaced; anything else there (a symbolic link included) fails
// with "unsafe lifecycle socket path". The socket is given to the configured
// group (the request socket's rule) with mode 0660, and is non-blocking.
// The thread reads every open connection without blocking (at most
// `options.max_open` at once), so one client that trickles its request holds
// up nobody: a request must be complete within `timing.io_timeout` of its
// accept, or the client gets the time-out's system error text ("Resource
// temporarily unavailable"). A complete request is served as handle serves
// it, and a stop's answer waits for its acknowledgement while the thread
// goes on reading the others. When the stop flag is set the thread removes
// the socket file and closes it. A poll or accept error other than "no
// connection waiting" is logged under "lifecycle" and ends the thread the
// same way.
base::Status start(const host::Config& config, const host::RotatingLogger& logger,
                   Options options = {});

// Serves one request on the blocking connection `fd` (its time-outs already
// set): reads until the peer half-closes (at most 4097 bytes; more than 4096
// fails with "lifecycle request too large"), accepts only a request record
// with `action` "stop" and no `bootstrap` ("unsupported lifecycle action"),
// journals the stop durably and counts it under INTENT_LOCK ("lifecycle lock
// poisoned"), then waits until it is acknowledged ("stop queued; runtime
// shutdown is still pending" after `timing.acknowledge_wait`; the stop stays
// journalled). A failed journal write counts nothing.
base::Status handle(int fd, const host::Config& config, const Timing& timing = {});

// The answer written for a result of handle: {"ok":true} or
// {"ok":false,"error":"..."}, compact.
std::string answer(const base::Status& result);

struct Pending {
  bool pending = false;
  std::uint64_t requested = 0;  // the REQUESTED value to acknowledge
};

// Whether a stop is pending: ACKNOWLEDGED < REQUESTED, or the journal exists.
// A poisoned INTENT_LOCK answers "no stop pending".
Pending pending(const host::Config& config);

// Holding INTENT_LOCK ("lifecycle lock poisoned"): removes "proxy-enabled"
// from the state directory and syncs it, removes the journal and syncs the
// runtime-update directory, then sets ACKNOWLEDGED to `requested`. Any error
// leaves the stop pending.
base::Status acknowledge(const host::Config& config, std::uint64_t requested);

}  // namespace supervisor::lifecycle
