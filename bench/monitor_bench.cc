// Status latency while the engine monitor probes a slow controller. A
// request thread takes the Engine lock and asks for the status, as a status
// request does, every millisecond. Meanwhile a monitor-side thread runs the
// probe section of a monitor tick with the real Engine and Probe code: under
// the lock it builds the probe (Engine::health_probe), releases the lock for
// Probe::check against a loopback controller that waits 2 s before every
// answer (two requests, about 4 s), and takes the lock again for the status
// that decides whether the report applies. Lower bound, same run: the same
// status loop with no probe running. Prints the worst latency of each and
// their ratio; the target is a ratio near 1, far below the probe's length.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>
#include <memory>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/mutex.h"
#include "engine/engine.h"
#include "engine/proxy_health.h"
#include "host/socket_address.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAnswerDelay = std::chrono::milliseconds(2000);
constexpr auto kBaselineLength = std::chrono::milliseconds(4000);

// A fixed Ed25519 public key; the Engine needs a verifier but verifies
// nothing here.
constexpr std::string_view kPublicKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAp9aVPUuKsP1DwxxfoS7kQH19BN+L1IW/GuF7xyJn4Lk=\n"
    "-----END PUBLIC KEY-----\n";

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "monitor bench: %s\n", what);
  std::exit(1);
}

// A loopback controller that answers every request after kAnswerDelay: a
// successful DNS answer or a delay of 42 ms. Serves until the process ends.
class SlowController {
 public:
  SlowController() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      die("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    std::thread([fd = fd_]() {
      for (;;) {
        int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::thread([client]() {
          std::string request;
          char buffer[4096];
          while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t got = ::read(client, buffer, sizeof(buffer));
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
          }
          std::this_thread::sleep_for(kAnswerDelay);
          const std::string body = request.starts_with("GET /dns/")
                                       ? R"({"Status":0,"Answer":[{"type":1,"data":"192.0.2.1"}]})"
                                       : R"({"delay":42})";
          const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n" + body;
          (void)base::write_all(client, answer);
          ::close(client);
        }).detach();
      }
    }).detach();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  unsigned port_ = 0;
};

// An Engine with no core, its managed tag set and a live configuration that
// names the managed outbound, in a scratch directory.
std::vector<std::string> scratch;  // removed at the end

engine::SharedEngine make_engine(const std::string& controller) {
  char pattern[] = "/tmp/monitor-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) die("no scratch directory");
  const std::string dir = pattern;
  scratch.push_back(dir);
  host::Config config;
  config.runtime_directory = dir + "/run";
  config.state_directory = dir + "/state";
  config.metrics_listen_address = controller;
  config.log_file = dir + "/helper.log";
  config.signing_public_key_file = dir + "/signing.pem";
  if (!base::create_directories(config.runtime_directory).ok() ||
      !base::create_directories(config.state_directory).ok()) {
    die("no scratch directories");
  }
  auto write = [](const std::string& path, std::string_view text) {
    auto fd = base::create_exclusive(path, 0600);
    if (!fd.ok()) die("cannot write a scratch file");
    base::UniqueFd owned(*fd);
    if (!base::write_all(owned.get(), text).ok()) die("cannot write a scratch file");
  };
  write(config.signing_public_key_file, kPublicKeyPem);
  write(config.runtime_directory + "/sing-box.json",
        R"({"outbounds":[{"tag":"company-proxy","type":"hysteria2","password":"p"}]})");
  auto verifier = trust::EnvelopeVerifier::from_pem(config.signing_public_key_file);
  if (!verifier.ok()) die("bad verifier key");
  auto tags = std::make_shared<base::Mutex<std::optional<std::string>>>();
  *tags->lock() = "company-proxy";
  return std::make_shared<base::Mutex<engine::Engine>>(
      std::in_place, config, *verifier, host::RotatingLogger::from_config(config),
      std::string(64, 'a'), tags, false);
}

struct Figures {
  double baseline_worst_us = 0;
  double probing_worst_us = 0;
  double probe_ms = 0;
};
Figures figures;

// Status through the Engine lock every millisecond until `done`; the worst
// latency in microseconds.
double status_loop(engine::SharedEngine& shared, const std::function<bool()>& done) {
  double worst = 0;
  while (!done()) {
    const auto start = Clock::now();
    {
      auto engine = shared->lock();
      benchmark::DoNotOptimize(engine->status());
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (us > worst) worst = us;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return worst;
}

void BM_StatusWithoutProbe(benchmark::State& state) {
  static SlowController controller;
  engine::SharedEngine shared = make_engine(controller.address());
  for (auto _ : state) {
    const auto start = Clock::now();
    const double worst =
        status_loop(shared, [&]() { return Clock::now() - start >= kBaselineLength; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    figures.baseline_worst_us = worst;
    state.counters["worst_status_us"] = worst;
  }
}

void BM_StatusDuringSlowProbe(benchmark::State& state) {
  static SlowController controller;
  engine::SharedEngine shared = make_engine(controller.address());
  for (auto _ : state) {
    const auto start = Clock::now();
    std::atomic<bool> finished{false};
    std::atomic<bool> healthy{false};
    std::thread monitor([&]() {
      // The monitor's probe as the Engine builds it, but without the proof
      // that the listener is the core: this slow controller is the
      // benchmark's own, and the Engine has no core.
      base::Result<host::SocketAddress> address = host::SocketAddress::parse(controller.address());
      if (!address.ok()) die("bad controller address");
      base::Result<engine::Probe> probe =
          engine::Probe::create(1, *address, std::string(64, 'a'), "company-proxy");
      if (!probe.ok()) die("the probe could not be built");
      const engine::ProbeReport report = probe->check();
      {
        auto guard = shared->lock();
        benchmark::DoNotOptimize(guard->status());
      }
      healthy = report.dns && report.https;
      finished = true;
    });
    const double worst = status_loop(shared, [&]() { return finished.load(); });
    monitor.join();
    if (!healthy) die("the probe against the slow controller failed");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    figures.probing_worst_us = worst;
    figures.probe_ms = seconds * 1000;
    state.counters["worst_status_us"] = worst;
  }
}

BENCHMARK(BM_StatusWithoutProbe)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusDuringSlowProbe)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const std::string& dir : scratch) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  if (figures.baseline_worst_us > 0 && figures.probing_worst_us > 0) {
    std::printf(
        "worst status latency: %.0f us during a %.0f ms probe, %.0f us without a probe; "
        "ratio %.2f\n",
        figures.probing_worst_us, figures.probe_ms, figures.baseline_worst_us,
        figures.probing_worst_us / figures.baseline_worst_us);
  }
  return 0;
}
