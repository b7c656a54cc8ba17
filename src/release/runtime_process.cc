// Supervised child processes: handshake, bounded check runner, stop, and the
// child's side of the handshake and the parent watch.
#include "release/runtime_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/thread.h"
#include "host/shutdown.h"

namespace release::runtime_process {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kParentWatchInterval = std::chrono::milliseconds(500);
constexpr int kStopChecks = 50;
constexpr std::size_t kReadPiece = 1024;
constexpr std::size_t kKeptBytes = 4096;

// SIGKILL to a whole process group. A pid that is not a group leader's
// (never started) is left alone: kill(0) or kill(1) would reach far more.
void kill_group(pid_t group) {
  if (group > 1) ::kill(-group, SIGKILL);
}

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool names_variable(const std::vector<std::string>& entries, std::string_view name) {
  for (const std::string& entry : entries) {
    if (variable_name(entry) == name) return true;
  }
  return false;
}

// Whether the variable is in the environment the child will get: removed,
// set, or inherited from this process (base::spawn's rules).
bool child_environment_has(const base::SpawnOptions& command, const char* name) {
  if (names_variable(command.env_unset, name)) return false;
  return names_variable(command.env_set, name) || host::environment_present(name);
}

// Writes one byte to a pipe whose reader may be gone, without letting
// SIGPIPE end this process: the signal is blocked for this thread during the
// write and a SIGPIPE that the write raised is taken back.
base::Status write_byte_to_pipe(int fd, char byte) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  ssize_t written;
  do {
    written = ::write(fd, &byte, 1);
  } while (written < 0 && errno == EINTR);
  base::Status result = written == 1 ? base::ok_status() : base::last_system_error();

  if (!was_pending && written < 0 && errno == EPIPE) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

// "exit status: 3", "signal: 9 (SIGKILL)".
std::string exit_text(int status) {
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    std::string text = "signal: " + std::to_string(number);
    if (const char* name = sigabbrev_np(number)) text += std::string(" (SIG") + name + ")";
    return text;
  }
  return base::describe_wait_status(status);
}

// Reads the error pipe as read_command_error describes. With `wake` valid,
// end of file on it means the child has been reaped: from then on only the
// bytes already in the pipe are taken, so a grandchild that still holds the
// write end (quiet or writing) cannot keep the reader going.
std::string capture_error_output(base::UniqueFd pipe, int wake) {
  std::string kept;
  char piece[kReadPiece];
  std::optional<std::size_t> remaining;  // set once the child is gone
  for (;;) {
    if (wake >= 0 && !remaining) {
      pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) {
        int available = 0;
        if (::ioctl(pipe.get(), FIONREAD, &available) != 0 || available < 0) available = 0;
        remaining = static_cast<std::size_t>(available);
        continue;
      }
    }
    std::size_t want = sizeof piece;
    if (remaining) {
      if (*remaining == 0) break;
      want = std::min(want, *remaining);
    }
    const ssize_t got = ::read(pipe.get(), piece, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of file or a read error
    if (remaining) *remaining -= static_cast<std::size_t>(got);
    const std::size_t room = kKeptBytes - kept.size();
    kept.append(piece, std::min(room, static_cast<std::size_t>(got)));
  }
  pipe.reset();
  return clean_command_error(kept);
}

// The reader thread of command_status, joined by its caller. A thread that
// cannot be started ends the process, as every thread start does.
class ErrorReader {
 public:
  ErrorReader(base::UniqueFd pipe, int wake) {
    try {
      thread_ = std::thread([this, fd = pipe.release(), wake]() {
        try {
          text_ = capture_error_output(base::UniqueFd(fd), wake);
        } catch (...) {
          text_.clear();  // a failed reader counts as empty text
        }
      });
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "failed to spawn thread: %s\n",
                   base::system_error(e.code().value()).message().c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  ErrorReader(const ErrorReader&) = delete;
  ErrorReader& operator=(const ErrorReader&) = delete;
  ~ErrorReader() {
    if (thread_.joinable()) thread_.join();
  }
  std::string join() {
    thread_.join();
    return std::move(text_);
  }

 private:
  std::thread thread_;
  std::string text_;
};

// Polls the child every 100 ms until it ends or the limit passes, and leaves
// it unreaped either way (so the id of the group it leads stays its own):
// true when it ended in time.
base::Result<bool> wait_bounded(base::Child& child, std::uint64_t limit_seconds) {
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(limit_seconds, std::uint64_t{1} << 40));
  const auto deadline = Clock::now() + limit;
  for (;;) {
    ASSIGN_OR_RETURN(const bool ended, child.has_ended());
    if (ended) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Waits `step`, or less once the process behind `pidfd` has ended; with no
// pidfd (an old kernel) it simply sleeps.
void pause_until_ended(const base::UniqueFd& pidfd, std::chrono::milliseconds step) {
  if (!pidfd.valid()) {
    std::this_thread::sleep_for(step);
    return;
  }
  const Clock::time_point end = Clock::now() + step;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return;
    pollfd waiting{pidfd.get(), POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    // Readable: the process has ended. A failed poll other than an
    // interruption must not turn the pause into a busy loop.
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) {
      std::this_thread::sleep_until(end);
      return;
    }
  }
}

}  // namespace

base::Result<ProcessTree> ProcessTree::attach(base::Child& child) {
  base::UniqueFd pipe = std::move(child.stdin_pipe());
  if (!pipe.valid()) {
    kill_group(child.pid());
    return base::Error("helper startup pipe missing");
  }
  base::Status written = write_byte_to_pipe(pipe.get(), '1');
  if (!written.ok()) {
    kill_group(child.pid());
    return std::move(written).error();
  }
  return ProcessTree(child.pid());
}

base::Status command_status(base::SpawnOptions command, std::uint64_t limit_seconds) {
  const bool supervised = child_environment_has(command, kCheckSupervisedVariable);
  command.in = supervised ? base::Stdio::kPipe : base::Stdio::kNull;
  command.out = base::Stdio::kNull;
  command.err = base::Stdio::kPipe;
  command.process_group = supervised ? std::optional<pid_t>(0) : std::nullopt;
  // The command ends with its caller, however the caller ends: nobody else
  // would bound or reap it.
  command.parent_death_signal = SIGKILL;
  command.parent_death_follows_caller = true;

  ASSIGN_OR_RETURN(base::Child child, base::spawn(std::move(command)));
  if (supervised) {
    base::Result<ProcessTree> tree = ProcessTree::attach(child);
    if (!tree.ok()) {
      child.kill_and_reap();
      return std::move(tree).error();
    }
  }
  // A supervised command leads its own group: the group is killed while the
  // command is still unreaped, so the id cannot have passed to another one.
  const auto end = [&child, supervised]() {
    if (supervised) {
      child.kill_group_and_reap();
    } else {
      child.kill_and_reap();
    }
  };
  if (!child.stderr_pipe().valid()) {
    end();
    return base::Error("runtime command stderr pipe missing");
  }

  // The wake pipe tells the reader that the child has been reaped.
  int wake_fds[2];
  if (::pipe2(wake_fds, O_CLOEXEC) != 0) {
    base::Error error = base::last_system_error();
    end();
    return error;
  }
  base::UniqueFd wake_read(wake_fds[0]), wake_write(wake_fds[1]);
  ErrorReader reader(std::move(child.stderr_pipe()), wake_read.get());

  base::Result<bool> ended = wait_bounded(child, limit_seconds);
  end();
  base::Status result = base::ok_status();
  if (!ended.ok()) {
    result = std::move(ended).error();
  } else if (!*ended) {
    result = base::Error("runtime command timed out");
  } else if (base::Result<std::optional<int>> status = child.try_wait();
             !status.ok() || !status->has_value()) {
    result = status.ok() ? base::Error("runtime command failed: exit status unavailable")
                         : std::move(status).error();
  } else if (!base::exited_successfully(**status)) {
    result = base::Error("runtime command failed: " + exit_text(**status));
  }
  wake_write.reset();  // end of file on the wake pipe
  std::string captured = reader.join();
  if (!result.ok() && !captured.empty()) {
    return base::Error(result.error().message() + ": " + captured);
  }
  return result;
}

std::string read_command_error(base::UniqueFd pipe) { return capture_error_output(std::move(pipe), -1); }

std::string clean_command_error(std::string_view captured) {
  std::string text = base::lossy_utf8(captured.substr(0, kKeptBytes));
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return std::string(base::trim_unicode_white_space(text));
}

void stop(base::Child& child, bool with_group) {
  (void)child.kill(SIGTERM);
  // The unreaped child keeps its pid, so a pidfd of it is safe to take; it
  // becomes readable when the child ends, which lets each pause end early
  // instead of always sleeping the full step.
  const base::UniqueFd ended(child.pid() > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0))
                                             : -1);
  for (int i = 0; i < kStopChecks; ++i) {
    base::Result<bool> polled = child.has_ended();
    if (polled.ok() && *polled) break;
    pause_until_ended(ended, kPollInterval);
  }
  if (with_group) {
    child.kill_group_and_reap();
  } else {
    child.kill_and_reap();
  }
}

void require_handshake_byte() {
  char byte = 0;
  ssize_t got;
  do {
    got = ::read(STDIN_FILENO, &byte, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1 || byte != '1') std::_Exit(1);
}

void start_parent_watch(std::atomic<bool>& shutdown_requested) {
  const pid_t parent = ::getppid();
  base::spawn_detached("parent watch", [parent, &shutdown_requested]() {
    for (;;) {
      std::this_thread::sleep_for(kParentWatchInterval);
      if (::getppid() != parent) {
        shutdown_requested.store(true);
        return;
      }
    }
  });
}

}  // namespace release::runtime_process
