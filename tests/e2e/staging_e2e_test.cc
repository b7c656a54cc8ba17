// Staging of runtime releases end to end. This test program is built with
// the test channel's settings: releases signed with the signing kit's
// release key, published on the loopback HTTPS test server at
// https://127.0.0.1/public/runtime. Each test runs on a thread with its own
// network namespace (so the server can own port 443) and a private mount
// namespace that trusts only the server's authority, so the real curl
// downloads over real TLS. The candidate helper is the helper executable
// built with a newer runtime version; the release's sing-box is the stand-in
// core. After every run no child process may remain and `download` is gone.
// A wanted deployment carries its own release; its candidate proves the
// deployment itself before the release is staged.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/mutex.h"
#include "host/event_log.h"
#include "release/manifest.h"
#include "runtime/staging.h"
#include "support/helper_process.h"
#include "support/https_server.h"
#include "support/self_run.h"
#include "support/signing_kit.h"
#include "support/syscall_trace.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace {

namespace update = runtime::runtime_update;
namespace release_update = release::runtime_update;
using Files = std::map<std::string, std::string>;  // release file name -> content

using test::in_test_network;

constexpr std::uint64_t kRelease = test::kCandidateRuntimeVersion;
constexpr const char* kLatest = "/public/runtime/linux-x86_64/latest.json";

std::string file_path(std::uint64_t version, const std::string& name) {
  return "/public/runtime/linux-x86_64/" + std::to_string(version) + "/" + name;
}

bool process_gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network and mount namespaces";
    ASSERT_EQ(::mkdir(dir_.file("state").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir_.file("core").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir_.file("releases").c_str(), 0700), 0);
    signing_.write_public_key_pem(dir_.file("signing.pem"));
    config_.state_directory = dir_.file("state");
    config_.sing_box_path = dir_.file("core/sing-box");
    config_.signing_public_key_file = dir_.file("signing.pem");
    // The installed runtime the disk-space rule measures.
    test::write_text(dir_.file("core/sing-box"), "installed core\n", 0755);
    test::write_text(dir_.file("core/libcronet.so"), "installed library\n", 0755);
    // The cached policy the candidate checks.
    test::write_text(dir_.file("state/signed-bootstrap.json"), signing_.bootstrap_envelope_text());
    for (const char* name : {"STAND_IN_CHECK_COPY", "STAND_IN_CHECK_DELAY_MS", "HTTPS_PROXY",
                             "https_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    ::setenv("STAND_IN_CHECK_COPY", dir_.file("checked.json").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("STAND_IN_CHECK_COPY");
    ::unsetenv("STAND_IN_CHECK_DELAY_MS");
  }

  std::string updates(const std::string& name = "") {
    return dir_.file("state/runtime-update") + (name.empty() ? "" : "/" + name);
  }

  // A real release: the candidate helper, the stand-in core, a library.
  static Files candidate_release() {
    return {{"brumaldoxen-proxy-helper", test::read_text(test::built_program("candidate_helper"))},
            {"sing-box", test::read_text(test::built_program("stand_in_sing_box"))},
            {"libcronet.so", "stand-in library\n"}};
  }

  // Serves `files` as release `version` and its envelope as latest.json;
  // the manifest signs `signed_files` when given, else `files`.
  std::string publish(test::HttpsServer& server, std::uint64_t version, const Files& files,
                      const Files* signed_files = nullptr) {
    const std::string dir = dir_.file("releases/" + std::to_string(version));
    ::mkdir(dir.c_str(), 0700);
    std::vector<test::AssetRecipe> assets;
    for (std::string_view name : release_update::names()) {
      const std::string key(name);
      test::write_text(dir + "/" + key, files.at(key));
      assets.push_back(test::asset_of(name, (signed_files ? *signed_files : files).at(key)));
    }
    const std::string envelope =
        release_kit_.release_envelope_text({.version = version, .files = assets});
    server.answer(kLatest, test::HttpsAnswer::with_body(envelope));
    server.serve_directory("/public/runtime/linux-x86_64/" + std::to_string(version) + "/", dir);
    return envelope;
  }

  // One staging run; afterwards no child process and no work directory.
  std::string stage(const update::StageLimits& limits = {}) {
    base::Status status = update::stage(config_, limits);
    EXPECT_EQ(test::child_processes(), std::vector<pid_t>{});
    EXPECT_FALSE(base::lstat_path(updates("download")).ok()) << "download remains";
    return status.ok() ? "" : status.error().message();
  }

  test::TempDir dir_;
  test::SigningKit signing_;
  test::SigningKit release_kit_{test::kTestReleaseSeed};
  host::Config config_;
};

TEST_F(Staging, NewerReleaseIsCheckedByItsCandidateAndStaged) {
  // Installed: a runtime newer than the build's own, older than the release.
  // Only the candidate (built with the release's version) accepts it.
  ASSERT_EQ(::mkdir(updates().c_str(), 0700), 0);
  test::write_text(updates("installed.json"), R"({"version":2026111700})");
  // A proxy in the environment must not divert the download.
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
  const Files release = candidate_release();
  in_test_network([&](test::HttpsServer& server) {
    const std::string envelope = publish(server, kRelease, release);
    ASSERT_EQ(stage(), "");
    for (std::string_view name : release_update::names()) {
      const std::string path = updates("pending/" + std::string(name));
      EXPECT_EQ(test::read_text(path), release.at(std::string(name))) << name;
      struct stat info {};
      ASSERT_EQ(::lstat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0700u) << name;
      EXPECT_EQ(server.requests(file_path(kRelease, std::string(name))), 1u) << name;
    }
    EXPECT_EQ(test::read_text(updates("pending/release.json")), envelope);
    EXPECT_EQ(test::read_text(updates("pending/policy.sha256")),
              release_update::policy_digest(config_.state_directory).value());
    EXPECT_EQ(test::read_text(updates("status.json")), R"({"state":"ready","version":2026121701})");
    // The release's core checked the configuration rendered from the cache.
    EXPECT_NE(test::read_text(dir_.file("checked.json")).find("company-proxy"), std::string::npos);

    // Staged and still valid: nothing is fetched again.
    ASSERT_EQ(stage(), "");
    EXPECT_EQ(server.requests(kLatest), 1u);
    // The cached policy changes: the release is staged again.
    test::write_text(dir_.file("state/pending-bootstrap.json"), signing_.bootstrap_envelope_text());
    ASSERT_EQ(stage(), "");
    EXPECT_EQ(server.requests(kLatest), 2u);
    EXPECT_EQ(test::read_text(updates("pending/policy.sha256")),
              release_update::policy_digest(config_.state_directory).value());
  });
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("https_proxy");
  ::unsetenv("ALL_PROXY");
}

TEST_F(Staging, ReleaseOfTheInstalledVersionIsCurrent) {
  in_test_network([&](test::HttpsServer& server) {
    publish(server, release_update::seed_version(), candidate_release());
    ASSERT_EQ(stage(), "");
    EXPECT_FALSE(base::lstat_path(updates("pending")).ok());
    EXPECT_EQ(test::read_text(updates("status.json")), R"({"state":"current","version":2026111601})");
    for (std::string_view name : release_update::names()) {
      EXPECT_EQ(server.requests(file_path(release_update::seed_version(), std::string(name))), 0u);
    }
  });
}

TEST_F(Staging, InstalledFilesThatMatchAreCopiedNotDownloaded) {
  // The installed helper (beside this test program) and core files are
  // exactly the release's.
  const Files release = {{"brumaldoxen-proxy-helper", test::read_text(release_update::worker().value())},
                         {"sing-box", test::read_text(test::built_program("stand_in_sing_box"))},
                         {"libcronet.so", "stand-in library\n"}};
  test::write_text(dir_.file("core/sing-box"), release.at("sing-box"), 0755);
  test::write_text(dir_.file("core/libcronet.so"), release.at("libcronet.so"), 0644);
  in_test_network([&](test::HttpsServer& server) {
    publish(server, kRelease, release);
    ASSERT_EQ(stage(), "");
    EXPECT_EQ(server.requests(kLatest), 1u);
    for (std::string_view name : release_update::names()) {
      EXPECT_EQ(server.requests(file_path(kRelease, std::string(name))), 0u) << name;
      EXPECT_EQ(test::read_text(updates("pending/" + std::string(name))), release.at(std::string(name)));
    }
  });
}

TEST_F(Staging, RefusalsStageNothingAndRunNothing) {
  // A helper that leaves a mark when it is run at all.
  const std::string mark = dir_.file("ran");
  Files tampered = candidate_release();
  tampered["brumaldoxen-proxy-helper"] = "#!/bin/sh\ntouch " + mark + "\n";
  const Files signed_release = candidate_release();
  struct Case {
    const char* name;
    std::function<void(test::HttpsServer&)> prepare;
    std::string expected;
  };
  const test::SigningKit stranger;
  const Case cases[] = {
      {"a file that is not the signed one",
       [&](test::HttpsServer& server) { publish(server, kRelease, tampered, &signed_release); },
       "runtime asset checksum mismatch"},
      {"a release signed with another key",
       [&](test::HttpsServer& server) {
         publish(server, kRelease, candidate_release());
         server.answer(kLatest, test::HttpsAnswer::with_body(stranger.release_envelope_text()));
       },
       "invalid runtime release signature"},
      {"a release file missing on the server",
       [&](test::HttpsServer& server) {
         publish(server, kRelease, candidate_release());
         server.answer(file_path(kRelease, "libcronet.so"), test::HttpsAnswer::with_body("", 404));
       },
       "runtime HTTPS download failed"},
      {"a release not newer than the failed one",
       [&](test::HttpsServer& server) {
         publish(server, kRelease, candidate_release());
         test::write_text(updates("failed.json"), R"({"version":2026121701})");
       },
       "runtime release previously failed; waiting for a newer release"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::remove_tree(updates());
    ASSERT_EQ(::mkdir(updates().c_str(), 0700), 0);
    in_test_network([&](test::HttpsServer& server) {
      c.prepare(server);
      EXPECT_EQ(stage(), c.expected);
      if (c.expected.starts_with("runtime release previously failed")) {
        for (std::string_view name : release_update::names()) {
          EXPECT_EQ(server.requests(file_path(kRelease, std::string(name))), 0u) << name;
        }
      }
    });
    EXPECT_FALSE(base::lstat_path(updates("pending")).ok());
    EXPECT_FALSE(base::lstat_path(mark).ok()) << "an unverified file was run";
  }
}

TEST_F(Staging, PolicyChangedDuringTheCandidateCheckStagesNothing) {
  ::setenv("STAND_IN_CHECK_DELAY_MS", "1500", 1);
  in_test_network([&](test::HttpsServer& server) {
    publish(server, kRelease, candidate_release());
    std::string result = "not run";
    std::thread run([&] { result = stage(); });
    // The candidate's core has started its check: the cache changes.
    for (int i = 0; i < 600 && !base::lstat_path(dir_.file("checked.json")).ok(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    test::write_text(dir_.file("state/pending-bootstrap.json"), signing_.bootstrap_envelope_text());
    run.join();
    EXPECT_EQ(result, "policy changed during runtime validation");
    EXPECT_FALSE(base::lstat_path(updates("pending")).ok());
  });
}

TEST_F(Staging, HangingCandidateIsKilledWithItsProcessGroup) {
  EXPECT_EQ(update::StageLimits{}.candidate_seconds, 40u);
  // The candidate starts a grandchild, records its pid and never ends.
  Files release = candidate_release();
  const std::string grandchild = dir_.file("grandchild");
  release["brumaldoxen-proxy-helper"] =
      "#!/bin/sh\nsleep 600 &\necho $! > " + grandchild + "\nexec sleep 600\n";
  in_test_network([&](test::HttpsServer& server) {
    publish(server, kRelease, release);
    EXPECT_EQ(stage({.candidate_seconds = 2}), "runtime command timed out");
  });
  const std::string pid_text = test::read_text(grandchild);
  ASSERT_FALSE(pid_text.empty());
  EXPECT_TRUE(process_gone(static_cast<pid_t>(std::stol(pid_text))));
  EXPECT_FALSE(base::lstat_path(updates("pending")).ok());
}

// The disk-space rule guards the release path too: the state directory on a
// small file system (a tmpfs in the test's private mount namespace) gets
// nothing downloaded, and the stage worker records the deferral; with room
// the same release is staged.
TEST_F(Staging, AReleaseIsDownloadedOnlyWhenTheStateFileSystemHoldsIt) {
  struct Case {
    const char* name;
    std::uint64_t size;  // of the state directory's file system
    std::string status;
  };
  const Case cases[] = {
      {"too small", std::uint64_t{16} << 20,
       R"({"error":"insufficient disk space for complete runtime and rollback snapshot","state":"deferred"})"},
      {"room", std::uint64_t{1} << 30, R"({"state":"ready","version":2026121701})"},
  };
  const std::string state = dir_.file("small-state");
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_test_network([&](test::HttpsServer& server) {
      const std::string options = "size=" + std::to_string(c.size) + ",mode=0700";
      ASSERT_EQ(::mount("tmpfs", state.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
      config_.state_directory = state;
      test::write_text(state + "/signed-bootstrap.json", signing_.bootstrap_envelope_text());
      publish(server, kRelease, candidate_release());

      const std::string status_path = state + "/runtime-update/status.json";
      auto settled = [&] {
        if (!base::lstat_path(status_path).ok()) return false;
        const std::string text = test::read_text(status_path);
        return text.find("deferred") != std::string::npos || text.find("ready") != std::string::npos;
      };
      host::RotatingLogger log(dir_.file("helper.log"), 1 << 20, 3);
      base::PlainMutex lock;
      std::atomic<bool> shutdown{false};
      std::thread worker([&] { update::run_stage_worker(config_, log, lock, shutdown); });
      for (int i = 0; i < 1200 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      shutdown.store(true);
      worker.join();

      EXPECT_EQ(test::read_text(status_path), c.status);
      EXPECT_EQ(server.requests(kLatest), 1u);
      const bool staged = c.status.find("ready") != std::string::npos;
      for (std::string_view name : release_update::names()) {
        EXPECT_EQ(server.requests(file_path(kRelease, std::string(name))), staged ? 1u : 0u) << name;
      }
      EXPECT_EQ(base::lstat_path(state + "/runtime-update/pending").ok(), staged);
      EXPECT_FALSE(base::lstat_path(state + "/runtime-update/download").ok());
      EXPECT_EQ(test::child_processes(), std::vector<pid_t>{});
      EXPECT_EQ(::umount(state.c_str()), 0) << std::strerror(errno);
    });
  }
}

// The body of a staging process that the test kills: one staging run of the
// state directory below STAGING_ROOT.
TEST(StagingChild, Stages) {
  const std::string root = test::child_setting("STAGING_ROOT");
  if (root.empty()) GTEST_SKIP() << "runs only as the child of a staging test";
  host::Config config;
  config.state_directory = root + "/state";
  config.sing_box_path = root + "/core/sing-box";
  config.signing_public_key_file = root + "/signing.pem";
  (void)update::stage(config);
}

// A staging process killed with SIGKILL takes its children with it: curl in
// the middle of a download that the server stalls, and a candidate check
// that never ends.
TEST_F(Staging, ChildrenOfAKilledStagingProcessDieWithIt) {
  struct Case {
    const char* name;
    const char* child;  // the command name of the child that must die
    std::function<void(test::HttpsServer&)> publish;
    std::string stalled;  // the path whose request shows that child is running, if any
  };
  const std::string stalled_file = file_path(kRelease, "sing-box");
  const Case cases[] = {
      {"download", "curl",
       [&](test::HttpsServer& server) {
         const Files release = candidate_release();
         publish(server, kRelease, release);
         test::HttpsAnswer stalled = test::HttpsAnswer::with_body(release.at("sing-box"));
         stalled.stall_after = 1;
         stalled.stall_for = std::chrono::minutes(10);
         server.answer(stalled_file, std::move(stalled));
       },
       stalled_file},
      {"candidate check", "sleep",
       [&](test::HttpsServer& server) {
         Files release = candidate_release();
         release["brumaldoxen-proxy-helper"] = "#!/bin/sh\nexec sleep 600\n";
         publish(server, kRelease, release);
       },
       ""},
  };
  auto command_of = [](pid_t pid) {
    std::string name = test::read_text("/proc/" + std::to_string(pid) + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  };
  // Gone, or a zombie waiting for whoever reaps orphans.
  auto ended = [](pid_t pid) {
    const std::string stat = test::read_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::remove_tree(updates());
    in_test_network([&](test::HttpsServer& server) {
      c.publish(server);
      std::thread stager([&] {
        const test::SelfRun run = test::run_self("StagingChild.Stages", {"STAGING_ROOT=" + dir_.path()});
        EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.status << run.err;
      });
      pid_t stager_pid = -1, child = -1;
      for (int i = 0; i < 1200 && child < 0; ++i) {
        // Earlier downloads end by themselves: only the stalled one counts.
        const bool started = c.stalled.empty() || server.requests(c.stalled) > 0;
        for (pid_t pid : started ? test::child_processes() : std::vector<pid_t>{}) {
          stager_pid = pid;
          for (pid_t grandchild : test::child_processes(pid)) {
            if (command_of(grandchild) == c.child) child = grandchild;
          }
        }
        if (child < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_GT(child, 0) << "the staging process never started " << c.child;
      if (stager_pid > 0) ::kill(stager_pid, SIGKILL);
      stager.join();
      if (child > 0) {
        bool gone = ended(child);
        for (int i = 0; i < 100 && !gone; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          gone = ended(child);
        }
        EXPECT_TRUE(gone) << c.child << " outlived the staging process";
        if (!gone) ::kill(child, SIGKILL);
      }
    });
  }
}

// --- Staging of a wanted deployment's runtime ---

class DeploymentStaging : public Staging {
 protected:
  // Publishes the candidate release and makes a deployment of it (no proxy
  // session) the wanted one; returns the deployment's document.
  std::string want_deployment(test::HttpsServer& server, test::DeploymentRecipe recipe = {}) {
    release_ = publish(server, kRelease, candidate_release());
    recipe.runtime_manifest = base::json::parse(release_).value();
    const std::string document = signing_.deployment_envelope_text(recipe);
    ::mkdir(updates().c_str(), 0700);
    test::write_text(updates("deployment.json"), document);
    return document;
  }

  // The deployment status's phase and, when there is one, its reason.
  std::string phase() {
    const auto status = base::json::read_object_file(updates("deployment-status.json"));
    if (!status) return "<none>";
    std::string text(status->at("phase").as_string());
    if (status->at("error").is_string()) text += " " + std::string(status->at("error").as_string());
    return text;
  }

  std::string release_;  // the published release envelope
};

TEST_F(DeploymentStaging, ANewerRuntimeIsCheckedByItsCandidateAndStagedWithTheDeployment) {
  in_test_network([&](test::HttpsServer& server) {
    const std::string document = want_deployment(server);
    ASSERT_EQ(stage(), "");
    for (std::string_view name : release_update::names()) {
      EXPECT_EQ(test::read_text(updates("pending/" + std::string(name))),
                candidate_release().at(std::string(name)))
          << name;
    }
    EXPECT_EQ(test::read_text(updates("pending/deployment.json")), document);
    const base::json::Value carried =
        base::json::parse(test::read_text(updates("pending/release.json"))).value();
    EXPECT_TRUE(base::json::equal(carried, base::json::parse(release_).value()));
    EXPECT_EQ(test::read_text(updates("pending/policy.sha256")),
              release_update::policy_digest(config_.state_directory).value());
    EXPECT_EQ(phase(), "prepared");
    // The candidate's core checked the cached policy for the deployment.
    EXPECT_NE(test::read_text(dir_.file("checked.json")).find("company-proxy"), std::string::npos);
    // The deployment carries its release: the published latest.json is
    // never asked for.
    EXPECT_EQ(server.requests(kLatest), 0u);

    // Staged against this policy: the next run leaves it alone.
    const std::size_t fetched = server.requests(file_path(kRelease, "sing-box"));
    ASSERT_EQ(stage(), "");
    EXPECT_EQ(server.requests(file_path(kRelease, "sing-box")), fetched);
    EXPECT_EQ(phase(), "prepared");
  });
}

// Each way a deployment's preflight run fails: "deferred" with the one
// reason, the error of the step, no `download` and nothing staged.
TEST_F(DeploymentStaging, AFailedPreflightDefersTheDeploymentAndStagesNothing) {
  struct Case {
    std::string name;
    std::function<void()> during_check;  // while the candidate's core checks
    std::string error;
  };
  const Case cases[] = {
      {"withdrawn", [&] { ::unlink(updates("deployment.json").c_str()); },
       "deployment cancelled during preflight"},
      {"replaced",
       [&] {
         test::DeploymentRecipe other;
         other.revision = base::json::Value(std::string(64, '7'));
         other.runtime_manifest =
             base::json::parse(test::read_text(updates("download/release.json"))).value();
         test::write_text(updates("deployment.json"), signing_.deployment_envelope_text(other));
       },
       "deployment changed during preflight"},
  };
  ::setenv("STAND_IN_CHECK_DELAY_MS", "1500", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir_.file("checked.json").c_str());
    in_test_network([&](test::HttpsServer& server) {
      want_deployment(server);
      std::string result = "not run";
      std::thread run([&] { result = stage(); });
      for (int i = 0; i < 600 && !base::lstat_path(dir_.file("checked.json")).ok(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_EQ(phase(), "checking");
      c.during_check();
      run.join();
      EXPECT_EQ(result, c.error);
      EXPECT_EQ(phase(), "deferred candidate-download-or-preflight-failed");
      EXPECT_FALSE(base::lstat_path(updates("pending")).ok());
      EXPECT_FALSE(base::lstat_path(updates("configuration-ready.json")).ok());
    });
  }
}

TEST_F(DeploymentStaging, ACandidateThatRefusesTheDeploymentDefersIt) {
  ::setenv("STAND_IN_CHECK_STATUS", "1", 1);
  in_test_network([&](test::HttpsServer& server) {
    want_deployment(server);
    const std::string error = stage();
    EXPECT_EQ(error, "runtime command failed: exit status: 1: proxy helper failed: sing-box rejected the signed policy");
    EXPECT_EQ(phase(), "deferred candidate-download-or-preflight-failed");
    EXPECT_FALSE(base::lstat_path(updates("pending")).ok());
  });
  ::unsetenv("STAND_IN_CHECK_STATUS");
}

// Runs that leave a wanted deployment alone: one that was rolled back is not
// retried, and nothing is staged while an activation runs.
TEST_F(DeploymentStaging, RolledBackDeploymentsAndRunningActivationsAreLeftAlone) {
  struct Case {
    std::string name;
    std::string file;
    std::string content;
  };
  const std::string rolled_back = R"({"activation":"automatic","deploymentId":")" +
                                  std::string(test::kTestDeploymentId) +
                                  R"(","error":"candidate-startup-failed","expiresAt":1,"phase":"rolledBack","revision":")" +
                                  std::string(test::kTestRevision) +
                                  R"(","targetRuntimeVersion":1,"updatedAt":1})";
  const Case cases[] = {
      {"rolled back", "deployment-status.json", rolled_back},
      {"activation running", "transaction.json", R"({"deploymentId":null,"previousVersion":1,"version":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_test_network([&](test::HttpsServer& server) {
      want_deployment(server);
      test::write_text(updates(c.file), c.content);
      ASSERT_EQ(stage(), "");
      EXPECT_EQ(test::read_text(updates(c.file)), c.content);
      EXPECT_EQ(server.requests(file_path(kRelease, "sing-box")), 0u);
      EXPECT_FALSE(base::lstat_path(updates("pending")).ok());
      ::unlink(updates(c.file).c_str());
    });
  }
}

// The order of durability from the calls a staging run really makes, read
// with strace from one of the tests above run as a child: every file in
// `download`, copied or downloaded, is flushed after its last write, and
// the directory is synced, before it becomes `pending`; that rename is on
// disk before the run records its outcome. A torn file would otherwise fail
// activation's digest check and be recorded as a failed release.
class StagingDurability : public ::testing::TestWithParam<const char*> {};

TEST_P(StagingDurability, StagedFilesAreOnDiskBeforeTheyArePending) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network and mount namespaces";
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  test::TempDir dir;
  const std::string log = dir.file("trace.log");
  const test::SelfRun run =
      test::run_self(GetParam(), {"ASAN_OPTIONS=detect_leaks=0"}, std::chrono::seconds(240),
                     {"/usr/bin/strace", "-f", "-y", "-qq", "-o", log, "-e", test::kTracedCalls});
  ASSERT_TRUE(test::exited_with(run.status, 0)) << run.out << run.err;
  const test::TraceOrder order(test::parse_trace(test::read_text(log)));
  using Kind = test::TraceKind;
  const auto& events = order.events();

  const auto staged = order.find([](const test::TraceEvent& e) {
    return e.kind == Kind::kRename && e.target.ends_with("/runtime-update/pending");
  });
  ASSERT_TRUE(staged) << "nothing was staged";
  const std::string download = events[*staged].path;
  const std::string updates = base::parent_path(events[*staged].target);
  std::map<std::string, std::size_t> last_writes;
  for (std::size_t i = 0; i < *staged; ++i) {
    if (events[i].kind == Kind::kWrite && test::path_under(events[i].path, download)) {
      last_writes[events[i].path] = i;
    }
  }
  EXPECT_GE(last_writes.size(), release_update::names().size());
  std::size_t last_write = 0;
  for (const auto& [path, at] : last_writes) {
    EXPECT_TRUE(order.synced_between(path, at, *staged)) << "not flushed before staging: " << path;
    last_write = std::max(last_write, at);
  }
  EXPECT_TRUE(order.synced_between(download, last_write, *staged))
      << "the work directory is not synced before it becomes pending";
  const auto recorded = order.find(
      [&](const test::TraceEvent& e) {
        return e.kind == Kind::kRename && test::path_under(e.target, updates);
      },
      *staged + 1);
  ASSERT_TRUE(recorded) << "no outcome recorded after staging";
  EXPECT_TRUE(order.synced_between(updates, *staged, *recorded))
      << "pending is not on disk before the outcome is recorded";
}

// Installed files copied, and a deployment's release downloaded.
INSTANTIATE_TEST_SUITE_P(
    Runs, StagingDurability,
    ::testing::Values("Staging.InstalledFilesThatMatchAreCopiedNotDownloaded",
                      "DeploymentStaging.ANewerRuntimeIsCheckedByItsCandidateAndStagedWithTheDeployment"),
    [](const ::testing::TestParamInfo<const char*>& info) {
      return info.index == 0 ? std::string("CopiedRelease") : std::string("DeploymentRelease");
    });

}  // namespace
