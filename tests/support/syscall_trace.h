// The file-system calls a process really made, recorded with strace, and
// the questions durability tests ask of their order: was a file fsynced
// after its last write and before its rename, was a directory synced
// between two events.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace test {

// What strace records for the tests below, as its -e argument.
inline constexpr const char* kTracedCalls =
    "trace=openat,write,pwrite64,copy_file_range,fsync,rename,renameat,renameat2,unlink,unlinkat,"
    "sendto";

enum class TraceKind { kWrite, kFsync, kRename, kUnlink, kSend };

struct TraceEvent {
  TraceKind kind;
  std::string path;    // written, synced, removed or renamed from; the data sent (as strace shows it)
  std::string target;  // renamed to; the socket sent on ("socket:[inode]")
};

// The events of an strace log written with -y (descriptors shown with their
// paths). Only successful calls count; a created file counts as written.
std::vector<TraceEvent> parse_trace(const std::string& log);

class TraceOrder {
 public:
  explicit TraceOrder(std::vector<TraceEvent> events) : events_(std::move(events)) {}

  // Index of the first event at or after `from` matching; nullopt if none.
  template <typename Match>
  std::optional<std::size_t> find(Match match, std::size_t from = 0) const {
    for (std::size_t i = from; i < events_.size(); ++i) {
      if (match(events_[i])) return i;
    }
    return std::nullopt;
  }
  // The first event of `kind` on `path` at or after `from`.
  std::optional<std::size_t> find(TraceKind kind, const std::string& path, std::size_t from = 0) const;
  // The first rename to `target` at or after `from`.
  std::optional<std::size_t> find_rename_to(const std::string& target, std::size_t from = 0) const;
  // `path` is fsynced at an index in [from, to).
  bool synced_between(const std::string& path, std::size_t from, std::size_t to) const;
  // Renames of a file not fsynced after its last write and before the rename.
  std::vector<std::string> unsynced_renames() const;
  const std::vector<TraceEvent>& events() const { return events_; }

 private:
  std::vector<TraceEvent> events_;
};

// `path` lies inside `directory`.
bool path_under(const std::string& path, const std::string& directory);

// strace attached to a running process and all its threads, writing
// kTracedCalls to `log`. Attached once the constructor returns (attached()
// says whether it worked); detached, leaving the process running, on
// detach() or destruction.
class AttachedTrace {
 public:
  AttachedTrace(pid_t pid, std::string log);
  ~AttachedTrace();
  AttachedTrace(const AttachedTrace&) = delete;
  AttachedTrace& operator=(const AttachedTrace&) = delete;

  bool attached() const { return attached_; }
  // Ends the trace; the log is complete afterwards.
  void detach();

 private:
  std::string log_;
  pid_t tracer_ = -1;
  bool attached_ = false;
};

}  // namespace test
