// The built helper end to end: the command line and its exit statuses, the
// start-up handshake, daemon start-up failures, requests through the real
// socket, and the ways a daemon stops.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "daemon/request_socket.h"
#include "host/event_log.h"
#include "host/storage.h"
#include "support/core_env.h"
#include "support/helper_process.h"
#include "support/local_attacker.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kUsage =
    "usage: brumaldoxen-proxy-helper --config <absolute-path> | --check-bootstrap <public-key> "
    "<sing-box> <response.json> | --check-upgrade <public-key> <sing-box> <state-directory> | "
    "--check-deployment <public-key> <sing-box> <envelope> <state-directory>\n";
// The runtime part of an answer in a fresh state directory: no status
// record, no installed record and no deployment status, so the build's own
// runtime 2026111601 is current and the deployment is pending. The daemon
// inherits the coordinator variable from the test's environment.
std::string fresh_runtime_update() {
  const char* coordinator = getenv("TAVREL_UPDATE_COORDINATOR_VERSION");
  const bool coordinated = coordinator != nullptr && std::string_view(coordinator) == "1";
  return std::string(R"({"deployment":{"coordinatorVersion":)") + (coordinated ? "1" : "0") +
         R"(,"phase":"pending","runtimeVersion":2026111601},"state":"current","version":2026111601})";
}
const std::string kIdleStatus = R"({"runtimeUpdate":)" + fresh_runtime_update() +
                                R"(,"ok":true,"active":false,"recovering":false,)"
                                R"("uploadBytesPerSecond":0,"downloadBytesPerSecond":0})";

// A failed request's answer; one that fails before the request is read
// whole carries no runtime part.
std::string failed_answer(const std::string& error, bool before_request = false) {
  std::string text = R"({"runtimeUpdate":)" + (before_request ? "null" : fresh_runtime_update()) +
                     R"(,"ok":false,"active":false,"recovering":false,)"
                     R"("uploadBytesPerSecond":0,"downloadBytesPerSecond":0,"error":)";
  base::json::write_string(text, error);
  return text + "}";
}

bool exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// A client connected to `socket_path` that has sent nothing yet.
base::UniqueFd connect_to(const std::string& socket_path) {
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
      << strerror(errno);
  return fd;
}

std::string read_to_end(int fd) {
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
  return answer;
}

// Lets this process (and the daemons it starts) open `count` files.
void raise_file_limit(rlim_t count) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur >= count) return;
  limit.rlim_cur = std::min(count, limit.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, count) << "the hard limit on open files is too low";
}

// A connection thread lingers 2 s for the next request before it ends.
constexpr auto kThreadLinger = milliseconds(2500);

std::size_t thread_count(pid_t pid) {
  std::size_t count = 0;
  if (DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

TEST(CommandLine, DispatchesOnCountAndOption) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{}, 2, kUsage},
      {{"--config"}, 2, kUsage},
      {{"--config", "/a.json", "/b.json"}, 2, kUsage},
      {{"--unknown", "/a.json"}, 2, kUsage},
      {{"--check-bootstrap", "a", "b"}, 2, kUsage},
      {{"--check-deployment", "a", "b", "c"}, 2, kUsage},
      {{"--supervise"}, 2, kUsage},
      {{"--config", "/nonexistent/helper.json"}, 1, "proxy helper failed: No such file or directory\n"},
      {{"--supervise", "/nonexistent/helper.json"}, 1, "proxy helper failed: No such file or directory\n"},
      // The candidate core's version comes first: a missing core ends it.
      {{"--check-deployment", "a", "/nonexistent/sing-box", "c", "d"},
       1,
       "proxy helper failed: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    test::RunResult run = test::run_helper(c.args);
    EXPECT_TRUE(test::exited_with(run.status, c.status)) << base::describe_wait_status(run.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST(CommandLine, CheckModesReachTheirOperations) {
  for (const char* option : {"--check-bootstrap", "--check-upgrade"}) {
    SCOPED_TRACE(option);
    test::RunResult run = test::run_helper({option, "/nonexistent/key.pem",
                                            test::built_program("stand_in_sing_box"), "/nonexistent/x"});
    EXPECT_TRUE(test::exited_with(run.status, 1)) << base::describe_wait_status(run.status);
    EXPECT_EQ(run.err.rfind("proxy helper failed: ", 0), 0u) << run.err;
  }
}

TEST(Handshake, CheckedChildNeedsTheByteOne) {
  struct Case {
    const char* name;
    std::optional<std::string> input;
    std::vector<std::string> env;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"zero", "0", {"TAVREL_RUNTIME_CHECK_SUPERVISED=1"}, 1, ""},
      {"closed", "", {"TAVREL_RUNTIME_CHECK_SUPERVISED=1"}, 1, ""},
      {"null device, empty value", std::nullopt, {"TAVREL_RUNTIME_CHECK_SUPERVISED="}, 1, ""},
      {"one, then the usage check", "1", {"TAVREL_RUNTIME_CHECK_SUPERVISED=1"}, 2, kUsage},
      {"one read, rest left", "12", {"TAVREL_RUNTIME_CHECK_SUPERVISED=yes"}, 2, kUsage},
      {"not checked", "0", {}, 2, kUsage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::RunResult run = test::run_helper({}, c.env, c.input);
    EXPECT_TRUE(test::exited_with(run.status, c.status)) << base::describe_wait_status(run.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

TEST(DaemonStartup, FailuresBeforeTheLogOpensReachOnlyStandardError) {
  struct Case {
    const char* name;
    std::function<void(const test::HelperPaths&)> arrange;
    std::vector<std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {"configuration missing", [](const test::HelperPaths& p) { unlink(p.config.c_str()); }, {},
       "proxy helper failed: No such file or directory\n"},
      {"bad socket group",
       [](const test::HelperPaths& p) {
         std::string text = test::read_text(p.config);
         text.replace(text.find("\"root\""), 6, "\"no group\"");
         test::write_text(p.config, text);
       },
       {},
       "proxy helper failed: invalid helper socket group\n"},
      {"wrong core version", [](const test::HelperPaths&) {},
       {"STAND_IN_VERSION_LINE=sing-box version 1.14.3"},
       "proxy helper failed: 核心版本或运行接口不匹配；请完整安装客户端及 sing-box 1.14.4\n"},
      {"core version exits 1", [](const test::HelperPaths&) {}, {"STAND_IN_VERSION_STATUS=1"},
       "proxy helper failed: 核心版本或运行接口不匹配；请完整安装客户端及 sing-box 1.14.4\n"},
      {"regular file at the socket path",
       [](const test::HelperPaths& p) {
         mkdir(p.runtime.c_str(), 0750);
         test::write_text(p.socket, "keep me");
       },
       {},
       "proxy helper failed: refusing to replace a non-socket helper path\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::HelperPaths paths = test::write_helper_config(dir);
    c.arrange(paths);
    test::RunResult run = test::run_helper({"--config", paths.config}, c.env);
    EXPECT_TRUE(test::exited_with(run.status, 1)) << base::describe_wait_status(run.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(exists(paths.log));
  }
}

// A root daemon or supervisor never runs a core or trusts a key that a
// local user could rewrite: both refuse to start, naming the path.
TEST(DaemonStartup, RefusesFilesALocalUserCouldReplace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  for (const char* role : {"--config", "--supervise"}) {
    for (const bool open_core : {true, false}) {
      SCOPED_TRACE(std::string(role) + (open_core ? " core in a 0777 directory" : " group-writable key"));
      test::TempDir dir;
      test::HelperPaths paths;
      std::string error;
      if (open_core) {
        const std::string open = dir.file("open");
        ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
        ASSERT_EQ(chmod(open.c_str(), 0777), 0);
        const std::string core = open + "/sing-box";
        test::write_text(core, test::read_text(test::built_program("stand_in_sing_box")), 0755);
        paths = test::write_helper_config(dir, {.sing_box = core});
        error = "refusing singBoxPath " + core + ": " + open + " is writable by group or others";
      } else {
        paths = test::write_helper_config(dir);
        ASSERT_EQ(chmod(paths.key.c_str(), 0664), 0);
        error = "refusing signingPublicKeyFile " + paths.key + ": " + paths.key +
                " is writable by group or others";
      }
      test::RunResult run = test::run_helper({role, paths.config});
      EXPECT_TRUE(test::exited_with(run.status, 1)) << base::describe_wait_status(run.status);
      EXPECT_EQ(run.err, "proxy helper failed: " + error + "\n");
      EXPECT_FALSE(exists(paths.log));
    }
  }
}

TEST(DaemonStartup, RegularFileAtTheSocketPathIsKept) {
  test::TempDir dir;
  test::HelperPaths paths = test::write_helper_config(dir);
  mkdir(paths.runtime.c_str(), 0750);
  test::write_text(paths.socket, "keep me");
  test::RunResult run = test::run_helper({"--config", paths.config});
  EXPECT_TRUE(test::exited_with(run.status, 1));
  EXPECT_EQ(test::read_text(paths.socket), "keep me");
}

// A daemon in a scratch directory, stopped and reaped when the test ends.
class RunningDaemon : public ::testing::Test {
 protected:
  // `key` replaces the configured signing key's file when given.
  void start(const test::HelperConfigOptions& options = {},
             const std::vector<std::string>& env = {}, const test::SigningKit* key = nullptr) {
    paths_ = test::write_helper_config(dir_, options);
    if (key != nullptr) key->write_public_key_pem(paths_.key);
    daemon_.emplace(std::vector<std::string>{"--config", paths_.config}, env);
    ASSERT_TRUE(daemon_->wait_for_log(paths_.log, "proxy helper started")) << daemon_->err();
    ASSERT_TRUE(daemon_->wait_for_socket(paths_.socket)) << daemon_->err();
    // An answer shows the accept loop runs, so the signal handlers are in
    // place (a signal during start-up still has its default effect). The
    // socket file appears at bind, before it listens, and a restart in the
    // same directory finds the earlier start's log line: until the daemon
    // listens, a connection is refused.
    std::string answer = request(R"({"action":"status"})");
    for (int attempt = 0; attempt < 500 && answer.starts_with("<error: connect"); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      answer = request(R"({"action":"status"})");
    }
    ASSERT_EQ(answer, kIdleStatus);
  }
  std::string request(std::string_view text) { return test::send_request(paths_.socket, text); }
  std::string request_text(const base::json::Value& value) {
    std::string text;
    base::json::write_to(text, value);
    return request(text);
  }
  std::string log() { return test::read_text(paths_.log); }

  test::TempDir dir_;
  test::HelperPaths paths_;
  std::optional<test::HelperProcess> daemon_;
};

TEST_F(RunningDaemon, AnswersStatus) {
  start();
  EXPECT_EQ(request(R"({"action":"status"})"), kIdleStatus);
  EXPECT_EQ(request(R"({"bootstrap":null,"action":"status","reason":"tray"})"), kIdleStatus);
  EXPECT_EQ(request(R"({"action":"status","bootstrap":{}})"),
            failed_answer("unsupported helper request"));
  EXPECT_EQ(request(R"({"action":"start","reason":"tray"})"), failed_answer("bootstrap is required"));
  EXPECT_NE(log().find(" component=helper proxy helper started initialization_ms="),
            std::string::npos);
}

TEST_F(RunningDaemon, CapsTheRequestSize) {
  start();
  std::string exact = R"({"action":"status"})";
  exact.resize(2097152, ' ');
  EXPECT_EQ(request(exact), kIdleStatus);
  std::string over = exact + " ";
  EXPECT_EQ(request(over), failed_answer("helper request is too large"));
  // Far beyond the cap the client is still writing when the answer is ready;
  // the answer must reach it all the same.
  EXPECT_EQ(request(std::string(8u << 20, ' ')), failed_answer("helper request is too large"));
  EXPECT_NE(log().find(" component=request helper request failed: helper request is too large\n"),
            std::string::npos);
}

TEST_F(RunningDaemon, BadRequestsAreAnsweredAndLogged) {
  start();
  const std::string malformed = base::json::parse("{\"action\":").error().message();
  EXPECT_EQ(request("{\"action\":"), failed_answer(malformed));
  // An unknown key whose name makes the message longer than 500 characters:
  // the answer carries the first 500, the log the whole text.
  const std::string key(600, 'k');
  const std::string message =
      "unknown field `" + key + "`, expected one of `action`, `bootstrap`, `reason`";
  EXPECT_EQ(request(R"({"action":"status",")" + key + R"(":1})"),
            failed_answer(message.substr(0, 500)));
  std::string events = log();
  EXPECT_NE(events.find(" component=request helper request failed: " + malformed + "\n"),
            std::string::npos);
  EXPECT_NE(events.find(" component=request helper request failed: " + message + "\n"),
            std::string::npos);
}

TEST_F(RunningDaemon, ClientThatNeverHalfClosesTimesOut) {
  start();
  base::UniqueFd fd = connect_to(paths_.socket);
  const std::string text = R"({"action":"status"})";
  ASSERT_EQ(send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  EXPECT_EQ(read_to_end(fd.get()), failed_answer("Resource temporarily unavailable", /*before_request=*/true));
  EXPECT_EQ(log().find("component=request"), std::string::npos);
}

// A byte now and then does not stretch the request past 15 s from accept.
TEST_F(RunningDaemon, TricklingClientIsClosedFifteenSecondsAfterAccept) {
  start();
  base::UniqueFd fd = connect_to(paths_.socket);
  const auto accepted = std::chrono::steady_clock::now();
  pollfd answer{fd.get(), POLLIN, 0};
  do {
    ASSERT_EQ(send(fd.get(), " ", 1, MSG_NOSIGNAL), 1);
  } while (poll(&answer, 1, 1000) == 0 && std::chrono::steady_clock::now() - accepted < seconds(40));
  const auto elapsed = std::chrono::steady_clock::now() - accepted;
  EXPECT_EQ(read_to_end(fd.get()), failed_answer("Resource temporarily unavailable", true));
  EXPECT_GE(elapsed, milliseconds(14900));
  EXPECT_LT(elapsed, seconds(20));
}

// Idle clients hold no thread: with more of them connected than the daemon
// keeps open, another client's request is answered at once, the daemon runs
// no more than its fixed threads and the connection threads' bound, and the
// oldest idle connections are closed to make room, with one event and then
// counts.
TEST_F(RunningDaemon, IdleConnectionsCostNoThread) {
  const int clients = static_cast<int>(helperd::ConnectionLimits{}.max_open) + 200;
  raise_file_limit(static_cast<rlim_t>(clients) + 512);
  start();
  std::this_thread::sleep_for(kThreadLinger);  // the first request's thread ends
  const std::size_t fixed = thread_count(daemon_->pid());
  std::size_t most = fixed;
  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < clients; ++i) {
    idle.push_back(connect_to(paths_.socket));
    if (i % 400 == 0) most = std::max(most, thread_count(daemon_->pid()));
  }
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(request(R"({"action":"status"})"), kIdleStatus);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, seconds(5));
  most = std::max(most, thread_count(daemon_->pid()));
  EXPECT_LE(most, fixed + helperd::ConnectionLimits{}.max_threads);
  const std::string evicted =
      "connection closed before its request was complete: too many open connections";
  EXPECT_TRUE(test::wait_for_event(paths_.log, "component=helper " + evicted));
  std::this_thread::sleep_for(milliseconds(1500));  // the last summary is written
  // A burst of them whole, the rest summed up.
  const std::size_t whole = test::count_events(paths_.log, "component=helper " + evicted);
  EXPECT_GE(whole, 1u);
  std::size_t summaries = 0;
  for (const std::string& event : test::log_events(paths_.log)) {
    if (event.starts_with("component=helper ") && event.ends_with(" times): " + evicted) &&
        event.find(" more failures within one second not written; most frequent (") !=
            std::string::npos) {
      ++summaries;
    }
  }
  EXPECT_GE(summaries, 1u);
  EXPECT_LE(whole, (summaries + 1) * host::FailureRateLimit::kBurst);
  EXPECT_LT(test::log_events(paths_.log).size(), 80u);
}

// A person who fails a few times a second (the same failure twice
// included) finds each failure in the log at once, whole, with its text.
TEST_F(RunningDaemon, FewFailuresAreEachWrittenAtOnce) {
  start();
  const std::string empty = base::json::parse("").error().message();
  const std::string unknown =
      "unknown field `x`, expected one of `action`, `bootstrap`, `reason`";
  const std::pair<std::string, std::string> requests[] = {
      {"", empty}, {"", empty}, {R"({"action":"status","x":1})", unknown}, {"", empty},
      {R"({"action":"Status"})", "unsupported helper request"},
  };
  for (const auto& [text, message] : requests) {
    const std::string event = "component=request helper request failed: " + message;
    const std::size_t before = test::count_events(paths_.log, event);
    ASSERT_EQ(request(text), failed_answer(message));
    EXPECT_EQ(test::count_events(paths_.log, event), before + 1) << event;
  }
  EXPECT_EQ(test::count_events_with_prefix(paths_.log, "component=request helper request failed: "),
            5u);
}

// One nonnegative number in decimal, written without allocating (for a
// forked child).
std::size_t put_number(char* out, unsigned long value) {
  char digits[24];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (std::size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  return n;
}

// Runs `body(sender)` in `senders` forked processes that are the user
// nobody with the group root (here a member of the socket group) and waits
// for them all; each exits with what `body` returns. A fork of a threaded
// test: the body makes only system calls.
void run_as_socket_member(int senders, const std::function<int(int sender)>& body) {
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  const gid_t groups[] = {0};
  std::vector<pid_t> pids;
  for (int s = 0; s < senders; ++s) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (setgroups(1, groups) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
      _exit(body(s));
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// One request over a new connection, its answer read and dropped; false
// when the exchange failed. System calls only.
bool exchange(const sockaddr_un& address, const char* text, std::size_t n) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool sent = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              write(fd, text, n) == static_cast<ssize_t>(n) && shutdown(fd, SHUT_WR) == 0;
  char answer[1024];
  while (sent && read(fd, answer, sizeof answer) > 0) {
  }
  if (fd >= 0) close(fd);
  return sent;
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path));
  return address;
}

// The prefix of a rate-limited summary after its component and count.
constexpr std::string_view kSummary = " more failures within one second not written; most frequent (";

// A member of the socket group (nobody with the group root) sends 100,000
// bad requests with distinct texts from four processes: the start-up event
// and every other event that is not about a request stay in the log, every
// failure is written whole or counted in a summary, and the flood costs a
// bounded number of lines a second.
TEST_F(RunningDaemon, FloodOfDistinctFailuresKeepsTheHistory) {
  if (geteuid() != 0 || getpwnam("nobody") == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  start();
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);  // the group may reach the socket
  std::vector<std::string> history;
  for (const std::string& event : test::log_events(paths_.log)) {
    if (!event.starts_with("component=request ")) history.push_back(event);
  }
  ASSERT_FALSE(history.empty());

  constexpr int kSenders = 4;
  constexpr unsigned long kEach = 25000;
  const sockaddr_un address = unix_address(paths_.socket);
  const auto began = std::chrono::steady_clock::now();
  run_as_socket_member(kSenders, [&](int s) {
    char text[96];
    for (unsigned long i = 0; i < kEach; ++i) {
      const char head[] = "{\"action\":\"status\",\"k";
      std::size_t n = sizeof head - 1;
      std::memcpy(text, head, n);
      n += put_number(text + n, static_cast<unsigned long>(s) * kEach + i);
      std::memcpy(text + n, "\":1}", 4);
      n += 4;
      if (!exchange(address, text, n)) return 125;
    }
    return 0;
  });
  const double flood_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  // Every failure is written whole or counted once its second has closed.
  const std::string whole = "component=request helper request failed: unknown field `k";
  std::uint64_t accounted = 0;
  std::size_t lines = 0;
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  do {
    std::this_thread::sleep_for(milliseconds(100));
    accounted = 0;
    lines = 0;
    for (const std::string& event : test::log_events(paths_.log)) {
      if (!event.starts_with("component=request ")) continue;
      ++lines;
      if (event.starts_with(whole)) {
        ++accounted;
      } else if (event.find(kSummary) != std::string::npos) {
        accounted += std::stoull(event.substr(std::string_view("component=request ").size()));
      }
    }
  } while (accounted != kSenders * kEach && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(accounted, kSenders * kEach);

  std::vector<std::string> after = test::log_events(paths_.log);
  for (const std::string& event : history) {
    EXPECT_NE(std::find(after.begin(), after.end(), event), after.end()) << event;
  }
  EXPECT_NE(std::find_if(after.begin(), after.end(),
                         [](const std::string& e) {
                           return e.starts_with("component=helper proxy helper started");
                         }),
            after.end());
  // Each second of flood costs at most a burst and one summary.
  const double bound = (flood_seconds + 2) * (host::FailureRateLimit::kBurst + 1);
  EXPECT_LE(static_cast<double>(lines), bound) << lines << " lines in " << flood_seconds << " s";
  std::cout << "flood: " << kSenders * kEach << " bad requests in " << flood_seconds << " s, "
            << lines << " request lines, log " << test::read_text(paths_.log).size() << " bytes\n";
}

// A group member repeats a cached start with nothing cached, which the
// daemon refuses after looking for the cache. Each such request writes its
// start phase and its failure, and both pass the rate limit: the flood
// costs at most a burst and a summary a second, each of its events is
// written whole or counted, and the log keeps its start-up line. The only
// other lines are the engine monitor's own attempts at the cached start the
// requests asked for (the proxy is now wanted).
TEST_F(RunningDaemon, FloodOfCachedStartsStaysWithinTheRateLimit) {
  if (geteuid() != 0 || getpwnam("nobody") == nullptr) GTEST_SKIP() << "needs root and the user nobody";
  start();
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  const std::size_t before = test::log_events(paths_.log).size();

  constexpr int kSenders = 4;
  constexpr auto kFlood = seconds(10);
  const std::string reason(64, 'r');
  const std::string text = R"({"action":"startCached","reason":")" + reason + R"("})";
  const sockaddr_un address = unix_address(paths_.socket);
  int counts[2];
  ASSERT_EQ(pipe(counts), 0);
  const auto began = std::chrono::steady_clock::now();
  run_as_socket_member(kSenders, [&](int) {
    std::uint64_t sent = 0;
    while (std::chrono::steady_clock::now() - began < kFlood) {
      if (!exchange(address, text.data(), text.size())) return 125;
      ++sent;
    }
    return write(counts[1], &sent, sizeof sent) == static_cast<ssize_t>(sizeof sent) ? 0 : 124;
  });
  const double flood_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  close(counts[1]);
  std::uint64_t requests = 0;
  for (std::uint64_t sent = 0; read(counts[0], &sent, sizeof sent) == sizeof sent;) requests += sent;
  close(counts[0]);
  ASSERT_GT(requests, 0u);

  const std::string phase = "component=startup phase=verify-cache reason=" + reason + " elapsed_ms=";
  const std::string failure = "component=request helper request failed: No such file or directory";
  const std::string own_phase = "component=startup phase=verify-cache reason=automatic-recovery ";
  const std::string own_wait = "component=monitor sing-box automatic recovery waiting: ";
  // The first start that makes the proxy wanted sets the DNS guard, or says
  // once why it could not; a flood must not repeat either line.
  const std::string guard = "component=network DNS guard ";
  std::uint64_t accounted = 0;
  std::size_t limited = 0;
  std::size_t guard_lines = 0;
  std::vector<std::string> others;
  const auto deadline = std::chrono::steady_clock::now() + seconds(30);
  do {
    std::this_thread::sleep_for(milliseconds(100));
    std::vector<std::string> events = test::log_events(paths_.log);
    accounted = 0;
    limited = 0;
    guard_lines = 0;
    others.clear();
    for (std::size_t i = before; i < events.size(); ++i) {
      const std::string& event = events[i];
      if (event.starts_with(phase) || event == failure) {
        ++accounted;
        ++limited;
      } else if (const std::size_t at = event.find(kSummary); at != std::string::npos) {
        accounted += std::stoull(event.substr(event.find(' ') + 1));
        ++limited;
      } else if (event.starts_with(guard)) {
        ++guard_lines;
      } else if (!event.starts_with(own_phase) && !event.starts_with(own_wait)) {
        others.push_back(event);
      }
    }
  } while (accounted != 2 * requests && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(accounted, 2 * requests);
  EXPECT_EQ(others, std::vector<std::string>());
  EXPECT_LE(guard_lines, 1u);
  const double bound = (flood_seconds + 2) * (host::FailureRateLimit::kBurst + 1);
  EXPECT_LE(static_cast<double>(limited), bound) << limited << " lines in " << flood_seconds << " s";
  EXPECT_EQ(test::count_events_with_prefix(paths_.log, "component=helper proxy helper started"), 1u);
  std::cout << "cached-start flood: " << requests << " requests in " << flood_seconds << " s, "
            << limited << " lines, log " << test::read_text(paths_.log).size() << " bytes\n";
}

// A pids cgroup of its own (the v2 hierarchy when it offers the pids
// controller, else v1's), removed again with everything moved out of it.
class TaskLimit {
 public:
  TaskLimit() {
    const std::string name = "helper-test-" + std::to_string(getpid());
    if (test::read_text("/sys/fs/cgroup/cgroup.controllers").find("pids") != std::string::npos) {
      test::write_text("/sys/fs/cgroup/cgroup.subtree_control", "+pids");
      root_ = "/sys/fs/cgroup";
    } else if (exists("/sys/fs/cgroup/pids/cgroup.procs")) {
      root_ = "/sys/fs/cgroup/pids";
    }
    if (!root_.empty() && mkdir((root_ + "/" + name).c_str(), 0755) == 0) dir_ = root_ + "/" + name;
  }
  ~TaskLimit() {
    if (dir_.empty()) return;
    std::istringstream procs(test::read_text(dir_ + "/cgroup.procs"));
    for (std::string pid; std::getline(procs, pid);) write(root_ + "/cgroup.procs", pid);
    rmdir(dir_.c_str());
  }
  TaskLimit(const TaskLimit&) = delete;
  TaskLimit& operator=(const TaskLimit&) = delete;

  bool available() const { return !dir_.empty(); }
  bool set_max(std::size_t tasks) { return write(dir_ + "/pids.max", std::to_string(tasks)); }
  bool add(pid_t pid) { return write(dir_ + "/cgroup.procs", std::to_string(pid)); }

 private:
  static bool write(const std::string& file, const std::string& text) {
    base::UniqueFd fd(open(file.c_str(), O_WRONLY | O_CLOEXEC));
    return fd.valid() && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  std::string root_, dir_;
};

// Where the service manager limits the daemon's tasks to little more than
// its fixed threads, idle clients cannot end it; without room for even one
// connection thread a request costs only itself, and a status, which the
// accept loop answers itself, is still answered. A stop of the idle daemon
// needs a thread and answers as its status does.
TEST_F(RunningDaemon, SurvivesATaskLimitJustAboveItsFixedThreads) {
  if (geteuid() != 0) GTEST_SKIP() << "a cgroup needs root";
  TaskLimit limit;
  if (!limit.available()) GTEST_SKIP() << "no pids cgroup controller here";
  raise_file_limit(2048);
  start();
  std::this_thread::sleep_for(kThreadLinger);
  const std::size_t fixed = thread_count(daemon_->pid());
  ASSERT_TRUE(limit.add(daemon_->pid()));
  ASSERT_TRUE(limit.set_max(fixed + 1));
  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < 500; ++i) idle.push_back(connect_to(paths_.socket));
  const char* const stop = R"({"action":"stop"})";
  EXPECT_EQ(request(stop), kIdleStatus);
  EXPECT_LE(thread_count(daemon_->pid()), fixed + 1);

  std::this_thread::sleep_for(kThreadLinger);
  ASSERT_TRUE(limit.set_max(fixed));
  EXPECT_EQ(request(stop), failed_answer("Resource temporarily unavailable", /*before_request=*/true));
  EXPECT_EQ(test::count_events(paths_.log,
                               "component=helper failed to spawn thread: Resource temporarily unavailable"),
            1u);
  EXPECT_EQ(request(R"({"action":"status"})"), kIdleStatus);
  ASSERT_TRUE(limit.set_max(fixed + 1));
  EXPECT_EQ(request(stop), kIdleStatus);
  EXPECT_FALSE(daemon_->wait_exit(milliseconds(0)).has_value());
}

// Two local users in the socket group (the test itself runs as root).
constexpr uid_t kFlooder = 65534;
constexpr uid_t kOtherUser = 65533;

// The soft open-file limit of process `pid`.
std::uint64_t soft_file_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.starts_with("Max open files")) {
      std::istringstream fields(line.substr(std::string_view("Max open files").size()));
      std::uint64_t soft = 0;
      fields >> soft;
      return soft;
    }
  }
  return 0;
}

// One user holding more connections than the daemon keeps open cannot close
// another user's request that is still arriving: at the bound the daemon
// closes the flooder's own oldest connections. The daemon raised its soft
// open-file limit, so the bound is its own and not the descriptors left
// under the limit it inherited (1,024 here).
TEST_F(RunningDaemon, FloodOfOneUserNeverClosesAnotherUsersRequest) {
  if (geteuid() != 0) GTEST_SKIP() << "other users need root";
  // The service manager's default soft limit, inherited by the daemon.
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  own.rlim_cur = std::min<rlim_t>(1024, own.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  start();
  const std::size_t bound = helperd::ConnectionLimits{}.max_open;
  const std::size_t flood = bound + 100;
  EXPECT_EQ(soft_file_limit(daemon_->pid()),
            std::min<std::uint64_t>(own.rlim_max, helperd::kOpenFileTarget));
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  const std::string go = dir_.file("go");
  const std::string socket = paths_.socket;

  // The other user starts a request and finishes it once the flood holds.
  test::UserProcess other(kOtherUser, 0, [&](int report) {
    base::UniqueFd fd = test::connect_unix(socket);
    const std::string request = R"({"action":"status"})";
    if (!fd.valid() || send(fd.get(), request.data(), 5, MSG_NOSIGNAL) != 5) _exit(1);
    (void)!write(report, "C", 1);
    while (access(go.c_str(), F_OK) != 0) std::this_thread::sleep_for(milliseconds(10));
    (void)!send(fd.get(), request.data() + 5, request.size() - 5, MSG_NOSIGNAL);
    shutdown(fd.get(), SHUT_WR);
    const std::string answer = read_to_end(fd.get()) + "\n";
    (void)!write(report, answer.data(), answer.size());
  });
  ASSERT_EQ(other.next(), 'C');
  // More idle connections than the daemon keeps, each closed one
  // reconnected at once.
  test::UserProcess flooder(kFlooder, 0, [&](int report) {
    test::hold_connections(socket, flood, "", milliseconds(100), report);
  }, flood + 64);
  ASSERT_EQ(flooder.next(), 'R');
  // The daemon is at its bound and closing connections: enough of the
  // flooder's have been closed (the other user's takes one place).
  for (std::size_t closed = 0; closed < flood - (bound - 1);) {
    std::optional<char> byte = flooder.next();
    ASSERT_TRUE(byte.has_value());
    closed += *byte == 'E';
  }
  test::write_text(go, "");
  std::string answer;
  for (std::optional<char> byte; (byte = other.next()) && *byte != '\n';) answer += *byte;
  EXPECT_EQ(answer, kIdleStatus);
  EXPECT_TRUE(test::wait_for_event(
      paths_.log,
      "component=helper connection closed before its request was complete: too many open connections"));
}

// Every request byte the daemon holds counts against one budget of 64 MiB,
// also while complete requests wait for the Engine lock: with a start
// holding the lock, a user's 2 MiB requests are queued until the budget is
// spent; each later one that does not fit gets the short error, while the
// queued ones stay and are answered once the lock is free.
TEST_F(RunningDaemon, QueuedRequestsShareTheBudgetWithThoseBeingRead) {
  if (geteuid() != 0) GTEST_SKIP() << "another user needs root";
  // The start holds the lock for at most the check's 10 s, too short for a
  // sanitized daemon to take in 64 MiB.
  if (std::string_view(HELPER_SANITIZE) != "") GTEST_SKIP() << "needs an unsanitized daemon";
  test::SigningKit kit;
  const std::string gate = dir_.file("check-gate");
  const std::string checking = dir_.file("checking.json");
  test::write_text(gate, "");
  // The start's configuration check lasts until the gate goes, and fails.
  start({}, {"STAND_IN_CHECK_GATE=" + gate, "STAND_IN_CHECK_COPY=" + checking,
             "STAND_IN_CHECK_STATUS=1"}, &kit);
  base::json::Object start_request;
  start_request["action"] = "start";
  start_request["bootstrap"] = kit.bootstrap_envelope();
  std::string started;
  std::thread starter([&] { started = request_text(base::json::Value(std::move(start_request))); });
  bool checking_started = false;
  for (int i = 0; i < 3000 && !(checking_started = exists(checking)); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (!checking_started) test::remove_tree(gate);  // lets the start end
  if (!checking_started) starter.join();
  ASSERT_TRUE(checking_started) << started;

  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  const std::string socket = paths_.socket;
  constexpr int kRequests = 40;
  test::UserProcess user(kFlooder, 0, [&](int report) {
    std::string request = R"({"action":"status"})";
    request.resize(helperd::kMaxRequestBytes, ' ');
    std::vector<base::UniqueFd> sent;
    for (int i = 0; i < kRequests; ++i) {
      sent.push_back(test::connect_unix(socket));
      // A refused request may fail while it is being sent.
      (void)base::write_all(sent.back().get(), request);
      shutdown(sent.back().get(), SHUT_WR);
    }
    (void)!write(report, "|", 1);
    // A queued request is answered once the lock is free; a refused one has
    // its answer already.
    for (base::UniqueFd& fd : sent) {
      const std::string answer = read_to_end(fd.get());
      const char kind = answer.find(R"("ok":true)") != std::string::npos ? 'S'
                        : answer == failed_answer("No buffer space available", true) ? 'B'
                                                                                      : 'X';
      (void)!write(report, &kind, 1);
    }
  });
  ASSERT_EQ(user.next(), '|');
  EXPECT_TRUE(test::wait_for_event(paths_.log,
                                   "component=helper connection closed before its request was "
                                   "complete: too many buffered request bytes"));
  // Room is left for a small request.
  EXPECT_EQ(request(R"({"action":"status"})"), kIdleStatus);

  test::remove_tree(gate);
  starter.join();
  EXPECT_NE(started.find(R"("ok":false)"), std::string::npos) << started;
  std::string answers;
  for (std::optional<char> byte; (byte = user.next());) answers += *byte;
  // 64 MiB hold 31 such requests beside the start's own; each later one
  // was refused.
  EXPECT_EQ(answers, std::string(31, 'S') + std::string(kRequests - 31, 'B'));
  EXPECT_EQ(request(R"({"action":"status"})"), kIdleStatus);
}

// A memory figure of process `pid` from its status file ("VmHWM", the most
// it has held at once; "RssAnon" and "RssFile", what it holds now), in
// bytes.
std::uint64_t memory(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return 0;
}

// One user keeps the byte budget full: 40 connections, each sending 2 MiB
// of a request it never ends, each remade when the daemon refuses it.
// Another user asks for the status again and again, while the budget fills
// and once it is full, and every answer is the status: over the budget the
// bytes of the user who holds the most are refused, and a short request of
// a user who holds nothing fits in a reserve. The daemon's memory grows by
// no more than the budget.
TEST_F(RunningDaemon, OneUsersBytesNeverStarveAnotherUsersStatus) {
  if (geteuid() != 0) GTEST_SKIP() << "other users need root";
  // A sanitized daemon takes in 64 MiB too slowly to hold the budget full.
  if (std::string_view(HELPER_SANITIZE) != "") GTEST_SKIP() << "needs an unsanitized daemon";
  start();
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  const std::uint64_t idle = memory(daemon_->pid(), "RssAnon");
  const std::string socket = paths_.socket;
  const std::string done = dir_.file("done");
  test::UserProcess other(kOtherUser, 0, [&](int report) {
    while (access(done.c_str(), F_OK) != 0) {
      const bool ok = test::send_request(socket, R"({"action":"status"})") == kIdleStatus;
      (void)!write(report, ok ? "S" : "X", 1);
      std::this_thread::sleep_for(milliseconds(2));
    }
    (void)!write(report, "|", 1);
  });
  test::UserProcess flooder(kFlooder, 0, [&](int report) {
    test::fill_connections(socket, 40, helperd::kMaxRequestBytes, report);
  });
  ASSERT_EQ(flooder.next(), 'R');
  // The budget has been full for a while once the daemon refused this many.
  for (int refused = 0; refused < 1200;) {
    std::optional<char> byte = flooder.next();
    ASSERT_TRUE(byte.has_value());
    refused += *byte == 'E';
  }
  test::write_text(done, "");
  std::string answers;
  for (std::optional<char> byte; (byte = other.next()) && *byte != '|';) answers += *byte;
  const auto refused = std::count(answers.begin(), answers.end(), 'X');
  EXPECT_GT(answers.size(), 0u);
  EXPECT_EQ(refused, 0) << refused << " of " << answers.size() << " status requests failed";
  // The code run for the first time during the attack adds file pages to
  // the peak; they stay, so the peak less the file pages held now is at
  // least the peak of the rest. Beside the requests' bytes the daemon holds
  // a connection thread's stack and heap and what malloc keeps for itself.
  const std::uint64_t peak = memory(daemon_->pid(), "VmHWM") - memory(daemon_->pid(), "RssFile");
  constexpr std::uint64_t kOwnMemory = 2u << 20;
  EXPECT_LE(peak - idle, helperd::ConnectionLimits{}.max_buffered_bytes + kOwnMemory)
      << "peak " << peak << " bytes, idle " << idle;
  std::cout << "status asked " << answers.size() << " times, " << refused
            << " failed; peak memory without file pages " << (peak >> 10) << " KiB, idle "
            << (idle >> 10) << " KiB\n";
}

TEST_F(RunningDaemon, SocketBelongsToTheConfiguredGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "a socket group needs root";
  start({.socket_group = "daemon"});
  base::Result<gid_t> group = host::group_id("daemon");
  ASSERT_TRUE(group.ok());
  struct stat info {};
  ASSERT_EQ(lstat(paths_.socket.c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, *group);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  EXPECT_EQ(request(R"({"action":"status"})"), kIdleStatus);
}

TEST_F(RunningDaemon, ReplacesAStaleSocket) {
  paths_ = test::helper_paths(dir_);
  mkdir(paths_.runtime.c_str(), 0750);
  {
    base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, paths_.socket.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  start();
  EXPECT_EQ(request(R"({"action":"status"})"), kIdleStatus);
}

TEST_F(RunningDaemon, SignalsStopItCleanly) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal_number));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_EQ(kill(daemon_->pid(), signal_number), 0);
    std::optional<int> status = daemon_->wait_exit(seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(test::exited_with(*status, 0)) << base::describe_wait_status(*status);
    EXPECT_EQ(daemon_->err(), "");
    EXPECT_FALSE(exists(paths_.socket));
    daemon_.reset();
  }
}

TEST(SupervisedDaemon, NeedsTheHandshakeByte) {
  test::TempDir dir;
  test::HelperPaths paths = test::write_helper_config(dir);
  test::RunResult run =
      test::run_helper({"--config", paths.config}, {"TAVREL_RUNTIME_SUPERVISED=1"}, "0");
  EXPECT_TRUE(test::exited_with(run.status, 1)) << base::describe_wait_status(run.status);
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(exists(paths.runtime));
  EXPECT_FALSE(exists(paths.log));
}

// Ends a process that a test left running by its pid.
struct KillOnExit {
  pid_t pid = -1;
  ~KillOnExit() {
    if (pid > 0) kill(pid, SIGKILL);
  }
};

// True once `pid` is gone or a zombie (its new parent may not reap it).
bool process_ended(pid_t pid) {
  if (kill(pid, 0) != 0) return true;
  std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

TEST(SupervisedDaemon, StopsWhenItsParentDies) {
  test::TempDir dir;
  test::HelperPaths paths = test::write_helper_config(dir);
  test::write_text(dir.file("byte"), "1");
  // A parent that starts the supervised daemon, waits for its socket (the
  // daemon has recorded its parent by then) and exits.
  base::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c",
                  "\"$1\" --config \"$2\" <\"$3\" >/dev/null 2>&1 & echo $!; i=0; "
                  "while [ ! -S \"$4\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done",
                  "sh", test::built_program("brumaldoxen-proxy-helper"), paths.config,
                  dir.file("byte"), paths.socket};
  options.out = base::Stdio::kPipe;
  options.env_set = {"TAVREL_RUNTIME_SUPERVISED=1"};
  base::Result<base::Child> parent = base::spawn(options);
  ASSERT_TRUE(parent.ok()) << parent.error().message();
  std::string out;
  char buffer[256];
  for (ssize_t got; (got = read(parent->stdout_pipe().get(), buffer, sizeof buffer)) > 0;) {
    out.append(buffer, got);
  }
  ASSERT_TRUE(parent->wait().ok());
  KillOnExit daemon{std::atoi(out.c_str())};
  ASSERT_GT(daemon.pid, 0) << out;
  ASSERT_TRUE(exists(paths.socket));

  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!process_ended(daemon.pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(process_ended(daemon.pid));
  EXPECT_FALSE(exists(paths.socket));
}

}  // namespace
