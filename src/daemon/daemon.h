// Daemon mode: the start-up order and the orderly shutdown.
// Folder daemon/: the daemon role; may use every folder but supervisor/.
#pragma once

#include <string>

#include "base/error.h"

namespace helperd {

// Daemon mode (`--config <path>`): runs until host::SHUTDOWN_REQUESTED is set, then
// stops the core and removes the socket. An error is a start-up failure or a
// failed core stop at shutdown.
base::Status run_daemon(const std::string& config_path);

}  // namespace helperd
