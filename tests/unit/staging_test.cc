// Runtime staging without a network: the worker's schedule and its "check"
// trigger, failures logged and recorded, a poisoned update lock, and the
// disk-space rule (exact thresholds on small tmpfs file systems mounted in a
// private mount namespace of a child process). Staging against a release
// server is tested end to end in staging_e2e_test.
#include "runtime/staging.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "host/event_log.h"
#include "support/temp_dir.h"

namespace runtime::runtime_update {
namespace {
using release::runtime_update::Asset;

using namespace std::chrono_literals;
constexpr const char* kInsufficient = "insufficient disk space for complete runtime and rollback snapshot";
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kPage = 4096;

// Polls `condition` up to 200 times, 25 ms apart (about 5 s), and returns whether it ever held.
bool wait_until(const std::function<bool()>& condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(25ms);
  }
  // One last check after the final sleep, so a condition that comes true during that sleep still
  // counts.
  return condition();
}

// Uses lstat, so a symbolic link counts as existing even when its target does not.
bool exists(const std::string& path) { return base::lstat_path(path).ok(); }

// The schedule is due as soon as it is built, then 600 s after a successful run and 30 s after a
// failed one. Trace: success at start gives due at start+600 s but not at +599 s, and failure at
// +600 s gives due at +630 s but not at +629 s.
TEST(StageSchedule, RunsAtOnceThenAfterTenMinutesOrThirtySeconds) {
  // A fixed point 1000 s after the clock's epoch keeps the schedule independent of the real time.
  const auto start = StageSchedule::Clock::time_point() + 1000s;
  StageSchedule schedule(start);
  EXPECT_TRUE(schedule.due(start));
  schedule.finished(start, true);
  EXPECT_FALSE(schedule.due(start + 599s));
  EXPECT_TRUE(schedule.due(start + 600s));
  schedule.finished(start + 600s, false);
  EXPECT_FALSE(schedule.due(start + 629s));
  EXPECT_TRUE(schedule.due(start + 630s));
}

// A stage worker on a thread of the test. Every run fails at once without a
// network: a staged release without its policy fingerprint.
class StageWorker : public ::testing::Test {
 protected:
  // The pending directory exists but stays empty, and core/sing-box is never created. Each run
  // therefore fails at once with "No such file or directory", as the tests below expect.
  void SetUp() override {
    config_.state_directory = dir_.path();
    config_.sing_box_path = dir_.file("core/sing-box");
    ASSERT_EQ(::mkdir(dir_.file("runtime-update").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir_.file("runtime-update/pending").c_str(), 0700), 0);
  }
  // Stops and joins here too, so a test that returns early through a failed ASSERT never destroys
  // a joinable std::thread, which would call std::terminate.
  void TearDown() override { stop(); }

  void start() {
    // The worker shares config_, log_, lock_ and shutdown_ with the test and runs until shutdown_
    // is set.
    worker_ = std::thread([this] { run_stage_worker(config_, log_, lock_, shutdown_); });
  }
  void stop() {
    // The flag must be set before the join, or the join waits on a worker that keeps running.
    shutdown_.store(true);
    if (worker_.joinable()) worker_.join();
  }
  std::string update_file(const char* name) { return dir_.file("runtime-update/") + name; }

  test::TempDir dir_;
  host::Config config_;
  // The tests read helper.log to find the failure the worker logged.
  host::RotatingLogger log_{dir_.file("helper.log"), 1 << 20, 3};
  // The update lock each run takes. PoisonedLockSkipsTheRun shows that a poisoned lock makes the
  // worker skip the run without writing a status.
  base::PlainMutex lock_;
  std::atomic<bool> shutdown_{false};
  std::thread worker_;
};

// The run at start writes status.json as "deferred", with the error text, and logs the error under
// component=runtime-update.
TEST_F(StageWorker, RunsAtStartAndWhenCheckAppears) {
  const std::string deferred = R"({"error":"No such file or directory","state":"deferred"})";
  start();
  ASSERT_TRUE(wait_until([&] { return exists(update_file("status.json")); }));
  EXPECT_EQ(test::read_text(update_file("status.json")), deferred);
  EXPECT_NE(test::read_text(dir_.file("helper.log")).find("component=runtime-update No such file or directory"),
            std::string::npos);

  // The next run is 30 s away; "check" asks for one now and is consumed.
  ASSERT_EQ(::unlink(update_file("status.json").c_str()), 0);
  // Writing "check" asks for an immediate run instead of waiting out the 30 s retry.
  test::write_text(update_file("check"), "1");
  // Both conditions are needed: a fresh status proves a run happened, and the missing "check"
  // proves the trigger was consumed.
  ASSERT_TRUE(wait_until([&] { return exists(update_file("status.json")) && !exists(update_file("check")); }));
  EXPECT_EQ(test::read_text(update_file("status.json")), deferred);
  stop();
}

// The "check" file is still consumed under a poisoned lock. The 300 ms pause gives the worker time
// to write a status if it were going to, so the absent status.json is meaningful.
TEST_F(StageWorker, PoisonedLockSkipsTheRun) {
  lock_.poison();
  test::write_text(update_file("check"), "1");
  start();
  ASSERT_TRUE(wait_until([&] { return !exists(update_file("check")); }));
  std::this_thread::sleep_for(300ms);
  stop();
  EXPECT_FALSE(exists(update_file("status.json")));
}

// With shutdown already set, the worker returns without any run. The test joins directly because
// nothing needs waiting for.
TEST_F(StageWorker, EndsOnShutdown) {
  shutdown_.store(true);
  start();
  worker_.join();
  EXPECT_FALSE(exists(update_file("status.json")));
}

// The three asset sizes add up to `total`. For example, assets_of(1000) gives 998 + 1 + 1. `total`
// must be at least 2.
std::vector<Asset> assets_of(std::uint64_t total) {
  return {{"brumaldoxen-proxy-helper", total - 2, ""}, {"sing-box", 1, ""}, {"libcronet.so", 1, ""}};
}

// Installed files (R = 6000 bytes) and one state file (S = 500 bytes).
void install_files(const std::string& helper_dir, const std::string& core_dir,
                   const std::string& state_dir) {
  // Installed sizes are 1000 + 2000 + 3000 = 6000 bytes (kInstalled), and the state file is 500
  // bytes (kState).
  test::write_text(helper_dir + "/brumaldoxen-proxy-helper", std::string(1000, 'h'), 0755);
  test::write_text(core_dir + "/sing-box", std::string(2000, 's'), 0755);
  test::write_text(core_dir + "/libcronet.so", std::string(3000, 'l'), 0644);
  test::write_text(state_dir + "/signed-bootstrap.json", std::string(500, 'b'));
}
constexpr std::uint64_t kInstalled = 6000;
constexpr std::uint64_t kState = 500;

TEST(EnsureCapacity, SumsSaturateAndMetadataErrorsAreReturned) {
  test::TempDir dir;
  for (const char* name : {"helper", "core", "state"}) ASSERT_EQ(::mkdir(dir.file(name).c_str(), 0700), 0);
  install_files(dir.file("helper"), dir.file("core"), dir.file("state"));
  host::Config config;
  config.state_directory = dir.file("state");
  config.sing_box_path = dir.file("core/sing-box");
  const std::string helper = dir.file("helper/brumaldoxen-proxy-helper");
  // Returns "" on success, otherwise the error message, so each expectation compares one string.
  auto check = [&](const std::vector<Asset>& assets, bool pending) {
    base::Status status = ensure_capacity_at(config, helper, assets, pending);
    return status.ok() ? std::string() : status.error().message();
  };
  // Ordinary sizes pass on the test's own file system, even with pending downloads counted.
  EXPECT_EQ(check(assets_of(1000), true), "");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Under wrapping arithmetic, 2×kMax + 1 reduces to kMax, and adding the 6000 installed bytes
  // would give 5999, a small need that passes. Saturation keeps the sum at the maximum, so the
  // check refuses.
  EXPECT_EQ(check({{"a", kMax, ""}, {"b", kMax, ""}, {"c", 1, ""}}, false), kInsufficient);
  // kMax − 6000 plus the 6000 installed bytes reaches kMax exactly. Any further term must saturate
  // rather than wrap to a small number.
  EXPECT_EQ(check({{"a", kMax - kInstalled, ""}}, false), kInsufficient);

  test::write_text(config.state_directory + "/sing-box-cache.db", "x");  // a further state file counts
  EXPECT_EQ(check(assets_of(1000), true), "");
  // A bare name has no parent directory, so the core file system cannot be located.
  config.sing_box_path = "sing-box";
  EXPECT_EQ(check(assets_of(1000), true), "core parent missing");
  config.sing_box_path = dir.file("core/sing-box");
  // With an installed file gone, measuring the installed size fails and its errno message is
  // returned instead of a capacity verdict.
  ASSERT_EQ(::unlink(dir.file("core/libcronet.so").c_str()), 0);
  EXPECT_EQ(check(assets_of(1000), true), "No such file or directory");
  EXPECT_EQ(available_bytes(dir.file("missing")).error().message(), "No such file or directory");
}

// Runs `body` in a child process with a private mount namespace and returns
// what it wrote to the pipe (one line per case).
std::string in_private_mounts(const std::function<std::string()>& body) {
  // The write end is closed in the parent after the fork. The read loop then sees EOF once the
  // child exits.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string out;
    // MS_REC | MS_PRIVATE on "/" keeps the tmpfs mounts made by `body` inside the child's
    // namespace, so they never reach the parent or the host.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = "private mount namespace unavailable";
    } else {
      out = body();
    }
    (void)base::write_all(pipe_fds[1], out);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buffer[4096];
  // Reads until EOF (0) or an error (−1), gathering the child's whole report.
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, got);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

// Each case makes exactly one file system small. The need on it is pushed to exactly its free
// bytes, then one byte past, proving each file system is checked with its own threshold.
TEST(EnsureCapacity, ExactThresholdOnEachFileSystemInOrder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for tmpfs mounts";
  test::TempDir dir;
  for (const char* name : {"helper", "core", "state"}) ASSERT_EQ(::mkdir(dir.file(name).c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::uint64_t state_fs, core_fs, helper_fs;  // tmpfs sizes
    bool pending;
    std::uint64_t assets;  // N
    std::string expected;
  };
  // Available bytes: the tmpfs size less one page per file (state 1, core 2, helper 1).
  const std::uint64_t small = 40 * kMiB, large = 256 * kMiB;
  // With small = 41,943,040 bytes, state_free = 41,938,944, core_free = 41,934,848 and helper_free
  // = 41,938,944.
  const std::uint64_t state_free = small - kPage, core_free = small - 2 * kPage, helper_free = small - kPage;
  // The state file system must also hold the installed files and state: 41,938,944 − 33,554,432 −
  // 6000 − 500 = 8,378,012. The core threshold is 8,380,416 and the helper threshold 8,384,512.
  const std::uint64_t state_n = state_free - 32 * kMiB - kInstalled - kState;
  const Case cases[] = {
      {"state: exactly enough", small, large, large, false, state_n, ""},
      {"state: one byte short", small, large, large, false, state_n + 1, kInsufficient},
      {"state: downloads pending count twice", small, large, large, true, state_n / 2, ""},
      {"state: pending, one byte short", small, large, large, true, state_n / 2 + 1, kInsufficient},
      {"core: exactly enough", large, small, large, false, core_free - 32 * kMiB, ""},
      {"core: one byte short", large, small, large, false, core_free - 32 * kMiB + 1, kInsufficient},
      {"helper: exactly enough", large, large, small, false, helper_free - 32 * kMiB, ""},
      {"helper: one byte short", large, large, small, false, helper_free - 32 * kMiB + 1, kInsufficient},
  };
  // An even state_n makes state_n / 2 exactly half. With pending downloads doubled, 4,189,006 then
  // fits exactly and 4,189,007 is the first size too large.
  ASSERT_EQ(state_n % 2, 0u);
  // Each line of the report records the measured free bytes as well as the verdict. A different
  // page accounting then shows up in the free-space column rather than only as a wrong verdict.
  const std::string report = in_private_mounts([&] {
    std::string out;
    for (const Case& c : cases) {
      const std::pair<const char*, std::uint64_t> mounts[] = {
          {"state", c.state_fs}, {"core", c.core_fs}, {"helper", c.helper_fs}};
      for (const auto& [name, size] : mounts) {
        const std::string options = "size=" + std::to_string(size) + ",mode=0700";
        // A failed mount ends the report early, so the comparison at the end fails rather than
        // testing the wrong file system.
        if (::mount("tmpfs", dir.file(name).c_str(), "tmpfs", 0, options.c_str()) != 0) return std::string("mount failed");
      }
      install_files(dir.file("helper"), dir.file("core"), dir.file("state"));
      host::Config config;
      config.state_directory = dir.file("state");
      config.sing_box_path = dir.file("core/sing-box");
      const std::string free = std::to_string(available_bytes(dir.file("state")).value()) + " " +
                               std::to_string(available_bytes(dir.file("core")).value()) + " " +
                               std::to_string(available_bytes(dir.file("helper")).value());
      base::Status status = ensure_capacity_at(config, dir.file("helper/brumaldoxen-proxy-helper"),
                                               assets_of(c.assets), c.pending);
      out += std::string(c.name) + ": " + free + ": " + (status.ok() ? "" : status.error().message()) + "\n";
      // Unmounting after each case lets the next case mount fresh, empty file systems of its own
      // sizes.
      for (const auto& [name, size] : mounts) ::umount(dir.file(name).c_str());
    }
    return out;
  });
  std::string expected;
  for (const Case& c : cases) {
    // Large file systems are expected to lose the same one page per file as small ones.
    const std::uint64_t frees[] = {c.state_fs == small ? state_free : large - kPage,
                                   c.core_fs == small ? core_free : large - 2 * kPage,
                                   c.helper_fs == small ? helper_free : large - kPage};
    expected += std::string(c.name) + ": " + std::to_string(frees[0]) + " " + std::to_string(frees[1]) +
                " " + std::to_string(frees[2]) + ": " + c.expected + "\n";
  }
  EXPECT_EQ(report, expected);
}

}  // namespace
}  // namespace runtime::runtime_update
