// The live view of the control tool.
#include "ctl/watch.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "ctl/client.h"
#include "ctl/format.h"
#include "host/status_line.h"

namespace ctl {
namespace {

using Clock = std::chrono::steady_clock;
using Samples = std::deque<std::optional<std::uint64_t>>;

// Each refresh is scheduled a fixed step after the one before, so a slow answer shortens the next
// sleep instead of letting the view drift.
constexpr auto kRefresh = std::chrono::seconds(1);
// A status answer normally comes at once; one held up behind a long start
// is skipped rather than waited for.
constexpr auto kAnswerLimit = std::chrono::seconds(5);

// Eight bar heights, lowest first; sparkline maps a sample to an index from 0 to 7.
constexpr std::array<std::string_view, 8> kBars = {"\u2581", "\u2582", "\u2583", "\u2584",
                                                   "\u2585", "\u2586", "\u2587", "\u2588"};
constexpr std::string_view kHideCursor = "\x1b[?25l";
// Colour off, cursor shown, and a new line after the last row.
constexpr char kRestore[] = "\x1b[0m\x1b[?25h\n";
constexpr std::string_view kClearLine = "\x1b[2K";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

// Rows of the terminal view: the status line and two rates.
constexpr int kRows = 3;

// Set while the view draws on a terminal: the signal handler then puts the
// terminal back before the process ends.
volatile sig_atomic_t drawing = 0;

// Calls only write and _exit, which may be used inside a signal handler; the size drops the
// array's closing NUL, and the exit status is 130 whichever signal arrived.
void end_on_signal(int) {
  if (drawing) (void)!::write(STDOUT_FILENO, kRestore, sizeof kRestore - 1);
  ::_exit(130);
}

void install_handlers() {
  struct sigaction action {};
  action.sa_handler = end_on_signal;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
}

std::size_t terminal_columns() {
  winsize size{};
  // A failed query (for example, when the output is not a terminal) or a width under 20 falls back
  // to kScreenColumns.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
  return kScreenColumns;
}

// The first line of `text` that fits `columns`.
std::string fit(std::string_view text, std::size_t columns) {
  std::vector<std::string> lines = wrap(text, columns);
  // Wrapping empty text may yield no lines, hence the check.
  return lines.empty() ? std::string() : lines.front();
}

void push(Samples& samples, std::optional<std::uint64_t> value) {
  // Keeps the newest kWatchSamples (60) values by dropping from the front.
  samples.push_back(value);
  while (samples.size() > kWatchSamples) samples.pop_front();
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushing makes each frame appear at once even when standard output is buffered.
  std::fflush(stdout);
}

struct Refresh {
  std::optional<host::StatusSummary> summary;
  std::string line;  // the status line, or what kept it away
};

// Every failure path leaves `summary` empty and puts the error in `line`; the caller records that
// as a missing sample. With --json the raw answer is the line.
Refresh ask(const Command& command, const Sockets& sockets) {
  Refresh refresh;
  base::Result<std::string> raw =
      exchange(sockets.request, R"({"action":"status"})", Peer::kHelper, kAnswerLimit);
  if (!raw.ok()) {
    refresh.line = raw.error().message();
    return refresh;
  }
  base::Result<host::StatusSummary> summary = host::summary_from_answer(*raw);
  if (!summary.ok()) {
    refresh.line = "unreadable answer from the helper: " + summary.error().message();
    return refresh;
  }
  refresh.summary = *summary;
  refresh.line = command.json ? *raw : host::status_line(*summary);
  return refresh;
}

std::string rate_row(std::string_view label, const Samples& samples, std::size_t columns) {
  // "down " + bars + " " + the latest rate (at most "1023.9 KiB/s").
  constexpr std::size_t kLabel = 5;
  constexpr std::size_t kRate = 13;
  // With 80 columns, 80 > 28, so the row gets min(60, 80 - 18) = 60 bars; at 20 to 28 columns it
  // gets 10.
  const std::size_t width =
      columns > kLabel + kRate + 10 ? std::min(kWatchSamples, columns - kLabel - kRate) : 10;
  std::string row(label);
  row.resize(kLabel, ' ');
  row += sparkline(samples, width);
  row += ' ';
  // A dash shows when no sample exists yet or the latest refresh failed.
  row += samples.empty() || !samples.back() ? std::string("-") : format_rate(*samples.back());
  return row;
}

}  // namespace

std::string sparkline(const Samples& samples, std::size_t width) {
  // Only the newest `shown` samples count, both for the scale `top` and for the bars; the rest of
  // `width` is left padding.
  const std::size_t shown = std::min(width, samples.size());
  std::uint64_t top = 0;
  for (std::size_t i = samples.size() - shown; i < samples.size(); ++i) {
    if (samples[i]) top = std::max(top, *samples[i]);
  }
  std::string out(width - shown, ' ');
  for (std::size_t i = samples.size() - shown; i < samples.size(); ++i) {
    if (!samples[i]) {
      out += ' ';
      continue;
    }
    // Zero is the lowest bar; anything above it at least the second.
    std::size_t level = 0;
    if (*samples[i] > 0) {
      // This rounds value × 7 / top up, so any nonzero value reaches at least level 1. With top
      // 1000, a value of 1 gives 1 and a value of 500 gives (3500 + 999) / 1000 = 4. The 128-bit
      // product cannot overflow, and `top` is nonzero here because it is at least this sample.
      const unsigned __int128 scaled =
          (static_cast<unsigned __int128>(*samples[i]) * (kBars.size() - 1) + top - 1) / top;
      level = static_cast<std::size_t>(scaled);
    }
    out += kBars[std::min(level, kBars.size() - 1)];
  }
  return out;
}

int run_watch(const Command& command, const Sockets& sockets) {
  const bool terminal = ::isatty(STDOUT_FILENO) == 1 && !command.json;
  const bool colour = terminal && use_colour(true, std::getenv("NO_COLOR"), std::getenv("TERM"));
  install_handlers();
  Samples up;
  Samples down;
  bool reached = false;
  auto next = Clock::now();
  // A count of 0 never ends the loop; only a signal stops it.
  for (std::uint64_t done = 0; command.count == 0 || done < command.count; ++done) {
    if (done > 0) {
      next += kRefresh;
      const auto now = Clock::now();
      // Once behind schedule, `next` restarts from now, so a slow answer causes no burst of
      // catch-up refreshes.
      if (next > now) {
        std::this_thread::sleep_for(next - now);
      } else {
        next = now;
      }
    }
    const Refresh refresh = ask(command, sockets);
    // Only the latest refresh decides `reached`, and so the exit status.
    reached = refresh.summary.has_value();
    push(up, refresh.summary ? std::optional(refresh.summary->upload_bytes_per_second)
                             : std::nullopt);
    push(down, refresh.summary ? std::optional(refresh.summary->download_bytes_per_second)
                               : std::nullopt);
    // Pipes, logs and --json output get one plain line per refresh with no escape sequences.
    if (!terminal) {
      print(terminal_safe(refresh.line) + "\n");
      continue;
    }
    const std::size_t columns = terminal_columns();
    std::string status = fit(terminal_safe(refresh.line), columns);
    if (colour) {
      // Red covers both an inactive proxy and a refresh with no summary.
      const bool on = refresh.summary && refresh.summary->active;
      status = std::string(on ? kGreen : kRed) + status + std::string(kReset);
    }
    std::string frame;
    // The first frame hides the cursor and sets `drawing`, so a signal from then on restores the
    // terminal. Later frames return to column 0 and move up two rows, because the cursor stays on
    // the last row.
    if (done == 0) {
      frame += kHideCursor;
      drawing = 1;
    } else {
      frame += "\r\x1b[" + std::to_string(kRows - 1) + "A";
    }
    frame += std::string(kClearLine) + status + "\n";
    frame += std::string(kClearLine) + rate_row("up", up, columns) + "\n";
    // No newline follows the last row; kRestore supplies it when the view ends.
    frame += std::string(kClearLine) + rate_row("down", down, columns);
    print(frame);
  }
  if (terminal) {
    // The terminal is restored before `drawing` is cleared, so a signal in between writes kRestore
    // once more at worst.
    print(std::string_view(kRestore, sizeof kRestore - 1));
    drawing = 0;
  }
  return reached ? kExitOk : kExitUnreachable;
}

}  // namespace ctl
