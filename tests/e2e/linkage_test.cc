// The helper executable is replaced on its own by a runtime release, so it
// may need nothing at run time but the C library and libcrypto 3.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>
#include <sstream>
#include <string_view>

#include "base/process.h"
#include "support/temp_dir.h"

namespace {

TEST(Linkage, NeedsOnlyTheCLibraryAndLibcrypto) {
  if (std::string_view(HELPER_SANITIZE) != "") {
    GTEST_SKIP() << "sanitized builds link their run-time libraries dynamically";
  }
  const std::string helper = test::built_program("brumaldoxen-proxy-helper");
  struct stat info {};
  ASSERT_EQ(stat("/usr/bin/readelf", &info), 0) << "readelf is not installed";
  base::Result<base::Output> run = base::run_capture("/usr/bin/readelf", {"-d", helper});
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_TRUE(base::exited_successfully(run->status)) << run->err;

  // The C library proper, its split-off parts and the loader, and libcrypto.
  const std::regex allowed(
      R"((libc|libm|libpthread|libdl|librt)\.so\.[0-9]+|ld-linux-x86-64\.so\.2|libcrypto\.so\.3)");
  const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  std::set<std::string> libraries;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, needed)) libraries.insert(match[1]);
  }
  EXPECT_TRUE(libraries.count("libc.so.6")) << run->out;
  EXPECT_TRUE(libraries.count("libcrypto.so.3")) << run->out;
  for (const std::string& library : libraries) {
    EXPECT_TRUE(std::regex_match(library, allowed)) << "unexpected run-time dependency " << library;
  }
}

}  // namespace
