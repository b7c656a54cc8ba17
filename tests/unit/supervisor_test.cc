// The trial's test of the "healthy" marker: only a fresh file that names the
// current helper child exactly lets the supervisor commit a new runtime.
#include "supervisor/supervisor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>

#include "support/temp_dir.h"

namespace {

using std::chrono::milliseconds;
using supervisor::runtime_update::healthy_marker_names;

// Sets the file's modification time `age` before now.
void age_file(const std::string& path, std::chrono::seconds age) {
  // times[0] is the access time and times[1] the modification time; the array starts zeroed, and
  // only times[1] is read from the clock.
  timespec times[2] = {};
  ::clock_gettime(CLOCK_REALTIME, &times[1]);
  // Only whole seconds are subtracted and the nanoseconds are kept: an age of 5 puts the
  // modification time exactly five seconds before the clock reading.
  times[1].tv_sec -= static_cast<time_t>(age.count());
  // The access time is copied from the aged modification time, so the two stay equal.
  times[0] = times[1];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// The cases bracket the 4000 ms freshness limit (3 s passes, 5 s fails). The content must be
// exactly the child's pid in decimal: another pid, a trailing newline or a leading zero each fail.
TEST(HealthyMarker, OnlyAFreshFileNamingTheChildExactlyCounts) {
  constexpr pid_t kChild = 4242;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    std::chrono::seconds age;
    bool healthy;
  };
  const Case cases[] = {
      {"the child, just written", "4242", std::chrono::seconds(0), true},
      {"the child, 3 s old", "4242", std::chrono::seconds(3), true},
      {"the child, 5 s old", "4242", std::chrono::seconds(5), false},
      {"another process", "4243", std::chrono::seconds(0), false},
      {"a trailing newline", "4242\n", std::chrono::seconds(0), false},
      {"a leading zero", "04242", std::chrono::seconds(0), false},
      {"empty", "", std::chrono::seconds(0), false},
      {"missing", nullptr, std::chrono::seconds(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new directory, so the "missing" case never sees a marker left by an earlier
    // case.
    test::TempDir dir;
    const std::string marker = dir.file("healthy");
    if (c.content != nullptr) {
      test::write_text(marker, c.content);
      age_file(marker, c.age);
    }
    EXPECT_EQ(healthy_marker_names(marker, kChild, milliseconds(4000)), c.healthy);
  }
}

TEST(HealthyMarker, ALinkOrADirectoryNeverCounts) {
  test::TempDir dir;
  test::write_text(dir.file("real"), "4242");
  ASSERT_EQ(::symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("directory").c_str(), 0700), 0);
  // The real file passes first. Content and freshness alone would count here, so the false results
  // below come only from the path being a link to it or a directory.
  EXPECT_TRUE(healthy_marker_names(dir.file("real"), 4242, milliseconds(4000)));
  EXPECT_FALSE(healthy_marker_names(dir.file("link"), 4242, milliseconds(4000)));
  EXPECT_FALSE(healthy_marker_names(dir.file("directory"), 4242, milliseconds(4000)));
}

}  // namespace
