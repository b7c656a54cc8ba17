// A "status" request through a real daemon's socket against its lower bound,
// a bare Unix-socket round trip to a trivial server thread measured the same
// way (connect, write, half-close, read all), and the latency of a request
// that arrives after the daemon has been idle for a second.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/files.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"

namespace {

const std::string kStatus = R"({"action":"status"})";
const std::string kAnswer =
    R"({"runtimeUpdate":null,"ok":true,"active":false,"recovering":false,)"
    R"("uploadBytesPerSecond":0,"downloadBytesPerSecond":0})";

// The daemon in a scratch directory for the whole run.
struct Daemon {
  test::TempDir dir;
  test::HelperPaths paths = test::write_helper_config(dir);
  test::HelperProcess process{{"--config", paths.config}};
  bool ready = process.wait_for_log(paths.log, "proxy helper started") &&
               process.wait_for_socket(paths.socket);
};

// Created on first use; main stops it (and removes its directory) at the end.
std::unique_ptr<Daemon> the_daemon;
Daemon& daemon() {
  if (!the_daemon) the_daemon = std::make_unique<Daemon>();
  return *the_daemon;
}

// A trivial server: reads each request to its end and answers kAnswer.
struct BareServer {
  test::TempDir dir;
  std::string path = dir.file("bare.sock");
  base::UniqueFd listener;
  BareServer() {
    listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), SOMAXCONN) != 0) {
      std::perror("bare server");
      std::abort();
    }
    std::thread([fd = listener.get()]() {
      char buffer[65536];
      for (;;) {
        base::UniqueFd connection(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) {
          if (errno == EINTR) continue;
          return;  // the listener is gone
        }
        while (read(connection.get(), buffer, sizeof buffer) > 0) {
        }
        (void)base::write_all(connection.get(), kAnswer);
      }
    }).detach();
  }
};

std::unique_ptr<BareServer> the_bare_server;
BareServer& bare_server() {
  if (!the_bare_server) the_bare_server = std::make_unique<BareServer>();
  return *the_bare_server;
}

void BM_DaemonStatus(benchmark::State& state) {
  Daemon& d = daemon();
  if (!d.ready) return state.SkipWithError("the daemon did not start");
  for (auto _ : state) {
    if (test::send_request(d.paths.socket, kStatus) != kAnswer) {
      return state.SkipWithError("unexpected answer");
    }
  }
}
BENCHMARK(BM_DaemonStatus)->UseRealTime();

void BM_BareRoundTrip(benchmark::State& state) {
  BareServer& server = bare_server();
  for (auto _ : state) {
    if (test::send_request(server.path, kStatus) != kAnswer) {
      return state.SkipWithError("unexpected answer");
    }
  }
}
BENCHMARK(BM_BareRoundTrip)->UseRealTime();

// One request after a second of silence: the accept loop must take the
// connection at once, not at its next poll tick.
void BM_DaemonStatusAfterIdle(benchmark::State& state) {
  Daemon& d = daemon();
  if (!d.ready) return state.SkipWithError("the daemon did not start");
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto start = std::chrono::steady_clock::now();
    std::string answer = test::send_request(d.paths.socket, kStatus);
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (answer != kAnswer) return state.SkipWithError("unexpected answer");
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
BENCHMARK(BM_DaemonStatusAfterIdle)->Iterations(5)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Prints the console report and then the ratio to the lower bound.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto daemon_time = times_.find("BM_DaemonStatus");
    auto bare_time = times_.find("BM_BareRoundTrip");
    if (daemon_time != times_.end() && bare_time != times_.end() && bare_time->second > 0) {
      std::printf("status through the daemon / bare round trip: %.2fx (target <= 3x)\n",
                  daemon_time->second / bare_time->second);
    }
    auto idle_time = times_.find("BM_DaemonStatusAfterIdle");
    if (idle_time != times_.end() && daemon_time != times_.end() && daemon_time->second > 0) {
      std::printf("status after 1 s idle / status back to back: %.2fx\n",
                  idle_time->second * 1000.0 / daemon_time->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  the_daemon.reset();
  if (the_bare_server) shutdown(the_bare_server->listener.get(), SHUT_RDWR);
  the_bare_server.reset();
  return 0;
}
