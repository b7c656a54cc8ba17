// Runtime staging: the stage worker that looks for a newer runtime release,
// downloads it into a private work directory, verifies it, has the candidate
// helper check itself against the cached signed policy, and leaves it in
// `pending` for activation; and the disk-space rule that guards downloads and
// activations. Nothing installed is touched here.
// Folder runtime/: applying releases; may use base/ up to deployment/.
//
// The runtime-update directory ("runtime-update" in the state directory):
//   status.json       the runtime status record (runtime/status.h)
//   installed.json    the installed runtime version (written by activation)
//   failed.json       `version`: releases not newer than it are refused
//   transaction.json  an activation in progress: nothing is staged meanwhile
//   stopped-trial.json  `version`: the trial of that activation was ended by
//                     a stop, so its rollback does not blame the release
//                     (runtime/transaction.h)
//   download/         the work directory of one run; removed on every exit
//   pending/          the staged release: release.json, the three runtime
//                     files (mode 0700) and policy.sha256; deployment.json
//                     when a deployment carried the release
//   check             "1": asks the stage worker for a run now
//   configuration-ready.json  a deployment whose runtime is installed,
//                     checked and awaiting application
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "host/config.h"
#include "host/event_log.h"
#include "release/manifest.h"

namespace runtime::runtime_update {

// Bounds of one staging run. Tests shorten the candidate checks.
struct StageLimits {
  std::uint64_t candidate_seconds = 40;             // a release's upgrade check
  std::uint64_t deployment_candidate_seconds = 45;  // a deployment's preflight
};

// When the stage worker runs next: at once, then 600 s after a successful
// run and 30 s after a failed one.
class StageSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  explicit StageSchedule(Clock::time_point now) : due_(now) {}
  bool due(Clock::time_point now) const { return now >= due_; }
  void finished(Clock::time_point now, bool succeeded) {
    due_ = now + (succeeded ? std::chrono::seconds(600) : std::chrono::seconds(30));
  }

 private:
  Clock::time_point due_;
};

// The stage worker's loop. Every 250 ms: returns once `shutdown` is set;
// otherwise, when the schedule is due or the "check" file exists, deletes
// "check" (errors ignored), takes `update_lock` (a poisoned lock skips the
// run) and calls stage(). A failure is logged under "runtime-update" and
// recorded as {"state":"deferred","error":...} (an error of that write is
// ignored).
// With `gate`, no run starts before the gate is set: the supervisor opens it
// once its main loop has made its first activation attempt, so a release
// staged before a restart is activated before staging can look at it again.
void run_stage_worker(const host::Config& config, const host::RotatingLogger& log,
                      base::PlainMutex& update_lock, const std::atomic<bool>& shutdown,
                      const StageLimits& limits = {}, const std::atomic<bool>* gate = nullptr);

// run_stage_worker on a detached thread with its own copy of the
// configuration; a thread that cannot be started ends the process.
void start_stage_worker(host::Config config, host::RotatingLogger log,
                        std::shared_ptr<base::PlainMutex> update_lock,
                        const std::atomic<bool>& shutdown,
                        std::shared_ptr<const std::atomic<bool>> gate = nullptr);

// One staging run. REQUIRES: the caller holds the runtime update lock.
// A wanted deployment (client_update::desired) is staged by the deployment
// path; otherwise the newest published release is (see staging.cc). Errors
// are the first failing step's message, among them "runtime release
// previously failed; waiting for a newer release" and "policy changed
// during runtime validation". Both paths apply the disk-space rule
// (ensure_capacity, downloads pending) to a new release before they fetch
// any of its files.
// The deployment path does nothing for a deployment that is completed,
// rolled back, already staged against the cached policy, or while an
// activation runs. Otherwise it records the phases "downloading",
// "checking" and "prepared" as it goes: the deployment's release (unless
// the installed runtime already reaches its `runtimeVersion`) is verified,
// fetched or reused and proven, then the candidate helper runs
// "--check-deployment" (45 s limit, behind the start-up handshake); if the
// same deployment is still wanted afterwards ("deployment cancelled during
// preflight", "deployment changed during preflight"), the release becomes
// `pending` (with pending/deployment.json) or, for the installed runtime,
// the document becomes configuration-ready.json. Any failure after the work
// directory exists records "deferred" with "candidate-download-or-
// preflight-failed"; `download` is removed on every exit.
base::Status stage(const host::Config& config, const StageLimits& limits = {});

// The disk-space rule: N = the assets' sizes, R = the installed runtime
// files' sizes (symbolic links followed; any metadata error is returned),
// S = the five state files' sizes (missing ones count 0). The state
// directory's file system needs R + S + N (+ N again when
// `downloads_pending`) + 32 MiB; the core's and the helper's directories'
// file systems N + 32 MiB each; checked in that order. Sums saturate.
// Errors: "core parent missing", "helper parent missing", the statvfs error,
// "insufficient disk space for complete runtime and rollback snapshot".
base::Status ensure_capacity(const host::Config& config,
                             const std::vector<release::runtime_update::Asset>& assets,
                             bool downloads_pending);
// The same with the helper executable at `helper_path` instead of worker().
base::Status ensure_capacity_at(const host::Config& config, const std::string& helper_path,
                                const std::vector<release::runtime_update::Asset>& assets,
                                bool downloads_pending);

// Bytes available to unprivileged users on the file system of `path`
// (statvfs: f_bavail times f_frsize, saturating), or the system error.
base::Result<std::uint64_t> available_bytes(const std::string& path);

}  // namespace runtime::runtime_update
