// Supervised child processes: the start-up handshake that keeps a child in
// its own process group idle until its parent holds that group, the bounded
// runner of update checks, the polite-then-forced end of a child, and the
// child's side of the handshake and of the watch on its parent.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"

namespace release::runtime_process {

// Set (to "1") by the supervisor for its helper daemon child.
inline constexpr char kSupervisedVariable[] = "TAVREL_RUNTIME_SUPERVISED";
// Set (to "1") by runtime staging for a candidate helper run in a check mode.
inline constexpr char kCheckSupervisedVariable[] = "TAVREL_RUNTIME_CHECK_SUPERVISED";

// The process group of a supervised child: the child's pid, because the
// child was started as the leader of a new group.
class ProcessTree {
 public:
  // REQUIRES: `child` was just started as the leader of a new process group
  // (SpawnOptions::process_group = 0), normally with Stdio::kPipe on its
  // standard input.
  // Takes the standard-input pipe out of `child`, writes the handshake byte
  // "1" and closes the pipe. Without a pipe: SIGKILL to the child's group and
  // "helper startup pipe missing"; a failed write: SIGKILL to the group and
  // the system error. The child is not reaped here, on any path.
  static base::Result<ProcessTree> attach(base::Child& child);

  pid_t group() const { return group_; }

 private:
  explicit ProcessTree(pid_t group) : group_(group) {}
  pid_t group_;
};

// Runs `command` (its stdin, stdout and stderr settings are replaced) with a
// limit of `limit_seconds`, polling every 100 ms. Standard input and output
// are the null device, standard error a pipe read by a reader thread. When
// the child's environment has TAVREL_RUNTIME_CHECK_SUPERVISED, the child is
// started as the leader of a new process group with a pipe on standard
// input, attached with ProcessTree::attach, and its whole group is killed
// with SIGKILL once it has ended, whatever the outcome, before the child is
// reaped (while the group's id is still the child's). The child gets
// SIGKILL when the calling thread ends, and so whenever this process ends
// (a parent-death signal).
// Success when the child exits with status 0 in time. Errors, exactly:
//   the start error; the handshake error (the child killed and reaped);
//   "runtime command stderr pipe missing";
//   "runtime command failed: exit status: {code}" or
//   "runtime command failed: signal: {number} ({name})";
//   "runtime command timed out" (the child killed and reaped at the limit);
//   the error of the status check;
// each followed by ": " and the captured error output (read_command_error)
// when that is not empty. The child is always reaped when this returns.
// Once the child has been reaped, the reader takes only what is already in
// the pipe: a grandchild that keeps the pipe open cannot hold this call.
base::Status command_status(base::SpawnOptions command, std::uint64_t limit_seconds);

// Reads `pipe` in 1024-byte pieces until end of file or a read error, keeps
// the first 4096 bytes (the rest is read and dropped, so the writer never
// blocks on a full pipe), closes the pipe and returns
// clean_command_error() of what was kept.
std::string read_command_error(base::UniqueFd pipe);

// The first 4096 bytes of `captured`, decoded as UTF-8 with every invalid
// sequence replaced by U+FFFD, every line feed and carriage return turned
// into a space, and Unicode white space trimmed at both ends.
std::string clean_command_error(std::string_view captured);

// Sends SIGTERM to the child (not its group), checks up to 50 times, 100 ms
// apart, whether it has ended (errors of the check are ignored), then sends
// SIGKILL and reaps it, ignoring errors. A pause between checks ends early
// when the child ends, so a child that obeys SIGTERM is reaped at once.
// Blocks for up to about 5 s. With `with_group` (a child that leads its own
// process group) the rest of the group is killed too, before the child is
// reaped (base::Child::kill_group_and_reap); otherwise it is the caller's
// business.
void stop(base::Child& child, bool with_group = false);

// --- The child's side (the program's start-up) ---

// Reads exactly one byte from standard input and requires it to be "1"; on
// any other outcome (read error, end of input, another byte) ends the
// process with status 1 without a word. Called first thing by a process
// started with one of the two supervision variables.
void require_handshake_byte();

// Records the current parent process id and starts a detached thread that
// compares it with getppid() every 500 ms (sleeping first) and stores true
// in `shutdown_requested` when they differ, then ends. A thread that cannot
// be started ends the process ("failed to spawn thread").
void start_parent_watch(std::atomic<bool>& shutdown_requested);

}  // namespace release::runtime_process
