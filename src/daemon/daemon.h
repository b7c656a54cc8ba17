// Daemon mode: the start-up order, the start-up handshake of a supervised
// child and the orderly shutdown.
// Folder daemon/: the daemon role; may use every folder but supervisor/.
#pragma once

#include <string>

#include "base/error.h"

namespace helperd {

// Reads exactly one byte from standard input and requires it to be "1"; on
// any other outcome (read error, end of input, another byte) ends the
// process with status 1 without a word. The start-up handshake of a
// supervised or checked child.
void require_handshake_byte();

// Daemon mode (`--config <path>`): runs until host::SHUTDOWN_REQUESTED is set, then
// stops the core and removes the socket. An error is a start-up failure or a
// failed core stop at shutdown.
base::Status run_daemon(const std::string& config_path);

}  // namespace helperd
