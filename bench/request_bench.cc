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
#include "base/json.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"

namespace {

const std::string kStatus = R"({"action":"status"})";

// True for the answer of an idle daemon to "status": a JSON object with
// "ok" true and "active" false.
bool idle_status_answer(const std::string& answer) {
  auto value = base::json::parse(answer);
  if (!value.ok() || !value->is_object()) return false;
  const auto& object = value->get_object();
  const auto* ok = object.if_contains("ok");
  const auto* active = object.if_contains("active");
  return ok != nullptr && ok->is_bool() && ok->get_bool() && active != nullptr &&
         active->is_bool() && !active->get_bool();
}

// The daemon in a scratch directory for the whole run. `answer` is its first
// answer to "status", checked for meaning; every later answer must repeat it
// byte for byte, and the bare server sends the same bytes.
struct Daemon {
  test::TempDir dir;
  test::HelperPaths paths = test::write_helper_config(dir);
  test::HelperProcess process{{"--config", paths.config}};
  bool ready = process.wait_for_log(paths.log, "proxy helper started") &&
               process.wait_for_socket(paths.socket);
  std::string answer = ready ? test::send_request(paths.socket, kStatus) : std::string();
  bool answers = ready && idle_status_answer(answer);
};

// Created on first use; main stops it (and removes its directory) at the end.
std::unique_ptr<Daemon> the_daemon;
Daemon& daemon() {
  if (!the_daemon) the_daemon = std::make_unique<Daemon>();
  return *the_daemon;
}

// A trivial server: reads each request to its end and answers with the
// daemon's own answer text.
struct BareServer {
  test::TempDir dir;
  std::string path = dir.file("bare.sock");
  std::string answer;
  base::UniqueFd listener;
  explicit BareServer(std::string text) : answer(std::move(text)) {
    listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), SOMAXCONN) != 0) {
      std::perror("bare server");
      std::abort();
    }
    std::thread([fd = listener.get(), text = answer]() {
      char buffer[65536];
      for (;;) {
        base::UniqueFd connection(accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) {
          if (errno == EINTR) continue;
          return;  // the listener is gone
        }
        while (read(connection.get(), buffer, sizeof buffer) > 0) {
        }
        (void)base::write_all(connection.get(), text);
      }
    }).detach();
  }
};

std::unique_ptr<BareServer> the_bare_server;
BareServer& bare_server(const std::string& answer) {
  if (!the_bare_server) the_bare_server = std::make_unique<BareServer>(answer);
  return *the_bare_server;
}

// Null when the daemon is usable, else why not.
const char* unusable(const Daemon& d) {
  if (!d.ready) return "the daemon did not start";
  if (!d.answers) return "the daemon's status answer is not an idle ok answer";
  return nullptr;
}

void BM_DaemonStatus(benchmark::State& state) {
  Daemon& d = daemon();
  if (const char* why = unusable(d)) return state.SkipWithError(why);
  for (auto _ : state) {
    if (test::send_request(d.paths.socket, kStatus) != d.answer) {
      return state.SkipWithError("unexpected answer");
    }
  }
}
BENCHMARK(BM_DaemonStatus)->UseRealTime();

void BM_BareRoundTrip(benchmark::State& state) {
  Daemon& d = daemon();
  if (const char* why = unusable(d)) return state.SkipWithError(why);
  BareServer& server = bare_server(d.answer);
  for (auto _ : state) {
    if (test::send_request(server.path, kStatus) != d.answer) {
      return state.SkipWithError("unexpected answer");
    }
  }
}
BENCHMARK(BM_BareRoundTrip)->UseRealTime();

// One request after a second of silence: the accept loop must take the
// connection at once, not at its next poll tick.
void BM_DaemonStatusAfterIdle(benchmark::State& state) {
  Daemon& d = daemon();
  if (const char* why = unusable(d)) return state.SkipWithError(why);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto start = std::chrono::steady_clock::now();
    std::string answer = test::send_request(d.paths.socket, kStatus);
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (answer != d.answer) return state.SkipWithError("unexpected answer");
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
