// Child processes started with posix_spawn (or vfork and exec, to arm a
// parent-death signal), their status, and captured output read with poll(2).
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>

#include "base/thread.h"

extern char** environ;

namespace base {
namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnAttr {
 public:
  SpawnAttr() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() { if (ok_) posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

class FileActions {
 public:
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() { if (ok_) posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// Moves `fd` to a number of 3 or more (close-on-exec kept), so that the
// dup2 actions onto 0, 1 and 2 never overwrite a pipe end that a later
// action still needs; this matters when the parent runs with a standard
// stream closed.
Status lift_above_stdio(UniqueFd& fd) {
  if (fd.get() >= 3) return ok_status();
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return last_system_error();
  fd.reset(moved);
  return ok_status();
}

std::string_view variable_name(std::string_view entry) {
  std::size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names) {
    if (n == name) return true;
  }
  return false;
}

// The parent's environment without the variables that `env_set` replaces or
// `env_unset` removes, then the `env_set` entries (the last entry for a name
// wins). A name in both lists ends up unset.
std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> set_names;
  for (const auto& entry : options.env_set) set_names.emplace_back(variable_name(entry));
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = variable_name(entry);
    if (contains(set_names, name) || contains(options.env_unset, name)) continue;
    env.emplace_back(entry);
  }
  for (std::size_t i = 0; i < options.env_set.size(); ++i) {
    const std::string& name = set_names[i];
    if (contains(options.env_unset, name)) continue;
    bool later = false;
    for (std::size_t j = i + 1; j < set_names.size(); ++j) later = later || set_names[j] == name;
    if (!later) env.push_back(options.env_set[i]);
  }
  return env;
}

// Sets up one standard stream of the child: `child_end` receives what the
// child gets as `target` (left invalid to inherit the parent's), `parent_end`
// the parent's end of a pipe. Every descriptor is close-on-exec and above
// the standard streams.
Status plan_stream(Stdio mode, int target, UniqueFd& parent_end, UniqueFd& child_end) {
  switch (mode) {
    case Stdio::kInherit:
      return ok_status();
    case Stdio::kNull: {
      int flags = (target == STDIN_FILENO ? O_RDONLY : O_WRONLY) | O_CLOEXEC;
      child_end.reset(::open("/dev/null", flags));
      if (!child_end.valid()) return last_system_error();
      return lift_above_stdio(child_end);
    }
    case Stdio::kPipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return last_system_error();
      UniqueFd read_end(fds[0]), write_end(fds[1]);
      RETURN_IF_ERROR(lift_above_stdio(read_end));
      RETURN_IF_ERROR(lift_above_stdio(write_end));
      if (target == STDIN_FILENO) {
        child_end = std::move(read_end);
        parent_end = std::move(write_end);
      } else {
        child_end = std::move(write_end);
        parent_end = std::move(read_end);
      }
      return ok_status();
    }
  }
  return system_error(EINVAL);
}

// Everything a start needs, prepared before it so that the child side of a
// vfork only makes system calls.
struct StartPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  int streams[3];  // what the child gets as 0, 1 and 2; -1 inherits
  std::optional<pid_t> process_group;
  int parent_death_signal;
};

// The daemon ignores or handles these; a child starts with the defaults.
void add_default_signals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGPIPE);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGINT);
}

Result<pid_t> start_with_posix_spawn(const StartPlan& plan) {
  SpawnAttr attr;
  FileActions actions;
  if (!attr.ok() || !actions.ok()) return system_error(ENOMEM);
  for (int target = 0; target < 3; ++target) {
    if (plan.streams[target] < 0) continue;
    // dup2 clears close-on-exec on the copy the child keeps.
    int rc = posix_spawn_file_actions_adddup2(actions.get(), plan.streams[target], target);
    if (rc != 0) return system_error(rc);
  }
  // The child keeps its three streams and nothing else, also descriptors
  // this process inherited without close-on-exec.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); rc != 0) {
    return system_error(rc);
  }
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty, defaults;
  sigemptyset(&empty);
  add_default_signals(&defaults);
  int rc = posix_spawnattr_setsigmask(attr.get(), &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (rc == 0 && plan.process_group.has_value()) {
    flags |= POSIX_SPAWN_SETPGROUP;
    rc = posix_spawnattr_setpgroup(attr.get(), *plan.process_group);
  }
  if (rc == 0) rc = posix_spawnattr_setflags(attr.get(), flags);
  if (rc != 0) return system_error(rc);
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, plan.program, actions.get(), attr.get(), plan.argv, plan.envp);
  if (rc != 0) return system_error(rc);
  return pid;
}

// The child side of start_with_vfork: what posix_spawn does, plus the
// parent-death signal. It may share the parent's memory until exec, so it
// only makes system calls; a failure's errno goes to the parent through
// `report` (close-on-exec, so a successful exec closes it empty).
[[noreturn]] void fail_child(int report) {
  const int error = errno != 0 ? errno : EINVAL;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// Closes every descriptor above the standard streams except `keep` (the
// report pipe, close-on-exec), as posix_spawn's closefrom action does.
// Kernels before close_range(2) get one close per possible descriptor.
void close_all_but(int keep) {
  const auto at = static_cast<unsigned>(keep);
  if ((at == 3 || ::close_range(3, at - 1, 0) == 0) && ::close_range(at + 1, ~0U, 0) == 0) return;
  rlimit limit{};
  int end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1048576u
                ? static_cast<int>(limit.rlim_cur)
                : 1048576;
  for (int fd = 3; fd < end; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

[[noreturn]] void run_child(const StartPlan& plan, pid_t parent, int report) {
  if (plan.process_group.has_value() && ::setpgid(0, *plan.process_group) != 0) fail_child(report);
  for (int target = 0; target < 3; ++target) {
    if (plan.streams[target] >= 0 && ::dup2(plan.streams[target], target) < 0) fail_child(report);
  }
  close_all_but(report);
  // Handlers of the parent mean nothing here (and would run on its memory):
  // caught signals and the defaults set go back to their default action.
  sigset_t defaults;
  add_default_signals(&defaults);
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    bool caught = (current.sa_flags & SA_SIGINFO) != 0 ||
                  (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (caught || sigismember(&defaults, signal) == 1) {
      struct sigaction reset {};
      reset.sa_handler = SIG_DFL;
      ::sigaction(signal, &reset, nullptr);
    }
  }
  if (::prctl(PR_SET_PDEATHSIG, plan.parent_death_signal) != 0) fail_child(report);
  // The parent may have ended before the signal was armed.
  if (::getppid() != parent) ::_exit(127);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  fail_child(report);
}

// posix_spawn cannot arm a parent-death signal in the child, so this starts
// it the way posix_spawn does inside the C library: vfork (the calling
// thread waits until the child has exec'd or failed), every signal blocked
// until the child has reset its handlers.
Result<pid_t> start_with_vfork(const StartPlan& plan) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return last_system_error();
  UniqueFd report_read(fds[0]), report_write(fds[1]);
  RETURN_IF_ERROR(lift_above_stdio(report_write));
  const pid_t parent = ::getpid();
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::vfork();
  if (pid == 0) run_child(plan, parent, report_write.get());
  const int vfork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return system_error(vfork_errno);
  report_write.reset();
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return system_error(error);
  }
  return pid;
}

// The one thread that starts children with a parent-death signal. It is
// never ended, so the signal comes only when the process ends.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* launcher = new Launcher();  // the thread uses it to the end
    return *launcher;
  }

  Result<pid_t> run(const StartPlan& plan) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_) {
      RETURN_IF_ERROR(try_spawn_detached("process launcher", [this]() { serve(); }));
      started_ = true;
    }
    Task task{&plan, std::nullopt};
    queue_.push_back(&task);
    changed_.notify_all();
    changed_.wait(lock, [&task]() { return task.result.has_value(); });
    return std::move(*task.result);
  }

 private:
  struct Task {
    const StartPlan* plan;
    std::optional<Result<pid_t>> result;
  };

  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this]() { return !queue_.empty(); });
      Task* task = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Result<pid_t> result = start_with_vfork(*task->plan);
      lock.lock();
      task->result.emplace(std::move(result));
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Task*> queue_;  // guarded by mutex_
  bool started_ = false;     // guarded by mutex_
};

// waitpid on `pid`, retrying EINTR: >0 with `status` set, 0 while running
// (only with WNOHANG), or -1 with errno set.
pid_t wait_retrying(pid_t pid, int* status, int flags) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, flags);
    if (r >= 0 || errno != EINTR) return r;
  }
}

// A descriptor that becomes readable when process `pid` ends, or invalid
// when the kernel cannot give one (before Linux 5.3, or out of descriptors).
UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

// Reads once from a readable `pipe` into `output`; closes it at end of file
// or on a read error (nothing more will be read from it either way).
void read_once(UniqueFd& pipe, std::string& output) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) return pipe.reset();
    output.append(buffer, static_cast<std::size_t>(n));
    return;
  }
}

}  // namespace

Result<std::optional<int>> Child::wait_until(std::chrono::steady_clock::time_point deadline,
                                             UniqueFd* pipe, std::string* output) {
  using std::chrono::milliseconds;
  if (output == nullptr) pipe = nullptr;
  UniqueFd exited = reaped_ || pid_ <= 0 ? UniqueFd() : open_pidfd(pid_);
  // Without a pidfd the exit is looked for after short waits that grow.
  milliseconds step(1);
  for (;;) {
    ASSIGN_OR_RETURN(std::optional<int> status, try_wait());
    if (status) return status;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::optional<int>();
    auto wait = std::chrono::ceil<milliseconds>(deadline - now);
    if (!exited.valid()) {
      wait = std::min(wait, step);
      step = std::min(step * 2, milliseconds(10));
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (exited.valid()) fds[count++] = pollfd{exited.get(), POLLIN, 0};
    const bool reading = pipe != nullptr && pipe->valid();
    if (reading) fds[count++] = pollfd{pipe->get(), POLLIN, 0};
    const int ready = ::poll(fds, count, static_cast<int>(std::min<milliseconds::rep>(wait.count(), 60000)));
    if (ready < 0 && errno != EINTR) return last_system_error();
    if (ready > 0 && reading && fds[count - 1].revents != 0) read_once(*pipe, *output);
  }
}

Result<std::optional<int>> Child::try_wait() {
  if (reaped_) return std::optional<int>(status_);
  if (pid_ <= 0) return system_error(ECHILD);
  int status = 0;
  pid_t r = wait_retrying(pid_, &status, WNOHANG);
  if (r < 0) return last_system_error();
  if (r == 0) return std::optional<int>();
  reaped_ = true;
  status_ = status;
  return std::optional<int>(status);
}

Result<int> Child::wait() {
  if (reaped_) return status_;
  if (pid_ <= 0) return system_error(ECHILD);
  int status = 0;
  if (wait_retrying(pid_, &status, 0) < 0) return last_system_error();
  reaped_ = true;
  status_ = status;
  return status;
}

Status Child::kill(int signal) {
  // Once reaped, the pid may already belong to another process: never
  // signal it. A Child that never started has no pid (kill(-1) would reach
  // every process).
  if (reaped_ || pid_ <= 0) return system_error(ESRCH);
  if (::kill(pid_, signal) != 0) return last_system_error();
  return ok_status();
}

void Child::kill_and_reap() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (wait_retrying(pid_, &status, 0) == pid_) {
    reaped_ = true;
    status_ = status;
  }
}

Result<bool> Child::has_ended() {
  if (reaped_) return true;
  if (pid_ <= 0) return system_error(ECHILD);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      return info.si_pid != 0;
    }
    if (errno != EINTR) return last_system_error();
  }
}

void Child::kill_group_and_reap() {
  if (reaped_ || pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  kill_and_reap();
}

Result<Child> spawn(SpawnOptions options) {
  Child child;
  UniqueFd child_streams[3];
  RETURN_IF_ERROR(plan_stream(options.in, STDIN_FILENO, child.in_, child_streams[0]));
  RETURN_IF_ERROR(plan_stream(options.out, STDOUT_FILENO, child.out_, child_streams[1]));
  RETURN_IF_ERROR(plan_stream(options.err, STDERR_FILENO, child.err_, child_streams[2]));

  std::vector<std::string> argv_text;
  argv_text.reserve(options.args.size() + 1);
  argv_text.push_back(options.program);
  for (auto& arg : options.args) argv_text.push_back(std::move(arg));
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text = child_environment(options);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  StartPlan plan{options.program.c_str(),
                 argv.data(),
                 envp.data(),
                 {child_streams[0].get(), child_streams[1].get(), child_streams[2].get()},
                 options.process_group,
                 options.parent_death_signal};
  ASSIGN_OR_RETURN(pid_t pid, options.parent_death_signal == 0       ? start_with_posix_spawn(plan)
                               : options.parent_death_follows_caller ? start_with_vfork(plan)
                                                                     : Launcher::instance().run(plan));
  child.pid_ = pid;
  // The child's stream ends close here, so that end of file reaches the
  // parent when the child (and whatever inherited them from it) is done.
  return child;
}

Result<Output> run_capture(const std::string& program, const std::vector<std::string>& args) {
  SpawnOptions options;
  options.program = program;
  options.args = args;
  return run_capture(std::move(options));
}

Result<Output> run_capture(SpawnOptions options) {
  options.in = Stdio::kNull;
  options.out = Stdio::kPipe;
  options.err = Stdio::kPipe;
  ASSIGN_OR_RETURN(Child child, spawn(std::move(options)));

  Output output;
  // Both streams are drained together: a child that fills the stderr pipe
  // while the parent waits on stdout would otherwise block for ever.
  struct Stream {
    UniqueFd* fd;
    std::string* text;
  };
  Stream streams[2] = {{&child.stdout_pipe(), &output.out}, {&child.stderr_pipe(), &output.err}};
  char buffer[65536];
  for (;;) {
    pollfd fds[2];
    Stream* polled[2];
    nfds_t count = 0;
    for (auto& s : streams) {
      if (!s.fd->valid()) continue;
      fds[count] = pollfd{s.fd->get(), POLLIN, 0};
      polled[count] = &s;
      ++count;
    }
    if (count == 0) break;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      Error error = last_system_error();
      child.kill_and_reap();
      return error;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        Error error = last_system_error();
        child.kill_and_reap();
        return error;
      }
      if (n == 0) {
        polled[i]->fd->reset();
      } else {
        polled[i]->text->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  auto status = child.wait();
  if (!status.ok()) {
    child.kill_and_reap();
    return std::move(status).error();
  }
  output.status = *status;
  return output;
}

std::string describe_wait_status(int status) {
  auto signal_text = [](int sig) {
    std::string text = std::to_string(sig);
    if (const char* name = sigabbrev_np(sig)) text += std::string(" (SIG") + name + ")";
    return text;
  };
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signal_text(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  if (WIFSTOPPED(status)) return "stopped (not terminated) by signal: " + signal_text(WSTOPSIG(status));
  if (WIFCONTINUED(status)) return "continued (WIFCONTINUED)";
  return "unrecognised wait status: " + std::to_string(status);
}

bool exited_successfully(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace base
