// A "status" request through a real daemon's socket against its lower bound,
// a bare Unix-socket round trip to a trivial server thread measured the same
// way (connect, write, half-close, read all), and the latency of a request
// that arrives after the daemon has been idle for a second against a bare
// round trip after the same pause (target <= 3x). Then hostile
// load: the status latency with 2,000 idle clients connected against the
// idle daemon's (target <= 3x), and the daemon's resident memory and thread
// count with 5,000 idle clients connected against the same daemon idle.
// The status latency of one user while another user holds 5,000 idle
// connections, against the idle daemon's (target <= 3x), and the peak
// resident memory of a daemon that 1,000 clients each send a 2 MiB request
// while a start holds the Engine lock (target <= 96 MiB).
// Last, the status of a daemon with a deployment recorded (its status file
// and an applied deployment) against a bare round trip that moves its
// larger answer (target <= 2x).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "deployment/client_update.h"
#include "deployment/deployment.h"
#include "deployment/desired.h"
#include "host/storage.h"
#include "release/manifest.h"
#include "support/helper_process.h"
#include "support/local_attacker.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"

namespace {

const std::string kStatus = R"({"action":"status"})";
// The daemon's first answer, when it is a successful status of a stopped
// core; every later answer must equal it.
std::string first_status(const std::string& socket) {
  std::string answer = test::send_request(socket, kStatus);
  base::Result<base::json::Value> value = base::json::parse(answer);
  const base::json::Object* object = value.ok() ? value->if_object() : nullptr;
  auto is = [object](const char* key, bool expected) {
    const base::json::Value* v = object != nullptr ? object->if_contains(key) : nullptr;
    return v != nullptr && v->is_bool() && v->get_bool() == expected;
  };
  return is("ok", true) && is("active", false) ? answer : std::string();
}

// The daemon in a scratch directory for the whole run.
struct Daemon {
  test::TempDir dir;
  test::HelperPaths paths = test::write_helper_config(dir);
  test::HelperProcess process{{"--config", paths.config}};
  bool started = process.wait_for_log(paths.log, "proxy helper started") &&
                 process.wait_for_socket(paths.socket);
  std::string expected = started ? first_status(paths.socket) : std::string();
  bool ready = !expected.empty();
};

// The deployment member of an answer's runtime-update status, or nullptr.
const base::json::Object* deployment_of(const base::json::Value& answer) {
  const base::json::Object* object = answer.if_object();
  const base::json::Value* update = object != nullptr ? object->if_contains("runtimeUpdate") : nullptr;
  const base::json::Value* deployment =
      update != nullptr && update->is_object() ? update->as_object().if_contains("deployment") : nullptr;
  return deployment != nullptr ? deployment->if_object() : nullptr;
}

// Records the deployment applied in `paths`' state directory, through the
// helper's own verification and recorder: phase "current", the document as
// applied-deployment.json. False when any step fails.
bool record_deployment(const test::SigningKit& kit, const test::HelperPaths& paths) {
  kit.write_public_key_pem(paths.key);
  test::DeploymentRecipe recipe;
  recipe.release.version = release::runtime_update::seed_version();
  recipe.session = test::BootstrapRecipe{};
  recipe.session->expires_at = "2100-01-01T00:00:00Z";
  const base::json::Value document = kit.deployment_envelope(recipe);
  host::Config config;
  config.state_directory = paths.state;
  config.signing_public_key_file = paths.key;
  base::Ed25519PublicKey release_key{};
  const std::string raw = test::SigningKit(test::kTestReleaseSeed).raw_public_key();
  std::copy(raw.begin(), raw.end(), release_key.begin());
  auto verified = deployment::client_update::verify_with_release_key(config, document, release_key);
  return verified.ok() && host::private_dir(release::runtime_update::directory(config)).ok() &&
         deployment::client_update::record(config, *verified, "current").ok() &&
         host::persist_private_json(base::join_path(paths.state, "applied-deployment.json"), document).ok();
}

// The first status answer of the deployment daemon when it reports the
// recorded deployment as applied, projected onto the stopped core ("ready").
std::string first_deployment_status(const std::string& socket) {
  std::string answer = first_status(socket);
  base::Result<base::json::Value> value = base::json::parse(answer);
  const base::json::Object* deployment = value.ok() ? deployment_of(*value) : nullptr;
  auto is = [deployment](const char* key, std::string_view expected) {
    const base::json::Value* v = deployment != nullptr ? deployment->if_contains(key) : nullptr;
    return v != nullptr && v->is_string() && v->as_string() == expected;
  };
  return is("appliedDeploymentId", test::kTestDeploymentId) &&
                 is("deploymentId", test::kTestDeploymentId) && is("phase", "ready")
             ? answer
             : std::string();
}

// A daemon like the one above whose state directory holds a deployment.
struct DeploymentDaemon {
  test::TempDir dir;
  test::SigningKit kit;
  test::HelperPaths paths = test::write_helper_config(dir);
  bool recorded = record_deployment(kit, paths);
  test::HelperProcess process{{"--config", paths.config}};
  bool started = recorded && process.wait_for_log(paths.log, "proxy helper started") &&
                 process.wait_for_socket(paths.socket);
  std::string expected = started ? first_deployment_status(paths.socket) : std::string();
  bool ready = !expected.empty();
};

std::unique_ptr<DeploymentDaemon> the_deployment_daemon;
DeploymentDaemon& deployment_daemon() {
  if (!the_deployment_daemon) the_deployment_daemon = std::make_unique<DeploymentDaemon>();
  return *the_deployment_daemon;
}

// Created on first use; main stops it (and removes its directory) at the end.
std::unique_ptr<Daemon> the_daemon;
Daemon& daemon() {
  if (!the_daemon) the_daemon = std::make_unique<Daemon>();
  return *the_daemon;
}

// A trivial server: reads each request to its end and answers with the
// daemon's own answer text, so both round trips move the same bytes.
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

// The bare server answering the deployment daemon's answer.
std::unique_ptr<BareServer> the_bare_deployment_server;

void BM_DaemonStatus(benchmark::State& state) {
  Daemon& d = daemon();
  if (!d.ready) return state.SkipWithError("the daemon did not start");
  for (auto _ : state) {
    if (test::send_request(d.paths.socket, kStatus) != d.expected) {
      return state.SkipWithError("unexpected answer");
    }
  }
}
BENCHMARK(BM_DaemonStatus)->UseRealTime();

void BM_BareRoundTrip(benchmark::State& state) {
  Daemon& d = daemon();
  if (!d.ready) return state.SkipWithError("the daemon did not start");
  BareServer& server = bare_server(d.expected);
  for (auto _ : state) {
    if (test::send_request(server.path, kStatus) != d.expected) {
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
    if (answer != d.expected) return state.SkipWithError("unexpected answer");
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
BENCHMARK(BM_DaemonStatusAfterIdle)->Iterations(5)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Its lower bound: the bare round trip after the same second of silence,
// which pays what the machine itself charges for waking up (idle CPUs, a
// cold cache) and nothing of the daemon's.
void BM_BareRoundTripAfterIdle(benchmark::State& state) {
  Daemon& d = daemon();
  if (!d.ready) return state.SkipWithError("the daemon did not start");
  BareServer& server = bare_server(d.expected);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto start = std::chrono::steady_clock::now();
    std::string answer = test::send_request(server.path, kStatus);
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (answer != d.expected) return state.SkipWithError("unexpected answer");
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
BENCHMARK(BM_BareRoundTripAfterIdle)->Iterations(5)->UseManualTime()->Unit(benchmark::kMicrosecond);

// `count` clients connected to the daemon that send nothing (fewer than the
// connections it keeps open).
std::vector<base::UniqueFd> idle_clients(const std::string& socket, int count) {
  std::vector<base::UniqueFd> clients;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
  for (int i = 0; i < count; ++i) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
    clients.push_back(std::move(fd));
  }
  // The daemon accepts them within a few of its turns.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return clients;
}

// The number of a field of /proc/{pid}/status ("VmRSS" in KiB, "Threads").
std::uint64_t status_field(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  return 0;
}

// Status requests while `range(0)` idle clients are connected. They are
// connected anew for each run of the loop, well inside the daemon's 15 s
// request deadline (which would close them).
void BM_DaemonStatusWithIdleClients(benchmark::State& state) {
  Daemon& d = daemon();
  if (!d.ready) return state.SkipWithError("the daemon did not start");
  std::vector<base::UniqueFd> idle = idle_clients(d.paths.socket, static_cast<int>(state.range(0)));
  if (idle.size() != static_cast<std::size_t>(state.range(0))) {
    return state.SkipWithError("could not connect the idle clients (file limit?)");
  }
  for (auto _ : state) {
    if (test::send_request(d.paths.socket, kStatus) != d.expected) {
      return state.SkipWithError("unexpected answer");
    }
  }
  state.counters["idle_clients"] = static_cast<double>(idle.size());
}
BENCHMARK(BM_DaemonStatusWithIdleClients)->Arg(2000)->Iterations(2000)->UseRealTime();

// The daemon's resident memory and threads with `range(0)` idle clients
// against the same daemon idle (iteration time: connecting them).
void BM_DaemonIdleClientsFootprint(benchmark::State& state) {
  Daemon& d = daemon();
  if (!d.ready) return state.SkipWithError("the daemon did not start");
  const pid_t pid = d.process.pid();
  for (auto _ : state) {
    // Connection threads of earlier requests end after 2 s without work.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::uint64_t rss_idle = status_field(pid, "VmRSS");
    const std::uint64_t threads_idle = status_field(pid, "Threads");
    std::vector<base::UniqueFd> idle = idle_clients(d.paths.socket, static_cast<int>(state.range(0)));
    if (idle.size() != static_cast<std::size_t>(state.range(0))) {
      return state.SkipWithError("could not connect the idle clients (file limit?)");
    }
    if (test::send_request(d.paths.socket, kStatus) != d.expected) {
      return state.SkipWithError("unexpected answer");
    }
    const std::uint64_t rss = status_field(pid, "VmRSS");
    const std::uint64_t threads = status_field(pid, "Threads");
    state.counters["rss_idle_KiB"] = static_cast<double>(rss_idle);
    state.counters["rss_KiB"] = static_cast<double>(rss);
    state.counters["threads_idle"] = static_cast<double>(threads_idle);
    state.counters["threads"] = static_cast<double>(threads);
    std::printf("daemon with %lld idle clients: VmRSS %llu KiB against %llu KiB idle (%.2fx), "
                "threads %llu against %llu idle\n",
                static_cast<long long>(state.range(0)), static_cast<unsigned long long>(rss),
                static_cast<unsigned long long>(rss_idle),
                rss_idle > 0 ? static_cast<double>(rss) / static_cast<double>(rss_idle) : 0.0,
                static_cast<unsigned long long>(threads),
                static_cast<unsigned long long>(threads_idle));
  }
}
BENCHMARK(BM_DaemonIdleClientsFootprint)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The number of open descriptors of process `pid`.
std::size_t open_files(pid_t pid) {
  std::size_t count = 0;
  if (DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (readdir(fds) != nullptr) ++count;
    closedir(fds);
  }
  return count;
}

// Status requests of this process (root) while another user, a member of
// the socket group, holds `range(0)` idle connections.
void BM_DaemonStatusWhileAnotherUserHoldsIdle(benchmark::State& state) {
  Daemon& d = daemon();
  if (!d.ready) return state.SkipWithError("the daemon did not start");
  if (geteuid() != 0) return state.SkipWithError("another user needs root");
  const auto count = static_cast<std::size_t>(state.range(0));
  if (chmod(d.dir.path().c_str(), 0711) != 0) return state.SkipWithError("chmod failed");
  // Clients of earlier runs are gone first (on a small machine the daemon
  // takes seconds to close thousands of them).
  for (int i = 0; i < 6000 && open_files(d.process.pid()) > 64; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // And until the count holds still for 200 ms: a descriptor still being
  // closed would count in `before` and leave the wait below short by as many.
  for (std::size_t last = open_files(d.process.pid()), still = 0, i = 0; still < 20 && i < 3000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t now = open_files(d.process.pid());
    still = now == last ? still + 1 : 0;
    last = now;
  }
  const std::size_t before = open_files(d.process.pid());
  const std::string socket = d.paths.socket;
  test::UserProcess holder(65534, 0, [&](int report) {
    test::hold_connections(socket, count, "", std::chrono::milliseconds(1000), report);
  }, count + 64);
  if (holder.next() != 'R') return state.SkipWithError("the other user could not connect");
  // Wait until the daemon has accepted them all.
  for (int i = 0; i < 3000 && open_files(d.process.pid()) < before + count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (open_files(d.process.pid()) < before + count) {
    const std::string message = "the daemon did not accept the other user's connections (" +
                                std::to_string(open_files(d.process.pid()) - before) + " of " +
                                std::to_string(count) + ")";
    return state.SkipWithError(message.c_str());
  }
  for (auto _ : state) {
    if (test::send_request(d.paths.socket, kStatus) != d.expected) {
      return state.SkipWithError("unexpected answer");
    }
  }
  state.counters["held_by_other_user"] = static_cast<double>(count);
}
BENCHMARK(BM_DaemonStatusWhileAnotherUserHoldsIdle)->Arg(5000)->Iterations(500)->UseRealTime();

// A daemon whose configuration check lasts while the file `gate` exists, so
// a start holds the Engine lock as long as the benchmark needs.
struct LockedDaemon {
  test::TempDir dir;
  test::SigningKit kit;
  test::HelperPaths paths = test::write_helper_config(dir);
  std::string gate = dir.file("check-gate");
  std::string checking = dir.file("checking.json");
  bool prepared = (kit.write_public_key_pem(paths.key), test::write_text(gate, ""), true);
  test::HelperProcess process{{"--config", paths.config},
                              {"STAND_IN_CHECK_GATE=" + gate, "STAND_IN_CHECK_COPY=" + checking,
                               "STAND_IN_CHECK_STATUS=1"}};
  bool ready = process.wait_for_log(paths.log, "proxy helper started") &&
               process.wait_for_socket(paths.socket) && !first_status(paths.socket).empty();
};

// Sends `request` on `count` connections at once, without blocking, and
// half-closes each one sent whole (the daemon refuses some while they are
// being sent). The connections stay open in `clients`.
void send_concurrently(const std::string& socket, const std::string& request, int count,
                              std::vector<base::UniqueFd>& clients) {
  struct Sending {
    int fd;
    std::size_t sent = 0;
    bool active = true;
  };
  std::vector<Sending> sending;
  for (int i = 0; i < count; ++i) {
    base::UniqueFd fd = test::connect_unix(socket);
    if (!fd.valid()) break;
    (void)fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    sending.push_back({fd.get()});
    clients.push_back(std::move(fd));
  }
  std::vector<pollfd> waiting;
  for (;;) {
    waiting.clear();
    for (const Sending& s : sending) {
      if (s.active) waiting.push_back({s.fd, POLLOUT, 0});
    }
    if (waiting.empty()) return;
    (void)poll(waiting.data(), waiting.size(), 1000);
    for (Sending& s : sending) {
      if (!s.active) continue;
      const std::size_t chunk = std::min<std::size_t>(request.size() - s.sent, 256u << 10);
      const ssize_t n = send(s.fd, request.data() + s.sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) s.active = false;
        continue;
      }
      s.sent += static_cast<std::size_t>(n);
      if (s.sent == request.size()) {
        shutdown(s.fd, SHUT_WR);
        s.active = false;
      }
    }
  }
}

// `range(0)` clients each send a 2 MiB request while a start holds the
// Engine lock: the daemon's peak resident memory (VmHWM) while they wait.
void BM_DaemonPeakMemoryWithHeldLock(benchmark::State& state) {
  for (auto _ : state) {
    LockedDaemon d;  // fresh, so its peak is this load's
    if (!d.ready) return state.SkipWithError("the locked daemon did not start");
    const pid_t pid = d.process.pid();
    const std::uint64_t rss_idle = status_field(pid, "VmRSS");
    base::json::Object start;
    start["action"] = "start";
    start["bootstrap"] = d.kit.bootstrap_envelope();
    std::string start_text;
    base::json::write_to(start_text, base::json::Value(std::move(start)));
    std::string started;
    std::thread starter([&] { started = test::send_request(d.paths.socket, start_text); });
    struct stat info {};
    for (int i = 0; i < 3000 && stat(d.checking.c_str(), &info) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool holding = stat(d.checking.c_str(), &info) == 0;
    std::vector<base::UniqueFd> clients;
    if (holding) {
      std::string request = kStatus;
      request.resize(2u << 20, ' ');
      send_concurrently(d.paths.socket, request, static_cast<int>(state.range(0)), clients);
    }
    const std::uint64_t peak = status_field(pid, "VmHWM");
    unlink(d.gate.c_str());
    starter.join();
    if (!holding) return state.SkipWithError("the start did not reach its check");
    // Queued requests are answered now that the lock is free; refused ones
    // had their short error already.
    std::size_t served = 0;
    for (base::UniqueFd& fd : clients) {
      std::string answer;
      char buffer[4096];
      for (ssize_t got; (got = read(fd.get(), buffer, sizeof buffer)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
      }
      served += answer.find(R"("ok":true)") != std::string::npos;
    }
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
    state.counters["served"] = static_cast<double>(served);
    std::printf("peak resident memory with %lld clients sending 2 MiB requests while a start "
                "holds the lock: %.1f MiB (target <= 96 MiB; %.1f MiB idle); %zu served, the "
                "rest refused\n",
                static_cast<long long>(state.range(0)), static_cast<double>(peak) / 1024.0,
                static_cast<double>(rss_idle) / 1024.0, served);
  }
}
BENCHMARK(BM_DaemonPeakMemoryWithHeldLock)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DaemonStatusWithDeployment(benchmark::State& state) {
  DeploymentDaemon& d = deployment_daemon();
  if (!d.ready) return state.SkipWithError("the deployment daemon did not start or report it");
  for (auto _ : state) {
    if (test::send_request(d.paths.socket, kStatus) != d.expected) {
      return state.SkipWithError("unexpected answer");
    }
  }
  state.counters["answer_bytes"] = static_cast<double>(d.expected.size());
}
BENCHMARK(BM_DaemonStatusWithDeployment)->UseRealTime();

void BM_BareRoundTripDeploymentAnswer(benchmark::State& state) {
  DeploymentDaemon& d = deployment_daemon();
  if (!d.ready) return state.SkipWithError("the deployment daemon did not start or report it");
  if (!the_bare_deployment_server) the_bare_deployment_server = std::make_unique<BareServer>(d.expected);
  for (auto _ : state) {
    if (test::send_request(the_bare_deployment_server->path, kStatus) != d.expected) {
      return state.SkipWithError("unexpected answer");
    }
  }
}
BENCHMARK(BM_BareRoundTripDeploymentAnswer)->UseRealTime();

// The deployment status object alone, built in this process from the
// deployment daemon's files: the helper's own share of the answer above.
void BM_DeploymentStatusObject(benchmark::State& state) {
  DeploymentDaemon& d = deployment_daemon();
  if (!d.ready) return state.SkipWithError("the deployment daemon did not start or report it");
  host::Config config;
  config.state_directory = d.paths.state;
  config.signing_public_key_file = d.paths.key;
  for (auto _ : state) {
    base::json::Value object = deployment::client_update::status(config);
    const base::json::Value* id = object.as_object().if_contains("appliedDeploymentId");
    if (id == nullptr || !id->is_string() || id->as_string() != test::kTestDeploymentId) {
      return state.SkipWithError("the applied deployment is missing from the status object");
    }
  }
}
BENCHMARK(BM_DeploymentStatusObject);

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
    auto deployment_time = times_.find("BM_DaemonStatusWithDeployment");
    auto deployment_bare = times_.find("BM_BareRoundTripDeploymentAnswer");
    if (deployment_time != times_.end() && deployment_bare != times_.end() &&
        deployment_bare->second > 0) {
      std::printf("status with a deployment recorded / bare round trip of that answer: %.2fx "
                  "(target <= 2x)\n",
                  deployment_time->second / deployment_bare->second);
    }
    auto loaded_time = times_.find("BM_DaemonStatusWithIdleClients");
    if (loaded_time != times_.end() && daemon_time != times_.end() && daemon_time->second > 0) {
      std::printf("status with 2,000 idle clients / status of the idle daemon: %.2fx (target <= 3x)\n",
                  loaded_time->second / daemon_time->second);
    }
    auto crowded = times_.find("BM_DaemonStatusWhileAnotherUserHoldsIdle");
    if (crowded != times_.end() && daemon_time != times_.end() && daemon_time->second > 0) {
      std::printf("status while another user holds 5,000 idle connections / status of the idle "
                  "daemon: %.2fx (target <= 3x)\n",
                  crowded->second / daemon_time->second);
    }
    auto idle_time = times_.find("BM_DaemonStatusAfterIdle");
    if (idle_time != times_.end() && daemon_time != times_.end() && daemon_time->second > 0) {
      std::printf("status after 1 s idle / status back to back: %.2fx\n",
                  idle_time->second * 1000.0 / daemon_time->second);
    }
    auto bare_idle_time = times_.find("BM_BareRoundTripAfterIdle");
    if (idle_time != times_.end() && bare_idle_time != times_.end() && bare_idle_time->second > 0) {
      std::printf("status after 1 s idle / bare round trip after 1 s idle: %.2fx (target <= 3x)\n",
                  idle_time->second / bare_idle_time->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // 5,000 idle clients and the daemon's own connections (it inherits this).
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 16384) {
    files.rlim_cur = std::min<rlim_t>(16384, files.rlim_max);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  the_daemon.reset();
  the_deployment_daemon.reset();
  for (std::unique_ptr<BareServer>* server : {&the_bare_server, &the_bare_deployment_server}) {
    if (*server) shutdown((*server)->listener.get(), SHUT_RDWR);
    server->reset();
  }
  return 0;
}
