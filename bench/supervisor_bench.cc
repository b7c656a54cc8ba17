// The supervisor's own cost and the speed of a user stop.
//
// BM_IdleTree: the supervisor and its idle helper (core stopped) over a
//   window of 30 s: their CPU time as a share of one core (target: under
//   0.5 % together) and the supervisor's resident memory (target: under
//   8 MiB).
// BM_LifecycleStop: a stop through the lifecycle socket with a running core,
//   from the request to the answer, against its lower bound measured in the
//   same run: the helper's own SIGTERM shutdown with a running core (the
//   daemon alone, no supervisor). Target: at most that plus 250 ms.
// Both need root and /dev/net/tun (the stand-in core's TUN), as the
// end-to-end tests do.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/core_env.h"
#include "support/daemon_harness.h"
#include "support/signing_kit.h"
#include "support/supervisor_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

// utime + stime of a process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  // Fields 3..13 come before utime (14) and stime (15).
  for (int i = 3; i <= 13; ++i) fields >> skip;
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

// A field of /proc/{pid}/status in KiB ("VmRSS").
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_IdleTree(benchmark::State& state) {
  if (!test::CoreEnv::can_run()) return state.SkipWithError("needs root and /dev/net/tun");
  const auto window = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    test::CoreEnv env;
    test::SigningKit kit;
    test::SupervisorHarness tree(env, kit);
    if (!tree.start()) return state.SkipWithError("the supervisor did not start");
    std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up settles
    const pid_t supervisor = tree.pid();
    const pid_t helper = tree.helper_pid();
    if (helper <= 0) return state.SkipWithError("no helper child");
    const long before = cpu_ticks(supervisor) + cpu_ticks(helper);
    const auto started = Clock::now();
    std::this_thread::sleep_for(window);
    const long after = cpu_ticks(supervisor) + cpu_ticks(helper);
    const double seconds = ms_since(started) / 1000;
    const double share = 100.0 * static_cast<double>(after - before) /
                         static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    const long rss = status_kib(supervisor, "VmRSS");
    state.counters["cpu_percent"] = share;
    state.counters["supervisor_rss_KiB"] = static_cast<double>(rss);
    std::printf("idle tree over %.0f s: %.3f %% of one core (target < 0.5 %%: %s); supervisor VmRSS "
                "%ld KiB (target < 8192 KiB: %s)\n",
                seconds, share, share < 0.5 ? "met" : "MISSED", rss, rss < 8192 ? "met" : "MISSED");
    std::fflush(stdout);
  }
}
BENCHMARK(BM_IdleTree)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond);

void BM_LifecycleStop(benchmark::State& state) {
  if (!test::CoreEnv::can_run()) return state.SkipWithError("needs root and /dev/net/tun");
  for (auto _ : state) {
    test::SigningKit kit;
    double daemon_ms = 0;
    {
      // Lower bound: the helper alone, its core running, ended by SIGTERM.
      test::CoreEnv env;
      test::DaemonHarness daemon(env, kit);
      if (!daemon.start()) return state.SkipWithError("the daemon did not start");
      if (!daemon.start_proxy(kit.bootstrap_envelope()).active()) {
        return state.SkipWithError("the daemon's proxy did not start");
      }
      const auto started = Clock::now();
      daemon.stop();
      daemon_ms = ms_since(started);
    }
    double stop_ms = 0;
    {
      test::CoreEnv env;
      test::SupervisorHarness tree(env, kit);
      if (!tree.start()) return state.SkipWithError("the supervisor did not start");
      if (!tree.start_proxy(kit.bootstrap_envelope()).active()) {
        return state.SkipWithError("the proxy did not start");
      }
      const auto started = Clock::now();
      const std::string answer = tree.lifecycle(R"({"action":"stop"})");
      stop_ms = ms_since(started);
      if (answer != R"({"ok":true})") return state.SkipWithError("unexpected lifecycle answer");
      if (!env.live_core_pids().empty()) return state.SkipWithError("a core outlived the stop");
    }
    state.counters["stop_ms"] = stop_ms;
    state.counters["sigterm_ms"] = daemon_ms;
    std::printf("lifecycle stop %.0f ms; helper's own SIGTERM shutdown %.0f ms; difference %+.0f ms "
                "(target <= +250 ms: %s)\n",
                stop_ms, daemon_ms, stop_ms - daemon_ms,
                stop_ms - daemon_ms <= 250 ? "met" : "MISSED");
    std::fflush(stdout);
  }
}
BENCHMARK(BM_LifecycleStop)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
