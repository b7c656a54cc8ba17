// The daemon against stand-in cores.
#include "support/core_daemon.h"

#include <signal.h>

#include <thread>

#include "support/temp_dir.h"

namespace test {

HelperPaths write_core_daemon_config(const CoreEnv& env, const std::string& sing_box) {
  HelperPaths paths = helper_paths(env.dir());
  write_text(paths.config,
             "{\"socketPath\":\"" + paths.socket + "\",\"socketGroup\":\"root\",\"singBoxPath\":\"" +
                 sing_box + "\",\"signingPublicKeyFile\":\"" + paths.key +
                 "\",\"runtimeDirectory\":\"" + paths.runtime + "\",\"stateDirectory\":\"" +
                 paths.state + "\",\"metricsListenAddress\":\"" + env.controller() +
                 "\",\"logFile\":\"" + paths.log + "\"}");
  return paths;
}

base::SpawnOptions core_daemon_options(const CoreEnv& env, const std::string& config,
                                       std::vector<std::string> extra_env, const std::string& helper) {
  base::SpawnOptions options;
  options.program = built_program("in_private_mounts");
  // in_private_mounts takes the resolver file first, then the program it execs and that program's
  // arguments.
  options.args = {env.resolv_conf(), helper, "--config", config};
  options.env_set = env.environment();
  // The extra entries are appended after env.environment(), in the order given.
  for (std::string& entry : extra_env) options.env_set.push_back(std::move(entry));
  options.err = base::Stdio::kInherit;
  return options;
}

std::optional<int> stop_core_daemon(base::Child& daemon, std::chrono::milliseconds limit) {
  (void)daemon.kill(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto ended = daemon.try_wait();
    // try_wait yields a Result holding an optional wait status. An ended daemon returns its raw
    // status at once.
    if (ended.ok() && *ended) return **ended;
    // A failed wait stops the polling right away instead of waiting out the deadline. In either
    // case the daemon is killed and reaped below, and nullopt is returned.
    if (!ended.ok() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  daemon.kill_and_reap();
  return std::nullopt;
}

}  // namespace test
