// Child processes: posix_spawn with null, piped or inherited standard
// streams, process groups, non-blocking status, kill and reap, and captured
// output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace base {

enum class Stdio { kNull, kPipe, kInherit };

struct SpawnOptions {
  std::string program;               // path of the executable (not searched)
  std::vector<std::string> args;     // arguments after argv[0]; argv[0] is `program`
  Stdio in = Stdio::kNull;
  Stdio out = Stdio::kNull;
  Stdio err = Stdio::kNull;
  // Process group: nullopt keeps the parent's; 0 makes the child the leader
  // of a new group; any other value joins that existing group.
  std::optional<pid_t> process_group;
  // "NAME=value" entries set in the child's environment on top of the
  // parent's (replacing a variable of the same name).
  std::vector<std::string> env_set;
  // Variable names removed from the child's environment.
  std::vector<std::string> env_unset;
  // A signal the child receives when this process ends, however it ends
  // (0: none). The kernel sends it when the *thread* that started the child
  // ends, so such children are started by one thread that lives as long as
  // the process (created at the first such spawn). A process that ends while
  // the child is being started leaves no child behind either.
  int parent_death_signal = 0;
  // With a parent-death signal: the calling thread starts the child itself,
  // so the child gets that thread's namespaces, and the signal comes when
  // that thread ends. For a child the caller waits for before it returns.
  bool parent_death_follows_caller = false;
};

// A started child. Owns the parent's ends of the pipes that were asked for.
// Destroying a Child does not kill or reap it; call kill_and_reap for that.
class Child {
 public:
  Child() = default;
  // A moved-from Child owns no process: it can no longer signal or reap the
  // pid that now belongs to the new owner.
  Child(Child&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        reaped_(other.reaped_),
        status_(other.status_),
        in_(std::move(other.in_)),
        out_(std::move(other.out_)),
        err_(std::move(other.err_)) {}
  Child& operator=(Child&& other) noexcept {
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  UniqueFd& stdin_pipe() { return in_; }
  UniqueFd& stdout_pipe() { return out_; }
  UniqueFd& stderr_pipe() { return err_; }

  // waitpid(WNOHANG): the raw wait status once the child has ended, nullopt
  // while it runs. A failed query returns the system error.
  Result<std::optional<int>> try_wait();
  // Blocks until the child ends; the raw wait status.
  Result<int> wait();
  // Waits until the child ends or `deadline` passes: the raw wait status
  // once it has ended (it is reaped), nullopt at the deadline (it still
  // runs). The exit is noticed when it happens (a pidfd), not at a polling
  // tick. Meanwhile whatever arrives on `pipe` (the parent's end of one of
  // the child's output pipes; ignored when null or invalid) is appended to
  // `output`, so the child never blocks on a full pipe; the pipe is closed at
  // its end of file. A failed query returns the system error.
  Result<std::optional<int>> wait_until(std::chrono::steady_clock::time_point deadline,
                                        UniqueFd* pipe = nullptr, std::string* output = nullptr);
  // kill(2) on the child's pid.
  Status kill(int signal);
  // SIGKILL and wait, ignoring both errors (for deadlines and clean-up).
  void kill_and_reap();
  // Whether the child has ended, without reaping it: an ended child stays a
  // zombie, so its pid (and the id of the group it leads) cannot pass to
  // another process until it is reaped. A failed query returns the system
  // error.
  Result<bool> has_ended();
  // For a child that leads its own process group: SIGKILL to the group while
  // the child is still unreaped (its id is then certainly still that
  // group's), then kill_and_reap. A child already reaped is left alone and
  // nothing is signalled: the id may by now name another group.
  void kill_group_and_reap();
  // True once try_wait or wait has reaped the child.
  bool reaped() const { return reaped_; }

 private:
  friend Result<Child> spawn(SpawnOptions options);
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  UniqueFd in_, out_, err_;
};

// Starts a child (posix_spawn; vfork and exec when a parent-death signal is
// asked for, which posix_spawn cannot set). The child holds descriptors 0, 1
// and 2 as `options` asks and no other: whatever else is open here, with or
// without close-on-exec, is closed in the child. A start failure returns the
// system error text (for a missing program, "No such file or directory").
Result<Child> spawn(SpawnOptions options);

struct Output {
  int status = 0;  // raw wait status
  std::string out;
  std::string err;
};

// Runs to completion with stdin from the null device and stdout/stderr
// captured in full; no time limit.
Result<Output> run_capture(const std::string& program, const std::vector<std::string>& args);
// The same for a prepared child: its standard input becomes the null device
// and its standard output and error are captured.
Result<Output> run_capture(SpawnOptions options);

// Exit description as the event log writes it: "exit status: 1",
// "signal: 9 (SIGKILL)", with " (core dumped)" appended when a core was
// written.
std::string describe_wait_status(int status);

// True when the raw wait status is a normal exit with status 0.
bool exited_successfully(int status);

}  // namespace base
