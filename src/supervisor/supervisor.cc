// The supervisor: start-up, the helper child loop, the trial of an activated
// runtime, and the exit handling with its rollback and restart rules.
#include "supervisor/supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/service_notify.h"
#include "engine/dns_guard.h"
#include "engine/engine.h"
#include "host/config.h"
#include "host/event_log.h"
#include "host/journal.h"
#include "host/shutdown.h"
#include "host/storage.h"
#include "release/manifest.h"
#include "release/runtime_process.h"
#include "runtime/activation.h"
#include "runtime/staging.h"
#include "runtime/transaction.h"
#include "supervisor/lifecycle.h"
#include "supervisor/service_report.h"

namespace supervisor::runtime_update {
namespace {

namespace update = runtime::runtime_update;
using Clock = std::chrono::steady_clock;
using host::SHUTDOWN_REQUESTED;

constexpr char kLockPoisoned[] = "runtime update lock poisoned";

// Writes "1" to `path`, replacing what was there (never through a link).
base::Status write_marker(const std::string& path) { return base::write_private_text(path, "1"); }

void remove_quietly(const std::string& path) { (void)::unlink(path.c_str()); }

bool exists(const std::string& path) { return base::lstat_path(path).ok(); }

// The daemon leaves the DNS guard standing whenever it ends with the proxy
// still wanted, for the helper that follows; once a user's stop or the
// service's end has made the proxy unwanted, lookups go to the network
// again from here.
void remove_dns_guard(const host::RotatingLogger& logger) {
  base::Result<std::size_t> left = engine::dns_guard::count();
  if (left.ok() && *left == 0) return;
  base::Status removed = engine::dns_guard::remove();
  // Rules that could not even be listed are removed all the same, quietly:
  // there may have been none.
  if (!left.ok()) return;
  logger.event("network", removed.ok() ? "DNS guard removed"
                                       : "DNS guard could not be removed: " + removed.error().message());
}

// Sleeps `length` in steps of at most `step`, ending early on shutdown; the
// main loop goes round at each step.
void pause(std::chrono::milliseconds length, std::chrono::milliseconds step,
           ServiceReport& report) {
  const auto until = Clock::now() + length;
  while (!SHUTDOWN_REQUESTED.load()) {
    const auto now = Clock::now();
    report.turn(now);
    if (now >= until) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, until - now));
  }
}

// The one update lock of the process, shared with the stage worker.
using UpdateLock = base::PlainMutex;

// Holds the update lock, waiting for it; a poisoned lock is an error. The
// stage worker may hold it through a whole download: the main loop goes on
// turning at every `step` while it waits, so the wait is not taken for a hang.
base::Result<UpdateLock::Guard> wait_for_lock(UpdateLock& lock, std::chrono::milliseconds step,
                                              ServiceReport& report) {
  for (;;) {
    std::optional<UpdateLock::Guard> guard = lock.try_lock();
    if (guard) {
      if (guard->poisoned()) return base::Error(kLockPoisoned);
      return std::move(*guard);
    }
    report.turn();
    std::this_thread::sleep_for(step);
  }
}

// The helper child and everything it started: one process group. Killing
// the group on every way out of the supervisor leaves nothing behind.
class HelperTree {
 public:
  HelperTree() = default;
  HelperTree(const HelperTree&) = delete;
  HelperTree& operator=(const HelperTree&) = delete;
  ~HelperTree() { end(); }

  base::Status start(const std::string& program, const std::string& config_path,
                     const host::RotatingLogger& logger) {
    base::SpawnOptions options;
    options.program = program;
    options.args = {"--config", config_path};
    options.in = base::Stdio::kPipe;
    // Under the service manager's journal the helper writes its events there
    // through its standard output: its standard error is the pipe below.
    options.out = host::names_journal_stream(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO)
                      ? base::Stdio::kInherit
                      : base::Stdio::kNull;
    options.err = base::Stdio::kPipe;
    options.process_group = 0;
    options.env_set = {std::string(release::runtime_process::kSupervisedVariable) + "=1",
                       "TAVREL_UPDATE_COORDINATOR_VERSION=1"};
    ASSIGN_OR_RETURN(base::Child child, base::spawn(std::move(options)));
    child_ = std::move(child);
    running_ = true;
    engine::forward_process_output(std::move(child_.stderr_pipe()), logger, "runtime-helper",
                                   std::make_shared<std::atomic<bool>>(false));
    base::Result<release::runtime_process::ProcessTree> tree =
        release::runtime_process::ProcessTree::attach(child_);
    if (!tree.ok()) {
      end();
      return tree.error();
    }
    started_ = Clock::now();
    return base::ok_status();
  }

  base::Child& child() { return child_; }
  pid_t pid() const { return child_.pid(); }
  Clock::duration age() const { return Clock::now() - started_; }

  // SIGKILL to the whole group, then the child reaped (errors ignored).
  // Nothing here reaps the child before this, so the group is signalled
  // while its leader still holds the group's id.
  void end() {
    if (!running_) return;
    running_ = false;
    child_.kill_group_and_reap();
  }

 private:
  base::Child child_;
  bool running_ = false;
  Clock::time_point started_{};
};

// Why a helper's run ended.
enum class Ending { kExited, kUserStop, kShutdown, kActivation, kTrialTimedOut };

class Supervisor {
 public:
  Supervisor(host::Config config, std::string config_path, host::RotatingLogger logger,
             std::shared_ptr<UpdateLock> lock, std::shared_ptr<std::atomic<bool>> first_attempt,
             Timing timing, ServiceReport& report)
      : config_(std::move(config)),
        config_path_(std::move(config_path)),
        logger_(std::move(logger)),
        lock_(std::move(lock)),
        first_attempt_(std::move(first_attempt)),
        timing_(timing),
        update_dir_(release::runtime_update::directory(config_)),
        report_(report) {}

  base::Status run(bool activation_allowed) {
    activation_allowed_ = activation_allowed;
    while (!SHUTDOWN_REQUESTED.load()) {
      RETURN_IF_ERROR(before_start());
      first_attempt_->store(true);
      remove_quietly(base::join_path(update_dir_, "activate"));
      remove_quietly(base::join_path(update_dir_, "healthy"));
      ASSIGN_OR_RETURN(std::string program, release::runtime_update::worker());
      RETURN_IF_ERROR(tree_.start(program, config_path_, logger_));
      ASSIGN_OR_RETURN(Ending ending, watch());
      RETURN_IF_ERROR(after_exit(ending));
    }
    return base::ok_status();
  }

 private:
  // Main loop step 1: a saved stop first, else an activation when allowed.
  base::Status before_start() {
    activating_ = false;
    const lifecycle::Pending stop = lifecycle::pending(config_);
    if (stop.pending) {
      RETURN_IF_ERROR(lifecycle::acknowledge(config_, stop.requested));
      logger_.event("lifecycle", "saved stop intent applied before helper startup");
      remove_dns_guard(logger_);
      return base::ok_status();
    }
    if (!activation_allowed_) return base::ok_status();
    std::optional<UpdateLock::Guard> guard = lock_->try_lock();
    if (!guard || guard->poisoned()) return base::ok_status();
    base::Result<bool> started = update::activate(config_);
    if (started.ok()) {
      activating_ = *started;
      return base::ok_status();
    }
    logger_.event("runtime-update", "activation refused: " + started.error().message());
    return update::activation_failed(config_);
  }

  // Main loop step 5: the running helper, every poll interval.
  base::Result<Ending> watch() {
    auto next_check = Clock::now();
    for (;;) {
      ASSIGN_OR_RETURN(const bool ended, tree_.child().has_ended());
      if (ended) {
        tree_.end();
        base::Result<std::optional<int>> exited = tree_.child().try_wait();
        if (!exited.ok()) return exited.error();
        if (!exited->has_value()) return base::Error("helper exit status unavailable");
        logger_.event("runtime-helper", "helper exited: " + base::describe_wait_status(**exited));
        return Ending::kExited;
      }
      if (SHUTDOWN_REQUESTED.load()) {
        report_.stopping();
        release::runtime_process::stop(tree_.child(), true);
        return Ending::kShutdown;
      }
      if (lifecycle::pending(config_).pending) {
        release::runtime_process::stop(tree_.child(), true);
        return Ending::kUserStop;
      }
      if (!activating_ && Clock::now() >= next_check) {
        next_check = Clock::now() + timing_.activation_check;
        ASSIGN_OR_RETURN(bool activation, automatic_activation());
        if (activation) return Ending::kActivation;
      }
      if (activating_) {
        ASSIGN_OR_RETURN(std::optional<Ending> trial, trial_step());
        if (trial) return *trial;
      }
      report_.turn();
      std::this_thread::sleep_for(timing_.poll);
    }
  }

  // A staged deployment runtime that may be activated now: mark it and stop
  // the helper, holding the update lock so staging cannot change it between.
  base::Result<bool> automatic_activation() {
    if (!update::automatic_activation_ready(config_, logger_)) return false;
    std::optional<UpdateLock::Guard> guard = lock_->try_lock();
    if (!guard || guard->poisoned()) return false;
    if (!update::automatic_activation_ready(config_, logger_)) return false;
    base::Status marked = write_marker(base::join_path(update_dir_, "activate"));
    if (!marked.ok()) {
      tree_.end();
      return marked.error();
    }
    release::runtime_process::stop(tree_.child(), true);
    return true;
  }

  // The trial of an activated runtime: commit once the helper is healthy,
  // stop it once the trial has run out.
  base::Result<std::optional<Ending>> trial_step() {
    const std::string healthy = base::join_path(update_dir_, "healthy");
    if (tree_.age() >= timing_.trial_min_run &&
        healthy_marker_names(healthy, tree_.pid(), timing_.healthy_max_age)) {
      base::Result<UpdateLock::Guard> guard = wait_for_lock(*lock_, timing_.poll, report_);
      if (!guard.ok()) {
        tree_.end();
        return guard.error();
      }
      base::Status committed = update::commit(config_, logger_);
      if (!committed.ok()) {
        tree_.end();
        return committed.error();
      }
      logger_.event("runtime-update", "runtime release committed; backup removed");
      activating_ = false;
      return std::optional<Ending>();
    }
    if (tree_.age() >= timing_.trial_limit) {
      release::runtime_process::stop(tree_.child(), true);
      return std::optional<Ending>(Ending::kTrialTimedOut);
    }
    return std::optional<Ending>();
  }

  // Step 6: the whole tree ends, a stop is acknowledged only then, an
  // unfinished trial is rolled back, and the restart rule applies.
  base::Status after_exit(Ending ending) {
    tree_.end();
    const lifecycle::Pending stop = lifecycle::pending(config_);
    const bool user_stop = ending == Ending::kUserStop || stop.pending;
    // A trial ended by the user, or by the supervisor's own shutdown, says
    // nothing about the release: it is staged and tried again. The decision
    // is made durable before the stop is acknowledged and the rollback
    // starts, so that a crash in between cannot turn it into a failure.
    const bool excused = activating_ && (user_stop || ending == Ending::kShutdown);
    std::optional<UpdateLock::Guard> guard;
    if (activating_) {
      ASSIGN_OR_RETURN(UpdateLock::Guard held, wait_for_lock(*lock_, timing_.poll, report_));
      guard.emplace(std::move(held));
      if (excused) (void)update::record_stopped_trial(config_);
    }
    if (stop.pending) {
      RETURN_IF_ERROR(lifecycle::acknowledge(config_, stop.requested));
      logger_.event("lifecycle", "user stop persisted after the complete helper tree exited");
      remove_dns_guard(logger_);
    }
    if (activating_) {
      RETURN_IF_ERROR(update::rollback(config_));
      if (excused) (void)update::excuse_stopped_trial(config_, true);
      logger_.event("runtime-update", "runtime startup failed; complete runtime restored");
      activating_ = false;
    }
    guard.reset();
    if (ending == Ending::kShutdown) return base::ok_status();
    if (!user_stop && exists(base::join_path(update_dir_, "activate"))) {
      activation_allowed_ = true;
      return base::ok_status();
    }
    activation_allowed_ = false;
    pause(timing_.restart_wait, timing_.poll, report_);
    return base::ok_status();
  }

  const host::Config config_;
  const std::string config_path_;
  const host::RotatingLogger logger_;
  const std::shared_ptr<UpdateLock> lock_;
  const std::shared_ptr<std::atomic<bool>> first_attempt_;
  const Timing timing_;
  const std::string update_dir_;
  ServiceReport& report_;
  HelperTree tree_;
  bool activation_allowed_ = false;
  bool activating_ = false;
};

// Executes the installed helper executable again with the supervisor's
// arguments; returns only on failure.
base::Status restart_as_installed(const std::string& config_path) {
  ASSIGN_OR_RETURN(std::string program, release::runtime_update::worker());
  std::fflush(nullptr);
  const char* argv[] = {program.c_str(), "--supervise", config_path.c_str(), nullptr};
  ::execv(program.c_str(), const_cast<char* const*>(argv));
  return base::last_system_error();
}

}  // namespace

bool healthy_marker_names(const std::string& path, pid_t pid, std::chrono::milliseconds max_age) {
  base::Result<struct stat> info = base::lstat_path(path);
  if (!info.ok() || !S_ISREG(info->st_mode)) return false;
  base::Result<std::string> text = base::read_file(path, 64, "healthy marker too large");
  if (!text.ok() || *text != std::to_string(pid)) return false;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto modified = std::chrono::seconds(info->st_mtim.tv_sec) +
                        std::chrono::nanoseconds(info->st_mtim.tv_nsec);
  const auto wall = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  return wall - modified < max_age;
}

base::Status supervise(const std::string& config_path, const Timing& timing) {
  // 1-4. Configuration, directories, the event log.
  ASSIGN_OR_RETURN(host::Config config, host::Config::load(config_path));
  RETURN_IF_ERROR(host::check_root_only_paths(config));
  // The state directory is proven root's alone before anything in it is
  // made, read or run: the rollback below installs and executes its backup.
  RETURN_IF_ERROR(base::create_directories(config.state_directory));
  RETURN_IF_ERROR(host::secure_private_directory(config.state_directory));
  const std::string update_dir = release::runtime_update::directory(config);
  RETURN_IF_ERROR(host::private_dir(update_dir));
  RETURN_IF_ERROR(base::create_directories(config.runtime_directory));
  RETURN_IF_ERROR(host::secure_runtime_directory(config));
  host::RotatingLogger logger = host::RotatingLogger::from_config(config);

  // 5. An activation that a crash interrupted is undone before anything
  //    runs. If that put the old helper executable back, this process may
  //    be the new program: it becomes the restored one before going on.
  //    A trial that a stop ended is not the release's failure, also when
  //    the supervisor died before it could act on the journalled stop or
  //    finish the rollback (errors leave the record for the next start).
  if (exists(lifecycle::journal(config.state_directory))) (void)update::record_stopped_trial(config);
  ASSIGN_OR_RETURN(bool restored, update::rollback(config));
  (void)update::excuse_stopped_trial(config, false);
  if (restored) RETURN_IF_ERROR(restart_as_installed(config_path));

  // The service manager's notification socket is taken out of the
  // environment before any thread or child starts: only the supervisor
  // reports to it.
  ServiceReport report(base::ServiceNotifier::from_environment(), config.socket_path);

  // 6-8. The lifecycle socket, the stage worker, the signal handlers.
  RETURN_IF_ERROR(lifecycle::start(config, logger));
  auto lock = std::make_shared<UpdateLock>();
  auto first_attempt = std::make_shared<std::atomic<bool>>(false);
  update::start_stage_worker(config, logger, lock, SHUTDOWN_REQUESTED, first_attempt);
  host::install_signal_handlers();

  // 9. Activation at the first start only when the proxy is wanted.
  ASSIGN_OR_RETURN(bool desired_enabled, host::desired_enabled_from_disk(config.state_directory));
  report.start();
  Supervisor supervisor(config, config_path, logger, lock, first_attempt, timing, report);
  base::Status ran = supervisor.run(desired_enabled);
  report.stopping();
  // The service is going away; the helper left the DNS guard for a
  // successor, and it goes with the service, also when the supervisor
  // failed on its way out. A supervisor that fails on its own keeps it, for
  // the restart that follows.
  if (ran.ok() || SHUTDOWN_REQUESTED.load()) remove_dns_guard(logger);
  return ran;
}

}  // namespace supervisor::runtime_update
