// The process-wide stop flag and its signal handlers.
#include "host/shutdown.h"

#include <signal.h>

#include <cstdlib>

namespace host {

std::atomic<bool> SHUTDOWN_REQUESTED{false};

namespace {

void ignore_signal(int) {}

}  // namespace

void request_shutdown(int) { SHUTDOWN_REQUESTED.store(true); }

// With SA_RESTART, a system call interrupted by SIGTERM or SIGINT resumes instead of failing with
// EINTR. A loop blocked in such a call sees SHUTDOWN_REQUESTED only after that call returns.
void install_signal_handlers() {
  struct sigaction action{};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = request_shutdown;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  action.sa_handler = ignore_signal;
  sigaction(SIGPIPE, &action, nullptr);
}

bool environment_present(const char* name) { return std::getenv(name) != nullptr; }

}  // namespace host
