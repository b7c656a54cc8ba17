// The core's controller port as an attacker sees it, through the real
// daemon: an unprivileged process that binds the port before the core never
// receives the controller secret, and neither it nor a core that answers one
// byte at a time can hold a start, and the stop queued behind it, past the
// readiness limit. Needs root (a TUN device, and becoming nobody).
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

TEST_F(ControllerPortE2e, ASquatterNeverReceivesTheSecretAndCannotHoldTheEngine) {
  // nobody binds the controller port first and answers one byte every
  // 0.5 s; the core, finding its controller address taken, keeps running
  // without a controller.
  test::PortSquatter squatter(controller_);
  ASSERT_TRUE(squatter.listening());
  env_->control(R"({"runKeepWhenUnbound":true})");

  const Clock::time_point began = Clock::now();
  expect_bounded_failure(start_then_stop(), began);

  EXPECT_EQ(squatter.received(), "");
  EXPECT_EQ(squatter.accepted(), 0u);
  const std::string owner = "component=engine controller listener is not the core: address=" +
                            controller_.to_string() +
                            " uid=65534 pid=" + std::to_string(squatter.pid());
  EXPECT_EQ(test::count_events(daemon_->paths().log, owner), 1u);
  EXPECT_EQ(test::count_events_with_prefix(daemon_->paths().log,
                                           "component=engine controller listener is not the core"),
            1u);

  // A second core start names the owner once more.
  expect_bounded_failure(start_then_stop(), Clock::now());
  EXPECT_EQ(test::count_events(daemon_->paths().log, owner), 2u);
  EXPECT_EQ(squatter.received(), "");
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
