/*
 * Starts the helper daemon as a child process, either through core_daemon_options or a custom
 * Launch, and waits until its start-up event is logged and its socket exists. Requests then go
 * through that socket, and each answer is parsed into a DaemonAnswer. The constructor writes the
 * key and the configuration once. start() may run again after stop() or kill(), and starts_ counts
 * the starts so each one waits for its own start-up line in a log that keeps the earlier ones.
 * RunningDaemonFixture builds an environment, a harness and a running daemon for each test.
 */
#include "support/daemon_harness.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "support/core_daemon.h"

namespace test {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool DaemonAnswer::flag(const char* name) const {
  const base::json::Value* v = object.if_contains(name);
  // A member that is missing or not a boolean reads as false.
  return v != nullptr && v->is_bool() && v->get_bool();
}

std::string DaemonAnswer::string(const char* name) const {
  const base::json::Value* v = object.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "<absent>";
}

DaemonHarness::DaemonHarness(const CoreEnv& env, const SigningKit& kit, Launch launch)
    : env_(env), launch_(std::move(launch)), paths_(helper_paths(env.dir())) {
  kit.write_public_key_pem(paths_.key);
  (void)write_core_daemon_config(env);
}

DaemonHarness::~DaemonHarness() { stop(); }

bool DaemonHarness::start(std::vector<std::string> extra_env, const std::string& helper) {
  base::Result<base::Child> child =
      base::spawn(launch_ ? launch_(paths_.config, std::move(extra_env))
                          : core_daemon_options(env_, paths_.config, std::move(extra_env), helper));
  if (!child.ok()) {
    ADD_FAILURE() << child.error().message();
    return false;
  }
  daemon_.emplace(std::move(child).value());
  ++starts_;
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  struct stat info {};
  // The log is appended across restarts, so a third start waits for a third "started" event, and
  // the socket path must exist as well. The loop gives up after 60 s, or as soon as the child has
  // ended or try_wait fails.
  while (count_events_with_prefix(paths_.log, "component=helper proxy helper started") < starts_ ||
         ::lstat(paths_.socket.c_str(), &info) != 0) {
    auto ended = daemon_->try_wait();
    if (!ended.ok() || *ended) {
      ADD_FAILURE() << "the daemon ended during start-up";
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the daemon did not start";
      return false;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  (void)status();
  return true;
}

// Returns -1 when no daemon was running or try_wait fails. After 20 s without an exit, the daemon
// is killed and reaped and the test fails.
int DaemonHarness::stop() {
  if (!daemon_) return -1;
  (void)daemon_->kill(SIGTERM);
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  for (;;) {
    auto ended = daemon_->try_wait();
    if (!ended.ok()) break;
    if (*ended) {
      status = **ended;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "the daemon did not stop";
      daemon_->kill_and_reap();
      break;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  daemon_.reset();
  return status;
}

void DaemonHarness::kill() {
  if (daemon_) daemon_->kill_and_reap();
  daemon_.reset();
}

DaemonAnswer ask(const std::string& socket, const std::string& text) {
  DaemonAnswer answer;
  answer.text = send_request(socket, text);
  base::Result<base::json::Value> value = base::json::parse(answer.text);
  // A non-object answer fails the test but still returns its text, with an empty object, so flag()
  // then reads false and string() returns "<absent>".
  EXPECT_TRUE(value.ok() && value->is_object()) << answer.text;
  if (value.ok() && value->is_object()) answer.object = value->as_object();
  return answer;
}

std::string start_request(const base::json::Value& envelope) {
  return R"({"action":"start","reason":"tray","bootstrap":)" + base::json::write(envelope) + "}";
}

DaemonAnswer DaemonHarness::request(const std::string& text) const { return ask(paths_.socket, text); }

DaemonAnswer DaemonHarness::start_proxy(const base::json::Value& envelope) const {
  return request(start_request(envelope));
}

DaemonAnswer DaemonHarness::stage(const base::json::Value& envelope) const {
  return request(R"({"action":"stage","bootstrap":)" + base::json::write(envelope) + "}");
}

void RunningDaemonFixture::SetUp() {
  if (!CoreEnv::can_run()) GTEST_SKIP() << "needs root and /dev/net/tun";
  env_.emplace();
  daemon_.emplace(*env_, kit_);
  ASSERT_TRUE(daemon_->start());
}

void RunningDaemonFixture::TearDown() {
  // The daemon is stopped before the CoreEnv goes away, so the environment's destructor finds only
  // cores that outlived the daemon.
  daemon_.reset();
  env_.reset();
}

}  // namespace test
