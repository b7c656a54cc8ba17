// The supervisor's side of a runtime activation: a small file-system
// transaction that backs up the installed runtime and the cached state,
// records itself durably, and only then moves the staged files into place;
// commit makes it permanent, rollback restores the complete previous runtime
// and state. After a crash at any point the transaction record decides:
// present, rollback restores the backup; absent, the installed files stand.
//
// Every function here runs in the supervisor's main thread with the runtime
// update lock held.
#pragma once

#include <sys/types.h>

#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "host/config.h"
#include "host/event_log.h"

namespace runtime::runtime_update {

// Starts an activation of the staged release in runtime-update/pending:
// false when nothing is staged; a staged release that is not newer than the
// installed runtime (left by a commit a crash interrupted) is stale and is
// removed, with status "current", and gives false as well. Otherwise the
// release is verified with the built-in key and activate_at runs with
// worker() and public_key(). True: the new files are in place and the next
// helper start is a trial. An error is answered with activation_failed.
base::Result<bool> activate(const host::Config& config);

// The transaction itself, for the helper executable at `helper_path`:
// checks the staged release against the cached policy (false when it was
// staged for another policy) and the release key, copies the installed files
// and the state files into runtime-update/backup and syncs them; a release
// a deployment carried (pending/deployment.json) must match that deployment,
// which must still be the wanted one (client_update::check_staged_deployment);
// then writes transaction.json (with the digest of every backup file) and
// syncs its directory, replaces the three
// installed files one by one (copy_private), hands the deployment's session
// and document to the state directory with the phase "applying"
// (client_update::begin_applying) and records status "validating".
base::Result<bool> activate_at(const host::Config& config, const std::string& helper_path,
                               const base::Ed25519PublicKey& key);

// Durable replacement of one file: copies `source` to the destination with
// its extension replaced by "runtime-new" ("sing-box.runtime-new",
// "libcronet.runtime-new"), sets `mode`, fsyncs, renames it over
// `destination` and syncs the parent directory ("destination parent
// missing" when the destination has none). With `expected_sha256` the
// copy must have that digest before it replaces anything, else "runtime
// backup {source} does not match the digest recorded when it was made; the
// installed runtime is left as it is". On failure the temporary file is
// removed and the destination is unchanged.
base::Status copy_private(const std::string& source, const std::string& destination,
                          mode_t mode = 0755,
                          std::optional<std::string_view> expected_sha256 = std::nullopt);

// Copies the state files that exist ("signed-bootstrap.json",
// "pending-bootstrap.json", "sing-box-cache.db", "applied-deployment.json",
// "activating-deployment.json") into `backup`/state (mode 0700; copies 0600,
// each fsynced), then syncs that directory. A state file that is not a
// regular file (a final symbolic link included) or is larger than 192 MiB
// fails with "cached runtime state exceeds safe snapshot bound".
base::Status snapshot_state(const std::string& state_directory, const std::string& backup);

// Opens the directory read-only and fsyncs it, so its entries survive a
// power loss.
base::Status sync_directory(const std::string& directory);

// Makes the activation permanent: transaction.json becomes installed.json,
// the record is removed (directory synced), backup and pending are dropped,
// status "current". A failed receipt refresh of a deployment is logged under
// "client-update" and asks for a staging run ("check"); the commit stands.
base::Status commit(const host::Config& config, const host::RotatingLogger& logger);

// Restores the previous runtime when transaction.json exists: the three
// files from the backup, the state files (0600; one created after the
// snapshot is removed). The record names the digest of every backup file
// (kept as "backupSha256", which installed.json and failed.json leave out);
// unless the backup holds exactly those files with those digests nothing is
// installed and the error says which file differs (a record without digests,
// from an older helper, restores as before). Then failed.json = the transaction, installed.json =
// {"version": previousVersion}, the record removed, backup and pending
// dropped, status "rolledBack". Returns whether the runtime files were
// restored, so that a supervisor started from the new executable can run the
// restored one instead. Any error leaves the record for the next attempt.
// Without a transaction record nothing is restored (false); what an
// interrupted commit or rollback left after removing the record is tidied:
// a leftover backup is removed, and a "validating" status is settled to
// "current" (the release's version is installed; a leftover pending goes)
// or "rolledBack" (it is not; the failed release's pending goes).
base::Result<bool> rollback(const host::Config& config);
base::Result<bool> rollback_at(const host::Config& config, const std::string& helper_path);

// A trial that the user (or the supervisor's own shutdown) ended says
// nothing about its release. record_stopped_trial makes that decision
// durable before the rollback starts: while transaction.json exists it
// writes kStoppedTrialFile = {"version": the transaction's version} (private
// JSON) and syncs the directory; without a transaction it does nothing.
// excuse_stopped_trial, once no transaction.json is left (false before),
// carries the decision out when the record exists or `stopped_now` is set:
// removes failed.json when it names the recorded version (any failed.json
// when only `stopped_now` says so), records the wanted deployment's phase
// "pending" and writes "check" (those two errors ignored), then removes the
// record and syncs the directory. True when it excused a trial. The
// supervisor calls it after every rollback, at start-up as well, so a crash
// anywhere in between still ends without blame.
inline constexpr const char* kStoppedTrialFile = "stopped-trial.json";
base::Status record_stopped_trial(const host::Config& config);
base::Result<bool> excuse_stopped_trial(const host::Config& config, bool stopped_now);

// The staged release could not be activated: rollback, failed.json =
// {"version": the release's} when pending/release.json still verifies,
// pending and backup removed, status {"state":"failed","error":
// "runtime-activation-refused"}.
base::Status activation_failed(const host::Config& config);
base::Status activation_failed_at(const host::Config& config, const std::string& helper_path,
                                  const base::Ed25519PublicKey& key);

// Fault points, compiled in only with HELPER_FAULT_POINTS (test builds): one
// after every durable step of the transaction. When the environment variable
// kFaultPointVariable names a point as "{name}#{n}" (its n-th passage in this
// process) or "{name}" (its first), the process kills itself with SIGKILL
// there. With kFaultTraceVariable set, each passage writes
// "fault point: {name}#{n}\n" to standard error.
inline constexpr const char* kFaultPointVariable = "HELPER_FAULT_POINT";
inline constexpr const char* kFaultTraceVariable = "HELPER_FAULT_TRACE";
// Every point compiled in; empty without HELPER_FAULT_POINTS.
std::vector<std::string_view> fault_points();

}  // namespace runtime::runtime_update
