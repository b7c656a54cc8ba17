// Runtime version numbers: the seed version, reading recorded versions and
// refusing a package older than the installed runtime.
#include "runtime/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/build_settings.h"
#include "support/temp_dir.h"

namespace runtime::runtime_update {
namespace {

constexpr const char* kNewerPackageMessage =
    "已安装的运行组件比此安装包更新，请使用最新完整安装包";

TEST(SeedVersion, IsTheBuildRecordsRuntimeVersion) {
  EXPECT_EQ(seed_version(), 2026111601u);
  const auto* recorded = base::build::build_info().if_contains("runtimeVersion");
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ(recorded->to_number<std::uint64_t>(), seed_version());
}

TEST(ReadNumber, TakesOnlyANonNegativeIntegerVersion) {
  struct Case {
    const char* content;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {R"({"version":2026111605})", 2026111605u},
      {R"({"version":0})", 0},
      {R"({"version":18446744073709551615})", UINT64_MAX},
      {R"({"stagedAt":1,"version":7})", 7},  // other members do not matter
      {" {\"version\":9}\n", 9},
      {R"({"version":-1})", 0},
      {R"({"version":"2026111605"})", 0},
      {R"({"version":2026111605.0})", 0},
      {R"({"version":1e3})", 0},
      {R"({"version":18446744073709551616})", 0},
      {R"({"version":null})", 0},
      {R"({"version":[1]})", 0},
      {R"({"versions":5})", 0},
      {R"([{"version":5}])", 0},
      {R"(5)", 0},
      {R"({"version":5)", 0},
      {R"({"version":5,"version":6})", 0},  // the strict reader refuses duplicates
      {"", 0},
  };
  test::TempDir dir;
  const std::string path = dir.file("installed.json");
  for (const Case& c : cases) {
    test::write_text(path, c.content);
    EXPECT_EQ(read_number(path), c.expected) << c.content;
  }
}

TEST(ReadNumber, UnreadableFilesGiveZero) {
  test::TempDir dir;
  EXPECT_EQ(read_number(dir.file("missing.json")), 0u);
  EXPECT_EQ(read_number(dir.path()), 0u);  // a directory
}

TEST(CheckPackageVersion, RefusesOnlyAnInstalledRuntimeNewerThanThisPackage) {
  struct Case {
    std::optional<std::string> installed;  // nullopt: no record at all
    bool passes;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {R"({"version":2026111600})", true},
      {R"({"version":2026111601})", true},
      {R"({"version":2026111602})", false},
      {R"({"version":18446744073709551615})", false},
      {R"({"version":"2026111699"})", true},
      {"not json", true},
  };
  for (const Case& c : cases) {
    test::TempDir state;
    if (c.installed) {
      ASSERT_EQ(::mkdir(state.file("runtime-update").c_str(), 0700), 0);
      test::write_text(state.file("runtime-update/installed.json"), *c.installed);
    }
    const base::Status status = check_package_version(state.path());
    if (c.passes) {
      EXPECT_TRUE(status.ok()) << c.installed.value_or("(none)") << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status.ok()) << c.installed.value_or("(none)");
      EXPECT_EQ(status.error().message(), kNewerPackageMessage);
    }
  }
}

TEST(CheckPackageVersion, ReadsTheRecordBesideTheGivenStateDirectoryOnly) {
  test::TempDir state;
  // A record at the top of the state directory is not the installed record.
  test::write_text(state.file("installed.json"), R"({"version":2026111699})");
  EXPECT_TRUE(check_package_version(state.path()).ok());
}

}  // namespace
}  // namespace runtime::runtime_update
