// Scratch environments for tests that run stand-in cores.
#include "support/core_env.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

namespace test {
namespace {

const std::string kStandInDir = std::string(HELPER_SOURCE_DIR) + "/tests/stand_in";

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// Each call to set() records the old value before overwriting it, so the destructor can restore
// it.
ScopedEnv::ScopedEnv(std::string name, const std::string& value) { set(std::move(name), value); }

ScopedEnv::ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
  for (const auto& [name, value] : vars) set(name, value);
}

void ScopedEnv::set(std::string name, const std::string& value) {
  std::optional<std::string> old;
  // An unset variable is saved as nullopt rather than as an empty string, so the destructor unsets
  // it again.
  if (const char* text = std::getenv(name.c_str())) old = text;
  ::setenv(name.c_str(), value.c_str(), 1);
  saved_.emplace_back(std::move(name), std::move(old));
}

// For example, FOO is unset and is set to "a", then to "b". saved_ then holds (FOO, nullopt) and
// (FOO, "a"). Restoring backwards sets "a" and then unsets FOO, which leaves it unset as before.
ScopedEnv::~ScopedEnv() {
  // Backwards, so a name set twice ends as it was before the first.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

// The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname reads it
// back. Closing the socket releases the port again. The result is 0 when bind or getsockname
// fails.
unsigned free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  unsigned port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::vector<std::string> log_events(const std::string& log) {
  std::vector<std::string> events;
  for (const std::string& line : read_lines(log)) {
    std::size_t space = line.find(' ');
    // Drops everything up to the first space, which is the time stamp. "T component=helper x"
    // becomes "component=helper x". A line with no space is kept whole.
    events.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return events;
}

std::size_t count_events(const std::string& log, std::string_view event) {
  std::size_t count = 0;
  for (const std::string& line : log_events(log)) count += line == event;
  return count;
}

std::size_t count_events_with_prefix(const std::string& log, std::string_view prefix) {
  std::size_t count = 0;
  for (const std::string& line : log_events(log)) count += line.starts_with(prefix);
  return count;
}

// Rereads the whole log every 20 ms. The log is checked once before the deadline test, so a zero
// limit still looks once.
bool wait_for_event(const std::string& log, std::string_view event,
                    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (count_events(log, event) > 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool process_alive(pid_t pid) {
  // kill(pid, 0) also succeeds for zombies, so the state field of /proc/{pid}/stat decides. That
  // field is the character two past the last ')'; rfind is used because the command name may
  // itself contain parentheses. An unreadable or short stat counts as alive.
  if (::kill(pid, 0) != 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string stat = read_text(proc + "/stat");
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z') return true;
  // The leader of a multi-threaded process shows as a zombie while its other
  // threads are still exiting, and its parent cannot reap it before they
  // are gone: only then is the process really over.
  std::error_code ignored;
  std::size_t threads = 0;
  for (auto it = std::filesystem::directory_iterator(proc + "/task", ignored);
       !ignored && it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    ++threads;
  }
  // Besides the leader, only other threads still exiting can keep the process going. A task
  // directory that cannot be read counts zero threads, so the process counts as over.
  return threads > 1;
}

CoreEnv::CoreEnv() {
  for (const char* sub : {"resolved", "routes"}) ::mkdir(dir_.file(sub).c_str(), 0700);
  auto tun = TunDevice::create(unique_tun_name("tvcore"));
  if (!tun.ok()) {
    // The failure is not fatal, so construction goes on with tun_ empty. tun_name() and tun() must
    // not be called in that case.
    ADD_FAILURE() << "TUN device: " << tun.error().message();
  } else {
    tun_.emplace(std::move(tun).value());
    write_text(dir_.file("routes/default"), tun_->name() + "\n");
  }
  resolv_conf_ = dir_.file("resolv.conf");
  write_text(resolv_conf_, "nameserver 127.0.0.53\n", 0644);
  controller_ = "127.0.0.1:" + std::to_string(free_loopback_port());
  control("{}");
}

CoreEnv::~CoreEnv() {
  std::vector<pid_t> left = live_core_pids();
  // Surviving cores are killed before the expectation reports them, so a failing test leaves none
  // running.
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_TRUE(left.empty()) << "stand-in cores left running: " << left.size();
}

std::vector<std::string> CoreEnv::environment() const {
  const char* path = std::getenv("PATH");
  return {
      "PATH=" + kStandInDir + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
      "STAND_IN_RESOLVED_DIR=" + dir_.file("resolved"),
      "STAND_IN_ROUTES_DIR=" + dir_.file("routes"),
      "STAND_IN_PID_FILE=" + dir_.file("core.pids"),
      "STAND_IN_CONTROL_FILE=" + dir_.file("control.json"),
  };
}

void CoreEnv::apply_to_process() {
  for (const std::string& entry : environment()) {
    // Splits at the first '=', so a value may itself contain '='. Each ScopedEnv is kept in
    // applied_ and restores the variable when the CoreEnv is destroyed.
    std::size_t eq = entry.find('=');
    applied_.push_back(std::make_unique<ScopedEnv>(entry.substr(0, eq), entry.substr(eq + 1)));
  }
}

void CoreEnv::control(const std::string& json) const { write_text(dir_.file("control.json"), json); }

std::vector<pid_t> CoreEnv::core_pids() const {
  std::vector<pid_t> pids;
  for (const std::string& line : read_lines(dir_.file("core.pids"))) {
    // The pid file has one pid per line. Blank lines are skipped, and std::stol throws on a line
    // that is not a number.
    if (!line.empty()) pids.push_back(static_cast<pid_t>(std::stol(line)));
  }
  return pids;
}

std::vector<pid_t> CoreEnv::live_core_pids() const {
  std::vector<pid_t> live;
  for (pid_t pid : core_pids()) {
    // Only a stand-in core of ours (built, or installed as "sing-box" in
    // a scratch runtime): the pid may have been reused.
    if (!process_alive(pid)) continue;
    const std::string command = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    // cmdline is NUL-separated, and its first field is the program path. The name is the part
    // after the last '/', or the whole path when there is no slash, since npos + 1 is 0.
    const std::string program = command.substr(0, command.find('\0'));
    const std::string name = program.substr(program.rfind('/') + 1);
    if (name == "stand_in_sing_box" || name == "sing-box") live.push_back(pid);
  }
  return live;
}

std::vector<std::string> CoreEnv::resolvectl_calls() const {
  return read_lines(dir_.file("resolved/calls"));
}

host::Config engine_config(const CoreEnv& env) {
  host::Config config;
  config.socket_path = env.file("helper.sock");
  config.socket_group = "root";
  config.sing_box_path = built_program("stand_in_sing_box");
  config.signing_public_key_file = env.file("signing.pem");
  config.runtime_directory = env.file("run");
  config.state_directory = env.file("state");
  config.metrics_listen_address = env.controller();
  config.log_file = env.file("helper.log");
  ::mkdir(config.runtime_directory.c_str(), 0750);
  ::mkdir(config.state_directory.c_str(), 0700);
  return config;
}

}  // namespace test
