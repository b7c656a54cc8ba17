// Daemon mode: the start-up order, the process-wide stop flag, signal
// handling and the orderly shutdown.
#pragma once

#include <atomic>
#include <string>

#include "base/error.h"

namespace helperd {

// The process-wide stop flag: only ever set (by the signal handler and the
// parent watch), never reset; polled by the accept loop.
extern std::atomic<bool> SHUTDOWN_REQUESTED;
static_assert(std::atomic<bool>::is_always_lock_free);

// The signal handler: stores true in SHUTDOWN_REQUESTED and nothing else.
void request_shutdown(int signal);
// SIGTERM and SIGINT run request_shutdown. SIGPIPE gets a handler that does
// nothing, so a write to a vanished client fails with EPIPE instead of
// killing the daemon, while programs the daemon starts still get the default
// disposition (a caught signal is reset by exec; an ignored one is not).
void install_signal_handlers();

// Daemon mode (`--config <path>`): runs until SHUTDOWN_REQUESTED is set, then
// stops the core and removes the socket. An error is a start-up failure or a
// failed core stop at shutdown.
base::Status run_daemon(const std::string& config_path);

}  // namespace helperd
