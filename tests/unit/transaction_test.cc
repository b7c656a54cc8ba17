// Tests of the activation transaction: complete activations with commit and
// rollback, refusals, the snapshot bound, the durable file replacement, and
// the crash walk over every fault point, and the order of durability.
#include "runtime/transaction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "host/storage.h"
#include "release/manifest.h"
#include "supervisor/lifecycle.h"
#include "support/fault_walk.h"
#include "support/runtime_world.h"
#include "support/self_run.h"
#include "support/signing_kit.h"
#include "support/syscall_trace.h"
#include "support/temp_dir.h"

namespace runtime::runtime_update {
namespace {
using release::runtime_update::current;
using release::runtime_update::names;
using release::runtime_update::seed_version;
using release::runtime_update::target_at;
using release::runtime_update::verify;

using Bytes = test::RuntimeWorld::Bytes;

bool exists(const std::string& path) { return base::lstat_path(path).ok(); }

mode_t mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string json_file(const std::string& path) { return test::read_text(path); }

class Transaction : public ::testing::Test {
 protected:
  void SetUp() override { world_.build(); }

  std::string update(std::string_view name) const {
    return world_.update_directory() + "/" + std::string(name);
  }
  std::string versions(std::string_view state) const {
    return R"({"state":")" + std::string(state) + R"(","version":)" +
           std::to_string(world_.version()) + "}";
  }
  base::Result<bool> activate_now() { return activate_at(config(), world_.helper(), world_.key()); }
  // transaction.json without its backup digests, as compact JSON.
  std::string record_without_digests() const {
    std::optional<base::json::Object> record =
        base::json::read_object_file(update("transaction.json"));
    if (!record) return "<unreadable>";
    record->erase("backupSha256");
    return base::json::write(base::json::Value(std::move(*record)));
  }
  const host::Config& config() const { return world_.config(); }

  test::TempDir dir_;
  test::RuntimeWorld world_{dir_.path()};
  host::RotatingLogger logger_ = host::RotatingLogger::from_config(world_.config());
};

TEST_F(Transaction, ActivationThenCommitInstallsTheNewRuntime) {
  base::Result<bool> started = activate_now();
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_TRUE(*started);
  EXPECT_EQ(json_file(update("status.json")), versions("validating"));
  const std::string transaction = R"({"deploymentId":null,"previousVersion":)" +
                                  std::to_string(seed_version()) + R"(,"version":)" +
                                  std::to_string(world_.version()) + "}";
  EXPECT_EQ(record_without_digests(), transaction);
  // The record names the digest of every backup file: the three runtime
  // files and the four state files the world has.
  const base::json::Object digests =
      base::json::read_object_file(update("transaction.json"))->at("backupSha256").as_object();
  EXPECT_EQ(digests.size(), 7u);
  for (const auto& [name, digest] : digests) {
    EXPECT_EQ(digest, base::json::Value(
                          release::runtime_update::digest(update("backup/") + std::string(name))
                              .value()))
        << name;
  }
  // During the trial: the backup is private, the new files are installed.
  EXPECT_EQ(mode_of(update("backup")), 0700u);
  EXPECT_EQ(mode_of(update("backup/state")), 0700u);
  for (std::string_view name : names()) {
    EXPECT_EQ(mode_of(update("backup/") + std::string(name)), 0700u) << name;
    EXPECT_EQ(mode_of(target_at(config(), world_.helper(), name).value()), 0755u) << name;
  }
  EXPECT_EQ(mode_of(update("backup/state/signed-bootstrap.json")), 0600u);
  EXPECT_FALSE(exists(update("backup/state/activating-deployment.json")));
  world_.run_trial();

  ASSERT_TRUE(commit(config(), logger_).ok());
  EXPECT_EQ(world_.installed(), Bytes::kNew) << world_.describe();
  EXPECT_EQ(json_file(update("installed.json")), transaction);
  EXPECT_EQ(json_file(update("status.json")), versions("current"));
  EXPECT_EQ(current(config()), world_.version());
  EXPECT_FALSE(exists(update("pending")));
  EXPECT_FALSE(exists(update("failed.json")));
  EXPECT_EQ(world_.leftovers(), std::vector<std::string>{});
  // Nothing left to roll back.
  base::Result<bool> restored = rollback_at(config(), world_.helper());
  ASSERT_TRUE(restored.ok());
  EXPECT_FALSE(*restored);
  EXPECT_EQ(world_.installed(), Bytes::kNew);
}

TEST_F(Transaction, ActivationThenRollbackRestoresEverything) {
  ASSERT_TRUE(activate_now().ok());
  world_.run_trial();
  base::Result<bool> restored = rollback_at(config(), world_.helper());
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_TRUE(*restored);
  EXPECT_EQ(world_.installed(), Bytes::kOld) << world_.describe();
  for (std::string_view name : {"signed-bootstrap.json", "sing-box-cache.db"}) {
    EXPECT_EQ(mode_of(config().state_directory + "/" + std::string(name)), 0600u) << name;
  }
  for (std::string_view name : names()) {
    EXPECT_EQ(mode_of(target_at(config(), world_.helper(), name).value()), 0755u) << name;
  }
  EXPECT_EQ(json_file(update("installed.json")),
            R"({"version":)" + std::to_string(seed_version()) + "}");
  EXPECT_EQ(json_file(update("failed.json")),
            R"({"deploymentId":null,"previousVersion":)" + std::to_string(seed_version()) +
                R"(,"version":)" + std::to_string(world_.version()) + "}");
  EXPECT_EQ(json_file(update("status.json")), versions("rolledBack"));
  EXPECT_EQ(current(config()), seed_version());
  EXPECT_FALSE(exists(update("pending")));
  EXPECT_EQ(world_.leftovers(), std::vector<std::string>{});
}

// The rollback installs what the activation backed up and nothing else: a
// backup file changed, lost or added since the record was written leaves
// every installed file and the record as they are. A record from before
// backups were digested restores as it always did.
TEST_F(Transaction, RollbackInstallsOnlyTheBackupItsRecordDescribes) {
  struct Case {
    const char* name;
    const char* file;  // in the backup; "" for none
    enum { kReplace, kRemove, kAdd, kLegacyRecord } change;
  };
  const Case cases[] = {
      {"a runtime file replaced", "sing-box", Case::kReplace},
      {"the helper replaced", "brumaldoxen-proxy-helper", Case::kReplace},
      {"a state copy changed", "state/signed-bootstrap.json", Case::kReplace},
      {"a state copy removed", "state/sing-box-cache.db", Case::kRemove},
      {"a state copy added", "state/activating-deployment.json", Case::kAdd},
      {"a record without digests", "", Case::kLegacyRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.build();
    ASSERT_TRUE(activate_now().ok());
    world_.run_trial();
    const std::string file = update("backup/") + c.file;
    switch (c.change) {
      case Case::kReplace: test::write_text(file, "#!/bin/sh\nexit 0\n", 0700); break;
      case Case::kRemove: ASSERT_EQ(::unlink(file.c_str()), 0); break;
      case Case::kAdd: test::write_text(file, "{}", 0600); break;
      case Case::kLegacyRecord: test::write_text(update("transaction.json"), record_without_digests()); break;
    }
    base::Result<bool> restored = rollback_at(config(), world_.helper());
    if (c.change == Case::kLegacyRecord) {
      ASSERT_TRUE(restored.ok()) << restored.error().message();
      EXPECT_EQ(world_.installed(), Bytes::kOld) << world_.describe();
      EXPECT_EQ(world_.leftovers(), std::vector<std::string>{});
      continue;
    }
    ASSERT_FALSE(restored.ok());
    EXPECT_EQ(restored.error().message(),
              "runtime backup " + file +
                  " does not match the digest recorded when it was made; the installed runtime "
                  "is left as it is");
    EXPECT_EQ(world_.installed(), Bytes::kNew) << world_.describe();
    EXPECT_TRUE(exists(update("transaction.json")));
    EXPECT_FALSE(exists(update("failed.json")));
  }
}

TEST_F(Transaction, NothingToActivate) {
  struct Case {
    const char* name;
    void (*change)(const test::RuntimeWorld& world);
    bool pending_stays;
  } cases[] = {
      {"nothing staged",
       [](const test::RuntimeWorld& world) {
         test::remove_tree(world.update_directory() + "/pending");
       },
       false},
      {"staged for another policy",
       [](const test::RuntimeWorld& world) {
         test::write_text(world.config().state_directory + "/pending-bootstrap.json", "{}");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.build();
    c.change(world_);
    base::Result<bool> started = activate_now();
    ASSERT_TRUE(started.ok()) << started.error().message();
    EXPECT_FALSE(*started);
    EXPECT_EQ(exists(update("pending")), c.pending_stays);
    EXPECT_FALSE(exists(update("backup")));
    EXPECT_FALSE(exists(update("transaction.json")));
    EXPECT_EQ(json_file(update("status.json")), versions("ready"));
  }
}

// The supervisor's entry point verifies with the built-in release key, so a
// release signed with any other key is refused before anything is copied.
TEST_F(Transaction, ActivateTrustsOnlyTheBuiltInKey) {
  std::vector<test::AssetRecipe> assets;
  for (std::string_view name : names()) {
    assets.push_back(test::asset_of(name, test::read_text(update("pending/") + std::string(name))));
  }
  const std::string foreign =
      test::SigningKit().release_envelope_text({.version = world_.version(), .files = assets});
  // activate() installs over the helper beside this test program: it must
  // never get a release this build trusts.
  ASSERT_FALSE(verify(foreign, world_.key(), 0, host::unix_time()).ok());
  test::write_text(update("pending/release.json"), foreign);
  base::Result<bool> started = activate(config());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "invalid runtime release signature");
  EXPECT_FALSE(exists(update("backup")));
  EXPECT_FALSE(exists(update("transaction.json")));
  test::remove_tree(update("pending"));
  started = activate(config());
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_FALSE(*started);
}

// A commit that a crash interrupted after removing transaction.json leaves a
// pending release equal to the installed one: it is stale, not failed.
TEST_F(Transaction, StalePendingIsRemovedWithoutBlame) {
  test::write_text(update("installed.json"),
                   R"({"version":)" + std::to_string(world_.version()) + "}");
  base::Result<bool> started = activate_now();
  ASSERT_TRUE(started.ok()) << started.error().message();
  EXPECT_FALSE(*started);
  EXPECT_FALSE(exists(update("pending")));
  EXPECT_FALSE(exists(update("failed.json")));
  EXPECT_EQ(json_file(update("status.json")), versions("current"));
  EXPECT_EQ(world_.leftovers(), std::vector<std::string>{});
}

// A release a deployment carried is activated only for that deployment and
// only while it is still the wanted one; then its session and document go to
// the state directory and the deployment is "applying".
TEST_F(Transaction, ACarriedReleaseActivatesOnlyForItsWantedDeployment) {
  const test::SigningKit signer(test::kTestReleaseSeed);  // the world's deployment signer
  const auto deployment = [&](test::DeploymentRecipe recipe) {
    recipe.runtime_version = world_.version();
    if (!recipe.runtime_manifest) {
      recipe.runtime_manifest = base::json::parse(test::read_text(update("pending/release.json"))).value();
    }
    return signer.deployment_envelope_text(recipe);
  };
  // The same files in another envelope: a valid release, not the staged one.
  std::vector<test::AssetRecipe> assets;
  for (std::string_view name : names()) {
    assets.push_back(test::asset_of(name, test::read_text(update("pending/") + std::string(name))));
  }
  const std::string other_release = signer.release_envelope_text(
      {.version = world_.version(), .expires_at = test::kFarFuture, .files = assets});
  struct Case {
    std::string name;
    std::string staged;  // pending/deployment.json; empty: as carry_deployment wrote it
    std::string wanted;  // runtime-update/deployment.json; empty: the staged one
    std::string error;   // empty: activated
  } cases[] = {
      {"carried", "", "", ""},
      {"another deployment wanted", "", deployment(test::DeploymentRecipe{.deployment_id = base::json::Value(std::string(64, 'a'))}),
       "deployment changed before activation"},
      {"no longer wanted", "", "-", "No such file or directory"},
      {"another release", deployment(test::DeploymentRecipe{.runtime_manifest = base::json::parse(other_release).value()}),
       "", "deployment and pending runtime release do not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.build();
    world_.carry_deployment();
    if (!c.staged.empty()) test::write_text(update("pending/deployment.json"), c.staged);
    const std::string staged = test::read_text(update("pending/deployment.json"));
    if (c.wanted == "-") {
      test::remove_tree(update("deployment.json"));
    } else {
      test::write_text(update("deployment.json"), c.wanted.empty() ? staged : c.wanted);
    }
    base::Result<bool> started = activate_now();
    if (!c.error.empty()) {
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error().message(), c.error);
      EXPECT_FALSE(exists(update("transaction.json")));
      EXPECT_EQ(world_.installed(), Bytes::kOld) << world_.describe();
      continue;
    }
    ASSERT_TRUE(started.ok()) << started.error().message();
    EXPECT_TRUE(*started);
    EXPECT_EQ(base::json::read_object_file(update("transaction.json"))->at("deploymentId"),
              base::json::Value(std::string(test::kTestDeploymentId)));
    const std::string state = config().state_directory + "/";
    EXPECT_EQ(test::read_text(state + "activating-deployment.json"), staged);
    const base::json::Value document = base::json::parse(staged).value();
    const base::json::Value payload = signer.verifier().verify_value(document, "proxy-client-deployment").value();
    EXPECT_TRUE(base::json::equal(base::json::parse(test::read_text(state + "pending-bootstrap.json")).value(),
                                  payload.as_object().at("bootstrap")));
    EXPECT_EQ(base::json::read_object_file(update("deployment-status.json"))->at("phase"),
              base::json::Value("applying"));
    // A trial that fails restores the cached state and blames the runtime.
    ASSERT_TRUE(rollback_at(config(), world_.helper()).ok());
    EXPECT_EQ(world_.installed(), Bytes::kOld) << world_.describe();
    const auto status = base::json::read_object_file(update("deployment-status.json"));
    EXPECT_EQ(status->at("phase"), base::json::Value("rolledBack"));
    EXPECT_EQ(status->at("error"), base::json::Value("candidate-startup-failed"));
  }
}

TEST_F(Transaction, RefusedActivationRestoresAndMarksTheReleaseFailed) {
  struct Case {
    const char* name;
    void (*change)(const test::RuntimeWorld& world);
    std::string error;
  } cases[] = {
      {"state file behind a symbolic link",
       [](const test::RuntimeWorld& world) {
         const std::string path = world.config().state_directory + "/sing-box-cache.db";
         test::remove_tree(path);
         ASSERT_EQ(symlink("signed-bootstrap.json", path.c_str()), 0);
       },
       "cached runtime state exceeds safe snapshot bound"},
      {"state file over 192 MiB",
       [](const test::RuntimeWorld& world) {
         const std::string path = world.config().state_directory + "/sing-box-cache.db";
         ASSERT_EQ(truncate(path.c_str(), 201326593), 0);
       },
       "cached runtime state exceeds safe snapshot bound"},
      {"staged file altered",
       [](const test::RuntimeWorld& world) {
         test::write_text(world.update_directory() + "/pending/libcronet.so", "tampered", 0700);
       },
       "runtime asset checksum mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.build();
    c.change(world_);
    base::Result<bool> started = activate_now();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), c.error);
    ASSERT_TRUE(activation_failed_at(config(), world_.helper(), world_.key()).ok());
    for (std::string_view name : names()) {
      EXPECT_EQ(test::read_text(target_at(config(), world_.helper(), name).value()).substr(0, 4),
                "old:")
          << name;
    }
    EXPECT_EQ(json_file(update("failed.json")),
              R"({"version":)" + std::to_string(world_.version()) + "}");
    EXPECT_EQ(json_file(update("status.json")),
              R"({"error":"runtime-activation-refused","state":"failed"})");
    EXPECT_FALSE(exists(update("pending")));
    EXPECT_EQ(world_.leftovers(), std::vector<std::string>{});
  }
}

TEST(CopyPrivate, ReplacesThroughATemporaryNamedAfterTheDestination) {
  test::TempDir dir;
  test::write_text(dir.file("source"), "new bytes", 0600);
  struct Case {
    const char* destination;
    const char* temporary;
  } cases[] = {
      {"sing-box", "sing-box.runtime-new"},
      {"libcronet.so", "libcronet.runtime-new"},
      {"sing-box-cache.db", "sing-box-cache.runtime-new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    // A temporary left by a crash is simply replaced.
    test::write_text(dir.file(c.temporary), "stale", 0600);
    test::write_text(dir.file(c.destination), "old bytes", 0600);
    ASSERT_TRUE(copy_private(dir.file("source"), dir.file(c.destination)).ok());
    EXPECT_EQ(test::read_text(dir.file(c.destination)), "new bytes");
    EXPECT_EQ(mode_of(dir.file(c.destination)), 0755u);
    EXPECT_FALSE(exists(dir.file(c.temporary)));
  }
  ASSERT_TRUE(copy_private(dir.file("source"), dir.file("private.json"), 0600).ok());
  EXPECT_EQ(mode_of(dir.file("private.json")), 0600u);
}

TEST(CopyPrivate, FailureLeavesTheDestinationAlone) {
  test::TempDir dir;
  test::write_text(dir.file("sing-box"), "old bytes", 0755);
  base::Status missing = copy_private(dir.file("absent"), dir.file("sing-box"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "No such file or directory");
  EXPECT_EQ(test::read_text(dir.file("sing-box")), "old bytes");
  EXPECT_FALSE(exists(dir.file("sing-box.runtime-new")));
  base::Status parentless = copy_private(dir.file("sing-box"), "sing-box");
  ASSERT_FALSE(parentless.ok());
  EXPECT_EQ(parentless.error().message(), "destination parent missing");
}

// The child side of the crash walk: one activation, a trial, then commit or
// rollback, in the world the parent built; killed at the named fault point.
TEST(TransactionChild, Scenario) {
  const std::string root = test::child_setting("TRANSACTION_WORLD");
  if (root.empty()) GTEST_SKIP() << "runs only as the child of the crash walk";
  test::RuntimeWorld world(root);
  base::Result<bool> started = activate_at(world.config(), world.helper(), world.key());
  ASSERT_TRUE(started.ok()) << started.error().message();
  ASSERT_TRUE(*started);
  world.run_trial();
  const std::string end = test::child_setting("TRANSACTION_END");
  if (end == "commit") {
    ASSERT_TRUE(commit(world.config(), host::RotatingLogger::from_config(world.config())).ok());
    return;
  }
  // "stopped": the user ended the trial, as the supervisor handles it: the
  // stop is journalled, the tree ends, the stop is recorded against the
  // trial, acknowledged, and the trial rolled back.
  if (end == "stopped") {
    ASSERT_TRUE(host::persist_private_json(supervisor::lifecycle::journal(
                                               world.config().state_directory),
                                           base::json::Value(base::json::Object()))
                    .ok());
    ASSERT_TRUE(record_stopped_trial(world.config()).ok());
    ASSERT_TRUE(supervisor::lifecycle::acknowledge(world.config(), 1).ok());
  }
  base::Result<bool> restored = rollback_at(world.config(), world.helper());
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  if (end == "stopped") {
    base::Result<bool> excused = excuse_stopped_trial(world.config(), true);
    ASSERT_TRUE(excused.ok() && *excused);
  }
}

// The phase and reason of the world's deployment status.
std::string deployment_phase(const test::RuntimeWorld& world) {
  const std::optional<base::json::Object> status =
      base::json::read_object_file(world.update_directory() + "/deployment-status.json");
  if (!status) return "<none>";
  const base::json::Value* phase = status->if_contains("phase");
  const base::json::Value* error = status->if_contains("error");
  std::string text = phase != nullptr && phase->is_string() ? std::string(phase->as_string()) : "?";
  if (error != nullptr && error->is_string()) text += " " + std::string(error->as_string());
  return text;
}

// What the next supervisor start finds after a kill at any point: its
// rollback leaves exactly the old or exactly the new runtime and state,
// status.json saying which, and nothing of the transaction behind. A
// deployment that carried the release is left "prepared" (never activated),
// "applying" (activated: the new helper confirms it) or "rolledBack". A
// trial whose stop was recorded ends rolled back without blame: no
// failed.json, a staging run asked for, the deployment "pending".
void check_recovered(test::RuntimeWorld& world, bool deployment, bool stop_recorded) {
  base::Result<bool> restored = rollback_at(world.config(), world.helper());
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  base::Result<bool> excused = excuse_stopped_trial(world.config(), false);
  ASSERT_TRUE(excused.ok()) << excused.error().message();
  EXPECT_FALSE(exists(world.update_directory() + "/" + kStoppedTrialFile));
  const Bytes bytes = world.installed();
  ASSERT_NE(bytes, Bytes::kMixed) << world.describe();
  EXPECT_EQ(world.leftovers(), std::vector<std::string>{});
  const std::string version = std::to_string(world.version());
  const std::string status = json_file(world.update_directory() + "/status.json");
  const bool pending = exists(world.update_directory() + "/pending");
  if (bytes == Bytes::kNew) {
    EXPECT_EQ(status, R"({"state":"current","version":)" + version + "}");
    EXPECT_EQ(current(world.config()), world.version());
    EXPECT_FALSE(pending);
    if (deployment) {
      EXPECT_EQ(deployment_phase(world), "applying");
    }
    return;
  }
  EXPECT_EQ(current(world.config()), seed_version());
  if (status == R"({"state":"ready","version":)" + version + "}") {
    // Killed before the transaction was recorded: the staged release is
    // intact and activates completely at the next attempt.
    EXPECT_TRUE(pending);
    EXPECT_FALSE(exists(world.update_directory() + "/failed.json"));
    if (deployment) {
      EXPECT_EQ(deployment_phase(world), "prepared");
    }
    base::Result<bool> again = activate_at(world.config(), world.helper(), world.key());
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_TRUE(*again);
    world.run_trial();
    ASSERT_TRUE(commit(world.config(), host::RotatingLogger::from_config(world.config())).ok());
    EXPECT_EQ(world.installed(), Bytes::kNew) << world.describe();
  } else if (stop_recorded) {
    EXPECT_EQ(status, R"({"state":"rolledBack","version":)" + version + "}");
    EXPECT_FALSE(pending);
    EXPECT_FALSE(exists(world.update_directory() + "/failed.json"));
    EXPECT_EQ(test::read_text(world.update_directory() + "/check"), "1");
    if (deployment) {
      EXPECT_EQ(deployment_phase(world), "pending");
    }
  } else {
    EXPECT_EQ(status, R"({"state":"rolledBack","version":)" + version + "}");
    EXPECT_FALSE(pending);
    if (deployment) {
      EXPECT_EQ(deployment_phase(world), "rolledBack candidate-startup-failed");
    }
  }
}

TEST(TransactionCrash, EveryFaultPointEndsOnTheOldOrTheNewRuntime) {
  if (fault_points().empty()) GTEST_SKIP() << "built without fault points";
  test::TempDir dir;
  test::RuntimeWorld world(dir.path());
  std::set<std::string> passed;
  struct Walk {
    std::string end;
    bool deployment;  // the release is carried by a deployment with a session
  };
  const Walk walks[] = {{"commit", false},   {"rollback", false}, {"stopped", false},
                        {"commit", true},    {"rollback", true},  {"stopped", true}};
  for (const Walk& walk : walks) {
    SCOPED_TRACE("ending with " + walk.end + (walk.deployment ? ", carried by a deployment" : ""));
    const test::FaultScenario scenario = [&](const std::vector<std::string>& env) {
      std::vector<std::string> all = env;
      all.push_back("TRANSACTION_WORLD=" + dir.path());
      all.push_back("TRANSACTION_END=" + walk.end);
      return test::run_self("TransactionChild.Scenario", all);
    };
    const auto build = [&] {
      world.build();
      if (walk.deployment) world.carry_deployment();
    };
    build();
    const std::vector<std::string> labels = test::trace_fault_points(scenario);
    EXPECT_EQ(world.installed(), walk.end == "commit" ? Bytes::kNew : Bytes::kOld) << world.describe();
    for (const std::string& label : labels) passed.insert(test::fault_point_name(label));
    std::printf("ending with %s%s: %zu fault point passages walked\n", walk.end.c_str(),
                walk.deployment ? " (deployment)" : "", labels.size());
    // Killed once the stop is recorded, or later: the trial is excused.
    const auto recorded = std::find(labels.begin(), labels.end(), "stopped-trial-recorded#1");
    test::walk_fault_points(scenario, labels, build, [&](const std::string& label) {
      const bool stop_recorded =
          recorded != labels.end() && std::find(recorded, labels.end(), label) != labels.end();
      check_recovered(world, walk.deployment, stop_recorded);
    });
  }
  for (std::string_view point : fault_points()) {
    EXPECT_TRUE(passed.contains(std::string(point))) << "never passed: " << point;
  }
}

// The order of durability, read from the system calls that one activation
// with commit and one with rollback really make (recorded with strace):
// every file is fsynced after its last write and before it is renamed into
// place; the backup and transaction.json with its directory are durable
// before the first installed file is replaced; each replacement's directory
// is synced before the next step; the records that replace transaction.json
// are in place before it goes, and its removal is durable before the backup
// is dropped.
using Kind = test::TraceKind;
using Event = test::TraceEvent;
using Order = test::TraceOrder;
using test::path_under;

class TransactionDurability : public ::testing::TestWithParam<std::string> {};

TEST_P(TransactionDurability, RecordedCallsFollowTheOrderRule) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  const std::string end = GetParam();
  test::TempDir dir;
  test::RuntimeWorld world(dir.path());
  world.build();
  const std::string log = dir.file("trace.log");
  const test::SelfRun run = test::run_self(
      "TransactionChild.Scenario",
      // LeakSanitizer cannot run under ptrace; the leak check belongs to the other runs.
      {"TRANSACTION_WORLD=" + dir.path(), "TRANSACTION_END=" + end, "ASAN_OPTIONS=detect_leaks=0"},
      std::chrono::seconds(120),
      {"/usr/bin/strace", "-f", "-y", "-qq", "-o", log, "-e", test::kTracedCalls});
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.out << run.err;
  ASSERT_EQ(world.installed(),
            end == "commit" ? test::RuntimeWorld::Bytes::kNew : test::RuntimeWorld::Bytes::kOld);
  const Order order(test::parse_trace(test::read_text(log)));
  const std::string update = world.update_directory();
  const std::string backup = update + "/backup";
  const std::string transaction = update + "/transaction.json";

  EXPECT_EQ(order.unsynced_renames(), std::vector<std::string>{});

  // The backup and the transaction record are durable before the first
  // installed file is replaced.
  auto recorded = order.find(
      [&](const Event& e) { return e.kind == Kind::kRename && e.target == transaction; });
  ASSERT_TRUE(recorded);
  auto replaced = order.find(
      [&](const Event& e) { return e.kind == Kind::kRename && e.path.ends_with(".runtime-new"); });
  ASSERT_TRUE(replaced);
  EXPECT_LT(*recorded, *replaced);
  EXPECT_TRUE(order.synced_between(update, *recorded, *replaced));
  EXPECT_TRUE(order.synced_between(backup, 0, *recorded));
  EXPECT_TRUE(order.synced_between(backup + "/state", 0, *recorded));
  for (std::size_t i = 0; i < *recorded; ++i) {
    const Event& e = order.events()[i];
    if (e.kind != Kind::kWrite || !path_under(e.path, backup)) continue;
    EXPECT_TRUE(order.synced_between(e.path, i, *recorded)) << "backup copy not synced: " << e.path;
  }

  // Each replacement's directory is synced before anything else is renamed
  // or removed.
  for (std::size_t i = 0; i < order.events().size(); ++i) {
    const Event& e = order.events()[i];
    if (e.kind != Kind::kRename || !e.path.ends_with(".runtime-new")) continue;
    const auto next = order.find(
        [](const Event& n) { return n.kind == Kind::kRename || n.kind == Kind::kUnlink; }, i + 1);
    EXPECT_TRUE(
        order.synced_between(base::parent_path(e.target), i, next.value_or(order.events().size())))
        << "directory of " << e.target << " not synced";
  }

  // The records that replace transaction.json are in place before it is
  // removed; its removal is durable before the backup goes.
  auto removed =
      order.find([&](const Event& e) { return e.kind == Kind::kUnlink && e.path == transaction; });
  ASSERT_TRUE(removed);
  std::vector<std::string> records = {update + "/installed.json"};
  if (end != "commit") records.push_back(update + "/failed.json");
  for (const std::string& record : records) {
    auto written = order.find(
        [&](const Event& e) { return e.kind == Kind::kRename && e.target == record; }, *replaced);
    ASSERT_TRUE(written) << record;
    EXPECT_LT(*written, *removed) << record;
  }
  if (end != "commit") {
    std::optional<std::size_t> last_restore;
    for (std::size_t i = *replaced; i < order.events().size(); ++i) {
      const Event& e = order.events()[i];
      if (e.kind == Kind::kRename && e.path.ends_with(".runtime-new")) last_restore = i;
    }
    ASSERT_TRUE(last_restore);
    EXPECT_LT(*last_restore, *removed);
    EXPECT_TRUE(order.synced_between(world.config().state_directory, *last_restore, *removed));
  }
  auto dropped = order.find(
      [&](const Event& e) { return e.kind == Kind::kUnlink && path_under(e.path, backup); }, *removed);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(order.synced_between(update, *removed, *dropped));

  // A stop during the trial: its record is in place and its directory
  // synced before the stop is acknowledged (the journal removed) and before
  // the rollback touches anything, so that a power loss in between cannot
  // turn the user's stop into the release's failure.
  if (end == "stopped") {
    const std::string stopped = update + "/" + kStoppedTrialFile;
    const std::string journal = supervisor::lifecycle::journal(world.config().state_directory);
    auto stop_recorded = order.find(
        [&](const Event& e) { return e.kind == Kind::kRename && e.target == stopped; }, *replaced);
    ASSERT_TRUE(stop_recorded);
    auto acknowledged = order.find(Kind::kUnlink, journal, *replaced);
    ASSERT_TRUE(acknowledged);
    auto rollback_started = order.find(
        [&](const Event& e) {
          return (e.kind == Kind::kRename || e.kind == Kind::kUnlink) && e.path != journal &&
                 e.path != world.config().state_directory + "/proxy-enabled";
        },
        *stop_recorded + 1);
    ASSERT_TRUE(rollback_started);
    EXPECT_LT(*stop_recorded, *acknowledged);
    EXPECT_LT(*acknowledged, *rollback_started);
    EXPECT_TRUE(
        order.synced_between(update, *stop_recorded, std::min(*acknowledged, *rollback_started)))
        << "the stop record's directory is not synced before the stop is acknowledged";
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, TransactionDurability,
                         ::testing::Values("commit", "rollback", "stopped"));

}  // namespace
}  // namespace runtime::runtime_update
