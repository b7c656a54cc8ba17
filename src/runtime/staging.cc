// Runtime staging: the stage worker, one staging run of the newest release,
// and the disk-space rule.
//
// The order of a run is what keeps an attacker on the network away from
// root: nothing of a download is used before it is verified.
//   1. latest.json is read only after verify() has proven its signature
//      with the built-in release key;
//   2. the release files (downloaded, or copied from matching installed
//      files) are executed only after checked_files() has proven each one's
//      signed size and digest;
//   3. `download` becomes `pending` only after the candidate helper has
//      checked the cached policy and that policy did not change meanwhile.
// Activation verifies `pending` again before it installs anything.
#include "runtime/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <limits>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/build_settings.h"
#include "base/files.h"
#include "base/json.h"
#include "base/thread.h"
#include "deployment/client_update.h"
#include "deployment/desired.h"
#include "host/storage.h"
#include "release/download.h"
#include "release/runtime_process.h"
#include "runtime/status.h"

namespace runtime::runtime_update {

// The release modules share this namespace's name one layer down.
using release::runtime_update::Asset;
using release::runtime_update::checked_files;
using release::runtime_update::current;
using release::runtime_update::digest;
using release::runtime_update::directory;
using release::runtime_update::fetch;
using release::runtime_update::kMaxEnvelopeBytes;
using release::runtime_update::kPlatform;
using release::runtime_update::Manifest;
using release::runtime_update::names;
using release::runtime_update::policy_digest;
using release::runtime_update::public_key;
using release::runtime_update::read_number;
using release::runtime_update::target;
using release::runtime_update::target_at;
using release::runtime_update::verify;
using release::runtime_update::worker;
namespace {

using deployment::client_update::WantedDeployment;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kHeadroom = 33554432;  // 32 MiB
constexpr std::array<std::string_view, 5> kStateFiles = {
    "signed-bootstrap.json", "pending-bootstrap.json", "sing-box-cache.db",
    "applied-deployment.json", "activating-deployment.json"};
constexpr std::chrono::milliseconds kPoll{250};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }

bool exists(const std::string& path) { return base::lstat_path(path).ok(); }

base::Status remove_tree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return base::system_error(error.value());
  return base::ok_status();
}

// Removes the work directory when a run leaves, whatever the path; after a
// successful run it has become `pending` and there is nothing to remove.
class DownloadCleanup {
 public:
  explicit DownloadCleanup(std::string path) : path_(std::move(path)) {}
  ~DownloadCleanup() {
    if (exists(path_)) (void)remove_tree(path_);
  }
  DownloadCleanup(const DownloadCleanup&) = delete;
  DownloadCleanup& operator=(const DownloadCleanup&) = delete;

 private:
  std::string path_;
};

// A new file (exclusive, 0600) holding `text`, flushed to disk.
base::Status write_new_file(const std::string& path, std::string_view text) {
  ASSIGN_OR_RETURN(const int fd, base::create_exclusive(path, 0600));
  base::UniqueFd file(fd);
  RETURN_IF_ERROR(base::write_all(file.get(), text));
  RETURN_IF_ERROR(base::fsync_fd(file.get()));
  if (::close(file.release()) != 0) return base::last_system_error();
  return base::ok_status();
}

// Copies an installed file into the work directory (a new 0600 file).
// Whatever is copied is proven by checked_files before it is used.
base::Status copy_file(const std::string& source, const std::string& destination) {
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return base::last_system_error();
  ASSIGN_OR_RETURN(const int fd, base::create_exclusive(destination, 0600));
  base::UniqueFd out(fd);
  std::string buffer(65536, '\0');
  for (;;) {
    const ssize_t got = ::read(in.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::last_system_error();
    }
    if (got == 0) break;
    RETURN_IF_ERROR(base::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(got))));
  }
  // A torn copy after a power loss would fail activation's digest check and
  // be recorded as a failed release.
  RETURN_IF_ERROR(base::fsync_fd(out.get()));
  if (::close(out.release()) != 0) return base::last_system_error();
  return base::ok_status();
}

// Makes the work directory `pending`: its entries are on disk before the
// rename, and the rename before the run reports the release ready. Every
// file in it was flushed when it was written.
base::Status publish(const std::string& download, const std::string& pending) {
  RETURN_IF_ERROR(base::fsync_directory(download));
  if (::rename(download.c_str(), pending.c_str()) != 0) return base::last_system_error();
  return base::fsync_directory(base::parent_path(pending));
}

// The installed file at `installed` when it is a regular file with the
// asset's digest; otherwise the release file from the server.
base::Status fetch_or_reuse(const Asset& asset, const std::string& installed,
                            const std::string& release_url, const std::string& destination) {
  if (auto info = base::stat_path(installed); info.ok() && S_ISREG(info->st_mode)) {
    if (auto installed_digest = digest(installed);
        installed_digest.ok() && *installed_digest == asset.sha256) {
      return copy_file(installed, destination);
    }
  }
  return fetch(release_url + "/" + asset.name, destination, asset.size);
}

// The release's files into `download`: each installed file that already
// matches, else downloaded; then every file proven against the signed
// manifest before any is run, and made executable.
base::Status gather_files(const host::Config& config, const Manifest& release,
                          const std::string& download) {
  const std::string release_url = std::string(base::build::runtime_download_base_url()) + "/" +
                                  std::string(kPlatform) + "/" + std::to_string(release.version);
  for (const Asset& asset : release.files) {
    ASSIGN_OR_RETURN(const std::string installed_path, target(config, asset.name));
    RETURN_IF_ERROR(
        fetch_or_reuse(asset, installed_path, release_url, base::join_path(download, asset.name)));
  }
  RETURN_IF_ERROR(checked_files(download, release.files));
  for (std::string_view name : names()) {
    if (::chmod(base::join_path(download, name).c_str(), 0700) != 0) return base::last_system_error();
  }
  return base::ok_status();
}

base::json::Value state_record(std::string_view state, std::uint64_t version) {
  return base::json::Object{{"state", state}, {"version", version}};
}

// Staging of the newest published release (no deployment wanted).
base::Status stage_release(const host::Config& config, const StageLimits& limits) {
  const std::string updates = directory(config);
  const std::string pending = base::join_path(updates, "pending");
  const std::string download = base::join_path(updates, "download");

  // 1. An activation is in progress.
  if (exists(base::join_path(updates, "transaction.json"))) return base::ok_status();

  // 2. A staged release stays valid while the policy it was checked
  // against is still the cached one.
  if (exists(pending)) {
    ASSIGN_OR_RETURN(const std::string staged_policy,
                     base::read_file(base::join_path(pending, "policy.sha256")));
    ASSIGN_OR_RETURN(const std::string policy, policy_digest(config.state_directory));
    if (staged_policy == policy) return base::ok_status();
    RETURN_IF_ERROR(remove_tree(pending));
  }

  // 3. A fresh work directory, removed again on every way out.
  if (exists(download)) RETURN_IF_ERROR(remove_tree(download));
  const DownloadCleanup cleanup(download);
  RETURN_IF_ERROR(host::private_dir(updates));
  RETURN_IF_ERROR(host::private_dir(download));

  // 4. The newest release envelope, verified before anything reads it.
  const std::string envelope_path = base::join_path(download, "release.json");
  RETURN_IF_ERROR(fetch(std::string(base::build::runtime_download_base_url()) + "/" +
                            std::string(kPlatform) + "/latest.json",
                        envelope_path, kMaxEnvelopeBytes));
  ASSIGN_OR_RETURN(const std::string envelope,
                   base::read_file(envelope_path, kMaxEnvelopeBytes + 1, "runtime manifest too large"));
  ASSIGN_OR_RETURN(const base::Ed25519PublicKey key, public_key());
  ASSIGN_OR_RETURN(const Manifest release, verify(envelope, key, 0, host::unix_time()));

  // 5.-7. Only a release newer than the installed runtime and than the
  // last failed one is downloaded, and only when the file systems hold it
  // beside the installed runtime and its rollback copy.
  const std::uint64_t installed = current(config);
  if (release.version <= installed) return record(config, state_record("current", installed));
  if (read_number(base::join_path(updates, "failed.json")) >= release.version) {
    return base::Error("runtime release previously failed; waiting for a newer release");
  }
  RETURN_IF_ERROR(ensure_capacity(config, release.files, true));
  RETURN_IF_ERROR(record(config, state_record("downloading", release.version)));

  // 8.-9. Each file reused or downloaded, then proven before any is run.
  RETURN_IF_ERROR(gather_files(config, release, download));

  // 10.-12. The candidate helper checks the cached policy with the
  // candidate core, in its own process group behind the start-up handshake
  // so that it and everything it starts end with the check.
  ASSIGN_OR_RETURN(const std::string policy_before, policy_digest(config.state_directory));
  base::SpawnOptions candidate;
  candidate.program = base::join_path(download, "brumaldoxen-proxy-helper");
  candidate.args = {"--check-upgrade", config.signing_public_key_file,
                    base::join_path(download, "sing-box"), config.state_directory};
  candidate.env_set = {std::string(release::runtime_process::kCheckSupervisedVariable) + "=1"};
  RETURN_IF_ERROR(release::runtime_process::command_status(std::move(candidate), limits.candidate_seconds));
  ASSIGN_OR_RETURN(const std::string policy_after, policy_digest(config.state_directory));
  if (policy_after != policy_before) return base::Error("policy changed during runtime validation");

  // 13. Staged.
  RETURN_IF_ERROR(write_new_file(base::join_path(download, "policy.sha256"), policy_before));
  RETURN_IF_ERROR(publish(download, pending));
  return record(config, state_record("ready", release.version));
}

bool is_regular_file(const std::string& path) {
  const base::Result<struct stat> info = base::lstat_path(path);
  return info.ok() && S_ISREG(info->st_mode);
}

base::Result<base::json::Value> read_json(const std::string& path) {
  ASSIGN_OR_RETURN(const std::string text, base::read_file(path));
  return base::json::parse(text);
}

// The text of `value` as a new private file (exclusive, 0600, flushed).
base::Status write_json_file(const std::string& path, const base::json::Value& value) {
  return write_new_file(path, base::json::write(value));
}

// Steps 6-13 of the deployment path, from a fresh work directory on. Every
// error returned here ends in the failure step of stage_deployment.
base::Status prepare_deployment(const host::Config& config, const WantedDeployment& wanted,
                                const StageLimits& limits) {
  namespace client = deployment::client_update;
  const std::string updates = directory(config);
  const std::string download = base::join_path(updates, "download");
  const client::Deployment& deployment = wanted.deployment;

  // 6. The deployment goes with its release.
  const std::string document_path = base::join_path(download, "deployment.json");
  RETURN_IF_ERROR(host::persist_private_json(document_path, wanted.document));
  const std::uint64_t installed = current(config);
  RETURN_IF_ERROR(client::record(config, deployment, "downloading"));

  // 7. The installed runtime suffices: it is its own candidate.
  const bool installed_suffices = installed >= deployment.runtime_version;
  std::string candidate_helper;
  std::string candidate_core;
  if (installed_suffices) {
    ASSIGN_OR_RETURN(candidate_helper, worker());
    candidate_core = config.sing_box_path;
  } else {
    // 8.-10. The embedded release: verified before anything is fetched,
    // room for it and its rollback checked, every file proven against it
    // before the candidate runs.
    const std::string envelope = base::json::write(deployment.runtime_manifest);
    RETURN_IF_ERROR(write_json_file(base::join_path(download, "release.json"), deployment.runtime_manifest));
    ASSIGN_OR_RETURN(const base::Ed25519PublicKey key, public_key());
    ASSIGN_OR_RETURN(const Manifest release, verify(envelope, key, installed, host::unix_time()));
    RETURN_IF_ERROR(ensure_capacity(config, release.files, true));
    RETURN_IF_ERROR(gather_files(config, release, download));
    candidate_helper = base::join_path(download, "brumaldoxen-proxy-helper");
    candidate_core = base::join_path(download, "sing-box");
  }

  // 11. The candidate proves the deployment offline, in its own process
  // group behind the start-up handshake.
  RETURN_IF_ERROR(client::record(config, deployment, "checking"));
  base::SpawnOptions candidate;
  candidate.program = candidate_helper;
  candidate.args = {"--check-deployment", config.signing_public_key_file, candidate_core,
                    document_path, config.state_directory};
  candidate.env_set = {std::string(release::runtime_process::kCheckSupervisedVariable) + "=1"};
  RETURN_IF_ERROR(
      release::runtime_process::command_status(std::move(candidate), limits.deployment_candidate_seconds));

  // 12. The deployment may have been withdrawn or replaced meanwhile.
  ASSIGN_OR_RETURN(const std::optional<WantedDeployment> now_wanted, client::desired(config));
  if (!now_wanted) return base::Error("deployment cancelled during preflight");
  if (!base::json::equal(now_wanted->document, wanted.document)) {
    return base::Error("deployment changed during preflight");
  }

  // 13. Prepared: for the installed runtime, its configuration awaits
  // application; otherwise the release is staged for activation.
  if (installed_suffices) {
    return host::persist_private_json(base::join_path(updates, "configuration-ready.json"),
                                      wanted.document);
  }
  ASSIGN_OR_RETURN(const std::string policy, policy_digest(config.state_directory));
  RETURN_IF_ERROR(write_new_file(base::join_path(download, "policy.sha256"), policy));
  return publish(download, base::join_path(updates, "pending"));
}

// Staging of a wanted deployment: its runtime (or the installed one when it
// suffices) checked by the candidate against the deployment itself.
base::Status stage_deployment(const host::Config& config, const WantedDeployment& wanted,
                              const StageLimits& limits) {
  namespace client = deployment::client_update;
  const std::string updates = directory(config);
  const std::string pending = base::join_path(updates, "pending");
  const std::string download = base::join_path(updates, "download");
  const client::Deployment& deployment = wanted.deployment;

  // 1.-3. Done, not to be retried, or an activation in progress.
  if (client::completed(config, deployment)) return base::ok_status();
  const base::json::Value status = client::status(config);
  if (const base::json::Object* object = status.if_object()) {
    const base::json::Value* id = object->if_contains("deploymentId");
    const base::json::Value* phase = object->if_contains("phase");
    if (id != nullptr && id->is_string() && id->as_string() == deployment.deployment_id &&
        phase != nullptr && phase->is_string() && phase->as_string() == "rolledBack") {
      return base::ok_status();
    }
  }
  if (exists(base::join_path(updates, "transaction.json"))) return base::ok_status();

  // 4. This deployment is staged already, against the cached policy.
  const std::string staged = base::join_path(pending, "deployment.json");
  if (is_regular_file(staged)) {
    ASSIGN_OR_RETURN(const base::json::Value staged_document, read_json(staged));
    if (base::json::equal(staged_document, wanted.document)) {
      ASSIGN_OR_RETURN(const std::string staged_policy,
                       base::read_file(base::join_path(pending, "policy.sha256")));
      ASSIGN_OR_RETURN(const std::string policy, policy_digest(config.state_directory));
      if (staged_policy == policy) return base::ok_status();
    }
  }

  // 5. A fresh work directory, removed again on every way out.
  if (exists(pending)) RETURN_IF_ERROR(remove_tree(pending));
  if (exists(download)) RETURN_IF_ERROR(remove_tree(download));
  const DownloadCleanup cleanup(download);
  RETURN_IF_ERROR(host::private_dir(updates));
  RETURN_IF_ERROR(host::private_dir(download));

  // 6.-14., and the failure step: any failure defers the deployment.
  if (base::Status prepared = prepare_deployment(config, wanted, limits); !prepared.ok()) {
    if (exists(download)) (void)remove_tree(download);
    (void)client::record(config, deployment, "deferred", "candidate-download-or-preflight-failed");
    return prepared;
  }
  RETURN_IF_ERROR(client::record(config, deployment, "prepared"));
  return base::ok_status();
}

// Sum of the sizes of `paths` (symbolic links followed). A missing file is
// an error unless `missing_is_zero`.
base::Result<std::uint64_t> total_size(const std::vector<std::string>& paths, bool missing_is_zero) {
  std::uint64_t total = 0;
  for (const std::string& path : paths) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      if (missing_is_zero && errno == ENOENT) continue;
      return base::last_system_error();
    }
    total = saturating_add(total, static_cast<std::uint64_t>(info.st_size));
  }
  return total;
}

}  // namespace

void run_stage_worker(const host::Config& config, const host::RotatingLogger& log,
                      base::PlainMutex& update_lock, const std::atomic<bool>& shutdown,
                      const StageLimits& limits, const std::atomic<bool>* gate) {
  using Clock = StageSchedule::Clock;
  StageSchedule schedule(Clock::now());
  const std::string check = base::join_path(directory(config), "check");
  while (!shutdown.load()) {
    const bool open = gate == nullptr || gate->load();
    if (open && (schedule.due(Clock::now()) || exists(check))) {
      ::unlink(check.c_str());
      std::optional<base::Status> outcome;
      {
        auto guard = update_lock.lock();
        if (!guard.poisoned()) outcome = stage(config, limits);
      }
      if (outcome && !outcome->ok()) {
        const std::string& message = outcome->error().message();
        log.event("runtime-update", message);
        (void)record(config, base::json::Object{{"state", "deferred"}, {"error", message}});
      }
      if (outcome) schedule.finished(Clock::now(), outcome->ok());
      if (shutdown.load()) break;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

void start_stage_worker(host::Config config, host::RotatingLogger log,
                        std::shared_ptr<base::PlainMutex> update_lock,
                        const std::atomic<bool>& shutdown,
                        std::shared_ptr<const std::atomic<bool>> gate) {
  base::spawn_detached("stage worker", [config = std::move(config), log = std::move(log),
                                        update_lock = std::move(update_lock), &shutdown,
                                        gate = std::move(gate)] {
    run_stage_worker(config, log, *update_lock, shutdown, {}, gate.get());
  });
}

base::Status stage(const host::Config& config, const StageLimits& limits) {
  ASSIGN_OR_RETURN(const auto wanted, deployment::client_update::desired(config));
  if (wanted) return stage_deployment(config, *wanted, limits);
  return stage_release(config, limits);
}

base::Status ensure_capacity(const host::Config& config, const std::vector<Asset>& assets,
                             bool downloads_pending) {
  ASSIGN_OR_RETURN(const std::string helper, worker());
  return ensure_capacity_at(config, helper, assets, downloads_pending);
}

base::Status ensure_capacity_at(const host::Config& config, const std::string& helper_path,
                                const std::vector<Asset>& assets, bool downloads_pending) {
  std::uint64_t release_size = 0;  // N
  for (const Asset& asset : assets) release_size = saturating_add(release_size, asset.size);

  std::vector<std::string> installed_files;
  for (std::string_view name : names()) {
    ASSIGN_OR_RETURN(std::string path, target_at(config, helper_path, name));
    installed_files.push_back(std::move(path));
  }
  ASSIGN_OR_RETURN(const std::uint64_t installed_size, total_size(installed_files, false));  // R
  std::vector<std::string> state_files;
  for (std::string_view name : kStateFiles) {
    state_files.push_back(base::join_path(config.state_directory, name));
  }
  ASSIGN_OR_RETURN(const std::uint64_t state_size, total_size(state_files, true));  // S

  std::uint64_t state_required = saturating_add(saturating_add(installed_size, state_size), release_size);
  if (downloads_pending) state_required = saturating_add(state_required, release_size);
  state_required = saturating_add(state_required, kHeadroom);
  const std::uint64_t file_required = saturating_add(release_size, kHeadroom);

  const std::string core_directory = base::parent_path(config.sing_box_path);
  if (core_directory.empty()) return base::Error("core parent missing");
  const std::string helper_directory = base::parent_path(helper_path);
  if (helper_directory.empty()) return base::Error("helper parent missing");

  const std::pair<const std::string*, std::uint64_t> checks[] = {
      {&config.state_directory, state_required},
      {&core_directory, file_required},
      {&helper_directory, file_required},
  };
  for (const auto& [path, required] : checks) {
    ASSIGN_OR_RETURN(const std::uint64_t available, available_bytes(*path));
    if (available < required) {
      return base::Error("insufficient disk space for complete runtime and rollback snapshot");
    }
  }
  return base::ok_status();
}

base::Result<std::uint64_t> available_bytes(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return base::last_system_error();
  const std::uint64_t blocks = info.f_bavail;
  const std::uint64_t fragment = info.f_frsize;
  if (fragment != 0 && blocks > kMax / fragment) return kMax;
  return blocks * fragment;
}

}  // namespace runtime::runtime_update
