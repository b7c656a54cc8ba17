// Two measurements of the running daemon against the stand-in core, with
// the ip and resolvectl stand-ins first on PATH, a real TUN device and a
// private /etc/resolv.conf:
//  - resident memory: with a proxy session running and the metrics sampler
//    reading 5,000 connections every second, the daemon's VmRSS at rest
//    after about 3 s, then again (with VmHWM) after 10,000 "status"
//    requests (HELPER_BENCH_MEMORY_REQUESTS sets another number; the long
//    run is 100,000). Targets: under 16 MiB, and at most 64 KiB of growth
//    over the last 90% of the requests. Also run with 17,000 connections
//    (7 MiB, near the list's 8 MiB cap). Prints the RSS trend and the
//    daemon's resident anonymous mappings (heap, thread arenas, stacks)
//    before and after.
//  - the helper's own share of a "start": the time from sending "start" to
//    the answer (core running, DNS captured) against what the stand-in core
//    and the outside programs need on their own, measured in the same run:
//    the core's `check` verb to exit, its `run` verb until the controller
//    answers GET /connections, and the ip/resolvectl stand-in calls of the
//    DNS capture replayed one after another. The daemon's start phase
//    events are printed. The same for a cached start at daemon launch.
// Needs root and /dev/net/tun (skips otherwise). Everything it starts or
// creates is gone when a benchmark ends, also when it fails.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "engine/metrics.h"
#include "host/socket_address.h"
#include "support/connection_list.h"
#include "support/core_daemon.h"
#include "support/core_env.h"
#include "support/helper_process.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A failed step: the benchmark reports it and cleans up.
struct Failure {
  std::string message;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The number of a field of /proc/{pid}/status ("VmRSS" and "VmHWM" in KiB).
std::uint64_t status_value(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  throw Failure{"no " + std::string(field) + " for pid " + std::to_string(pid)};
}

// The answer's member `name` is true.
bool answer_flag(const std::string& answer, const char* name) {
  base::Result<base::json::Value> value = base::json::parse(answer);
  const base::json::Object* object = value.ok() ? value->if_object() : nullptr;
  const base::json::Value* flag = object != nullptr ? object->if_contains(name) : nullptr;
  return flag != nullptr && flag->is_bool() && flag->get_bool();
}

// Where the daemon's private memory is: its writable anonymous mappings
// with at least 16 KiB resident, largest first. "[heap]" is the main
// arena; other anonymous regions are thread arenas (their reservations
// are 64 MiB, mostly untouched) and thread stacks (8 MiB each), besides
// big allocations served by mmap.
std::string anonymous_mappings(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  struct Mapping {
    std::string name;
    std::uint64_t size_kib = 0, rss_kib = 0;
  };
  std::vector<Mapping> mappings;
  bool counted = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first, perms, offset, device, inode, path;
    words >> first >> perms >> offset >> device >> inode >> path;
    if (std::size_t dash = first.find('-'); dash != std::string::npos && perms.size() == 4) {
      counted = perms == "rw-p" && (path.empty() || path == "[heap]" || path == "[stack]");
      if (counted) {
        const std::uint64_t size = (std::stoull(first.substr(dash + 1), nullptr, 16) -
                                    std::stoull(first.substr(0, dash), nullptr, 16)) / 1024;
        mappings.push_back({path.empty() ? "anon" : path, size, 0});
      }
    } else if (counted && first == "Rss:") {
      mappings.back().rss_kib = std::stoull(perms);
    }
  }
  std::sort(mappings.begin(), mappings.end(), [](const Mapping& a, const Mapping& b) { return a.rss_kib > b.rss_kib; });
  std::string text;
  std::uint64_t total = 0;
  for (const Mapping& m : mappings) {
    total += m.rss_kib;
    if (m.rss_kib >= 16) {
      text += " " + m.name + "(" + std::to_string(m.size_kib) + " KiB)=" + std::to_string(m.rss_kib);
    }
  }
  return "anonymous rw mappings resident " + std::to_string(total) + " KiB:" + text;
}

bool answered_ok(const std::string& answer) { return answer_flag(answer, "ok"); }

// A child that is killed and reaped when the scope ends.
struct OwnedChild {
  base::Child child;
  ~OwnedChild() {
    if (child.pid() > 0 && !child.reaped()) child.kill_and_reap();
  }
};

// The stand-in environment, the daemon's files and the daemon itself. The
// destructor stops the daemon (which stops its core); the environment then
// kills any core still alive and removes the TUN device and the scratch
// directory. The mount namespace ends with the daemon.
class Session {
 public:
  Session() : paths_(test::write_core_daemon_config(env_)) {
    kit_.write_public_key_pem(paths_.key);
    test::BootstrapRecipe recipe;
    recipe.node.id = "hk-01";
    envelope_ = kit_.bootstrap_envelope_text(recipe);
  }
  ~Session() {
    if (daemon_) {
      if (!test::stop_core_daemon(*daemon_)) std::fprintf(stderr, "daemon_bench: the daemon had to be killed\n");
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const test::CoreEnv& env() const { return env_; }
  const test::HelperPaths& paths() const { return paths_; }
  pid_t pid() const { return daemon_->pid(); }

  void start_daemon() {
    base::Result<base::Child> child = base::spawn(test::core_daemon_options(env_, paths_.config));
    if (!child.ok()) throw Failure{"cannot start the daemon: " + child.error().message()};
    daemon_.emplace(std::move(child).value());
    const auto deadline = Clock::now() + seconds(60);
    while (test::count_events_with_prefix(paths_.log, "component=helper proxy helper started") == 0 ||
           !answered_ok(request(R"({"action":"status"})"))) {
      auto ended = daemon_->try_wait();
      if (!ended.ok() || *ended) throw Failure{"the daemon ended during start-up"};
      if (Clock::now() >= deadline) throw Failure{"the daemon did not start"};
      std::this_thread::sleep_for(milliseconds(20));
    }
    // in_private_mounts execs the helper: the pid must now be the helper's.
    std::string exe = test::read_text("/proc/" + std::to_string(pid()) + "/cmdline");
    if (exe.find("brumaldoxen-proxy-helper") == std::string::npos) {
      throw Failure{"pid " + std::to_string(pid()) + " is not the helper"};
    }
  }

  // Stops the daemon the way the service manager does (SIGTERM): its core
  // stops, the "proxy-enabled" marker and the cached bootstrap stay.
  void stop_daemon() {
    if (daemon_ && !test::stop_core_daemon(*daemon_)) throw Failure{"the daemon had to be killed"};
    daemon_.reset();
  }

  // Starts the daemon and asks for status until an answer reports the proxy
  // active: the cached start at launch runs before the accept loop, so the
  // first answer comes once it is done. Milliseconds from the spawn.
  double launch_until_active() {
    const auto spawned = Clock::now();
    base::Result<base::Child> child = base::spawn(test::core_daemon_options(env_, paths_.config));
    if (!child.ok()) throw Failure{"cannot start the daemon: " + child.error().message()};
    daemon_.emplace(std::move(child).value());
    for (;;) {
      const std::string answer = request(R"({"action":"status"})");
      if (answered_ok(answer)) {
        if (!answer_flag(answer, "active")) throw Failure{"the cached start at launch failed: " + answer};
        return ms_since(spawned);
      }
      auto ended = daemon_->try_wait();
      if (!ended.ok() || *ended) throw Failure{"the daemon ended during start-up"};
      if (ms_since(spawned) > 60000) throw Failure{"the daemon did not start"};
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::string request(const std::string& text) const { return test::send_request(paths_.socket, text); }
  std::string start() const {
    return request(R"({"action":"start","reason":"bench","bootstrap":)" + envelope_ + "}");
  }
  std::string stop() const { return request(R"({"action":"stop","reason":"bench"})"); }

 private:
  test::SigningKit kit_;
  test::CoreEnv env_;
  test::HelperPaths paths_;
  std::string envelope_;
  std::optional<base::Child> daemon_;
};

// Runs `body` for each iteration; a failed step is reported and ends the
// benchmark (the scopes of `body` clean up what it started).
template <typename Body>
void run_each(benchmark::State& state, Body body) {
  for (auto _ : state) {
    try {
      body();
    } catch (const Failure& failure) {
      state.SkipWithError(failure.message.c_str());
      break;
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
}

bool can_run(benchmark::State& state) {
  if (::geteuid() == 0 && test::CoreEnv::can_run()) return true;
  std::printf("daemon_bench: skipped: needs root and /dev/net/tun\n");
  state.SkipWithError("needs root and /dev/net/tun");
  return false;
}

// Status requests of the memory benchmark: 10,000 by default, so that a
// brief run stays brief; HELPER_BENCH_MEMORY_REQUESTS=100000 gives the long
// run that shows whether the daemon settles or keeps growing.
int status_requests() {
  const char* text = std::getenv("HELPER_BENCH_MEMORY_REQUESTS");
  const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return value >= 100 ? static_cast<int>(value) : 10000;
}

// VmRSS at rest: the least of samples over two sampler ticks, so the
// connection list the sampler holds for part of each second (most of it on
// a busy machine) does not count.
std::uint64_t resting_rss(pid_t pid) {
  std::uint64_t least = status_value(pid, "VmRSS");
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    least = std::min(least, status_value(pid, "VmRSS"));
  }
  return least;
}

// Argument: the number of connections the controller lists.
void BM_DaemonMemory(benchmark::State& state) {
  if (!can_run(state)) return;
  const auto connections = static_cast<std::size_t>(state.range(0));
  const int requests = status_requests();
  run_each(state, [&] {
    Session session;
    session.start_daemon();
    const std::string list = session.env().file("connections.json");
    const std::string body = test::controller_connection_list(connections, 0);
    if (body.size() > engine::kMaxMetricsBytes) throw Failure{"the connection list is over the 8 MiB cap"};
    test::write_text(list, body);
    session.env().control(R"({"connectionsFile":")" + list + R"("})");
    if (std::string answer = session.start(); !answered_ok(answer)) throw Failure{"start: " + answer};
    std::this_thread::sleep_for(seconds(3));
    const std::uint64_t before = resting_rss(session.pid());
    const std::uint64_t hwm_before = status_value(session.pid(), "VmHWM");
    const std::uint64_t anon_before = status_value(session.pid(), "RssAnon");
    const std::uint64_t file_before = status_value(session.pid(), "RssFile");
    const std::string mappings_before = anonymous_mappings(session.pid());

    // VmRSS at 40 points: a leak grows steadily, while the sampler's
    // answer buffer (2 MiB at 5,000 connections) comes and goes once a
    // second, and the first requests settle thread stacks and arenas.
    // The target is on what the last 90% of the requests add, measured
    // at rest.
    std::string trend;
    const int settled_at = requests / 10;
    std::uint64_t settled = 0;
    int failed = 0;
    const auto requests_started = Clock::now();
    for (int i = 1; i <= requests; ++i) {
      failed += !answered_ok(session.request(R"({"action":"status"})"));
      if (i == settled_at) settled = resting_rss(session.pid());
      if (i % (requests / 40) == 0) {
        trend += ' ';
        trend += std::to_string(status_value(session.pid(), "VmRSS"));
      }
    }
    const double requests_ms = ms_since(requests_started);
    if (failed != 0) throw Failure{std::to_string(failed) + " status requests failed"};
    const std::uint64_t after = resting_rss(session.pid());
    const std::uint64_t hwm = status_value(session.pid(), "VmHWM");
    const std::uint64_t threads = status_value(session.pid(), "Threads");
    const long long growth = static_cast<long long>(after) - static_cast<long long>(before);
    const long long late_growth = static_cast<long long>(after) - static_cast<long long>(settled);

    state.counters["rss_3s_KiB"] = static_cast<double>(before);
    state.counters["rss_after_KiB"] = static_cast<double>(after);
    state.counters["hwm_KiB"] = static_cast<double>(hwm);
    state.counters["growth_KiB"] = static_cast<double>(growth);
    state.counters["late_growth_KiB"] = static_cast<double>(late_growth);
    std::printf(
        "daemon memory, %zu connections (%.2f MiB) sampled, core running: VmRSS at rest %.2f MiB after 3 s "
        "(VmHWM %.2f MiB), %.2f MiB after %d status requests (%.0f ms, %.1f us each); "
        "growth %+lld KiB, %+lld KiB over the last %d; VmHWM %.2f MiB; threads %llu; "
        "target < 16 MiB: %s, growth over the last 90%% <= 64 KiB: %s\n",
        connections, static_cast<double>(body.size()) / 1048576,
        static_cast<double>(before) / 1024, static_cast<double>(hwm_before) / 1024,
        static_cast<double>(after) / 1024, requests, requests_ms,
        requests_ms * 1000 / requests, growth, late_growth, requests - settled_at,
        static_cast<double>(hwm) / 1024, static_cast<unsigned long long>(threads),
        std::max(before, after) < 16 * 1024 ? "met" : "MISSED", late_growth <= 64 ? "met" : "MISSED");
    std::printf("  VmRSS every %d requests (KiB):%s; RssAnon %llu -> %llu KiB, RssFile %llu -> %llu KiB\n",
                requests / 40, trend.c_str(),
                static_cast<unsigned long long>(anon_before),
                static_cast<unsigned long long>(status_value(session.pid(), "RssAnon")),
                static_cast<unsigned long long>(file_before),
                static_cast<unsigned long long>(status_value(session.pid(), "RssFile")));
    std::printf("  before: %s\n  after:  %s\n", mappings_before.c_str(), anonymous_mappings(session.pid()).c_str());
    std::fflush(stdout);
    if (!answered_ok(session.stop())) throw Failure{"stop failed"};
  });
}

// The controller secret and address of a rendered configuration.
struct Controller {
  host::SocketAddress address;
  std::string secret;
};

Controller controller_of(const std::string& config_path) {
  base::Result<base::json::Value> config = base::json::parse(test::read_text(config_path));
  const base::json::Object* root = config.ok() ? config->if_object() : nullptr;
  const base::json::Value* experimental = root ? root->if_contains("experimental") : nullptr;
  const base::json::Value* api =
      experimental && experimental->is_object() ? experimental->get_object().if_contains("clash_api") : nullptr;
  const base::json::Value* listen = api && api->is_object() ? api->get_object().if_contains("external_controller") : nullptr;
  const base::json::Value* secret = api && api->is_object() ? api->get_object().if_contains("secret") : nullptr;
  if (!listen || !listen->is_string() || !secret || !secret->is_string()) {
    throw Failure{"no controller in the rendered configuration"};
  }
  base::Result<host::SocketAddress> address =
      host::SocketAddress::parse(std::string(listen->get_string()));
  if (!address.ok()) throw Failure{"controller address: " + address.error().message()};
  return {*address, std::string(secret->get_string())};
}

// The stand-in's `run` verb on `config`, from spawn until the controller
// answers the request the helper's readiness wait makes.
double stand_in_ready_ms(const test::CoreEnv& env, const std::string& config) {
  const Controller controller = controller_of(config);
  base::SpawnOptions options;
  options.program = test::built_program("stand_in_sing_box");
  options.args = {"run", "-c", config};
  options.env_set = env.environment();
  const auto started = Clock::now();
  base::Result<base::Child> child = base::spawn(std::move(options));
  if (!child.ok()) throw Failure{"cannot start the stand-in: " + child.error().message()};
  OwnedChild core{std::move(child).value()};
  while (!engine::fetch_proxy_connections(controller.address, controller.secret, test::kManagedTag).ok()) {
    if (ms_since(started) > 10000) throw Failure{"the stand-in did not become ready"};
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return ms_since(started);
}

// `program` with `args` in the environment of `env`, from spawn to its
// successful exit; `failure` when it fails.
double run_ms(const test::CoreEnv& env, const std::string& program, std::vector<std::string> args,
              const char* failure) {
  base::SpawnOptions options;
  options.program = test::built_program(program);
  options.args = std::move(args);
  options.env_set = env.environment();
  const auto started = Clock::now();
  base::Result<base::Child> child = base::spawn(std::move(options));
  if (!child.ok()) throw Failure{"cannot start " + program + ": " + child.error().message()};
  OwnedChild run{std::move(child).value()};
  base::Result<int> status = run.child.wait();
  const double elapsed = ms_since(started);
  if (!status.ok() || !base::exited_successfully(*status)) throw Failure{failure};
  return elapsed;
}

// The stand-in's `check` verb on `config`.
double stand_in_check_ms(const test::CoreEnv& env, const std::string& config) {
  return run_ms(env, "stand_in_sing_box", {"check", "-c", config}, "the stand-in rejected the configuration");
}

// What entering the daemon's private mount namespace costs before the
// helper's exec: the bench's wrapper running /bin/true instead of the
// helper. The service manager's sandbox is likewise its own, not the
// helper's.
double sandbox_ms(const test::CoreEnv& env) {
  return run_ms(env, "in_private_mounts", {env.resolv_conf(), "/bin/true"}, "the wrapper failed");
}

// The calls a stand-in outside program logged so far ("ip" in
// "routes/calls", "resolvectl" in "resolved/calls"), one line each.
std::vector<std::string> tool_calls(const test::CoreEnv& env, const std::string& program) {
  std::vector<std::string> lines;
  std::istringstream in(test::read_text(env.file(program == "ip" ? "routes/calls" : "resolved/calls")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct ToolCall {
  std::string program;
  std::string args;  // as logged: the arguments joined by spaces
};

// One call of a stand-in outside program made again as the capture makes
// it (LC_ALL=C), from spawn to exit.
double stand_in_tool_ms(const test::CoreEnv& env, const ToolCall& call) {
  base::SpawnOptions options;
  options.program = std::string(HELPER_SOURCE_DIR) + "/tests/stand_in/" + call.program;
  std::istringstream words(call.args);
  for (std::string word; words >> word;) options.args.push_back(word);
  options.env_set = env.environment();
  options.env_set.push_back("LC_ALL=C");
  const auto started = Clock::now();
  base::Result<base::Child> child = base::spawn(std::move(options));
  if (!child.ok()) throw Failure{"cannot start the " + call.program + " stand-in: " + child.error().message()};
  OwnedChild tool{std::move(child).value()};
  base::Result<int> status = tool.child.wait();
  const double elapsed = ms_since(started);
  if (!status.ok() || !base::exited_successfully(*status)) {
    throw Failure{"the " + call.program + " stand-in failed on " + call.args};
  }
  return elapsed;
}

constexpr int kStarts = 7;

// The calls of the ip and resolvectl stand-ins logged since `ip_before` and
// `resolvectl_before` lines.
std::vector<ToolCall> calls_since(const test::CoreEnv& env, std::size_t ip_before, std::size_t resolvectl_before) {
  std::vector<ToolCall> calls;
  for (const char* program : {"ip", "resolvectl"}) {
    std::vector<std::string> lines = tool_calls(env, program);
    const std::size_t before = std::string_view(program) == "ip" ? ip_before : resolvectl_before;
    for (std::size_t k = before; k < lines.size(); ++k) calls.push_back({program, lines[k]});
  }
  return calls;
}

// The lower bound of a start, measured alone with nothing of the daemon
// running: the stand-in core's check and its run until the controller
// answers, and the capture's calls of ip and resolvectl one after another.
struct LowerBound {
  std::vector<double> checks, readies, tools;
  void measure(const test::CoreEnv& env, const std::string& config, const std::vector<ToolCall>& calls) {
    checks.push_back(stand_in_check_ms(env, config));
    readies.push_back(stand_in_ready_ms(env, config));
    double sum = 0;
    for (const ToolCall& call : calls) sum += stand_in_tool_ms(env, call);
    tools.push_back(sum);
  }
  double check() const { return median(checks); }
  double ready() const { return median(readies); }
  double tool() const { return median(tools); }
  double sum() const { return check() + ready() + tool(); }
};

void print_phases(const test::HelperPaths& paths, std::string_view first) {
  std::vector<std::string> events = test::log_events(paths.log);
  std::size_t from = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].starts_with(first)) from = i;
  }
  for (std::size_t i = from; i < events.size(); ++i) std::printf("  %s\n", events[i].c_str());
}

// The helper's own share of a start, against what the stand-in core and the
// outside programs need on their own. Each start is followed by one
// measurement of that lower bound, so both see the same load.
// Targets: the helper alone (the start less the core's check, its
// readiness and the outside programs) <= 50 ms, and the start <= 1.25x
// that sum.
void BM_StartShare(benchmark::State& state) {
  if (!can_run(state)) return;
  run_each(state, [&] {
    Session session;
    session.start_daemon();
    const std::string copy = session.env().file("rendered.json");
    std::vector<double> starts;
    LowerBound bound;
    std::vector<ToolCall> calls;  // of the last start
    for (int i = 0; i < kStarts; ++i) {
      const std::size_t ip_before = tool_calls(session.env(), "ip").size();
      const std::size_t resolvectl_before = tool_calls(session.env(), "resolvectl").size();
      const auto sent = Clock::now();
      std::string answer = session.start();
      starts.push_back(ms_since(sent));
      calls = calls_since(session.env(), ip_before, resolvectl_before);
      if (!answered_ok(answer) || !answer_flag(answer, "active")) {
        throw Failure{"start: " + answer};
      }
      if (i == 0) test::write_text(copy, test::read_text(session.paths().runtime + "/sing-box.json"));
      // The daemon's core is gone after the stop, so the controller port
      // is free for the stand-in run alone; a system's own ip and
      // resolvectl take their own time, so the calls are made again
      // without the daemon.
      if (!answered_ok(session.stop())) throw Failure{"stop failed"};
      bound.measure(session.env(), copy, calls);
    }
    const double start = median(starts), ready = bound.ready(), check = bound.check();
    const double tool = bound.tool(), sum = bound.sum();
    const double alone = start - sum;
    state.counters["start_ms"] = start;
    state.counters["core_run_ready_ms"] = ready;
    state.counters["core_check_ms"] = check;
    state.counters["dns_tools_ms"] = tool;
    state.counters["helper_alone_ms"] = alone;
    state.counters["start_ratio"] = sum > 0 ? start / sum : 0;
    std::printf(
        "start (median of %d): %.2f ms; stand-in core: run until the controller answers %.2f ms, "
        "check %.2f ms; the %zu calls of the ip/resolvectl stand-ins one after another %.2f ms; "
        "sum %.2f ms\n"
        "  left to the helper alone: %.2f ms (target <= 50 ms: %s)\n"
        "  start / (core check + core ready + outside programs): %.2fx (target <= 1.25x: %s)\n",
        kStarts, start, ready, check, calls.size(), tool, sum, alone, alone <= 50 ? "met" : "MISSED",
        sum > 0 ? start / sum : 0, start <= 1.25 * sum ? "met" : "MISSED");
    for (const ToolCall& call : calls) std::printf("  capture call: %s %s\n", call.program.c_str(), call.args.c_str());
    std::printf("start phases of the last start as the daemon logs them:\n");
    print_phases(session.paths(), "component=engine start requested");
    std::fflush(stdout);
  });
}

// The cached start at daemon launch: from the helper's exec (with the
// "proxy-enabled" marker and the cached bootstrap of an earlier start) to
// the first status answer, which reports the proxy active. The daemon's own
// start-up runs the core's `version` verb where a start runs its `check`;
// the lower bound is the same sum as above. The daemon is spawned inside
// the bench's private mount namespace; entering it is measured alone and
// taken off the launch. Target: <= 1.25x.
void BM_CachedStartAtLaunch(benchmark::State& state) {
  if (!can_run(state)) return;
  run_each(state, [&] {
    Session session;
    session.start_daemon();
    const std::size_t ip_before = tool_calls(session.env(), "ip").size();
    const std::size_t resolvectl_before = tool_calls(session.env(), "resolvectl").size();
    if (std::string answer = session.start(); !answer_flag(answer, "active")) throw Failure{"start: " + answer};
    const std::vector<ToolCall> calls = calls_since(session.env(), ip_before, resolvectl_before);
    const std::string copy = session.env().file("rendered.json");
    test::write_text(copy, test::read_text(session.paths().runtime + "/sing-box.json"));
    std::vector<double> spawns, sandboxes;
    LowerBound bound;
    for (int i = 0; i < kStarts; ++i) {
      session.stop_daemon();
      bound.measure(session.env(), copy, calls);
      sandboxes.push_back(sandbox_ms(session.env()));
      spawns.push_back(session.launch_until_active());
    }
    const double spawn = median(spawns), sandbox = median(sandboxes), sum = bound.sum();
    const double launch = spawn - sandbox;
    state.counters["launch_ms"] = launch;
    state.counters["lower_bound_ms"] = sum;
    state.counters["launch_ratio"] = sum > 0 ? launch / sum : 0;
    std::printf(
        "cached start at launch, spawn to proxy active (median of %d): %.2f ms, less entering the "
        "bench's mount namespace %.2f ms: %.2f ms from the helper's exec; core check %.2f ms + "
        "core ready %.2f ms + %zu outside calls %.2f ms = %.2f ms; helper alone %.2f ms; "
        "ratio %.2fx (target <= 1.25x: %s)\n",
        kStarts, spawn, sandbox, launch, bound.check(), bound.ready(), calls.size(), bound.tool(), sum,
        launch - sum, sum > 0 ? launch / sum : 0, launch <= 1.25 * sum ? "met" : "MISSED");
    std::printf("start phases of the last launch as the daemon logs them:\n");
    print_phases(session.paths(), "component=helper proxy helper started");
    std::fflush(stdout);
  });
}

// 5,000 connections carry the targets; 17,000 come close to the 8 MiB cap
// of the connection list.
BENCHMARK(BM_DaemonMemory)
    ->ArgName("connections")
    ->Arg(5000)
    ->Arg(17000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartShare)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CachedStartAtLaunch)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A daemon that goes away mid-request must not end the benchmark.
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
