// Supervisor mode (`--supervise <path>`): the long-lived parent that runs the
// helper daemon as its child, restarts it, activates a staged runtime between
// two helper starts, commits it once the new helper proves healthy or rolls
// the complete runtime back, and carries out user stops from the lifecycle
// socket by ending the whole helper process tree.
// Folder supervisor/: the supervisor role; may use every folder but daemon/.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "base/error.h"

namespace supervisor::runtime_update {

// The supervisor's clock rules. The defaults are the real values; tests
// shorten the long ones.
struct Timing {
  std::chrono::milliseconds poll{100};              // the main loop's tick
  std::chrono::milliseconds activation_check{3000};  // automatic activation, at most this often
  std::chrono::milliseconds healthy_max_age{4000};   // "healthy" must be younger than this
  std::chrono::milliseconds trial_min_run{5000};     // a trial commits no earlier than this
  std::chrono::milliseconds trial_limit{45000};      // a trial still unhealthy then is stopped
  std::chrono::milliseconds restart_wait{1000};      // pause before restarting an exited helper
};

// Runs until SHUTDOWN_REQUESTED is set (SIGTERM, SIGINT): start-up with the
// rollback of an interrupted activation, the lifecycle socket and the stage
// worker, then the helper child in a loop. Returns success after an orderly
// shutdown (the child stopped and its process group killed), or the first
// error that stops the supervisor; its process group is killed first when a
// child was running.
//
// When the start-up rollback restored the runtime files, the restored helper
// executable is executed again with the same arguments before anything else
// runs, so the supervisor is always the program of the installed runtime.
base::Status supervise(const std::string& config_path, const Timing& timing = {});

// The trial's test of the "healthy" marker at `path`: a regular file holding
// exactly `pid` in decimal (nothing else), modified less than `max_age` ago
// by the wall clock.
bool healthy_marker_names(const std::string& path, pid_t pid, std::chrono::milliseconds max_age);

}  // namespace supervisor::runtime_update
