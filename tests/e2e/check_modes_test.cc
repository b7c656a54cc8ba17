// The offline check modes run through the built executable with the
// stand-in core: success lines, every refusal with its exact text, the
// scratch files (names, modes, removal) and the redacted rejection detail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "base/json.h"
#include "base/process.h"
#include "support/helper_process.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"
#include "trust/bootstrap.h"
#include "trust/envelope.h"

namespace {

// The largest response or cached policy file accepted, in bytes: the size-limit tests pass at
// exactly this size and fail at one byte more.
constexpr std::size_t kLimit = 2097152;
constexpr const char* kBootstrapPassed = "authority-signed policy is valid for node hk-01\n";
constexpr const char* kUpgradePassed = "cached policy migration and candidate core checks passed\n";

// Every refusal in check mode prints this one line to stderr, with the message after the fixed
// prefix.
std::string failure(const std::string& message) { return "proxy helper failed: " + message + "\n"; }

// Expected texts for malformed JSON come from the same parser, so the tests follow its wording
// instead of copying it.
std::string json_error(std::string_view text) {
  auto parsed = base::json::parse(text);
  return parsed.ok() ? "(parsed)" : parsed.error().message();
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overload, a directory that cannot be opened yields no entries instead of
  // throwing, so it reads as empty.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// `text` padded with trailing blanks (still one JSON document) to `size` bytes.
std::string padded(std::string text, std::size_t size) {
  // JSON allows trailing white space, so the padded text parses to the same document and only its
  // size differs.
  text.resize(size, ' ');
  return text;
}

// The kit's policy made fit for the desktop: one TUN inbound that installs
// its routes, and a direct DNS server reachable by address.
base::json::Value desktop_policy() {
  // The kit's inbounds are replaced as a whole by the single TUN inbound, while the direct DNS
  // server is appended to the kit's existing server list.
  base::json::Object policy = test::default_policy().as_object();
  base::json::Object tun;
  tun["type"] = "tun";
  tun["tag"] = "tun-in";
  tun["auto_route"] = true;
  tun["address"] = base::json::Array{"172.19.0.1/30"};
  policy["inbounds"] = base::json::Array{std::move(tun)};
  base::json::Object direct_dns;
  direct_dns["type"] = "udp";
  direct_dns["tag"] = "direct-dns";
  direct_dns["server"] = "223.5.5.5";
  policy["dns"].as_object()["servers"].as_array().push_back(std::move(direct_dns));
  return policy;
}

test::BootstrapRecipe desktop_recipe() {
  test::BootstrapRecipe recipe;
  recipe.policy = desktop_policy();
  return recipe;
}

class CheckModesTest : public ::testing::Test {
 protected:
  // Each test gets a public key file from its own kit and an empty state directory with mode 0700;
  // the ASSERT in SetUp stops the test if mkdir fails.
  void SetUp() override {
    key_ = dir_.file("signing.pem");
    kit_.write_public_key_pem(key_);
    state_ = dir_.file("state");
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
  }

  // Runs the helper with the scratch area as its temporary directory. Every
  // run, whatever its outcome, must leave the scratch area as it found it.
  test::RunResult run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    // TMPDIR points at a directory of the test's own, so the helper's scratch files can be
    // watched; env is taken by value, so the caller's vector is left as it was.
    env.push_back("TMPDIR=" + tmp_.path());
    test::RunResult result = test::run_helper(args, env);
    // Any name left in the scratch directory fails the test, whether the run succeeded or failed.
    EXPECT_EQ(entries(tmp_.path()), std::vector<std::string>()) << "scratch left behind";
    return result;
  }
  test::RunResult check_bootstrap(const std::string& response, std::vector<std::string> env = {},
                                  std::string core = {}) {
    // An empty core argument selects the fixture's default core program.
    return run({"--check-bootstrap", key_, core.empty() ? core_ : core, response}, std::move(env));
  }
  test::RunResult check_upgrade(std::vector<std::string> env = {}, std::string core = {}) {
    return run({"--check-upgrade", key_, core.empty() ? core_ : core, state_}, std::move(env));
  }

  // A bootstrap whose grant expired long ago.
  static test::BootstrapRecipe expired_recipe() {
    test::BootstrapRecipe recipe = desktop_recipe();
    // Only the grant's expiry changes; the signature and the policy stay valid, so a refusal can
    // come only from the expiry.
    recipe.grant.exp = 1000;
    return recipe;
  }

  std::string envelope_text(const test::BootstrapRecipe& recipe = desktop_recipe()) const {
    return kit_.bootstrap_envelope_text(recipe);
  }
  std::string response_text(const test::BootstrapRecipe& recipe = desktop_recipe()) const {
    // A bootstrap response wraps the envelope under the "bootstrap" key, while cached state files
    // hold the bare envelope from envelope_text.
    return R"({"bootstrap":)" + kit_.bootstrap_envelope_text(recipe) + "}";
  }
  std::string write_response(const std::string& text) {
    const std::string path = dir_.file("response.json");
    test::write_text(path, text);
    return path;
  }
  // An executable /bin/sh script in the test directory.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_.file(name);
    test::write_text(path, "#!/bin/sh\n" + body + "\n", 0700);
    return path;
  }

  // A refusal must exit with status 1, print exactly one failure line to stderr and nothing to
  // stdout.
  static void expect_failure(const test::RunResult& result, const std::string& message) {
    EXPECT_TRUE(test::exited_with(result.status, 1)) << result.status;
    EXPECT_EQ(result.err, failure(message));
    EXPECT_EQ(result.out, "");
  }
  static void expect_success(const test::RunResult& result, const std::string& line) {
    EXPECT_TRUE(test::exited_with(result.status, 0)) << result.status << " " << result.err;
    EXPECT_EQ(result.out, line);
    EXPECT_EQ(result.err, "");
  }

  test::TempDir dir_;
  test::TempDir tmp_;
  test::SigningKit kit_;
  std::string key_;
  std::string state_;
  // The default core is a program built with the tests; it honours the STAND_IN_* variables these
  // tests set, and the file named by STAND_IN_CHECK_COPY holds the configuration it was asked to
  // check.
  const std::string core_ = test::built_program("stand_in_sing_box");
};

// ---- bootstrap check ----

TEST_F(CheckModesTest, BootstrapCheckPassesAndChecksTheRenderedConfiguration) {
  const std::string copy = dir_.file("checked.json");
  const auto result =
      check_bootstrap(write_response(response_text()), {"STAND_IN_CHECK_COPY=" + copy});
  expect_success(result, kBootstrapPassed);

  auto config = base::json::parse(test::read_text(copy));
  ASSERT_TRUE(config.ok());
  // The bootstrap check renders the policy with a fixed local controller address, the build's
  // bootstrap-check secret and a cache file inside TMPDIR.
  const auto& api = config->at("experimental").at("clash_api");
  EXPECT_EQ(api.at("external_controller"), "127.0.0.1:17446");
  EXPECT_EQ(api.at("secret"), base::build::kBootstrapCheckSecret.data());
  EXPECT_EQ(config->at("experimental").at("cache_file").at("path"),
            (tmp_.path() + "/brumaldoxen-check-cache.db").c_str());
}

// The management rules route the host of the build's runtime download base
// directly: the test channel's build downloads from 127.0.0.1, and only
// that host replaces the installed build's download host.
TEST_F(CheckModesTest, ManagementRoutingFollowsTheBuildsDownloadHost) {
  struct Case {
    const char* program;
    std::string download_host;
  };
  // The installed program expects the host taken from the build's download base URL, and
  // test_channel_helper expects 127.0.0.1.
  const Case cases[] = {
      {"brumaldoxen-proxy-helper",
       std::string(base::build::host_of_https_url(base::build::runtime_download_base_url()))},
      {"test_channel_helper", "127.0.0.1"},
  };
  const std::string response = write_response(response_text());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string copy = dir_.file("checked.json");
    ::unlink(copy.c_str());
    // The program is spawned directly because it differs per case, so run()'s check for leftover
    // scratch files does not apply to these runs.
    base::SpawnOptions options;
    options.program = test::built_program(c.program);
    options.args = {"--check-bootstrap", key_, core_, response};
    options.env_set = {"TMPDIR=" + tmp_.path(), "STAND_IN_CHECK_COPY=" + copy};
    base::Result<base::Output> run = base::run_capture(std::move(options));
    ASSERT_TRUE(run.ok()) << run.error().message();
    ASSERT_TRUE(test::exited_with(run->status, 0)) << run->err;

    auto config = base::json::parse(test::read_text(copy));
    ASSERT_TRUE(config.ok());
    // The expected order is the two fixed management hosts followed by the download host; equal
    // compares the whole array, so extra or reordered entries fail.
    const base::json::Value hosts =
        base::json::Array{"api.brumaldoxen.net", "cert.brumaldoxen.net", c.download_host.c_str()};
    const base::json::Value* route_domains = nullptr;
    for (const base::json::Value& rule : config->at("route").at("rules").as_array()) {
      const base::json::Value* outbound = rule.as_object().if_contains("outbound");
      // The domain list is taken from the last rule whose outbound is the management outbound; if
      // no rule has that outbound, the ASSERT below fails.
      if (outbound != nullptr && *outbound == "tavrel-management-direct") route_domains = &rule.at("domain");
    }
    ASSERT_NE(route_domains, nullptr);
    EXPECT_TRUE(base::json::equal(*route_domains, hosts)) << base::json::write(*route_domains);
    const base::json::Value& dns_domains = config->at("dns").at("rules").as_array().at(0).at("domain");
    // The first DNS rule must route exactly the same hosts as the routing rule.
    EXPECT_TRUE(base::json::equal(dns_domains, hosts)) << base::json::write(dns_domains);
  }
}

TEST_F(CheckModesTest, BootstrapCheckWritesAPrivateScratchFileNamedAfterProcessAndTime) {
  const std::string record = dir_.file("record");
  const std::string core = script(
      "core", "[ \"$1 $2\" = 'check -c' ] || exit 9; stat -c '%a %n' \"$3\" > '" + record + "'");
  // The times taken before and after the run bound the second-resolution stamp in the scratch
  // file's name.
  const std::uint64_t before = static_cast<std::uint64_t>(::time(nullptr));
  expect_success(check_bootstrap(write_response(response_text()), {}, core), kBootstrapPassed);
  const std::uint64_t after = static_cast<std::uint64_t>(::time(nullptr));

  std::smatch match;
  const std::string recorded = test::read_text(record);
  // The name must be mode 600 in TMPDIR, carry a process id with no leading zero, and carry the
  // time stamp captured by the group.
  ASSERT_TRUE(
      std::regex_match(recorded, match,
                       std::regex("600 " + tmp_.path() +
                                  "/brumaldoxen-bootstrap-check-[1-9][0-9]*-([0-9]+)\\.json\n")))
      << recorded;
  const std::uint64_t stamp = std::stoull(match[1]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

TEST_F(CheckModesTest, BootstrapResponseSizeLimit) {
  const std::string text = response_text();
  // Padding to exactly the limit passes, and one byte more is refused even though the JSON is
  // still valid.
  expect_success(check_bootstrap(write_response(padded(text, kLimit))), kBootstrapPassed);
  expect_failure(check_bootstrap(write_response(padded(text, kLimit + 1))),
                 "bootstrap response file is invalid");
}

TEST_F(CheckModesTest, BootstrapCheckRefusals) {
  const std::string valid = write_response(response_text());
  const std::string link = dir_.file("link.json");
  // A symbolic link to a valid response is refused, so the response file is not followed through
  // links.
  ASSERT_EQ(::symlink(valid.c_str(), link.c_str()), 0);
  const std::string missing = dir_.file("missing.json");
  test::SigningKit other;
  const std::string expired_response = dir_.file("expired.json");
  test::write_text(expired_response, response_text(expired_recipe()));
  const std::string other_signed = dir_.file("other.json");
  test::write_text(other_signed,
                   R"({"bootstrap":)" + other.bootstrap_envelope_text(desktop_recipe()) + "}");
  const std::string bad_policy = dir_.file("bad-policy.json");
  {
    base::json::Object policy = desktop_policy().as_object();
    // The experimental section is a string instead of an object, so signature checks pass and
    // rendering fails.
    policy["experimental"] = "on";
    test::BootstrapRecipe recipe;
    recipe.policy = policy;
    test::write_text(bad_policy, response_text(recipe));
  }
  auto json_file = [&](const std::string& name, const std::string& text) {
    test::write_text(dir_.file(name), text);
    return dir_.file(name);
  };
  // The expected message comes from the library's own verifier run on an envelope from another
  // kit, so the case follows its wording.
  auto other_verdict =
      kit_.verifier().verify_with_expiry(other.bootstrap_envelope(desktop_recipe()), true);
  ASSERT_FALSE(other_verdict.ok());
  // absent.pem is never written, so loading it fails, and that error's message is the expected
  // text for the missing-key case.
  auto missing_key = trust::EnvelopeVerifier::from_pem(dir_.file("absent.pem"));
  ASSERT_FALSE(missing_key.ok());

  struct Case {
    const char* name;
    std::string core;
    std::string response;
    std::string key;
    std::string message;
  };
  // A missing response file is reported with the system's error text, while a link or a directory
  // gets the helper's own "invalid" message; a missing core and a core that is a directory give
  // the same message.
  const Case cases[] = {
      {"core missing", dir_.file("no-core"), valid, key_, "sing-box check binary is unavailable"},
      {"core a directory", dir_.path(), valid, key_, "sing-box check binary is unavailable"},
      {"response missing", core_, missing, key_, "No such file or directory"},
      {"response a link", core_, link, key_, "bootstrap response file is invalid"},
      {"response a directory", core_, dir_.path(), key_, "bootstrap response file is invalid"},
      {"response not json", core_, json_file("bad.json", "{\"bootstrap\":"), key_,
       json_error("{\"bootstrap\":")},
      {"no envelope", core_, json_file("empty.json", R"({"envelope":{}})"), key_,
       "bootstrap response is missing its envelope"},
      {"not an object", core_, json_file("array.json", "[]"), key_,
       "bootstrap response is missing its envelope"},
      {"key missing", core_, valid, dir_.file("absent.pem"), missing_key.error().message()},
      {"other signer", core_, other_signed, key_, other_verdict.error().message()},
      {"grant expired", core_, expired_response, key_, "proxy grant does not match bootstrap"},
      {"render fails", core_, bad_policy, key_, "proxy experimental settings must be an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case passes its own key, core and response, so one bad argument at a time is tested.
    expect_failure(run({"--check-bootstrap", c.key, c.core, c.response}), c.message);
  }
}

TEST_F(CheckModesTest, BootstrapRejectionDetailIsRedactedCutAndTrimmed) {
  // The grant and the credential password appear in the core's stderr; the helper must replace
  // them before showing the detail.
  const std::string grant = test::make_grant({});
  const std::string response = write_response(response_text());
  // The long case: three leading blanks plus 490 x plus the redacted grant give "<redact" as
  // characters 494 to 500, so the cut keeps 490 x and "<redact" after the blanks. Trimming the
  // three blanks then leaves 497 characters, which shows that the blanks counted toward the cut.
  const std::string filler(490, 'x');
  struct Case {
    const char* name;
    std::string core_stderr;
    std::string detail;
  };
  // In the non-UTF-8 cases, E2 82 is one truncated sequence and gets one U+FFFD. ED A0 80 gets
  // three, because A0 cannot follow ED, so each byte is its own maximal invalid subsequence.
  const Case cases[] = {
      {"echoes the grant", "\n  invalid password " + grant + " for " + grant + "\n",
       "invalid password <redacted-grant> for <redacted-grant>"},
      {"echoes the credential", "bad password credential-password",
       "bad password <redacted-credential>"},
      // The cut to 500 characters comes after the redaction, the trim after the cut.
      {"long", "\t\n " + filler + grant + " more text", filler + "<redact"},
      {"cut inside blanks", std::string(20, ' ') + std::string(480, 'y') + "   \n" + "tail",
       std::string(480, 'y')},
      {"characters not bytes", std::string(499, 'z') + "\xc3\xa9" + "after",
       std::string(499, 'z') + "\xc3\xa9"},
      {"invalid utf-8", "bad \xff byte\n", "bad \xef\xbf\xbd byte"},
      // One replacement per maximal invalid subsequence.
      {"truncated sequence", "a\xe2\x82" "z", "a\xef\xbf\xbd" "z"},
      {"surrogate", "a\xed\xa0\x80" "z", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "z"},
      {"silent", "", ""},
  };
  // STAND_IN_CHECK_STATUS=1 makes the core fail with the given stderr, and the helper appends the
  // processed detail after the fixed prefix.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(check_bootstrap(response, {"STAND_IN_CHECK_STATUS=1",
                                              "STAND_IN_CHECK_STDERR=" + c.core_stderr}),
                   "sing-box rejected the authority-signed policy: " + c.detail);
  }
}

TEST_F(CheckModesTest, BootstrapCheckKilledCoreIsARejection) {
  // A core killed by signal 9 still counts as a rejection, and its stderr becomes the detail.
  expect_failure(check_bootstrap(write_response(response_text()),
                                 {"STAND_IN_CHECK_SIGNAL=9", "STAND_IN_CHECK_STDERR=dying\n"}),
                 "sing-box rejected the authority-signed policy: dying");
}

// ---- upgrade check ----

TEST_F(CheckModesTest, UpgradeCheckWithoutCachedPoliciesPasses) {
  const std::string copy = dir_.file("checked.json");
  expect_success(check_upgrade({"STAND_IN_CHECK_COPY=" + copy}), kUpgradePassed);
  // With no cached policy files the helper passes without asking the core to check anything, so no
  // copy is written.
  EXPECT_FALSE(std::filesystem::exists(copy)) << "the core was asked to check something";
}

TEST_F(CheckModesTest, UpgradeCheckChecksEachCachedPolicyInOrderInAPrivateScratchDirectory) {
  struct Case {
    const char* name;
    bool signed_present;
    bool pending_present;
    std::string checked;
  };
  const Case cases[] = {
      {"both", true, true, "700 600 signed-bootstrap.json\n700 600 pending-bootstrap.json\n"},
      {"pending only", false, true, "700 600 pending-bootstrap.json\n"},
      {"signed only", true, false, "700 600 signed-bootstrap.json\n"},
  };
  const std::string record = dir_.file("record");
  // The script answers the version query with 1.14.4, which the upgrade check accepts. Its exit
  // codes 9 to 6 mark which test failed: the arguments, the directory prefix, the parent being
  // TMPDIR, and the length. That length is TMPDIR plus one slash, 21 characters of
  // "tavrel-upgrade-check-" and 64 further characters.
  const std::string core =
      script("core",
             "if [ \"$1\" = version ]; then echo 'sing-box version 1.14.4'; exit 0; fi\n"
             "[ \"$1 $2\" = 'check -c' ] || exit 9\n"
             "dir=$(dirname \"$3\")\n"
             "case \"$(basename \"$dir\")\" in tavrel-upgrade-check-*) ;; *) exit 8;; esac\n"
             "[ \"$(dirname \"$dir\")\" = \"$TMPDIR\" ] || exit 7\n"
             "[ \"${#dir}\" -eq $(( ${#TMPDIR} + 1 + 21 + 64 )) ] || exit 6\n"
             "echo \"$(stat -c %a \"$dir\") $(stat -c %a \"$3\") $(basename \"$3\")\" >> '" +
                 record + "'");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state directory is rebuilt and the record removed for each case, so files from an
    // earlier case cannot show up in the next one.
    test::remove_tree(state_);
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    ::unlink(record.c_str());
    if (c.signed_present) {
      test::write_text(state_ + "/signed-bootstrap.json", envelope_text());
    }
    if (c.pending_present) {
      test::write_text(state_ + "/pending-bootstrap.json", envelope_text());
    }
    expect_success(check_upgrade({}, core), kUpgradePassed);
    EXPECT_EQ(test::read_text(record), c.checked);
  }
}

TEST_F(CheckModesTest, UpgradeCheckRendersWithItsOwnControllerAndScratchCache) {
  const std::string copy = dir_.file("checked.json");
  test::write_text(state_ + "/signed-bootstrap.json", envelope_text());
  expect_success(check_upgrade({"STAND_IN_CHECK_COPY=" + copy}), kUpgradePassed);
  auto config = base::json::parse(test::read_text(copy));
  ASSERT_TRUE(config.ok());
  const auto& api = config->at("experimental").at("clash_api");
  EXPECT_EQ(api.at("external_controller"), "127.0.0.1:17446");
  // The upgrade check uses the same controller address as the bootstrap check but its own secret,
  // and its cache file sits inside the 64-hex-digit scratch directory.
  EXPECT_EQ(api.at("secret"), base::build::kUpgradeCheckSecret.data());
  const std::string cache =
      config->at("experimental").at("cache_file").at("path").as_string().c_str();
  EXPECT_TRUE(std::regex_match(
      cache, std::regex(tmp_.path() + "/tavrel-upgrade-check-[0-9a-f]{64}/cache\\.db")))
      << cache;
}

TEST_F(CheckModesTest, ExpiredCachedGrantPassesTheUpgradeCheckButNotTheBootstrapCheck) {
  // The same expired grant is accepted when read from the state directory and refused when it
  // arrives as a bootstrap response.
  const test::BootstrapRecipe expired = expired_recipe();
  test::write_text(state_ + "/signed-bootstrap.json", kit_.bootstrap_envelope_text(expired));
  expect_success(check_upgrade(), kUpgradePassed);
  expect_failure(check_bootstrap(write_response(response_text(expired))),
                 "proxy grant does not match bootstrap");
}

TEST_F(CheckModesTest, UpgradeCheckCachedFileShapes) {
  const std::string envelope = envelope_text();
  const std::string elsewhere = dir_.file("elsewhere.json");
  test::write_text(elsewhere, envelope);
  const std::string signed_path = state_ + "/signed-bootstrap.json";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string message;  // empty: passes
  };
  // A link to a regular file and a directory are refused, while a dangling link counts as an
  // absent file and passes; cached files share the response size limit.
  const Case cases[] = {
      {"link to a regular file",
       [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), signed_path.c_str()), 0); },
       "invalid cached policy file"},
      {"dangling link is skipped",
       [&] { ASSERT_EQ(::symlink(dir_.file("gone").c_str(), signed_path.c_str()), 0); }, ""},
      {"a directory", [&] { ASSERT_EQ(::mkdir(signed_path.c_str(), 0700), 0); },
       "invalid cached policy file"},
      {"exactly the limit", [&] { test::write_text(signed_path, padded(envelope, kLimit)); }, ""},
      {"one byte over", [&] { test::write_text(signed_path, padded(envelope, kLimit + 1)); },
       "invalid cached policy file"},
      {"not json", [&] { test::write_text(signed_path, "{"); }, json_error("{")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The signed path is cleared before each case, since earlier cases leave a link, a directory
    // or a file there.
    test::remove_tree(signed_path);
    c.prepare();
    const auto result = check_upgrade();
    if (c.message.empty()) {
      expect_success(result, kUpgradePassed);
    } else {
      expect_failure(result, c.message);
    }
  }
}

TEST_F(CheckModesTest, UpgradeCheckRefusals) {
  test::write_text(state_ + "/signed-bootstrap.json", envelope_text());
  test::SigningKit other;
  const std::string other_key = dir_.file("other.pem");
  other.write_public_key_pem(other_key);
  // The helper is given other_key while the cached envelope is signed by kit_, so it meets the
  // same mismatch as this verifier call and must print the same message.
  const std::string verdict =
      other.verifier()
          .verify_with_expiry(kit_.bootstrap_envelope(desktop_recipe()), false)
          .error()
          .message();
  auto missing_key = trust::EnvelopeVerifier::from_pem(dir_.file("absent.pem"));
  ASSERT_FALSE(missing_key.ok());

  struct Case {
    const char* name;
    std::string key;
    std::vector<std::string> env;
    std::string message;
  };
  // A core that fails or is killed gives one fixed message without detail; a core reporting
  // another version line is refused with the installer's message.
  const Case cases[] = {
      {"core rejects", key_, {"STAND_IN_CHECK_STATUS=1"}, "sing-box rejected the signed policy"},
      {"core killed", key_, {"STAND_IN_CHECK_SIGNAL=9"}, "sing-box rejected the signed policy"},
      {"core version",
       key_,
       {"STAND_IN_VERSION_LINE=sing-box version 1.14.3"},
       "核心版本或运行接口不匹配；请完整安装客户端及 sing-box 1.14.4"},
      {"key missing", dir_.file("absent.pem"), {}, missing_key.error().message()},
      {"other signer", other_key, {}, verdict},
  };
  // Every case runs against the same cached file, so the check below shows that no failing run
  // changed it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(run({"--check-upgrade", c.key, core_, state_}, c.env), c.message);
  }
  // The state directory is only read.
  EXPECT_EQ(test::read_text(state_ + "/signed-bootstrap.json"), envelope_text());
}

TEST_F(CheckModesTest, UpgradeCheckStopsOnTheFirstFailingCachedPolicy) {
  // The signed file holds an array instead of an envelope, and the expected message is whatever
  // the verifier reports for that array.
  test::write_text(state_ + "/signed-bootstrap.json", "[]");
  const std::string copy = dir_.file("checked.json");
  test::write_text(state_ + "/pending-bootstrap.json", envelope_text());
  auto verdict = kit_.verifier().verify_with_expiry(base::json::Value(base::json::Array()), false);
  ASSERT_FALSE(verdict.ok());
  expect_failure(check_upgrade({"STAND_IN_CHECK_COPY=" + copy}), verdict.error().message());
  // The pending policy is valid, yet the core must never see it once the signed one has failed.
  EXPECT_FALSE(std::filesystem::exists(copy)) << "the pending policy was checked after a failure";
}

TEST_F(CheckModesTest, NewerInstalledRuntimeFailsBeforeTheCoreIsRun) {
  // The helper reads the installed runtime version from runtime-update/installed.json in the state
  // directory.
  ASSERT_EQ(::mkdir((state_ + "/runtime-update").c_str(), 0700), 0);
  test::write_text(state_ + "/runtime-update/installed.json", R"({"version":2026111602})");
  test::write_text(state_ + "/signed-bootstrap.json", envelope_text());
  // A core that does not exist shows that nothing was started.
  expect_failure(check_upgrade({}, dir_.file("no-core")),
                 "已安装的运行组件比此安装包更新，请使用最新完整安装包");

  // The two versions lie on either side of this build's runtime version, as these expectations
  // require: 2026111602 counts as newer and 2026111601 does not, so the run then passes with the
  // default core.
  test::write_text(state_ + "/runtime-update/installed.json", R"({"version":2026111601})");
  expect_success(check_upgrade(), kUpgradePassed);
}

}  // namespace
