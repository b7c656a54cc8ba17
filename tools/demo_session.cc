// The program behind scripts/demo.sh: runs the built daemon in a scratch
// directory against the stand-in core, sends it requests through its real
// socket and prints each request with its answer.
//
//   demo_session <helper> <stand_in_sing_box> [--session]
//
// Without --session it asks for the status once. With --session it runs a
// whole proxy session: a bootstrap signed with a throw-away key is started,
// traffic shows up in the rates, and the session is stopped. The DNS capture
// then runs against the `ip` and `resolvectl` stand-ins, a real TUN device
// and a private /etc/resolv.conf, so the host's network is never touched.
//
// Needs root (the daemon hands its socket to a group; the session creates a
// TUN device and a mount namespace). The scratch directory, the TUN device
// and every process started here are gone when the program ends, also when
// a step fails.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "support/helper_process.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"
#include "support/tun_device.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kStandInDir = std::string(HELPER_SOURCE_DIR) + "/tests/stand_in";

struct Options {
  std::string helper;
  std::string stand_in;
  bool session = false;
};

// A failed step: the message is printed and the program ends with status 1
// after everything it started has been cleaned up.
struct Failure {
  std::string message;
};

std::string json_text(std::string_view text) {
  std::string out;
  base::json::write_string(out, text);
  return out;
}

bool is_socket(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

unsigned free_loopback_port() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw Failure{"no free loopback port"};
  }
  return ntohs(address.sin_port);
}

// Replaces a file by rename, so a reader never sees half of it.
void replace_file(const std::string& path, std::string_view content) {
  test::write_text(path + ".new", content);
  if (::rename((path + ".new").c_str(), path.c_str()) != 0) {
    throw Failure{"cannot replace " + path};
  }
}

// The daemon as a child in its own process group. Whatever happens, the
// destructor ends the group (the daemon and any core it started) and reaps
// the daemon.
class Daemon {
 public:
  explicit Daemon(base::SpawnOptions options) {
    options.process_group = 0;
    // A demo run from a supervised shell must not look supervised.
    options.env_unset = {"TAVREL_RUNTIME_SUPERVISED", "TAVREL_RUNTIME_CHECK_SUPERVISED"};
    base::Result<base::Child> started = base::spawn(std::move(options));
    if (!started.ok()) throw Failure{"cannot start the daemon: " + started.error().message()};
    child_ = std::move(started).value();
  }
  ~Daemon() {
    if (!status_) {
      ::kill(-child_.pid(), SIGKILL);
      (void)child_.wait();
    } else {
      ::kill(-child_.pid(), SIGKILL);  // a core the daemon left behind
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // True once the daemon serves `socket` (its log says it started); throws
  // when it ends first or `limit` passes.
  void wait_until_serving(const std::string& socket, const std::string& log, seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (ended()) throw Failure{"the daemon ended during start-up: " + base::describe_wait_status(*status_)};
      if (is_socket(socket) && test::read_text(log).find("proxy helper started") != std::string::npos) {
        return;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    throw Failure{"the daemon did not start serving in time"};
  }

  // SIGTERM, then the raw wait status (SIGKILL after `limit`).
  int stop(seconds limit) {
    if (!status_) {
      ::kill(child_.pid(), SIGTERM);
      const auto deadline = Clock::now() + limit;
      while (!ended() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
      if (!status_) {
        ::kill(-child_.pid(), SIGKILL);
        base::Result<int> status = child_.wait();
        status_ = status.ok() ? *status : -1;
      }
    }
    return *status_;
  }

 private:
  bool ended() {
    if (status_) return true;
    base::Result<std::optional<int>> status = child_.try_wait();
    if (status.ok() && status->has_value()) status_ = **status;
    return status_.has_value();
  }

  base::Child child_;
  std::optional<int> status_;
};

// The daemon's files in the scratch directory and its configuration.
struct Layout {
  explicit Layout(const test::TempDir& dir)
      : config(dir.file("helper.json")),
        key(dir.file("signing.pem")),
        runtime(dir.file("run")),
        socket(dir.file("run/helper.sock")),
        state(dir.file("state")),
        log(dir.file("helper.log")) {}

  void write_config(const std::string& sing_box, const std::string& controller) const {
    base::json::Object config_value;
    config_value["socketPath"] = socket;
    config_value["socketGroup"] = "root";
    config_value["singBoxPath"] = sing_box;
    config_value["signingPublicKeyFile"] = key;
    config_value["runtimeDirectory"] = runtime;
    config_value["stateDirectory"] = state;
    config_value["metricsListenAddress"] = controller;
    config_value["logFile"] = log;
    test::write_text(config, base::json::write(config_value));
  }

  std::string config, key, runtime, socket, state, log;
};

// Sends one request and prints it with the answer; `shown` replaces the
// request text in the output (a signed envelope is long).
std::string exchange(const Layout& layout, const std::string& request,
                     std::optional<std::string> shown = std::nullopt) {
  std::printf("> %s\n", shown ? shown->c_str() : request.c_str());
  std::string answer = test::send_request(layout.socket, request);
  std::printf("< %s\n", answer.c_str());
  std::fflush(stdout);
  return answer;
}

// True when the answer says "ok":true.
bool succeeded(const std::string& answer) {
  base::Result<base::json::Value> value = base::json::parse(answer);
  if (!value.ok() || !value->is_object()) return false;
  const base::json::Value* ok = value->get_object().if_contains("ok");
  return ok != nullptr && ok->is_bool() && ok->get_bool();
}

int stop_daemon(Daemon& daemon) {
  int status = daemon.stop(seconds(15));
  std::printf("daemon stopped with SIGTERM: %s\n", base::describe_wait_status(status).c_str());
  return base::exited_successfully(status) ? 0 : 1;
}

int status_only(const Options& options) {
  test::TempDir dir;
  Layout layout(dir);
  test::SigningKit kit;
  kit.write_public_key_pem(layout.key);
  layout.write_config(options.stand_in, "127.0.0.1:" + std::to_string(free_loopback_port()));

  base::SpawnOptions spawn;
  spawn.program = options.helper;
  spawn.args = {"--config", layout.config};
  spawn.err = base::Stdio::kInherit;
  Daemon daemon(std::move(spawn));
  daemon.wait_until_serving(layout.socket, layout.log, seconds(20));
  exchange(layout, R"({"action":"status"})");
  return stop_daemon(daemon);
}

// The stand-in core's connection list: one connection through the managed
// outbound whose counters grow with `step`, and one direct connection that
// the rates leave out.
std::string connections(std::uint64_t step) {
  return R"({"connections":[{"id":"demo-1","chains":["company-proxy"],"upload":)" +
         std::to_string(step * 12800) + R"(,"download":)" + std::to_string(step * 51200) +
         R"(},{"id":"demo-2","chains":["direct"],"upload":)" + std::to_string(step * 99999) +
         R"(,"download":1}]})";
}

int session(const Options& options) {
  if (!test::can_create_tun()) throw Failure{"a session needs root and /dev/net/tun"};
  test::TempDir dir;
  Layout layout(dir);
  test::SigningKit kit;
  kit.write_public_key_pem(layout.key);
  layout.write_config(options.stand_in, "127.0.0.1:" + std::to_string(free_loopback_port()));

  // The capture: routes of the `ip` stand-in lead into a real TUN device,
  // the `resolvectl` stand-in keeps its settings in the scratch directory,
  // and the daemon sees a resolv.conf of the system resolver.
  base::Result<test::TunDevice> tun = test::TunDevice::create(test::unique_tun_name("tvdemo"));
  if (!tun.ok()) throw Failure{"cannot create a TUN device: " + tun.error().message()};
  for (const char* sub : {"routes", "resolved"}) ::mkdir(dir.file(sub).c_str(), 0700);
  test::write_text(dir.file("routes/default"), tun->name() + "\n");
  test::write_text(dir.file("resolv.conf"), "nameserver 127.0.0.53\n", 0644);
  replace_file(dir.file("connections.json"), connections(0));
  test::write_text(dir.file("control.json"),
                   R"({"connectionsFile":)" + json_text(dir.file("connections.json")) + "}");

  const char* path = std::getenv("PATH");
  base::SpawnOptions spawn;
  spawn.program = test::built_program("in_private_mounts");
  spawn.args = {dir.file("resolv.conf"), options.helper, "--config", layout.config};
  spawn.err = base::Stdio::kInherit;
  spawn.env_set = {
      "PATH=" + kStandInDir + ":" + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin"),
      "STAND_IN_ROUTES_DIR=" + dir.file("routes"),
      "STAND_IN_RESOLVED_DIR=" + dir.file("resolved"),
      "STAND_IN_CONTROL_FILE=" + dir.file("control.json"),
      "STAND_IN_PID_FILE=" + dir.file("core.pids"),
  };
  Daemon daemon(std::move(spawn));
  daemon.wait_until_serving(layout.socket, layout.log, seconds(20));

  exchange(layout, R"({"action":"status"})");
  const std::string envelope = kit.bootstrap_envelope_text();
  const bool started = succeeded(
      exchange(layout, R"({"action":"start","bootstrap":)" + envelope + R"(,"reason":"demo"})",
               R"({"action":"start","bootstrap":<signed envelope, )" +
                   std::to_string(envelope.size()) + R"( bytes>,"reason":"demo"})"));
  // About two seconds of traffic: 128 KB/s up and 512 KB/s down through the
  // managed outbound, so the sampler has two samples to compare.
  for (std::uint64_t step = 1; step <= 20; ++step) {
    std::this_thread::sleep_for(milliseconds(100));
    replace_file(dir.file("connections.json"), connections(step));
  }
  std::this_thread::sleep_for(milliseconds(200));
  exchange(layout, R"({"action":"status"})");
  const bool stopped = succeeded(exchange(layout, R"({"action":"stop","reason":"demo"})"));

  std::printf("resolvectl calls:\n%s", test::read_text(dir.file("resolved/calls")).c_str());
  int result = stop_daemon(daemon);
  std::printf("event log:\n%s", test::read_text(layout.log).c_str());
  if (!started || !stopped) {
    std::fprintf(stderr, "demo_session: the session was %s\n",
                 started ? "not stopped" : "not started");
    return 1;
  }
  return result;
}

int usage() {
  std::fprintf(stderr, "usage: demo_session <helper> <stand_in_sing_box> [--session]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--session") {
      options.session = true;
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 2) return usage();
  options.helper = positional[0];
  options.stand_in = positional[1];
  if (::geteuid() != 0) {
    std::fprintf(stderr, "demo_session: must run as root\n");
    return 2;
  }
  // A client that goes away must not end the demo.
  ::signal(SIGPIPE, SIG_IGN);
  try {
    return options.session ? session(options) : status_only(options);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "demo_session: %s\n", failure.message.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo_session: %s\n", e.what());
  }
  return 1;
}
