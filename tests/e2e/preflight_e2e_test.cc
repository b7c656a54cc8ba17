// `--check-deployment` through the candidate helper executables (built with
// the test release key) against the stand-in core, with the real curl over
// real TLS to the loopback test server inside a mount namespace that
// trusts only its authority: success with and without a proxy session, the
// runtime floor, the probe's outcomes, and the scratch directory gone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "deployment/preflight.h"
#include "support/counting_listener.h"
#include "support/helper_process.h"
#include "support/https_server.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"
#include "trust/bootstrap.h"

namespace {

// Expected stdout when the deployment carries no proxy session: only the upgrade check's report is
// printed, as the first test asserts.
constexpr const char* kUpgradePassed = "cached policy migration and candidate core checks passed\n";

// Builds the exact stderr a refusal must produce, e.g. failure("x") gives "proxy helper failed:
// x\n", so comparisons include the prefix and trailing newline.
std::string failure(const std::string& message) { return "proxy helper failed: " + message + "\n"; }

// The error_code overload makes a missing or unreadable directory yield an empty list instead of
// throwing, so a vanished scratch directory also passes the "nothing remains" check.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class CheckDeployment : public test::ProbeServerTest {
 protected:
  void SetUp() override {
    ProbeServerTest::SetUp();
    // If the base fixture skipped the test or failed fatally, stop here so no files are created
    // and no further assertions run.
    if (IsSkipped() || HasFatalFailure()) return;
    key_ = dir_.file("signing.pem");
    kit_.write_public_key_pem(key_);
    state_ = dir_.file("state");
    tmp_ = dir_.file("tmp");
    // A fatal failure in SetUp makes gtest skip the test body, so every test can rely on both
    // directories existing.
    ASSERT_EQ(::mkdir(state_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
  }

  // A deployment with the default proxy session probing `path`.
  test::DeploymentRecipe with_session(const std::string& path) {
    test::DeploymentRecipe recipe;
    // Assigning an empty BootstrapRecipe makes the session present with default values; tests
    // contrast this with check({}), where no session is set at all.
    recipe.session = test::BootstrapRecipe{};
    recipe.probe_url = server_.url(path);
    return recipe;
  }

  // Runs `helper --check-deployment` on the signed `recipe` in the trusting
  // namespace, its temporary directory private to the test; afterwards no
  // process and no scratch directory may remain.
  test::RunResult check(const test::DeploymentRecipe& recipe, std::vector<std::string> env = {},
                        const std::string& helper = "candidate_helper") {
    // Every call rewrites the same deployment.json, so loops over cases reuse one path without
    // leftovers from earlier cases mattering.
    const std::string file = dir_.file("deployment.json");
    test::write_text(file, kit_.deployment_envelope_text(recipe));
    base::SpawnOptions options;
    options.program = test::built_program(helper);
    // The positional order the helper gets: public key, core executable, deployment file, state
    // directory.
    options.args = {"--check-deployment", key_, test::built_program("stand_in_sing_box"), file, state_};
    options.env_set = std::move(env);
    // TMPDIR is appended after the caller's entries, pointing the helper's scratch space at tmp_
    // so the emptiness check below can see anything left behind.
    options.env_set.push_back("TMPDIR=" + tmp_);
    test::RunResult result;
    // ASSERT_TRUE inside the lambda returns only from the lambda; on a failed spawn the test is
    // already failed and result stays default-initialized.
    test::run_trusting(server_.certificate_store(), [&] {
      auto ran = base::run_capture(std::move(options));
      ASSERT_TRUE(ran.ok()) << ran.error().message();
      result = {ran->status, ran->out, ran->err};
    });
    // These checks follow every call, including each loop iteration, so a leaked child or scratch
    // entry is reported under that case's SCOPED_TRACE.
    EXPECT_EQ(test::child_processes(), std::vector<pid_t>{});
    EXPECT_EQ(entries(tmp_), std::vector<std::string>{}) << "scratch directory remains";
    return result;
  }

  test::TempDir dir_;
  test::SigningKit kit_;
  std::string key_, state_, tmp_;
};

TEST_F(CheckDeployment, WithoutSessionTheUpgradeCheckDecides) {
  test::RunResult run = check({});
  EXPECT_TRUE(test::exited_with(run.status, 0)) << run.err;
  EXPECT_EQ(run.out, kUpgradePassed);
  EXPECT_EQ(run.err, "");
}

TEST_F(CheckDeployment, WithSessionTheCandidateCoreCarriesTheProbe) {
  const std::string copy = dir_.file("checked.json");
  const std::string relayed = dir_.file("relayed.log");
  const std::string probe = dir_.file("probe.json");
  test::RunResult run = check(with_session("/204"), {"STAND_IN_CHECK_COPY=" + copy,
                                                     "STAND_IN_RUN_COPY=" + probe,
                                                     "STAND_IN_MIXED_LOG=" + relayed});
  EXPECT_TRUE(test::exited_with(run.status, 0)) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(server_.requests("/204"), 1u);
  // Exactly one relayed destination, the test server's loopback address and port, shows the probe
  // travelled through the candidate core rather than directly.
  EXPECT_EQ(test::read_text(relayed), "127.0.0.1:" + std::to_string(server_.port()) + "\n");
  // The core checked the session rendered with the preflight's controller.
  auto checked = base::json::parse(test::read_text(copy));
  ASSERT_TRUE(checked.ok());
  const auto& api = checked->as_object().at("experimental").as_object().at("clash_api").as_object();
  EXPECT_EQ(std::string(api.at("external_controller").as_string()), "127.0.0.1:17446");
  EXPECT_EQ(std::string(api.at("secret").as_string()), "deploy-preflight-019");
  // The probe core ran the probe configuration of exactly that text.
  auto probed = base::json::parse(test::read_text(probe));
  ASSERT_TRUE(probed.ok());
  // The listen port is taken from the probe file itself, then the expected probe text is
  // regenerated from the checked session so the comparison is byte-for-byte.
  const auto port = probed->as_object().at("inbounds").as_array().at(0).as_object().at("listen_port");
  auto expected = deployment::client_update::probe_configuration(
      *checked, static_cast<std::uint16_t>(port.to_number<std::uint64_t>()),
      trust::default_managed_outbound_tag());
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(test::read_text(probe), base::json::write(*expected));
}

TEST_F(CheckDeployment, ProbeStatusDecides) {
  struct Case {
    const char* path;
    int status;
    std::string err;
  };
  // Status codes 204, 301 and 302 count as success; 403 exits 1 with the handshake-or-probe
  // reason, and each path is requested exactly once.
  const Case cases[] = {
      {"/204", 0, ""},
      {"/301", 0, ""},
      {"/302", 0, ""},
      {"/403", 1, failure("candidate managed-node handshake or HTTPS probe failed: exit status: 0; ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    test::RunResult run = check(with_session(c.path));
    EXPECT_TRUE(test::exited_with(run.status, c.status)) << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(server_.requests(c.path), 1u);
  }
}

TEST_F(CheckDeployment, RefusalsEndWithTheirReason) {
  struct Case {
    const char* name;
    test::DeploymentRecipe recipe;
    std::vector<std::string> env;
    std::string helper;
    std::string err;
    bool core_checked;  // the candidate core was asked to check the session
  };
  // Replacing the HTTPS probe URL with plain HTTP makes the helper refuse the deployment itself,
  // before any core check.
  test::DeploymentRecipe plain_url = with_session("/204");
  plain_url.probe_url = "http://127.0.0.1/204";
  const Case cases[] = {
      // test_channel_helper carries the build's own, older, runtime version.
      {"runtime above the candidate's", with_session("/204"), {}, "test_channel_helper",
       failure("candidate runtime below required floor"), false},
      {"core exits at once", with_session("/204"), {"STAND_IN_RUN_EXIT_AFTER_MS=0"}, "candidate_helper",
       failure("candidate probe core exited"), true},
      {"core rejects the session", with_session("/204"), {"STAND_IN_CHECK_STATUS=1"}, "candidate_helper",
       failure("sing-box rejected the signed policy"), true},
      {"deployment refused", plain_url, {}, "candidate_helper", failure("invalid signed deployment"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The copy is removed first so the lstat check at the end reflects only this case's run,
    // matching core_checked.
    const std::string copy = dir_.file("checked.json");
    test::remove_tree(copy);
    std::vector<std::string> env = c.env;
    env.push_back("STAND_IN_CHECK_COPY=" + copy);
    test::RunResult run = check(c.recipe, env, c.helper);
    EXPECT_TRUE(test::exited_with(run.status, 1)) << run.err;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    // No refusal may reach the server; each case ends before the probe request is made.
    EXPECT_EQ(server_.requests("/204"), 0u);
    EXPECT_EQ(base::lstat_path(copy).ok(), c.core_checked);
  }
}

TEST_F(CheckDeployment, ProbeIgnoresProxiesOfTheEnvironment) {
  test::CountingListener proxy;
  // Lower- and upper-case proxy variables all point at a counting listener; zero accepted
  // connections with one request at the server shows the probe ignored them.
  test::RunResult run = check(with_session("/204"), {"http_proxy=" + proxy.url(), "https_proxy=" + proxy.url(),
                                                     "HTTPS_PROXY=" + proxy.url(), "ALL_PROXY=" + proxy.url(),
                                                     "all_proxy=" + proxy.url()});
  EXPECT_TRUE(test::exited_with(run.status, 0)) << run.err;
  EXPECT_EQ(proxy.accepted(), 0);
  EXPECT_EQ(server_.requests("/204"), 1u);
}

}  // namespace
