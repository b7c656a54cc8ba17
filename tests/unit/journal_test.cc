// The journal copy of events: which stream $JOURNAL_STREAM names, the
// priority prefix of each kind of event, and that a logger under the
// journal writes every event, rate limit included, to both places.
#include "host/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "host/event_log.h"
#include "support/core_env.h"
#include "support/temp_dir.h"

namespace host {
namespace {

// Tests the journal side of host's event logging. stream_of formats a descriptor's device and
// inode as "dev:ino", the text names_journal_stream compares against a given descriptor.
// event_priority maps a component and message to a Priority, and journal_line prefixes the cleaned
// event, without a timestamp, with that priority in angle brackets. JournalLoggerTest points
// standard output at one end of a socket pair and builds a logger with JOURNAL_STREAM naming that
// stream. It then reads the other end without blocking, so the journal copy and the log file can
// be compared.
std::string stream_of(int fd) {
  struct stat info {};
  EXPECT_EQ(::fstat(fd, &info), 0);
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(Journal, StreamNamedByDeviceAndInode) {
  test::TempDir dir;
  base::UniqueFd file(::open(dir.file("f").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  base::UniqueFd other(::open(dir.file("g").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid() && other.valid());
  const std::string named = stream_of(file.get());
  const std::string device = named.substr(0, named.find(':'));
  // Only the exact "dev:ino" of the descriptor's own file matches; a null value or a descriptor of
  // -1 never does.
  const struct {
    const char* label;
    std::string value;
    bool names;
  } cases[] = {
      {"its own", named, true},
      {"another file's", stream_of(other.get()), false},
      {"the inode alone", named.substr(named.find(':') + 1), false},
      {"a trailing byte", named + "x", false},
      {"no inode", device + ":", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_journal_stream(c.value.c_str(), file.get()), c.names) << c.label;
  }
  EXPECT_FALSE(names_journal_stream(nullptr, file.get()));
  EXPECT_FALSE(names_journal_stream(named.c_str(), -1));
}

TEST(Journal, PriorityOfEachKindOfEvent) {
  // From the table: start and running events are info, failures to serve or reach something are
  // warnings, and runtime update or helper failures and a poisoned lock are errors. A helper exit
  // is info with status 0 but a warning after a signal.
  const struct {
    const char* component;
    const char* message;
    Priority priority;
  } cases[] = {
      {"helper", "proxy helper started initialization_ms=12", Priority::kInfo},
      {"engine", "sing-box process running node=hk-01", Priority::kInfo},
      {"request", "helper request failed: bootstrap is required", Priority::kWarning},
      {"helper", "connection closed before its request was complete: timed out", Priority::kWarning},
      {"monitor", "cached startup deferred for automatic recovery: sing-box failed", Priority::kWarning},
      {"monitor", "sing-box automatic recovery waiting: no network", Priority::kWarning},
      {"metrics", "local metrics unavailable: connection refused", Priority::kWarning},
      {"runtime-update", "runtime startup failed; complete runtime restored", Priority::kError},
      {"runtime-update", "activation refused: bad digest", Priority::kError},
      {"runtime-helper", "proxy helper failed: configuration file missing", Priority::kError},
      {"runtime-helper", "helper exited: exit status: 0", Priority::kInfo},
      {"runtime-helper", "helper exited: signal: 9 (SIGKILL)", Priority::kWarning},
      {"helper", "helper state lock is poisoned", Priority::kError},
      // The core's lines are its own business, whatever they say.
      {"sing-box-stderr", "ERROR dial failed", Priority::kInfo},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event_priority(c.component, c.message), c.priority) << c.message;
  }
  // A warning gets "<4>", with the same CR LF cleaning as the file.
  EXPECT_EQ(journal_line("request", "helper request failed: a\r\nb"),
            "<4>component=request helper request failed: a  b\n");
}

// A logger made under the journal, whose stream is this process's standard
// output for the test's length.
class JournalLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
    // Flushing before fd 1 is replaced sends earlier buffered text to the real output; the saved
    // duplicate lets TearDown restore it.
    std::fflush(stdout);
    saved_stdout_ = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved_stdout_, 0);
    ASSERT_EQ(::dup2(pair_[0], STDOUT_FILENO), STDOUT_FILENO);
  }
  void TearDown() override {
    ::dup2(saved_stdout_, STDOUT_FILENO);
    ::close(saved_stdout_);
    ::close(pair_[0]);
    ::close(pair_[1]);
  }
  std::string journal() {
    std::string out;
    char buffer[4096];
    for (;;) {
      // MSG_DONTWAIT makes recv return at once when nothing is queued, so the loop gathers exactly
      // what was written so far.
      const ssize_t got = ::recv(pair_[1], buffer, sizeof buffer, MSG_DONTWAIT);
      if (got <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(got));
    }
  }
  RotatingLogger logger(const std::string& journal_stream) {
    // JOURNAL_STREAM is set only while from_config runs, yet later events still reach the journal,
    // so the logger settles this when made.
    test::ScopedEnv env("JOURNAL_STREAM", journal_stream);
    Config config;
    config.log_file = dir_.file("helper.log");
    return RotatingLogger::from_config(config);
  }

  test::TempDir dir_;
  int pair_[2] = {-1, -1};
  int saved_stdout_ = -1;
};

TEST_F(JournalLoggerTest, EveryEventAlsoInTheJournalWithItsPriority) {
  // stream_of(STDOUT_FILENO) now names the socket end, so the logger treats standard output as the
  // journal; info becomes "<6>" and error "<3>".
  const RotatingLogger log = logger(stream_of(STDOUT_FILENO));
  log.event("helper", "proxy helper started initialization_ms=3");
  log.event("runtime-update", "runtime startup failed; complete runtime restored");
  EXPECT_EQ(journal(),
            "<6>component=helper proxy helper started initialization_ms=3\n"
            "<3>component=runtime-update runtime startup failed; complete runtime restored\n");
  // The log file is written exactly as without the journal.
  const auto lines = lines_of(test::read_text(dir_.file("helper.log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" component=helper proxy helper started initialization_ms=3"),
            std::string::npos);
  // The file line carries no priority prefix.
  EXPECT_EQ(lines[0].find('<'), std::string::npos);
}

TEST_F(JournalLoggerTest, AnotherStreamNamedWritesOnlyTheFile) {
  base::UniqueFd other(::open(dir_.file("other").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  // A different file's stream leaves the journal untouched while the file still gets the line.
  const RotatingLogger log = logger(stream_of(other.get()));
  log.event("helper", "proxy helper started initialization_ms=3");
  EXPECT_EQ(journal(), "");
  EXPECT_EQ(lines_of(test::read_text(dir_.file("helper.log"))).size(), 1u);
}

TEST_F(JournalLoggerTest, TheFailureRateLimitHoldsForBoth) {
  // kBurst + 5 identical failures at one instant, then a flush one window later. Both outputs must
  // hold the burst plus one summary counting the five held back.
  FailureRateLimit failures(logger(stream_of(STDOUT_FILENO)));
  const auto start = FailureRateLimit::Clock::now();
  for (std::size_t i = 0; i < FailureRateLimit::kBurst + 5; ++i) {
    failures.event("request", "helper request failed: unsupported helper request", start);
  }
  failures.flush(start + FailureRateLimit::kWindow);
  const auto journal_lines = lines_of(journal());
  const auto file_lines = lines_of(test::read_text(dir_.file("helper.log")));
  ASSERT_EQ(journal_lines.size(), FailureRateLimit::kBurst + 1);
  ASSERT_EQ(file_lines.size(), FailureRateLimit::kBurst + 1);
  EXPECT_EQ(journal_lines.back(),
            "<4>component=request 5 more failures within one second not written; most frequent "
            "(5 times): helper request failed: unsupported helper request");
}

}  // namespace
}  // namespace host
