// The built daemon against stand-in cores: its configuration in a CoreEnv's
// scratch directory, how to start it inside a private mount namespace whose
// /etc/resolv.conf is the environment's resolver file, and how to stop it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/core_env.h"
#include "support/helper_process.h"

namespace test {

// Writes the configuration of a daemon at helper_paths(env.dir()): socket
// group "root", `sing_box` as the core (default: the built stand-in),
// env.controller() as the controller address. The signing key file is the caller's to write
// (SigningKit::write_public_key_pem(paths.key)).
HelperPaths write_core_daemon_config(const CoreEnv& env,
                                     const std::string& sing_box = built_program("stand_in_sing_box"));

// How to start the daemon with `config`: in_private_mounts (which execs
// `helper`, so the child's pid is the daemon's) with env.resolv_conf(), the
// environment's stand-ins (env.environment()) plus `extra_env`, standard
// error inherited.
base::SpawnOptions core_daemon_options(const CoreEnv& env, const std::string& config,
                                       std::vector<std::string> extra_env = {},
                                       const std::string& helper = built_program("brumaldoxen-proxy-helper"));

// SIGTERM, then waits up to `limit` for the daemon to end: its raw wait
// status, or nullopt when it had to be killed (SIGKILL and reaped).
std::optional<int> stop_core_daemon(base::Child& daemon,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace test
