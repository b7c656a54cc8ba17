// The build refuses build settings of the wrong form: each case configures
// the project afresh (without tests) and must stop with its message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "support/temp_dir.h"

namespace {

// CMake wraps its messages over indented lines: runs of white space as one blank.
std::string one_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  return out;
}

TEST(BuildSettings, ConfigureRefusesValuesOfTheWrongForm) {
  // Every setting except the one under test must be valid, so each run can fail only on the case's
  // own setting; this key goes first on the command line, and the key cases rely on their later -D
  // taking the place of this one.
  const std::string good_key(64, 'a');
  struct Case {
    std::string setting;  // -D argument
    std::string message;  // expected in the configure output
  };
  // Each case breaks one rule. The key is uppercase, one digit short or one digit long. The URL
  // uses http, has a trailing slash, or has a path that lacks the /public prefix. The version has
  // a non-digit suffix.
  const Case cases[] = {
      {"HELPER_RELEASE_PUBLIC_KEY=" + std::string(64, 'A'), "must be 64 lowercase hexadecimal digits"},
      {"HELPER_RELEASE_PUBLIC_KEY=" + std::string(63, 'a'), "must be 64 lowercase hexadecimal digits"},
      {"HELPER_RELEASE_PUBLIC_KEY=" + std::string(65, 'a'), "must be 64 lowercase hexadecimal digits"},
      {"HELPER_RUNTIME_DOWNLOAD_BASE_URL=http://dl.example.net/public/runtime",
       "must be an https:// URL whose path ends in \"/public/runtime\""},
      {"HELPER_RUNTIME_DOWNLOAD_BASE_URL=https://dl.example.net/public/runtime/",
       "must be an https:// URL whose path ends in \"/public/runtime\""},
      {"HELPER_RUNTIME_DOWNLOAD_BASE_URL=https://dl.example.net/runtime",
       "must be an https:// URL whose path ends in \"/public/runtime\""},
      {"HELPER_RUNTIME_VERSION=2026x", "must be a positive decimal integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // Each case gets a new build directory, so no cache left by an earlier configure can carry a
    // setting into the next case.
    test::TempDir build;
    base::Result<base::Output> run = base::run_capture(
        HELPER_CMAKE_COMMAND, {"-S", HELPER_SOURCE_DIR, "-B", build.path(), "-DHELPER_TESTS=OFF",
                               "-DHELPER_RELEASE_PUBLIC_KEY=" + good_key, "-D" + c.setting});
    // ok() only says that CMake could be run at all; whether configuring failed is checked from
    // the exit status next.
    ASSERT_TRUE(run.ok()) << run.error().message();
    EXPECT_FALSE(base::exited_successfully(run->status));
    // The message may be on either stream and may wrap over several lines, so both streams are
    // joined and flattened before searching.
    EXPECT_NE(one_line(run->out + run->err).find(c.message), std::string::npos) << run->err;
  }
}

// Every setting is of the right form at once: an address host with a port, a path with an extra
// prefix before /public/runtime, and a ten-digit version.
TEST(BuildSettings, ConfigureAcceptsValuesOfTheRightForm) {
  test::TempDir build;
  base::Result<base::Output> run = base::run_capture(
      HELPER_CMAKE_COMMAND,
      {"-S", HELPER_SOURCE_DIR, "-B", build.path(), "-DHELPER_TESTS=OFF",
       "-DHELPER_RELEASE_PUBLIC_KEY=" + std::string(64, 'b'),
       "-DHELPER_RUNTIME_DOWNLOAD_BASE_URL=https://127.0.0.1:8443/mirror/public/runtime",
       "-DHELPER_RUNTIME_VERSION=2027010101"});
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_TRUE(base::exited_successfully(run->status)) << run->out << run->err;
}

}  // namespace
