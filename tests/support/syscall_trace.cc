// The strace log reader and the attached tracer of syscall_trace.h.
#include "support/syscall_trace.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "support/temp_dir.h"

namespace test {
namespace {

// strace pads a short line with spaces up to its return-value column, so
// ") = 0" may read ")          = 0"; the patterns below expect one space.
// Most lines are longer than that column, but the second half of a split
// call (below) is always short: without this, a call that another thread
// interrupted (more of them the busier the machine) went unseen.
std::string unpadded(std::string line) {
  // Uses the last " = " so that an " = " inside a quoted argument earlier on the line is ignored.
  // Example: "close(3)          = 0" has start walk back over the spaces to just after ')', and
  // erasing them gives "close(3) = 0".
  const std::size_t equals = line.rfind(" = ");
  // A line with no result, such as an exit notice, passes unchanged.
  if (equals == std::string::npos) return line;
  std::size_t start = equals;
  while (start > 0 && line[start - 1] == ' ') --start;
  // Spaces are removed only when a closing parenthesis comes right before them; otherwise the line
  // is kept as it was.
  if (start > 0 && line[start - 1] == ')') line.erase(start, equals - start);
  return line;
}

// With -f, a call another thread interrupts is split into "<unfinished ...>"
// and "<... name resumed>" lines; both halves joined, at the place of the
// second, when the call had completed.
std::vector<std::string> joined_lines(const std::string& log) {
  // Group 1 is the thread id that -f writes first. Group 2 is what follows "resumed>", which
  // continues the argument list of the held first half.
  static const std::regex resumed_re(R"re(^(\d+)\s+<\.\.\. \w+ resumed>(.*)$)re");
  constexpr std::string_view kUnfinished = " <unfinished ...>";
  // Keyed by thread id: a thread has one call in flight at a time, so a newer unfinished line for
  // the same id replaces the older one.
  std::map<std::string, std::string> open_calls;
  std::vector<std::string> lines;
  std::istringstream in(log);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    // The first half is held back and not emitted. If its resumed half never comes, for instance
    // because the trace ended first, the call is dropped.
    if (line.ends_with(kUnfinished)) {
      // The id is the text up to the first space or tab, which is the same text that the \d+ of
      // resumed_re captures.
      const std::string pid = line.substr(0, line.find_first_of(" \t"));
      open_calls[pid] = line.substr(0, line.size() - kUnfinished.size());
    } else if (std::regex_match(line, m, resumed_re)) {
      auto start = open_calls.find(m[1]);
      // A resumed half with no held first half, such as a call that began before strace attached,
      // is skipped.
      if (start == open_calls.end()) continue;
      // Example: "12 write(3</x>, "ab", 2" joined with ")   = 2" and then unpadded gives "12
      // write(3</x>, "ab", 2) = 2".
      lines.push_back(unpadded(start->second + m[2].str()));
      open_calls.erase(start);
    } else {
      lines.push_back(unpadded(line));
    }
  }
  return lines;
}

// The thread ids of `pid`.
std::vector<std::string> tasks_of(pid_t pid) {
  std::vector<std::string> tasks;
  // If the process is gone, there is no task directory and the list comes back empty.
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return tasks;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and "..".
    if (entry->d_name[0] != '.') tasks.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return tasks;
}

// Every thread of `pid` is traced by `tracer`.
bool traced_by(pid_t pid, pid_t tracer) {
  // An empty task list counts as not traced, so the attach loop keeps polling until strace exits
  // or the deadline passes.
  const std::vector<std::string> tasks = tasks_of(pid);
  if (tasks.empty()) return false;
  // The trailing newline stops tracer 12 from matching a "TracerPid:\t123" line.
  const std::string wanted = "TracerPid:\t" + std::to_string(tracer) + "\n";
  for (const std::string& task : tasks) {
    const std::string status =
        read_text("/proc/" + std::to_string(pid) + "/task/" + task + "/status");
    // A single thread not yet traced is enough to return false, so the wait covers every thread
    // and not just the main one.
    if (status.find(wanted) == std::string::npos) return false;
  }
  return true;
}

}  // namespace

std::vector<TraceEvent> parse_trace(const std::string& log) {
  // Every pattern depends on -y writing a descriptor as "fd<path>". Each one requires a
  // non-negative or zero result at the end of the line, so failed calls, which end in "= -1 ERRNO
  // (...)", never match.
  static const std::regex write_re(R"re((?:write|pwrite64)\(\d+<([^>]*)>,.* = \d+$)re");
  static const std::regex copy_re(
      R"re(copy_file_range\(\d+<[^>]*>, NULL, \d+<([^>]*)>,.* = \d+$)re");
  // A successful openat with O_CREAT counts as a write to the returned path, so a file that is
  // created empty and then renamed still needs an fsync.
  static const std::regex create_re(R"re(openat\(.*O_CREAT.* = \d+<([^>]*)>$)re");
  static const std::regex fsync_re(R"re(fsync\(\d+<([^>]*)>\) = 0$)re");
  static const std::regex rename_re(R"re(rename\("([^"]*)", "([^"]*)"\) = 0$)re");
  static const std::regex renameat_re(
      R"re(renameat2?\([^<]*<([^>]*)>, "([^"]*)", [^<]*<([^>]*)>, "([^"]*)".*\) = 0$)re");
  static const std::regex unlink_re(R"re(unlink\("([^"]*)"\) = 0$)re");
  static const std::regex unlinkat_re(R"re(unlinkat\([^<]*<([^>]*)>, "([^"]*)", .*\) = 0$)re");
  static const std::regex send_re(R"re(sendto\(\d+<(.*?)>, "((?:[^"\\]|\\.)*)".* = \d+$)re");
  // renameat and unlinkat name files relative to a directory descriptor. Example: directory "/s/u"
  // and name "new" give "/s/u/new", while the name "/x/y" stays as it is.
  auto resolve = [](const std::string& directory, const std::string& name) {
    return name.starts_with("/") ? name : directory + "/" + name;
  };
  std::vector<TraceEvent> events;
  std::smatch m;
  for (const std::string& line : joined_lines(log)) {
    // The first pattern that matches wins, so each line yields at most one event.
    if (std::regex_search(line, m, send_re)) {
      events.push_back({TraceKind::kSend, m[2], m[1]});
    } else if (std::regex_search(line, m, write_re) || std::regex_search(line, m, copy_re) ||
               std::regex_search(line, m, create_re)) {
      // After the || chain, m holds the match of whichever pattern succeeded, and each of the
      // three has the path as group 1.
      events.push_back({TraceKind::kWrite, m[1], ""});
    } else if (std::regex_search(line, m, fsync_re)) {
      events.push_back({TraceKind::kFsync, m[1], ""});
    } else if (std::regex_search(line, m, rename_re)) {
      events.push_back({TraceKind::kRename, m[1], m[2]});
    } else if (std::regex_search(line, m, renameat_re)) {
      // Example: renameat2(3</s>, "a.tmp", 3</s>, "a", RENAME_NOREPLACE) = 0 gives path "/s/a.tmp"
      // and target "/s/a".
      events.push_back({TraceKind::kRename, resolve(m[1], m[2]), resolve(m[3], m[4])});
    } else if (std::regex_search(line, m, unlink_re)) {
      events.push_back({TraceKind::kUnlink, m[1], ""});
    } else if (std::regex_search(line, m, unlinkat_re)) {
      events.push_back({TraceKind::kUnlink, resolve(m[1], m[2]), ""});
    }
  }
  return events;
}

std::optional<std::size_t> TraceOrder::find(TraceKind kind, const std::string& path,
                                            std::size_t from) const {
  // Paths are compared as plain strings with no normalising, so "/a//b" differs from "/a/b".
  return find([&](const TraceEvent& e) { return e.kind == kind && e.path == path; }, from);
}

std::optional<std::size_t> TraceOrder::find_rename_to(const std::string& target,
                                                      std::size_t from) const {
  // Any source path matches; only the target is compared.
  return find([&](const TraceEvent& e) { return e.kind == TraceKind::kRename && e.target == target; },
              from);
}

bool TraceOrder::synced_between(const std::string& path, std::size_t from, std::size_t to) const {
  // Only the first fsync at or after `from` is checked. It lies before `to` exactly when some
  // fsync in the range does.
  const std::optional<std::size_t> at = find(TraceKind::kFsync, path, from);
  return at && *at < to;
}

std::vector<std::string> TraceOrder::unsynced_renames() const {
  std::vector<std::string> faults;
  // For each rename, scans all earlier events for the last write to the rename's source path.
  for (std::size_t i = 0; i < events_.size(); ++i) {
    if (events_[i].kind != TraceKind::kRename) continue;
    std::optional<std::size_t> last_write;
    for (std::size_t j = 0; j < i; ++j) {
      if (events_[j].kind == TraceKind::kWrite && events_[j].path == events_[i].path) last_write = j;
    }
    // A rename with no earlier write is reported too, for example a file written before tracing
    // began. Example: write a (0), fsync a (1), rename a→b (2) passes; without event 1, "a -> b"
    // is reported.
    if (!last_write || !synced_between(events_[i].path, *last_write, i)) {
      faults.push_back(events_[i].path + " -> " + events_[i].target);
    }
  }
  return faults;
}

// The added "/" keeps "/a/bc" from counting as inside "/a/b". A directory is not inside itself.
bool path_under(const std::string& path, const std::string& directory) {
  return path.starts_with(directory + "/");
}

AttachedTrace::AttachedTrace(pid_t pid, std::string log) : log_(std::move(log)) {
  base::SpawnOptions options;
  options.program = "/usr/bin/strace";
  // -f follows threads and children, -y adds the path of each descriptor (parse_trace depends on
  // this), -qq silences attach and exit notices, and -o sends the log to log_.
  options.args = {"-f", "-y", "-qq", "-o", log_, "-e", kTracedCalls, "-p", std::to_string(pid)};
  // strace's own errors show up on the test's stderr.
  options.err = base::Stdio::kInherit;
  base::Result<base::Child> started = base::spawn(std::move(options));
  if (!started.ok()) {
    ADD_FAILURE() << "strace: " << started.error().message();
    return;
  }
  base::Child child = std::move(started).value();
  tracer_ = child.pid();
  // Polls every 10 ms for up to 30 s until every thread shows strace as its tracer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!traced_by(pid, tracer_)) {
    auto ended = child.try_wait();
    // Gives up if strace has exited, cannot be waited on, or the deadline has passed. tracer_ is
    // reset so that detach() does nothing, and attached_ stays false.
    if (!ended.ok() || ended->has_value() || std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "strace did not attach to " << pid;
      child.kill_and_reap();
      tracer_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Set only once every thread is traced, so calls made after the constructor returns reach the
  // log.
  attached_ = true;
}

AttachedTrace::~AttachedTrace() { detach(); }

void AttachedTrace::detach() {
  // tracer_ is -1 after a failed start or an earlier detach, so a repeated detach and the
  // destructor do nothing.
  if (tracer_ <= 0) return;
  // SIGINT makes strace detach and leave the process running.
  ::kill(tracer_, SIGINT);
  int status = 0;
  // Waits for strace to exit, retrying only on EINTR; once it has exited, its log file is written
  // out.
  while (::waitpid(tracer_, &status, 0) < 0 && errno == EINTR) {
  }
  tracer_ = -1;
}

}  // namespace test
