// Formatting of the control tool's output for people.
#include "ctl/format.h"

#include <ctime>

#include <array>
#include <cstring>

#include "base/text.h"
#include "host/status_line.h"

namespace ctl {
namespace {

// Every value starts in this column, so wrapped lines indent under the first; "Deployment:" is 11
// characters.
constexpr std::size_t kLabelColumns = 13;  // "Deployment:" and two spaces
// Past this second the year needs five digits, and such times print as raw unix time.
constexpr std::uint64_t kLastCalendarSecond = 253402300799;  // 9999-12-31 23:59:59 UTC

constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kReset = "\x1b[0m";

// The scalar value of the valid UTF-8 sequence of `length` bytes at `pos`.
char32_t decode(std::string_view text, std::size_t pos, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      // The lead byte's mask keeps 7, 5, 4 or 3 bits by length; for "é" (C3 A9), (0xC3 & 0x1F) <<
      // 6 | (0xA9 & 0x3F) gives 0xC0 | 0x29 = 0xE9.
      return (char32_t{byte(0)} & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (char32_t{byte(0)} & 0x0F) << 12 | (char32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
      return (char32_t{byte(0)} & 0x07) << 18 | (char32_t{byte(1)} & 0x3F) << 12 |
             (char32_t{byte(2)} & 0x3F) << 6 | (byte(3) & 0x3F);
  }
}

bool in_ranges(char32_t c, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
  for (const auto& [first, last] : ranges) {
    if (c >= first && c <= last) return true;
  }
  return false;
}

bool unsafe_for_terminal(char32_t c) {
  // This covers the C0 controls (ESC among them), DEL and the C1 controls, and the Unicode
  // directional marks, embeddings, overrides and isolates; passed through, they would let the
  // helper's text move the cursor or reorder the line.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
         in_ranges(c, {{0x202A, 0x202E}, {0x2066, 0x2069}, {0x200E, 0x200F}, {0x061C, 0x061C}});
}

std::size_t scalar_width(char32_t c) {
  // Combining marks, zero-width spaces and joiners, and variation selectors take no column.
  if (in_ranges(c, {{0x0300, 0x036F}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
                    {0xFE20, 0xFE2F}})) {
    return 0;
  }
  // Hangul, CJK, fullwidth forms and two emoji blocks take two columns, and every other scalar
  // takes one.
  if (in_ranges(c, {{0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF},
                    {0x4E00, 0x9FFF}, {0xA000, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
                    {0xFE30, 0xFE4F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
                    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}})) {
    return 2;
  }
  return 1;
}

struct Scalar {
  std::size_t length;
  std::size_t width;
};

// REQUIRES: `text` is valid UTF-8 and pos < text.size().
Scalar scalar_at(std::string_view text, std::size_t pos) {
  // utf8_step gives the length of the sequence at pos; because the input is valid, decode needs no
  // checks of its own.
  const std::size_t length = base::utf8_step(text, pos).length;
  return {length, scalar_width(decode(text, pos, length))};
}

// One "Label:  value" field, wrapped; `value` is already terminal-safe.
void add_field(std::string& out, std::string_view label, std::string_view value) {
  std::string head(label);
  head += ':';
  head.resize(kLabelColumns, ' ');
  bool first = true;
  for (const std::string& line : wrap(value, kScreenColumns - kLabelColumns)) {
    std::string text = first ? head : std::string(kLabelColumns, ' ');
    text += line;
    // An empty value still yields one line from wrap, so after this trim the label prints alone as
    // "Label:".
    while (text.back() == ' ') {
      text.pop_back();
    }
    out += text;
    out += '\n';
    first = false;
  }
}

// A field whose value is one short word, coloured when asked.
void add_word(std::string& out, std::string_view label, std::string_view word,
              std::string_view colour_code, bool colour) {
  // Without colour the word takes the normal field path. With colour it is written unwrapped,
  // since display_width counts the escape bytes toward the width.
  if (!colour) return add_field(out, label, word);
  std::string head(label);
  head += ':';
  head.resize(kLabelColumns, ' ');
  out += head;
  out += colour_code;
  out += word;
  out += kReset;
  out += '\n';
}

std::string runtime_text(const std::optional<RuntimeView>& runtime) {
  // A null runtimeUpdate reads "not reported", and an object without a text state reads "unknown",
  // as in "unknown, version 3".
  if (!runtime) return "not reported";
  std::string text = runtime->state ? *runtime->state : "unknown";
  if (runtime->version) text += ", version " + std::to_string(*runtime->version);
  if (runtime->error) text += " (" + *runtime->error + ")";
  return text;
}

std::string deployment_text(const std::optional<RuntimeView>& runtime) {
  if (!runtime || !runtime->deployment_phase) return "not reported";
  std::string text = *runtime->deployment_phase;
  if (runtime->deployment_error) text += " (" + *runtime->deployment_error + ")";
  return text;
}

std::string lookups_text(const std::string& state) {
  if (state == "captured") return "captured by the proxy";
  if (state == "held") return "held closed while the proxy is repaired (they wait or fail)";
  if (state == "released") return "released to the network";
  // An unknown state from a newer helper is shown as sent; render_status passes it through
  // terminal_safe.
  return state;
}

}  // namespace

std::string format_rate(std::uint64_t bytes_per_second) {
  return host::format_rate(bytes_per_second);
}

std::string format_duration(std::uint64_t seconds) {
  auto two_digits = [](std::uint64_t value) {
    return (value < 10 ? "0" : "") + std::to_string(value);
  };
  // At most two units are shown: 59 → "59s", 125 → "2m 05s", 3725 → "1h 02m", 90061 → "1d 01h".
  // Smaller remainders are dropped, not rounded.
  if (seconds < 60) return std::to_string(seconds) + "s";
  if (seconds < 3600) return std::to_string(seconds / 60) + "m " + two_digits(seconds % 60) + "s";
  if (seconds < 86400) {
    return std::to_string(seconds / 3600) + "h " + two_digits(seconds % 3600 / 60) + "m";
  }
  return std::to_string(seconds / 86400) + "d " + two_digits(seconds % 86400 / 3600) + "h";
}

std::string format_local_time(std::uint64_t unix_seconds) {
  const std::string fallback = "unix time " + std::to_string(unix_seconds);
  // The check comes before the cast, so an out-of-range value never reaches localtime_r.
  if (unix_seconds > kLastCalendarSecond) return fallback;
  const auto when = static_cast<std::time_t>(unix_seconds);
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return fallback;
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
  // strftime returns 0 when the text does not fit the buffer.
  if (length == 0) return fallback;
  return std::string(text, length);
}

std::string format_expiry(std::uint64_t expires_at, std::uint64_t now) {
  const std::string when = format_local_time(expires_at);
  // At expires_at == now the grant counts as expired: "(expired 0s ago)".
  if (expires_at > now) return when + " (in " + format_duration(expires_at - now) + ")";
  return when + " (expired " + format_duration(now - expires_at) + " ago)";
}

std::string terminal_safe(std::string_view raw) {
  // lossy_utf8 comes first because utf8_step and decode below expect valid UTF-8.
  const std::string text = base::lossy_utf8(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = base::utf8_step(text, pos).length;
    if (unsafe_for_terminal(decode(text, pos, length))) {
      // Each unsafe scalar becomes one replacement character, so the text keeps its shape.
      out += base::kReplacementCharacter;
    } else {
      out.append(text, pos, length);
    }
    pos += length;
  }
  return out;
}

// This expects valid UTF-8, such as terminal_safe output; widths come from scalar_width.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Scalar scalar = scalar_at(text, pos);
    width += scalar.width;
    pos += scalar.length;
  }
  return width;
}

std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_width = 0;
  auto finish_line = [&] {
    while (!line.empty() && line.back() == ' ') {
      line.pop_back();
    }
    lines.push_back(std::move(line));
    line.clear();
    line_width = 0;
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ' ') {
      // A space is kept only inside a line that still has room; a line's leading spaces are
      // dropped, and finish_line trims its trailing ones.
      if (line_width > 0 && line_width < width) {
        line += ' ';
        ++line_width;
      }
      ++pos;
      continue;
    }
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(pos, end - pos);
    const std::size_t word_width = display_width(word);
    // At width 4, "ab cd" first builds "ab " (3 columns); "cd" would then need 5, so "ab" is
    // finished and "cd" starts the next line.
    if (line_width > 0 && line_width + word_width > width) finish_line();
    if (word_width <= width) {
      line += word;
      line_width += word_width;
    } else {
      // Wider than a whole line: break it between characters.
      for (std::size_t at = 0; at < word.size();) {
        // A word wider than a line fills lines scalar by scalar, never splitting a UTF-8 sequence,
        // and a two-column scalar that does not fit moves whole to the next line.
        const Scalar scalar = scalar_at(word, at);
        if (line_width + scalar.width > width) finish_line();
        line.append(word.substr(at, scalar.length));
        line_width += scalar.width;
        at += scalar.length;
      }
    }
    pos = end;
  }
  // An empty text still yields one empty line, so every field prints at least its label.
  if (line_width > 0 || lines.empty()) finish_line();
  return lines;
}

bool use_colour(bool is_terminal, const char* no_color, const char* term) {
  if (!is_terminal) return false;
  // A set, non-empty NO_COLOR turns colour off, as does TERM=dumb; an unset TERM allows colour.
  if (no_color != nullptr && no_color[0] != '\0') return false;
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

std::string render_status(const HelperAnswer& answer, std::uint64_t now, bool colour) {
  std::string out;
  // Only the on/off word and "Recovering: yes" are coloured; every other value goes through
  // add_field.
  add_word(out, "Proxy", answer.active ? "on" : "off", answer.active ? kGreen : kRed, colour);
  if (answer.node_id) add_field(out, "Node", terminal_safe(*answer.node_id));
  if (answer.grant_expires_at) {
    // The expiry text includes the time zone name from strftime, so it also passes through
    // terminal_safe.
    add_field(out, "Grant", terminal_safe("expires " + format_expiry(*answer.grant_expires_at, now)));
  }
  std::string traffic = "up " + format_rate(answer.upload_bytes_per_second) + ", down " +
                        format_rate(answer.download_bytes_per_second);
  // Without sampledAt the rates are still shown, but marked as having no sample yet.
  if (!answer.sampled_at) traffic += " (no sample yet)";
  add_field(out, "Traffic", traffic);
  if (answer.recovering) {
    add_word(out, "Recovering", "yes", kYellow, colour);
  } else {
    add_field(out, "Recovering", "no");
  }
  // A missing `lookups` member is shown as released.
  add_field(out, "Lookups", terminal_safe(lookups_text(answer.lookups.value_or("released"))));
  add_field(out, "Runtime", terminal_safe(runtime_text(answer.runtime)));
  add_field(out, "Deployment", terminal_safe(deployment_text(answer.runtime)));
  if (answer.policy_sha256) add_field(out, "Policy", terminal_safe(*answer.policy_sha256));
  return out;
}

}  // namespace ctl
