// Tests of child processes, with /bin/sh scripts as the children. Every
// child is owned by a guard that kills and reaps it, also when a test fails.
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace {

// Owns a started child and reaps it on scope exit.
class Running {
 public:
  explicit Running(base::Child child) : child_(std::move(child)) {}
  ~Running() { child_.kill_and_reap(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  base::Child* operator->() { return &child_; }
  base::Child& operator*() { return child_; }

 private:
  base::Child child_;
};

base::SpawnOptions shell(const std::string& script) {
  base::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  return options;
}

std::string read_all(base::UniqueFd& fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  fd.reset();
  return text;
}

TEST(RunCapture, StatusesAndOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-c", "exit 0"}, "exit status: 0", "", ""},
      {{"-c", "echo out; echo err >&2; exit 3"}, "exit status: 3", "out\n", "err\n"},
      {{"-c", "exit 255"}, "exit status: 255", "", ""},
      {{"-c", "kill -TERM $$"}, "signal: 15 (SIGTERM)", "", ""},
      {{"-c", "echo partial; kill -KILL $$"}, "signal: 9 (SIGKILL)", "partial\n", ""},
      // Arguments arrive verbatim, one argv entry each.
      {{"-c", "printf '[%s]' \"$0\" \"$@\"", "zero", "a b", "", "*"}, "exit status: 0",
       "[zero][a b][][*]", ""},
      // Standard input is the null device.
      {{"-c", "cat; echo done"}, "exit status: 0", "done\n", ""},
  };
  for (const auto& c : cases) {
    auto output = base::run_capture("/bin/sh", c.args);
    ASSERT_TRUE(output.ok()) << c.args[1] << ": " << output.error().message();
    EXPECT_EQ(base::describe_wait_status(output->status), c.status) << c.args[1];
    EXPECT_EQ(output->out, c.out) << c.args[1];
    EXPECT_EQ(output->err, c.err) << c.args[1];
    EXPECT_EQ(base::exited_successfully(output->status), c.status == "exit status: 0");
  }
}

// The child writes 4 MiB to stderr before the first byte of stdout: reading
// one stream after the other would block both processes for ever.
TEST(RunCapture, DrainsBothLargeStreams) {
  const std::size_t err_size = 4u << 20, out_size = 6u << 20;
  auto output = base::run_capture(
      "/bin/sh", {"-c", "head -c " + std::to_string(err_size) + " /dev/zero | tr '\\0' e >&2; "
                        "head -c " + std::to_string(out_size) + " /dev/zero | tr '\\0' o"});
  ASSERT_TRUE(output.ok()) << output.error().message();
  EXPECT_EQ(base::describe_wait_status(output->status), "exit status: 0");
  EXPECT_EQ(output->err.size(), err_size);
  EXPECT_EQ(output->out.size(), out_size);
  EXPECT_EQ(std::count(output->err.begin(), output->err.end(), 'e'), static_cast<long>(err_size));
  EXPECT_EQ(std::count(output->out.begin(), output->out.end(), 'o'), static_cast<long>(out_size));
}

// Every spawn test runs on both ways of starting a child: posix_spawn, and
// vfork and exec from the launcher thread when a parent-death signal is set.
class Spawn : public ::testing::TestWithParam<int> {
 protected:
  base::Result<base::Child> start(base::SpawnOptions options) {
    options.parent_death_signal = GetParam();
    return base::spawn(std::move(options));
  }
};
INSTANTIATE_TEST_SUITE_P(StartPaths, Spawn, ::testing::Values(0, SIGKILL),
                         [](const auto& info) {
                           return std::string(info.param == 0 ? "PosixSpawn" : "ParentDeathSignal");
                         });

TEST_P(Spawn, StartFailuresCarryTheSystemText) {
  test::TempDir dir;
  test::write_text(dir.file("plain"), "#!/bin/sh\nexit 0\n", 0600);
  struct Case {
    std::string program;
    std::string error;
  } cases[] = {
      {dir.file("missing"), "No such file or directory"},
      {dir.file("plain"), "Permission denied"},
      {dir.path(), "Permission denied"},
      {"sh", "No such file or directory"},  // never searched on PATH
  };
  for (const auto& c : cases) {
    base::SpawnOptions options;
    options.program = c.program;
    auto child = start(options);
    ASSERT_FALSE(child.ok()) << c.program;
    EXPECT_EQ(child.error().message(), c.error) << c.program;
    auto captured = base::run_capture(c.program, {});
    ASSERT_FALSE(captured.ok()) << c.program;
    EXPECT_EQ(captured.error().message(), c.error) << c.program;
  }
}

TEST_P(Spawn, StdinPipeAndNullStreams) {
  base::SpawnOptions options;
  options.program = "/bin/cat";
  options.in = base::Stdio::kPipe;
  options.out = base::Stdio::kPipe;
  auto started = start(options);
  ASSERT_TRUE(started.ok()) << started.error().message();
  Running cat(std::move(started).value());
  EXPECT_FALSE(cat->stderr_pipe().valid());  // only asked-for pipes exist
  ASSERT_TRUE(base::write_all(cat->stdin_pipe().get(), "hello\n").ok());
  cat->stdin_pipe().reset();  // end of file for the child
  EXPECT_EQ(read_all(cat->stdout_pipe()), "hello\n");
  auto status = cat->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(base::describe_wait_status(*status), "exit status: 0");
}

// With the parent's standard input and output closed, pipe2 hands out
// descriptors 0 and 1 for the stderr pipe; the null device opened on the
// child's 0 and 1 must not clobber the end meant for its 2.
TEST_P(Spawn, WorksWhenParentStdioIsClosed) {
  fflush(stdout);
  int saved_in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  int saved_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved_in, 0);
  ASSERT_GE(saved_out, 0);
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  auto options = shell("echo through >&2");
  options.err = base::Stdio::kPipe;
  auto started = start(options);
  ::dup2(saved_in, STDIN_FILENO);
  ::dup2(saved_out, STDOUT_FILENO);
  ::close(saved_in);
  ::close(saved_out);
  ASSERT_TRUE(started.ok()) << started.error().message();
  Running child(std::move(started).value());
  EXPECT_EQ(read_all(child->stderr_pipe()), "through\n");
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(base::exited_successfully(*status));
}

TEST_P(Spawn, InheritedStdoutReachesParentStream) {
  test::TempDir dir;
  int file = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  fflush(stdout);
  int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 0);
  ::dup2(file, STDOUT_FILENO);
  ::close(file);
  auto options = shell("echo inherited");
  options.out = base::Stdio::kInherit;
  auto started = start(options);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ASSERT_TRUE(started.ok()) << started.error().message();
  Running child(std::move(started).value());
  ASSERT_TRUE(child->wait().ok());
  EXPECT_EQ(test::read_text(dir.file("out")), "inherited\n");
}

// A child holds its three standard streams and nothing else: not the pipes
// of another child, and not a descriptor this process holds without
// close-on-exec (as one inherited from whatever started it).
TEST_P(Spawn, ChildHoldsOnlyItsStandardStreams) {
  base::SpawnOptions holder_options = shell("exec cat");
  holder_options.in = base::Stdio::kPipe;
  auto holder_started = start(holder_options);
  ASSERT_TRUE(holder_started.ok());
  Running holder(std::move(holder_started).value());
  base::UniqueFd stray(::open("/dev/null", O_RDONLY));  // no O_CLOEXEC
  ASSERT_TRUE(stray.valid());
  base::UniqueFd high(::fcntl(stray.get(), F_DUPFD, 1000));
  ASSERT_TRUE(high.valid());

  auto lister_options = shell("ls /proc/$$/fd");
  lister_options.out = base::Stdio::kPipe;
  auto lister_started = start(lister_options);
  ASSERT_TRUE(lister_started.ok()) << lister_started.error().message();
  Running lister(std::move(lister_started).value());
  EXPECT_EQ(read_all(lister->stdout_pipe()), "0\n1\n2\n");
  holder->stdin_pipe().reset();
  auto status = holder->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(base::exited_successfully(*status));
}

TEST_P(Spawn, EnvironmentSetReplaceAndUnset) {
  struct Restore {
    ~Restore() {
      for (const char* name : {"BASE_PROC_KEEP", "BASE_PROC_REPLACE", "BASE_PROC_DROP"}) ::unsetenv(name);
    }
  } restore;
  ::setenv("BASE_PROC_KEEP", "keep", 1);
  ::setenv("BASE_PROC_REPLACE", "old", 1);
  ::setenv("BASE_PROC_DROP", "drop", 1);
  base::SpawnOptions options;
  options.program = "/usr/bin/env";
  options.out = base::Stdio::kPipe;
  options.env_set = {"BASE_PROC_REPLACE=new", "BASE_PROC_NEW=a=b", "BASE_PROC_TWICE=1",
                     "BASE_PROC_TWICE=2", "BASE_PROC_BOTH=x"};
  options.env_unset = {"BASE_PROC_DROP", "BASE_PROC_BOTH", "BASE_PROC_ABSENT"};
  auto started = start(options);
  ASSERT_TRUE(started.ok()) << started.error().message();
  Running env(std::move(started).value());
  std::istringstream lines(read_all(env->stdout_pipe()));
  std::vector<std::string> ours;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("BASE_PROC_", 0) == 0) ours.push_back(line);
  }
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"BASE_PROC_KEEP=keep", "BASE_PROC_NEW=a=b",
                                            "BASE_PROC_REPLACE=new", "BASE_PROC_TWICE=2"}));
  ASSERT_TRUE(env->wait().ok());
}

// The daemon ignores or blocks signals; its children must not inherit that.
TEST_P(Spawn, ChildStartsWithDefaultSignalsAndEmptyMask) {
  struct sigaction ignore {}, old_term {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &old_term);
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct Restore {
    struct sigaction* term;
    struct sigaction* pipe;
    sigset_t* mask;
    ~Restore() {
      ::sigaction(SIGTERM, term, nullptr);
      ::sigaction(SIGPIPE, pipe, nullptr);
      ::pthread_sigmask(SIG_SETMASK, mask, nullptr);
    }
  } restore{&old_term, &old_pipe, &old_mask};

  struct Case {
    const char* script;
    const char* status;
  } cases[] = {
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
      {"kill -PIPE $$", "signal: 13 (SIGPIPE)"},
      {"kill -INT $$", "signal: 2 (SIGINT)"},
      {"kill -USR1 $$", "signal: 10 (SIGUSR1)"},
  };
  for (const auto& c : cases) {
    auto started = start(shell(c.script));
    ASSERT_TRUE(started.ok()) << started.error().message();
    Running child(std::move(started).value());
    auto status = child->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(base::describe_wait_status(*status), c.status) << c.script;
  }
}

TEST(Child, StatusIsStoredOnceReaped) {
  auto started = base::spawn(shell("exec sleep 30"));
  ASSERT_TRUE(started.ok()) << started.error().message();
  Running child(std::move(started).value());
  auto running = child->try_wait();
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());
  EXPECT_FALSE(child->reaped());
  ASSERT_TRUE(child->kill(SIGTERM).ok());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(base::describe_wait_status(*status), "signal: 15 (SIGTERM)");
  EXPECT_TRUE(child->reaped());
  // Later calls answer from the stored status; the pid is never signalled
  // again, because it may belong to another process by now.
  auto again = child->try_wait();
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ(**again, *status);
  auto again_wait = child->wait();
  ASSERT_TRUE(again_wait.ok());
  EXPECT_EQ(*again_wait, *status);
  auto kill_after = child->kill(SIGTERM);
  ASSERT_FALSE(kill_after.ok());
  EXPECT_EQ(kill_after.error().message(), "No such process");
  child->kill_and_reap();
  EXPECT_EQ(*child->wait(), *status);
}

TEST(Child, KillAndReap) {
  auto started = base::spawn(shell("exec sleep 30"));
  ASSERT_TRUE(started.ok());
  Running child(std::move(started).value());
  child->kill_and_reap();
  EXPECT_TRUE(child->reaped());
  auto status = child->try_wait();
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ(base::describe_wait_status(**status), "signal: 9 (SIGKILL)");
  // A child that never started has no pid: nothing is signalled or waited.
  base::Child never;
  never.kill_and_reap();
  EXPECT_FALSE(never.kill(0).ok());
  EXPECT_FALSE(never.wait().ok());
}

// wait_until: the exit with the output read meanwhile, or nullopt at the
// deadline with the child left running.
TEST(Child, WaitUntil) {
  struct Case {
    std::string name;
    std::string script;
    std::chrono::milliseconds limit;
    std::optional<std::string> status;  // nullopt: still running at the deadline
    std::size_t output_bytes;
  };
  const Case cases[] = {
      {"exit", "exit 3", std::chrono::seconds(20), "exit status: 3", 0},
      // More than a pipe holds: the child finishes only because its output
      // is read while waiting.
      {"large output", "head -c 1048576 /dev/zero", std::chrono::seconds(20), "exit status: 0", 1048576},
      // A descendant that keeps the pipe open does not delay the answer;
      // its pid is the output, so the test can end it.
      {"pipe held by a descendant", "sleep 30 & echo $!", std::chrono::seconds(20), "exit status: 0", 0},
      {"deadline", "exec sleep 30", std::chrono::milliseconds(100), std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::SpawnOptions options = shell(c.script);
    options.out = base::Stdio::kPipe;
    auto started = base::spawn(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error().message();
    Running child(std::move(started).value());
    std::string output;
    auto status = child->wait_until(std::chrono::steady_clock::now() + c.limit, &child->stdout_pipe(), &output);
    ASSERT_TRUE(status.ok()) << status.error().message();
    if (c.name == "pipe held by a descendant") {
      // The echo may still be on its way: read the pid to its end of line.
      while (output.find('\n') == std::string::npos && child->stdout_pipe().valid()) {
        char byte;
        if (::read(child->stdout_pipe().get(), &byte, 1) != 1) break;
        output += byte;
      }
      ASSERT_FALSE(output.empty());
      ::kill(static_cast<pid_t>(std::stol(output)), SIGKILL);
      output.clear();
    } else if (c.status.has_value()) {
      // The wait returns at the exit; what the child wrote last may still be
      // in the pipe, as its callers know. Nothing else holds the pipe here.
      char buffer[65536];
      for (ssize_t n; (n = ::read(child->stdout_pipe().get(), buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(n));
      }
    }
    EXPECT_EQ(status->has_value() ? std::optional(base::describe_wait_status(**status)) : std::nullopt, c.status);
    EXPECT_EQ(child->reaped(), c.status.has_value());
    EXPECT_EQ(output.size(), c.output_bytes);
  }
}

TEST(Child, ProcessGroups) {
  auto leader_options = shell("exec sleep 30");
  leader_options.process_group = 0;
  auto leader_started = base::spawn(leader_options);
  ASSERT_TRUE(leader_started.ok()) << leader_started.error().message();
  Running leader(std::move(leader_started).value());
  EXPECT_EQ(::getpgid(leader->pid()), leader->pid());

  auto member_options = shell("exec sleep 30");
  member_options.process_group = leader->pid();
  auto member_started = base::spawn(member_options);
  ASSERT_TRUE(member_started.ok()) << member_started.error().message();
  Running member(std::move(member_started).value());
  EXPECT_EQ(::getpgid(member->pid()), leader->pid());

  auto plain_started = base::spawn(shell("exec sleep 30"));
  ASSERT_TRUE(plain_started.ok());
  Running plain(std::move(plain_started).value());
  EXPECT_EQ(::getpgid(plain->pid()), ::getpgrp());

  // One signal to the group ends both of its members and nobody else.
  ASSERT_EQ(::kill(-leader->pid(), SIGTERM), 0);
  for (Running* r : {&leader, &member}) {
    auto status = (*r)->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(base::describe_wait_status(*status), "signal: 15 (SIGTERM)");
  }
  auto plain_status = plain->try_wait();
  ASSERT_TRUE(plain_status.ok());
  EXPECT_FALSE(plain_status->has_value());
}

// A group is signalled only while its leader is unreaped (an ended leader
// stays a zombie until then); once the leader has been reaped its id may
// name another group, so nothing is signalled.
TEST(Child, GroupIsKilledOnlyBeforeItsLeaderIsReaped) {
  for (const bool reaped_first : {false, true}) {
    SCOPED_TRACE(reaped_first ? "leader reaped first" : "leader ended, unreaped");
    auto leader_options = shell("exec sleep 30");
    leader_options.process_group = 0;
    auto leader_started = base::spawn(leader_options);
    ASSERT_TRUE(leader_started.ok()) << leader_started.error().message();
    Running leader(std::move(leader_started).value());
    auto member_options = shell("exec sleep 30");
    member_options.process_group = leader->pid();
    auto member_started = base::spawn(member_options);
    ASSERT_TRUE(member_started.ok()) << member_started.error().message();
    Running member(std::move(member_started).value());

    ASSERT_EQ(::kill(leader->pid(), SIGTERM), 0);
    if (reaped_first) {
      ASSERT_TRUE(leader->wait().ok());
    } else {
      for (;;) {
        auto ended = leader->has_ended();
        ASSERT_TRUE(ended.ok()) << ended.error().message();
        if (*ended) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_FALSE(leader->reaped());
    }
    leader->kill_group_and_reap();
    EXPECT_TRUE(leader->reaped());
    auto leader_status = leader->try_wait();
    ASSERT_TRUE(leader_status.ok() && leader_status->has_value());
    EXPECT_EQ(base::describe_wait_status(**leader_status), "signal: 15 (SIGTERM)");
    if (reaped_first) {
      auto still = member->try_wait();
      ASSERT_TRUE(still.ok());
      EXPECT_FALSE(still->has_value()) << "a group was signalled after its leader was reaped";
    } else {
      auto status = member->wait();
      ASSERT_TRUE(status.ok());
      EXPECT_EQ(base::describe_wait_status(*status), "signal: 9 (SIGKILL)");
    }
  }
}

TEST(WaitStatus, Descriptions) {
  struct Case {
    int status;
    const char* text;
    bool success;
  } cases[] = {
      {0, "exit status: 0", true},
      {1 << 8, "exit status: 1", false},
      {255 << 8, "exit status: 255", false},
      {SIGKILL, "signal: 9 (SIGKILL)", false},
      {SIGTERM, "signal: 15 (SIGTERM)", false},
      {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)", false},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)", false},
      {35, "signal: 35", false},  // a real-time signal has no short name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::describe_wait_status(c.status), c.text) << c.status;
    EXPECT_EQ(base::exited_successfully(c.status), c.success) << c.status;
  }
}

// The parent-death signal belongs to the thread that started the child, so
// children are started by a launcher thread that lives as long as the
// process: one started on behalf of a short-lived thread keeps running.
TEST(ParentDeathSignal, ChildOutlivesTheThreadThatAskedForIt) {
  base::Result<base::Child> started = base::system_error(EINVAL);
  std::thread([&started]() {
    auto options = shell("exec sleep 30");
    options.parent_death_signal = SIGKILL;
    options.process_group = 0;
    started = base::spawn(std::move(options));
  }).join();
  ASSERT_TRUE(started.ok()) << started.error().message();
  Running child(std::move(started).value());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto status = child->try_wait();
  ASSERT_TRUE(status.ok());
  EXPECT_FALSE(status->has_value()) << base::describe_wait_status(**status);
}

// Run by the next test in a child copy of this program: starts a sleeper
// with the parent-death signal, prints its pid and waits to be killed.
TEST(ParentDeathSignal, HelperProcess) {
  if (std::getenv("PROCESS_TEST_DEATH_HELPER") == nullptr) GTEST_SKIP() << "only as a helper";
  auto options = shell("exec sleep 60");
  options.parent_death_signal = SIGKILL;
  auto started = base::spawn(std::move(options));
  if (!started.ok()) std::_Exit(3);
  std::printf("sleeper=%d\n", static_cast<int>(started->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}

TEST(ParentDeathSignal, ChildEndsWithAKilledParent) {
  // Orphans come to this process, so the sleeper can be reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  struct Restore {
    ~Restore() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } restore;
  base::SpawnOptions options;
  options.program = "/proc/self/exe";
  options.args = {"--gtest_filter=ParentDeathSignal.HelperProcess"};
  options.env_set = {"PROCESS_TEST_DEATH_HELPER=1"};
  options.out = base::Stdio::kPipe;
  auto started = base::spawn(options);
  ASSERT_TRUE(started.ok()) << started.error().message();
  Running helper(std::move(started).value());
  std::string out;
  char c;
  while (out.find('\n', out.find("sleeper=")) == std::string::npos &&
         ::read(helper->stdout_pipe().get(), &c, 1) == 1) {
    out += c;
  }
  const std::size_t at = out.find("sleeper=");
  const pid_t sleeper = at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 8);
  ASSERT_GT(sleeper, 0) << out;
  helper->kill_and_reap();
  int status = 0;
  ASSERT_EQ(::waitpid(sleeper, &status, 0), sleeper);
  EXPECT_EQ(base::describe_wait_status(status), "signal: 9 (SIGKILL)");
}

}  // namespace
