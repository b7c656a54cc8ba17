// What a test needs to run real stand-in cores: a scratch environment with
// the ip and resolvectl stand-ins first on PATH, a real TUN device that the
// stand-in routes lead into, a resolver file that passes the capture check,
// a free loopback controller port, the stand-in core's pid list and control
// file, and readers for the event log. Everything goes away with the object;
// cores it can still find in the pid list are killed (and reported).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/config.h"
#include "support/temp_dir.h"
#include "support/tun_device.h"

namespace test {

// Sets environment variables for the scope, then restores what was there
// (children started meanwhile inherit them).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  // Several at once, as (name, value) pairs.
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(std::string name, const std::string& value);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // name, old value
};

// A loopback TCP port that was free a moment ago.
unsigned free_loopback_port();

// The events of a log file without their time stamps:
// "component={component} {message}".
std::vector<std::string> log_events(const std::string& log);
// How many events equal `event` / start with `prefix`.
std::size_t count_events(const std::string& log, std::string_view event);
std::size_t count_events_with_prefix(const std::string& log, std::string_view prefix);
// Polls the log until `event` appears (true) or `limit` passes.
bool wait_for_event(const std::string& log, std::string_view event,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

// True while `pid` names a live process that is not a zombie.
bool process_alive(pid_t pid);

class CoreEnv {
 public:
  // Needs root for the TUN device; check can_run() first.
  CoreEnv();
  ~CoreEnv();
  CoreEnv(const CoreEnv&) = delete;
  CoreEnv& operator=(const CoreEnv&) = delete;

  static bool can_run() { return can_create_tun(); }

  const TempDir& dir() const { return dir_; }
  std::string file(std::string_view name) const { return dir_.file(name); }
  // "NAME=value" entries that put the stand-ins to work in a child process
  // (PATH, their state directories, the core's pid list and control file).
  std::vector<std::string> environment() const;
  // Applies environment() to this process for the object's lifetime.
  void apply_to_process();

  // /etc/resolv.conf as the capture should see it (nameserver 127.0.0.53).
  const std::string& resolv_conf() const { return resolv_conf_; }
  const std::string& controller() const { return controller_; }  // 127.0.0.1:{port}
  const std::string& tun_name() const { return tun_->name(); }
  // The TUN device itself, for tests that remove or recreate it.
  TunDevice& tun() { return *tun_; }

  // The stand-in core's control file (JSON text; "{}" resets it).
  void control(const std::string& json) const;
  // Pids of every stand-in core started so far.
  std::vector<pid_t> core_pids() const;
  // Pids of those still alive.
  std::vector<pid_t> live_core_pids() const;
  // Calls the resolvectl stand-in received, one line each.
  std::vector<std::string> resolvectl_calls() const;

 private:
  TempDir dir_;
  std::optional<TunDevice> tun_;
  std::string resolv_conf_;
  std::string controller_;
  std::vector<std::unique_ptr<ScopedEnv>> applied_;
};

// The configuration of an Engine built directly by a test in `env`: the
// stand-in core, the key file "signing.pem" (written by the test), and the
// runtime and state directories, which this creates.
host::Config engine_config(const CoreEnv& env);

}  // namespace test
