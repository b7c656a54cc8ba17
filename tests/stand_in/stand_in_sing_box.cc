// A test stand-in for the proxy core (sing-box), not a product feature: a
// small program of our own that answers the core's verbs the way the helper
// expects, steered by environment variables so end-to-end tests can set them
// on the daemon and have them inherited here.
//
// Verbs:
//   version           prints STAND_IN_VERSION_LINE (default
//                     "sing-box version 1.14.4") and a second line, exits
//                     STAND_IN_VERSION_STATUS (default 0).
//   check -c <path>   copies <path> to STAND_IN_CHECK_COPY (if set), sleeps
//                     STAND_IN_CHECK_DELAY_MS, writes STAND_IN_CHECK_STDERR to
//                     standard error, then raises STAND_IN_CHECK_SIGNAL (if
//                     set) or exits STAND_IN_CHECK_STATUS (default 0; the
//                     control file's "checkStatus" wins, see run_verb.h).
//   run -c <path>     copies <path> to STAND_IN_RUN_COPY (if set), then
//                     the core itself: a loopback controller at the address
//                     of the configuration's experimental.clash_api, with the
//                     knobs described in run_verb.h; a `mixed` inbound
//                     when the configuration has one (mixed_inbound.h).
//
// Every verb first appends "{verb} {descriptors}" to STAND_IN_FDS_FILE (if
// set): the numbers of the descriptors it was started with, ascending.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "mixed_inbound.h"
#include "run_verb.h"

namespace {

const char* env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

int version() {
  std::cout << env_or("STAND_IN_VERSION_LINE", "sing-box version 1.14.4") << "\n"
            << "Environment: stand-in\n";
  std::cout.flush();
  return env_int("STAND_IN_VERSION_STATUS", 0);
}

// Copies the file at `config` to the path in the environment variable
// `variable`, when it is set.
void copy_config(const std::string& config, const char* variable) {
  if (const char* copy = std::getenv(variable)) {
    std::ifstream in(config, std::ios::binary);
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
  }
}

int check(const std::string& config) {
  copy_config(config, "STAND_IN_CHECK_COPY");
  if (int delay = env_int("STAND_IN_CHECK_DELAY_MS", 0); delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  // A check that lasts while the file STAND_IN_CHECK_GATE exists (at most a
  // minute), so a test can hold a start, and the Engine lock, as long as it
  // needs.
  if (const char* gate = std::getenv("STAND_IN_CHECK_GATE")) {
    for (int i = 0; i < 6000 && ::access(gate, F_OK) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (const char* text = std::getenv("STAND_IN_CHECK_STDERR")) {
    std::cerr << text;
    std::cerr.flush();
  }
  if (int signal_number = env_int("STAND_IN_CHECK_SIGNAL", 0); signal_number > 0) {
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
  }
  // The control file of the run verb may override the status, so a test can
  // reject one configuration while a daemon keeps its environment.
  const base::json::Object knobs = stand_in::control();
  return static_cast<int>(stand_in::control_int(knobs, "checkStatus", env_int("STAND_IN_CHECK_STATUS", 0)));
}

// The descriptors this process holds, before it opens anything of its own.
void report_descriptors(const std::string& verb) {
  const char* file = std::getenv("STAND_IN_FDS_FILE");
  if (file == nullptr) return;
  std::vector<int> fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(dir)) {
        fds.push_back(std::atoi(entry->d_name));
      }
    }
    ::closedir(dir);
  }
  std::sort(fds.begin(), fds.end());
  std::string line = verb;
  for (int fd : fds) line += " " + std::to_string(fd);
  std::ofstream(file, std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string verb = argc > 1 ? argv[1] : "";
  report_descriptors(verb);
  if (verb == "version" && argc == 2) return version();
  if (verb == "run" && argc == 4 && std::string(argv[2]) == "-c") {
    copy_config(argv[3], "STAND_IN_RUN_COPY");
    return stand_in::run(argv[3], stand_in::start_mixed_inbound);
  }
  if (verb == "check" && argc == 4 && std::string(argv[2]) == "-c") return check(argv[3]);
  std::cerr << "stand-in sing-box: unsupported arguments\n";
  return 64;
}
