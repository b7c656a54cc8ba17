/*
 * Classifies UTF-8 text one sequence at a time through utf8_step, which checks a lead byte and the
 * allowed range of its second byte. Validation, lossy repair and Unicode trimming all build on
 * that step, while cutting and control-character checks scan bytes directly.
 */
#include "base/text.h"

namespace base {
namespace {

// Continuation bytes have the form 10xxxxxx, so the top two bits are 10.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The scalar value of the valid sequence of `length` bytes at `pos`.
char32_t decode(std::string_view text, std::size_t pos, std::size_t length) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (length == 1) return lead;
  // The mask keeps the lead's payload bits: length 2 keeps 0x1F and length 3 keeps 0x0F. For
  // example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  return value;
}

}  // namespace

Utf8Step utf8_step(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return {1, true};
  std::size_t need;
  // The narrowed ranges below reject overlong forms (E0 80..9F, F0 80..8F), surrogates (ED A0..BF)
  // and values above U+10FFFF (F4 90 and up). Leads C0, C1 and F5..FF fall through to the invalid
  // branch.
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  std::size_t i = 1;
  // The loop stops early at a bad byte or at the end of the text. E2 41 gives {1, false}, so 41 is
  // stepped on its own next; a trailing E2 82 gives {2, false}.
  for (; i < need && pos + i < text.size(); ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    const bool ok = i == 1 ? (next >= low && next <= high) : is_continuation(next);
    if (!ok) break;
  }
  if (i == need) return {need, true};
  return {i, false};
}

bool valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII runs are the common case: skip them without a call.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Utf8Step step = utf8_step(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

// Each maximal invalid subsequence becomes a single U+FFFD: "a" E2 82 "b" becomes "a", U+FFFD,
// "b".
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const Utf8Step step = utf8_step(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      out += kReplacementCharacter;
    }
    pos += step.length;
  }
  return out;
}

std::string_view cut_to_scalars(std::string_view text, std::size_t limit) {
  std::size_t scalars = 0;
  // Counting lead bytes means that when the limit is reached the cut falls before the next lead.
  // On "éa" with limit 1, C3 counts, A9 is skipped, and "a" returns "é".
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(text[i]))) {
      if (scalars == limit) return text.substr(0, i);
      ++scalars;
    }
  }
  return text;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  while (!text.empty()) {
    const Utf8Step step = utf8_step(text, 0);
    if (!step.valid || !is_unicode_white_space(decode(text, 0, step.length))) break;
    text.remove_prefix(step.length);
  }
  while (!text.empty()) {
    // The walk goes back over at most three continuation bytes to find where the last sequence
    // could start. The check below then requires that sequence to end exactly at the text's end.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    const Utf8Step step = utf8_step(text, start);
    if (!step.valid || start + step.length != text.size() ||
        !is_unicode_white_space(decode(text, start, step.length))) {
      break;
    }
    text.remove_suffix(step.length);
  }
  return text;
}

std::string_view trim_ascii_white_space(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // This covers the C0 controls and DEL.
    if (byte < 0x20 || byte == 0x7F) return true;
    // C1 controls U+0080..U+009F are C2 80..C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace base
