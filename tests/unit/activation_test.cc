// The supervisor's question whether a staged deployment runtime may be
// activated while the helper runs: each condition in a table, and a lack of
// disk space that is recorded once, not at every check. Built with the
// test-channel settings, so the built-in release key is the test key that
// signs the world's release.
#include "runtime/activation.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "base/json.h"
#include "support/core_env.h"
#include "support/runtime_world.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"

namespace runtime::runtime_update {
namespace {

constexpr char kDeferredEvent[] =
    "component=runtime-update activation deferred: insufficient disk space; keeping current connection";

class AutomaticActivation : public ::testing::Test {
 public:  // the cases below reach in through a reference
  std::string update(std::string_view name) const {
    return world_.update_directory() + "/" + std::string(name);
  }
  void set_enabled(bool enabled) {
    const std::string marker = world_.config().state_directory + "/proxy-enabled";
    if (enabled) {
      test::write_text(marker, "enabled");
    } else {
      ::unlink(marker.c_str());
    }
  }
  // Stages a deployment of the world's release made by `recipe` (its
  // release and version filled in) as both the staged and the wanted one.
  std::string stage(test::DeploymentRecipe recipe) {
    recipe.runtime_version = world_.version();
    recipe.runtime_manifest = base::json::parse(test::read_text(update("pending/release.json"))).value();
    const std::string document = signer_.deployment_envelope_text(recipe);
    test::write_text(update("pending/deployment.json"), document);
    test::write_text(update("deployment.json"), document);
    return document;
  }
  bool ready() { return automatic_activation_ready(world_.config(), logger_); }

  test::TempDir dir_;
  test::RuntimeWorld world_{dir_.path()};
  const test::SigningKit signer_{test::kTestReleaseSeed};  // the world's deployment signer
  host::RotatingLogger logger_ = host::RotatingLogger::from_config(world_.config());
};

TEST_F(AutomaticActivation, EachConditionInItsTurn) {
  struct Case {
    std::string name;
    bool session;  // the deployment carries a proxy session
    std::string activation;
    bool enabled;  // the proxy is persisted as wanted
    std::function<void(AutomaticActivation&)> then = {};
    bool ready;
  } cases[] = {
      {"stopped proxy, no session", false, "automatic", false, {}, true},
      {"enabled proxy would be left without a session", false, "automatic", true, {}, false},
      {"enabled proxy with a session", true, "automatic", true, {}, true},
      {"next-start waits while the proxy is wanted", true, "next-start", true, {}, false},
      {"next-start with the proxy stopped", true, "next-start", false, {}, true},
      {"no deployment staged", false, "automatic", false,
       [](AutomaticActivation& t) { ::unlink(t.update("pending/deployment.json").c_str()); }, false},
      {"no deployment wanted", false, "automatic", false,
       [](AutomaticActivation& t) { ::unlink(t.update("deployment.json").c_str()); }, false},
      {"another deployment wanted", false, "automatic", false,
       [](AutomaticActivation& t) {
         test::DeploymentRecipe wanted;
         wanted.deployment_id = base::json::Value(std::string(64, 'a'));
         wanted.runtime_version = t.world_.version();
         wanted.runtime_manifest =
             base::json::parse(test::read_text(t.update("pending/release.json"))).value();
         test::write_text(t.update("deployment.json"), t.signer_.deployment_envelope_text(wanted));
       },
       false},
      {"staged deployment signed with another key", false, "automatic", false,
       [](AutomaticActivation& t) {
         test::DeploymentRecipe recipe;
         recipe.runtime_version = t.world_.version();
         recipe.runtime_manifest =
             base::json::parse(test::read_text(t.update("pending/release.json"))).value();
         test::write_text(t.update("pending/deployment.json"),
                          test::SigningKit().deployment_envelope_text(recipe));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.build();
    world_.carry_deployment();
    test::DeploymentRecipe recipe;
    recipe.activation = base::json::Value(c.activation);
    if (c.session) recipe.session = test::BootstrapRecipe{};
    stage(recipe);
    set_enabled(c.enabled);
    if (c.then) c.then(*this);
    EXPECT_EQ(ready(), c.ready);
    // Only a lack of disk space is ever recorded here.
    EXPECT_EQ(test::count_events(world_.config().log_file, kDeferredEvent), 0u);
  }
}

// The state directory on a file system far too small for the runtime and
// its rollback snapshot: the deferral is recorded once and logged once.
TEST_F(AutomaticActivation, InsufficientDiskSpaceIsRecordedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  std::thread thread([&] {
    ASSERT_EQ(::unshare(CLONE_FS | CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    const std::string state = world_.config().state_directory;
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(::mount("tmpfs", state.c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0) << std::strerror(errno);
    world_.build();
    world_.carry_deployment();
    for (int check = 0; check < 3; ++check) EXPECT_FALSE(ready());
    EXPECT_EQ(test::count_events(world_.config().log_file, kDeferredEvent), 1u);
    const auto status = base::json::read_object_file(update("deployment-status.json"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->at("phase"), base::json::Value("deferred"));
    EXPECT_EQ(status->at("error"), base::json::Value("insufficient-runtime-disk-space"));
    EXPECT_EQ(status->at("deploymentId"), base::json::Value(std::string(test::kTestDeploymentId)));
    ASSERT_EQ(::umount2(state.c_str(), MNT_DETACH), 0);
  });
  thread.join();
}

}  // namespace
}  // namespace runtime::runtime_update
