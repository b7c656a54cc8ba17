// Recovery pacing on a synthetic clock: single record updates, whole
// timelines driven the way the engine monitor drives the record, and the
// soft reset's exchange with a scripted controller.
#include "engine/network_recovery.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/event_log.h"
#include "support/fake_controller.h"
#include "support/temp_dir.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using TimePoint = Recovery::TimePoint;

// A fixed origin 1000 hours past the clock's zero. Every test time is an offset from it, so
// printed times read as seconds since the record was built.
const TimePoint kStart = TimePoint() + 1000h;

TimePoint at(std::chrono::milliseconds offset) { return kStart + offset; }

// Whole seconds print bare and anything else in milliseconds with a suffix: 18000 ms after kStart
// prints 18, and 17999 ms prints 17999ms.
std::string seconds_text(TimePoint t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - kStart).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) : std::to_string(ms) + "ms";
}

std::string_view verifying_text(Verifying v) {
  switch (v) {
    case Verifying::kNone:
      return "none";
    case Verifying::kAfterReset:
      return "reset";
    case Verifying::kAfterRestart:
      return "restart";
  }
  // Reached only for a value outside the three enumerators.
  return "?";
}

// Every field, times in seconds from kStart.
std::string show(const Recovery& r) {
  // Optional fields print as none when empty, so an inactive record or one never restarted is
  // distinguishable from time zero.
  std::string text = "active=" + (r.active ? std::to_string(*r.active) : std::string("none"));
  text += " since=" + seconds_text(r.since) + " due=" + seconds_text(r.due);
  text += " next=" + seconds_text(r.next_probe);
  text += " last_restart=" + (r.last_restart ? seconds_text(*r.last_restart) : std::string("none"));
  text += " reason=" + r.reason + " restarts=" + std::to_string(r.restarts);
  text += " failures=" + std::to_string(r.probe_failures);
  text += std::string(" pending=") + (r.pending ? "true" : "false");
  text += std::string(" escalate=") + (r.escalate ? "true" : "false");
  text += " verifying=" + std::string(verifying_text(r.verifying));
  text += " path=" + std::string(path_state_text(r.path));
  return text;
}

// A new record has a probe scheduled 10 s out and nothing active, pending or verifying, yet
// probe_due stays false until a core is observed.
TEST(Recovery, StartsIdleAndInactive) {
  EXPECT_EQ(show(Recovery(kStart)),
            "active=none since=0 due=0 next=10 last_restart=none reason=periodic-health-check "
            "restarts=0 failures=0 pending=false escalate=false verifying=none path=Unknown");
}

// n = 0 gives the 10 s base. From n = 1 the delay is 20 s doubled per step, so n = 4 gives 160 s,
// and n = 5 would give 320 s but is capped at 300 s. Large n, up to the uint32 maximum, must also
// cap rather than overflow.
TEST(RecoveryBackoff, DoublesFromTwentyUpToFiveMinutes) {
  const struct {
    std::uint32_t n;
    std::chrono::seconds expected;
  } cases[] = {{0, 10s}, {1, 20s}, {2, 40s}, {3, 80s}, {4, 160s}, {5, 300s}, {6, 300s},
               {64, 300s}, {std::numeric_limits<std::uint32_t>::max(), 300s}};
  for (const auto& c : cases) EXPECT_EQ(recovery_backoff(c.n), c.expected) << c.n;
}

TEST(RecoveryText, ActionsPathAndEvent) {
  EXPECT_EQ(action_text(Action::kProbe), "Probe");
  EXPECT_EQ(action_text(Action::kReset), "Reset");
  EXPECT_EQ(action_text(Action::kRestart), "Restart");
  // The event line gives the action wrapped as Some(...), then the reason string, the core
  // instance and the path state, in that order.
  EXPECT_EQ(recovery_action_event(Action::kReset, kReasonProbeFailed, 3, PathState::kUnknown),
            "network recovery action=Some(Reset) reason=data-plane-probe-failed instance=3 "
            "path=Unknown");
  EXPECT_EQ(recovery_action_event(Action::kRestart, kReasonAuthenticationRejected, 12,
                                  PathState::kUnknown),
            "network recovery action=Some(Restart) reason=authentication-rejected instance=12 "
            "path=Unknown");
}

// ---------------------------------------------------------------------------
// Steps: one update at a time, the record compared after the last step.

enum class Op { kObserve, kProbeOk, kProbeFail, kStarted, kFailed };

// One scripted call on the record. Fields unused by op keep their defaults, so probe steps need
// only a time and an op.
struct Step {
  std::chrono::milliseconds t;
  Op op;
  bool running = true;         // kObserve, kFailed
  std::uint64_t instance = 1;  // kObserve, kStarted, kFailed
  bool auth = false;           // kObserve
  bool expect = false;         // kObserve: the decision
};

Step observe(std::chrono::milliseconds t, bool expect, std::uint64_t instance = 1,
             bool auth = false) {
  return {t, Op::kObserve, true, instance, auth, expect};
}
// A stopped core: running false, instance 0, no action expected.
Step stopped(std::chrono::milliseconds t) { return {t, Op::kObserve, false, 0, false, false}; }
Step probe_ok(std::chrono::milliseconds t) { return {t, Op::kProbeOk}; }
Step probe_fail(std::chrono::milliseconds t) { return {t, Op::kProbeFail}; }
Step started(std::chrono::milliseconds t, std::uint64_t instance) {
  return {t, Op::kStarted, true, instance};
}
// running tells whether any core remains after the failed action, and instance says which one.
Step failed(std::chrono::milliseconds t, bool running, std::uint64_t instance) {
  return {t, Op::kFailed, running, instance};
}

TEST(Recovery, UpdatesStepByStep) {
  const struct {
    // A failed probe schedules the next 5 s later and a success 30 s later, e.g. 15 s to 45 s. A
    // second failure marks the record pending with since at that failure. observe returns true
    // only 3 s on: at 18 s, but not at 17999 ms.
    std::string_view name;
    // A failed Restart verification at 21 s sets due to 21 + backoff(1) = 41 s. observe stays
    // false until 81 s, because the restart at 21 s needs a 60 s cool-down. A failed action that
    // changed the instance likewise gives last_restart 18 s and due 38 s.
    std::vector<Step> steps;
    // An authentication rejection marks pending at once and uses the same 3 s wait: triggered at
    // 30 s, true at 33 s. It does not replace an existing probe-failure trigger. A new instance
    // number or a stopped core discards the record, and the next active core is first probed 10 s
    // after its first observation.
    std::string_view expected;
  } cases[] = {
      {"a running core is watched from its first observation",
       {observe(4s, false, 5)},
       "active=5 since=4 due=4 next=14 last_restart=none reason=periodic-health-check restarts=0 "
       "failures=0 pending=false escalate=false verifying=none path=Unknown"},
      {"a single failed probe triggers nothing",
       {observe(0s, false), probe_fail(10s), observe(12s, false), observe(14s, false)},
       "active=1 since=0 due=0 next=15 last_restart=none reason=periodic-health-check restarts=0 "
       "failures=1 pending=false escalate=false verifying=none path=Unknown"},
      {"a second failure 5 s later triggers a Reset 3 s after it, not before",
       {observe(0s, false), probe_fail(10s), probe_fail(15s), observe(15s, false),
        observe(17999ms, false), observe(18s, true)},
       "active=1 since=15 due=15 next=20 last_restart=none reason=data-plane-probe-failed "
       "restarts=0 failures=2 pending=true escalate=false verifying=none path=Unknown"},
      {"a success clears the failures",
       {observe(0s, false), probe_fail(10s), probe_ok(15s), probe_fail(45s), observe(50s, false)},
       "active=1 since=0 due=0 next=50 last_restart=none reason=periodic-health-check restarts=0 "
       "failures=1 pending=false escalate=false verifying=none path=Unknown"},
      {"a Reset awaits verification and blocks further actions",
       {observe(0s, false), probe_fail(10s), probe_fail(15s), observe(18s, true), started(18s, 1),
        observe(30s, false)},
       "active=1 since=15 due=15 next=20 last_restart=none reason=data-plane-probe-failed "
       "restarts=0 failures=2 pending=true escalate=false verifying=reset path=Unknown"},
      {"a Reset that fails verification escalates to a Restart at once",
       {observe(0s, false), probe_fail(10s), probe_fail(15s), observe(18s, true), started(18s, 1),
        probe_fail(18s), observe(21s, true)},
       "active=1 since=15 due=18 next=20 last_restart=none reason=data-plane-probe-failed "
       "restarts=0 failures=2 pending=true escalate=true verifying=none path=Unknown"},
      {"a Restart that fails verification backs off 20 s, held to the 60 s cool-down",
       {observe(0s, false), probe_fail(10s), probe_fail(15s), observe(18s, true), started(18s, 1),
        probe_fail(18s), observe(21s, true), started(21s, 2), probe_fail(21s),
        observe(41s, false, 2), observe(80999ms, false, 2), observe(81s, true, 2)},
       "active=2 since=15 due=41 next=20 last_restart=21 reason=data-plane-probe-failed "
       "restarts=1 failures=2 pending=true escalate=true verifying=none path=Unknown"},
      {"a verified recovery clears everything",
       {observe(0s, false), probe_fail(10s), probe_fail(15s), observe(18s, true), started(18s, 1),
        probe_fail(18s), observe(21s, true), started(21s, 2), probe_ok(21s), observe(22s, false, 2)},
       "active=2 since=15 due=18 next=51 last_restart=21 reason=periodic-health-check restarts=0 "
       "failures=0 pending=false escalate=false verifying=none path=Unknown"},
      {"a failed action that changed the instance counts as a restart",
       {observe(0s, false), probe_fail(10s), probe_fail(15s), observe(18s, true),
        failed(18s, true, 2), observe(37s, false, 2), observe(38s, true, 2)},
       "active=2 since=15 due=38 next=20 last_restart=18 reason=data-plane-probe-failed "
       "restarts=1 failures=2 pending=true escalate=false verifying=none path=Unknown"},
      {"a failed action on the same instance records no restart",
       {observe(0s, false), probe_fail(10s), probe_fail(15s), observe(18s, true),
        failed(18s, true, 1), observe(38s, true)},
       "active=1 since=15 due=38 next=20 last_restart=none reason=data-plane-probe-failed "
       "restarts=1 failures=2 pending=true escalate=false verifying=none path=Unknown"},
      {"a failed action that left no core deactivates the record",
       {observe(0s, false), probe_fail(10s), probe_fail(15s), observe(18s, true),
        failed(18s, false, 1)},
       "active=none since=15 due=38 next=20 last_restart=none reason=data-plane-probe-failed "
       "restarts=1 failures=2 pending=true escalate=false verifying=none path=Unknown"},
      {"authentication rejected triggers at once and is debounced",
       {observe(0s, false), observe(30s, false, 1, true), observe(32s, false, 1, true),
        observe(33s, true, 1, true)},
       "active=1 since=30 due=30 next=10 last_restart=none reason=authentication-rejected "
       "restarts=0 failures=0 pending=true escalate=false verifying=none path=Unknown"},
      {"authentication rejected while pending keeps the trigger",
       {observe(0s, false), probe_fail(10s), probe_fail(15s), observe(17s, false, 1, true),
        observe(18s, true, 1, true)},
       "active=1 since=15 due=15 next=20 last_restart=none reason=data-plane-probe-failed "
       "restarts=0 failures=2 pending=true escalate=false verifying=none path=Unknown"},
      {"a new core instance resets the record",
       {observe(0s, false), probe_fail(10s), probe_fail(15s), observe(18s, true), started(18s, 1),
        probe_fail(18s), observe(21s, true), started(21s, 2), probe_fail(21s),
        observe(50s, false, 7)},
       "active=7 since=50 due=50 next=60 last_restart=none reason=periodic-health-check "
       "restarts=0 failures=0 pending=false escalate=false verifying=none path=Unknown"},
      {"a core that stops resets the record to inactive",
       {observe(0s, false), probe_fail(10s), probe_fail(15s), stopped(16s), stopped(17s),
        observe(40s, false, 1)},
       "active=1 since=40 due=40 next=50 last_restart=none reason=periodic-health-check "
       "restarts=0 failures=0 pending=false escalate=false verifying=none path=Unknown"},
  };
  // SCOPED_TRACE tags every failure inside with the case name, and each case starts from a record
  // built at kStart.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recovery record(kStart);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      switch (s.op) {
        case Op::kObserve:
          // observe's decision is checked at every observe step, not just the last, so a trigger
          // one step early or late fails with that step's index.
          EXPECT_EQ(record.observe(s.running, s.instance, s.auth, at(s.t)), s.expect) << "step " << i;
          break;
        case Op::kProbeOk:
          record.probe_succeeded(at(s.t));
          break;
        case Op::kProbeFail:
          record.probe_failed(at(s.t));
          break;
        case Op::kStarted:
          record.recovery_started(s.instance, at(s.t));
          break;
        case Op::kFailed:
          record.recovery_failed(s.running, s.instance, at(s.t));
          break;
      }
    }
    EXPECT_EQ(show(record), c.expected);
  }
}

// Counters at the uint32 maximum must not wrap. A further probe failure and a failed action leave
// both at the maximum, and due becomes 2 s + 300 s = 302 s. A failed verification after a restart
// then gives 3 s + 300 s = 303 s.
TEST(Recovery, CountersSaturate) {
  Recovery record(kStart);
  // Set directly so the record counts as watching instance 1 without an observation.
  record.active = 1;
  record.restarts = std::numeric_limits<std::uint32_t>::max();
  record.probe_failures = std::numeric_limits<std::uint32_t>::max();
  record.probe_failed(at(1s));
  record.recovery_failed(true, 1, at(2s));
  EXPECT_EQ(record.restarts, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(record.probe_failures, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(record.due, at(302s));
  record.verifying = Verifying::kAfterRestart;
  record.probe_failed(at(3s));
  EXPECT_EQ(record.restarts, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(record.due, at(303s));
}

// The cool-down runs 60 s from last_restart: a restart at 5 s allows another at 65 s but not at
// 64999 ms, and with no restart it has already passed. The periodic probe falls due exactly 10 s
// after the first observation.
TEST(Recovery, CooldownAndProbeSchedule) {
  Recovery record(kStart);
  EXPECT_TRUE(record.cooldown_passed(at(0s)));
  EXPECT_FALSE(record.probe_due(at(20s)));  // nothing is watched yet
  EXPECT_FALSE(record.observe(true, 1, false, at(0s)));
  EXPECT_FALSE(record.probe_due(at(9999ms)));
  EXPECT_TRUE(record.probe_due(at(10s)));
  record.last_restart = at(5s);
  EXPECT_FALSE(record.cooldown_passed(at(64999ms)));
  EXPECT_TRUE(record.cooldown_passed(at(65s)));
  record.pending = true;  // a pending recovery suspends the periodic probe
  EXPECT_FALSE(record.probe_due(at(30s)));
  record.verifying = Verifying::kAfterReset;  // but a verification is due at once
  EXPECT_TRUE(record.probe_due(at(0s)));
  // next_action picks Reset until escalate is set, then Restart.
  EXPECT_EQ(record.next_action(), Action::kReset);
  record.escalate = true;
  EXPECT_EQ(record.next_action(), Action::kRestart);
}

// ---------------------------------------------------------------------------
// Timelines: the record driven as the engine monitor drives it, with a tick
// every second, a scripted probe outcome, and a core whose Restart (or Reset
// while the proxy rejects the grant) produces a new instance.

struct World {
  // Whether a probe at second t against `instance` succeeds.
  std::function<bool(int t, std::uint64_t instance)> probe;
  // Whether the core's output shows the grant rejected at second t; none:
  // never.
  std::function<bool(int t, std::uint64_t instance)> rejected = nullptr;
  // Last simulated second, inclusive, so the default ticks from 0 to 100.
  int until = 100;
};

// "{t}:{event}" for every probe ("ok"/"fail") and action ("Reset"/"Restart").
std::string run(const World& world) {
  // Each one-second tick lets the record act before the probe of the same second, so a
  // verification probe lands in its action's tick, as in 18:Reset 18:ok.
  Recovery record(kStart);
  std::uint64_t instance = 1;
  std::string log;
  auto note = [&](int t, std::string_view what) {
    if (!log.empty()) log += ' ';
    log += std::to_string(t) + ":" + std::string(what);
  };
  for (int t = 0; t <= world.until; ++t) {
    const TimePoint now = at(std::chrono::seconds(t));
    // With no rejected function, the grant is never rejected.
    const bool rejected = world.rejected && world.rejected(t, instance);
    // An action is taken only when observe asks for one and the record still watches a core.
    if (record.observe(true, instance, rejected, now) && record.active) {
      const Action action = record.next_action();
      note(t, action_text(action));
      // The core skips the soft reset while the grant is rejected.
      if (action == Action::kRestart || rejected) ++instance;
      // recovery_started receives the instance running after the action, so the next observe with
      // that number is not treated as an unrelated new core.
      record.recovery_started(instance, now);
    }
    // Scripted outcomes feed back into the record, which sets when the next probe is due.
    if (record.probe_due(now)) {
      const bool ok = world.probe(t, instance);
      note(t, ok ? "ok" : "fail");
      if (ok) {
        record.probe_succeeded(now);
      } else {
        record.probe_failed(now);
      }
    }
  }
  return log;
}

// Healthy probes run every 30 s from 10 s. With every probe failing, the first Restart comes at 19
// s, one tick after the failed Reset verification. Later Restarts land at 79, 139, 219, 379, 679
// and 979 s: backoffs of 20 and 40 s are held to the 60 s cool-down, while 80, 160, 300 and 300 s
// exceed it.
TEST(RecoveryTimeline, PacesActionsLikeTheMonitor) {
  const struct {
    std::string_view name;
    // In the cool-down case the repaired core fails at 49 and 54 s, and a Reset follows at 57 s.
    // Its failed verification would escalate at 58 s, but the Restart waits until 79 s, 60 s after
    // the one at 19 s.
    World world;
    // With the grant rejected from 30 s, the trigger fires at 33 s without any failed probe. The
    // core skips the soft reset, so the instance changes and the verification probe at 33 s
    // succeeds.
    std::string_view expected;
  } cases[] = {
      {"healthy", {[](int, std::uint64_t) { return true; }}, "10:ok 40:ok 70:ok 100:ok"},
      {"one failure",
       {[](int t, std::uint64_t) { return t != 10; }, {}, 50},
       "10:fail 15:ok 45:ok"},
      {"a Reset repairs",
       {[](int t, std::uint64_t) { return t > 16; }, {}, 50},
       "10:fail 15:fail 18:Reset 18:ok 48:ok"},
      {"a Reset fails verification, a Restart repairs",
       {[](int, std::uint64_t instance) { return instance > 1; }, {}, 50},
       "10:fail 15:fail 18:Reset 18:fail 19:Restart 19:ok 49:ok"},
      {"restarts back off 20, 40, 80, 160, 300, 300 and keep 60 s apart",
       {[](int, std::uint64_t) { return false; }, {}, 1000},
       "10:fail 15:fail 18:Reset 18:fail 19:Restart 19:fail 79:Restart 79:fail 139:Restart "
       "139:fail 219:Restart 219:fail 379:Restart 379:fail 679:Restart 679:fail 979:Restart "
       "979:fail"},
      {"a Restart soon after another waits for the cool-down",
       {[](int t, std::uint64_t instance) { return instance > 1 && t < 40; }, {}, 90},
       "10:fail 15:fail 18:Reset 18:fail 19:Restart 19:ok 49:fail 54:fail 57:Reset 57:fail "
       "79:Restart 79:fail"},
      {"a rejected grant restarts without waiting for a probe",
       {[](int, std::uint64_t) { return true; },
        [](int t, std::uint64_t instance) { return instance == 1 && t >= 30; }, 70},
       "10:ok 33:Reset 33:ok 63:ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.world), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Soft reset

std::string show(const base::Status& status) {
  return status.ok() ? "ok" : "error: " + status.error().message();
}

// Exactly one request is sent: DELETE /connections with Host, bearer token and Connection: close.
// Only a reply that starts with an upper-case HTTP/1.x status 204 followed by a space, within 4096
// bytes in total, is accepted. A bare "HTTP/1.1 204", a 2040 and a 4097-byte reply are all
// rejected with the same message.
TEST(ResetCoreConnections, AcceptsOnlyAnExact204) {
  constexpr std::string_view kRejected = "error: local core rejected network recovery";
  // Pads head with x up to exactly size bytes; size must be at least head.size().
  auto sized = [](std::string head, std::size_t size) {
    return head + std::string(size - head.size(), 'x');
  };
  const struct {
    std::string name;
    std::string answer;
    std::string_view expected;
  } cases[] = {
      {"204", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", "ok"},
      {"HTTP/1.0", "HTTP/1.0 204 ", "ok"},
      {"4096 bytes", sized("HTTP/1.1 204 No Content\r\n", 4096), "ok"},
      {"4097 bytes", sized("HTTP/1.1 204 No Content\r\n", 4097), kRejected},
      {"200", "HTTP/1.1 200 OK\r\n\r\n", kRejected},
      {"lower case", "http/1.1 204 No Content\r\n\r\n", kRejected},
      {"no reason space", "HTTP/1.1 204", kRejected},
      {"2040", "HTTP/1.1 2040 \r\n\r\n", kRejected},
      {"empty", "", kRejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh controller per case, scripted with the single answer it sends.
    test::FakeController controller;
    controller.push({c.answer});
    EXPECT_EQ(show(reset_core_connections(controller.address().to_string(), "s3cret")),
              c.expected);
    // Even a rejected answer must follow exactly one request.
    ASSERT_EQ(controller.request_count(), 1u);
    EXPECT_EQ(controller.requests()[0],
              "DELETE /connections HTTP/1.1\r\nHost: " + controller.address().to_string() +
                  "\r\nAuthorization: Bearer s3cret\r\nConnection: close\r\n\r\n");
  }
}

// Only loopback controllers are contacted. Non-loopback IPv4 and IPv6 addresses are refused as not
// local, and a host name is refused by the address parser rather than resolved.
TEST(ResetCoreConnections, NeedsALoopbackController) {
  EXPECT_EQ(show(reset_core_connections("10.0.0.1:9090", "s")),
            "error: network recovery controller must be local");
  EXPECT_EQ(show(reset_core_connections("[2001:db8::1]:9090", "s")),
            "error: network recovery controller must be local");
  EXPECT_EQ(show(reset_core_connections("controller:9090", "s")),
            "error: invalid socket address syntax");
}

// A stalled controller and a trickling one both end in the system's EAGAIN text instead of leaving
// the reset waiting.
TEST(ResetCoreConnections, ReportsAControllerThatNeverFinishes) {
  test::FakeController controller;
  controller.push({"HTTP/1.1 204 No Content\r\n\r\n", 0ms, true, false});
  EXPECT_EQ(show(reset_core_connections(controller.address().to_string(), "s")),
            "error: Resource temporarily unavailable");
  // One byte every 100 ms of a 4096-byte answer: each read gets a byte, and
  // only the limit on the whole exchange ends it.
  controller.push({.bytes = std::string(4096, 'x'), .trickle = 100ms});
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(show(reset_core_connections(controller.address().to_string(), "s")),
            "error: Resource temporarily unavailable");
  // 4096 bytes at 100 ms each would take about 410 s, so this bound shows the exchange stopped
  // near its budget.
  EXPECT_LT(std::chrono::steady_clock::now() - began, kResetExchangeBudget * 5);
}

// With a CoreListener, the controller's port must belong to the recorded core process. Registered
// as the parent, the reset fails with kControllerHeldByAnother before sending anything. Registered
// as this process, it goes through.
TEST(ResetCoreConnections, SendsNothingToAListenerThatIsNotTheCore) {
  test::TempDir dir;
  // The listener needs a logger, and this one writes into the temporary directory.
  host::RotatingLogger logger(dir.file("helper.log"), 1 << 20, 3);
  CoreListener core(logger);
  // The core is taken to be our parent, which holds no listener of ours.
  test::FakeController controller;
  core.core_started(::getppid(), controller.address());
  EXPECT_EQ(show(reset_core_connections(controller.address().to_string(), "s", &core)),
            "error: " + std::string(kControllerHeldByAnother));
  EXPECT_EQ(controller.request_count(), 0u);
  // This test process itself owns the FakeController socket, so the ownership check passes.
  core.core_started(::getpid(), controller.address());
  controller.push({"HTTP/1.1 204 No Content\r\n\r\n"});
  EXPECT_EQ(show(reset_core_connections(controller.address().to_string(), "s", &core)), "ok");
  EXPECT_EQ(controller.request_count(), 1u);
}

}  // namespace
}  // namespace engine
