// The core's configuration check (exit status, deadline, signals, start
// failures) and the core version check, against small shell scripts and the
// stand-in core.
#include "policy/core_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace policy {
namespace {

using std::chrono::milliseconds;

// A nonzero exit and death by a signal both map to this message; only the deadline yields
// kTimedOut.
constexpr const char* kRejected = "sing-box rejected the signed policy";
constexpr const char* kTimedOut = "sing-box configuration check timed out; current proxy preserved";
// Every version failure shares this message except a core that cannot start, which carries the
// system error instead.
constexpr const char* kVersionMismatch =
    "核心版本或运行接口不匹配；请完整安装客户端及 sing-box 1.14.4";

// Sets environment variables for the stand-in core for one test and restores
// them afterwards.
class ScopedEnv {
 public:
  // Records each variable's previous value, or nullopt when unset, before overwriting; setenv's
  // last argument 1 replaces an existing value.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = ::getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      ::setenv(name, value, 1);
    }
  }
  // Each variable that had a value gets it back and each that was unset is removed again, so later
  // tests see the environment as it was.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Folds success into the text "(success)" so each expectation compares one string and shows the
// real message when it fails.
std::string error_of(const base::Status& status) {
  return status.ok() ? "(success)" : status.error().message();
}

class CoreCheckTest : public ::testing::Test {
 protected:
  // An executable /bin/sh script in the scratch directory.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_.file(name);
    // Mode 0700 lets the owner execute the file, so it runs through its shebang line; the body
    // gets a trailing newline.
    test::write_text(path, "#!/bin/sh\n" + body + "\n", 0700);
    return path;
  }
  // The scripts never read this file; it only has to exist as the path argument, except in the
  // copy block where the built program reads it.
  std::string config() {
    const std::string path = dir_.file("config.json");
    test::write_text(path, "{}");
    return path;
  }

  test::TempDir dir_;
};

TEST_F(CoreCheckTest, ConfigurationCheckOutcomesOfScripts) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected;  // nullptr: success
    // The default of 10000 ms is far above each script's run time, so only "hangs", with its own
    // 300 ms, can reach the deadline.
    milliseconds limit = milliseconds(10000);
  };
  // "terminated" would sleep and then exit 0 only if TERM failed to end the shell, so kRejected
  // shows the signal death itself counted as a rejection.
  const Case cases[] = {
      {"accepts", "exit 0", nullptr},
      {"rejects", "exit 1", kRejected},
      {"rejects-late", "sleep 0.1; exit 3", kRejected},
      // Death by a signal is a rejection, not a time-out.
      {"killed", "kill -KILL $$", kRejected},
      {"terminated", "kill -TERM $$; sleep 5", kRejected},
      // `exec` so the killed process is the one sleeping and nothing is left.
      {"hangs", "exec sleep 30", kTimedOut, milliseconds(300)},
  };
  const std::string file = config();
  for (const Case& c : cases) {
    // Each case writes its own script named after the case, so no case runs another's body.
    const base::Status status =
        check_configuration(script(c.name, c.body), file, c.limit);
    EXPECT_EQ(error_of(status), c.expected ? c.expected : "(success)") << c.name;
  }
}

TEST_F(CoreCheckTest, ConfigurationCheckPassesTheCheckVerbAndPath) {
  const std::string args = dir_.file("args");
  const std::string file = config();
  // printf '%s|' prints each argument followed by a bar, so check, -c and the path come out as
  // "check|-c|<path>|"; an extra or missing argument changes the count of bars.
  const std::string core = script("core", "printf '%s|' \"$@\" > '" + args + "'");
  ASSERT_TRUE(check_configuration(core, file, milliseconds(5000)).ok());
  EXPECT_EQ(test::read_text(args), "check|-c|" + file + "|");
}

TEST_F(CoreCheckTest, ConfigurationCheckRunsWithNullStandardStreams) {
  // Reading standard input must see end of file at once, and output must go
  // nowhere (the test's own output stays clean).
  const std::string core = script("core", "read line && exit 1; echo noise; echo noise >&2; exit 0");
  // `read line && exit 1` rejects only if standard input yields a line, so success shows input was
  // at end of file and the echoes did not make the check fail.
  EXPECT_EQ(error_of(check_configuration(core, config(), milliseconds(5000))), "(success)");
}

TEST_F(CoreCheckTest, ConfigurationCheckStartFailuresCarryTheSystemError) {
  // Start failures keep the system's error text instead of kRejected, so a missing core is told
  // apart from one that refuses the policy.
  EXPECT_EQ(error_of(check_configuration(dir_.file("absent"), config(), milliseconds(300))),
            "No such file or directory");
  const std::string not_executable = dir_.file("plain");
  // Mode 0600 lacks the execute bit, so starting the file fails with EACCES.
  test::write_text(not_executable, "#!/bin/sh\nexit 0\n", 0600);
  EXPECT_EQ(error_of(check_configuration(not_executable, config(), milliseconds(300))),
            "Permission denied");
}

TEST_F(CoreCheckTest, ConfigurationCheckWithTheStandInCore) {
  // The stand_in_sing_box program's behaviour is chosen through STAND_IN_ variables; each block
  // sets them only for its own check.
  const std::string core = test::built_program("stand_in_sing_box");
  const std::string file = config();
  {
    ScopedEnv env({{"STAND_IN_CHECK_STATUS", "0"}});
    EXPECT_EQ(error_of(check_configuration(core, file, milliseconds(5000))), "(success)");
  }
  {
    ScopedEnv env({{"STAND_IN_CHECK_STATUS", "1"}});
    EXPECT_EQ(error_of(check_configuration(core, file, milliseconds(5000))), kRejected);
  }
  {
    ScopedEnv env({{"STAND_IN_CHECK_DELAY_MS", "30000"}});
    // A 30000 ms delay against a 300 ms limit can only end in the time-out.
    EXPECT_EQ(error_of(check_configuration(core, file, milliseconds(300))), kTimedOut);
  }
  {
    // A rejection that comes late but before the deadline is still a rejection.
    ScopedEnv env({{"STAND_IN_CHECK_DELAY_MS", "200"}, {"STAND_IN_CHECK_STATUS", "1"}});
    EXPECT_EQ(error_of(check_configuration(core, file, milliseconds(5000))), kRejected);
  }
  {
    // Signal 9 is SIGKILL; as with the scripts, death by a signal is a rejection.
    ScopedEnv env({{"STAND_IN_CHECK_SIGNAL", "9"}});
    EXPECT_EQ(error_of(check_configuration(core, file, milliseconds(5000))), kRejected);
  }
  {
    const std::string copy = dir_.file("copy.json");
    ScopedEnv env({{"STAND_IN_CHECK_COPY", copy.c_str()}});
    // The file is rewritten after config() wrote "{}", so the matching copy shows the core
    // received the path and read the file's current contents.
    test::write_text(file, R"({"log":{"level":"warn"}})");
    ASSERT_EQ(error_of(check_configuration(core, file, milliseconds(5000))), "(success)");
    EXPECT_EQ(test::read_text(copy), R"({"log":{"level":"warn"}})");
  }
}

TEST_F(CoreCheckTest, VersionLineRules) {
  struct Case {
    const char* name;
    std::string stdout_bytes;
    int status;
    bool passes;
  };
  // The first line of standard output must be exactly the version line, ended by "\n", "\r\n" or
  // the end of output; later lines are free. Any extra byte on that line, a lone "\r", bytes that
  // are not valid UTF-8, empty output, or a nonzero exit status fails, even when the text is
  // right.
  const Case cases[] = {
      {"exact", "sing-box version 1.14.4\n", 0, true},
      {"no-line-end", "sing-box version 1.14.4", 0, true},
      {"crlf-and-more", "sing-box version 1.14.4\r\n\r\nEnvironment: go1.23 linux/amd64\r\n", 0,
       true},
      {"more-lines", "sing-box version 1.14.4\nTags: with_quic\nRevision: abc\n", 0, true},
      {"suffix", "sing-box version 1.14.4-beta.1\n", 0, false},
      {"trailing-space", "sing-box version 1.14.4 \n", 0, false},
      {"leading-space", " sing-box version 1.14.4\n", 0, false},
      {"other-version", "sing-box version 1.14.5\n", 0, false},
      {"second-line", "starting\nsing-box version 1.14.4\n", 0, false},
      {"lone-cr", "sing-box version 1.14.4\r", 0, false},
      {"invalid-utf8", "sing-box version 1.14.4\xff\n", 0, false},
      {"empty", "", 0, false},
      {"status-1", "sing-box version 1.14.4\n", 1, false},
  };
  for (const Case& c : cases) {
    const std::string output = dir_.file(std::string(c.name) + ".out");
    test::write_text(output, c.stdout_bytes);
    // cat copies the bytes written above exactly, so "\r", "\xff" and a missing final newline
    // reach standard output without passing through shell quoting.
    const std::string core =
        script(c.name, "cat '" + output + "'; exit " + std::to_string(c.status));
    EXPECT_EQ(error_of(verify_core_version(core)), c.passes ? "(success)" : kVersionMismatch)
        << c.name;
  }
}

// Each script varies one thing: the stream carrying the line, the arguments received, or how the
// process ends.
TEST_F(CoreCheckTest, VersionIsReadFromStandardOutputOfTheVersionVerb) {
  // The right line on standard error does not count.
  EXPECT_EQ(error_of(verify_core_version(script("stderr", "echo 'sing-box version 1.14.4' >&2"))),
            kVersionMismatch);
  // Only the verb "version" is given.
  EXPECT_EQ(error_of(verify_core_version(script(
                "verb", "[ \"$*\" = version ] && echo 'sing-box version 1.14.4'"))),
            "(success)");
  // A killed version command is a mismatch.
  EXPECT_EQ(error_of(verify_core_version(
                script("killed", "echo 'sing-box version 1.14.4'; kill -KILL $$"))),
            kVersionMismatch);
}

TEST_F(CoreCheckTest, VersionStartFailureCarriesTheSystemError) {
  // As with the configuration check, a core that cannot start yields the system error, not the
  // mismatch message.
  EXPECT_EQ(error_of(verify_core_version(dir_.file("absent"))), "No such file or directory");
}

TEST_F(CoreCheckTest, VersionWithTheStandInCore) {
  const std::string core = test::built_program("stand_in_sing_box");
  // With no variables set, the program prints the expected line and exits 0.
  EXPECT_EQ(error_of(verify_core_version(core)), "(success)");
  {
    // An older version line fails, and so does the right line with exit status 1 in the next
    // block.
    ScopedEnv env({{"STAND_IN_VERSION_LINE", "sing-box version 1.13.0"}});
    EXPECT_EQ(error_of(verify_core_version(core)), kVersionMismatch);
  }
  {
    ScopedEnv env({{"STAND_IN_VERSION_STATUS", "1"}});
    EXPECT_EQ(error_of(verify_core_version(core)), kVersionMismatch);
  }
}

}  // namespace
}  // namespace policy
