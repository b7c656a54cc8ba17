// The process-wide stop flag and the signals that set it, shared by every
// long-running role (daemon, supervisor) and the threads they start.
#pragma once

#include <atomic>

namespace host {

// The process-wide stop flag: only ever set (by the signal handler and, in a
// supervised daemon, by the parent watch), never reset; polled by every loop
// that must end when the process stops.
extern std::atomic<bool> SHUTDOWN_REQUESTED;
static_assert(std::atomic<bool>::is_always_lock_free);

// The signal handler: stores true in SHUTDOWN_REQUESTED and nothing else.
void request_shutdown(int signal);
// SIGTERM and SIGINT run request_shutdown. SIGPIPE gets a handler that does
// nothing, so a write to a vanished peer fails with EPIPE instead of killing
// the process, while programs it starts still get the default disposition (a
// caught signal is reset by exec; an ignored one is not).
void install_signal_handlers();

// True when the variable is set, whatever its value (an empty value counts).
bool environment_present(const char* name);

}  // namespace host
