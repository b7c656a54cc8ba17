// Tests of supervised child processes, with /bin/sh scripts and the built
// helper as children. A child that should not outlive a test is owned by a
// guard that kills and reaps it; grandchildren write their pid to a file so
// that the test can see them end (and end them if it must).
#include "release/runtime_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"

namespace {

namespace rp = release::runtime_process;
using std::chrono::milliseconds;
using std::chrono::seconds;

base::SpawnOptions shell(const std::string& script, std::vector<std::string> env = {}) {
  base::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  // An outer run of the tests must not pass its own markers on.
  for (const char* name : {rp::kCheckSupervisedVariable, rp::kSupervisedVariable}) {
    bool asked = false;
    for (const std::string& entry : env) asked |= entry.rfind(std::string(name) + "=", 0) == 0;
    if (!asked) options.env_unset.push_back(name);
  }
  options.env_set = std::move(env);
  return options;
}

const std::string kChecked = std::string(rp::kCheckSupervisedVariable) + "=1";

// True once `pid` is gone or a zombie (its new parent may not reap it).
bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// A grandchild started by a script: its pid from `file`; killed at scope
// exit in case a test fails to end it.
struct Grandchild {
  explicit Grandchild(std::string file) : file(std::move(file)) {}
  ~Grandchild() {
    if (pid() > 0) ::kill(pid(), SIGKILL);
  }
  pid_t pid() const { return std::atoi(test::read_text(file).c_str()); }
  std::string file;
};

// Owns a started child and reaps it on scope exit.
struct Running {
  base::Child child;
  ~Running() { child.kill_and_reap(); }
};

Running start(base::SpawnOptions options) {
  base::Result<base::Child> child = base::spawn(std::move(options));
  EXPECT_TRUE(child.ok()) << child.error().message();
  return Running{child.ok() ? std::move(child).value() : base::Child()};
}

std::string read_all(base::UniqueFd& fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fd.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  return text;
}

std::string message(const base::Status& status) {
  return status.ok() ? "<success>" : status.error().message();
}

TEST(CommandStatus, OutcomesAndErrorOutput) {
  const std::string x4096(4096, 'x');
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> env;
    std::string result;
    std::uint64_t limit = 20;
  };
  const Case cases[] = {
      {"success ignores the error output", "echo noise >&2; exit 0", {}, "<success>"},
      {"two lines and exit code 3", "echo 'first line' >&2; echo 'second line' >&2; exit 3", {},
       "runtime command failed: exit status: 3: first line second line"},
      {"no error output", "exit 4", {}, "runtime command failed: exit status: 4"},
      {"white space only", "printf ' \\r\\n\\t\\n' >&2; exit 4", {},
       "runtime command failed: exit status: 4"},
      {"signal", "kill -TERM $$", {}, "runtime command failed: signal: 15 (SIGTERM)"},
      {"10 MB of error output", "head -c 10000000 /dev/zero | tr '\\0' x >&2; exit 1", {},
       "runtime command failed: exit status: 1: " + x4096},
      {"invalid UTF-8, CR LF, white space", "printf '\\t  bad \\377 byte\\r\\nnext \\r\\n ' >&2; exit 2",
       {}, "runtime command failed: exit status: 2: bad \xEF\xBF\xBD byte  next"},
      {"standard input is the null device", "cat >&2; exit 6", {},
       "runtime command failed: exit status: 6"},
      {"time limit", "echo started >&2; exec sleep 300", {},
       "runtime command timed out: started", 1},
      // Supervised: the child reads the handshake byte from a pipe.
      {"supervised child gets the byte", "b=$(head -c 1); echo \"byte $b\" >&2; exit 5", {kChecked},
       "runtime command failed: exit status: 5: byte 1"},
      {"supervised, empty value counts", "b=$(head -c 1); [ \"$b\" = 1 ]",
       {std::string(rp::kCheckSupervisedVariable) + "="}, "<success>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message(rp::command_status(shell(c.script, c.env), c.limit)), c.result);
    EXPECT_EQ(test::child_processes(), std::vector<pid_t>{});
  }
}

TEST(CommandStatus, StartErrorIsReturned) {
  base::SpawnOptions options;
  options.program = "/nonexistent/check";
  EXPECT_EQ(message(rp::command_status(options, 1)), "No such file or directory");
}

// The supervision marker is the child's environment, inherited ones
// included: a child that waits for the byte always gets it.
TEST(CommandStatus, InheritedMarkerIsSupervised) {
  ::setenv(rp::kCheckSupervisedVariable, "1", 1);
  base::SpawnOptions options = shell("b=$(head -c 1); [ \"$b\" = 1 ] && exit 7");
  options.env_unset.clear();
  const std::string result = message(rp::command_status(options, 5));
  ::unsetenv(rp::kCheckSupervisedVariable);
  EXPECT_EQ(result, "runtime command failed: exit status: 7");
}

// Supervised checks run in their own process group, which is killed once
// the check has ended, whatever the outcome.
TEST(CommandStatus, SupervisedGroupDiesWithTheCheck) {
  struct Case {
    const char* name;
    const char* tail;
    std::string result;
  };
  const Case cases[] = {
      {"time limit", "exec sleep 300", "runtime command timed out"},
      {"success", "exit 0", "<success>"},
      {"failure", "exit 3", "runtime command failed: exit status: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Grandchild grandchild(dir.file("pid"));
    const std::string script = "head -c 1 >/dev/null; sleep 300 2>/dev/null & echo $! >'" +
                               grandchild.file + "'; " + c.tail;
    EXPECT_EQ(message(rp::command_status(shell(script, {kChecked}), 1)), c.result);
    ASSERT_GT(grandchild.pid(), 0);
    EXPECT_TRUE(ends_within(grandchild.pid(), seconds(5)));
  }
}

// An unsupervised check shares this process's group, so nothing kills its
// grandchildren; one that keeps the error pipe open, quiet or writing, must
// not hold the call.
TEST(CommandStatus, GrandchildHoldingTheErrorPipeDoesNotHoldTheCall) {
  for (const char* grandchild_command : {"sleep 300", "yes"}) {
    SCOPED_TRACE(grandchild_command);
    test::TempDir dir;
    Grandchild grandchild(dir.file("pid"));
    const std::string script = "echo before >&2; " + std::string(grandchild_command) +
                               " >&2 & echo $! >'" + grandchild.file + "'; exit 3";
    const std::string result = message(rp::command_status(shell(script), 30));
    EXPECT_EQ(result.rfind("runtime command failed: exit status: 3: before", 0), 0u) << result;
  }
}

// The real helper's side of the handshake: a checked helper run through
// command_status gets the byte and runs its mode.
TEST(CommandStatus, CheckedHelperRunsAfterTheHandshake) {
  base::SpawnOptions options;
  options.program = test::built_program("brumaldoxen-proxy-helper");
  options.env_set = {kChecked};
  EXPECT_EQ(message(rp::command_status(options, 20)),
            "runtime command failed: exit status: 2: usage: brumaldoxen-proxy-helper --config "
            "<absolute-path> | --check-bootstrap <public-key> <sing-box> <response.json> | "
            "--check-upgrade <public-key> <sing-box> <state-directory> | --check-deployment "
            "<public-key> <sing-box> <envelope> <state-directory>");
}

TEST(ProcessTree, AttachWritesTheByteAndClosesThePipe) {
  base::SpawnOptions options = shell("cat");
  options.in = base::Stdio::kPipe;
  options.out = base::Stdio::kPipe;
  options.process_group = 0;
  Running running = start(options);
  base::Result<rp::ProcessTree> tree = rp::ProcessTree::attach(running.child);
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  EXPECT_EQ(tree->group(), running.child.pid());
  EXPECT_EQ(::getpgid(running.child.pid()), running.child.pid());
  EXPECT_FALSE(running.child.stdin_pipe().valid());
  EXPECT_EQ(read_all(running.child.stdout_pipe()), "1");  // then end of input
  base::Result<int> status = running.child.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(base::exited_successfully(*status));
}

TEST(ProcessTree, FailedAttachKillsTheGroup) {
  struct Case {
    const char* name;
    base::Stdio in;
    const char* prefix;
    std::string error;
  };
  const Case cases[] = {
      {"no standard-input pipe", base::Stdio::kNull, "", "helper startup pipe missing"},
      {"reader gone", base::Stdio::kPipe, "exec 0<&-; ", "Broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    Grandchild grandchild(dir.file("pid"));
    base::SpawnOptions options = shell(std::string(c.prefix) + "sleep 300 & echo $! >'" +
                                       grandchild.file + "'; echo ready; exec sleep 300");
    options.in = c.in;
    options.out = base::Stdio::kPipe;
    options.process_group = 0;
    Running running = start(options);
    char ready[6];
    ASSERT_EQ(::read(running.child.stdout_pipe().get(), ready, sizeof ready), 6);
    base::Result<rp::ProcessTree> tree = rp::ProcessTree::attach(running.child);
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error().message(), c.error);
    base::Result<int> status = running.child.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(base::describe_wait_status(*status), "signal: 9 (SIGKILL)");
    ASSERT_GT(grandchild.pid(), 0);
    EXPECT_TRUE(ends_within(grandchild.pid(), seconds(5)));
  }
}

TEST(Stop, PoliteChildEndsWithTheTermSignal) {
  Running running = start(shell("exec sleep 300"));
  rp::stop(running.child);
  ASSERT_TRUE(running.child.reaped());
  base::Result<int> status = running.child.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(base::describe_wait_status(*status), "signal: 15 (SIGTERM)");
}

TEST(Stop, ChildIgnoringTheTermSignalIsKilledAfterTheGrace) {
  test::TempDir dir;
  const std::string seen = dir.file("seen");
  base::SpawnOptions options = shell("trap 'echo term >>\"$1\"' TERM; echo ready; "
                                     "while :; do sleep 0.05; done");
  options.args.push_back("sh");
  options.args.push_back(seen);
  options.out = base::Stdio::kPipe;
  Running running = start(options);
  char ready[6];
  ASSERT_EQ(::read(running.child.stdout_pipe().get(), ready, sizeof ready), 6);

  const auto started = std::chrono::steady_clock::now();
  rp::stop(running.child);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(running.child.reaped());
  base::Result<int> status = running.child.wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(base::describe_wait_status(*status), "signal: 9 (SIGKILL)");
  EXPECT_EQ(test::read_text(seen).substr(0, 5), "term\n");  // asked politely first
  EXPECT_GE(took, milliseconds(4900));                      // and given about 5 s
}

TEST(ReadCommandError, KeepsTheFirst4096BytesAndDrainsTheRest) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  base::UniqueFd read_end(fds[0]), write_end(fds[1]);
  // Far more than a pipe holds: the writer finishes only if everything is read.
  std::string text = "\n  " + std::string(5000, 'a') + std::string(10 << 20, 'b');
  std::thread writer([&] {
    (void)base::write_all(write_end.get(), text);
    write_end.reset();
  });
  const std::string cleaned = rp::read_command_error(std::move(read_end));
  writer.join();
  EXPECT_EQ(cleaned, std::string(4093, 'a'));
}

TEST(CleanCommandError, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"one\ntwo\r\nthree\n", "one two  three"},
      {"\xC2\xA0\xE3\x80\x80 wide white space \xE2\x80\x83\n", "wide white space"},
      {"bad \xFF\xFE byte", "bad \xEF\xBF\xBD\xEF\xBF\xBD byte"},
      // A multi-byte character cut at byte 4096 becomes one replacement.
      {std::string(4095, 'z') + "\xE2\x82\xAC tail", std::string(4095, 'z') + "\xEF\xBF\xBD"},
      {std::string(4096, 'z') + "more", std::string(4096, 'z')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rp::clean_command_error(c.in), c.out) << c.in.substr(0, 40);
    EXPECT_TRUE(base::valid_utf8(rp::clean_command_error(c.in)));
  }
}

}  // namespace
