// Re-running the test program as a child with one test selected.
#include "support/self_run.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/process.h"

namespace test {

SelfRun run_self(std::string_view full_name, const std::vector<std::string>& env,
                 std::chrono::seconds limit, const std::vector<std::string>& wrapper) {
  using Clock = std::chrono::steady_clock;
  SelfRun result;
  char self[4096];
  // readlink adds no terminator, so the returned length (at most 4095 here) sets the path size.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    ADD_FAILURE() << "cannot find the test program";
    return result;
  }
  base::SpawnOptions options;
  options.program.assign(self, static_cast<std::size_t>(length));
  options.args = {"--gtest_filter=" + std::string(full_name), "--gtest_brief=1"};
  // With wrapper {"strace", "-f"}, the child runs strace -f <test program>
  // --gtest_filter=Suite.Name --gtest_brief=1. The test program moves into the arguments and the
  // wrapper's first word becomes the program.
  if (!wrapper.empty()) {
    options.args.insert(options.args.begin(), options.program);
    options.args.insert(options.args.begin(), wrapper.begin() + 1, wrapper.end());
    options.program = wrapper.front();
  }
  options.out = base::Stdio::kPipe;
  options.err = base::Stdio::kPipe;
  options.env_set = env;
  base::Result<base::Child> started = base::spawn(options);
  if (!started.ok()) {
    ADD_FAILURE() << "cannot re-run the test program: " << started.error().message();
    return result;
  }
  base::Child child = std::move(started).value();
  const auto deadline = Clock::now() + limit;
  // Both pipes are drained together, so a child that fills one pipe never blocks while the other
  // is being read. A stream leaves the loop at end of file or on a read error other than EINTR,
  // and poll ignores its negative descriptor.
  pollfd fds[2] = {{child.stdout_pipe().get(), POLLIN, 0}, {child.stderr_pipe().get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  for (int open_streams = 2; open_streams > 0;) {
    // The remaining time is recomputed on every pass, so the limit covers the whole run, not each
    // wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << full_name << " did not finish in time";
      child.kill_and_reap();
      return result;
    }
    // Any poll error other than EINTR ends reading and falls through to wait() with the output
    // collected so far.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  base::Result<int> status = child.wait();
  // status stays -1 when wait fails. After a timeout the partial output is returned with status
  // unset as well.
  if (status.ok()) result.status = *status;
  return result;
}

std::string child_setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

}  // namespace test
