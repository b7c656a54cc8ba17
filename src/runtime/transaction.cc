// The activation transaction: backup, transaction record, replacement,
// commit and rollback, with a fault point after every durable step.
#include "runtime/transaction.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "deployment/activation_steps.h"
#include "host/storage.h"
#include "release/manifest.h"
#include "runtime/staging.h"
#include "runtime/status.h"

namespace runtime::runtime_update {

// The release modules share this namespace's name one layer down.
using release::runtime_update::checked_files;
using release::runtime_update::current;
using release::runtime_update::directory;
using release::runtime_update::kMaxEnvelopeBytes;
using release::runtime_update::Manifest;
using release::runtime_update::names;
using release::runtime_update::policy_digest;
using release::runtime_update::public_key;
using release::runtime_update::target_at;
using release::runtime_update::verify;
using release::runtime_update::worker;
namespace {

#if defined(HELPER_FAULT_POINTS)
// Every fault point of this file. FAULT_POINT refuses a name missing here at
// compile time; the crash tests walk every point they see passed, and check
// that each name listed here was passed.
constexpr std::string_view kFaultPoints[] = {
    "activate-backup-created",
    "activate-backup-file-copied",
    "snapshot-directory-created",
    "snapshot-file-copied",
    "snapshot-synced",
    "activate-backup-synced",
    "activate-transaction-written",
    "activate-transaction-synced",
    "activate-deployment-bootstrap-written",
    "activate-deployment-document-written",
    "activate-deployment-applying-recorded",
    "activate-validating-recorded",
    "copy-temporary-synced",
    "copy-renamed",
    "copy-parent-synced",
    "commit-installed-written",
    "commit-transaction-removed",
    "commit-transaction-synced",
    "commit-backup-removed",
    "commit-pending-removed",
    "commit-status-recorded",
    "rollback-state-restored",
    "rollback-state-removed",
    "rollback-state-synced",
    "rollback-failed-written",
    "rollback-installed-written",
    "rollback-transaction-removed",
    "rollback-transaction-synced",
    "rollback-backup-removed",
    "rollback-pending-removed",
    "rollback-status-recorded",
    "stopped-trial-recorded",
    "stopped-trial-failed-removed",
    "stopped-trial-settled",
};

// Evaluated at compile time by FAULT_POINT's static_assert, so a misspelled point name stops the
// build rather than becoming a point that no test can reach.
consteval bool registered(std::string_view name) {
  for (std::string_view point : kFaultPoints) {
    if (point == name) return true;
  }
  return false;
}

// One unbuffered write to descriptor 2, with short writes and errors ignored, so tracing never
// changes the result of the path it traces.
void write_stderr(const std::string& text) {
  const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

// Counts the passage; traces it; dies here when asked to.
void pass_fault_point(std::string_view name) {
  // Counts last for the whole process, so a point passed inside a loop gets numbered labels: the
  // second state file copied by snapshot_state is "snapshot-file-copied#2".
  static std::map<std::string, int, std::less<>> passages;  // main thread only
  const int passage = ++passages[std::string(name)];
  const std::string label = std::string(name) + "#" + std::to_string(passage);
  // Tracing and killing are independent: the trace variable prints every label, and the fault
  // variable names the one label to die at.
  if (std::getenv(kFaultTraceVariable) != nullptr) write_stderr("fault point: " + label + "\n");
  const char* wanted = std::getenv(kFaultPointVariable);
  if (wanted == nullptr) return;
  // A bare name matches only the first passage, so "copy-renamed" and "copy-renamed#1" pick the
  // same moment. SIGKILL cannot be caught, so no destructor, flush or cleanup runs; the disk is
  // left exactly as the steps so far made it.
  if (label == wanted || (passage == 1 && name == wanted)) ::raise(SIGKILL);
}

// The do/while(0) wrapper makes the macro a single statement, so it works after an unbraced if or
// as a switch case body.
#define FAULT_POINT(name)                                        \
  do {                                                           \
    static_assert(registered(name), "unregistered fault point"); \
    pass_fault_point(name);                                      \
  } while (0)
#else
// Without fault points, names are neither checked nor looked up and no environment variable is
// read.
#define FAULT_POINT(name) \
  do {                    \
  } while (0)
#endif

// digest_backup, check_backup, snapshot_state and rollback_at all walk this one list, so a name
// added here is snapshotted, digested, checked and restored together. Any of these files may be
// absent.
constexpr std::array<std::string_view, 5> kStateFiles = {
    "signed-bootstrap.json", "pending-bootstrap.json", "sing-box-cache.db",
    "applied-deployment.json", "activating-deployment.json"};

constexpr std::uint64_t kMaxStateFileBytes = 201326592;  // 192 MiB

std::string in(const std::string& directory, std::string_view name) {
  return base::join_path(directory, name);
}

// Uses lstat, so a dangling symbolic link counts as existing. Any lstat failure, not only ENOENT,
// reads as absent.
bool exists(const std::string& path) { return base::lstat_path(path).ok(); }

// remove_all reports no error for a path that does not exist, so removing an absent tree succeeds.
base::Status remove_tree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return base::system_error(error.value());
  return {};
}

// unlink fails with ENOENT on a missing file, so callers that accept absence check exists first.
base::Status remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::last_system_error();
  return {};
}

// Copies `source` (symbolic links followed) into `destination`, created or
// truncated with `mode` (never through a symbolic link), and fsyncs the
// copy.
base::Status copy_file_synced(const std::string& source, const std::string& destination,
                              mode_t mode) {
  base::UniqueFd in_fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in_fd.valid()) return base::last_system_error();
  struct stat info {};
  if (::fstat(in_fd.get(), &info) != 0) return base::last_system_error();
  // O_NOFOLLOW makes the open fail when the destination is a symbolic link. O_TRUNC clears what an
  // earlier interrupted copy left at the same path.
  base::UniqueFd out_fd(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out_fd.valid()) return base::last_system_error();
  // The mode given to open applies only when the file is created, and it is narrowed by the umask;
  // fchmod sets it exactly even on a reused, truncated file.
  if (::fchmod(out_fd.get(), mode) != 0) return base::last_system_error();
  // In-kernel copy; plain reads and writes where the kernel cannot do it.
  bool kernel_copy = true;
  char buffer[65536];
  for (;;) {
    ssize_t copied;
    if (kernel_copy) {
      // Null offsets use and advance both file offsets, so each call continues where the last one
      // stopped. The loop repeats until a call returns 0 at the end of the source.
      copied = ::copy_file_range(in_fd.get(), nullptr, out_fd.get(), nullptr, 1u << 30, 0);
      // These errors mean the kernel cannot copy between this pair of files. Earlier successful
      // calls have already advanced the offsets, so the read/write path resumes at the same byte
      // without copying anything twice.
      if (copied < 0 &&
          (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernel_copy = false;
        continue;
      }
    } else {
      copied = ::read(in_fd.get(), buffer, sizeof buffer);
      if (copied > 0) {
        // write_all takes care of short writes. A zero-length read falls through to the
        // end-of-file break below.
        RETURN_IF_ERROR(base::write_all(
            out_fd.get(), std::string_view(buffer, static_cast<std::size_t>(copied))));
      }
    }
    // EINTR from either path retries the same step. Any other error returns and leaves a partial
    // destination: copy_private unlinks its temporary, and a partial backup is removed by the next
    // activate_at.
    if (copied < 0) {
      if (errno == EINTR) continue;
      return base::last_system_error();
    }
    if (copied == 0) break;
  }
  // The data is fsynced before anything renames or digests the copy. close's own error is reported
  // as well; release() hands the descriptor to close so UniqueFd does not close it a second time.
  RETURN_IF_ERROR(base::fsync_fd(out_fd.get()));
  if (::close(out_fd.release()) != 0) return base::last_system_error();
  return {};
}

// A marker file holding "1" (a request to the stage worker).
base::Status write_marker(const std::string& path) { return base::write_private_text(path, "1"); }

base::Result<std::string> read_transaction(const std::string& update_directory) {
  return base::read_file(in(update_directory, "transaction.json"));
}

// The member of the transaction record holding the digests of the backup:
// backup-relative path ("sing-box", "state/signed-bootstrap.json") to
// lowercase hexadecimal SHA-256.
constexpr std::string_view kBackupDigests = "backupSha256";

using BackupDigests = std::map<std::string, std::string, std::less<>>;

// One parsed transaction.json, shared by commit, rollback_at and record_stopped_trial.
struct Transaction {
  // The record without its backup digests: what installed.json and
  // failed.json keep of it.
  base::json::Value document;
  // version is the release being activated; previous_version is current(config) as activate_at
  // read it before replacing anything.
  std::uint64_t version = 0;
  std::uint64_t previous_version = 0;
  // Absent in a record written before backups were digested.
  std::optional<BackupDigests> backup_digests;
};

base::Result<Transaction> parse_transaction(const std::string& text) {
  Transaction transaction;
  // Members go through Fields, which is given the four member names a record may carry.
  // deploymentId is not read here and stays in document.
  ASSIGN_OR_RETURN(transaction.document, base::json::parse(text));
  ASSIGN_OR_RETURN(const base::json::Fields fields,
                   base::json::Fields::open(transaction.document,
                                            {"version", "previousVersion", "deploymentId",
                                             kBackupDigests},
                                            "a runtime transaction record"));
  ASSIGN_OR_RETURN(transaction.version, fields.unsigned_integer("version", UINT64_MAX));
  ASSIGN_OR_RETURN(transaction.previous_version,
                   fields.unsigned_integer("previousVersion", UINT64_MAX));
  // Each digest must be a string of exactly 64 characters. The characters are not checked as
  // hexadecimal here; a bad one simply fails check_backup's comparison.
  if (const base::json::Value* digests = fields.optional_any(kBackupDigests)) {
    const base::json::Object* object = digests->if_object();
    if (object == nullptr) return base::Error("invalid runtime backup digests");
    BackupDigests parsed;
    for (const auto& [name, value] : *object) {
      const base::json::String* hex = value.if_string();
      if (hex == nullptr || hex->size() != 64) return base::Error("invalid runtime backup digests");
      parsed.emplace(std::string(name), std::string(*hex));
    }
    transaction.backup_digests = std::move(parsed);
    // Dropped from document, so installed.json and failed.json never carry digests.
    // {"version":5,"previousVersion":4,"deploymentId":null,"backupSha256":{…}} leaves
    // {"version":5,"previousVersion":4,"deploymentId":null}.
    transaction.document.as_object().erase(kBackupDigests);
  }
  return transaction;
}

// The digest of every file of a complete backup, as the record keeps it.
base::Result<base::json::Value> digest_backup(const std::string& backup) {
  base::json::Object digests;
  // Every runtime file must be in the backup; a missing one fails the digest and with it the
  // activation.
  for (std::string_view name : names()) {
    ASSIGN_OR_RETURN(digests[name], release::runtime_update::digest(in(backup, name)));
  }
  for (std::string_view name : kStateFiles) {
    const std::string copy = in(in(backup, "state"), name);
    // A state file absent at backup time gets no key. check_backup relies on this to tell "never
    // snapshotted" from "removed since".
    if (!exists(copy)) continue;
    ASSIGN_OR_RETURN(digests["state/" + std::string(name)], release::runtime_update::digest(copy));
  }
  return base::json::Value(std::move(digests));
}

base::Error backup_mismatch(const std::string& path) {
  return base::Error("runtime backup " + path +
                     " does not match the digest recorded when it was made; the installed "
                     "runtime is left as it is");
}

// Before a rollback installs anything: every file the backup holds, and
// only those, has the digest the record gave it.
base::Status check_backup(const std::string& backup, const BackupDigests& recorded) {
  // expected counts the recorded keys that matched a file. A file with no recorded key, or one
  // whose digest cannot be read, counts as a mismatch rather than a plain I/O error.
  std::size_t expected = 0;
  const auto check = [&](const std::string& key, const std::string& path) -> base::Status {
    const auto found = recorded.find(key);
    if (found == recorded.end()) return backup_mismatch(path);
    ++expected;
    base::Result<std::string> actual = release::runtime_update::digest(path);
    if (!actual.ok() || *actual != found->second) {
      return backup_mismatch(path);
    }
    return {};
  };
  for (std::string_view name : names()) {
    RETURN_IF_ERROR(check(std::string(name), in(backup, name)));
  }
  // A present state copy must match its digest. A recorded copy that has since disappeared is a
  // mismatch, because restoring without it would delete the live file.
  for (std::string_view name : kStateFiles) {
    const std::string copy = in(in(backup, "state"), name);
    const std::string key = "state/" + std::string(name);
    if (exists(copy)) {
      RETURN_IF_ERROR(check(key, copy));
    } else if (recorded.contains(key)) {
      return backup_mismatch(copy);
    }
  }
  // A digest of a file no backup has is not this backup's record.
  if (expected != recorded.size()) return backup_mismatch(backup);
  // For example, 3 runtime files and 2 state copies give expected 5; a record holding a sixth key
  // "state/x" has size 6 and is refused.
  return {};
}

// The {"state","version"} shape that status() returns and settle_without_transaction reads back.
base::json::Value status_value(std::string_view state, std::uint64_t version) {
  base::json::Object object;
  object["state"] = state;
  object["version"] = version;
  return object;
}

// The staged release, verified with `key`. nullopt when it is not newer
// than the installed runtime: a commit that a crash interrupted left it
// behind, so it is removed without blaming it (status "current").
base::Result<std::optional<Manifest>> verified_pending(const host::Config& config,
                                                       const base::Ed25519PublicKey& key) {
  const std::string pending = in(directory(config), "pending");
  // Read only up to kMaxEnvelopeBytes. verify is passed 0 here and current(config) in
  // activation_failed_at; this function does its own newer-than-installed comparison below.
  ASSIGN_OR_RETURN(const std::string envelope,
                   base::read_file(in(pending, "release.json"), kMaxEnvelopeBytes,
                                   "runtime manifest too large"));
  ASSIGN_OR_RETURN(Manifest manifest, verify(envelope, key, 0, host::unix_time()));
  const std::uint64_t installed = current(config);
  // Strictly greater. With installed 7 and a staged 7, pending is removed and status becomes
  // {"state":"current","version":7}.
  if (manifest.version > installed) return std::optional<Manifest>(std::move(manifest));
  RETURN_IF_ERROR(remove_tree(pending));
  RETURN_IF_ERROR(record(config, status_value("current", installed)));
  return std::optional<Manifest>();
}

// What an interrupted commit or rollback leaves once transaction.json is
// gone: the installed files stand; finish the tidying it did not reach.
base::Status settle_without_transaction(const host::Config& config) {
  const std::string update_directory = directory(config);
  const std::string backup = in(update_directory, "backup");
  // Errors from this removal are ignored; an attempt is made again whenever no transaction is
  // found.
  if (exists(backup)) (void)remove_tree(backup);
  const std::optional<base::json::Object> status =
      base::json::read_object_file(in(update_directory, "status.json"));
  if (!status) return {};
  const base::json::Value* state = status->if_contains("state");
  const base::json::Value* version = status->if_contains("version");
  // Only a "validating" status with a numeric version is finished here; any other status.json, or
  // none, is left as it is.
  if (state == nullptr || !state->is_string() || state->as_string() != "validating" ||
      version == nullptr || !version->is_number()) {
    return {};
  }
  std::error_code conversion;
  // A version that does not convert to uint64 leaves the status untouched rather than failing the
  // caller.
  const std::uint64_t activated = version->to_number<std::uint64_t>(conversion);
  if (conversion) return {};
  const std::string pending = in(update_directory, "pending");
  if (exists(pending)) RETURN_IF_ERROR(remove_tree(pending));
  // The outcome is judged by the installed version. After a status
  // {"state":"validating","version":9}, a current(config) of 9 records "current", and 8 records
  // "rolledBack".
  const bool committed = current(config) >= activated;
  return record(config, status_value(committed ? "current" : "rolledBack", activated));
}

}  // namespace

// Makes a create, rename or unlink in `directory` durable. Each such step below syncs before the
// next fault point, so a crash there sees the step as done.
base::Status sync_directory(const std::string& directory) {
  return base::fsync_directory(directory);
}

base::Status copy_private(const std::string& source, const std::string& destination, mode_t mode,
                          std::optional<std::string_view> expected_sha256) {
  const std::string parent = base::parent_path(destination);
  if (parent.empty()) return base::Error("destination parent missing");
  // A sibling in the same directory, so the rename below replaces the destination in one step and
  // a crash leaves either the old file or the complete new one. ".../sing-box" gives
  // ".../sing-box.runtime-new", and "applied-deployment.json" gives
  // "applied-deployment.runtime-new".
  const std::string temporary =
      std::filesystem::path(destination).replace_extension("runtime-new").string();
  base::Status copied = copy_file_synced(source, temporary, mode);
  // The digest is taken from the synced temporary, so a backup changed after check_backup is still
  // refused before it replaces anything. The error names the source.
  if (copied.ok() && expected_sha256) {
    // What is about to be installed, not only what was read before.
    base::Result<std::string> actual = release::runtime_update::digest(temporary);
    if (!actual.ok()) {
      copied = std::move(actual).error();
    } else if (*actual != *expected_sha256) {
      copied = backup_mismatch(source);
    }
  }
  if (!copied.ok()) {
    ::unlink(temporary.c_str());
    return copied;
  }
  FAULT_POINT("copy-temporary-synced");
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    base::Error error = base::last_system_error();
    ::unlink(temporary.c_str());
    return error;
  }
  FAULT_POINT("copy-renamed");
  // The rename is durable only once the parent's entry is synced.
  RETURN_IF_ERROR(sync_directory(parent));
  FAULT_POINT("copy-parent-synced");
  return {};
}

base::Status snapshot_state(const std::string& state_directory, const std::string& backup) {
  const std::string snapshot = in(backup, "state");
  RETURN_IF_ERROR(host::private_dir(snapshot));
  FAULT_POINT("snapshot-directory-created");
  for (std::string_view name : kStateFiles) {
    const std::string source = in(state_directory, name);
    // stat follows symbolic links, so a missing or dangling entry is skipped. lstat then refuses a
    // symbolic link or any non-regular file, as well as an oversized one: a 200 MiB cache
    // (209715200 bytes) stops the snapshot.
    if (!base::stat_path(source).ok()) continue;
    ASSIGN_OR_RETURN(const struct stat info, base::lstat_path(source));
    if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxStateFileBytes) {
      return base::Error("cached runtime state exceeds safe snapshot bound");
    }
    RETURN_IF_ERROR(copy_file_synced(source, in(snapshot, name), 0600));
    FAULT_POINT("snapshot-file-copied");
  }
  RETURN_IF_ERROR(sync_directory(snapshot));
  FAULT_POINT("snapshot-synced");
  return {};
}

base::Result<bool> activate(const host::Config& config) {
  // Cheap refusals come first. activate_at repeats the pending and verification checks, because it
  // is also called directly with a given helper path and key.
  if (!exists(in(directory(config), "pending"))) return false;
  ASSIGN_OR_RETURN(const base::Ed25519PublicKey key, public_key());
  ASSIGN_OR_RETURN(const std::optional<Manifest> manifest, verified_pending(config, key));
  if (!manifest) return false;
  // The disk-space rule (no downloads pending), before anything is copied:
  // when it fails the activation is postponed (false), not refused.
  if (!ensure_capacity(config, manifest->files, false).ok()) return false;
  // The helper path from which target_at resolves the installed file locations.
  ASSIGN_OR_RETURN(const std::string helper, worker());
  return activate_at(config, helper, key);
}

base::Result<bool> activate_at(const host::Config& config, const std::string& helper_path,
                               const base::Ed25519PublicKey& key) {
  const std::string update_directory = directory(config);
  const std::string pending = in(update_directory, "pending");
  const std::string backup = in(update_directory, "backup");
  // 1-3: a staged release, checked against this policy and this key.
  if (!exists(pending)) return false;
  // The staged digest must equal the current policy digest as an exact string. A difference
  // returns false and leaves the release staged.
  ASSIGN_OR_RETURN(const std::string staged_policy, base::read_file(in(pending, "policy.sha256")));
  ASSIGN_OR_RETURN(const std::string policy, policy_digest(config.state_directory));
  if (staged_policy != policy) return false;
  ASSIGN_OR_RETURN(const std::optional<Manifest> manifest, verified_pending(config, key));
  if (!manifest) return false;
  // The staged files must match the manifest before any backup is made.
  RETURN_IF_ERROR(checked_files(pending, manifest->files));

  // 4-6: a complete, durable backup of the installed runtime and the state.
  if (exists(backup)) RETURN_IF_ERROR(remove_tree(backup));
  RETURN_IF_ERROR(host::private_dir(backup));
  FAULT_POINT("activate-backup-created");
  std::array<std::string, 3> targets;
  for (std::size_t i = 0; i < names().size(); ++i) {
    // The same targets are reused by the replacement loop, so the backup and the install touch
    // identical paths.
    ASSIGN_OR_RETURN(targets[i], target_at(config, helper_path, names()[i]));
    RETURN_IF_ERROR(copy_file_synced(targets[i], in(backup, names()[i]), 0700));
    FAULT_POINT("activate-backup-file-copied");
  }
  RETURN_IF_ERROR(snapshot_state(config.state_directory, backup));
  RETURN_IF_ERROR(sync_directory(backup));
  FAULT_POINT("activate-backup-synced");

  // 7: a release carried by a deployment must match it.
  base::json::Value deployment_id = nullptr;
  std::optional<deployment::client_update::WantedDeployment> carried;
  // lstat, so a symbolic link named deployment.json counts as no deployment. A failed deployment
  // check returns before any transaction exists.
  const base::Result<struct stat> deployment_file = base::lstat_path(in(pending, "deployment.json"));
  if (deployment_file.ok() && S_ISREG(deployment_file->st_mode)) {
    ASSIGN_OR_RETURN(carried, deployment::client_update::check_staged_deployment(
                                  config, pending, manifest->version, key));
    deployment_id = base::json::String(carried->deployment.deployment_id);
  }

  // 8: from here on a crash leaves a transaction that rollback undoes.
  base::json::Object transaction;
  // The record is written only after the backup is complete and synced. A crash before this point
  // leaves no transaction, only a backup that the next activation removes.
  transaction["version"] = manifest->version;
  transaction["previousVersion"] = current(config);
  transaction["deploymentId"] = deployment_id;
  // Digests are taken from the synced backup on disk, which is exactly what check_backup compares
  // later.
  ASSIGN_OR_RETURN(transaction[kBackupDigests], digest_backup(backup));
  RETURN_IF_ERROR(host::persist_private_json(in(update_directory, "transaction.json"),
                                             base::json::Value(std::move(transaction))));
  FAULT_POINT("activate-transaction-written");
  RETURN_IF_ERROR(sync_directory(update_directory));
  FAULT_POINT("activate-transaction-synced");

  // 9-11: the new files in place, one durable replacement at a time.
  for (std::size_t i = 0; i < names().size(); ++i) {
    // Each replacement is atomic, but the set is not: a crash between two of them leaves a mix of
    // files, which the transaction written above lets rollback undo.
    RETURN_IF_ERROR(copy_private(in(pending, names()[i]), targets[i]));
  }
  if (carried) {
    using deployment::client_update::ApplyingStep;
    RETURN_IF_ERROR(deployment::client_update::begin_applying(
        config, *carried, [](ApplyingStep step) {
          switch (step) {
            case ApplyingStep::kBootstrapWritten:
              FAULT_POINT("activate-deployment-bootstrap-written");
              break;
            case ApplyingStep::kDocumentWritten:
              FAULT_POINT("activate-deployment-document-written");
              break;
            case ApplyingStep::kApplyingRecorded:
              FAULT_POINT("activate-deployment-applying-recorded");
              break;
          }
        }));
  }
  // Written last. A crash before this point leaves a transaction under the old status; after it,
  // the status names the version that settle_without_transaction finishes.
  RETURN_IF_ERROR(record(config, status_value("validating", manifest->version)));
  FAULT_POINT("activate-validating-recorded");
  return true;
}

base::Status commit(const host::Config& config, const host::RotatingLogger& logger) {
  const std::string update_directory = directory(config);
  ASSIGN_OR_RETURN(const std::string text, read_transaction(update_directory));
  ASSIGN_OR_RETURN(const Transaction transaction, parse_transaction(text));
  // installed.json is written before transaction.json is removed. Once the removal is synced,
  // rollback_at no longer undoes this release.
  RETURN_IF_ERROR(
      host::persist_private_json(in(update_directory, "installed.json"), transaction.document));
  FAULT_POINT("commit-installed-written");
  RETURN_IF_ERROR(remove_file(in(update_directory, "transaction.json")));
  FAULT_POINT("commit-transaction-removed");
  RETURN_IF_ERROR(sync_directory(update_directory));
  FAULT_POINT("commit-transaction-synced");
  (void)remove_tree(in(update_directory, "backup"));
  FAULT_POINT("commit-backup-removed");
  (void)remove_tree(in(update_directory, "pending"));
  FAULT_POINT("commit-pending-removed");
  RETURN_IF_ERROR(record(config, status_value("current", transaction.version)));
  FAULT_POINT("commit-status-recorded");
  // A receipt failure leaves the commit standing; the check marker asks the stage worker to try
  // the refresh again.
  if (base::Status receipt = deployment::client_update::committed(config); !receipt.ok()) {
    logger.event("client-update",
                 "runtime committed; receipt refresh deferred: " + receipt.error().message());
    (void)write_marker(in(update_directory, "check"));
  }
  return {};
}

base::Result<bool> rollback(const host::Config& config) {
  ASSIGN_OR_RETURN(const std::string helper, worker());
  return rollback_at(config, helper);
}

base::Result<bool> rollback_at(const host::Config& config, const std::string& helper_path) {
  const std::string update_directory = directory(config);
  const std::string backup = in(update_directory, "backup");
  // With no transaction there is nothing to undo, only tidying, and the result is false.
  if (!exists(in(update_directory, "transaction.json"))) {
    RETURN_IF_ERROR(settle_without_transaction(config));
    return false;
  }
  ASSIGN_OR_RETURN(const std::string text, read_transaction(update_directory));
  ASSIGN_OR_RETURN(const Transaction transaction, parse_transaction(text));
  // A record from before backups were digested is restored as it always
  // was: its own helper activated without digests, and the state directory
  // it lies in has been proven root's alone. The digests guard the backup
  // against a change made after the record; whoever could forge the record
  // could forge its digests as well.
  const BackupDigests* digests =
      transaction.backup_digests ? &*transaction.backup_digests : nullptr;
  if (digests != nullptr) RETURN_IF_ERROR(check_backup(backup, *digests));
  const auto expected = [&](const std::string& key) -> std::optional<std::string_view> {
    if (digests == nullptr) return std::nullopt;
    // at() cannot miss here: check_backup has already required a recorded key for every runtime
    // file and every present state copy.
    return digests->at(key);
  };
  for (std::string_view name : names()) {
    ASSIGN_OR_RETURN(const std::string target, target_at(config, helper_path, name));
    RETURN_IF_ERROR(copy_private(in(backup, name), target, 0755, expected(std::string(name))));
  }
  const std::string snapshot = in(backup, "state");
  // A backup without a state directory skips state restoration entirely.
  if (const auto info = base::lstat_path(snapshot); info.ok() && S_ISDIR(info->st_mode)) {
    for (std::string_view name : kStateFiles) {
      const std::string saved = in(snapshot, name);
      const std::string live = in(config.state_directory, name);
      // Anything in the snapshot that is not a regular file counts as absent, so its live
      // counterpart is removed.
      if (const auto copy = base::lstat_path(saved); copy.ok() && S_ISREG(copy->st_mode)) {
        RETURN_IF_ERROR(
            copy_private(saved, live, 0600, expected("state/" + std::string(name))));
        if (::chmod(live.c_str(), 0600) != 0) return base::last_system_error();
        FAULT_POINT("rollback-state-restored");
      } else if (exists(live)) {
        // Created after the snapshot.
        RETURN_IF_ERROR(remove_file(live));
        FAULT_POINT("rollback-state-removed");
      }
    }
    RETURN_IF_ERROR(sync_directory(config.state_directory));
    FAULT_POINT("rollback-state-synced");
  }
  (void)deployment::client_update::record_rolled_back(config, "candidate-startup-failed");

  // Until transaction.json is removed, a crash reruns the whole rollback from the intact backup.
  // After that, settle_without_transaction sees current(config) below the version and records
  // "rolledBack".
  RETURN_IF_ERROR(
      host::persist_private_json(in(update_directory, "failed.json"), transaction.document));
  FAULT_POINT("rollback-failed-written");
  base::json::Object installed;
  installed["version"] = transaction.previous_version;
  RETURN_IF_ERROR(host::persist_private_json(in(update_directory, "installed.json"),
                                             base::json::Value(std::move(installed))));
  FAULT_POINT("rollback-installed-written");
  RETURN_IF_ERROR(remove_file(in(update_directory, "transaction.json")));
  FAULT_POINT("rollback-transaction-removed");
  RETURN_IF_ERROR(sync_directory(update_directory));
  FAULT_POINT("rollback-transaction-synced");
  // Unlike in commit, failures of the later removals here fail the rollback.
  RETURN_IF_ERROR(remove_tree(backup));
  FAULT_POINT("rollback-backup-removed");
  const std::string pending = in(update_directory, "pending");
  if (exists(pending)) {
    RETURN_IF_ERROR(remove_tree(pending));
    FAULT_POINT("rollback-pending-removed");
  }
  RETURN_IF_ERROR(record(config, status_value("rolledBack", transaction.version)));
  FAULT_POINT("rollback-status-recorded");
  return true;
}

base::Status record_stopped_trial(const host::Config& config) {
  const std::string update_directory = directory(config);
  // Acts only while a trial's transaction is open. The marker keeps that trial's version for
  // excuse_stopped_trial to match.
  if (!exists(in(update_directory, "transaction.json"))) return {};
  ASSIGN_OR_RETURN(const std::string text, read_transaction(update_directory));
  ASSIGN_OR_RETURN(const Transaction transaction, parse_transaction(text));
  base::json::Object stopped;
  stopped["version"] = transaction.version;
  RETURN_IF_ERROR(host::persist_private_json(in(update_directory, kStoppedTrialFile),
                                             base::json::Value(std::move(stopped))));
  RETURN_IF_ERROR(sync_directory(update_directory));
  FAULT_POINT("stopped-trial-recorded");
  return {};
}

base::Result<bool> excuse_stopped_trial(const host::Config& config, bool stopped_now) {
  const std::string update_directory = directory(config);
  // Not rolled back yet: the next rollback comes first.
  if (exists(in(update_directory, "transaction.json"))) return false;
  const std::string marker = in(update_directory, kStoppedTrialFile);
  const bool recorded = exists(marker);
  // A trial stopped earlier (the marker exists) or stopped just now is excused; otherwise the
  // result is false.
  if (!recorded && !stopped_now) return false;
  // The rollback recorded the stopped release as failed; a failed record
  // naming another release is not this trial's and stays.
  const std::string failed = in(update_directory, "failed.json");
  // A marker holding 12 removes a failed.json that names 12 and keeps one that names 11. With no
  // marker, a failed.json is removed whatever release it names.
  if (exists(failed) && (!recorded || release::runtime_update::read_number(failed) ==
                                          release::runtime_update::read_number(marker))) {
    RETURN_IF_ERROR(remove_file(failed));
    RETURN_IF_ERROR(sync_directory(update_directory));
    FAULT_POINT("stopped-trial-failed-removed");
  }
  (void)deployment::client_update::record_pending(config);
  (void)write_marker(in(update_directory, "check"));
  // The marker is removed last, so a crash before this point repeats the whole excuse.
  if (recorded) {
    RETURN_IF_ERROR(remove_file(marker));
    RETURN_IF_ERROR(sync_directory(update_directory));
    FAULT_POINT("stopped-trial-settled");
  }
  return true;
}

base::Status activation_failed(const host::Config& config) {
  ASSIGN_OR_RETURN(const std::string helper, worker());
  ASSIGN_OR_RETURN(const base::Ed25519PublicKey key, public_key());
  return activation_failed_at(config, helper, key);
}

base::Status activation_failed_at(const host::Config& config, const std::string& helper_path,
                                  const base::Ed25519PublicKey& key) {
  const std::string update_directory = directory(config);
  // When a transaction existed, rollback_at has already removed pending, so the envelope read
  // below fails and failed.json keeps the record that rollback wrote. The branch acts only when
  // the activation failed before transaction.json existed.
  RETURN_IF_ERROR(rollback_at(config, helper_path));
  RETURN_IF_ERROR(
      deployment::client_update::record_rolled_back(config, "runtime-activation-refused"));
  const std::string pending = in(update_directory, "pending");
  if (auto envelope = base::read_file(in(pending, "release.json"), kMaxEnvelopeBytes,
                                      "runtime manifest too large");
      envelope.ok()) {
    // An envelope that does not verify leaves failed.json unwritten here.
    if (auto manifest = verify(*envelope, key, current(config), host::unix_time()); manifest.ok()) {
      base::json::Object failed;
      failed["version"] = manifest->version;
      RETURN_IF_ERROR(host::persist_private_json(in(update_directory, "failed.json"),
                                                 base::json::Value(std::move(failed))));
    }
  }
  // Whatever state was reached, neither a staged release nor a backup survives a refused
  // activation.
  for (const std::string& path : {pending, in(update_directory, "backup")}) {
    if (exists(path)) RETURN_IF_ERROR(remove_tree(path));
  }
  base::json::Object status;
  status["state"] = "failed";
  status["error"] = "runtime-activation-refused";
  return record(config, base::json::Value(std::move(status)));
}

// Lists the registered fault points for the crash tests; it is empty in builds without fault
// points.
std::vector<std::string_view> fault_points() {
#if defined(HELPER_FAULT_POINTS)
  return {std::begin(kFaultPoints), std::end(kFaultPoints)};
#else
  return {};
#endif
}

}  // namespace runtime::runtime_update
