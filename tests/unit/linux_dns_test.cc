// Tests of the system DNS capture against the ip and resolvectl stand-ins,
// which come first on PATH for each test and keep their state and call logs
// in a scratch directory. Tests of leases use a real TUN device (root only);
// the device, the scratch files and any stand-in process go away with the
// test, also when it fails.
#include "engine/linux_dns.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "support/temp_dir.h"
#include "support/tun_device.h"

namespace {

namespace dns = engine::linux_dns;
using Lines = std::vector<std::string>;

const std::string kStandInDir = std::string(HELPER_SOURCE_DIR) + "/tests/stand_in";
const std::string kGateway = "172.19.0.2";
// The tests compare these messages verbatim with what error_of returns, so any change to the
// engine's wording has to be made here as well.
constexpr std::string_view kNotResolver = "Tavrel TUN is not the system DNS resolver";
constexpr std::string_view kBypass = "configured default traffic bypasses the Tavrel TUN";
constexpr std::string_view kNoInterface = "network route has no interface";
constexpr std::string_view kUbuntu =
    "Ubuntu DNS must use systemd-resolved stub or the Tavrel gateway; resolv.conf bypasses "
    "captured DNS";
constexpr std::string_view kResolvectlFailed = "resolvectl could not configure/inspect the TUN network";

// Sets an environment variable for the scope, then puts back what was there.
class ScopedEnv {
 public:
  // The old value is copied before setenv, because setenv may overwrite the string that getenv
  // returned. The optional keeps "was unset" apart from "was set to empty".
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  // Puts back the saved value, or removes the variable when there was none, so nested scopes for
  // the same name unwind in reverse order.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // Copying is deleted so that two objects can never restore the same variable twice, in an order
  // nobody chose.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string current_path() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/bin:/bin";
}

// getline splits on '\n' only. A final line without a newline is still returned, a trailing
// newline adds no empty line, and a '\r' stays part of its line.
Lines read_lines(const std::string& path) {
  Lines lines;
  std::istringstream in(test::read_text(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// lstat does not follow symlinks, so a dangling link still counts as present.
bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// The two stand-ins first on PATH, with their state directories. On scope
// exit it kills any process a stand-in left behind on request.
class StandIns {
 public:
  // The initialiser order follows the declaration order. dir_ must exist before resolved_dir_ and
  // routes_dir_ are taken from it, and the environment entries use those strings. In destruction
  // the variables are restored before the scratch directory goes. The mkdir results are not
  // checked.
  StandIns()
      : resolved_dir_(dir_.file("resolved")),
        routes_dir_(dir_.file("routes")),
        path_("PATH", kStandInDir + ":" + current_path()),
        resolved_env_("STAND_IN_RESOLVED_DIR", resolved_dir_),
        routes_env_("STAND_IN_ROUTES_DIR", routes_dir_) {
    ::mkdir(resolved_dir_.c_str(), 0700);
    ::mkdir(routes_dir_.c_str(), 0700);
  }
  ~StandIns() {
    for (const char* name : {"hang.pid", "linger.pid"}) {
      Lines pid = read_lines(resolved(name));
      if (pid.empty()) continue;
      // Only a sleep of ours: the pid may have been reaped and reused.
      if (test::read_text("/proc/" + pid[0] + "/cmdline").starts_with(std::string("sleep\0", 6))) {
        ::kill(static_cast<pid_t>(std::stol(pid[0])), SIGKILL);
      }
    }
  }

  std::string resolved(std::string_view name) const { return resolved_dir_ + "/" + std::string(name); }
  std::string routes(std::string_view name) const { return routes_dir_ + "/" + std::string(name); }
  std::string file(std::string_view name) const { return dir_.file(name); }

  // The kernel routes `destination` ("default": everything else) through `dev`.
  void route(std::string_view destination, std::string_view dev) const {
    test::write_text(routes(destination), std::string(dev) + "\n");
  }
  // `ip -j route get destination` prints `output` as it is.
  void route_output(std::string_view destination, std::string_view output) const {
    // A "<destination>.json" file takes precedence over a device file. In the Interface tests,
    // such output wins over the "default" device that is also set.
    test::write_text(routes(std::string(destination) + ".json"), output);
  }
  // A knob file of the resolvectl stand-in ("fail-dns", "hang-domain", ...).
  void resolved_knob(std::string_view name) const { test::write_text(resolved(name), ""); }

  // Route lookups are made together, so they reach the log in any order:
  // sorted here.
  Lines ip_calls() const {
    // Sorted, so callers must sort their expected lists too, as VerifyRoutes does.
    Lines lines = read_lines(routes("calls"));
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  // The two queries of a verification ("dns IF" and "domain IF") are made
  // together: each pair is put in the order they are asked in; settings and
  // reverts keep their order.
  Lines resolvectl_calls() const {
    Lines lines = read_lines(resolved("calls"));
    auto query = [](const std::string& line) { return std::count(line.begin(), line.end(), ' ') == 1; };
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      // Adjacent queries are swapped into byte order, and ++i skips the partner so no line is
      // paired twice. For example, "domain tun0","dns tun0" becomes "dns tun0","domain tun0",
      // because 'n' < 'o'.
      if (query(lines[i]) && query(lines[i + 1])) {
        if (lines[i + 1] < lines[i]) std::swap(lines[i], lines[i + 1]);
        ++i;
      }
    }
    return lines;
  }
  // The stand-in's settings of a link, kept under its interface index.
  std::string link_state(const std::string& link) const {
    // if_nametoindex returns 0 for a missing interface, so the state of a gone link is looked up
    // under "links/0".
    return resolved("links/" + std::to_string(::if_nametoindex(link.c_str())));
  }
  // The stand-in's stored setting of a link ("dns", "domain", ...), or nullopt.
  std::optional<std::string> link_setting(const std::string& link, std::string_view setting) const {
    // Gives nullopt when the setting file is missing and "" when the file is empty, so a cleared
    // setting stays distinct from one never made. Only the first line is returned.
    std::string path = link_state(link) + "/" + std::string(setting);
    if (!exists(path)) return std::nullopt;
    Lines lines = read_lines(path);
    return lines.empty() ? std::string() : lines[0];
  }

 private:
  // The declaration order matters: the constructor builds each member from the ones above it.
  test::TempDir dir_;
  std::string resolved_dir_;
  std::string routes_dir_;
  ScopedEnv path_;
  ScopedEnv resolved_env_;
  ScopedEnv routes_env_;
};

// Success maps to "", so EXPECT_EQ(error_of(x), "") checks success and prints the message on
// failure.
std::string error_of(const base::Status& status) { return status.ok() ? "" : status.error().message(); }
template <typename T>
std::string error_of(const base::Result<T>& result) {
  return result.ok() ? "" : result.error().message();
}

// A parse failure is recorded as a non-fatal failure, and a default Value is returned so the
// remaining cases still run.
base::json::Value parse(std::string_view text) {
  base::Result<base::json::Value> value = base::json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : base::json::Value();
}

// With only an IPv4 TUN address, verify_routes skips the IPv6 lookup. kDualConfig adds an IPv6
// address, and that lookup is made (see VerifyRoutes).
const char* const kIpv4Config = R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30"]}]})";
const char* const kDualConfig =
    R"({"inbounds":[{"type":"tun","address":["172.19.0.1/30","fdfe:dcba:9876::1/126"]}]})";

// ---------------------------------------------------------------------------
// command

TEST(Command, SetsLcAllAndReturnsStandardOutput) {
  StandIns stand_ins;
  // With this locale in the environment, the direct call below is refused and logged with its
  // LC_ALL prefix. The calls through dns::command are logged without one, which shows that command
  // overrides LC_ALL.
  ScopedEnv locale("LC_ALL", "de_DE.UTF-8");

  // The stand-in refuses a call without LC_ALL=C, so it can tell.
  base::Result<base::Output> direct =
      base::run_capture(kStandInDir + "/resolvectl", {"dns", "lo"});
  ASSERT_TRUE(direct.ok());
  EXPECT_FALSE(base::exited_successfully(direct->status));

  base::Result<std::string> set = dns::command("resolvectl", {"dns", "lo", "127.0.0.9"});
  ASSERT_TRUE(set.ok()) << set.error().message();
  EXPECT_EQ(*set, "");
  base::Result<std::string> shown = dns::command("resolvectl", {"dns", "lo"});
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  EXPECT_EQ(*shown, "Link 1 (lo): 127.0.0.9\n");
  EXPECT_EQ(stand_ins.resolvectl_calls(),
            (Lines{"LC_ALL=de_DE.UTF-8 dns lo", "dns lo 127.0.0.9", "dns lo"}));
}

TEST(Command, Failures) {
  struct Case {
    std::string name;
    Lines knobs;                 // resolvectl stand-in knob files
    std::string route_output;    // verbatim ip output for 9.9.9.9, if not empty
    std::string program;
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {"non-zero exit", {"fail-dns"}, "", "resolvectl", {"dns", "lo"}, std::string(kResolvectlFailed)},
      {"ip non-zero exit", {}, "", "ip", {"-j", "route", "get", "9.9.9.9"},
       "ip could not configure/inspect the TUN network"},
      {"hanging program", {"hang-domain"}, "", "resolvectl", {"domain", "lo"},
       "resolvectl network settings check timed out"},
      // The hanging program's descendant keeps the output pipe open after
      // the program is killed; the time limit must still hold.
      {"hanging program with a descendant holding its output", {"hang-domain", "linger-domain"}, "",
       "resolvectl", {"domain", "lo"}, "resolvectl network settings check timed out"},
      {"invalid UTF-8 output", {}, "[\"\xff\xfe\"]", "ip", {"-j", "route", "get", "9.9.9.9"},
       "stream did not contain valid UTF-8"},
      {"program not on the search path", {}, "", "tavrel-no-such-program", {},
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns stand_ins;
    for (const std::string& knob : c.knobs) stand_ins.resolved_knob(knob);
    if (!c.route_output.empty()) stand_ins.route_output("9.9.9.9", c.route_output);
    // A program missing from PATH yields the ENOENT text, not an exit status.
    EXPECT_EQ(error_of(dns::command(c.program, c.args)), c.error);
    // A program that was killed at the deadline was also reaped.
    Lines hung = read_lines(stand_ins.resolved("hang.pid"));
    if (!hung.empty()) {
      // kill with signal 0 still succeeds on a zombie. -1 with ESRCH therefore shows that the
      // killed program was also waited for.
      EXPECT_EQ(::kill(static_cast<pid_t>(std::stol(hung[0])), 0), -1);
      EXPECT_EQ(errno, ESRCH);
    }
  }
}

TEST(Command, OutputIsReturnedWhileADescendantHoldsThePipe) {
  StandIns stand_ins;
  // Stores the domain "~." first, so the query below has something to print.
  ASSERT_TRUE(dns::command("resolvectl", {"domain", "lo", "~."}).ok());
  // From here on, a domain query leaves a background process holding the output pipe, and records
  // its pid in linger.pid.
  stand_ins.resolved_knob("linger-domain");
  base::Result<std::string> shown = dns::command("resolvectl", {"domain", "lo"});
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  EXPECT_EQ(*shown, "Link 1 (lo): ~.\n");
  // The call did not wait for the descendant: it still runs (the stand-ins
  // end it on scope exit).
  Lines lingering = read_lines(stand_ins.resolved("linger.pid"));
  ASSERT_EQ(lingering.size(), 1u);
  // The /proc/PID/stat format is "pid (comm) state ...". rfind is used because comm may itself
  // contain ')', and the state letter sits two characters after the last ')'.
  const std::string stat = test::read_text("/proc/" + lingering[0] + "/stat");
  const std::size_t name_end = stat.rfind(')');
  ASSERT_NE(name_end, std::string::npos);
  // Alive: running, asleep or waiting on the disk, but not a zombie. Just
  // after the fork it may not have gone to sleep yet.
  ASSERT_GT(stat.size(), name_end + 2);
  // Z (zombie) is left out, so a descendant that has already ended fails the check.
  EXPECT_NE(std::string_view("RSD").find(stat[name_end + 2]), std::string_view::npos) << stat;
}

TEST(Command, PathEntriesThatAreNotExecutableFilesAreSkipped) {
  StandIns stand_ins;
  // A directory named like the program, and a file without execute bits,
  // both earlier on the search path than the stand-in.
  test::TempDir shadows;
  ::mkdir(shadows.file("dir").c_str(), 0755);
  ::mkdir(shadows.file("dir/resolvectl").c_str(), 0755);
  ::mkdir(shadows.file("plain").c_str(), 0755);
  // Mode 0644: the file is a regular file but not executable, so the search must go past it.
  test::write_text(shadows.file("plain/resolvectl"), "#!/bin/sh\nexit 0\n", 0644);
  ScopedEnv path("PATH", shadows.file("dir") + ":" + shadows.file("plain") + ":" + current_path());
  base::Result<std::string> shown = dns::command("resolvectl", {"dns", "lo"});
  ASSERT_TRUE(shown.ok()) << shown.error().message();
  EXPECT_EQ(*shown, "Link 1 (lo):\n");
}

TEST(Command, AProgramMissingFromTheSearchPathIsNotRunFromTheWorkingDirectory) {
  test::TempDir cwd;
  test::TempDir empty;
  // If run, the script writes "resolvectl.ran" next to itself through $0. The absence of that
  // marker proves it was not executed.
  test::write_text(cwd.file("resolvectl"), "#!/bin/sh\necho ran > \"$0.ran\"\n", 0755);
  char old_cwd[4096];
  ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
  // The working directory holds an executable resolvectl, so any lookup that resolves to "." would
  // find and run it.
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  // Missing from the path, and named by empty or relative path entries,
  // which all mean the working directory.
  for (const std::string& entries : {empty.path(), empty.path() + "::" + empty.path(),
                                      empty.path() + ":", std::string(".:") + empty.path()}) {
    SCOPED_TRACE(entries);
    ScopedEnv path("PATH", entries);
    base::Result<std::string> result = dns::command("resolvectl", {"dns", "lo"});
    EXPECT_EQ(error_of(result), "No such file or directory");
    EXPECT_FALSE(exists(cwd.file("resolvectl.ran")));
  }
  // Restores the directory that was current before, because other tests in the process resolve
  // relative paths against it.
  ASSERT_EQ(::chdir(old_cwd), 0);
}

// ---------------------------------------------------------------------------
// interface and index

TEST(Interface, RouteOutputs) {
  // The expected text comes from base::json itself, so the test follows the parser's wording
  // instead of copying it.
  const std::string truncated = R"([{"dst":"1.1.1.1","dev":)";
  base::Result<base::json::Value> parsed = base::json::parse(truncated);
  ASSERT_FALSE(parsed.ok());
  const std::string parse_error = parsed.error().message();

  struct Case {
    std::string name;
    std::optional<std::string> dev;     // the route file of 1.1.1.1
    std::optional<std::string> output;  // or the verbatim output
    std::string expected;               // the interface, or the error
    bool ok;
  };
  const Case cases[] = {
      {"device", "tun7", std::nullopt, "tun7", true},
      {"first element wins", std::nullopt, R"([{"dev":"tun7"},{"dev":"eth0"}])", "tun7", true},
      // What the real ip prints for a route found through a routing rule.
      {"policy routing table", std::nullopt,
       R"([{"dst":"1.1.1.1","dev":"tun7","table":"100","flags":[],"uid":0,"cache":[]}])", "tun7", true},
      {"not an array", std::nullopt, R"({"dev":"tun7"})", std::string(kNoInterface), false},
      {"empty array", std::nullopt, "[]\n", std::string(kNoInterface), false},
      {"no dev", std::nullopt, R"([{"dst":"1.1.1.1","prefsrc":"10.0.0.2"}])", std::string(kNoInterface),
       false},
      {"dev not text", std::nullopt, R"([{"dev":7}])", std::string(kNoInterface), false},
      {"element not an object", std::nullopt, R"(["tun7"])", std::string(kNoInterface), false},
      {"parse error", std::nullopt, truncated, parse_error, false},
      {"empty output", std::nullopt, "", base::json::parse("").error().message(), false},
      {"no route", std::nullopt, std::nullopt, "ip could not configure/inspect the TUN network", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns stand_ins;
    // Every case has a default device. A dev or output override decides the answer for 1.1.1.1.
    stand_ins.route("default", "eth0");
    if (c.dev) stand_ins.route("1.1.1.1", *c.dev);
    if (c.output) stand_ins.route_output("1.1.1.1", *c.output);
    if (!c.dev && !c.output) ::unlink(stand_ins.routes("default").c_str());
    base::Result<std::string> dev = dns::interface("1.1.1.1");
    if (c.ok) {
      ASSERT_TRUE(dev.ok()) << dev.error().message();
      EXPECT_EQ(*dev, c.expected);
    } else {
      EXPECT_EQ(error_of(dev), c.expected);
    }
    // Exactly one lookup per case, including the error cases.
    EXPECT_EQ(stand_ins.ip_calls(), Lines{"-j route get 1.1.1.1"});
  }
}

TEST(Index, KnownAndMissingInterfaces) {
  // On Linux the loopback device has index 1. An empty name fails with the same message as an
  // unknown one.
  base::Result<unsigned> lo = dns::index("lo");
  ASSERT_TRUE(lo.ok());
  EXPECT_EQ(*lo, 1u);
  EXPECT_EQ(error_of(dns::index("tavrel-gone0")), "Tavrel TUN interface disappeared");
  EXPECT_EQ(error_of(dns::index("")), "Tavrel TUN interface disappeared");
}

// ---------------------------------------------------------------------------
// resolv.conf

TEST(ResolvConfNameservers, Lines) {
  struct Case {
    std::string name;
    std::string text;
    Lines servers;
  };
  const Case cases[] = {
      {"stub", "nameserver 127.0.0.53\n", {"127.0.0.53"}},
      {"two and options", "# generated\nnameserver 127.0.0.53\noptions edns0\nnameserver 8.8.8.8\n",
       {"127.0.0.53", "8.8.8.8"}},
      {"empty", "", {}},
      {"word alone", "nameserver\nnameserver \t\n", {}},
      {"comment", "# nameserver 1.2.3.4\n#nameserver 1.2.3.4\n", {}},
      {"other first token", "nameservers 1.2.3.4\nsearch nameserver 1.2.3.4\n", {}},
      {"CRLF lines", "nameserver 127.0.0.53\r\nnameserver 10.0.0.1\r\n", {"127.0.0.53", "10.0.0.1"}},
      {"tabs, indent, extra tokens, no final newline", "  nameserver\t10.0.0.1  # lan\n\tnameserver 10.0.0.2",
       {"10.0.0.1", "10.0.0.2"}},
      {"lone CR is not a line break", "nameserver 10.0.0.1\rnameserver 10.0.0.2\n", {"10.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dns::resolv_conf_nameservers(c.text), c.servers);
  }
}

// ---------------------------------------------------------------------------
// verify_routes, against a scratch /sys/class/net

TEST(VerifyRoutes, Routes) {
  struct Case {
    std::string name;
    const char* configuration;
    std::map<std::string, std::string> routes;  // destination -> device
    std::string error;
    Lines ip_calls;
  };
  // The three lookups verify_routes can make: the gateway, an IPv4 probe and an IPv6 probe.
  const std::string v4 = "-j route get 1.1.1.1";
  const std::string v6 = "-j route get 2606:4700:4700::1111";
  const std::string gateway = "-j route get " + kGateway;
  const Case cases[] = {
      {"IPv4 through the TUN, IPv6 not captured", kIpv4Config, {{"default", "tun0"}}, "", {gateway, v4}},
      {"both through the TUN", kDualConfig, {{"default", "tun0"}}, "", {gateway, v4, v6}},
      {"IPv4 default elsewhere", kIpv4Config, {{"default", "tun0"}, {"1.1.1.1", "eth0"}},
       std::string(kBypass), {gateway, v4}},
      {"IPv6 default elsewhere", kDualConfig, {{"default", "tun0"}, {"2606:4700:4700::1111", "eth0"}},
       std::string(kBypass), {gateway, v4, v6}},
      {"IPv6 elsewhere but not captured", kIpv4Config,
       {{"default", "tun0"}, {"2606:4700:4700::1111", "eth0"}}, "", {gateway, v4}},
      // The lookups are made together, so the IPv4 one is made even when the
      // gateway's already fails the check.
      {"gateway on a device that is not a TUN", kIpv4Config, {{"default", "eth0"}}, std::string(kBypass),
       {gateway, v4}},
      {"gateway on a device that does not exist", kIpv4Config, {{"default", "tun9"}}, std::string(kBypass),
       {gateway, v4}},
      {"IPv4 lookup fails", kIpv4Config, {{kGateway, "tun0"}}, "ip could not configure/inspect the TUN network",
       {gateway, v4}},
      {"IPv6 lookup fails", kDualConfig, {{kGateway, "tun0"}, {"1.1.1.1", "tun0"}},
       "ip could not configure/inspect the TUN network", {gateway, v4, v6}},
      {"no TUN addresses", R"({"inbounds":[{"type":"tun"}]})", {{"default", "tun0"}},
       "adapted TUN addresses are missing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns stand_ins;
    // A scratch copy of /sys/class/net. tun0 has a tun_flags file and eth0 has none, which lets
    // "eth0" fail the TUN check. tun9 has no directory at all.
    const std::string sys = stand_ins.file("net");
    ::mkdir(sys.c_str(), 0700);
    ::mkdir((sys + "/tun0").c_str(), 0700);
    test::write_text(sys + "/tun0/tun_flags", "0x1001\n");
    ::mkdir((sys + "/eth0").c_str(), 0700);
    for (const auto& [destination, dev] : c.routes) stand_ins.route(destination, dev);
    // The third argument replaces the real sysfs directory. The LeaseTest case below uses the
    // default path and a real device instead.
    EXPECT_EQ(error_of(dns::verify_routes(kGateway, parse(c.configuration), sys)), c.error);
    Lines expected = c.ip_calls;
    // Sorted to match ip_calls, because the lookups run concurrently.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stand_ins.ip_calls(), expected);
  }
}

// ---------------------------------------------------------------------------
// Leases, with a real TUN device

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::can_create_tun()) GTEST_SKIP() << "needs root and /dev/net/tun";
    base::Result<test::TunDevice> tun = test::TunDevice::create(test::unique_tun_name("tvdns"));
    ASSERT_TRUE(tun.ok()) << tun.error().message();
    tun_.emplace(std::move(tun).value());
    stand_ins_.emplace();
    stand_ins_->route("default", tun_->name());
    resolv_conf_ = stand_ins_->file("resolv.conf");
    test::write_text(resolv_conf_, "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
  }

  const std::string& tun() const { return tun_->name(); }
  // The sequence a successful install makes: three settings, then the two queries that verify
  // them.
  Lines install_calls() const {
    return {"dns " + tun() + " " + kGateway, "domain " + tun() + " ~.", "default-route " + tun() + " yes",
            "dns " + tun(), "domain " + tun()};
  }
  Lines with(Lines lines, const Lines& more) const {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  }
  base::Result<dns::DnsLease> install() { return dns::DnsLease::install(kGateway, resolv_conf_); }
  // Sends the change through dns::command, so it is logged like the engine's own calls and sits in
  // the same call log.
  void run_resolvectl(const std::vector<std::string>& args) {
    ASSERT_TRUE(dns::command("resolvectl", args).ok());
  }

  // Destroyed in reverse order: the stand-ins' state, then the device.
  std::optional<test::TunDevice> tun_;
  std::optional<StandIns> stand_ins_;
  std::string resolv_conf_;
};

TEST_F(LeaseTest, VerifyRoutesAgainstTheKernelsInterfaceTable) {
  EXPECT_EQ(error_of(dns::verify_routes(kGateway, parse(kIpv4Config))), "");
  // The gateway now resolves to lo, which is not a TUN in the kernel's table, so the check reports
  // the bypass.
  stand_ins_->route(kGateway, "lo");
  EXPECT_EQ(error_of(dns::verify_routes(kGateway, parse(kIpv4Config))), kBypass);
}

TEST_F(LeaseTest, InstallSetsVerifiesAndReleases) {
  {
    base::Result<dns::DnsLease> lease = install();
    ASSERT_TRUE(lease.ok()) << lease.error().message();
    EXPECT_EQ(lease->interface_name(), tun());
    EXPECT_EQ(lease->interface_index(), tun_->index());
    EXPECT_EQ(lease->dns(), kGateway);
    EXPECT_EQ(stand_ins_->resolvectl_calls(), install_calls());
    // Install looks up only the gateway's route, not the IPv4 or IPv6 probes.
    EXPECT_EQ(stand_ins_->ip_calls(), Lines{"-j route get " + kGateway});
    EXPECT_EQ(stand_ins_->link_setting(tun(), "dns"), kGateway);
    EXPECT_EQ(stand_ins_->link_setting(tun(), "domain"), "~.");
    EXPECT_EQ(stand_ins_->link_setting(tun(), "default-route"), "yes");
    EXPECT_EQ(error_of(lease->verify(resolv_conf_)), "");
  }
  // Dropped with the device unchanged: reverted.
  EXPECT_EQ(stand_ins_->resolvectl_calls(),
            with(install_calls(), {"dns " + tun(), "domain " + tun(), "revert " + tun()}));
  EXPECT_FALSE(exists(stand_ins_->link_state(tun())));
}

TEST_F(LeaseTest, FailedInstallReleasesWhatWasSet) {
  struct Case {
    std::string name;
    std::string knob;
    std::string resolv_conf;
    std::string error;
    // The number of install calls logged before the revert, counting the failing one. For example,
    // "fail-domain" gives 2: "dns X G" and "domain X ~.", then "revert X".
    std::size_t calls_before_revert;
  };
  const Case cases[] = {
      {"dns", "fail-dns", "", std::string(kResolvectlFailed), 1},
      {"domain", "fail-domain", "", std::string(kResolvectlFailed), 2},
      {"default-route", "fail-default-route", "", std::string(kResolvectlFailed), 3},
      {"default-route hangs", "hang-default-route", "", "resolvectl network settings check timed out", 3},
      {"query fails", "fail-query-domain", "", std::string(kResolvectlFailed), 5},
      {"resolv.conf bypasses", "", "nameserver 127.0.0.53\nnameserver 8.8.8.8\n", std::string(kUbuntu), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_ins_.emplace();
    stand_ins_->route("default", tun());
    if (!c.knob.empty()) stand_ins_->resolved_knob(c.knob);
    resolv_conf_ = stand_ins_->file("resolv.conf");
    // The bypass case fails only after all five calls, because resolv.conf is read after the two
    // verification queries.
    test::write_text(resolv_conf_, c.resolv_conf.empty() ? "nameserver 127.0.0.53\n" : c.resolv_conf);
    EXPECT_EQ(error_of(install()), c.error);
    Lines expected = install_calls();
    expected.resize(c.calls_before_revert);
    expected.push_back("revert " + tun());
    EXPECT_EQ(stand_ins_->resolvectl_calls(), expected);
    EXPECT_FALSE(exists(stand_ins_->link_state(tun())));
  }
}

TEST_F(LeaseTest, InstallWithoutAnInterfaceSetsNothing) {
  struct Case {
    std::string name;
    std::string dev;
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {"no route device", "", "[]", std::string(kNoInterface)},
      {"device gone", "tavrel-gone0", "", "Tavrel TUN interface disappeared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_ins_.emplace();
    if (!c.dev.empty()) stand_ins_->route("default", c.dev);
    // The output is stored as "default.json". The install's gateway lookup still gets "[]",
    // because it falls back to the default answer.
    if (!c.output.empty()) stand_ins_->route_output("default", c.output);
    EXPECT_EQ(error_of(install()), c.error);
    // Both failures happen before any resolvectl call, so there is nothing to revert.
    EXPECT_EQ(stand_ins_->resolvectl_calls(), Lines{});
  }
}

TEST_F(LeaseTest, VerifyChecksResolvConf) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nullopt: no file
    std::string error;
  };
  const Case cases[] = {
      {"stub", "nameserver 127.0.0.53\n", ""},
      {"second stub", "nameserver 127.0.0.54\n", ""},
      {"gateway", "nameserver " + kGateway + "\n", ""},
      {"all three, CRLF", "nameserver 127.0.0.53\r\nnameserver 127.0.0.54\r\nnameserver " + kGateway + "\r\n",
       ""},
      {"extra public server", "nameserver 127.0.0.53\nnameserver 8.8.8.8\n", std::string(kUbuntu)},
      {"empty", "", std::string(kUbuntu)},
      {"only a bare word and a comment", "nameserver\n# nameserver 127.0.0.53\n", std::string(kUbuntu)},
      {"another TUN address", "nameserver 172.19.0.1\n", std::string(kUbuntu)},
      {"missing", std::nullopt, "No such file or directory"},
  };
  base::Result<dns::DnsLease> lease = install();
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // &c - cases is the case's index, so each case gets its own file, for example "resolv.conf.8"
    // for the missing case, which is never written.
    const std::string path = stand_ins_->file("resolv.conf." + std::to_string(&c - cases));
    if (c.text) test::write_text(path, *c.text);
    EXPECT_EQ(error_of(lease->verify(path)), c.error);
  }
}

TEST_F(LeaseTest, VerifyChecksTheLinkSettings) {
  struct Case {
    std::string name;
    std::vector<std::string> change;  // a resolvectl call made behind the lease's back
    std::string error;
  };
  // Only the server and the domain are checked. The gateway among other servers passes, and
  // turning default-route off is not detected. The server must match in full, so a longer string
  // that starts with the gateway fails.
  const Case cases[] = {
      {"reverted", {"revert", "$TUN"}, std::string(kNotResolver)},
      {"other server", {"dns", "$TUN", "10.9.9.9"}, std::string(kNotResolver)},
      {"gateway among others", {"dns", "$TUN", "10.9.9.9", kGateway}, ""},
      {"prefix of the gateway", {"dns", "$TUN", kGateway + "0"}, std::string(kNotResolver)},
      {"other domain", {"domain", "$TUN", "~example.com"}, std::string(kNotResolver)},
      {"default route off", {"default-route", "$TUN", "no"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stand_ins_.emplace();
    stand_ins_->route("default", tun());
    resolv_conf_ = stand_ins_->file("resolv.conf");
    test::write_text(resolv_conf_, "nameserver 127.0.0.53\n");
    base::Result<dns::DnsLease> lease = install();
    ASSERT_TRUE(lease.ok()) << lease.error().message();
    std::vector<std::string> change = c.change;
    for (std::string& arg : change) {
      // "$TUN" stands for the device name, which is only known once SetUp has run.
      if (arg == "$TUN") arg = tun();
    }
    run_resolvectl(change);
    EXPECT_EQ(error_of(lease->verify(resolv_conf_)), c.error);
  }
}

TEST_F(LeaseTest, ReplacedDeviceFailsVerificationAndIsNotReverted) {
  {
    base::Result<dns::DnsLease> lease = install();
    ASSERT_TRUE(lease.ok()) << lease.error().message();
    const unsigned old_index = tun_->index();
    // recreate gives a new interface index under the same name. The lease still holds the old
    // index, which is how the replacement is detected.
    ASSERT_TRUE(tun_->recreate().ok());
    ASSERT_NE(tun_->index(), old_index);
    EXPECT_EQ(stand_ins_->link_setting(tun(), "dns"), std::nullopt);  // settings went with the old device
    EXPECT_EQ(error_of(lease->verify(resolv_conf_)), "Tavrel DNS interface was replaced");
  }
  // No queries and no revert on drop: the lease leaves the new device's settings alone.
  EXPECT_EQ(stand_ins_->resolvectl_calls(), install_calls());
}

// A new core's capture on the same link is written over the held one: the
// link never goes back to the network's resolvers in between. On a
// recreated device nothing is written and the caller installs afresh.
TEST_F(LeaseTest, WritingOverTheSameLinkNeverReverts) {
  {
    base::Result<dns::DnsLease> lease = install();
    ASSERT_TRUE(lease.ok()) << lease.error().message();
    run_resolvectl({"revert", tun()});  // another program gave the settings back
    // true means the settings were written onto the link the lease already holds, with no revert
    // before them.
    base::Result<bool> written = lease->write_over(kGateway, resolv_conf_);
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_TRUE(*written);
    EXPECT_TRUE(lease->verify(resolv_conf_).ok());
    const Lines calls = stand_ins_->resolvectl_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "revert " + tun()), 1) << "only the other program's";
    // After the other program's revert: the settings and their proof, then
    // the test's own verification.
    const auto reverted = std::find(calls.begin(), calls.end(), "revert " + tun());
    ASSERT_NE(reverted, calls.end());
    // Five install-style calls follow the other program's revert: three settings and their two
    // queries. The last two queries are the test's own verify.
    EXPECT_EQ(Lines(reverted + 1, calls.end()), with(install_calls(), {"dns " + tun(), "domain " + tun()}));

    ASSERT_TRUE(tun_->recreate().ok());
    const std::size_t before = stand_ins_->resolvectl_calls().size();
    written = lease->write_over(kGateway, resolv_conf_);
    ASSERT_TRUE(written.ok()) << written.error().message();
    // false, with no resolvectl call at all: the link was replaced, so the caller has to install
    // afresh.
    EXPECT_FALSE(*written);
    EXPECT_EQ(stand_ins_->resolvectl_calls().size(), before);
  }
}

TEST_F(LeaseTest, RemovedDeviceFailsVerificationAndIsNotReverted) {
  {
    base::Result<dns::DnsLease> lease = install();
    ASSERT_TRUE(lease.ok()) << lease.error().message();
    // Once the device is gone, its index no longer matches, and verify reports it the same way as
    // a replacement.
    tun_->remove();
    EXPECT_EQ(error_of(lease->verify(resolv_conf_)), "Tavrel DNS interface was replaced");
  }
  EXPECT_EQ(stand_ins_->resolvectl_calls(), install_calls());
}

TEST_F(LeaseTest, MovesReleaseOnce) {
  {
    base::Result<dns::DnsLease> first = install();
    ASSERT_TRUE(first.ok()) << first.error().message();
    dns::DnsLease moved(std::move(first).value());
    // Constructing from the lease moves the capture; the moved-from object in first revert nothing
    // when it is destroyed at scope end.
    EXPECT_EQ(stand_ins_->resolvectl_calls(), install_calls());  // the moved-from lease released nothing

    base::Result<dns::DnsLease> second = install();
    ASSERT_TRUE(second.ok()) << second.error().message();
    // The assignment reverts the held capture. The log shows only that revert, with no queries
    // before it.
    moved = std::move(second).value();  // releases the first capture
    EXPECT_EQ(stand_ins_->resolvectl_calls(),
              with(with(install_calls(), install_calls()), {"revert " + tun()}));
    EXPECT_EQ(moved.interface_name(), tun());
  }
  EXPECT_EQ(stand_ins_->resolvectl_calls(),
            with(with(install_calls(), install_calls()), {"revert " + tun(), "revert " + tun()}));
}

// The wrapper that end-to-end tests run the daemon in.
TEST(InPrivateMounts, ShowsTheGivenResolvConfOnlyToTheProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test::TempDir dir;
  test::write_text(dir.file("resolv.conf"), "nameserver 127.0.0.53\n");
  // Taken before the run, to prove afterwards that the host's file was left unchanged.
  const std::string host = test::read_text(std::string(dns::kResolvConf));
  auto resolv_conf_mounts = [] {
    Lines mounts;
    for (const std::string& line : read_lines("/proc/self/mountinfo")) {
      // Mountinfo fields are separated by spaces, so the surrounding spaces match only a mount
      // point of exactly /etc/resolv.conf.
      if (line.find(" /etc/resolv.conf ") != std::string::npos) mounts.push_back(line);
    }
    return mounts;
  };
  const Lines mounts_before = resolv_conf_mounts();
  // The wrapper's arguments are the file to show, then the program and its arguments.
  base::Result<base::Output> run = base::run_capture(
      test::built_program("in_private_mounts"), {dir.file("resolv.conf"), "/bin/cat", "/etc/resolv.conf"});
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_TRUE(base::exited_successfully(run->status)) << run->err;
  EXPECT_EQ(run->out, "nameserver 127.0.0.53\n");
  EXPECT_EQ(test::read_text(std::string(dns::kResolvConf)), host);
  // An unchanged mount table, together with the unchanged host file, shows that the bind mount
  // existed only in the wrapper's private namespace.
  EXPECT_EQ(resolv_conf_mounts(), mounts_before);
}

}  // namespace
