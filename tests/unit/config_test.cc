// Loading and validating the helper configuration, and the numeric socket
// addresses it names.
#include "host/config.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/socket_address.h"
#include "support/temp_dir.h"

namespace host {
namespace {

constexpr const char* kKeyFile = "{KEY}";  // replaced by a real key file path

// The JSON text of each member of a valid configuration, in record order.
std::vector<std::pair<std::string, std::string>> base_members() {
  // Values are raw JSON text, not parsed values, so a change can set a member to null, a number, a
  // wrong type or an escaped string; maxLogBytes, maxLogFiles and blockOtherVpns are left out, so
  // a change naming one of them is appended after logFile.
  return {
      {"socketPath", "\"/run/h/s.sock\""},
      {"socketGroup", "\"root\""},
      {"singBoxPath", "\"/usr/bin/sing-box\""},
      {"signingPublicKeyFile", std::string("\"") + kKeyFile + "\""},
      {"runtimeDirectory", "\"/run/h\""},
      {"stateDirectory", "\"/var/lib/h\""},
      {"metricsListenAddress", "\"127.0.0.1:9090\""},
      {"logFile", "\"/var/log/h/helper.log\""},
  };
}

// A change to the valid configuration: a member set to a JSON text, or
// removed (nullopt). Members not in the base are appended.
using Change = std::pair<std::string, std::optional<std::string>>;

// Each test gets a fresh scratch directory holding signing.pem, so rows of one table share a key
// file but tests never share state.
class ConfigTest : public ::testing::Test {
 protected:
  // The key file only has to exist; the valid rows pass with just this one line in it.
  ConfigTest() { test::write_text(key_file_, "-----BEGIN PUBLIC KEY-----\n"); }

  // Builds the text in three passes: apply each change to the base list, join the members into one
  // object, then substitute the key path. Changes apply in order, so a later change to the same
  // key wins, and removing an absent key does nothing. Example: {{"logFile", nullopt}} drops the
  // last member and yields a seven-member object ending with metricsListenAddress.
  std::string text(const std::vector<Change>& changes) const {
    auto members = base_members();
    for (const Change& change : changes) {
      const std::string& key = change.first;
      const std::optional<std::string>& value = change.second;
      auto it = std::find_if(members.begin(), members.end(),
                             [&](const auto& member) { return member.first == key; });
      if (!value) {
        if (it != members.end()) members.erase(it);
      } else if (it != members.end()) {
        it->second = *value;
      } else {
        // An unknown key lands after logFile, so in "shape before values" the unknown key comes
        // after the bad logFile and the shape error still wins.
        members.emplace_back(key, *value);
      }
    }
    std::string out = "{";
    for (const auto& [key, value] : members) {
      // out holds only "{" until the first member is written, so a comma precedes every member but
      // the first: "{" becomes "{"a":1", then "{"a":1,"b":2".
      if (out.size() > 1) out += ",";
      out += "\"" + key + "\":" + value;
    }
    out += "}";
    const std::string placeholder = kKeyFile;
    // Each search starts again from the beginning of the string, so every occurrence is replaced,
    // not just the first.
    for (std::size_t at; (at = out.find(placeholder)) != std::string::npos;) {
      out.replace(at, placeholder.size(), key_file_);
    }
    return out;
  }

  // dir_ is declared before key_file_, and members initialise in declaration order, so the
  // directory exists when key_file_ asks it for a path.
  test::TempDir dir_;
  std::string key_file_ = dir_.file("signing.pem");
};

// The reader's message lists every accepted member in record order with the three optional ones
// last, so adding or reordering a member changes this text.
constexpr const char* kUnknownField =
    "unknown field `comment`, expected one of `socketPath`, `socketGroup`, `singBoxPath`, "
    "`signingPublicKeyFile`, `runtimeDirectory`, `stateDirectory`, `metricsListenAddress`, "
    "`logFile`, `maxLogBytes`, `maxLogFiles`, `blockOtherVpns`";

// One row of the parse table: the changes applied to the base text and the exact message expected.
struct ParseCase {
  const char* name;
  std::vector<Change> changes;
  const char* error;  // "" when the configuration is accepted
};

// Rows pin separate layers in turn: the JSON reader's type and shape messages, the single message
// shared by the value checks, address syntax, the loopback rule, the socket path rule, the group
// name rule, and pairs of faults showing which check runs first. The bounds rows fix both ends of
// each range: maxLogFiles 1 to 10, maxLogBytes 1048576 to 104857600. Port 0 on ::1 is refused with
// the loopback message, and the IPv4-mapped loopback counts as not loopback.
const ParseCase kParseCases[] = {
    {"valid", {}, ""},
    // Shape: the JSON reader's messages.
    {"unknown key", {{"comment", "\"x\""}}, kUnknownField},
    {"missing key", {{"logFile", std::nullopt}}, "missing field `logFile`"},
    {"null optional", {{"maxLogFiles", "null"}},
     "invalid type for field `maxLogFiles`: null, expected an unsigned 8-bit integer"},
    {"null required", {{"socketGroup", "null"}},
     "invalid type for field `socketGroup`: null, expected a string"},
    {"max files above 8 bits", {{"maxLogFiles", "300"}},
     "invalid value for field `maxLogFiles`: 300, expected an unsigned 8-bit integer"},
    {"max bytes fraction", {{"maxLogBytes", "1048576.0"}},
     "invalid type for field `maxLogBytes`: a number, expected an unsigned 64-bit integer"},
    {"max bytes string", {{"maxLogBytes", "\"1048576\""}},
     "invalid type for field `maxLogBytes`: a string, expected an unsigned 64-bit integer"},
    {"block other vpns number", {{"blockOtherVpns", "1"}},
     "invalid type for field `blockOtherVpns`: an integer, expected a boolean"},
    // Values: one message for every failure of step five.
    {"relative log file", {{"logFile", "\"helper.log\""}}, "invalid helper configuration"},
    {"relative sing-box", {{"singBoxPath", "\"sing-box\""}}, "invalid helper configuration"},
    {"relative runtime directory", {{"runtimeDirectory", "\"run/h\""}},
     "invalid helper configuration"},
    {"relative state directory", {{"stateDirectory", "\"\""}}, "invalid helper configuration"},
    {"key file missing", {{"signingPublicKeyFile", "\"/nonexistent/key.pem\""}},
     "invalid helper configuration"},
    {"key file path with a NUL byte", {{"signingPublicKeyFile", "\"{KEY}\\u0000x\""}},
     "invalid helper configuration"},
    {"key file is a directory", {{"signingPublicKeyFile", "\"/tmp\""}},
     "invalid helper configuration"},
    {"max files 0", {{"maxLogFiles", "0"}}, "invalid helper configuration"},
    {"max files 1", {{"maxLogFiles", "1"}}, ""},
    {"max files 10", {{"maxLogFiles", "10"}}, ""},
    {"max files 11", {{"maxLogFiles", "11"}}, "invalid helper configuration"},
    {"max bytes 1048575", {{"maxLogBytes", "1048575"}}, "invalid helper configuration"},
    {"max bytes 1048576", {{"maxLogBytes", "1048576"}}, ""},
    {"max bytes 104857600", {{"maxLogBytes", "104857600"}}, ""},
    {"max bytes 104857601", {{"maxLogBytes", "104857601"}}, "invalid helper configuration"},
    // Controller address.
    {"host name", {{"metricsListenAddress", "\"localhost:9090\""}},
     "invalid socket address syntax"},
    {"no port", {{"metricsListenAddress", "\"127.0.0.1\""}}, "invalid socket address syntax"},
    {"other loopback", {{"metricsListenAddress", "\"127.3.4.5:9090\""}}, ""},
    {"ipv6 loopback", {{"metricsListenAddress", "\"[::1]:9090\""}}, ""},
    {"port 0", {{"metricsListenAddress", "\"[::1]:0\""}},
     "metrics controller must use a loopback address"},
    {"any address", {{"metricsListenAddress", "\"0.0.0.0:9090\""}},
     "metrics controller must use a loopback address"},
    {"mapped loopback", {{"metricsListenAddress", "\"[::ffff:127.0.0.1]:9090\""}},
     "metrics controller must use a loopback address"},
    // Socket path.
    {"runtime directory with trailing slash", {{"runtimeDirectory", "\"/run/h/\""}}, ""},
    {"socket path with repeated separators", {{"socketPath", "\"/run//h/s.sock\""}}, ""},
    {"socket outside runtime directory", {{"runtimeDirectory", "\"/run\""}},
     "invalid helper socket configuration"},
    {"socket deeper than runtime directory", {{"socketPath", "\"/run/h/x/s.sock\""}},
     "invalid helper socket configuration"},
    {"relative socket path", {{"socketPath", "\"s.sock\""}},
     "invalid helper socket configuration"},
    {"socket path is the root", {{"socketPath", "\"/\""}}, "invalid helper socket configuration"},
    {"socket directly in the root", {{"socketPath", "\"/s.sock\""}, {"runtimeDirectory", "\"/\""}},
     ""},
    // Group name.
    {"group with dash and underscore", {{"socketGroup", "\"proxy_users-2\""}}, ""},
    {"group with a space", {{"socketGroup", "\"proxy users\""}}, "invalid helper socket group"},
    {"empty group", {{"socketGroup", "\"\""}}, "invalid helper socket group"},
    {"group of 32", {{"socketGroup", "\"" + std::string(32, 'g') + "\""}}, ""},
    {"group of 33", {{"socketGroup", "\"" + std::string(33, 'g') + "\""}},
     "invalid helper socket group"},
    {"group with non-ASCII letter", {{"socketGroup", "\"gr\xC3\xBCppe\""}},
     "invalid helper socket group"},
    // Order of the steps: the first failing one decides.
    {"values before group", {{"logFile", "\"helper.log\""}, {"socketGroup", "\"a b\""}},
     "invalid helper configuration"},
    {"values before address", {{"maxLogFiles", "0"}, {"metricsListenAddress", "\"x\""}},
     "invalid helper configuration"},
    {"address before loopback and socket",
     {{"metricsListenAddress", "\"10.0.0.1\""}, {"socketPath", "\"/elsewhere/s\""}},
     "invalid socket address syntax"},
    {"loopback before socket",
     {{"metricsListenAddress", "\"10.0.0.1:1\""}, {"socketPath", "\"/elsewhere/s\""}},
     "metrics controller must use a loopback address"},
    {"socket before group", {{"socketPath", "\"/elsewhere/s\""}, {"socketGroup", "\"\""}},
     "invalid helper socket configuration"},
    {"shape before values", {{"logFile", "\"x\""}, {"comment", "1"}}, kUnknownField},
};

// All rows run in one test; SCOPED_TRACE tags any failure with the row's name.
TEST_F(ConfigTest, ParseTable) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.name);
    auto config = Config::parse(text(c.changes));
    if (std::string(c.error).empty()) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is read
      // only from a result that holds no configuration.
      EXPECT_TRUE(config.ok()) << config.error().message();
    } else {
      // ASSERT_FALSE ends the whole test at the first row wrongly accepted, before error() is
      // called on a result that holds a configuration.
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error().message(), c.error);
    }
  }
}

TEST_F(ConfigTest, DefaultsAndEveryField) {
  // The base text omits maxLogBytes, maxLogFiles and blockOtherVpns, so the last three values
  // checked below are the parser's defaults for absent members.
  auto defaults = Config::parse(text({}));
  ASSERT_TRUE(defaults.ok()) << defaults.error().message();
  // Every string member comes back exactly as written, including the key path text() substituted.
  EXPECT_EQ(defaults->socket_path, "/run/h/s.sock");
  EXPECT_EQ(defaults->socket_group, "root");
  EXPECT_EQ(defaults->sing_box_path, "/usr/bin/sing-box");
  EXPECT_EQ(defaults->signing_public_key_file, key_file_);
  EXPECT_EQ(defaults->runtime_directory, "/run/h");
  EXPECT_EQ(defaults->state_directory, "/var/lib/h");
  EXPECT_EQ(defaults->metrics_listen_address, "127.0.0.1:9090");
  EXPECT_EQ(defaults->log_file, "/var/log/h/helper.log");
  EXPECT_EQ(defaults->max_log_bytes, 10485760u);
  EXPECT_EQ(defaults->max_log_files, 3);
  EXPECT_FALSE(defaults->block_other_vpns);

  // Values inside the accepted ranges: 2000000 lies between 1048576 and 104857600, and 7 between 1
  // and 10.
  auto given = Config::parse(
      text({{"maxLogBytes", "2000000"}, {"maxLogFiles", "7"}, {"blockOtherVpns", "true"}}));
  ASSERT_TRUE(given.ok()) << given.error().message();
  EXPECT_EQ(given->max_log_bytes, 2000000u);
  EXPECT_EQ(given->max_log_files, 7);
  EXPECT_TRUE(given->block_other_vpns);

  Config copy = *given;  // a plain record: copies are independent
  copy.log_file = "/other";
  EXPECT_EQ(given->log_file, "/var/log/h/helper.log");
}

// Reader failures no change list can express: a top-level array, a repeated member, text after the
// object, and empty input; only the first two have their message fixed.
TEST_F(ConfigTest, ShapeErrorsOfTheReader) {
  EXPECT_EQ(Config::parse("[]").error().message(),
            "invalid type: an array, expected a helper configuration object");
  std::string twice = text({});
  // Index 1 is just past the opening brace, so a second logFile comes before the base one; the
  // inserted text ends with its own comma, keeping the object well formed.
  twice.insert(1, "\"logFile\":\"/a\",");
  EXPECT_EQ(Config::parse(twice).error().message(), "duplicate field `logFile`");
  EXPECT_FALSE(Config::parse(text({}) + "x").ok());
  EXPECT_FALSE(Config::parse("").ok());
}

// load accepts only a regular file: a symbolic link is refused even though it points at the valid
// file written just above, and so is the directory. A missing file reports the system's error
// text, and a file that is read but fails a check reports that check's message.
TEST_F(ConfigTest, LoadReadsARegularFileOnly) {
  const std::string file = dir_.file("helper.json");
  test::write_text(file, text({}));
  auto loaded = Config::load(file);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->socket_path, "/run/h/s.sock");

  const std::string link = dir_.file("link.json");
  // The link's target is a valid configuration, so the refusal below can only come from the link
  // itself.
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  EXPECT_EQ(Config::load(link).error().message(), "helper configuration must be a regular file");
  EXPECT_EQ(Config::load(dir_.path()).error().message(),
            "helper configuration must be a regular file");
  // The expected text is the system's standard message for a missing file, not one of the
  // configuration checks' messages.
  EXPECT_EQ(Config::load(dir_.file("absent.json")).error().message(),
            "No such file or directory");

  const std::string bad = dir_.file("bad.json");
  // An empty group passes the reader and every earlier check, so load returns the group check's
  // message.
  test::write_text(bad, text({{"socketGroup", "\"\""}}));
  EXPECT_EQ(Config::load(bad).error().message(), "invalid helper socket group");
}

// What a local user could replace is refused, named; what only root can
// change is accepted (the scratch directory is root's, 0700).
TEST(RootOnlyPaths, RefusesWhatAUserCouldReplace) {
  // Giving files to nobody and back to root needs root, and the expected results assume every path
  // the test creates is owned by root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  // nobody supplies a real non-root uid for the ownership rows.
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Each case starts from the same safe layout in a fresh scratch directory and changes one thing.
  struct Case {
    const char* name;
    // Arranges the scratch directory `d` and changes `c` (a configuration
    // whose core, key and log directory are safe).
    std::function<void(const test::TempDir& d, Config& c)> arrange;
    std::string error;  // "{d}" stands for the scratch directory; "" when accepted
  };
  // mkdir's mode is reduced by the process umask, so the directory is created 0700 and then chmod
  // sets the exact bits, the sticky bit included; the group is always set to 0 and only the owner
  // varies.
  const auto make_dir = [](const std::string& path, mode_t mode, uid_t owner = 0) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, 0), 0);
  };
  const uid_t other = nobody->pw_uid;
  // Rows come in contrasting pairs: a missing directory is accepted under the root-only 0700
  // scratch directory but refused under a sticky 01777 one, where others could create it; a sticky
  // root-owned directory protects an existing core, but one owned by nobody does not. Each refusal
  // names the configured member and path, then the first unsafe component, which for the chained
  // link is the 0777 directory the chain passes through.
  const Case cases[] = {
      {"all safe", [](const test::TempDir&, Config&) {}, ""},
      {"log directory still missing",
       [](const test::TempDir& d, Config& c) { c.log_file = d.file("new/deeper/helper.log"); }, ""},
      {"core in a 0777 directory",
       [&](const test::TempDir& d, Config& c) {
         // The [&] lambdas use make_dir and other by reference; both stay alive while the loop
         // below runs every case.
         make_dir(d.file("open"), 0777);
         // The new core is root's and 0755 itself, so its only fault is the 0777 parent, which the
         // message names.
         test::write_text(d.file("open/sing-box"), "#!/bin/sh\n", 0755);
         c.sing_box_path = d.file("open/sing-box");
       },
       "refusing singBoxPath {d}/open/sing-box: {d}/open is writable by group or others"},
      {"group-writable key",
       [](const test::TempDir& d, Config& c) { ASSERT_EQ(chmod(c.signing_public_key_file.c_str(), 0664), 0); (void)d; },
       "refusing signingPublicKeyFile {d}/key.pem: {d}/key.pem is writable by group or others"},
      {"core owned by nobody",
       [&](const test::TempDir&, Config& c) { ASSERT_EQ(chown(c.sing_box_path.c_str(), other, 0), 0); },
       "refusing singBoxPath {d}/bin/sing-box: {d}/bin/sing-box is not owned by root"},
      {"directory owned by nobody",
       [&](const test::TempDir& d, Config&) { ASSERT_EQ(chown(d.file("bin").c_str(), other, 0), 0); },
       "refusing singBoxPath {d}/bin/sing-box: {d}/bin is not owned by root"},
      {"core reached through a link in a 0777 directory",
       [&](const test::TempDir& d, Config& c) {
         make_dir(d.file("open"), 0777);
         // open/link points at the safe core and bin/entry points at open/link, so resolving
         // bin/entry passes through the 0777 directory open before reaching a safe file.
         ASSERT_EQ(symlink(c.sing_box_path.c_str(), d.file("open/link").c_str()), 0);
         ASSERT_EQ(symlink(d.file("open/link").c_str(), d.file("bin/entry").c_str()), 0);
         c.sing_box_path = d.file("bin/entry");
       },
       "refusing singBoxPath {d}/bin/entry: {d}/open is writable by group or others"},
      {"safe link to a safe core",
       [](const test::TempDir& d, Config& c) {
         // A relative target resolves inside bin, so the whole chain stays in root's 0755
         // directory and the case is accepted.
         ASSERT_EQ(symlink("sing-box", d.file("bin/entry").c_str()), 0);
         c.sing_box_path = d.file("bin/entry");
       },
       ""},
      {"core in a sticky directory of root's",
       [&](const test::TempDir& d, Config& c) {
         // In a root-owned 01777 directory others may add entries but cannot replace root's
         // existing core, so the case is accepted.
         make_dir(d.file("sticky"), 01777);
         test::write_text(d.file("sticky/sing-box"), "#!/bin/sh\n", 0755);
         c.sing_box_path = d.file("sticky/sing-box");
       },
       ""},
      {"sticky directory of another user",
       [&](const test::TempDir& d, Config& c) {
         // The same layout owned by nobody is refused on ownership, not on its writable mode.
         make_dir(d.file("sticky"), 01777, other);
         test::write_text(d.file("sticky/sing-box"), "#!/bin/sh\n", 0755);
         c.sing_box_path = d.file("sticky/sing-box");
       },
       "refusing singBoxPath {d}/sticky/sing-box: {d}/sticky is not owned by root"},
      // The sticky bit spares directories only: on a file it stops no one
      // from rewriting the core that root runs or the key it trusts.
      {"sticky world-writable core",
       [](const test::TempDir&, Config& c) { ASSERT_EQ(chmod(c.sing_box_path.c_str(), 01777), 0); },
       "refusing singBoxPath {d}/bin/sing-box: {d}/bin/sing-box is writable by group or others"},
      {"sticky world-writable key",
       [](const test::TempDir&, Config& c) {
         ASSERT_EQ(chmod(c.signing_public_key_file.c_str(), 01666), 0);
       },
       "refusing signingPublicKeyFile {d}/key.pem: {d}/key.pem is writable by group or others"},
      {"log directory still missing in a sticky directory of root's",
       [&](const test::TempDir& d, Config& c) {
         make_dir(d.file("sticky"), 01777);
         // sticky/logs does not exist, and since others could create it inside the 01777 parent,
         // the missing directory itself is named.
         c.log_file = d.file("sticky/logs/helper.log");
       },
       "refusing logFile {d}/sticky/logs/helper.log: {d}/sticky/logs does not exist and others "
       "could create it"},
      {"core still missing in a sticky directory of root's",
       [&](const test::TempDir& d, Config& c) {
         make_dir(d.file("sticky"), 01777);
         // The missing path is the core itself rather than a directory, and the same rule applies.
         c.sing_box_path = d.file("sticky/sing-box");
       },
       "refusing singBoxPath {d}/sticky/sing-box: {d}/sticky/sing-box does not exist and others "
       "could create it"},
      {"state directory still missing",
       [](const test::TempDir& d, Config& c) { c.state_directory = d.file("new/state"); }, ""},
      {"state directory in a 0777 directory",
       [&](const test::TempDir& d, Config& c) {
         make_dir(d.file("open"), 0777);
         // The state directory is root's 0700; only its 0777 parent makes it unsafe.
         make_dir(d.file("open/state"), 0700);
         c.state_directory = d.file("open/state");
       },
       "refusing stateDirectory {d}/open/state: {d}/open is writable by group or others"},
      {"state directory owned by nobody",
       [&](const test::TempDir& d, Config& c) { ASSERT_EQ(chown(c.state_directory.c_str(), other, 0), 0); (void)d; },
       "refusing stateDirectory {d}/state: {d}/state is not owned by root"},
      {"log directory writable by its group",
       [&](const test::TempDir& d, Config& c) {
         // 0770 shuts others out but lets the group write, and that alone is refused.
         make_dir(d.file("logs"), 0770);
         c.log_file = d.file("logs/helper.log");
       },
       "refusing logFile {d}/logs/helper.log: {d}/logs is writable by group or others"},
  };
  // Each case builds the same baseline: bin at 0755 with an executable core, a 0644 key, a 0700
  // state directory, and a log file whose directory is the scratch directory itself; the other
  // Config fields keep their default values.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps links and chowns from leaking into the next case; it also
    // changes d.path(), so the expected text is expanded per case.
    test::TempDir d;
    ASSERT_EQ(mkdir(d.file("bin").c_str(), 0755), 0);
    test::write_text(d.file("bin/sing-box"), "#!/bin/sh\n", 0755);
    test::write_text(d.file("key.pem"), "key\n", 0644);
    Config config;
    config.sing_box_path = d.file("bin/sing-box");
    config.signing_public_key_file = d.file("key.pem");
    // The log file is never created; only its directory is judged, as the row with a deeper
    // missing directory also shows.
    config.log_file = d.file("helper.log");
    ASSERT_EQ(mkdir(d.file("state").c_str(), 0700), 0);
    config.state_directory = d.file("state");
    c.arrange(d, config);
    std::string expected = c.error;
    // Expands each three-character "{d}": with d.path() "/tmp/x", "{d}/bin is not owned by root"
    // becomes "/tmp/x/bin is not owned by root".
    for (std::size_t at; (at = expected.find("{d}")) != std::string::npos;) {
      expected.replace(at, 3, d.path());
    }
    base::Status checked = check_root_only_paths(config);
    // Mapping success to "" lets one comparison cover accepted and refused cases and shows the
    // full message when they differ.
    EXPECT_EQ(checked.ok() ? "" : checked.error().message(), expected);
  }
}

// Expected parse result: whether it parses, then the loopback flag, port and canonical text, which
// are read only when it does.
struct AddressCase {
  const char* text;
  bool ok;
  bool loopback;
  std::uint16_t port;
  const char* canonical;
};

TEST(SocketAddressTest, ParseTable) {
  const AddressCase cases[] = {
      {"127.0.0.1:9090", true, true, 9090, "127.0.0.1:9090"},
      {"127.255.0.1:1", true, true, 1, "127.255.0.1:1"},
      {"10.1.2.3:65535", true, false, 65535, "10.1.2.3:65535"},
      {"127.0.0.1:007", true, true, 7, "127.0.0.1:7"},
      {"[::1]:80", true, true, 80, "[::1]:80"},
      {"[::ffff:127.0.0.1]:80", true, false, 80, "[::ffff:127.0.0.1]:80"},
      {"[fe80::1]:80", true, false, 80, "[fe80::1]:80"},
      {"127.0.0.1:65536", false, false, 0, ""},
      {"127.0.0.1:", false, false, 0, ""},
      {"127.0.0.1:+1", false, false, 0, ""},
      {"127.0.0.1:80 ", false, false, 0, ""},
      {" 127.0.0.1:80", false, false, 0, ""},
      {"127.0.0.1", false, false, 0, ""},
      {"127.1:80", false, false, 0, ""},
      {"localhost:80", false, false, 0, ""},
      {"::1:80", false, false, 0, ""},
      {"[::1]", false, false, 0, ""},
      {"[::1]80", false, false, 0, ""},
      {"[::1]:80x", false, false, 0, ""},
      {"[fe80::1%lo]:80", false, false, 0, ""},
      {"[127.0.0.1]:80", false, false, 0, ""},
      {"", false, false, 0, ""},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = SocketAddress::parse(c.text);
    // ASSERT ends the table at the first row whose acceptance differs, so the accessors below are
    // never read from the wrong kind of result.
    ASSERT_EQ(address.ok(), c.ok);
    if (!c.ok) {
      // Every syntax failure shares one message, whatever part of the text is wrong.
      EXPECT_EQ(address.error().message(), "invalid socket address syntax");
      continue;
    }
    EXPECT_EQ(address->is_loopback(), c.loopback);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->to_string(), c.canonical);
  }
  EXPECT_FALSE(SocketAddress::parse(std::string_view("127.0.0.1\0:80", 13)).ok());
}

}  // namespace
}  // namespace host
