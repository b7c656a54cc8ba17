// Crash tests over the fault points of the runtime activation: list the
// points a scenario passes, then run it once per point, killed there, and
// check what it left. A point added later is walked without touching a test.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/self_run.h"

namespace test {

// One run of a crash scenario in a child process, with extra environment
// ("NAME=value"); how it ended.
using FaultScenario = std::function<SelfRun(const std::vector<std::string>& env)>;

// The labels ("{name}#{n}": the n-th passage of point {name}) of the fault
// points one traced run of `scenario` passed, in order. The run must end
// with status 0 (a test failure otherwise).
std::vector<std::string> trace_fault_points(const FaultScenario& scenario);

// For each label: `prepare()`, the scenario killed at that point (a test
// failure unless it ended by SIGKILL), then `check(label)`.
void walk_fault_points(const FaultScenario& scenario, const std::vector<std::string>& labels,
                       const std::function<void()>& prepare,
                       const std::function<void(const std::string& label)>& check);

// "{name}" of a label "{name}#{n}".
std::string fault_point_name(const std::string& label);

}  // namespace test
