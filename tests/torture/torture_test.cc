// The torture test of the whole tree: the real supervisor (--supervise) with
// its daemon, the stand-in core on a real TUN device, the loopback HTTPS
// release server publishing and withdrawing a newer runtime, and the state
// directory on a small tmpfs. A schedule drawn from a seed mixes client
// requests (valid and malformed), lifecycle stops, releases, deployments,
// SIGKILLs of every process of the tree (also at the activation's fault
// points), TUN removal, reverted resolver settings, a full state file system
// and restarts of the service. After every step the tree is left to settle
// and every invariant is checked; the cheap ones are watched all the time.
//
//   torture_test [--minutes N] [--seed S]     (default: a fresh seed, 2.5 min)
//
// The same seed draws the same steps, operations, variants and delays in the
// same order. What it cannot repeat is timing: where an operation lands in
// the tree's work (which request a kill interrupts, whether a fault point is
// passed) and so how many steps fit in the time.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "host/storage.h"
#include "release/manifest.h"
#include "runtime/transaction.h"
#include "support/core_env.h"
#include "support/helper_process.h"
#include "support/https_server.h"
#include "support/signing_kit.h"
#include "support/supervisor_harness.h"
#include "support/temp_dir.h"

namespace {

namespace update = release::runtime_update;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Set by main from the command line.
double g_minutes = 2.5;
std::optional<std::uint64_t> g_seed;

constexpr const char* kLatest = "/public/runtime/linux-x86_64/latest.json";
constexpr std::uint64_t kStateFsBytes = 256ull << 20;
// How long the tree may take to settle after a step: an activation's trial
// (up to 45 s), its rollback, a candidate check (up to 40 s) and restarts,
// with room for a loaded machine.
constexpr seconds kSettleLimit{240};
constexpr seconds kLifecycleBound{20};  // the socket's own 15 s, and slack
constexpr milliseconds kStatusBound{1000};

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::string shorten(std::string text, std::size_t limit = 160) {
  if (text.size() > limit) text = text.substr(0, limit) + "...";
  return text;
}

// ---------------------------------------------------------------- processes

struct Proc {
  pid_t pid = 0;
  pid_t ppid = 0;
  std::vector<std::string> argv;
  bool mentions(const std::string& text) const {
    return std::any_of(argv.begin(), argv.end(),
                       [&](const std::string& arg) { return arg.find(text) != std::string::npos; });
  }
};

// Every live (not zombie) process whose command line mentions `marker`.
std::vector<Proc> processes_mentioning(const std::string& marker) {
  std::vector<Proc> found;
  std::error_code ignored;
  for (auto it = std::filesystem::directory_iterator("/proc", ignored);
       !ignored && it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    Proc proc;
    proc.pid = static_cast<pid_t>(std::stol(name));
    const std::string command = test::read_text("/proc/" + name + "/cmdline");
    if (command.find(marker) == std::string::npos) continue;
    for (std::size_t at = 0; at < command.size();) {
      const std::size_t end = command.find('\0', at);
      proc.argv.push_back(command.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    const std::string stat = test::read_text("/proc/" + name + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    rest >> state >> proc.ppid;
    if (!test::process_alive(proc.pid)) continue;
    found.push_back(std::move(proc));
  }
  return found;
}

// Seconds since the epoch at which `pid` started (0 when unknown).
std::uint64_t process_start_time(pid_t pid) {
  const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  std::istringstream boot_stat(test::read_text("/proc/stat"));
  std::uint64_t boot = 0;
  for (std::string key; boot_stat >> key;) {
    if (key == "btime") {
      boot_stat >> boot;
      break;
    }
  }
  return boot + std::stoull(field.empty() ? "0" : field) / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
}

// ---------------------------------------------------------------- requests

struct Answer {
  bool replied = false;  // a JSON object came back
  std::string text;
  base::json::Object object;
  Clock::time_point sent, answered;
  bool flag(const char* name) const {
    const base::json::Value* value = object.if_contains(name);
    return value != nullptr && value->is_bool() && value->get_bool();
  }
  std::string string(const char* name) const {
    const base::json::Value* value = object.if_contains(name);
    return value != nullptr && value->is_string() ? std::string(value->get_string()) : "";
  }
  milliseconds took() const { return std::chrono::duration_cast<milliseconds>(answered - sent); }
};

// One request on a Unix socket, bounded by `limit` for the whole answer.
Answer exchange(const std::string& socket_path, const std::string& request,
                milliseconds limit = seconds(60)) {
  Answer answer;
  answer.sent = Clock::now();
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  auto failed = [&](const char* what) {
    answer.text = std::string("<") + what + ": " + std::strerror(errno) + ">";
    answer.answered = Clock::now();
    return answer;
  };
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return failed("connect");
  }
  for (std::string_view rest = request; !rest.empty();) {
    const ssize_t sent = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return failed("send");
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
  ::shutdown(fd.get(), SHUT_WR);
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got > 0) {
      answer.text.append(buffer, static_cast<std::size_t>(got));
      if (Clock::now() - answer.sent > limit) return failed("answer too slow");
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed("recv");
    break;
  }
  answer.answered = Clock::now();
  base::Result<base::json::Value> value = base::json::parse(answer.text);
  if (value.ok() && value->is_object()) {
    answer.object = value->as_object();
    answer.replied = true;
  }
  return answer;
}

// ---------------------------------------------------------------- schedule

enum class Kind {
  kStart, kStartCached, kStop, kStatus, kStage, kStageDeployment, kLifecycleStop,
  kPublish, kWithdraw, kKillDaemon, kKillSupervisor, kKillCore, kFaultPoint,
  kTunCycle, kResolverRevert, kFillDisk, kFreeDisk, kServiceRestart,
};

struct Op {
  Kind kind = Kind::kStatus;
  int at_ms = 0;    // offset in its step
  int variant = 0;  // 0 valid; see describe()
  std::string point;  // kFaultPoint
};

std::string describe(const Op& op) {
  static const char* const kMalformed[] = {"valid", "valid(other node)", "no bootstrap",
                                           "bad signature", "unknown key", "not JSON"};
  auto request = [&](const char* name) {
    return std::string(name) + "(" + kMalformed[std::min(op.variant, 5)] + ")";
  };
  switch (op.kind) {
    case Kind::kStart: return request("start");
    case Kind::kStartCached: return op.variant == 0 ? "startCached" : "startCached(with bootstrap)";
    case Kind::kStop: return op.variant == 0 ? "stop" : "stop(with bootstrap)";
    case Kind::kStatus: return op.variant == 0 ? "status" : "Status(wrong case)";
    case Kind::kStage: return request("stage");
    case Kind::kStageDeployment: {
      static const char* const kDeployments[] = {"installed runtime with session", "newer runtime",
                                                 "newer runtime with session", "canProxy false",
                                                 "bad signature"};
      return std::string("stageDeployment(") + kDeployments[op.variant] + ")";
    }
    case Kind::kLifecycleStop: return op.variant == 0 ? "lifecycle stop" : "lifecycle start(refused)";
    case Kind::kPublish: return "release published";
    case Kind::kWithdraw: return "release withdrawn";
    case Kind::kKillDaemon: return "SIGKILL daemon";
    case Kind::kKillSupervisor: return "SIGKILL supervisor";
    case Kind::kKillCore: return "SIGKILL core";
    case Kind::kFaultPoint: return "supervisor restarted to die at " + op.point;
    case Kind::kTunCycle: return "TUN removed, recreated after " + std::to_string(op.variant) + " ms";
    case Kind::kResolverRevert: return "resolver link settings reverted";
    case Kind::kFillDisk: return "state file system filled";
    case Kind::kFreeDisk: return "state file system freed";
    case Kind::kServiceRestart: return "service restarted (SIGTERM)";
  }
  return "?";
}

bool starts_something(Kind kind) {
  return kind == Kind::kStart || kind == Kind::kStartCached || kind == Kind::kStageDeployment;
}

// Draws the steps. Only the seed and the schedule's own past (not what the
// tree did) decide what comes next, so a seed always replays the same ops.
class Schedule {
 public:
  explicit Schedule(std::uint64_t seed) : rng_(seed) {}

  std::vector<Op> next() {
    std::vector<Op> step;
    const int count = pick({4, 4, 2}) + 1;
    for (int i = 0; i < count; ++i) {
      Op op = draw();
      op.at_ms = i == 0 ? 0 : uniform(0, 2500);
      step.push_back(std::move(op));
    }
    std::stable_sort(step.begin(), step.end(), [](const Op& a, const Op& b) { return a.at_ms < b.at_ms; });
    return step;
  }

  bool disk_full() const { return disk_full_; }

 private:
  Op draw() {
    struct Choice {
      Kind kind;
      int weight;
    };
    std::vector<Choice> choices = {
        {Kind::kStart, 14},         {Kind::kStartCached, 5},    {Kind::kStop, 8},
        {Kind::kStatus, 4},         {Kind::kStage, 3},          {Kind::kStageDeployment, 4},
        {Kind::kLifecycleStop, 6},  {Kind::kPublish, 3},        {Kind::kWithdraw, 2},
        {Kind::kKillDaemon, 6},     {Kind::kKillSupervisor, 4}, {Kind::kKillCore, 6},
        {Kind::kFaultPoint, 4},     {Kind::kTunCycle, 3},       {Kind::kResolverRevert, 3},
        {Kind::kServiceRestart, 2},
    };
    choices.push_back(disk_full_ ? Choice{Kind::kFreeDisk, 5} : Choice{Kind::kFillDisk, 3});
    std::vector<int> weights;
    for (const Choice& choice : choices) weights.push_back(choice.weight);
    Op op;
    op.kind = choices[static_cast<std::size_t>(pick(weights))].kind;
    switch (op.kind) {
      case Kind::kStart:
      case Kind::kStage: op.variant = pick({6, 4, 1, 1, 1, 1}); break;
      case Kind::kStartCached:
      case Kind::kStop:
      case Kind::kStatus:
      case Kind::kLifecycleStop: op.variant = pick({6, 1}); break;
      case Kind::kStageDeployment: op.variant = pick({3, 3, 2, 1, 1}); break;
      case Kind::kTunCycle: op.variant = uniform(0, 4000); break;
      case Kind::kFaultPoint: {
        const std::vector<std::string_view> points = runtime::runtime_update::fault_points();
        if (points.empty()) {
          op.kind = Kind::kServiceRestart;
        } else {
          op.point = std::string(points[static_cast<std::size_t>(uniform(0, static_cast<int>(points.size()) - 1))]);
        }
        break;
      }
      case Kind::kFillDisk: disk_full_ = true; break;
      case Kind::kFreeDisk: disk_full_ = false; break;
      default: break;
    }
    return op;
  }

  int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  int pick(const std::vector<int>& weights) {
    return std::discrete_distribution<int>(weights.begin(), weights.end())(rng_);
  }

  std::mt19937_64 rng_;
  bool disk_full_ = false;
};

// ---------------------------------------------------------------- the bench

enum class Want { kOff, kOn, kUnknown };
const char* name_of(Want want) {
  return want == Want::kOn ? "on" : want == Want::kOff ? "off" : "unknown";
}

// What one operation did to "wanted", judged from its answer.
struct Effect {
  Want want = Want::kUnknown;
  bool none = true;  // the operation cannot have changed it
  Clock::time_point sent, answered;
};

// What the tree looks like when it has settled.
struct Snapshot {
  pid_t supervisor = -1;
  pid_t helper = -1;
  Answer status;
  bool enabled = false;  // the desired-enabled marker reads "enabled"
  bool active = false;
  bool stranded = false;  // wanted, but no cached session to start
};

class Torture {
 public:
  Torture(test::CoreEnv& env, test::HttpsServer& server, const test::SigningKit& kit,
          test::SupervisorHarness& harness, std::string statefs)
      : env_(env), server_(server), kit_(kit), harness_(harness), statefs_(std::move(statefs)) {
    release_["brumaldoxen-proxy-helper"] = test::read_text(test::built_program("candidate_helper"));
    release_["sing-box"] = test::read_text(test::built_program("stand_in_sing_box"));
    release_["libcronet.so"] = "library of the new runtime\n";
    old_["brumaldoxen-proxy-helper"] = test::read_text(harness.installed("brumaldoxen-proxy-helper"));
    old_["sing-box"] = test::read_text(harness.installed("sing-box"));
    old_["libcronet.so"] = test::read_text(harness.installed("libcronet.so"));
    const std::string directory = env.file(std::to_string(test::kCandidateRuntimeVersion));
    ::mkdir(directory.c_str(), 0700);
    for (const auto& [name, content] : release_) test::write_text(directory + "/" + name, content);
    server.serve_directory(
        "/public/runtime/linux-x86_64/" + std::to_string(test::kCandidateRuntimeVersion) + "/", directory);
    server.answer(kLatest, test::HttpsAnswer::with_body("withdrawn", 404));
    server.answer("/generate_204", test::HttpsAnswer::with_body("", 204));
  }

  ~Torture() { stop_watching(); }

  void run(std::uint64_t seed, double minutes) {
    std::printf("torture: seed %llu, %.2f minutes (replay: torture_test --seed %llu --minutes %g)\n",
                static_cast<unsigned long long>(seed), minutes, static_cast<unsigned long long>(seed),
                minutes);
    seed_ = seed;
    started_ = Clock::now();
    ASSERT_TRUE(start_supervisor({}));
    watcher_ = std::thread([this] { watch(); });
    settle_and_check("start-up");
    Schedule schedule(seed);
    const auto deadline = started_ + milliseconds(static_cast<long>(minutes * 60000));
    for (int index = 1; Clock::now() < deadline && !::testing::Test::HasFailure(); ++index) {
      run_step(index, schedule.next());
    }
    // The end: the state file system freed, the tree settled and checked
    // once more, then stopped as the service manager stops it, which must
    // leave nothing behind.
    if (!::testing::Test::HasFailure()) {
      free_disk();
      settle_and_check("end of schedule");
    }
    stop_watching();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started_).count() / 60;
    std::printf("torture: %d steps, %d operations, %d faults injected, %d settles in %.2f min "
                "(%.1f operations and %.1f faults per minute); longest settle %lld ms; slowest "
                "settled status %lld ms; fault points passed: %d; TUN teardowns with a killed daemon: %d\n",
                steps_, operations_, faults_, settles_, elapsed, operations_ / elapsed,
                faults_ / elapsed, static_cast<long long>(longest_settle_.count()),
                static_cast<long long>(slowest_status_.count()), fault_points_hit_, tun_teardowns_.load());
    // What the tree went through, from the log (archives included, so
    // approximate once it has rotated away).
    std::map<std::string, int> events;
    const std::string log = harness_.paths().log;
    for (const std::string& file : {log + ".2", log + ".1", log}) {
      for (const std::string& event : test::log_events(file)) {
        for (const char* kind : {"component=helper proxy helper started", "component=runtime-update runtime release committed",
                                 "component=runtime-update runtime startup failed", "component=runtime-update activation refused",
                                 "component=lifecycle user stop persisted", "component=lifecycle saved stop intent applied",
                                 "component=engine sing-box exited"}) {
          if (event.starts_with(kind)) ++events[kind];
        }
      }
    }
    std::printf("torture: events:");
    for (const auto& [kind, count] : events) std::printf(" [%s] %d;", kind.c_str(), count);
    std::printf("\n");
    if (::testing::Test::HasFailure()) {
      std::printf("torture: FAILED with seed %llu; last steps:\n", static_cast<unsigned long long>(seed));
      for (const std::string& line : recent_) std::printf("  %s\n", line.c_str());
    }
  }

  // The service is stopped (SIGTERM): nothing of the tree may remain.
  void final_stop() {
    const std::optional<int> status = harness_.stop(seconds(30));
    EXPECT_TRUE(status && test::exited_with(*status, 0)) << "the supervisor did not stop cleanly";
    EXPECT_TRUE(wait_for_no_tree(seconds(10))) << strays_text();
    EXPECT_EQ(dns_settings(), "") << "resolver settings left after the service stopped";
    check_state_files(/*settled=*/true);
  }

 private:
  // ------------------------------------------------------------ operations

  void run_step(int index, const std::vector<Op>& step) {
    ++steps_;
    std::string line = "step " + std::to_string(index) + " @" + elapsed_text() + ":";
    for (const Op& op : step) line += " [+" + std::to_string(op.at_ms) + "ms] " + describe(op);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    remember(line);
    const bool starts = std::any_of(step.begin(), step.end(), [](const Op& op) { return starts_something(op.kind); });
    if (starts) firm_off_ = false;

    std::vector<Effect> effects(step.size());
    std::vector<std::string> outcomes(step.size());
    const auto begin = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < step.size(); ++i) {
      threads.emplace_back([&, i] {
        std::this_thread::sleep_until(begin + milliseconds(step[i].at_ms));
        outcomes[i] = perform(step[i], effects[i]);
      });
    }
    for (std::thread& thread : threads) thread.join();
    operations_ += static_cast<int>(step.size());
    std::string results = "  ->";
    for (const std::string& outcome : outcomes) results += " " + outcome + ";";
    std::printf("%s\n", results.c_str());
    std::fflush(stdout);
    remember(results);
    merge(effects);
    std::printf("  -> wanted: %s\n", name_of(want_));
    settle_and_check("step " + std::to_string(index));
  }

  std::string perform(const Op& op, Effect& effect) {
    effect.sent = Clock::now();
    std::string outcome;
    auto client = [&](const std::string& request, milliseconds limit = seconds(90)) {
      Answer answer = exchange(harness_.paths().socket, request, limit);
      effect.sent = answer.sent;
      effect.answered = answer.answered;
      return answer;
    };
    auto summary = [](const Answer& answer) {
      if (!answer.replied) return shorten(answer.text, 80);
      std::string text = answer.flag("ok") ? "ok" : "error \"" + shorten(answer.string("error"), 80) + "\"";
      return text + (answer.flag("active") ? " active" : "");
    };
    switch (op.kind) {
      case Kind::kStart:
      case Kind::kStage: {
        const std::string action = op.kind == Kind::kStart ? "start" : "stage";
        Answer answer = client(start_like(action, op.variant));
        outcome = summary(answer);
        if (op.kind == Kind::kStart) judge_start(answer, op.variant <= 1, effect);
        break;
      }
      case Kind::kStartCached: {
        Answer answer = client(op.variant == 0 ? R"({"action":"startCached","reason":"torture"})"
                                               : R"({"action":"startCached","bootstrap":{}})");
        outcome = summary(answer);
        judge_start(answer, op.variant == 0, effect);
        break;
      }
      case Kind::kStop: {
        Answer answer = client(op.variant == 0 ? R"({"action":"stop"})" : R"({"action":"stop","bootstrap":{}})");
        outcome = summary(answer);
        if (op.variant == 0) {
          effect.none = false;
          effect.want = answer.replied && answer.flag("ok") ? Want::kOff : Want::kUnknown;
        }
        break;
      }
      case Kind::kStatus: {
        Answer answer = client(op.variant == 0 ? R"({"action":"status"})" : R"({"action":"Status"})");
        outcome = summary(answer);
        break;
      }
      case Kind::kStageDeployment: {
        Answer answer = client(deployment_request(op.variant));
        outcome = summary(answer);
        // Only a deployment that may not proxy stops the proxy; a session
        // replaces the running one or waits for the next start.
        if (op.variant == 3) {
          effect.none = false;
          effect.want = answer.replied && answer.flag("ok") ? Want::kOff : Want::kUnknown;
        }
        break;
      }
      case Kind::kLifecycleStop: {
        Answer answer = exchange(harness_.lifecycle_socket(),
                                 op.variant == 0 ? R"({"action":"stop"})" : R"({"action":"start"})",
                                 kLifecycleBound + seconds(40));
        effect.sent = answer.sent;
        effect.answered = answer.answered;
        outcome = answer.text + " in " + std::to_string(answer.took().count()) + " ms";
        if (answer.took() > kLifecycleBound) {
          ADD_FAILURE() << "lifecycle stop answered after " << answer.took().count() << " ms: " << answer.text;
        }
        if (op.variant == 0) {
          effect.none = false;
          const bool queued = answer.text.find("stop queued") != std::string::npos;
          effect.want = (answer.replied && answer.flag("ok")) || queued ? Want::kOff : Want::kUnknown;
          // Refused before it was journalled (no supervisor, a full disk):
          // nothing changed.
          if (!answer.replied && answer.text.starts_with("<connect")) effect.none = true;
        }
        break;
      }
      case Kind::kPublish: {
        server_.answer(kLatest, test::HttpsAnswer::with_body(release_kit_.release_envelope_text(
                                    {.version = test::kCandidateRuntimeVersion,
                                     .files = test::release_assets(release_)})));
        ask_for_staging();
        outcome = "published";
        break;
      }
      case Kind::kWithdraw:
        server_.answer(kLatest, test::HttpsAnswer::with_body("withdrawn", 404));
        ask_for_staging();
        outcome = "withdrawn";
        break;
      case Kind::kKillDaemon: {
        ++faults_;
        std::lock_guard lock(service_mutex_);
        const pid_t helper = helper_pid();
        if (helper > 0) {
          std::lock_guard tun_lock(tun_mutex_);
          killed_daemons_.insert(helper);
        }
        outcome = helper > 0 && ::kill(helper, SIGKILL) == 0 ? "killed " + std::to_string(helper) : "no daemon";
        break;
      }
      case Kind::kKillCore: {
        ++faults_;
        const std::vector<pid_t> cores = main_cores();
        outcome = "no core";
        if (!cores.empty() && ::kill(cores.front(), SIGKILL) == 0) outcome = "killed " + std::to_string(cores.front());
        break;
      }
      case Kind::kKillSupervisor: {
        ++faults_;
        std::lock_guard lock(service_mutex_);
        if (harness_.running()) {
          harness_.kill_supervisor();
          outcome = "killed";
        } else {
          outcome = "not running";
        }
        break;
      }
      case Kind::kFaultPoint:
      case Kind::kServiceRestart: {
        ++faults_;
        std::lock_guard lock(service_mutex_);
        outcome = restart_service(op.kind == Kind::kFaultPoint
                                      ? std::vector<std::string>{std::string(runtime::runtime_update::kFaultPointVariable) + "=" + op.point}
                                      : std::vector<std::string>{});
        break;
      }
      case Kind::kTunCycle: {
        ++faults_;
        std::lock_guard lock(tun_mutex_);
        forget_link_settings();
        env_.tun().remove();
        std::this_thread::sleep_for(milliseconds(op.variant));
        base::Status recreated = env_.tun().recreate();
        outcome = recreated.ok() ? "index " + std::to_string(env_.tun().index()) : recreated.error().message();
        EXPECT_TRUE(recreated.ok()) << outcome;
        break;
      }
      case Kind::kResolverRevert: {
        ++faults_;
        std::lock_guard lock(tun_mutex_);
        forget_link_settings();
        outcome = "reverted";
        break;
      }
      case Kind::kFillDisk:
        ++faults_;
        outcome = fill_disk();
        break;
      case Kind::kFreeDisk:
        free_disk();
        outcome = "freed";
        break;
    }
    if (effect.answered == Clock::time_point{}) effect.answered = Clock::now();
    return outcome;
  }

  // What a start-like request did to "wanted". Malformed ones change nothing,
  // except that any start lets a staged runtime be activated first, which
  // persists the proxy as wanted ("runtime-update-activating").
  void judge_start(const Answer& answer, bool valid, Effect& effect) {
    const bool activating = answer.string("error") == "runtime-update-activating";
    if (!valid && answer.replied && !activating) return;
    effect.none = false;
    effect.want = answer.replied && answer.flag("ok") && answer.flag("active") ? Want::kOn : Want::kUnknown;
  }

  // The step's verdict on "wanted": the last operation that changed it
  // decides when it was sent after every other such operation had been
  // answered; otherwise it is unknown until the tree is looked at.
  void merge(const std::vector<Effect>& effects) {
    std::vector<const Effect*> changing;
    for (const Effect& effect : effects) {
      if (!effect.none) changing.push_back(&effect);
    }
    if (changing.empty()) return;
    const Effect* last = *std::max_element(changing.begin(), changing.end(),
                                           [](const Effect* a, const Effect* b) { return a->answered < b->answered; });
    bool ordered = true;
    for (const Effect* effect : changing) {
      if (effect != last && effect->answered > last->sent) ordered = false;
    }
    want_ = ordered ? last->want : Want::kUnknown;
  }

  std::string start_like(const std::string& action, int variant) const {
    test::BootstrapRecipe recipe;
    recipe.expires_at = "2100-01-01T00:00:00Z";
    if (variant == 1) recipe.node.id = "tokyo-2";
    switch (variant) {
      case 0:
      case 1:
        return R"({"action":")" + action + R"(","reason":"torture","bootstrap":)" +
               kit_.bootstrap_envelope_text(recipe) + "}";
      case 2: return R"({"action":")" + action + R"("})";
      case 3:
        return R"({"action":")" + action + R"(","bootstrap":)" +
               kit_.bootstrap_envelope_text(recipe, {.bad_signature = true}) + "}";
      case 4: return R"({"action":")" + action + R"(","bootstrap":{},"extra":1})";
      default: return R"({"action":")" + action + R"(","bootstrap":)";
    }
  }

  std::string deployment_request(int variant) const {
    test::DeploymentRecipe recipe;
    test::BootstrapRecipe session;
    session.expires_at = "2100-01-01T00:00:00Z";
    recipe.probe_url = base::json::Value("https://127.0.0.1/generate_204");
    std::uint64_t version = test::kCandidateRuntimeVersion;
    switch (variant) {
      case 0:
        version = update::seed_version();
        recipe.session = session;
        break;
      case 2: recipe.session = session; break;
      case 3:
        version = update::seed_version();
        recipe.can_proxy = base::json::Value(false);
        break;
      case 4: recipe.envelope.bad_signature = true; break;
      default: break;
    }
    recipe.release.version = version;
    if (version == test::kCandidateRuntimeVersion) {
      recipe.release.files = test::release_assets(release_);
    }
    return R"({"action":"stageDeployment","bootstrap":)" + kit_.deployment_envelope_text(recipe) + "}";
  }

  // The stage worker looks for a release every ten minutes; the test does
  // not wait that long and asks for a run, as a commit or deployment does.
  void ask_for_staging() const {
    const std::string check = harness_.update_file("check");
    const int fd = ::open(check.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, "1", 1);
      ::close(fd);
    }
  }

  // What the system resolver does when a link goes away or its settings are
  // reverted: it forgets them.
  void forget_link_settings() const {
    std::error_code ignored;
    std::filesystem::remove_all(env_.file("resolved/links"), ignored);
  }

  std::string fill_disk() {
    const std::string filler = statefs_ + "/filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return std::string("filler: ") + std::strerror(errno);
    std::string block(1 << 20, 'x');
    std::uint64_t written = 0;
    for (;;) {
      const ssize_t done = ::write(fd, block.data(), block.size());
      if (done <= 0) break;
      written += static_cast<std::uint64_t>(done);
    }
    // The last partial pages too.
    while (::write(fd, "x", 1) == 1) ++written;
    ::close(fd);
    return "filled with " + std::to_string(written >> 20) + " MiB";
  }

  void free_disk() { ::unlink((statefs_ + "/filler").c_str()); }

  // ------------------------------------------------------------ the service

  // Starts a supervisor as the service manager does; false (with a test
  // failure) when it could not be spawned.
  bool start_supervisor(std::vector<std::string> extra_env) {
    extra_env.push_back("STAND_IN_CHECK_DELAY_MS=200");
    return harness_.start(false, std::move(extra_env));
  }

  // SIGTERM to the supervisor as "systemctl restart" does, then a new one.
  std::string restart_service(std::vector<std::string> extra_env) {
    std::string outcome;
    if (harness_.running()) {
      const std::optional<int> status = harness_.stop(seconds(30));
      if (!status) {
        ADD_FAILURE() << "the supervisor did not stop within 30 s of SIGTERM";
      } else if (!test::exited_with(*status, 0)) {
        outcome = "stopped with status " + std::to_string(*status) + ", ";
      }
    } else {
      (void)harness_.stop();
    }
    if (!wait_for_no_tree(seconds(10))) ADD_FAILURE() << "left after the service stopped: " << strays_text();
    start_supervisor(std::move(extra_env));
    return outcome + "restarted";
  }

  // The service manager's side: a supervisor that died (SIGKILL, a fault
  // point, an error) is restarted 2 s later, once its helper, which notices
  // the loss of its parent by itself, has gone with its core.
  void service_manager() {
    std::lock_guard lock(service_mutex_);
    if (harness_.running()) return;
    const pid_t old = harness_.pid();
    const std::optional<int> status = harness_.stop();
    if (status) {
      std::string how = WIFSIGNALED(*status) ? "signal " + std::to_string(WTERMSIG(*status))
                                             : "status " + std::to_string(WEXITSTATUS(*status));
      // The test's own kills reap the supervisor at once; one found dead by
      // SIGKILL here died at a fault point.
      if (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) ++fault_points_hit_;
      remember("  service manager: supervisor " + std::to_string(old) + " ended (" + how + "), restarting");
      std::printf("  service manager: supervisor %d ended (%s), restarting\n", old, how.c_str());
    }
    // The daemon ends by itself when its parent is gone, and stops its core.
    const auto deadline = Clock::now() + seconds(10);
    while (orphaned_daemon_or_core()) {
      if (Clock::now() >= deadline) {
        ADD_FAILURE() << "the daemon of a dead supervisor did not end within 10 s: " << strays_text();
        break;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    // What else the supervisor had started (a candidate check, a download)
    // has nobody to end it but the service manager, which kills what is
    // left of the service before restarting it.
    for (const Proc& proc : processes_mentioning(env_.dir().path())) {
      std::printf("  service manager: killing %d left by the dead supervisor:%s\n", proc.pid,
                  shorten(proc.argv.empty() ? "" : proc.argv[0], 100).c_str());
      ::kill(proc.pid, SIGKILL);
    }
    if (!wait_for_no_tree(seconds(10))) ADD_FAILURE() << "unkillable: " << strays_text();
    ++restarts_in_a_row_;
    std::this_thread::sleep_for(seconds(2));  // RestartSec
    start_supervisor({});
  }

  bool orphaned_daemon_or_core() const {
    for (const Proc& proc : processes_mentioning(env_.dir().path())) {
      if (proc.argv.size() >= 2 && proc.argv[1] == "--config") return true;
      if (proc.argv.size() >= 4 && proc.argv[1] == "run" && proc.argv[3] == harness_.paths().runtime + "/sing-box.json") {
        return true;
      }
    }
    return false;
  }

  bool wait_for_no_tree(milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (!processes_mentioning(env_.dir().path()).empty()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
  }

  std::string strays_text() const {
    std::string text;
    for (const Proc& proc : processes_mentioning(env_.dir().path())) {
      text += "\n  pid " + std::to_string(proc.pid) + " ppid " + std::to_string(proc.ppid) + ":";
      for (const std::string& arg : proc.argv) text += " " + shorten(arg, 100);
    }
    return text;
  }

  // The daemon: the supervisor's child running "--config".
  pid_t helper_pid() const {
    const pid_t supervisor = harness_.pid();
    for (const Proc& proc : processes_mentioning(env_.dir().path())) {
      if (proc.ppid == supervisor && proc.argv.size() >= 2 && proc.argv[1] == "--config") return proc.pid;
    }
    return -1;
  }

  // Cores running the proxy's own configuration (not a candidate's check
  // or probe).
  std::vector<Proc> main_core_processes() const {
    const std::string live = harness_.paths().runtime + "/sing-box.json";
    std::vector<Proc> cores;
    for (const Proc& proc : processes_mentioning(live)) {
      if (proc.argv.size() >= 4 && proc.argv[1] == "run" && proc.argv[3] == live) cores.push_back(proc);
    }
    return cores;
  }
  std::vector<pid_t> main_cores() const {
    std::vector<pid_t> pids;
    for (const Proc& proc : main_core_processes()) pids.push_back(proc.pid);
    return pids;
  }

  // ------------------------------------------------------------ watching

  // The cheap invariants, all the time: never two cores; none at all while
  // an acknowledged stop holds.
  //
  // It also plays the kernel's part for the TUN device, which the real core
  // owns but the test keeps: once a killed daemon and its core are gone (so
  // nobody could revert anything), the device has gone with the core, and
  // the system resolver has forgotten the link's settings.
  void watch() {
    while (!stopping_.load()) {
      const std::vector<Proc> processes = main_core_processes();
      std::vector<pid_t> cores;
      for (const Proc& proc : processes) cores.push_back(proc.pid);
      {
        std::lock_guard lock(tun_mutex_);
        for (auto it = killed_daemons_.begin(); it != killed_daemons_.end();) {
          const pid_t daemon = *it;
          const bool core_left = std::any_of(processes.begin(), processes.end(),
                                             [&](const Proc& proc) { return proc.ppid == daemon; });
          if (test::process_alive(daemon) || core_left) {
            ++it;
            continue;
          }
          forget_link_settings();
          ++tun_teardowns_;
          it = killed_daemons_.erase(it);
        }
      }
      std::lock_guard lock(violations_mutex_);
      if (cores.size() > 1) {
        violations_.push_back(elapsed_text() + ": two cores at once (" + std::to_string(cores[0]) + ", " +
                              std::to_string(cores[1]) + ")");
      }
      if (firm_off_.load() && !cores.empty()) {
        violations_.push_back(elapsed_text() + ": core " + std::to_string(cores[0]) +
                              " runs while an acknowledged stop holds");
      }
      if (violations_.size() > 20) violations_.resize(20);
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

  void stop_watching() {
    stopping_ = true;
    if (watcher_.joinable()) watcher_.join();
  }

  // ------------------------------------------------------------ settling

  // The tree has settled when a supervisor and its daemon run and answer, no
  // update work is under way, and the engine agrees with the desired-enabled
  // marker (and its DNS capture with the engine); "" then, else why not.
  std::string unsettled(Snapshot& snapshot) {
    snapshot.supervisor = harness_.pid();
    if (!harness_.running()) return "no supervisor";
    snapshot.helper = helper_pid();
    if (snapshot.helper <= 0) return "no daemon";
    snapshot.status = exchange(harness_.paths().socket, R"({"action":"status"})", seconds(20));
    if (!snapshot.status.replied) return "status not answered: " + snapshot.status.text;
    if (!snapshot.status.flag("ok")) return "status failed: " + snapshot.status.text;
    if (helper_pid() != snapshot.helper) return "daemon changed";
    for (const char* busy : {"transaction.json", "download", "backup", "user-stop.json", "activate", "check"}) {
      if (exists(harness_.update_file(busy))) return std::string("runtime-update/") + busy + " exists";
    }
    const base::json::Value* update = snapshot.status.object.if_contains("runtimeUpdate");
    if (update != nullptr && update->is_object()) {
      const base::json::Value* state = update->as_object().if_contains("state");
      if (state != nullptr && state->is_string() && (state->get_string() == "downloading" || state->get_string() == "validating")) {
        return "runtime state " + std::string(state->get_string());
      }
      const base::json::Value* deployment = update->as_object().if_contains("deployment");
      const base::json::Value* phase = deployment != nullptr && deployment->is_object()
                                           ? deployment->as_object().if_contains("phase")
                                           : nullptr;
      if (phase != nullptr && phase->is_string()) {
        const std::string text(phase->get_string());
        // A deployment whose configuration was applied but whose record
        // cannot be written on a full state file system stays "applying":
        // the monitor retries it every tick and finishes once there is room.
        const bool waits_for_room = text == "applying" && exists(statefs_ + "/filler");
        if ((text == "downloading" || text == "checking" || text == "applying" || text == "validating") &&
            !waits_for_room) {
          return "deployment phase " + text;
        }
      }
    }
    base::Result<bool> enabled = host::desired_enabled_from_disk(harness_.paths().state);
    if (!enabled.ok()) return "desired-enabled marker unreadable: " + enabled.error().message();
    snapshot.enabled = *enabled;
    snapshot.active = snapshot.status.flag("active");
    // Wanted with no session left to start (a startCached after a deployment
    // that may not proxy removed the cached ones): the daemon keeps retrying,
    // recovering, until a start brings a session. That is as settled as it
    // gets.
    snapshot.stranded = snapshot.enabled && !snapshot.active &&
                        !exists(harness_.paths().state + "/signed-bootstrap.json") &&
                        !exists(harness_.paths().state + "/pending-bootstrap.json");
    if (snapshot.status.flag("recovering") && !snapshot.stranded) return "recovering";
    // A start whose session could not be saved (a full disk) answers the
    // error and keeps no unsaved core: the marker and the engine agree.
    if (snapshot.enabled != snapshot.active && !snapshot.stranded) {
      return std::string("marker ") + (snapshot.enabled ? "enabled" : "absent") + " but engine " +
             (snapshot.active ? "active" : "inactive");
    }
    if (const std::string dns = dns_fault(snapshot.enabled, snapshot.active); !dns.empty()) {
      return dns;
    }
    const std::vector<pid_t> cores = main_cores();
    if (cores.size() != (snapshot.active ? 1u : 0u)) return std::to_string(cores.size()) + " cores";
    return "";
  }

  void settle_and_check(const std::string& label) {
    const auto begin = Clock::now();
    std::string reason = "?";
    std::optional<Snapshot> previous;
    Snapshot snapshot;
    for (;;) {
      service_manager();
      snapshot = Snapshot{};
      reason = unsettled(snapshot);
      if (reason.empty()) {
        // Settled twice, 1.5 s apart, with the same daemon and engine state.
        if (previous && previous->helper == snapshot.helper && previous->active == snapshot.active &&
            snapshot.status.sent - previous->status.sent >= milliseconds(1500)) {
          break;
        }
        if (!previous || previous->helper != snapshot.helper || previous->active != snapshot.active) {
          previous = snapshot;
        }
      } else {
        previous.reset();
      }
      if (restarts_in_a_row_ > 10) {
        ADD_FAILURE() << label << ": the supervisor keeps dying (seed " << seed_ << ")";
        return;
      }
      if (Clock::now() - begin > kSettleLimit) {
        ADD_FAILURE() << label << ": the tree did not settle within " << kSettleLimit.count()
                      << " s (seed " << seed_ << "): " << reason << "\nprocesses:" << strays_text();
        return;
      }
      std::this_thread::sleep_for(milliseconds(250));
    }
    ++settles_;
    restarts_in_a_row_ = 0;
    longest_settle_ = std::max(longest_settle_, std::chrono::duration_cast<milliseconds>(Clock::now() - begin));
    check(label, snapshot);
  }

  // ------------------------------------------------------------ invariants

  void check(const std::string& label, const Snapshot& snapshot) {
    SCOPED_TRACE(label + " (seed " + std::to_string(seed_) + ")");
    {
      std::lock_guard lock(violations_mutex_);
      for (const std::string& violation : violations_) ADD_FAILURE() << violation;
      violations_.clear();
    }
    // An acknowledged stop holds and an answered start holds.
    if (want_ == Want::kOn) {
      EXPECT_TRUE(snapshot.enabled && snapshot.active) << "an answered start did not hold: " << snapshot.status.text;
    } else if (want_ == Want::kOff) {
      EXPECT_TRUE(!snapshot.enabled && !snapshot.active)
          << "an acknowledged stop did not hold: " << snapshot.status.text;
    }
    want_ = snapshot.stranded                         ? Want::kUnknown
            : snapshot.enabled                        ? Want::kOn
                                                      : Want::kOff;
    firm_off_ = want_ == Want::kOff;
    EXPECT_EQ(dns_fault(snapshot.enabled, snapshot.active), "");
    check_strays(snapshot);
    check_runtime(snapshot);
    // Settled, unless an activation began since (its files are in flight).
    check_state_files(helper_pid() == snapshot.helper && !exists(harness_.update_file("transaction.json")));
    check_status_latency(snapshot.helper);
    check_log(snapshot);
  }

  // DNS follows "wanted": while the proxy is wanted the TUN link carries the
  // capture (its DNS server, the routing domain "~." and the default route)
  // or is held closed; once it is not wanted no link keeps any setting.
  // While a core runs the capture must stand; while none runs (wanted but
  // stranded) the capture or a closed guard may stand, and this is where a
  // check of the guard goes once the resolver stand-in can show one.
  std::string dns_fault(bool wanted, bool active) const {
    const std::string settings = dns_settings();
    if (!wanted) return settings.empty() ? "" : "resolver settings left while not wanted: " + settings;
    if (!active) return "";
    const std::string link = env_.file("resolved/links/" + std::to_string(env_.tun().index()));
    const std::string dns = test::read_text(link + "/dns");
    const std::string domain = test::read_text(link + "/domain");
    const std::string route = test::read_text(link + "/default-route");
    if (dns.empty() || domain.find("~.") == std::string::npos || route.find("yes") == std::string::npos) {
      return "DNS not captured while wanted: " + (settings.empty() ? std::string("no settings") : settings);
    }
    return "";
  }

  // Every resolver setting the stand-in holds, as "index/name=value ...".
  std::string dns_settings() const {
    std::string text;
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(env_.file("resolved/links"), ignored);
         !ignored && it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (!it->is_regular_file()) continue;
      std::string value = test::read_text(it->path());
      while (!value.empty() && value.back() == '\n') value.pop_back();
      text += (text.empty() ? "" : " ") + it->path().parent_path().filename().string() + "/" +
              it->path().filename().string() + "=" + value;
    }
    return text;
  }

  // No strays: the supervisor, its daemon and at most the one core, whose
  // parent is the daemon; nothing else of this tree lives. The settled
  // daemon still repairs and verifies, so one of its `ip` or `resolvectl`
  // calls (each bounded at 2 s) may be under way: a process counts as a
  // stray only if it is still there 3 s later.
  void check_strays(const Snapshot& snapshot) const {
    const auto others = [&]() {
      std::map<pid_t, pid_t> found;  // pid to parent
      for (const Proc& proc : processes_mentioning(env_.dir().path())) {
        if (proc.pid == snapshot.supervisor || proc.pid == snapshot.helper) continue;
        const bool core = proc.argv.size() >= 2 && proc.argv[1] == "run";
        if (core && proc.ppid == snapshot.helper) continue;
        found[proc.pid] = proc.ppid;
      }
      return found;
    };
    const std::map<pid_t, pid_t> first = others();
    if (first.empty()) return;
    std::this_thread::sleep_for(seconds(3));
    for (const auto& [pid, parent] : others()) {
      if (!first.contains(pid)) continue;
      ADD_FAILURE() << "stray process " << pid << " (parent " << parent << "): " << strays_text();
    }
  }

  // One runtime: the installed files are exactly the old or exactly the new
  // set, the records name that version, and the running daemon and core are
  // the installed programs.
  void check_runtime(const Snapshot& snapshot) const {
    std::map<std::string, std::string> installed;
    for (std::string_view name : update::names()) {
      installed[std::string(name)] = test::read_text(harness_.installed(std::string(name)));
      struct stat info {};
      EXPECT_EQ(::stat(harness_.installed(std::string(name)).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0111, 0111u) << name << " is not executable";
    }
    // An activation that began after the settle stops the daemon before it
    // touches a file: with the settled daemon still running, what was read
    // is the installed runtime; otherwise it may be half copied, and the
    // next settle checks the outcome.
    if (helper_pid() != snapshot.helper) return;
    const bool is_old = installed == old_;
    const bool is_new = installed == release_;
    std::string which;
    for (const auto& [name, content] : installed) {
      which += " " + name + "=" + (content == old_.at(name) ? "old" : content == release_.at(name) ? "new" : "other");
    }
    EXPECT_TRUE(is_old || is_new) << "installed runtime is a mix:" << which;
    const std::uint64_t recorded = update::read_number(harness_.update_file("installed.json"));
    if (is_new) {
      EXPECT_EQ(recorded, test::kCandidateRuntimeVersion) << "the new runtime is installed but not recorded";
    } else if (is_old) {
      EXPECT_TRUE(recorded == 0 || recorded == update::seed_version())
          << "the old runtime is installed but installed.json says " << recorded;
    }
    const base::json::Value* update = snapshot.status.object.if_contains("runtimeUpdate");
    const base::json::Value* version =
        update != nullptr && update->is_object() ? update->as_object().if_contains("version") : nullptr;
    const std::uint64_t expected = is_new ? test::kCandidateRuntimeVersion : update::seed_version();
    std::uint64_t answered = 0;
    if (version != nullptr && version->is_int64() && version->get_int64() >= 0) {
      answered = static_cast<std::uint64_t>(version->get_int64());
    } else if (version != nullptr && version->is_uint64()) {
      answered = version->get_uint64();
    }
    EXPECT_EQ(answered, expected)
        << "the status answer's runtime version disagrees with what is installed: " << snapshot.status.text;
    std::error_code ignored;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(snapshot.helper) + "/exe", ignored);
    // A daemon that has just been stopped for an activation has moved on; the
    // next settle looks at its successor.
    if (helper_pid() != snapshot.helper) return;
    EXPECT_EQ(exe.string(), harness_.installed("brumaldoxen-proxy-helper")) << "the daemon runs another program";
  }

  // Clean state: only files the helper knows, none open to others, and
  // (settled) no temporary or in-flight file.
  void check_state_files(bool settled) const {
    static const std::set<std::string> kState = {
        "signed-bootstrap.json", "pending-bootstrap.json", "proxy-enabled", "sing-box-cache.db",
        "applied-deployment.json", "activating-deployment.json", "runtime-update"};
    static const std::set<std::string> kUpdate = {
        "status.json", "installed.json", "failed.json", "configuration-ready.json", "deployment.json",
        "deployment-status.json", "stopped-trial.json", "pending", "check", "activate", "healthy"};
    static const std::set<std::string> kInFlight = {"transaction.json", "download", "backup", "user-stop.json"};
    static const std::set<std::string> kPending = {"release.json", "policy.sha256", "deployment.json",
                                                   "brumaldoxen-proxy-helper", "sing-box", "libcronet.so"};
    const std::string state = harness_.paths().state;
    struct stat top {};
    ASSERT_EQ(::stat(state.c_str(), &top), 0);
    EXPECT_EQ(top.st_mode & 07777, 0700u) << "state directory mode";
    EXPECT_EQ(top.st_uid, 0u);
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(state, ignored);
         !ignored && it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      const std::string relative = std::filesystem::relative(it->path(), state).string();
      const std::string name = it->path().filename();
      const std::string parent = std::filesystem::relative(it->path().parent_path(), state).string();
      bool known = false;
      if (parent == ".") known = kState.contains(name);
      if (parent == "runtime-update") known = kUpdate.contains(name) || (!settled && kInFlight.contains(name));
      if (parent == "runtime-update/pending") known = kPending.contains(name);
      if (!settled && (parent.starts_with("runtime-update/download") || parent.starts_with("runtime-update/backup"))) {
        known = true;
      }
      EXPECT_TRUE(known) << "unknown file in the state directory: " << relative;
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) != 0) continue;
      EXPECT_EQ(info.st_mode & 077, 0u) << relative << " is open to others: " << std::oct << (info.st_mode & 07777);
      if (S_ISDIR(info.st_mode)) {
        EXPECT_EQ(info.st_mode & 07777, 0700u) << relative;
      }
      if (name == "proxy-enabled") {
        EXPECT_EQ(test::read_text(it->path()), "enabled\n") << "the desired-enabled marker is incomplete";
      }
    }
    // The runtime directory: the two sockets and the live configuration.
    for (auto it = std::filesystem::directory_iterator(harness_.paths().runtime, ignored);
         !ignored && it != std::filesystem::directory_iterator(); it.increment(ignored)) {
      const std::string name = it->path().filename();
      EXPECT_TRUE(name == "helper.sock" || name == "runtime-control.sock" || name == "sing-box.json")
          << "unknown file in the runtime directory: " << name;
    }
    for (auto it = std::filesystem::directory_iterator(harness_.install_dir(), ignored);
         !ignored && it != std::filesystem::directory_iterator(); it.increment(ignored)) {
      const std::string name = it->path().filename();
      // An activation or a rollback that began after the settle copies each
      // file beside its target first.
      const bool in_flight = !settled && name.ends_with(".runtime-new");
      EXPECT_TRUE(name == "brumaldoxen-proxy-helper" || name == "sing-box" || name == "libcronet.so" || in_flight)
          << "unknown file beside the installed runtime: " << name;
    }
  }

  // Status is answered within 1 s when nothing holds the engine: three
  // tries, so that one scheduling hiccup of a loaded machine is not taken
  // for an engine that stays held.
  void check_status_latency(pid_t helper) {
    milliseconds best = milliseconds::max();
    std::string last;
    for (int i = 0; i < 3 && best > kStatusBound; ++i) {
      if (helper_pid() != helper) return;  // stopped for an activation meanwhile
      Answer answer = exchange(harness_.paths().socket, R"({"action":"status"})", seconds(20));
      last = answer.text;
      if (answer.replied) best = std::min(best, answer.took());
    }
    EXPECT_LE(best.count(), kStatusBound.count()) << "status not answered within 1 s: " << last;
    if (best != milliseconds::max()) slowest_status_ = std::max(slowest_status_, best);
  }

  // The event log keeps the start-up line of the running daemon.
  void check_log(const Snapshot& snapshot) const {
    const std::uint64_t started = process_start_time(snapshot.helper);
    const std::string log = harness_.paths().log;
    std::uint64_t newest = 0;
    for (const std::string& file : {log, log + ".1", log + ".2"}) {
      std::istringstream lines(test::read_text(file));
      for (std::string line; std::getline(lines, line);) {
        if (line.find(" component=helper proxy helper started") == std::string::npos) continue;
        newest = std::max<std::uint64_t>(newest, std::strtoull(line.c_str(), nullptr, 10));
      }
    }
    EXPECT_GE(newest + 1, started) << "the event log lost the start-up line of the running daemon";
  }

  // ------------------------------------------------------------ reporting

  std::string elapsed_text() const {
    char text[32];
    std::snprintf(text, sizeof text, "%.1fs", std::chrono::duration<double>(Clock::now() - started_).count());
    return text;
  }

  void remember(const std::string& line) {
    recent_.push_back(line);
    if (recent_.size() > 40) recent_.erase(recent_.begin());
  }

  test::CoreEnv& env_;
  test::HttpsServer& server_;
  const test::SigningKit& kit_;
  test::SigningKit release_kit_{test::kTestReleaseSeed};
  test::SupervisorHarness& harness_;
  std::string statefs_;
  std::map<std::string, std::string> release_, old_;

  std::uint64_t seed_ = 0;
  Clock::time_point started_;
  Want want_ = Want::kOff;
  std::atomic<bool> firm_off_ = false;
  std::atomic<bool> stopping_ = false;
  std::thread watcher_;
  std::mutex violations_mutex_;
  std::vector<std::string> violations_;
  std::mutex service_mutex_, tun_mutex_;
  std::set<pid_t> killed_daemons_;  // guarded by tun_mutex_
  std::atomic<int> tun_teardowns_ = 0;
  std::vector<std::string> recent_;

  int restarts_in_a_row_ = 0;
  int steps_ = 0, operations_ = 0, faults_ = 0, settles_ = 0, fault_points_hit_ = 0;
  milliseconds longest_settle_{0}, slowest_status_{0};
};

// The state directory on a tmpfs of its own (so that it can be filled), in
// this thread's private mount namespace: a tmpfs at `root`, the directory
// "state" in it bind-mounted onto `target`. Unmounted at the end.
class StateFs {
 public:
  StateFs(std::string root, std::string target) : root_(std::move(root)), target_(std::move(target)) {
    ::mkdir(root_.c_str(), 0700);
    const std::string options = "size=" + std::to_string(kStateFsBytes) + ",mode=0755";
    if (::mount("tmpfs", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      ADD_FAILURE() << "tmpfs: " << std::strerror(errno);
      return;
    }
    mounted_root_ = true;
    ::mkdir((root_ + "/state").c_str(), 0700);
    ::mkdir(target_.c_str(), 0700);
    if (::mount((root_ + "/state").c_str(), target_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ADD_FAILURE() << "bind state: " << std::strerror(errno);
      return;
    }
    mounted_target_ = true;
  }
  ~StateFs() {
    if (mounted_target_) ::umount2(target_.c_str(), MNT_DETACH);
    if (mounted_root_) ::umount2(root_.c_str(), MNT_DETACH);
  }
  bool ready() const { return mounted_target_; }
  const std::string& root() const { return root_; }

 private:
  std::string root_, target_;
  bool mounted_root_ = false, mounted_target_ = false;
};

TEST(Torture, RandomScheduleKeepsEveryInvariant) {
  if (!test::CoreEnv::can_run()) GTEST_SKIP() << "needs root and /dev/net/tun";
  const std::uint64_t seed = g_seed ? *g_seed : std::random_device{}() * 4294967296ull + std::random_device{}();
  SCOPED_TRACE("torture seed " + std::to_string(seed));
  test::SigningKit kit;
  test::in_test_network([&](test::HttpsServer& server) {
    // This namespace's own sysfs, where the helper finds its TUN device.
    ASSERT_EQ(::mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);
    test::CoreEnv env;
    const test::HelperPaths paths = test::helper_paths(env.dir());
    StateFs statefs(env.file("statefs"), paths.state);
    ASSERT_TRUE(statefs.ready());
    {
      test::SupervisorHarness harness(env, kit, test::built_program("test_channel_helper"));
      // The smallest log the configuration allows, so that it rotates in a
      // long run.
      std::string config = test::read_text(paths.config);
      config.insert(config.size() - 1, R"(,"maxLogBytes":1048576,"maxLogFiles":2)");
      test::write_text(paths.config, config);
      Torture torture(env, server, kit, harness, statefs.root());
      torture.run(seed, g_minutes);
      torture.final_stop();
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--minutes") {
      g_minutes = std::strtod(argv[++i], nullptr);
    } else if (flag == "--seed") {
      g_seed = std::strtoull(argv[++i], nullptr, 10);
    }
  }
  return RUN_ALL_TESTS();
}
