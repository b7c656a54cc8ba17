// The Debian package of scripts/package.sh: what its executables carry, the
// pre-installation refusal of an older package, and a real install, removal
// and purge with dpkg on this machine that must leave nothing behind.
//
// This machine has no systemd as init, so the maintainer scripts take their
// "no systemd" branch: the service is enabled for a later boot but nothing
// is started.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "base/process.h"
#include "runtime/transaction.h"
#include "support/helper_process.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "brumaldoxen-proxy-helper";
constexpr const char* kGroup = "brumaldoxen-proxy";
constexpr const char* kNewerRuntime = "已安装的运行组件比此安装包更新，请使用最新完整安装包";
const std::string kSource = HELPER_SOURCE_DIR;

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

int exit_code(const base::Output& output) {
  return WIFEXITED(output.status) ? WEXITSTATUS(output.status) : -1;
}

// The value CMakeLists.txt gives a cache variable by default.
std::string cmake_default(const std::string& variable) {
  const std::string text = test::read_text(kSource + "/CMakeLists.txt");
  std::smatch match;
  EXPECT_TRUE(std::regex_search(text, match, std::regex("set\\(" + variable + " \"([^\"]*)\"")))
      << variable;
  return match.empty() ? "" : match[1].str();
}

// The package built from this tree, copied into `dir` and unpacked there
// ("root" with its control files in "root/DEBIAN"). The build output is
// shared by every test run of this build directory, so the build and the
// copy happen under a lock.
std::string build_package(const test::TempDir& dir) {
  const std::string out = std::string(HELPER_BINARY_DIR) + "/package";
  base::Output built = test::run_program(
      "/usr/bin/flock", {out + ".lock", "/bin/sh", "-c",
                         "deb=$(\"$1/scripts/package.sh\" \"$2\") && cp \"$deb\" \"$3/package.deb\"", "sh",
                         kSource, out, dir.path()});
  EXPECT_TRUE(base::exited_successfully(built.status)) << built.out << built.err;
  const std::string deb = dir.file("package.deb");
  base::Output unpacked = test::run_program("/usr/bin/dpkg-deb", {"-R", deb, dir.file("root")});
  EXPECT_TRUE(base::exited_successfully(unpacked.status)) << unpacked.err;
  return deb;
}

bool have_packaging_tools() {
  return exists("/usr/bin/dpkg-deb") && exists("/usr/bin/dpkg-shlibdeps") && exists("/usr/bin/flock");
}

TEST(Package, ExecutablesCarryTheDefaultSettingsAndNoTestCode) {
  if (!have_packaging_tools()) GTEST_SKIP() << "dpkg-dev is not installed";
  test::TempDir dir;
  build_package(dir);
  const std::string key = cmake_default("HELPER_RELEASE_PUBLIC_KEY");
  const std::string version = cmake_default("HELPER_RUNTIME_VERSION");
  const std::string url = cmake_default("HELPER_RUNTIME_DOWNLOAD_BASE_URL");
  ASSERT_EQ(key.size(), 64u);
  for (const char* program : {"brumaldoxen-proxy-helper", "brumaldoxen-proxy-ctl"}) {
    SCOPED_TRACE(program);
    base::Output strings = test::run_program(
        "/usr/bin/strings", {"-a", dir.file("root/opt/brumaldoxen-proxy-helper/") + program});
    ASSERT_TRUE(base::exited_successfully(strings.status)) << strings.err;
    EXPECT_NE(strings.out.find(key), std::string::npos);
    EXPECT_NE(strings.out.find(url), std::string::npos);
    EXPECT_NE(strings.out.find("\"runtimeVersion\":" + version + ","), std::string::npos);
    EXPECT_EQ(strings.out.find(HELPER_TEST_RELEASE_PUBLIC_KEY), std::string::npos);
    EXPECT_EQ(strings.out.find(runtime::runtime_update::kFaultPointVariable), std::string::npos);
    // The names of the fault points a test build compiles in.
    EXPECT_EQ(strings.out.find("activate-backup-created"), std::string::npos);
    EXPECT_EQ(strings.out.find("commit-installed-written"), std::string::npos);
  }
  // The package's own version names the runtime it carries.
  base::Output field = test::run_program("/usr/bin/dpkg-deb", {"-f", dir.file("package.deb"), "Version"});
  EXPECT_EQ(field.out, "0.3.0+rt" + version + "\n");
}

// Overrides with their reasons are in packaging/lintian-overrides.
TEST(Package, LintianFindsNoErrorsOrWarnings) {
  if (!have_packaging_tools() || !exists("/usr/bin/lintian")) {
    GTEST_SKIP() << "lintian is not installed";
  }
  test::TempDir dir;
  const std::string deb = build_package(dir);
  // Lintian leaves temporary files behind ("mldbm-elf-*"): they go into a
  // directory of this test's own, removed with it.
  const std::string scratch = dir.file("lintian-tmp");
  ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
  base::Output lintian = test::run_program("/usr/bin/env", {"TMPDIR=" + scratch, "/usr/bin/lintian",
                                                            "--fail-on", "error,warning", "--pedantic", deb});
  EXPECT_TRUE(base::exited_successfully(lintian.status)) << lintian.out << lintian.err;
  EXPECT_EQ(lintian.out, "");
}

// The pre-installation script and the helper's own check (the upgrade check
// mode, run from the package) must agree on every installed-runtime record.
TEST(Package, PreinstRefusesExactlyWhatTheHelpersCheckRefuses) {
  if (!have_packaging_tools() || ::geteuid() != 0) GTEST_SKIP() << "needs root and dpkg-dev";
  test::TempDir dir;
  build_package(dir);
  const std::string seed = cmake_default("HELPER_RUNTIME_VERSION");
  const std::string newer = std::to_string(std::stoull(seed) + 1);
  const std::string older = std::to_string(std::stoull(seed) - 1);
  test::SigningKit kit;
  kit.write_public_key_pem(dir.file("key.pem"));
  struct Case {
    std::string record;  // installed.json; "" for none
    bool refused;
  };
  const Case cases[] = {
      {"", false},
      {R"({"version":)" + seed + "}", false},
      {R"({"version":)" + older + "}", false},
      {R"({"version":)" + newer + "}", true},
      {R"({"deploymentId":"dep-1","previousVersion":)" + seed + R"(,"version":)" + newer + "}", true},
      {R"({"deploymentId":null,"previousVersion":)" + newer + R"(,"version":)" + seed + "}", false},
      {R"({"version":)" + newer + "}\n", true},
      {R"({"version":")" + newer + "\"}", false},
      {R"({"version":-1})", false},
      {R"({"version":18446744073709551615})", true},
      {R"({"version":18446744073709551616})", false},
      {R"({"version":99999999999999999999999})", false},
      {"not json", false},
      {"[" + newer + "]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    test::TempDir var_lib;
    const std::string state = var_lib.file(kName);
    ASSERT_TRUE(fs::create_directories(state + "/runtime-update"));
    if (!c.record.empty()) test::write_text(state + "/runtime-update/installed.json", c.record);

    // The script sees the scratch directory as /var/lib, in its own mount
    // namespace.
    base::Output preinst =
        test::run_program("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                               "mount --bind \"$1\" /var/lib && exec /bin/sh \"$2\" install",
                                               "sh", var_lib.path(), dir.file("root/DEBIAN/preinst")});
    base::Output helper = test::run_program(
        dir.file("root/opt/brumaldoxen-proxy-helper/brumaldoxen-proxy-helper"),
        {"--check-upgrade", dir.file("key.pem"), test::built_program("stand_in_sing_box"), state});
    if (c.refused) {
      EXPECT_EQ(exit_code(preinst), 1);
      EXPECT_EQ(preinst.err, std::string(kNewerRuntime) + "\n");
      EXPECT_EQ(helper.err, "proxy helper failed: " + std::string(kNewerRuntime) + "\n");
    } else {
      EXPECT_EQ(exit_code(preinst), 0) << preinst.err;
      EXPECT_EQ(preinst.err, "");
      EXPECT_EQ(exit_code(helper), 0) << helper.err;
    }
  }
}

// Paths a purge must take away; the install test refuses to run when any of
// them is already there (a real installation on this machine).
const std::vector<std::string> kPackagePaths = {
    "/opt/brumaldoxen-proxy-helper", "/etc/brumaldoxen-proxy-helper",
    "/var/lib/brumaldoxen-proxy-helper", "/var/log/brumaldoxen-proxy-helper",
    "/run/brumaldoxen-proxy-helper", "/usr/bin/brumaldoxen-proxy-ctl",
    "/lib/systemd/system/brumaldoxen-proxy-helper.service",
    "/usr/lib/sysusers.d/brumaldoxen-proxy-helper.conf",
    "/usr/lib/tmpfiles.d/brumaldoxen-proxy-helper.conf",
    "/usr/share/man/man1/brumaldoxen-proxy-ctl.1.gz",
    "/usr/share/man/man8/brumaldoxen-proxy-helper.8.gz", "/usr/share/doc/brumaldoxen-proxy-helper",
    "/usr/share/lintian/overrides/brumaldoxen-proxy-helper"};

// Every file under the directories where dpkg and deb-systemd-helper keep
// state about a package or a unit, whose name mentions the package.
std::vector<std::string> traces() {
  std::vector<std::string> found;
  for (const char* root : {"/var/lib/dpkg/info", "/etc/systemd/system", "/var/lib/systemd"}) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
         it.increment(error)) {
      if (it->path().filename().string().find(kName) != std::string::npos) {
        found.push_back(it->path().string());
      }
    }
  }
  for (const std::string& path : kPackagePaths) {
    if (exists(path)) found.push_back(path);
  }
  if (::getgrnam(kGroup) != nullptr) found.push_back("group " + std::string(kGroup));
  base::Output status = test::run_program("/usr/bin/dpkg-query", {"-W", kName});
  if (base::exited_successfully(status.status)) found.push_back("dpkg-query: " + status.out);
  return found;
}

// dpkg with retries while another installer holds its lock.
base::Output dpkg(const std::vector<std::string>& args) {
  base::Output output;
  for (int attempt = 0; attempt < 60; ++attempt) {
    output = test::run_program("/usr/bin/dpkg", args);
    if (output.err.find("lock") == std::string::npos) break;
    ::sleep(2);
  }
  return output;
}

class PackageInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !exists("/usr/bin/dpkg") || !have_packaging_tools()) {
      GTEST_SKIP() << "needs root, dpkg and dpkg-dev";
    }
    const std::vector<std::string> before = traces();
    if (!before.empty()) GTEST_SKIP() << "the package or its files are already here: " << before[0];
    deb_ = build_package(dir_);
    armed_ = true;
  }

  // Purges whatever the test left, also after a failure, and reports what
  // a purge could not take away.
  void TearDown() override {
    if (!armed_) return;
    dpkg({"--purge", kName});
    if (!traces().empty()) {
      dpkg({"--purge", "--force-all", kName});
      for (const std::string& path : kPackagePaths) test::remove_tree(path);
      if (::getgrnam(kGroup) != nullptr) test::run_program("/usr/sbin/groupdel", {kGroup});
      ADD_FAILURE() << "left behind after the test";
    }
  }

  test::TempDir dir_;
  std::string deb_;
  bool armed_ = false;
};

TEST_F(PackageInstall, InstallsRunsRemovesAndPurgesLeavingNothing) {
  // An older package over a newer installed runtime is refused before any
  // file is unpacked.
  const std::string update = "/var/lib/brumaldoxen-proxy-helper/runtime-update";
  ASSERT_TRUE(fs::create_directories(update));
  test::write_text(update + "/installed.json", R"({"version":99999999999})");
  base::Output refused = dpkg({"--install", deb_});
  EXPECT_NE(exit_code(refused), 0);
  EXPECT_NE(refused.err.find(kNewerRuntime), std::string::npos) << refused.err;
  EXPECT_FALSE(exists("/opt/brumaldoxen-proxy-helper/brumaldoxen-proxy-helper"));
  dpkg({"--purge", kName});
  test::remove_tree("/var/lib/brumaldoxen-proxy-helper");

  base::Output installed = dpkg({"--install", deb_});
  ASSERT_EQ(exit_code(installed), 0) << installed.out << installed.err;

  struct Expected {
    std::string path;
    mode_t type;
    mode_t mode;
  };
  const Expected files[] = {
      {"/opt/brumaldoxen-proxy-helper", S_IFDIR, 0755},
      {"/opt/brumaldoxen-proxy-helper/brumaldoxen-proxy-helper", S_IFREG, 0755},
      {"/opt/brumaldoxen-proxy-helper/brumaldoxen-proxy-ctl", S_IFREG, 0755},
      {"/usr/bin/brumaldoxen-proxy-ctl", S_IFLNK, 0777},
      {"/lib/systemd/system/brumaldoxen-proxy-helper.service", S_IFREG, 0644},
      {"/usr/lib/sysusers.d/brumaldoxen-proxy-helper.conf", S_IFREG, 0644},
      {"/usr/lib/tmpfiles.d/brumaldoxen-proxy-helper.conf", S_IFREG, 0644},
      {"/etc/brumaldoxen-proxy-helper/config.json", S_IFREG, 0644},
      {"/usr/share/man/man1/brumaldoxen-proxy-ctl.1.gz", S_IFREG, 0644},
      {"/usr/share/man/man8/brumaldoxen-proxy-helper.8.gz", S_IFREG, 0644},
      {"/usr/share/doc/brumaldoxen-proxy-helper/copyright", S_IFREG, 0644},
      {"/var/lib/brumaldoxen-proxy-helper", S_IFDIR, 0700},
      {"/var/log/brumaldoxen-proxy-helper", S_IFDIR, 0700},
  };
  for (const Expected& file : files) {
    SCOPED_TRACE(file.path);
    struct stat info {};
    ASSERT_EQ(::lstat(file.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & S_IFMT, file.type);
    EXPECT_EQ(info.st_mode & 07777, file.mode);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_gid, 0u);
  }
  EXPECT_EQ(fs::read_symlink("/usr/bin/brumaldoxen-proxy-ctl"),
            "/opt/brumaldoxen-proxy-helper/brumaldoxen-proxy-ctl");
  EXPECT_EQ(test::read_text("/lib/systemd/system/brumaldoxen-proxy-helper.service"),
            test::read_text(kSource + "/packaging/brumaldoxen-proxy-helper.service"));
  EXPECT_EQ(test::read_text("/etc/brumaldoxen-proxy-helper/config.json"),
            test::read_text(kSource + "/packaging/config.json"));
  base::Output conffiles = test::run_program("/usr/bin/dpkg-query", {"-W", "-f=${Conffiles}", kName});
  EXPECT_NE(conffiles.out.find("/etc/brumaldoxen-proxy-helper/config.json "), std::string::npos);
  const group* socket_group = ::getgrnam(kGroup);
  ASSERT_NE(socket_group, nullptr);
  EXPECT_LT(socket_group->gr_gid, 1000u) << "not a system group";
  // Enabled for a boot under systemd, but nothing was started here.
  EXPECT_TRUE(exists("/etc/systemd/system/multi-user.target.wants/brumaldoxen-proxy-helper.service"));
  EXPECT_FALSE(exists("/run/brumaldoxen-proxy-helper"));

  // The installed programs run from their installed paths.
  base::Output usage = test::run_program("/opt/brumaldoxen-proxy-helper/brumaldoxen-proxy-helper", {});
  EXPECT_EQ(exit_code(usage), 2);
  EXPECT_EQ(usage.err,
            "usage: brumaldoxen-proxy-helper --config <absolute-path> | --check-bootstrap "
            "<public-key> <sing-box> <response.json> | --check-upgrade <public-key> <sing-box> "
            "<state-directory> | --check-deployment <public-key> <sing-box> <envelope> "
            "<state-directory>\n");
  test::SigningKit kit;
  kit.write_public_key_pem(dir_.file("key.pem"));
  base::Output check =
      test::run_program("/opt/brumaldoxen-proxy-helper/brumaldoxen-proxy-helper",
                        {"--check-upgrade", dir_.file("key.pem"), test::built_program("stand_in_sing_box"),
                         "/var/lib/brumaldoxen-proxy-helper"});
  EXPECT_EQ(exit_code(check), 0) << check.err;
  EXPECT_EQ(check.out, "cached policy migration and candidate core checks passed\n");
  // The control tool finds the socket in the packaged configuration before
  // the client installer has put the service's key in place.
  base::Output status = test::run_program("/usr/bin/brumaldoxen-proxy-ctl", {"status"});
  EXPECT_EQ(exit_code(status), 3);
  EXPECT_NE(status.err.find("no helper running: is the service started?"), std::string::npos)
      << status.err;

  // Removal keeps the configuration, the state and the group.
  base::Output removed = dpkg({"--remove", kName});
  ASSERT_EQ(exit_code(removed), 0) << removed.err;
  EXPECT_FALSE(exists("/opt/brumaldoxen-proxy-helper/brumaldoxen-proxy-helper"));
  EXPECT_FALSE(exists("/usr/bin/brumaldoxen-proxy-ctl"));
  EXPECT_FALSE(exists("/lib/systemd/system/brumaldoxen-proxy-helper.service"));
  EXPECT_TRUE(exists("/etc/brumaldoxen-proxy-helper/config.json"));
  EXPECT_TRUE(exists("/var/lib/brumaldoxen-proxy-helper"));
  EXPECT_NE(::getgrnam(kGroup), nullptr);

  // Runtime files the package does not own go with the purge too.
  ASSERT_TRUE(fs::create_directories("/opt/brumaldoxen-proxy-helper"));
  test::write_text("/opt/brumaldoxen-proxy-helper/sing-box", "from a runtime release", 0755);
  test::write_text("/var/log/brumaldoxen-proxy-helper/helper.log", "1 component=helper x\n");
  base::Output purged = dpkg({"--purge", kName});
  ASSERT_EQ(exit_code(purged), 0) << purged.err;
  EXPECT_EQ(traces(), std::vector<std::string>{});
}

}  // namespace
