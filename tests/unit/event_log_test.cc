// The rotating event log: line format, message cleaning, rotation, pruning
// and concurrent writers.
#include "host/event_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/storage.h"
#include "support/core_env.h"
#include "support/temp_dir.h"

namespace host {
namespace {

// Drives host's event logging against a scratch directory. clean_log_message is checked on a table
// of inputs. RotatingLogger is checked on its line format, file mode, recreating a removed
// directory, size-based rotation, age-based pruning and copies writing from several threads.
// FailureRateLimit is checked on writing a burst at once and summing up the rest of each
// one-second window. Each fixture test gets its own TempDir, with the log under a logs
// subdirectory that the first tests leave for the logger to create. Cleaned text holds
// kReplacement wherever invalid input bytes stood.
const std::string kReplacement = "\xEF\xBF\xBD";

// Splits at '\n' with getline, so a final newline adds no empty element and empty text gives an
// empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Uses lstat, so a dangling symbolic link counts as present; any failure, not only a missing path,
// reads as absent.
bool exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

// Sets a file's modification time `seconds` before now.
void age(const std::string& path, long seconds) {
  // times[0] is the access time and times[1] the modification time, and both get the same value; a
  // negative `seconds` puts the time in the future.
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct CleanCase {
  const char* name;
  std::string message;
  std::string expected;
};

// The rows show these rules. CR and LF each become one space, and other control bytes stay. The
// result is cut at 4096 characters, not bytes, and a multibyte sequence at the cut is kept whole.
// Each invalid byte or broken sequence becomes kReplacement, which itself counts as one character.
TEST(CleanLogMessageTest, Table) {
  const std::string e_acute = "\xC3\xA9";
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string hundred_emoji;
  // 4100 four-byte sequences (16400 bytes); the cut keeps 4096 of them, 16384 bytes, so the limit
  // counts characters rather than bytes.
  for (int i = 0; i < 4100; ++i) hundred_emoji += emoji;
  std::string emoji_4096;
  for (int i = 0; i < 4096; ++i) emoji_4096 += emoji;
  // Worked rows: 4095 line breaks plus "ab" become 4095 spaces and "a", the 4096th character. 4095
  // 'x' then two invalid bytes and "z" keep one kReplacement as the 4096th character. A truncated
  // sequence yields one replacement, while the rejected forms further down yield one per byte.
  const CleanCase cases[] = {
      {"plain", "hello world", "hello world"},
      {"CR LF", "a\r\nb", "a  b"},
      {"lone CR and LF", "\ra\nb\n", " a b "},
      {"other controls kept", "a\tb", "a\tb"},
      {"cut to 4096", std::string(5000, 'x'), std::string(4096, 'x')},
      {"exactly 4096", std::string(4096, 'x'), std::string(4096, 'x')},
      {"line breaks count before the cut", std::string(4095, '\n') + "ab",
       std::string(4095, ' ') + "a"},
      {"cut counts characters, not bytes", hundred_emoji, emoji_4096},
      {"a sequence at the cut is kept whole", std::string(4095, 'x') + e_acute + "y",
       std::string(4095, 'x') + e_acute},
      {"invalid byte", "a\xFF" "b", "a" + kReplacement + "b"},
      {"truncated sequence is one replacement", "a\xE2\x82" "b", "a" + kReplacement + "b"},
      {"truncated at the end", "a\xF0\x9F\x98", "a" + kReplacement},
      {"overlong form", "\xC0\xAF", kReplacement + kReplacement},
      {"bad second byte", "\xE0\x80" "a", kReplacement + kReplacement + "a"},
      {"surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
      {"above U+10FFFF", "\xF4\x90\x80\x80",
       kReplacement + kReplacement + kReplacement + kReplacement},
      {"line break ends an invalid sequence", "\xE2\x82\n", kReplacement + " "},
      {"replacements count as characters", std::string(4095, 'x') + "\xFF\xFF" "z",
       std::string(4095, 'x') + kReplacement},
  };
  for (const CleanCase& c : cases) {
    // SCOPED_TRACE adds the row's name to any failure, so one failing row is identified while the
    // others still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_log_message(c.message), c.expected);
  }
}

// path_ points into a logs subdirectory that is not created here; archive(k) names the k-th
// rotated file, path_ followed by ".k".
class EventLogTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  // Members initialize in declaration order, so dir_ exists before path_ is built from it.
  std::string path_ = dir_.file("logs/helper.log");
  std::string archive(int k) const { return path_ + "." + std::to_string(k); }
};

// The path comes from Config::log_file. Each line must be a decimal Unix time between the readings
// taken before and after the events, then " component=<name> " and the cleaned message, with CR LF
// turned into two spaces. The file must end in a newline and have mode 0600.
TEST_F(EventLogTest, WritesOneLinePerEvent) {
  Config config;
  config.log_file = path_;
  const RotatingLogger logger = RotatingLogger::from_config(config);
  EXPECT_EQ(logger.path(), path_);
  const std::uint64_t before = unix_time();
  logger.event("helper", "proxy helper started initialization_ms=12");
  logger.event("request", std::string("a\r\nb"));
  const std::uint64_t after = unix_time();

  const auto lines = lines_of(test::read_text(path_));
  ASSERT_EQ(lines.size(), 2u);
  const std::vector<std::string> expected_tails = {
      " component=helper proxy helper started initialization_ms=12",
      " component=request a  b"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t space = lines[i].find(' ');
    ASSERT_NE(space, std::string::npos);
    const std::string seconds = lines[i].substr(0, space);
    ASSERT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos) << lines[i];
    EXPECT_GE(std::stoull(seconds), before);
    EXPECT_LE(std::stoull(seconds), after);
    EXPECT_EQ(lines[i].substr(space), expected_tails[i]);
  }
  EXPECT_EQ(test::read_text(path_).back(), '\n');

  struct stat info;
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(EventLogTest, LongMessageIsCut) {
  // The arguments are the path, the size limit in bytes (1 MiB here) and the number of archives;
  // 5000 bytes come out as the first 4096 followed by the newline.
  const RotatingLogger logger(path_, 1048576, 3);
  logger.event("c", std::string(5000, 'm'));
  const std::string text = test::read_text(path_);
  EXPECT_EQ(text.substr(text.find(" component=")), " component=c " + std::string(4096, 'm') + "\n");
}

TEST_F(EventLogTest, RecreatesTheDirectoryAndFile) {
  // Removing the whole logs directory between events must not lose the second event; only the line
  // written after the removal is found.
  const RotatingLogger logger(path_, 1048576, 3);
  logger.event("c", "first");
  test::remove_tree(dir_.file("logs"));
  logger.event("c", "second");
  const auto lines = lines_of(test::read_text(path_));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("component=c second"), std::string::npos);
}

TEST_F(EventLogTest, PathWithNulByteWritesNothing) {
  // The path carries an embedded NUL, and as a C string it would stop at path_, so nothing may
  // appear there.
  const RotatingLogger logger(path_ + std::string("\0.other", 7), 1048576, 3);
  logger.event("c", "lost");
  EXPECT_FALSE(exists(path_));
}

// One rotation scenario: the files laid down before one event and what the numbered archives must
// hold after it.
struct RotationCase {
  const char* name;
  int max_files;
  std::uint64_t max_bytes;
  std::string active;                  // content before the event
  std::vector<std::string> archives;   // contents of .1, .2, ... before
  std::vector<std::string> expected;   // contents of .1, .2, ... after ("" = absent)
  bool rotated;
};

TEST_F(EventLogTest, RotationTable) {
  // Rotation is decided from the size before the write: with max_bytes 10 a 10-byte file rotates,
  // with 11 it doesn't, although the new line then takes it past 11. On rotation the active file
  // becomes .1 and each .k moves to .k+1, so "three" in .3 is dropped.
  const RotationCase cases[] = {
      {"three archives shift", 3, 10, "0123456789", {"one", "two", "three"},
       {"0123456789", "one", "two"}, true},
      {"two archives shift into three", 3, 10, "0123456789", {"one", "two"},
       {"0123456789", "one", "two"}, true},
      {"one archive", 1, 10, "0123456789", {"one"}, {"0123456789"}, true},
      {"below the limit", 3, 11, "0123456789", {"one"}, {"one", "", ""}, false},
  };
  for (const RotationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty logs directory so files from the previous row don't count.
    test::remove_tree(dir_.file("logs"));
    ASSERT_EQ(::mkdir(dir_.file("logs").c_str(), 0700), 0);
    test::write_text(path_, c.active);
    for (std::size_t k = 0; k < c.archives.size(); ++k) {
      test::write_text(archive(static_cast<int>(k) + 1), c.archives[k]);
    }
    const RotatingLogger logger(path_, c.max_bytes, static_cast<std::uint8_t>(c.max_files));
    logger.event("c", "new");

    const std::string active = test::read_text(path_);
    if (c.rotated) {
      EXPECT_EQ(lines_of(active).size(), 1u);
      EXPECT_NE(active.find(" component=c new\n"), std::string::npos);
    } else {
      // Without rotation the old content stays at the start and the new line is appended after it.
      EXPECT_EQ(active.substr(0, 10), c.active);
    }
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
      const std::string name = archive(static_cast<int>(k) + 1);
      if (c.expected[k].empty()) {
        EXPECT_FALSE(exists(name)) << name;
      } else {
        EXPECT_EQ(test::read_text(name), c.expected[k]) << name;
      }
    }
    // No row may leave an archive numbered past max_files.
    EXPECT_FALSE(exists(archive(c.max_files + 1)));
  }
}

// Pruning runs on an ordinary write that causes no rotation. Fifteen days is 1296000 seconds, past
// the fourteen-day limit; thirteen days is below it.
TEST_F(EventLogTest, PrunesArchivesAfterFourteenDays) {
  ASSERT_EQ(::mkdir(dir_.file("logs").c_str(), 0700), 0);
  for (int k = 1; k <= 4; ++k) test::write_text(archive(k), "old");
  age(archive(1), 15 * 86400);   // expired
  age(archive(2), 13 * 86400);   // kept
  age(archive(3), -86400);       // in the future: kept
  age(archive(4), 30 * 86400);   // beyond max files: not looked at
  const RotatingLogger logger(path_, 1048576, 3);
  logger.event("c", "no rotation");
  EXPECT_FALSE(exists(archive(1)));
  EXPECT_TRUE(exists(archive(2)));
  EXPECT_TRUE(exists(archive(3)));
  EXPECT_TRUE(exists(archive(4)));
  // The event itself is still written as one line in a new active file.
  EXPECT_EQ(lines_of(test::read_text(path_)).size(), 1u);
}

TEST_F(EventLogTest, ConcurrentCopiesWriteWholeLines) {
  // A 100 MiB limit keeps rotation out: 1600 lines of about a kilobyte stay near 1.6 MB.
  const RotatingLogger logger(path_, 104857600, 3);
  constexpr int kThreads = 8;
  constexpr int kEvents = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own copy of the logger by value; the copies must append to one file
    // without interleaving their lines.
    threads.emplace_back([copy = logger, t] {
      const std::string message(1000, static_cast<char>('a' + t));
      for (int i = 0; i < kEvents; ++i) copy.event("thread", message);
    });
  }
  for (auto& thread : threads) thread.join();

  const auto lines = lines_of(test::read_text(path_));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEvents));
  for (const std::string& line : lines) {
    const std::size_t at = line.find(" component=thread ");
    ASSERT_NE(at, std::string::npos) << line.substr(0, 80);
    // 18 is the length of " component=thread "; the rest must be 1000 of one letter, so no two
    // writes mixed inside a line.
    const std::string message = line.substr(at + 18);
    ASSERT_EQ(message, std::string(1000, message[0])) << line.substr(0, 80);
  }
}

TEST_F(EventLogTest, ConcurrentRotationLosesNoLine) {
  // Copies rotate under the shared lock: every line lands whole in the
  // active file or an archive, none is split across files.
  const RotatingLogger logger(path_, 2000, 10);
  // Each line is a little over 100 bytes against a 2000-byte limit, so the 80 lines fill a handful
  // of files, well inside ten archives; no archive falls off the end and every line can be
  // counted.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = logger, t] {
      for (int i = 0; i < 20; ++i) copy.event("t", std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& thread : threads) thread.join();
  std::size_t total = 0;
  // k 0 is the active file and 1 to 10 the archives; 13 is the length of " component=t ".
  for (int k = 0; k <= 10; ++k) {
    const std::string name = k == 0 ? path_ : archive(k);
    for (const std::string& line : lines_of(test::read_text(name))) {
      const std::size_t at = line.find(" component=t ");
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(line.substr(at + 13).size(), 100u);
      ++total;
    }
  }
  EXPECT_EQ(total, 80u);
}

}  // namespace
// Ordinary failures (a few a second, the same one twice included) are each
// written whole at once; past the burst a second's failures are counted and
// summed up once, with the most frequent message, when that second is over.
TEST_F(EventLogTest, FailureRateLimitWritesABurstWholeAndSumsUpTheRest) {
  // Every event and flush takes an explicit time, so the test drives its own clock from the zero
  // time_point t0.
  const RotatingLogger logger(path_, 1048576, 3);
  FailureRateLimit limit(logger);
  using std::chrono::milliseconds;
  const FailureRateLimit::Clock::time_point t0{};
  const auto at = [&](int ms) { return t0 + milliseconds(ms); };
  const auto events_since = [&](std::size_t from) {
    std::vector<std::string> all = test::log_events(path_);
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                    all.end());
  };

  // A person who clicks twice: both failures at once, each with its text.
  limit.event("request", "failed: a", at(0));
  limit.event("request", "failed: a", at(1));
  limit.event("request", "failed: b\nx", at(2));
  // All three are written at once, each cleaned as the logger cleans messages.
  EXPECT_EQ(test::log_events(path_),
            (std::vector<std::string>{"component=request failed: a", "component=request failed: a",
                                      "component=request failed: b x"}));
  limit.flush(at(1500));  // nothing held back: no summary
  EXPECT_EQ(test::log_events(path_).size(), 3u);

  // A burst of 10 in a new second, then 7 more: 4 of "x", 3 of "y".
  for (int i = 0; i < 10; ++i) limit.event("request", "w" + std::to_string(i), at(2000));
  for (const char* m : {"x", "y", "x", "y", "x", "y", "x"}) limit.event("request", m, at(2500));
  // A window opens with the first event after the previous one ended, here at 2000 ms. Its ten
  // events fill the burst and are written; the seven at 2500 ms are only counted, giving 3 + 10 =
  // 13 lines.
  EXPECT_EQ(test::log_events(path_).size(), 13u);
  limit.flush(at(2999));  // the second is not over
  EXPECT_EQ(test::log_events(path_).size(), 13u);
  // The window that opened at 2000 ms is over at exactly 3000 ms. Flush writes one summary with
  // the count 7 and "x", held back 4 times.
  limit.flush(at(3000));
  EXPECT_EQ(events_since(13),
            (std::vector<std::string>{"component=request 7 more failures within one second not "
                                      "written; most frequent (4 times): x"}));
  // The next failure opens a new second and is written whole at once.
  limit.event("request", "z", at(3001));
  EXPECT_EQ(events_since(14), (std::vector<std::string>{"component=request z"}));
  // A second over at the next event: the summary comes before it.
  for (int i = 0; i < 10; ++i) limit.event("request", "z", at(3100));
  limit.event("request", "late", at(4001));
  // The window opened at 3001 ms, so nine of the ten at 3100 ms join that event in the burst and
  // one is held. The event at 4001 ms finds the window over: the summary goes first, then "late".
  // That gives 15 + 9 + 2 = 26 lines.
  EXPECT_EQ(events_since(15).size(), 11u);
  EXPECT_EQ(events_since(24),
            (std::vector<std::string>{"component=request 1 more failures within one second not "
                                      "written; most frequent (1 times): z",
                                      "component=request late"}));
}

// A sustained flood of distinct messages costs kBurst + 1 lines a second,
// every failure is written or counted, and a message that dominates the
// held-back ones is named although far more distinct ones came than are tracked.
TEST_F(EventLogTest, FailureRateLimitBoundsAFloodOfDistinctMessages) {
  // Five seconds of 5000 events each, 100 µs apart, so each second's events fall in its first
  // half. Every third event is "the same" and all others differ. Each window is summed up when the
  // next second's first event, exactly one second later, finds it over; the flush sums up the
  // last.
  const RotatingLogger logger(path_, 104857600, 3);
  FailureRateLimit limit(logger);
  const FailureRateLimit::Clock::time_point t0{};
  constexpr int kSeconds = 5;
  constexpr int kPerSecond = 5000;
  for (int s = 0; s < kSeconds; ++s) {
    for (int i = 0; i < kPerSecond; ++i) {
      const auto now = t0 + std::chrono::seconds(s) + std::chrono::microseconds(i * 100);
      limit.event("request", i % 3 == 0 ? std::string("the same") : "distinct " + std::to_string(s * kPerSecond + i),
                  now);
    }
  }
  limit.flush(t0 + std::chrono::seconds(kSeconds));
  const std::vector<std::string> events = test::log_events(path_);
  EXPECT_EQ(events.size(), static_cast<std::size_t>(kSeconds) * (FailureRateLimit::kBurst + 1));
  std::uint64_t accounted = 0;
  std::size_t summaries = 0;
  const std::string marker = " more failures within one second not written; most frequent (";
  for (const std::string& event : events) {
    const std::size_t at = event.find(marker);
    if (at == std::string::npos) {
      ++accounted;
      continue;
    }
    ++summaries;
    // A summary's count follows "component=request " and stoull stops at the next space; written
    // lines count one each, so the total must equal every event sent.
    accounted += std::stoull(event.substr(std::string("component=request ").size()));
    EXPECT_TRUE(event.ends_with(" times): the same")) << event;
  }
  EXPECT_EQ(summaries, static_cast<std::size_t>(kSeconds));
  EXPECT_EQ(accounted, static_cast<std::uint64_t>(kSeconds) * kPerSecond);
}

}  // namespace host
