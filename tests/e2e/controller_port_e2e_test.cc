// The core's controller port as an attacker sees it, through the real
// daemon: an unprivileged process that binds the port before the core never
// receives the controller secret and cannot keep the proxy from starting,
// and a core that answers one byte at a time cannot hold a start, and the
// stop queued behind it, past the readiness limit. Needs root (a TUN
// device, and becoming nobody).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "host/socket_address.h"
#include "support/core_env.h"
#include "support/daemon_harness.h"
#include "support/port_squatter.h"
#include "support/signing_kit.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr const char* kReadinessTimeout =
    "sing-box startup status failed: sing-box did not become ready before timeout";
// The readiness wait's own limit, and loose room for the check, the rollback
// and a loaded machine; without a limit on each exchange a trickling peer
// holds the start for hours.
constexpr auto kStartBound = seconds(30) + seconds(15);

struct Timed {
  test::DaemonAnswer answer;
  Clock::time_point at;
};

class ControllerPortE2e : public test::RunningDaemonFixture {
 protected:
  void SetUp() override {
    test::RunningDaemonFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto controller = host::SocketAddress::parse(env_->controller());
    ASSERT_TRUE(controller.ok());
    controller_ = *controller;
  }

  // A start, and a stop sent once the start holds the Engine (its core was
  // spawned): both answers with the time each arrived.
  std::pair<Timed, Timed> start_then_stop() {
    const std::string log = daemon_->paths().log;
    const std::string spawned = "component=engine sing-box spawned pid=";
    const std::size_t before = test::count_events_with_prefix(log, spawned);
    auto start = std::async(std::launch::async, [this] {
      test::DaemonAnswer answer = daemon_->start_proxy(kit_.bootstrap_envelope({}));
      return Timed{answer, Clock::now()};
    });
    const auto limit = Clock::now() + seconds(20);
    while (test::count_events_with_prefix(log, spawned) == before && Clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(test::count_events_with_prefix(log, spawned), before) << "no core was spawned";
    auto stop = std::async(std::launch::async, [this] {
      test::DaemonAnswer answer = daemon_->request(R"({"action":"stop"})");
      return Timed{answer, Clock::now()};
    });
    return {start.get(), stop.get()};
  }

  // The start failed with the readiness time-out (so the stop, queued behind
  // it on the Engine, did not end its core early), and both were answered
  // within the bound.
  void expect_bounded_failure(const std::pair<Timed, Timed>& answers, Clock::time_point began) {
    const auto& [started, stopped] = answers;
    EXPECT_FALSE(started.answer.ok()) << started.answer.text;
    EXPECT_EQ(started.answer.string("error"), kReadinessTimeout);
    EXPECT_TRUE(stopped.answer.ok()) << stopped.answer.text;
    EXPECT_FALSE(stopped.answer.active());
    EXPECT_LT(started.at - began, kStartBound);
    EXPECT_LT(stopped.at - began, kStartBound);
    EXPECT_TRUE(env_->live_core_pids().empty());
  }

  host::SocketAddress controller_;
};

TEST_F(ControllerPortE2e, ASquatterNeitherReceivesTheSecretNorKeepsTheProxyFromStarting) {
  // nobody binds the controller port first and would answer one byte every
  // 0.5 s. The core keeps running without a controller if it ends up
  // without one, so a start that did not move would time out.
  test::PortSquatter squatter(controller_);
  ASSERT_TRUE(squatter.listening());
  env_->control(R"({"runKeepWhenUnbound":true})");
  const std::string log = daemon_->paths().log;
  const std::string held = "component=engine controller address is held by another process: address=" +
                           controller_.to_string() + " uid=65534 pid=" +
                           std::to_string(squatter.pid()) + "; this core start uses 127.0.0.1:";

  // A start, and a stop queued behind it: both answered ok, the start with
  // the proxy active.
  const Clock::time_point began = Clock::now();
  const auto [started, stopped] = start_then_stop();
  EXPECT_TRUE(started.answer.ok()) << started.answer.text;
  EXPECT_TRUE(started.answer.active()) << started.answer.text;
  EXPECT_TRUE(stopped.answer.ok()) << stopped.answer.text;
  EXPECT_FALSE(stopped.answer.active());
  EXPECT_LT(stopped.at - began, kStartBound);
  EXPECT_TRUE(env_->live_core_pids().empty());
  EXPECT_EQ(test::count_events_with_prefix(log, held), 1u);

  // Started again and left running: the rates come from the core's own
  // controller on the port it was given.
  ASSERT_TRUE(daemon_->start_proxy(kit_.bootstrap_envelope({})).active());
  EXPECT_EQ(test::count_events_with_prefix(log, held), 2u);
  const std::string connections = env_->file("connections.json");
  env_->control(R"({"connectionsFile":")" + connections + R"("})");
  std::uint64_t upload = 0;
  for (std::uint64_t total = 1000; total < 200000 && upload == 0; total += 1000) {
    test::write_text(connections, R"({"connections":[{"id":"c1","chains":["company-proxy"],"upload":)" +
                                      std::to_string(total) + R"(,"download":)" +
                                      std::to_string(total) + "}]}");
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    test::DaemonAnswer status = daemon_->status();
    if (const auto* rate = status.object.if_contains("uploadBytesPerSecond")) {
      upload = rate->to_number<std::uint64_t>();
    }
  }
  EXPECT_GT(upload, 0u);

  // The same bootstrap again is the running configuration: no restart.
  const std::string spawned = "component=engine sing-box spawned pid=";
  const std::size_t spawns = test::count_events_with_prefix(log, spawned);
  EXPECT_TRUE(daemon_->start_proxy(kit_.bootstrap_envelope({})).active());
  EXPECT_EQ(test::count_events_with_prefix(log, spawned), spawns);

  // The health probe and the soft reset of network recovery reach the core
  // too: with its HTTPS checks failing, the probe still gets its DNS answer,
  // and the reset that follows two failures is accepted.
  env_->control(R"({"connectionsFile":")" + connections +
                R"(","httpsFail":["https://www.gstatic.com/generate_204",)"
                R"("https://cp.cloudflare.com/generate_204"]})");
  EXPECT_TRUE(test::wait_for_event(log,
                                   "component=network network recovery reset outbound sessions; "
                                   "awaiting data-plane verification",
                                   seconds(40)));
  std::size_t probes = 0;
  for (const std::string& event : test::log_events(log)) {
    if (!event.starts_with("component=health data-plane probe instance=")) continue;
    ++probes;
    EXPECT_NE(event.find(" dns=true https=false "), std::string::npos) << event;
  }
  EXPECT_GE(probes, 2u);

  EXPECT_EQ(squatter.received(), "");
  EXPECT_EQ(squatter.accepted(), 0u);
  EXPECT_EQ(test::count_events_with_prefix(log, "component=engine controller listener is not the core"),
            0u);
  EXPECT_EQ(test::count_events_with_prefix(log, "component=network soft recovery failed"), 0u);
}

TEST_F(ControllerPortE2e, ACoreThatTricklesItsAnswerCannotHoldTheEngine) {
  // The listener is the core itself, so it is asked; it answers one byte
  // every 0.5 s and never closes.
  env_->control(R"({"trickleMs":500})");
  const Clock::time_point began = Clock::now();
  expect_bounded_failure(start_then_stop(), began);
  EXPECT_EQ(test::count_events_with_prefix(daemon_->paths().log,
                                           "component=engine controller listener is not the core"),
            0u);
}

}  // namespace
