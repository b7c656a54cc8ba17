// How the control tool shows the helper's answer to a person: rates with
// units, local dates with the time left, text made safe for a terminal, and
// the status block, every line at most 80 columns wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/answer.h"

namespace ctl {

inline constexpr std::size_t kScreenColumns = 80;

// "0 B/s" .. "1023 B/s", then one decimal in binary units: "1.0 KiB/s",
// "12.3 MiB/s", up to EiB/s.
std::string format_rate(std::uint64_t bytes_per_second);

// A span in its two largest units: "45s", "5m 03s", "2h 05m", "3d 04h".
std::string format_duration(std::uint64_t seconds);

// "2026-12-17 14:03:00 CST" in the process's time zone (TZ), or
// "unix time {seconds}" for a time the calendar cannot show (after the year
// 9999).
std::string format_local_time(std::uint64_t unix_seconds);

// The local time and what is left of it at `now`:
// "{time} (in 2h 05m)" or "{time} (expired 3m 10s ago)".
std::string format_expiry(std::uint64_t expires_at, std::uint64_t now);

// `text` fit for a terminal: invalid UTF-8 repaired, and control characters
// (C0, DEL, C1) and bidirectional overrides replaced by U+FFFD, so an answer
// can never move the cursor, start an escape sequence or reorder the line.
std::string terminal_safe(std::string_view text);

// Columns that valid UTF-8 `text` takes: two for East Asian wide and
// full-width characters, none for combining marks and zero-width
// characters, one otherwise.
std::size_t display_width(std::string_view text);

// `text` broken into lines of at most `width` columns (width >= 2), at
// spaces where possible and inside a word where it is wider than a line.
std::vector<std::string> wrap(std::string_view text, std::size_t width);

// Whether to colour output: standard output is a terminal, NO_COLOR is unset
// or empty, and TERM is not "dumb". `no_color` and `term` are the
// variables' values (nullptr when unset).
bool use_colour(bool is_terminal, const char* no_color, const char* term);

// The status block for people: proxy on or off, node, grant expiry, traffic
// rates, recovering, runtime state and version, deployment phase and policy
// digest; one "Label:  value" line each, continued on indented lines where
// a value is too long. Every line fits kScreenColumns; `colour` adds ANSI
// colour to the on/off and recovering values only.
std::string render_status(const HelperAnswer& answer, std::uint64_t now, bool colour);

}  // namespace ctl
