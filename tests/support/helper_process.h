// Running the built helper in tests: a daemon configuration in a scratch
// directory, the helper as a child process (always stopped and reaped, also
// when a test fails), and one request through its socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "support/temp_dir.h"

namespace test {

// A valid Ed25519 public key file (SubjectPublicKeyInfo PEM) for daemons
// that never verify a bootstrap.
extern const std::string_view kFixedPublicKeyPem;

struct HelperPaths {
  std::string config;   // the configuration file
  std::string socket;   // socketPath
  std::string runtime;  // runtimeDirectory
  std::string state;    // stateDirectory
  std::string log;      // logFile
  std::string key;      // signingPublicKeyFile
};

struct HelperConfigOptions {
  std::string socket_group = "root";
  std::string sing_box = built_program("stand_in_sing_box");
};

// The paths of a daemon living in `dir` ("run/helper.sock", "state",
// "helper.log", "signing.pem", "helper.json"), without writing anything.
HelperPaths helper_paths(const TempDir& dir);
// Writes the key file and a valid configuration for helper_paths(dir).
HelperPaths write_helper_config(const TempDir& dir, const HelperConfigOptions& options = {});

// How a finished run ended.
struct RunResult {
  int status = -1;  // raw wait status
  std::string out;
  std::string err;
};

// Runs the helper with `args` (after the program name) to completion,
// adding `env` ("NAME=value") to its environment. `input` is written to its
// standard input, which is then closed; nullopt gives the null device. A
// run still going after `limit` is killed and the test fails.
RunResult run_helper(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                     std::optional<std::string> input = std::nullopt,
                     std::chrono::seconds limit = std::chrono::seconds(30));

// A helper process that runs in the background. Destruction stops it with
// SIGTERM (SIGKILL after 10 s) and reaps it.
class HelperProcess {
 public:
  // Starts the helper with `args`; `input` is written to its standard input,
  // which stays open. Standard output and error are captured.
  HelperProcess(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                std::optional<std::string> input = std::nullopt);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  bool started() const { return started_; }
  pid_t pid() const { return child_.pid(); }
  // Waits until `path` is a socket (true) or the process has ended. A socket
  // left by an earlier process counts: use wait_for_log to know that this
  // process has started serving.
  bool wait_for_socket(const std::string& path,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until the event log at `log` contains `text` (true) or the process
  // has ended.
  bool wait_for_log(const std::string& log, std::string_view text,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the process to end by itself: the raw status, nullopt at the
  // limit (the process then keeps running).
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // SIGTERM, then waits (SIGKILL after 10 s): the raw wait status.
  int stop();
  // Standard error so far (complete once the process has ended).
  std::string err();

 private:
  void drain(bool block);
  base::Child child_;
  bool started_ = false;
  std::optional<int> status_;
  std::string out_, err_;
};

// One request: connect, write everything, half-close, read until the helper
// closes. The answer, or "<error: ...>" naming what failed.
std::string send_request(const std::string& socket_path, std::string_view request);

// True when the raw wait status is a normal exit with `code`.
bool exited_with(int status, int code);

// The processes whose parent is `parent` (running or not yet reaped), from
// /proc; this process's own when `parent` is 0.
std::vector<pid_t> child_processes(pid_t parent = 0);
// The processes of process group `group` (zombies included).
std::vector<pid_t> group_processes(pid_t group);

// Runs `program` with `args` to its end and returns what it printed and its
// status; a program that cannot be started fails the test and yields an
// empty output.
base::Output run_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace test
