// The files that install the helper as a system service: the manual pages
// render without warnings within 80 columns and document every command and
// option of the control tool; the service unit verifies cleanly, keeps its
// exposure score, and agrees with the packaged configuration and the
// sysusers file about every directory, path and the socket group.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "ctl/command.h"
#include "ctl/format.h"
#include "host/config.h"
#include "release/manifest.h"
#include "support/core_env.h"
#include "support/helper_process.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"

namespace {

// The exposure score `systemd-analyze security` gives the unit today; a
// change that loosens the sandbox fails here until it is argued for.
constexpr double kMaxExposure = 2.7;

const std::string kPackaging = std::string(HELPER_SOURCE_DIR) + "/packaging";
const std::string kUnit = kPackaging + "/brumaldoxen-proxy-helper.service";
const std::string kSysusers = kPackaging + "/brumaldoxen-proxy-helper.sysusers";
const std::string kConfig = kPackaging + "/config.json";
const std::string kCtlPage = kPackaging + "/man/brumaldoxen-proxy-ctl.1";
const std::string kHelperPage = kPackaging + "/man/brumaldoxen-proxy-helper.8";

bool installed(const std::string& program) {
  struct stat info {};
  return stat(program.c_str(), &info) == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The unit's "Key=value" settings (comments and sections left out); a key
// given twice keeps its values in order.
std::multimap<std::string, std::string> unit_settings() {
  std::multimap<std::string, std::string> settings;
  for (const std::string& line : lines_of(test::read_text(kUnit))) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) settings.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return settings;
}

std::string setting(const std::string& key) {
  const auto settings = unit_settings();
  EXPECT_EQ(settings.count(key), 1u) << key;
  auto found = settings.find(key);
  return found == settings.end() ? "" : found->second;
}

TEST(Packaging, ManualPagesRenderCleanlyWithinEightyColumns) {
  if (!installed("/usr/bin/man")) GTEST_SKIP() << "man (man-db) is not installed";
  test::ScopedEnv width("MANWIDTH", "80");
  test::ScopedEnv locale("LC_ALL", "C.UTF-8");
  for (const std::string& page : {kCtlPage, kHelperPage}) {
    base::Output output = test::run_program("/usr/bin/man", {"--warnings", "-E", "UTF-8", "-l", page});
    EXPECT_TRUE(base::exited_successfully(output.status)) << page;
    EXPECT_EQ(output.err, "") << page;
    EXPECT_GT(output.out.size(), 2000u) << page;
    for (const std::string& line : lines_of(output.out)) {
      EXPECT_LE(ctl::display_width(line), 80u) << page << ": " << line;
    }
  }
}

TEST(Packaging, ControlToolPageDocumentsEveryCommandAndOption) {
  const std::string page = test::read_text(kCtlPage);
  // Every command and option the usage text names has its own entry.
  const std::regex option(R"(--[a-z]+)");
  const std::string usage(ctl::kUsage);
  std::vector<std::string> names;
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option); it != std::sregex_iterator(); ++it) {
    names.push_back(it->str());
  }
  for (const char* command :
       {"status", "start", "stage", "start-cached", "stop", "stage-deployment", "stop-tree"}) {
    names.push_back(command);
  }
  ASSERT_GE(names.size(), 12u);
  for (std::string name : names) {
    std::string escaped;
    for (char c : name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    const bool entry = page.find("\n.B " + escaped + "\n") != std::string::npos ||
                       page.find("\n.BI " + escaped + " ") != std::string::npos ||
                       page.find("\n.BR " + escaped + " ") != std::string::npos;
    EXPECT_TRUE(entry) << "no entry for " << name;
  }
  // Every exit status of the tool is explained.
  for (int status : {ctl::kExitOk, ctl::kExitHelperError, ctl::kExitUsage, ctl::kExitUnreachable}) {
    EXPECT_NE(page.find("\n.B " + std::to_string(status) + "\n"), std::string::npos) << status;
  }
}

TEST(Packaging, UnitAgreesWithTheConfigurationAndTheGroup) {
  // The packaged configuration is valid once its key file exists.
  test::TempDir dir;
  base::Result<base::json::Value> packaged = base::json::parse(test::read_text(kConfig));
  ASSERT_TRUE(packaged.ok() && packaged->is_object());
  const std::string key_path(packaged->as_object().at("signingPublicKeyFile").as_string());
  test::write_text(dir.file("key.pem"), "not read by the check");
  base::json::Value local = *packaged;
  local.as_object()["signingPublicKeyFile"] = dir.file("key.pem");
  base::Result<host::Config> config = host::Config::parse(base::json::write(local));
  ASSERT_TRUE(config.ok()) << config.error().message();

  EXPECT_EQ(base::parent_path(key_path), base::parent_path(ctl::kDefaultConfigPath));
  EXPECT_EQ(config->runtime_directory, "/run/" + setting("RuntimeDirectory"));
  EXPECT_EQ(config->state_directory, "/var/lib/" + setting("StateDirectory"));
  EXPECT_EQ(base::parent_path(config->log_file), "/var/log/" + setting("LogsDirectory"));
  EXPECT_EQ(setting("RuntimeDirectoryMode"), "0750");
  EXPECT_EQ(setting("StateDirectoryMode"), "0700");

  // The unit runs the supervisor of the installed runtime with the file the
  // control tool reads by default; runtime updates may rewrite that directory.
  const std::string install = setting("ReadWritePaths");
  const std::string helper = install + "/brumaldoxen-proxy-helper";
  EXPECT_EQ(setting("ExecStart"), helper + " --supervise " + std::string(ctl::kDefaultConfigPath));
  EXPECT_EQ(base::parent_path(config->sing_box_path), install);
  EXPECT_EQ(setting("Restart"), "on-failure");

  // The sysusers file creates exactly the socket group.
  std::vector<std::string> entries;
  for (const std::string& line : lines_of(test::read_text(kSysusers))) {
    if (!line.empty() && line[0] != '#') entries.push_back(line);
  }
  EXPECT_EQ(entries, std::vector<std::string>{"g " + config->socket_group + " -"});
}

TEST(Packaging, SysusersFileCreatesTheGroup) {
  if (!installed("/usr/bin/systemd-sysusers")) {
    GTEST_SKIP() << "systemd-sysusers is not installed (Debian package systemd)";
  }
  test::TempDir root;
  base::Output output =
      test::run_program("/usr/bin/systemd-sysusers", {"--root=" + root.path(), "--dry-run", kSysusers});
  EXPECT_TRUE(base::exited_successfully(output.status)) << output.err;
  EXPECT_NE((output.out + output.err).find("Creating group 'brumaldoxen-proxy'"), std::string::npos)
      << output.out << output.err;
}

TEST(Packaging, UnitVerifiesCleanly) {
  if (!installed("/usr/bin/systemd-analyze") || !installed("/usr/lib/systemd/system/sysinit.target")) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  }
  // A scratch root with the system's units, the unit where the package puts
  // it and the helper where the unit runs it; the manual pages from the tree.
  test::TempDir root;
  const std::string units = root.file("usr/lib/systemd/system");
  ASSERT_TRUE(base::create_directories(root.file("usr/lib/systemd")).ok());
  ASSERT_TRUE(base::create_directories(root.file("opt/brumaldoxen-proxy-helper")).ok());
  ASSERT_TRUE(base::create_directories(root.file("man/man1")).ok());
  ASSERT_TRUE(base::create_directories(root.file("man/man8")).ok());
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"/usr/lib/systemd/system", root.file("usr/lib/systemd/")},
           {kUnit, units + "/"},
           {test::built_program("brumaldoxen-proxy-helper"), root.file("opt/brumaldoxen-proxy-helper/")},
           {kCtlPage, root.file("man/man1/")},
           {kHelperPage, root.file("man/man8/")}}) {
    base::Output copied = test::run_program("/bin/cp", {"-a", from, to});
    ASSERT_TRUE(base::exited_successfully(copied.status)) << copied.err;
  }
  test::ScopedEnv manpath("MANPATH", root.file("man"));
  base::Output output = test::run_program(
      "/usr/bin/systemd-analyze", {"verify", "--root=" + root.path(), "brumaldoxen-proxy-helper.service"});
  EXPECT_TRUE(base::exited_successfully(output.status)) << output.out << output.err;
  EXPECT_EQ(output.out + output.err, "");
}

TEST(Packaging, UnitKeepsItsExposureScore) {
  if (!installed("/usr/bin/systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
  }
  base::Output output = test::run_program("/usr/bin/systemd-analyze", {"security", "--offline=true", kUnit});
  ASSERT_TRUE(base::exited_successfully(output.status)) << output.err;
  std::smatch match;
  const std::regex overall(R"(Overall exposure level for brumaldoxen-proxy-helper\.service: ([0-9]+\.[0-9]))");
  ASSERT_TRUE(std::regex_search(output.out, match, overall)) << output.out;
  const double score = std::stod(match[1]);
  EXPECT_LE(score, kMaxExposure) << output.out;
  std::printf("exposure score %.1f (at most %.1f)\n", score, kMaxExposure);
}

// The unit's ExecStart= line, exactly as written, with the unit's
// directories and the packaged configuration in a scratch root (overlays of
// /etc, /opt, /run, /var/lib and /var/log in a private mount namespace, and
// a network namespace of its own so the runtime updater reaches no server; this
// machine has no systemd as init to start the unit itself): the supervisor
// comes up, both sockets answer the control tool, and SIGTERM ends the tree
// with nothing left running.
TEST(Packaging, ExecStartRunsTheSupervisorInAScratchRoot) {
  if (!test::CoreEnv::can_run() || !installed("/usr/bin/unshare")) {
    GTEST_SKIP() << "needs root, /dev/net/tun and unshare";
  }
  test::CoreEnv env;
  test::SigningKit kit;
  kit.write_public_key_pem(env.file("key.pem"));
  const std::string install = setting("ReadWritePaths");
  const std::string exec_start = setting("ExecStart");
  const std::string config_dir = base::parent_path(std::string(ctl::kDefaultConfigPath));
  ASSERT_TRUE(base::create_directories(env.file("upper")).ok());
  // What the package, the client installer and systemd would have put in
  // place before the start: the executables and the core, the packaged
  // configuration and the key, the group, and the unit's directories with
  // its modes and umask.
  test::write_text(env.file("setup.sh"),
                   "mkdir -p " + install + " " + config_dir + "\n"
                   "cp " + test::built_program("brumaldoxen-proxy-helper") + " " + install + "/\n"
                   "cp " + test::built_program("stand_in_sing_box") + " " + install + "/sing-box\n"
                   "cp " + kConfig + " " + std::string(ctl::kDefaultConfigPath) + "\n"
                   "cp " + env.file("key.pem") + " " + config_dir + "/signing-public-key.pem\n"
                   "groupadd --system brumaldoxen-proxy\n"
                   "install -d -m " + setting("RuntimeDirectoryMode") + " /run/" +
                       setting("RuntimeDirectory") + "\n"
                   "install -d -m " + setting("StateDirectoryMode") + " /var/lib/" +
                       setting("StateDirectory") + "\n"
                   "install -d -m " + setting("LogsDirectoryMode") + " /var/log/" +
                       setting("LogsDirectory") + "\n"
                   "umask " + setting("UMask") + "\n");
  const std::string ctl = test::built_program("brumaldoxen-proxy-ctl");
  test::write_text(env.file("probes"), ctl + " --json status\n" + ctl + " stop-tree\n");
  const std::string runtime = "/run/" + setting("RuntimeDirectory");

  std::vector<std::string> args = env.environment();
  for (const std::string& arg : std::vector<std::string>{
           "/usr/bin/unshare", "--mount", "--net", "--propagation", "private",
           std::string(HELPER_SOURCE_DIR) + "/tests/support/scratch_root_run.sh", env.file("upper"),
           env.resolv_conf(), env.file("setup.sh"), env.file("probes"), runtime + "/helper.sock",
           runtime + "/runtime-control.sock", "--"}) {
    args.push_back(arg);
  }
  std::istringstream words(exec_start);
  for (std::string word; words >> word;) args.push_back(word);
  base::Output output = test::run_program("/usr/bin/env", args);
  EXPECT_TRUE(base::exited_successfully(output.status)) << output.out << output.err;

  const std::vector<std::string> lines = lines_of(output.out);
  ASSERT_EQ(lines.size(), 5u) << output.out << output.err;
  EXPECT_EQ(lines[0], "probe 0 " + ctl + " --json status");
  // The daemon answered through the supervisor's tree, with the runtime it
  // runs as the installed one.
  base::Result<base::json::Value> answer = base::json::parse(lines[1]);
  ASSERT_TRUE(answer.ok() && answer->is_object()) << lines[1];
  EXPECT_EQ(base::json::write(answer->as_object().at("ok")), "true") << lines[1];
  EXPECT_EQ(base::json::write(answer->as_object().at("active")), "false") << lines[1];
  EXPECT_EQ(base::json::write(answer->as_object().at("runtimeUpdate").as_object().at("version")),
            std::to_string(release::runtime_update::seed_version()))
      << lines[1];
  EXPECT_EQ(lines[2], "probe 0 " + ctl + " stop-tree");
  EXPECT_EQ(lines[4], "service 0");

  // Nothing of the run is left: no process runs the unit's command line and
  // the host never saw the scratch root's files or group.
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  ASSERT_TRUE(proc);
  while (const dirent* entry = ::readdir(proc.get())) {
    std::string cmdline = test::read_text(std::string("/proc/") + entry->d_name + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_EQ(cmdline.find(std::string(ctl::kDefaultConfigPath)), std::string::npos) << cmdline;
  }
  EXPECT_TRUE(env.live_core_pids().empty());
  for (const std::string& path : {install, config_dir, runtime}) {
    EXPECT_FALSE(installed(path)) << path << " appeared on the host";
  }
  EXPECT_EQ(::getgrnam("brumaldoxen-proxy"), nullptr) << "the group appeared on the host";
}

}  // namespace
