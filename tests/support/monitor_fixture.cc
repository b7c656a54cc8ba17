// The engine monitor tests' shared fixture.
#include "support/monitor_fixture.h"

#include <signal.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace test {

BootstrapRecipe MonitorFixture::recipe(std::string node) {
  BootstrapRecipe s;
  s.node.id = node;
  s.node.host = node + ".example.net";
  s.expires_at = "2100-01-01T00:00:00Z";
  return s;
}

std::size_t MonitorFixture::count_requests(std::string_view prefix) const {
  std::size_t n = 0;
  std::istringstream in(read_text(requests_file()));  // "" while none was logged
  // An empty prefix counts every line.
  for (std::string line; std::getline(in, line);) n += line.starts_with(prefix) ? 1 : 0;
  return n;
}

void MonitorFixture::kill_and_wait(pid_t pid) {
  ASSERT_GT(pid, 0);
  // kill fails for a pid that names no process, which fails the test before any wait.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (process_alive(pid)) {
    // A failed assertion returns from this function only, so the caller goes on unless it checks
    // for a fatal failure.
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "process " << pid << " outlived SIGKILL";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace test
