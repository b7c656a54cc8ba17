// The runtime part of status answers: the status record as written, the
// installed runtime version laid over it, and the deployment status inside.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "release/manifest.h"
#include "runtime/status.h"
#include "support/temp_dir.h"

namespace runtime::runtime_update {
namespace {
using release::runtime_update::current;
using release::runtime_update::directory;

// The deployment status expected when no deployment-status.json exists and the coordinator
// variable is unset, as SetUp leaves it. Several answers below are built by splicing this text in,
// so it must match the writer's output byte for byte.
constexpr const char* kSeedDeployment =
    R"({"coordinatorVersion":0,"phase":"pending","runtimeVersion":2026111601})";

// A configuration whose state directory is a scratch directory, with the
// coordinator variable unset for the test and restored afterwards.
class RuntimeStatus : public ::testing::Test {
 protected:
  // The old value is saved before unsetting so TearDown can put it back. Pointing state_directory
  // at the scratch directory means each test starts with no runtime-update directory at all.
  void SetUp() override {
    if (const char* value = getenv("TAVREL_UPDATE_COORDINATOR_VERSION")) saved_ = value;
    unsetenv("TAVREL_UPDATE_COORDINATOR_VERSION");
    config_.state_directory = dir_.path();
  }
  // The variable is restored only if it was set before; if it was unset, the unsetenv in SetUp
  // already left things as they were.
  void TearDown() override {
    if (saved_) setenv("TAVREL_UPDATE_COORDINATOR_VERSION", saved_->c_str(), 1);
  }
  // Paths inside runtime-update, the directory that directory() reports for this configuration.
  std::string update_file(const char* name) { return dir_.file("runtime-update/") + name; }
  void write_update_file(const char* name, std::string_view content) {
    // The result is ignored on purpose: on a second write the directory already exists and mkdir
    // fails harmlessly.
    mkdir(dir_.file("runtime-update").c_str(), 0700);
    test::write_text(update_file(name), content);
  }
  // The expected strings list object members in sorted order, with deployment first, because
  // base::json::write emits them that way here.
  std::string answer() { return base::json::write(status(config_)); }

  test::TempDir dir_;
  host::Config config_;
  std::optional<std::string> saved_;
};

TEST_F(RuntimeStatus, DirectoryIsInsideTheStateDirectory) {
  EXPECT_EQ(directory(config_), dir_.path() + "/runtime-update");
}

TEST_F(RuntimeStatus, WithoutAnyFileTheSeedIsCurrent) {
  EXPECT_EQ(answer(), std::string(R"({"deployment":)") + kSeedDeployment +
                          R"(,"state":"current","version":2026111601})");
}

// The status.json members are kept as written. Its version is replaced by current(), and its
// deployment is replaced by the live deployment status. Any content that is not one JSON object
// with unique keys and nothing after it counts as no record and yields state current. An empty
// object is still a record, so it gains only a version and no state.
TEST_F(RuntimeStatus, ShowsTheRecordWithTheInstalledVersionLaidOver) {
  struct Case {
    const char* name;
    const char* content;  // status.json
    const char* expected;  // the answer without `deployment`
  };
  const Case cases[] = {
      {"ready", R"({"state":"ready","version":2026111700})",
       R"({"state":"ready","version":2026111601})"},
      {"deferred", R"({"error":"runtime HTTPS download failed","state":"deferred"})",
       R"({"error":"runtime HTTPS download failed","state":"deferred","version":2026111601})"},
      {"failed", R"({"state":"failed","error":"runtime-activation-refused"})",
       R"({"error":"runtime-activation-refused","state":"failed","version":2026111601})"},
      {"other members kept", R"({"state":"odd","extra":[1,{"b":null}]})",
       R"({"extra":[1,{"b":null}],"state":"odd","version":2026111601})"},
      {"empty object", "{}", R"({"version":2026111601})"},
      {"a recorded deployment is replaced", R"({"state":"current","deployment":7})",
       R"({"state":"current","version":2026111601})"},
      {"not JSON", "{\"state\":", R"({"state":"current","version":2026111601})"},
      {"empty file", "", R"({"state":"current","version":2026111601})"},
      {"repeated key", R"({"state":"ready","state":"failed"})",
       R"({"state":"current","version":2026111601})"},
      {"trailing text", R"({"state":"ready"} x)", R"({"state":"current","version":2026111601})"},
      {"null", "null", R"({"state":"current","version":2026111601})"},
      {"array", R"([{"state":"ready"}])", R"({"state":"current","version":2026111601})"},
      {"string", R"("ready")", R"({"state":"current","version":2026111601})"},
  };
  // Every case rewrites the same status.json. The deployment member is checked against the seed
  // and then erased, so the expected text covers only the rest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_update_file("status.json", c.content);
    base::json::Value value = status(config_);
    ASSERT_TRUE(value.is_object());
    const base::json::Value* deployment = value.as_object().if_contains("deployment");
    ASSERT_NE(deployment, nullptr);
    EXPECT_EQ(base::json::write(*deployment), kSeedDeployment);
    value.as_object().erase("deployment");
    EXPECT_EQ(base::json::write(value), c.expected);
  }
}

// A directory standing where status.json should be cannot be read as a file. The answer is then
// the same as with no record.
TEST_F(RuntimeStatus, UnreadableRecordCountsAsMissing) {
  ASSERT_EQ(mkdir(dir_.file("runtime-update").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(update_file("status.json").c_str(), 0700), 0);
  EXPECT_EQ(answer(), std::string(R"({"deployment":)") + kSeedDeployment +
                          R"(,"state":"current","version":2026111601})");
}

// installed.json counts only when its version is a non-negative integer literal that fits in 64
// bits, and the larger of it and the seed wins. For example, 2026111500 is below the seed, so the
// seed is kept, and 2026111700.0 is a float, so it is ignored.
TEST_F(RuntimeStatus, VersionIsTheNewerOfInstalledAndSeed) {
  struct Case {
    const char* installed;  // installed.json, nullptr for none
    std::uint64_t expected;
  };
  const Case cases[] = {
      {nullptr, 2026111601u},
      {R"({"version":2026111700})", 2026111700u},
      {R"({"version":2026111602,"previousVersion":2026111601})", 2026111602u},
      {R"({"version":2026111601})", 2026111601u},
      {R"({"version":2026111500})", 2026111601u},
      {R"({"version":0})", 2026111601u},
      {R"({"version":18446744073709551615})", UINT64_MAX},
      {R"({"version":-2026111700})", 2026111601u},
      {R"({"version":"2026111700"})", 2026111601u},
      {R"({"version":2026111700.0})", 2026111601u},
      {"{", 2026111601u},
  };
  // installed.json is removed before each case so the previous case's file cannot leak in. On the
  // first case the file is absent and unlink simply fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installed ? c.installed : "no installed.json");
    unlink(update_file("installed.json").c_str());
    if (c.installed) write_update_file("installed.json", c.installed);
    EXPECT_EQ(current(config_), c.expected);
    // The record's own version of 1 is below every expected value. So a matching version shows
    // that status() replaces the record's version with current(), while the state stays as
    // written.
    write_update_file("status.json", R"({"state":"validating","version":1})");
    const base::json::Value value = status(config_);
    EXPECT_EQ(base::json::write(value.as_object().at("version")), std::to_string(c.expected));
    EXPECT_EQ(base::json::write(value.as_object().at("state")), R"("validating")");
  }
}

// Only installed.json in this configuration's own runtime-update directory counts. A like file in
// another state directory, or under another name here, leaves the seed.
TEST_F(RuntimeStatus, InstalledRecordInAnotherStateDirectoryDoesNotCount) {
  test::TempDir other;
  mkdir(other.file("runtime-update").c_str(), 0700);
  test::write_text(other.file("runtime-update/installed.json"), R"({"version":2026111700})");
  write_update_file("other.json", R"({"version":2026111700})");
  EXPECT_EQ(current(config_), 2026111601u);
}

// The members of deployment-status.json, including the null error, are carried over. They gain
// coordinatorVersion 0 and the seed runtimeVersion.
TEST_F(RuntimeStatus, DeploymentStatusIsCarried) {
  write_update_file("deployment-status.json",
                    R"({"deploymentId":"ab","phase":"downloading","error":null})");
  EXPECT_EQ(answer(),
            R"({"deployment":{"coordinatorVersion":0,"deploymentId":"ab","error":null,)"
            R"("phase":"downloading","runtimeVersion":2026111601},"state":"current",)"
            R"("version":2026111601})");
}

// record() creates the missing directory and writes status.json with mode 0600. A second call
// replaces the whole content rather than merging, so the first version is gone. The answer then
// lays the installed version over the second record.
TEST_F(RuntimeStatus, RecordReplacesTheWholeFile) {
  // The runtime-update directory does not exist yet.
  const base::json::Value first = base::json::parse(R"({"version":2026111700,"state":"downloading"})").value();
  ASSERT_TRUE(record(config_, first).ok());
  EXPECT_EQ(test::read_text(update_file("status.json")), R"({"state":"downloading","version":2026111700})");
  struct stat info {};
  ASSERT_EQ(stat(update_file("status.json").c_str(), &info), 0);
  // The 07777 mask drops the file-type bits, so only the permission bits are compared.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  const base::json::Value second =
      base::json::parse(R"({"state":"deferred","error":"policy changed during runtime validation"})")
          .value();
  ASSERT_TRUE(record(config_, second).ok());
  EXPECT_EQ(test::read_text(update_file("status.json")),
            R"({"error":"policy changed during runtime validation","state":"deferred"})");
  EXPECT_EQ(answer(),
            std::string(R"({"deployment":)") + kSeedDeployment +
                R"(,"error":"policy changed during runtime validation","state":"deferred",)"
                R"("version":2026111601})");
}

// record() returns the operating system's error text. A directory at the status.json path makes
// the write fail with EISDIR.
TEST_F(RuntimeStatus, RecordFailureIsTheSystemError) {
  ASSERT_EQ(mkdir(dir_.file("runtime-update").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(update_file("status.json").c_str(), 0700), 0);
  base::Status written = record(config_, base::json::parse(R"({"state":"current"})").value());
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "Is a directory");
}

}  // namespace
}  // namespace runtime::runtime_update
