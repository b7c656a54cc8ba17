// Running the built helper in tests.
#include "support/helper_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/files.h"

namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// Standard output and error are always piped; standard input is piped only when the caller will
// write to it, otherwise it is the null device.
base::Result<base::Child> start_helper(const std::vector<std::string>& args,
                                       const std::vector<std::string>& env, bool piped_input) {
  base::SpawnOptions options;
  options.program = built_program("brumaldoxen-proxy-helper");
  options.args = args;
  options.in = piped_input ? base::Stdio::kPipe : base::Stdio::kNull;
  options.out = base::Stdio::kPipe;
  options.err = base::Stdio::kPipe;
  options.env_set = env;
  // Outer runs of the tests must not leak their own markers into the child.
  for (const char* name : {"TAVREL_RUNTIME_SUPERVISED", "TAVREL_RUNTIME_CHECK_SUPERVISED"}) {
    bool asked = false;
    for (const std::string& entry : env) asked |= entry.rfind(std::string(name) + "=", 0) == 0;
    if (!asked) options.env_unset.push_back(name);
  }
  return base::spawn(std::move(options));
}

void write_input(base::Child& child, const std::optional<std::string>& input) {
  if (!input) return;
  // Ignoring SIGPIPE is process-wide and stays in effect after this call. The write result is
  // discarded, so a short or failed write is not reported.
  signal(SIGPIPE, SIG_IGN);  // a helper that exits early must not kill the test
  (void)base::write_all(child.stdin_pipe().get(), *input);
}

// Moves what is readable from `fd` into `out`; false at end of stream.
bool read_some(int fd, std::string& out) {
  char buffer[4096];
  ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) {
    out.append(buffer, static_cast<std::size_t>(got));
    return true;
  }
  // EINTR and EAGAIN mean the stream is still open. End of stream, or any other read error, tells
  // the caller to stop reading it.
  return got < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

const std::string_view kFixedPublicKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAp9aVPUuKsP1DwxxfoS7kQH19BN+L1IW/GuF7xyJn4Lk=\n"
    "-----END PUBLIC KEY-----\n";

// Only computes paths; the socket lies inside the runtime directory.
HelperPaths helper_paths(const TempDir& dir) {
  HelperPaths paths;
  paths.config = dir.file("helper.json");
  paths.runtime = dir.file("run");
  paths.socket = dir.file("run/helper.sock");
  paths.state = dir.file("state");
  paths.log = dir.file("helper.log");
  paths.key = dir.file("signing.pem");
  return paths;
}

HelperPaths write_helper_config(const TempDir& dir, const HelperConfigOptions& options) {
  HelperPaths paths = helper_paths(dir);
  write_text(paths.key, kFixedPublicKeyPem, 0644);
  std::string config = "{\"socketPath\":\"" + paths.socket + "\",\"socketGroup\":\"" +
                       options.socket_group + "\",\"singBoxPath\":\"" + options.sing_box +
                       "\",\"signingPublicKeyFile\":\"" + paths.key + "\",\"runtimeDirectory\":\"" +
                       paths.runtime + "\",\"stateDirectory\":\"" + paths.state +
                       "\",\"metricsListenAddress\":\"127.0.0.1:19090\",\"logFile\":\"" + paths.log +
                       "\"}";
  // The key file is world-readable (0644) and the configuration owner-only (0600).
  write_text(paths.config, config, 0600);
  return paths;
}

bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }

namespace {

// Calls `visit` with the pid, parent and process group of every process.
template <typename Visit>
void each_process(Visit visit) {
  DIR* proc = opendir("/proc");
  // When /proc cannot be opened nothing is visited, so both callers return an empty list.
  if (proc == nullptr) return;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only all-digit names are process directories; "self" yields 0 and other names leave `end`
    // short of the terminator.
    if (pid <= 0 || *end != '\0') continue;
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
    const std::string stat = read_text("/proc/" + std::string(entry->d_name) + "/stat");
    // The last ')' ends comm, so a name holding ") " cannot shift the fields. For "42 (a) b) S 1
    // 42 ..." the scan starts after "b)" and reads state 'S', ppid 1, pgrp 42.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    // Entries whose text after ')' does not yield all three fields are skipped.
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3) {
      visit(static_cast<pid_t>(pid), static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp));
    }
  }
  closedir(proc);
}

}  // namespace

std::vector<pid_t> child_processes(pid_t parent) {
  if (parent == 0) parent = getpid();
  std::vector<pid_t> children;
  each_process([&](pid_t pid, pid_t ppid, pid_t) {
    if (ppid == parent) children.push_back(pid);
  });
  return children;
}

std::vector<pid_t> group_processes(pid_t group) {
  std::vector<pid_t> members;
  each_process([&](pid_t pid, pid_t, pid_t pgrp) {
    if (pgrp == group) members.push_back(pid);
  });
  return members;
}

RunResult run_helper(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     std::optional<std::string> input, std::chrono::seconds limit) {
  RunResult result;
  base::Result<base::Child> started = start_helper(args, env, input.has_value());
  if (!started.ok()) {
    ADD_FAILURE() << "cannot start the helper: " << started.error().message();
    return result;
  }
  base::Child child = std::move(started).value();
  write_input(child, input);
  // Closing our end after writing gives the helper end of file on its input; for a null stdin this
  // is a no-op on an empty handle.
  child.stdin_pipe().reset();

  // One deadline covers the whole run. Both pipes are read as data arrives, so neither fills up
  // and stalls the helper.
  const auto deadline = Clock::now() + limit;
  pollfd fds[2] = {{child.stdout_pipe().get(), POLLIN, 0}, {child.stderr_pipe().get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // On timeout the child is killed and reaped. result.status stays -1 and the output read so far
    // is kept.
    if (left.count() <= 0) {
      ADD_FAILURE() << "the helper did not finish in time";
      child.kill_and_reap();
      return result;
    }
    // A poll error other than EINTR stops reading early; the status is then taken by a blocking
    // wait.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A stream is dropped only when read_some reports its end. POLLHUP with data still buffered
      // keeps reading until read returns 0. A dropped entry gets fd -1, which poll ignores.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
          !read_some(fds[i].fd, *sinks[i])) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // A failed wait leaves status at -1.
  base::Result<int> status = child.wait();
  if (status.ok()) result.status = *status;
  return result;
}

HelperProcess::HelperProcess(const std::vector<std::string>& args,
                             const std::vector<std::string>& env, std::optional<std::string> input) {
  // The background helper always gets a piped standard input; it is left open, so the helper does
  // not see end of file.
  base::Result<base::Child> started = start_helper(args, env, true);
  if (!started.ok()) {
    ADD_FAILURE() << "cannot start the helper: " << started.error().message();
    return;
  }
  child_ = std::move(started).value();
  // started_ stays false when spawning failed; stop() and wait_exit() then return at once, and the
  // destructor does nothing.
  started_ = true;
  for (base::UniqueFd* fd : {&child_.stdout_pipe(), &child_.stderr_pipe()}) {
    // Nonblocking pipes let drain(false) take only what is ready without stalling the test.
    fcntl(fd->get(), F_SETFL, fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }
  write_input(child_, input);
}

HelperProcess::~HelperProcess() {
  // Stops only a helper whose exit status is not yet known, so a finished one is not signalled.
  if (started_ && !status_) stop();
}

// Reads each still-open pipe into its buffer until it would block. End of file resets the handle,
// so later drains skip that pipe. With `block`, the pipe is switched back to blocking and read
// until end of file.
void HelperProcess::drain(bool block) {
  std::string* sinks[2] = {&out_, &err_};
  base::UniqueFd* fds[2] = {&child_.stdout_pipe(), &child_.stderr_pipe()};
  for (int i = 0; i < 2; ++i) {
    if (!fds[i]->valid()) continue;
    if (block) fcntl(fds[i]->get(), F_SETFL, fcntl(fds[i]->get(), F_GETFL) & ~O_NONBLOCK);
    char buffer[4096];
    for (;;) {
      ssize_t got = read(fds[i]->get(), buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got == 0) fds[i]->reset();
      break;
    }
  }
}

bool HelperProcess::wait_for_socket(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return true;
    // A zero-limit wait_exit checks that the helper is still running and drains its output along
    // the way.
    if (wait_exit(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool HelperProcess::wait_for_log(const std::string& log, std::string_view text,
                                 std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // The whole log file is reread on each 10 ms round.
    if (read_text(log).find(text) != std::string::npos) return true;
    if (wait_exit(std::chrono::milliseconds(0))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A stored status is returned directly. Each round drains output first, so a helper writing a lot
// is not stuck on a full pipe. A zero limit checks once.
std::optional<int> HelperProcess::wait_exit(std::chrono::milliseconds limit) {
  if (!started_) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (status_) return status_;
    drain(false);
    base::Result<std::optional<int>> polled = child_.try_wait();
    if (polled.ok() && *polled) {
      status_ = **polled;
      // After exit, the remaining output is read with blocking reads, so err() is complete from
      // then on.
      drain(true);
      return status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int HelperProcess::stop() {
  if (!started_) return -1;
  if (!status_) {
    (void)child_.kill(SIGTERM);
    if (!wait_exit(std::chrono::seconds(10))) {
      ADD_FAILURE() << "the helper did not stop after SIGTERM";
      child_.kill_and_reap();
      // -1 marks a helper that had to be killed; a helper that was never started also gets -1,
      // returned above.
      status_ = -1;
    }
  }
  return *status_;
}

std::string HelperProcess::err() {
  // Drains only while the helper runs; after exit err_ already holds everything.
  if (started_ && !status_) drain(false);
  return err_;
}

std::string send_request(const std::string& socket_path, std::string_view request) {
  // The socket result is not checked; an invalid descriptor makes connect fail and return an error
  // string.
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most sun_path minus one bytes into the zeroed address, so the terminator survives
  // and a longer path is cut short.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    return "<error: connect: " + std::string(std::strerror(errno)) + ">";
  }
  while (!request.empty()) {
    ssize_t sent = send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return "<error: send: " + std::string(std::strerror(errno)) + ">";
    }
    request.remove_prefix(static_cast<std::size_t>(sent));
  }
  // Half-closing the write side tells the helper the request is complete while its answer can
  // still be read.
  shutdown(fd.get(), SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t got = recv(fd.get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      answer.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      return answer;
    } else if (errno != EINTR) {
      return "<error: recv: " + std::string(std::strerror(errno)) + ">";
    }
  }
}

// A program that cannot be run yields an empty Output and a test failure, not an exception.
base::Output run_program(const std::string& program, const std::vector<std::string>& args) {
  base::Result<base::Output> output = base::run_capture(program, args);
  if (!output.ok()) {
    ADD_FAILURE() << program << ": " << output.error().message();
    return {};
  }
  return *output;
}

}  // namespace test
