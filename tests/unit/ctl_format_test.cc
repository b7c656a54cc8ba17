// The control tool's output for people: rates, spans, local times, text made
// safe for a terminal, wrapping, the colour decision and the status block
// within 80 columns.
#include "ctl/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace ctl {
namespace {

// Sets TZ for the test and restores the previous zone.
class ScopedTimeZone {
 public:
  // Saves any previous TZ before overwriting it; tzset makes the C library re-read TZ so later
  // local-time calls use the new zone.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Puts the saved zone back, or removes TZ if none was set, then calls tzset again so later tests
  // see the original zone.
  ~ScopedTimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Units step by 1024 with one decimal from KiB up: 1536/1024 gives 1.5 KiB, 12897485/1048576 is
// 12.30 and so 12.3 MiB, and UINT64_MAX is just under 16 EiB and rounds to 16.0.
TEST(CtlFormat, Rates) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B/s"},
      {1023, "1023 B/s"},
      {1024, "1.0 KiB/s"},
      {1536, "1.5 KiB/s"},
      {1048063, "1023.5 KiB/s"},
      {1048575, "1.0 MiB/s"},  // 1023.99 KiB rounds up into the next unit
      {12897485, "12.3 MiB/s"},
      {5ull << 30, "5.0 GiB/s"},
      {UINT64_MAX, "16.0 EiB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rate(c.bytes), c.text) << c.bytes;
}

// At most two units, the smaller padded to two digits: 183 is 3m 03s, 7500 is 2h 05m, and
// UINT64_MAX still comes out as days and hours without overflow.
TEST(CtlFormat, Durations) {
  const struct {
    std::uint64_t seconds;
    const char* text;
  } cases[] = {
      {0, "0s"},           {59, "59s"},         {60, "1m 00s"},
      {183, "3m 03s"},     {3599, "59m 59s"},   {3600, "1h 00m"},
      {7500, "2h 05m"},    {86399, "23h 59m"},  {86400, "1d 00h"},
      {273600, "3d 04h"},  {UINT64_MAX, "213503982334601d 07h"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}

// CST-8 is a POSIX zone eight hours ahead of UTC, as the 08:00 result shows; past the last second
// printed as a calendar time the output falls back to raw unix time.
TEST(CtlFormat, LocalTimesAndExpiry) {
  const struct {
    const char* zone;
    std::uint64_t when;
    const char* text;
  } cases[] = {
      {"UTC0", 0, "1970-01-01 00:00:00 UTC"},
      {"UTC0", 1797379200, "2026-12-16 00:00:00 UTC"},
      {"CST-8", 1797379200, "2026-12-16 08:00:00 CST"},
      {"UTC0", 253402300799, "9999-12-31 23:59:59 UTC"},
      {"UTC0", 253402300800, "unix time 253402300800"},
      {"UTC0", UINT64_MAX, "unix time 18446744073709551615"},
  };
  for (const auto& c : cases) {
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(format_local_time(c.when), c.text) << c.zone << " " << c.when;
  }

  ScopedTimeZone zone("UTC0");
  // Expiry appends the time left or the time since; reaching the exact second already counts as
  // expired.
  EXPECT_EQ(format_expiry(1797379200, 1797379200 - 7500), "2026-12-16 00:00:00 UTC (in 2h 05m)");
  EXPECT_EQ(format_expiry(1797379200, 1797379200 + 190), "2026-12-16 00:00:00 UTC (expired 3m 10s ago)");
  EXPECT_EQ(format_expiry(1797379200, 1797379200), "2026-12-16 00:00:00 UTC (expired 0s ago)");
}

// Each unsafe piece (control bytes, DEL, the two-byte C1 introducer, a direction override, each
// invalid byte) becomes one three-byte replacement one column wide; the escape row's width 8 is
// that column plus "[2Jgone".
TEST(CtlFormat, TerminalSafeTextAndWidth) {
  const struct {
    std::string raw;
    std::string safe;
    std::size_t width;
  } cases[] = {
      {"hk-01", "hk-01", 5},
      {"\x1b[2Jgone", "\xEF\xBF\xBD[2Jgone", 8},                  // escape sequence
      {"a\rb\nc\td\x7f", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD" "d\xEF\xBF\xBD", 8},
      {"x\xC2\x9B" "31m", "x\xEF\xBF\xBD" "31m", 5},             // C1 CSI
      {"abc\xE2\x80\xAE" "fed", "abc\xEF\xBF\xBD" "fed", 7},      // right-to-left override
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD", 2},                // invalid UTF-8
      {"\xE9\xA6\x99\xE6\xB8\xAF-01", "\xE9\xA6\x99\xE6\xB8\xAF-01", 7},  // two wide characters
      {"e\xCC\x81", "e\xCC\x81", 1},                              // combining accent
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_safe(c.raw), c.safe) << c.raw;
    EXPECT_EQ(display_width(terminal_safe(c.raw)), c.width) << c.raw;
  }
}

// Words move whole to the next line, a word longer than the width is cut at it, inner runs of
// spaces survive while trailing ones are dropped, and empty text gives one empty line; in "ab
// abcdefghij" at width 5 the long word starts a new line instead of filling after "ab".
TEST(CtlFormat, Wrap) {
  using Lines = std::vector<std::string>;
  const struct {
    std::string text;
    std::size_t width;
    Lines lines;
  } cases[] = {
      {"", 10, {""}},
      {"short", 10, {"short"}},
      {"exactly ten", 11, {"exactly ten"}},
      {"one two three four", 9, {"one two", "three", "four"}},
      {"abcdefghijkl", 5, {"abcde", "fghij", "kl"}},
      {"ab abcdefghij", 5, {"ab", "abcde", "fghij"}},
      {"a  b   ", 10, {"a  b"}},
      // A wide character never straddles the edge.
      {"\xE9\xA6\x99\xE9\xA6\x99\xE9\xA6\x99", 5,
       {"\xE9\xA6\x99\xE9\xA6\x99", "\xE9\xA6\x99"}},
  };
  // In the wide row each character takes two columns: two fill 4 of 5 columns, and the third,
  // which would reach 6, starts the next line.
  for (const auto& c : cases) EXPECT_EQ(wrap(c.text, c.width), c.lines) << c.text;
}

// Colour needs a terminal; a non-empty NO_COLOR or TERM=dumb turns it off, while an unset TERM
// does not.
TEST(CtlFormat, ColourOnlyOnATerminalWithoutNoColor) {
  const struct {
    bool terminal;
    const char* no_color;
    const char* term;
    bool colour;
  } cases[] = {
      {true, nullptr, "xterm-256color", true},
      {true, nullptr, nullptr, true},
      {true, "", "xterm", true},  // an empty NO_COLOR does not count
      {true, "1", "xterm", false},
      {true, nullptr, "dumb", false},
      {false, nullptr, "xterm", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(use_colour(c.terminal, c.no_color, c.term), c.colour)
        << c.terminal << " " << (c.no_color ? c.no_color : "<unset>");
  }
}

// sampled_at is grant_expires_at minus 7500, the same now that StatusBlock passes, and the policy
// text is 64 characters.
HelperAnswer running_answer() {
  HelperAnswer answer;
  answer.ok = true;
  answer.active = true;
  answer.node_id = "hk-01";
  answer.grant_expires_at = 1797379200;
  answer.policy_sha256 = std::string(64, 'a');
  answer.upload_bytes_per_second = 1536;
  answer.download_bytes_per_second = 12897485;
  answer.sampled_at = 1797371700;
  answer.lookups = "captured";
  RuntimeView runtime;
  runtime.state = "current";
  runtime.version = 2026111601;
  runtime.deployment_phase = "pending";
  answer.runtime = runtime;
  return answer;
}

// Lines with nothing to show, such as Node, Grant and Policy for a stopped helper, are left out,
// and each label is padded to 13 columns; colour wraps only the value, green for on, red for off
// and yellow for recovering.
TEST(CtlFormat, StatusBlock) {
  ScopedTimeZone zone("UTC0");
  const std::uint64_t now = 1797379200 - 7500;
  EXPECT_EQ(render_status(running_answer(), now, false),
            "Proxy:       on\n"
            "Node:        hk-01\n"
            "Grant:       expires 2026-12-16 00:00:00 UTC (in 2h 05m)\n"
            "Traffic:     up 1.5 KiB/s, down 12.3 MiB/s\n"
            "Recovering:  no\n"
            "Lookups:     captured by the proxy\n"
            "Runtime:     current, version 2026111601\n"
            "Deployment:  pending\n"
            "Policy:      " + std::string(64, 'a') + "\n");
  const std::string coloured = render_status(running_answer(), now, true);
  // The text up to "Node:" is exactly the Proxy line.
  EXPECT_EQ(coloured.substr(0, coloured.find("Node:")), "Proxy:       \x1b[32mon\x1b[0m\n");

  HelperAnswer stopped;
  stopped.ok = true;
  stopped.recovering = true;
  stopped.lookups = "held";
  RuntimeView runtime;
  runtime.state = "deferred";
  runtime.error = "runtime download failed";
  runtime.deployment_phase = "deferred";
  runtime.deployment_error = "insufficient-runtime-disk-space";
  stopped.runtime = runtime;
  // Runtime and deployment errors follow their state in parentheses, and "held" lookups get the
  // long explanation.
  EXPECT_EQ(render_status(stopped, now, false),
            "Proxy:       off\n"
            "Traffic:     up 0 B/s, down 0 B/s (no sample yet)\n"
            "Recovering:  yes\n"
            "Lookups:     held closed while the proxy is repaired (they wait or fail)\n"
            "Runtime:     deferred (runtime download failed)\n"
            "Deployment:  deferred (insufficient-runtime-disk-space)\n");
  EXPECT_EQ(render_status(stopped, now, true),
            "Proxy:       \x1b[31moff\x1b[0m\n"
            "Traffic:     up 0 B/s, down 0 B/s (no sample yet)\n"
            "Recovering:  \x1b[33myes\x1b[0m\n"
            "Lookups:     held closed while the proxy is repaired (they wait or fail)\n"
            "Runtime:     deferred (runtime download failed)\n"
            "Deployment:  deferred (insufficient-runtime-disk-space)\n");

  // A default answer gets fixed text for each missing part: lookups released to the network,
  // runtime and deployment not reported.
  HelperAnswer bare;
  bare.ok = true;
  EXPECT_EQ(render_status(bare, now, false),
            "Proxy:       off\n"
            "Traffic:     up 0 B/s, down 0 B/s (no sample yet)\n"
            "Recovering:  no\n"
            "Lookups:     released to the network\n"
            "Runtime:     not reported\n"
            "Deployment:  not reported\n");
}

// Each row fills every text field with an extreme: words longer than the screen, a long sentence,
// wide characters or terminal escapes, along with the largest and smallest times and rates.
TEST(CtlFormat, EveryLineFitsEightyColumnsWhateverTheAnswerHolds) {
  ScopedTimeZone zone("UTC0");
  std::string cjk;
  for (int i = 0; i < 50; ++i) cjk += "\xE9\xA6\x99";
  const std::string error_text =
      "runtime download failed: curl exited with status 22 after the server answered 503 "
      "Service Unavailable for https://dl.example.net/public/runtime/2026111602/manifest.json";
  const struct {
    const char* name;
    std::string node;
    std::string runtime_error;
    std::uint64_t expires;
    std::uint64_t rate;
  } cases[] = {
      {"long words", std::string(200, 'n'), std::string(300, 'e'), UINT64_MAX, UINT64_MAX},
      {"long sentence", "hk-01", error_text, 0, 1023},
      {"wide characters", cjk, cjk + " " + cjk, 253402300799, 1048575},
      {"escapes", "\x1b]0;title\x07" + std::string(90, '\x1b'), "\r\n\t", 1, 1},
  };
  for (const auto& c : cases) {
    HelperAnswer answer = running_answer();
    answer.node_id = c.node;
    answer.grant_expires_at = c.expires;
    answer.upload_bytes_per_second = c.rate;
    answer.download_bytes_per_second = c.rate;
    answer.runtime->state = c.runtime_error;
    answer.runtime->error = c.runtime_error;
    answer.runtime->deployment_phase = c.runtime_error;
    answer.runtime->deployment_error = c.runtime_error;
    const std::string block = render_status(answer, 1797379200, false);
    std::size_t start = 0;
    // Every line must end in a newline, fit kScreenColumns by display width, and hold no control
    // byte or DEL, which also proves that escapes in the input were replaced.
    while (start < block.size()) {
      const std::size_t end = block.find('\n', start);
      ASSERT_NE(end, std::string::npos) << c.name;
      const std::string line = block.substr(start, end - start);
      EXPECT_LE(display_width(line), kScreenColumns) << c.name << ": " << line;
      for (unsigned char byte : line) EXPECT_TRUE(byte >= 0x20 && byte != 0x7f) << c.name << ": " << line;
      start = end + 1;
    }
  }
}

}  // namespace
}  // namespace ctl
