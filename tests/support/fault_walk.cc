// Tracing and walking fault points through child processes.
#include "support/fault_walk.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <sstream>

#include "runtime/transaction.h"

namespace test {

// Runs the scenario once with the trace variable set to 1. From its standard error it collects the
// text after "fault point: " on each line starting with it, in printed order. A failed run is
// reported, but its labels are still returned.
std::vector<std::string> trace_fault_points(const FaultScenario& scenario) {
  const SelfRun run = scenario({std::string(runtime::runtime_update::kFaultTraceVariable) + "=1"});
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "the traced run failed:\n"
                                                                     << run.out << run.err;
  std::vector<std::string> labels;
  std::istringstream lines(run.err);
  constexpr std::string_view kPrefix = "fault point: ";
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kPrefix)) labels.push_back(line.substr(kPrefix.size()));
  }
  return labels;
}

// Each label gets its own prepare() and one run with the point variable set to that label.
// check(label) runs even when the run did not end by SIGKILL, so its findings are reported too.
void walk_fault_points(const FaultScenario& scenario, const std::vector<std::string>& labels,
                       const std::function<void()>& prepare,
                       const std::function<void(const std::string& label)>& check) {
  for (const std::string& label : labels) {
    SCOPED_TRACE("killed at " + label);
    prepare();
    const SelfRun run =
        scenario({std::string(runtime::runtime_update::kFaultPointVariable) + "=" + label});
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL)
        << "the run did not die at the point:\n"
        << run.out << run.err;
    check(label);
  }
}

// Cuts at the first '#': "commit#2" gives "commit", and a label without '#' is returned whole.
std::string fault_point_name(const std::string& label) { return label.substr(0, label.find('#')); }

}  // namespace test
