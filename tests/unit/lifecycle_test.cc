// Tests of the lifecycle control socket and the stop journal. The supervisor
// side is a small test thread that acknowledges what it finds pending.
#include "supervisor/lifecycle.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "host/client_request.h"
#include "host/storage.h"
#include "support/helper_process.h"
#include "support/self_run.h"
#include "support/syscall_trace.h"
#include "support/temp_dir.h"

namespace supervisor::lifecycle {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Short polls keep the tests fast. The 400 ms acknowledgement wait bounds how long a stop with no
// acknowledger takes to get its queued answer. io_timeout keeps its default.
Timing fast_timing() {
  Timing timing;
  timing.accept_poll = milliseconds(10);
  timing.acknowledge_poll = milliseconds(5);
  timing.acknowledge_wait = milliseconds(400);
  return timing;
}

// Uses lstat, so a socket, a directory or a dangling symbolic link all count as present.
bool exists(const std::string& path) { return base::lstat_path(path).ok(); }

// Returns an invalid fd when connect fails, so callers can check valid(). The zeroed address and
// the copy limited to size - 1 keep sun_path NUL-terminated.
base::UniqueFd connect_to(const std::string& path) {
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

std::string read_to_end(int fd) {
  std::string answer;
  char buffer[4096];
  // Reads until the peer closes or an error occurs. A connection closed without an answer
  // therefore yields "".
  for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, got);
  return answer;
}

// Plays the supervisor loop: acknowledges every pending stop, noting whether
// the journal was there when the stop became visible.
class Acknowledger {
 public:
  // The thread starts inside the constructor and polls every 5 ms until the destructor sets done_.
  explicit Acknowledger(const host::Config& config)
      : thread_([this, config] {
          while (!done_.load()) {
            const Pending found = pending(config);
            if (found.pending) {
              // Checked before acknowledging, because an acknowledgement removes the journal.
              if (!exists(journal(config.state_directory))) journal_missing_ = true;
              if (!acknowledge(config, found.requested).ok()) failed_ = true;
            }
            std::this_thread::sleep_for(milliseconds(5));
          }
        }) {}
  ~Acknowledger() {
    // The loop may finish one more acknowledgement before it sees the flag, so join waits for it.
    done_.store(true);
    thread_.join();
  }
  bool journal_missing() const { return journal_missing_.load(); }
  bool failed() const { return failed_.load(); }

 private:
  // These are declared before thread_ on purpose. Members are initialised in declaration order,
  // and the thread reads the flags as soon as it starts.
  std::atomic<bool> done_{false}, journal_missing_{false}, failed_{false};
  std::thread thread_;
};

class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The state directory gets its runtime-update subdirectory, which holds the stop journal. The
    // proxy-enabled marker is created so that its removal can show a stop was carried out.
    config_.runtime_directory = dir_.file("run");
    config_.state_directory = dir_.file("state");
    config_.socket_group = "root";
    config_.log_file = dir_.file("helper.log");
    ASSERT_EQ(mkdir(config_.runtime_directory.c_str(), 0750), 0);
    ASSERT_TRUE(host::private_dir(config_.state_directory + "/runtime-update").ok());
    test::write_text(marker(), "enabled\n");
  }

  void TearDown() override {
    // The socket is stopped first so that no new stop can arrive after the pending check below.
    stop_socket();
    // Nothing stays pending for the next test of this program.
    const Pending left = pending(config_);
    if (left.pending) {
      EXPECT_TRUE(acknowledge(config_, left.requested).ok());
    }
  }

  // Ends the socket thread: it removes the socket file on its way out.
  void stop_socket() {
    if (stop_) {
      // The socket thread removes its socket file on exit, so the loop waits up to 2 s for the
      // file to vanish.
      stop_->store(true);
      for (auto until = Clock::now() + std::chrono::seconds(2);
           exists(socket_path(config_)) && Clock::now() < until;) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      EXPECT_FALSE(exists(socket_path(config_))) << "the socket thread did not end";
      // Resetting makes a second call do nothing until start_socket installs a new flag.
      stop_.reset();
    }
  }

  base::Status start_socket(Timing timing = fast_timing()) {
    // Each start gets a new stop flag, so a flag set for an earlier thread cannot end this one.
    stop_ = std::make_shared<std::atomic<bool>>(false);
    return start(config_, host::RotatingLogger::from_config(config_), {timing, stop_});
  }

  // One request through handle() on a socket pair, as the socket thread
  // serves it; the answer it would write.
  std::string serve_directly(std::string_view request, Timing timing = fast_timing()) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    base::UniqueFd server(pair[0]), client(pair[1]);
    // The request is written and half-closed from a separate thread, so handle() reaches end of
    // input and the test never blocks on a full socket buffer.
    std::thread writer([&] {
      EXPECT_TRUE(base::write_all(client.get(), request).ok());
      shutdown(client.get(), SHUT_WR);
    });
    // answer() renders handle()'s result as the JSON text a client would receive.
    const std::string text = answer(handle(server.get(), config_, timing));
    writer.join();
    return text;
  }

  std::string marker() const { return config_.state_directory + "/proxy-enabled"; }
  std::string stop_journal() const { return journal(config_.state_directory); }

  test::TempDir dir_;
  host::Config config_;
  std::shared_ptr<std::atomic<bool>> stop_;
};

TEST_F(Lifecycle, AnswersEachRequest) {
  // The 4096-byte limit includes trailing whitespace: the padded request of exactly 4096 bytes is
  // served, and one more space is refused. "reason" and a null "bootstrap" are allowed, but an
  // object bootstrap or a differently cased action is an unsupported action. Text that is not
  // JSON, or that has an unknown key, gets host::parse_request's own error text.
  const std::string stop = R"({"action":"stop"})";
  std::string padded_4096 = stop;
  padded_4096.resize(4096, ' ');
  const std::string padded_4097 = padded_4096 + " ";
  const std::string not_json = "stop";
  const std::string extra_key = R"({"action":"stop","force":true})";
  struct Case {
    std::string request;
    std::string answer;
    bool counted;
  } cases[] = {
      {stop, R"({"ok":true})", true},
      {R"({"action":"stop","reason":"quit","bootstrap":null})", R"({"ok":true})", true},
      {padded_4096, R"({"ok":true})", true},
      {padded_4097, R"({"ok":false,"error":"lifecycle request too large"})", false},
      {R"({"action":"start"})", R"({"ok":false,"error":"unsupported lifecycle action"})", false},
      {R"({"action":"stop","bootstrap":{}})",
       R"({"ok":false,"error":"unsupported lifecycle action"})", false},
      {R"({"action":"Stop"})", R"({"ok":false,"error":"unsupported lifecycle action"})", false},
      {not_json, answer(host::parse_request(not_json).error()), false},
      {extra_key, answer(host::parse_request(extra_key).error()), false},
  };
  Acknowledger supervisor(config_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    // Rewritten before each case, because every counted stop removes the marker.
    test::write_text(marker(), "enabled\n");
    const std::uint64_t before = REQUESTED.load();
    EXPECT_EQ(serve_directly(c.request), c.answer);
    // REQUESTED rises by exactly one for each counted stop and stays the same for a refused one.
    EXPECT_EQ(REQUESTED.load() - before, c.counted ? 1u : 0u);
    // An answered stop was carried out completely; a refused one changed nothing.
    EXPECT_EQ(exists(marker()), !c.counted);
    // The journal is gone after every case: an acknowledged stop removes it, and a refused stop
    // never writes it.
    EXPECT_FALSE(exists(stop_journal()));
  }
  EXPECT_FALSE(supervisor.journal_missing());
  EXPECT_FALSE(supervisor.failed());
}

TEST_F(Lifecycle, JournalIsOnDiskBeforeTheStopCounts) {
  const std::uint64_t before = REQUESTED.load();
  // Taken before the request, so it is a lower bound for the journal's requestedAt.
  const std::uint64_t earliest = host::unix_time();
  std::string journal_seen;
  std::thread watcher([&] {
    // REQUESTED is read without the lock, as the waiting requester does.
    while (REQUESTED.load() == before) std::this_thread::sleep_for(milliseconds(1));
    // Read as soon as the count moves. If the journal were written after the count, this read
    // would find no file.
    journal_seen = test::read_text(stop_journal());
    const Pending found = pending(config_);
    EXPECT_TRUE(found.pending);
    EXPECT_TRUE(acknowledge(config_, found.requested).ok());
  });
  EXPECT_EQ(serve_directly(R"({"action":"stop"})"), R"({"ok":true})");
  watcher.join();
  base::Result<base::json::Value> record = base::json::parse(journal_seen);
  ASSERT_TRUE(record.ok()) << journal_seen;
  ASSERT_TRUE(record->is_object());
  // The journal holds exactly one member, requestedAt, in unix seconds between the request and
  // now.
  EXPECT_EQ(record->as_object().size(), 1u);
  ASSERT_TRUE(record->as_object().contains("requestedAt"));
  const std::uint64_t at = record->as_object().at("requestedAt").to_number<std::uint64_t>();
  EXPECT_GE(at, earliest);
  EXPECT_LE(at, host::unix_time());
  EXPECT_FALSE(exists(stop_journal()));
  EXPECT_FALSE(exists(marker()));
}

// Run as a child process under strace by the durability test below: one
// stop through the socket, with a supervisor thread that leaves the file
// "counted" beside the state directory as soon as it sees the stop counted.
TEST_F(Lifecycle, TracedStop) {
  // The setting is present only when the durability test runs this test as its child.
  if (test::child_setting("LIFECYCLE_CHILD_TRACE").empty()) {
    GTEST_SKIP() << "runs only as the child of the durability test";
  }
  ASSERT_TRUE(start_socket().ok());
  const std::uint64_t before = REQUESTED.load();
  std::thread supervisor([&] {
    // The 60 s cap ends the thread if the stop is never counted, so the child cannot hang.
    for (auto until = Clock::now() + std::chrono::seconds(60); REQUESTED.load() == before;) {
      if (Clock::now() >= until) return;
      std::this_thread::sleep_for(milliseconds(1));
    }
    // Writing this file leaves an event in the trace at the moment the count was observed. It sits
    // in the parent of the state directory, which is where the parent test looks for it.
    test::write_text(dir_.file("counted"), "");
    const Pending found = pending(config_);
    EXPECT_TRUE(acknowledge(config_, found.requested).ok());
  });
  EXPECT_EQ(test::send_request(socket_path(config_), R"({"action":"stop"})"), R"({"ok":true})");
  supervisor.join();
  // The parent reads this line to find the state directory and build the traced paths.
  std::printf("STATE=%s\n", config_.state_directory.c_str());
}

// The order of durability from the calls one stop really makes: the journal
// and its directory are on disk before the stop is counted or answered, and
// the marker's and the journal's removals are on disk before the answer.
TEST(LifecycleDurability, TheStopIsOnDiskBeforeItCountsAndBeforeItsAnswer) {
  // Skipped rather than failed where strace is absent.
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  test::TempDir dir;
  const std::string log = dir.file("trace.log");
  // Runs this binary again with only the traced child test. strace follows every thread with -f,
  // shows paths for descriptors with -y and logs only test::kTracedCalls. Leak detection is turned
  // off in the child.
  const test::SelfRun run = test::run_self(
      "Lifecycle.TracedStop", {"LIFECYCLE_CHILD_TRACE=1", "ASAN_OPTIONS=detect_leaks=0"},
      std::chrono::seconds(120),
      {"/usr/bin/strace", "-f", "-y", "-qq", "-o", log, "-e", test::kTracedCalls});
  ASSERT_TRUE(test::exited_with(run.status, 0)) << run.out << run.err;
  const std::size_t at = run.out.find("STATE=");
  ASSERT_NE(at, std::string::npos) << run.out;
  // Skips the six bytes of "STATE=" and takes the text up to the end of that line.
  const std::string state = run.out.substr(at + 6, run.out.find('\n', at) - at - 6);
  const std::string update = state + "/runtime-update";
  const std::string stop_journal = journal(state);
  const test::TraceOrder order(test::parse_trace(test::read_text(log)));
  using Kind = test::TraceKind;

  // Every rename in the child must be followed by a sync of its directory.
  EXPECT_EQ(order.unsynced_renames(), std::vector<std::string>{});
  // The journal appears by a rename to its final name. All later searches start from that event.
  const auto recorded = order.find_rename_to(stop_journal);
  ASSERT_TRUE(recorded);
  // The "counted" write must come after the rename.
  const auto counted = order.find(Kind::kWrite, base::parent_path(state) + "/counted", *recorded);
  ASSERT_TRUE(counted);
  // The successful answer is found by the quoted text in the traced send event.
  const auto answered = order.find(
      [](const test::TraceEvent& e) {
        return e.kind == Kind::kSend && e.path.find(R"(\"ok\":true)") != std::string::npos;
      },
      *recorded);
  ASSERT_TRUE(answered);
  // The journal's directory must be synced after the rename and before whichever comes first, the
  // count or the answer.
  EXPECT_TRUE(order.synced_between(update, *recorded, std::min(*counted, *answered)))
      << "the journal's directory is not synced before the stop counts";

  // The marker is unlinked after the journal is recorded, and the state directory must be synced
  // before the answer.
  const auto unmarked = order.find(Kind::kUnlink, state + "/proxy-enabled", *recorded);
  ASSERT_TRUE(unmarked);
  EXPECT_TRUE(order.synced_between(state, *unmarked, *answered))
      << "the marker's removal is not synced before the answer";
  // The journal's own removal must likewise be synced in its directory before the answer.
  const auto dropped = order.find(Kind::kUnlink, stop_journal, *recorded);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(order.synced_between(update, *dropped, *answered))
      << "the journal's removal is not synced before the answer";
}

TEST_F(Lifecycle, FailedJournalWriteCountsNothing) {
  const std::string directory = config_.state_directory + "/runtime-update";
  // Replacing the journal's directory with a regular file makes the journal write fail. The answer
  // carries the failing call's error text.
  test::remove_tree(directory);
  test::write_text(directory, "not a directory");
  const std::uint64_t before = REQUESTED.load();
  EXPECT_EQ(serve_directly(R"({"action":"stop"})"), R"({"ok":false,"error":"File exists"})");
  // A failed journal write leaves the counter, the pending state and the marker unchanged.
  EXPECT_EQ(REQUESTED.load(), before);
  EXPECT_FALSE(pending(config_).pending);
  EXPECT_TRUE(exists(marker()));
}

TEST_F(Lifecycle, SlowTreeGetsQueuedAnswerAndTheStopStillCompletes) {
  // No Acknowledger runs here, so the acknowledgement wait from fast_timing runs out.
  EXPECT_EQ(serve_directly(R"({"action":"stop"})"),
            R"({"ok":false,"error":"stop queued; runtime shutdown is still pending"})");
  // Still journalled, still counted: the supervisor carries it out later.
  EXPECT_TRUE(exists(stop_journal()));
  const Pending found = pending(config_);
  EXPECT_TRUE(found.pending);
  // Acknowledging by hand finishes the queued stop and removes both the journal and the marker.
  ASSERT_TRUE(acknowledge(config_, found.requested).ok());
  EXPECT_FALSE(pending(config_).pending);
  EXPECT_FALSE(exists(stop_journal()));
  EXPECT_FALSE(exists(marker()));
}

TEST_F(Lifecycle, JournalAloneKeepsAStopPending) {
  EXPECT_FALSE(pending(config_).pending);
  // What a crash between journalling and acknowledging leaves behind.
  test::write_text(stop_journal(), R"({"requestedAt":1})");
  const Pending found = pending(config_);
  EXPECT_TRUE(found.pending);
  // The reported request number is the current value of the counter, even though nothing was
  // counted here.
  EXPECT_EQ(found.requested, REQUESTED.load());
  ASSERT_TRUE(acknowledge(config_, found.requested).ok());
  EXPECT_FALSE(pending(config_).pending);
  EXPECT_FALSE(exists(marker()));
}

TEST_F(Lifecycle, FailedAcknowledgementLeavesTheStopPending) {
  test::write_text(stop_journal(), R"({"requestedAt":1})");
  // The marker is replaced by a non-empty directory, so removing it fails with the system's "Is a
  // directory" text.
  test::remove_tree(marker());
  ASSERT_EQ(mkdir(marker().c_str(), 0700), 0);
  test::write_text(marker() + "/inside", "x");
  const Pending found = pending(config_);
  base::Status acknowledged = acknowledge(config_, found.requested);
  ASSERT_FALSE(acknowledged.ok());
  EXPECT_EQ(acknowledged.error().message(), "Is a directory");
  EXPECT_TRUE(pending(config_).pending);
  // Removed so that TearDown's acknowledgement of the stop still pending can succeed.
  test::remove_tree(marker());
}

TEST_F(Lifecycle, ServesThroughTheSocket) {
  ASSERT_TRUE(start_socket().ok());
  struct stat info {};
  // The socket file is a socket with mode 0660, owned by the effective user.
  ASSERT_EQ(lstat(socket_path(config_).c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0660u);
  EXPECT_EQ(info.st_uid, geteuid());
  Acknowledger supervisor(config_);
  // One stop through the real socket is acknowledged and answered. A later connection is still
  // served and gets the refusal for an unknown action.
  EXPECT_EQ(test::send_request(socket_path(config_), R"({"action":"stop"})"), R"({"ok":true})");
  EXPECT_FALSE(exists(marker()));
  EXPECT_EQ(test::send_request(socket_path(config_), R"({"action":"start"})"),
            R"({"ok":false,"error":"unsupported lifecycle action"})");
}

TEST_F(Lifecycle, ClientThatNeverHalfClosesIsAnsweredAfterTheTimeOut) {
  Timing timing = fast_timing();
  // The client sends a complete stop but never half-closes it.
  timing.io_timeout = Timing{}.io_timeout;  // the real 3 s
  ASSERT_TRUE(start_socket(timing).ok());
  base::UniqueFd client = connect_to(socket_path(config_));
  ASSERT_TRUE(client.valid());
  const std::string request = R"({"action":"stop"})";
  ASSERT_EQ(send(client.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const auto sent = Clock::now();
  // After io_timeout the connection is answered with the text of the read timeout's error, which
  // is at least 2.9 s after sending to allow for clock slack.
  EXPECT_EQ(read_to_end(client.get()),
            R"({"ok":false,"error":"Resource temporarily unavailable"})");
  EXPECT_GE(Clock::now() - sent, milliseconds(2900));
  // An incomplete request is never counted, so nothing is pending.
  EXPECT_FALSE(pending(config_).pending);
}

// A client that keeps trickling its request holds up nobody: a stop that
// arrives complete is carried out and answered while the trickling goes on.
TEST_F(Lifecycle, StopIsServedWhileOthersTrickle) {
  Timing timing = fast_timing();
  // A 60 s timeout keeps the trickling connections open for the whole test.
  timing.io_timeout = std::chrono::seconds(60);
  ASSERT_TRUE(start_socket(timing).ok());
  std::vector<base::UniqueFd> tricklers;
  for (int i = 0; i < 5; ++i) tricklers.push_back(connect_to(socket_path(config_)));
  std::atomic<bool> answered{false};
  // Each trickler gets one space every 10 ms, so its request stays incomplete until the stop is
  // answered.
  std::thread trickle([&] {
    while (!answered.load()) {
      for (base::UniqueFd& fd : tricklers) ASSERT_EQ(send(fd.get(), " ", 1, MSG_NOSIGNAL), 1);
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  Acknowledger supervisor(config_);
  EXPECT_EQ(test::send_request(socket_path(config_), R"({"action":"stop"})"), R"({"ok":true})");
  answered.store(true);
  trickle.join();
  EXPECT_FALSE(exists(marker()));
  for (base::UniqueFd& fd : tricklers) {
    pollfd unanswered{fd.get(), POLLIN, 0};
    // A zero-timeout poll returning 0 means no data and no hangup: each trickler is still open and
    // unanswered.
    EXPECT_EQ(poll(&unanswered, 1, 0), 0);
  }
}

// At the bound of open connections each newcomer closes the oldest one
// whose request is incomplete; a stop waiting for its acknowledgement keeps
// its place and is answered.
TEST_F(Lifecycle, NewcomersCloseTheOldestIncompleteConnection) {
  Timing timing = fast_timing();
  timing.io_timeout = std::chrono::seconds(60);
  // Both waits are 60 s, so the stop stays open, waiting for acknowledgement, while newcomers
  // arrive.
  timing.acknowledge_wait = std::chrono::seconds(60);
  stop_ = std::make_shared<std::atomic<bool>>(false);
  Options options{timing, stop_};
  options.max_open = 3;
  ASSERT_TRUE(start(config_, host::RotatingLogger::from_config(config_), options).ok());
  auto partial = [this] {
    base::UniqueFd fd = connect_to(socket_path(config_));
    EXPECT_EQ(send(fd.get(), "{", 1, MSG_NOSIGNAL), 1);
    return fd;
  };
  // The first two connections send only "{" and so stay incomplete.
  base::UniqueFd first = partial(), second = partial();
  base::UniqueFd stop = connect_to(socket_path(config_));
  const std::uint64_t before = REQUESTED.load();
  ASSERT_TRUE(base::write_all(stop.get(), R"({"action":"stop"})").ok());
  shutdown(stop.get(), SHUT_WR);
  while (REQUESTED.load() == before) std::this_thread::sleep_for(milliseconds(1));
  // Each newcomer closes the oldest incomplete one, never the stop.
  base::UniqueFd third = partial(), fourth = partial(), fifth = partial();
  // With max_open 3, the third newcomer closes the first, the fourth closes the second, and the
  // fifth closes the third, the oldest incomplete one left. The stop is skipped each time. Each
  // closed connection reads as "" because it got no answer.
  EXPECT_EQ(read_to_end(first.get()), "");
  EXPECT_EQ(read_to_end(second.get()), "");
  EXPECT_EQ(read_to_end(third.get()), "");
  // Only now is the stop acknowledged, so its answer proves it survived every eviction.
  Acknowledger supervisor(config_);
  EXPECT_EQ(read_to_end(stop.get()), R"({"ok":true})");
  // The two newest partial connections stay open and unanswered.
  for (base::UniqueFd* open : {&fourth, &fifth}) {
    pollfd unanswered{open->get(), POLLIN, 0};
    EXPECT_EQ(poll(&unanswered, 1, 0), 0);
  }
}

TEST_F(Lifecycle, StartReplacesAStaleSocketOnly) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    std::string error;  // "" when start succeeds
  } cases[] = {
      {"nothing there", [](const std::string&) {}, ""},
      {"stale socket",
       [](const std::string& path) {
         // The socket is bound but never listens, and its fd closes when the lambda returns. This
         // leaves a socket file with nothing behind it.
         base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       },
       ""},
      {"regular file", [](const std::string& path) { test::write_text(path, "x"); },
       "unsafe lifecycle socket path"},
      {"directory", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); },
       "unsafe lifecycle socket path"},
      {"dangling symbolic link",
       [](const std::string& path) { ASSERT_EQ(symlink("/nonexistent", path.c_str()), 0); },
       "unsafe lifecycle socket path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the previous case's socket thread so the path is free.
    stop_socket();
    const std::string path = socket_path(config_);
    // Clears whatever an earlier case left at the path.
    test::remove_tree(path);
    c.make(path);
    struct stat before {};
    const bool had_entry = lstat(path.c_str(), &before) == 0;
    base::Status started = start_socket();
    if (c.error.empty()) {
      ASSERT_TRUE(started.ok()) << started.error().message();
      // A status request gets the unknown-action refusal, which shows the new socket is being
      // served.
      EXPECT_EQ(test::send_request(path, R"({"action":"status"})"),
                R"({"ok":false,"error":"unsupported lifecycle action"})");
    } else {
      // No thread started, so the flag is dropped. Otherwise stop_socket would wait for, and
      // complain about, a path that is meant to remain.
      stop_.reset();
      ASSERT_FALSE(started.ok());
      EXPECT_EQ(started.error().message(), c.error);
      struct stat after {};
      ASSERT_EQ(lstat(path.c_str(), &after), 0);
      EXPECT_TRUE(had_entry);
      // The refused entry keeps its inode, so start left it untouched.
      EXPECT_EQ(after.st_ino, before.st_ino);
      test::remove_tree(path);
    }
  }
}

// The client side of the access test, run as a child process under the
// unprivileged user "nobody" with the group the parent names.
TEST(LifecycleChild, ConnectAsUnprivilegedUser) {
  // Both settings come from the parent's environment. Without them the test skips.
  const std::string path = test::child_setting("LIFECYCLE_CHILD_SOCKET");
  const std::string group = test::child_setting("LIFECYCLE_CHILD_GID");
  if (path.empty()) GTEST_SKIP() << "runs only as the child of the access test";
  const gid_t gid = static_cast<gid_t>(std::stoul(group));
  // Supplementary groups and the gid are dropped while still root. After setuid to 65534 they
  // could no longer be changed.
  ASSERT_EQ(setgroups(0, nullptr), 0);
  ASSERT_EQ(setgid(gid), 0);
  ASSERT_EQ(setuid(65534), 0);
  ASSERT_EQ(geteuid(), 65534u);
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // A refused connect is printed rather than failed, so the parent can compare it with the
    // expected result.
    std::printf("RESULT:connect: %s\n", std::strerror(errno));
    return;
  }
  const std::string request = R"({"action":"status"})";
  ASSERT_EQ(send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  shutdown(fd.get(), SHUT_WR);
  // Half-closing before reading lets the server see the whole request and answer.
  std::printf("RESULT:%s\n", read_to_end(fd.get()).c_str());
}

TEST_F(Lifecycle, AdmitsTheConfiguredGroupOnly) {
  // Changing the socket's group and running a client as another user both need root.
  if (geteuid() != 0) GTEST_SKIP() << "a socket group and another user need root";
  base::Result<gid_t> daemon_group = host::group_id("daemon");
  ASSERT_TRUE(daemon_group.ok());
  config_.socket_group = "daemon";
  // Mode 0711 on the temporary directory lets the unprivileged child cross it to reach the runtime
  // directory.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
  ASSERT_TRUE(host::secure_runtime_directory(config_).ok());
  ASSERT_TRUE(start_socket().ok());
  struct stat info {};
  ASSERT_EQ(lstat(socket_path(config_).c_str(), &info), 0);
  // The socket takes the configured group, with mode 0660.
  EXPECT_EQ(info.st_gid, *daemon_group);
  EXPECT_EQ(info.st_mode & 07777, 0660u);

  // Admission shows as the unknown-action answer to "status". Refusal shows as connect's
  // permission error.
  const std::string admitted = R"(RESULT:{"ok":false,"error":"unsupported lifecycle action"})";
  const std::string refused = "RESULT:connect: Permission denied";
  struct Case {
    const char* name;
    mode_t directory_mode;  // of the runtime directory
    gid_t gid;              // the client's only group
    std::string result;
  } cases[] = {
      {"member, secured directory", 0750, *daemon_group, admitted},
      {"outsider, secured directory", 0750, 65534, refused},
      // A directory anyone may cross: the socket's own group and mode decide.
      {"member, open directory", 0711, *daemon_group, admitted},
      {"outsider, open directory", 0711, 65534, refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Under 0750 only the directory's group may cross it. Under 0711 anyone may, so the outsider
    // is then refused by the socket's own mode.
    ASSERT_EQ(chmod(config_.runtime_directory.c_str(), c.directory_mode), 0);
    test::SelfRun child = test::run_self("LifecycleChild.ConnectAsUnprivilegedUser",
                                         {"LIFECYCLE_CHILD_SOCKET=" + socket_path(config_),
                                          "LIFECYCLE_CHILD_GID=" + std::to_string(c.gid)});
    EXPECT_TRUE(test::exited_with(child.status, 0)) << child.out << child.err;
    EXPECT_NE(child.out.find(c.result + "\n"), std::string::npos) << child.out;
  }
  // Only status requests were sent, so nothing is pending.
  EXPECT_FALSE(pending(config_).pending);
}

// Run as a child process: a poisoned INTENT_LOCK stays poisoned for the rest
// of the process.
TEST(LifecycleChild, PoisonedLock) {
  if (test::child_setting("LIFECYCLE_CHILD_POISON").empty()) {
    GTEST_SKIP() << "runs only as the child of the poisoned-lock test";
  }
  test::TempDir dir;
  host::Config config;
  config.state_directory = dir.path();
  // Poisoning persists for the rest of the process, which is why this runs in a child and not
  // beside the other tests.
  INTENT_LOCK.poison();
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  base::UniqueFd server(pair[0]), client(pair[1]);
  ASSERT_TRUE(base::write_all(client.get(), R"({"action":"stop"})").ok());
  shutdown(client.get(), SHUT_WR);
  // Without a timing argument, this handle() call uses its default.
  EXPECT_EQ(answer(handle(server.get(), config)),
            R"({"ok":false,"error":"lifecycle lock poisoned"})");
  // A journal is written after the poisoned handle() call. pending() still reports nothing, and
  // acknowledge() refuses with the poisoned-lock message.
  ASSERT_EQ(mkdir((dir.path() + "/runtime-update").c_str(), 0700), 0);
  test::write_text(journal(dir.path()), "{}");
  EXPECT_FALSE(pending(config).pending);
  base::Status acknowledged = acknowledge(config, 0);
  ASSERT_FALSE(acknowledged.ok());
  EXPECT_EQ(acknowledged.error().message(), "lifecycle lock poisoned");
  // The child counted no stop, so its counter is still 0.
  EXPECT_EQ(REQUESTED.load(), 0u);
  std::printf("POISON-CHECKED\n");
}

TEST(LifecyclePoison, RefusesOrAnswersNothingPending) {
  // The printed line shows the child ran to its end rather than skipping.
  test::SelfRun child = test::run_self("LifecycleChild.PoisonedLock", {"LIFECYCLE_CHILD_POISON=1"});
  EXPECT_TRUE(test::exited_with(child.status, 0)) << child.out << child.err;
  EXPECT_NE(child.out.find("POISON-CHECKED"), std::string::npos) << child.out;
}

}  // namespace
}  // namespace supervisor::lifecycle
