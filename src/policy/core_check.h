// The core's own configuration check, the core version check, and the
// offline check modes built on them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "trust/bootstrap.h"

namespace policy {

// Runs `{sing_box} check -c {config}` with null standard streams and waits
// for its exit; a non-zero exit or death by a signal is "sing-box rejected
// the signed policy"; at `limit` the process is killed and reaped and the
// result is "sing-box configuration check timed out; current proxy
// preserved".
base::Status check_configuration(const std::string& sing_box, const std::string& config,
                                 std::chrono::milliseconds limit);

// Runs `{sing_box} version` and requires exit status 0 and a first output
// line of exactly "sing-box version {singBoxVersion}".
base::Status verify_core_version(const std::string& sing_box);
// The judgement on what `version` produced: its raw wait status and its
// standard output.
base::Status check_core_version_output(int status, std::string_view output);

// sing-box's complaint about a bootstrap's configuration (its raw error
// output), without the grant or the credential it may echo: at most 500
// characters, trimmed.
std::string rejection_detail(std::string_view stderr_bytes, const trust::Bootstrap& bootstrap);

// `--check-bootstrap`: prints its success line on standard output.
base::Status check_bootstrap(const std::string& public_key, const std::string& sing_box,
                             const std::string& response_file);

// `--check-upgrade`: prints its success line on standard output.
base::Status check_upgrade(const std::string& public_key, const std::string& sing_box,
                           const std::string& state_directory);

}  // namespace policy
