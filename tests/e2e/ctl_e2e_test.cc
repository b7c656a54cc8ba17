// The control tool as people run it: against the real daemon with the
// stand-in core (root, a TUN device), as an unprivileged user kept out by
// the socket group, and against small stand-in servers on both sockets for
// the answers the daemon never gives.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "support/core_env.h"
#include "support/daemon_harness.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"

namespace {

// One run of the tool; the helpers return a default value (status -1, both streams empty) after
// recording a failure, so a test's own checks on status and output fail as well.
struct CtlRun {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
  std::string err;
};

std::string ctl_program() { return test::built_program("brumaldoxen-proxy-ctl"); }

// Runs the tool with `args` and captures both streams; a run that could not be started is reported
// through ADD_FAILURE and yields the default CtlRun.
CtlRun run_ctl(const std::vector<std::string>& args) {
  base::Result<base::Output> output = base::run_capture(ctl_program(), args);
  if (!output.ok()) {
    ADD_FAILURE() << output.error().message();
    return {};
  }
  // A tool killed by a signal maps to -1, which no expected exit status in these tests equals.
  return {WIFEXITED(output->status) ? WEXITSTATUS(output->status) : -1, output->out, output->err};
}

// Reads until end of file; a read error also ends the loop and keeps what was read. On a pipe or
// socket this waits until every writer has closed its end.
std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// Runs the tool as the user `nobody` with exactly `groups` as its
// supplementary groups, the way a person outside (or inside) the socket
// group would.
CtlRun run_ctl_as_nobody(const std::vector<gid_t>& groups, const std::vector<std::string>& args) {
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) {
    ADD_FAILURE() << "no user nobody";
    return {};
  }
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const std::string program = ctl_program();
  // execv takes non-const char pointers, so the arguments are copied into `storage`, which
  // outlives the fork and keeps every argv pointer valid until exec.
  std::vector<std::string> storage = args;
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  // O_CLOEXEC keeps the pipe ends from leaking into the tool; dup2 makes new descriptors 1 and 2
  // without the flag, so only those survive exec.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  const pid_t pid = fork();
  // In the child, the groups and gid are changed before setuid, because once the process is
  // `nobody` it may no longer change either. Exit 126 marks a failed identity change or redirect,
  // and 127 a failed exec.
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0 ||
        dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) {
      _exit(126);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent closes its copies of the write ends; otherwise read_all would never see end of file
  // after the tool exits.
  close(out[1]);
  close(err[1]);
  CtlRun run;
  run.out = read_all(out[0]);
  run.err = read_all(err[0]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  // When fork failed, the write ends are already closed, so both reads returned at once with
  // nothing before this check.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "fork or wait failed";
    return run;
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a trailing newline is still examined; a trailing newline ends the loop
    // without adding an empty line.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // rfind with start 0 only matches at the beginning. For example "Proxy:       off\nNode: x"
    // with prefix "Proxy:" gives just the first line.
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
    start = end + 1;
  }
  return found;
}

// The running-daemon fixture supplies `daemon_`, `env_` and `kit_` as used below; these helpers
// build the tool's arguments and input files on top of them.
class CtlE2e : public test::RunningDaemonFixture {
 protected:
  std::vector<std::string> at_socket(std::vector<std::string> args) const {
    // Options go before the command, so `--socket PATH` is put at the front of whatever the test
    // passes.
    args.insert(args.begin(), {"--socket", daemon_->paths().socket});
    return args;
  }
  std::string write_file(const std::string& name, const std::string& text) const {
    const std::string path = env_->file(name);
    test::write_text(path, text);
    return path;
  }

  // Pins the time zone to UTC for as long as the fixture lives, so the grant's expiry below is
  // printed with "UTC".
  test::ScopedEnv zone_{"TZ", "UTC0"};
};

TEST_F(CtlE2e, StatusStartStopAndCachedStart) {
  CtlRun status = run_ctl(at_socket({"status"}));
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.err, "");
  // Comparing the whole vector checks both the text and that the line appears exactly once.
  EXPECT_EQ(lines_with(status.out, "Proxy:"), std::vector<std::string>{"Proxy:       off"});
  EXPECT_EQ(lines_with(status.out, "Recovering:"), std::vector<std::string>{"Recovering:  no"});
  EXPECT_EQ(lines_with(status.out, "Runtime:"),
            std::vector<std::string>{"Runtime:     current, version 2026111601"});
  EXPECT_EQ(lines_with(status.out, "Deployment:"), std::vector<std::string>{"Deployment:  pending"});
  EXPECT_TRUE(lines_with(status.out, "Node:").empty()) << status.out;

  const std::string envelope = write_file("envelope.json", kit_.bootstrap_envelope_text() + "\n");
  CtlRun started = run_ctl(at_socket({"start", envelope, "--reason", "tray"}));
  EXPECT_EQ(started.status, 0) << started.err;
  // Everything up to the grant line is compared exactly; the grant line itself holds a remaining
  // time that depends on the clock.
  EXPECT_EQ(started.out.substr(0, started.out.find("Grant:")),
            "proxy started\nProxy:       on\nNode:        " + daemon_->status().string("nodeId") + "\n");
  ASSERT_EQ(lines_with(started.out, "Grant:").size(), 1u) << started.out;
  // Only the line's start is checked, because the "(in …" part changes with the current time.
  EXPECT_EQ(lines_with(started.out, "Grant:")[0].rfind(
                "Grant:       expires 2100-01-01 00:00:00 UTC (in ", 0),
            0u)
      << started.out;
  EXPECT_EQ(lines_with(started.out, "Policy:").size(), 1u);
  EXPECT_EQ(test::count_events_with_prefix(daemon_->paths().log,
                                           "component=engine start requested reason=tray "),
            1u);

  // --json gives the answer as the helper wrote it, on one line; the
  // configuration file finds the socket as well as --socket does.
  CtlRun json = run_ctl({"--config", daemon_->paths().config, "--json", "status"});
  EXPECT_EQ(json.status, 0) << json.err;
  ASSERT_FALSE(json.out.empty());
  EXPECT_EQ(json.out.back(), '\n');
  // The first newline is the last character, so the JSON answer is exactly one line.
  EXPECT_EQ(json.out.find('\n'), json.out.size() - 1);
  EXPECT_EQ(json.out.rfind(R"({"runtimeUpdate":)", 0), 0u) << json.out;
  base::Result<base::json::Value> value = base::json::parse(json.out);
  ASSERT_TRUE(value.ok() && value->is_object()) << json.out;
  EXPECT_TRUE(value->as_object().at("active").as_bool());

  CtlRun stopped = run_ctl(at_socket({"stop"}));
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  // Output is compared only up to the traffic line, whose figures vary between runs.
  EXPECT_EQ(stopped.out.substr(0, stopped.out.find("Traffic:")), "proxy stopped\nProxy:       off\n");
  EXPECT_TRUE(env_->live_core_pids().empty());

  CtlRun cached = run_ctl(at_socket({"start-cached"}));
  EXPECT_EQ(cached.status, 0) << cached.err;
  EXPECT_EQ(lines_with(cached.out, "Proxy:"), std::vector<std::string>{"Proxy:       on"});
  // The cached start comes from the daemon's cache, without any envelope, and runs exactly one
  // core.
  EXPECT_EQ(env_->live_core_pids().size(), 1u);
  EXPECT_EQ(test::count_events_with_prefix(daemon_->paths().log,
                                           "component=startup phase=verify-cache reason=ctl "),
            1u);
  // Stops the proxy so the core does not outlive the test.
  EXPECT_TRUE(run_ctl(at_socket({"stop"})).status == 0);
}

// The tool run on a pseudo-terminal, as in a person's terminal window: what
// it drew, and how it ended (the exit status, or 128 + the signal).
struct TerminalRun {
  int status = -1;
  std::string screen;
};

// Runs the tool with `args` on a new pseudo-terminal (TERM=xterm, colour
// allowed). With `interrupt`, types Ctrl-C once the first frame is drawn.
TerminalRun run_ctl_on_terminal(const std::vector<std::string>& args, bool interrupt) {
  TerminalRun run;
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return run;
  }
  const std::string program = ctl_program();
  std::vector<std::string> storage = args;
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string term = "TERM=xterm";
  std::string zone = "TZ=UTC0";
  // The child gets only these two variables, so its colour choice and time zone do not depend on
  // the test's own environment.
  char* envp[] = {term.data(), zone.data(), nullptr};
  const pid_t pid = fork();
  // setsid followed by TIOCSCTTY makes the slave the child's controlling terminal, so a Ctrl-C
  // typed on the master reaches the tool as SIGINT.
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, 0) < 0 || dup2(slave, 1) < 0 ||
        dup2(slave, 2) < 0) {
      _exit(127);
    }
    close(master);
    execve(program.c_str(), argv.data(), envp);
    _exit(127);
  }
  // With the parent's slave closed, the master's read fails once the tool exits and the last slave
  // descriptor goes away; that ends the loop below.
  close(slave);
  // Starting as "already interrupted" when no interrupt is wanted means Ctrl-C is never typed.
  bool interrupted = !interrupt;
  char buffer[4096];
  for (;;) {
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, 15000) <= 0) break;  // the view always draws within seconds
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the tool has ended and closed the terminal
    run.screen.append(buffer, static_cast<std::size_t>(n));
    // "down " is on the first frame's second row, so Ctrl-C is written only after a full frame has
    // been drawn, and only once.
    if (!interrupted && run.screen.find("down ") != std::string::npos) {
      interrupted = true;
      (void)!write(master, "\x03", 1);
    }
  }
  close(master);
  int status = 0;
  if (waitpid(pid, &status, 0) == pid) {
    // Whether the tool exits with 130 itself or dies from SIGINT (2), the result is 130.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return run;
}

TEST_F(CtlE2e, WatchDrawsOnATerminalAndPrintsLinesThroughAPipe) {
  const std::string envelope = write_file("envelope.json", kit_.bootstrap_envelope_text() + "\n");
  ASSERT_EQ(run_ctl(at_socket({"start", envelope})).status, 0);
  // Only the prefix up to "up " is fixed; the uptime after it changes from frame to frame.
  const std::string line = "proxy on, node " + daemon_->status().string("nodeId") +
                           ", runtime 2026111601, up ";

  // Through a pipe: one plain line a refresh, nothing that drives a terminal.
  CtlRun piped = run_ctl(at_socket({"watch", "--count", "2"}));
  EXPECT_EQ(piped.status, 0) << piped.err;
  const std::vector<std::string> lines = lines_with(piped.out, "proxy on");
  ASSERT_EQ(lines.size(), 2u) << piped.out;
  for (const std::string& each : lines) EXPECT_EQ(each.rfind(line, 0), 0u) << each;
  // No ESC byte at all: piped output carries no terminal control sequences.
  EXPECT_EQ(piped.out.find('\x1b'), std::string::npos);

  // On a terminal: three rows in colour with the cursor hidden, redrawn in
  // place, and the terminal put back at the end.
  TerminalRun drawn = run_ctl_on_terminal(at_socket({"watch", "--count", "2"}), false);
  EXPECT_EQ(drawn.status, 0) << drawn.screen;
  // Hide the cursor, clear the line, then switch to green before the first row.
  EXPECT_EQ(drawn.screen.rfind("\x1b[?25l\x1b[2K\x1b[32m" + line, 0), 0u) << drawn.screen;
  EXPECT_NE(drawn.screen.find("\r\n\x1b[2Kup   "), std::string::npos) << drawn.screen;
  EXPECT_NE(drawn.screen.find("\r\n\x1b[2Kdown "), std::string::npos) << drawn.screen;
  EXPECT_NE(drawn.screen.find("\u2581"), std::string::npos) << drawn.screen;
  // Carriage return and cursor-up by two rows return to the first of the three rows, so each frame
  // overwrites the last one.
  EXPECT_NE(drawn.screen.find("\r\x1b[2A"), std::string::npos) << drawn.screen;
  // Both a normal end and an interrupted one reset attributes, show the cursor again and move to a
  // new line.
  EXPECT_TRUE(drawn.screen.ends_with("\x1b[0m\x1b[?25h\r\n")) << drawn.screen;

  // Ctrl-C while it runs leaves the terminal as clean as the end does.
  TerminalRun stopped = run_ctl_on_terminal(at_socket({"watch"}), true);
  EXPECT_EQ(stopped.status, 130) << stopped.screen;
  EXPECT_TRUE(stopped.screen.ends_with("\x1b[0m\x1b[?25h\r\n")) << stopped.screen;
  EXPECT_EQ(run_ctl(at_socket({"stop"})).status, 0);
}

TEST_F(CtlE2e, HelperErrorsBadInputAndNoHelper) {
  // A null document counts as no bootstrap at all: the helper's own refusal.
  const std::string null_file = write_file("null.json", "null");
  // Exit statuses: 1 for a refusal from the helper, 2 for bad input or bad usage, 3 when no helper
  // or supervisor answers.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {at_socket({"start", null_file}), 1, "brumaldoxen-proxy-ctl: bootstrap is required\n"},
      {at_socket({"stage", null_file}), 1, "brumaldoxen-proxy-ctl: bootstrap is required\n"},
      {at_socket({"stage-deployment", null_file}), 1,
       "brumaldoxen-proxy-ctl: deployment is required\n"},
      {at_socket({"start", env_->file("missing.json")}), 2,
       "brumaldoxen-proxy-ctl: " + env_->file("missing.json") + ": No such file or directory\n"},
      {at_socket({"start", env_->dir().path()}), 2,
       "brumaldoxen-proxy-ctl: " + env_->dir().path() + ": Is a directory\n"},
      {{"--config", env_->file("missing.json"), "status"}, 3,
       "brumaldoxen-proxy-ctl: cannot read the helper configuration " + env_->file("missing.json") +
           ": No such file or directory; is the helper installed? Install its package, or name the "
           "helper's socket with --socket PATH\n"},
      {{"--socket", env_->file("nothing.sock"), "status"}, 3,
       "brumaldoxen-proxy-ctl: no helper running: is the service started? (nothing answers at " +
           env_->file("nothing.sock") + ")\n"},
      {{"--socket", daemon_->paths().socket, "stop-tree"}, 3,
       "brumaldoxen-proxy-ctl: no helper supervisor running: is the service started? (nothing "
       "answers at " + daemon_->paths().runtime + "/runtime-control.sock)\n"},
  };
  for (const auto& c : cases) {
    CtlRun run = run_ctl(c.args);
    // Every case has its command at index 2, after the two words of `--socket` or `--config`.
    EXPECT_EQ(run.status, c.status) << c.args[2];
    EXPECT_EQ(run.err, c.err) << c.args[2];
    EXPECT_EQ(run.out, "") << c.args[2];
  }

  // With --json the answer still comes out, and the error too.
  CtlRun json = run_ctl(at_socket({"--json", "start", null_file}));
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "brumaldoxen-proxy-ctl: bootstrap is required\n");
  EXPECT_NE(json.out.find(R"("ok":false,)"), std::string::npos) << json.out;

  // A trailing comma is not valid JSON; only the prefix is fixed, because the rest is the parser's
  // own message.
  CtlRun not_json = run_ctl(at_socket({"stage", write_file("text.json", "{\"a\":1,}")}));
  EXPECT_EQ(not_json.status, 2);
  EXPECT_EQ(not_json.err.rfind("brumaldoxen-proxy-ctl: " + env_->file("text.json") + ": ", 0), 0u)
      << not_json.err;

  // The command name is rejected before any socket is used, so no `--socket` is needed.
  CtlRun usage = run_ctl({"restart"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err.rfind("brumaldoxen-proxy-ctl: unknown command `restart`\nusage: ", 0), 0u);

  daemon_->stop();
  CtlRun after = run_ctl(at_socket({"status"}));
  EXPECT_EQ(after.status, 3);
  EXPECT_EQ(after.err, "brumaldoxen-proxy-ctl: no helper running: is the service started? "
                       "(nothing answers at " + daemon_->paths().socket + ")\n");
}

TEST_F(CtlE2e, OnlyTheSocketGroupGetsIn) {
  // Let everyone reach the runtime directory, so that what keeps `nobody`
  // out is the directory and the socket themselves (root:root, 0750/0660).
  ASSERT_EQ(chmod(env_->dir().path().c_str(), 0711), 0);
  const group* root = getgrnam("root");
  ASSERT_NE(root, nullptr);

  // With no supplementary groups, `nobody` is refused at connect; the message names the socket's
  // group and the command to join it.
  CtlRun outsider = run_ctl_as_nobody({}, at_socket({"status"}));
  EXPECT_EQ(outsider.status, 3);
  EXPECT_EQ(outsider.err, "brumaldoxen-proxy-ctl: permission denied: the socket " +
                              daemon_->paths().socket +
                              " belongs to group root; add your user to it (usermod -aG root "
                              "nobody) and log in again\n");
  EXPECT_EQ(outsider.out, "");

  // The same user with the root group added as a supplementary group reaches the socket.
  CtlRun member = run_ctl_as_nobody({root->gr_gid}, at_socket({"status"}));
  EXPECT_EQ(member.status, 0) << member.err;
  EXPECT_EQ(lines_with(member.out, "Proxy:"), std::vector<std::string>{"Proxy:       off"});
}

// A stand-in for either helper socket: accepts one connection, reads the
// request to its end, writes `answer` (nothing when empty) and closes.
class OneShotServer {
 public:
  OneShotServer(const std::string& path, std::string answer) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address supplies the terminating NUL, so `path` must be shorter than sun_path.
    std::memcpy(address.sun_path, path.data(), path.size());
    listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Failures here are recorded without aborting, so the constructor always starts the thread.
    EXPECT_EQ(bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_.get(), 4), 0);
    // The thread uses `this`; the destructor joins it before any member is destroyed.
    thread_ = std::thread([this, answer = std::move(answer)] {
      pollfd waiting{listener_.get(), POLLIN, 0};
      // With no client within 20 s the thread ends, leaving the request empty and writing no
      // answer.
      if (poll(&waiting, 1, 20000) != 1) return;
      base::UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // read_all returns only when the tool half-closes or closes, so a tool that waits for its
      // answer before shutting its writing side would stall here until the poll above times out.
      request_ = read_all(connection.get());
      (void)base::write_all(connection.get(), answer);
    });
  }
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
  }
  // The request, once the server has finished.
  const std::string& request() {
    // Joining first means `request_` is read only after the thread has finished writing it.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  base::UniqueFd listener_;
  std::string request_;
  std::thread thread_;
};

TEST(CtlStandInSockets, StopTreeAndAnswersTheHelperNeverGives) {
  test::TempDir dir;
  const std::string request_socket = dir.file("helper.sock");
  const std::string lifecycle_socket = dir.file("runtime-control.sock");
  const struct {
    const char* name;
    std::string socket;
    std::vector<std::string> args;
    std::string answer;
    std::string sent;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"stop-tree done", lifecycle_socket, {"stop-tree"}, R"({"ok":true})", R"({"action":"stop"})", 0,
       "helper tree stopped; the proxy stays off until it is started again\n", ""},
      {"stop-tree json", lifecycle_socket, {"--json", "stop-tree"}, R"({"ok":true})",
       R"({"action":"stop"})", 0, "{\"ok\":true}\n", ""},
      {"stop-tree pending", lifecycle_socket, {"stop-tree"},
       R"({"ok":false,"error":"stop queued; runtime shutdown is still pending"})",
       R"({"action":"stop"})", 1, "",
       "brumaldoxen-proxy-ctl: stop queued; runtime shutdown is still pending\n"},
      {"stop-tree garbage", lifecycle_socket, {"stop-tree"}, "<html>", R"({"action":"stop"})", 3, "",
       "brumaldoxen-proxy-ctl: unreadable answer from the helper supervisor: syntax error at line 1 column 1\n"},
      {"silent supervisor", lifecycle_socket, {"stop-tree"}, "", R"({"action":"stop"})", 3, "",
       "brumaldoxen-proxy-ctl: the helper supervisor at " + lifecycle_socket +
           " closed the connection without an answer\n"},
      {"status answer cut short", request_socket, {"status"}, R"({"runtimeUpdate":null,"ok":true)",
       R"({"action":"status"})", 3, "", ""},
      {"json garbage is not passed on", request_socket, {"--json", "status"}, "\x1b[2Jnot json",
       R"({"action":"status"})", 3, "", ""},
      {"supervisor error with escapes", lifecycle_socket, {"stop-tree"},
       "{\"ok\":false,\"error\":\"x\u009b2J\"}", R"({"action":"stop"})", 1, "",
       "brumaldoxen-proxy-ctl: x\xEF\xBF\xBD" "2J\n"},
      {"helper error with escapes", request_socket, {"status"},
       R"({"runtimeUpdate":null,"ok":false,"active":false,"recovering":false,)"
       R"("uploadBytesPerSecond":0,"downloadBytesPerSecond":0,"error":"bad\u001b[2J"})",
       R"({"action":"status"})", 1, "", "brumaldoxen-proxy-ctl: bad\xEF\xBF\xBD[2J\n"},
  };
  for (const auto& c : cases) {
    CtlRun run;
    std::string sent;
    {
      // The server lives only in this block, so its thread is joined and its listener closed
      // before the socket file is unlinked. The path must be free again for the next case's bind.
      OneShotServer server(c.socket, c.answer);
      // Only the request socket is named; the lifecycle socket is reached because it sits beside
      // it under the name runtime-control.sock, as the supervisor error in the earlier test shows.
      std::vector<std::string> args = {"--socket", request_socket};
      args.insert(args.end(), c.args.begin(), c.args.end());
      run = run_ctl(args);
      sent = server.request();
    }
    ::unlink(c.socket.c_str());
    EXPECT_EQ(sent, c.sent) << c.name;
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    // Control bytes in an answer, such as ESC or the one-byte CSI U+009B, must never reach
    // standard error; the expected texts show them replaced by U+FFFD.
    EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << c.name;
    if (!c.err.empty()) {
      EXPECT_EQ(run.err, c.err) << c.name;
    } else if (c.status == 3) {
      EXPECT_EQ(run.err.rfind("brumaldoxen-proxy-ctl: unreadable answer from the helper: ", 0), 0u)
          << c.name << ": " << run.err;
    }
  }
}

}  // namespace
