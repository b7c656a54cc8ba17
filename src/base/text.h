// UTF-8 text: validation, one-step decoding, lossy repair, cutting to a
// number of Unicode scalar values, white-space trimming and control
// characters. Every module that looks at text byte by byte uses these, so
// all of them agree on what "valid UTF-8" and "a character" mean.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// One step through UTF-8 text. `valid`: the bytes at the position form one
// well-formed sequence (no overlong form, no surrogate, nothing above
// U+10FFFF) of `length` bytes. Otherwise `length` is the length of the
// maximal invalid subsequence there (at least 1): the lead byte and the
// continuation bytes that could still have completed it.
struct Utf8Step {
  std::size_t length = 1;
  bool valid = true;
};

// The step at `pos` (< text.size()).
Utf8Step utf8_step(std::string_view text, std::size_t pos);

// True when all of `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text);

// `bytes` with every maximal invalid subsequence replaced by one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// U+FFFD in UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The first `limit` Unicode scalar values of UTF-8 `text` (all of it when it
// has no more): every byte that is not a continuation byte starts one.
std::string_view cut_to_scalars(std::string_view text, std::size_t limit);

// Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without the Unicode white space at both ends. Trimming stops at
// an invalid sequence; meant for valid UTF-8.
std::string_view trim_unicode_white_space(std::string_view text);

// `text` without ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trim_ascii_white_space(std::string_view text);

// A Unicode control character (category Cc: U+0000-U+001F, U+007F-U+009F)
// anywhere in the UTF-8 text.
bool has_control_character(std::string_view text);

}  // namespace base
