/*
 * Tests the base text helpers: UTF-8 validation and lossy repair, single-sequence decoding,
 * cutting text to a count of scalars, Unicode and ASCII trimming, control-character detection, and
 * membership in the Unicode white-space set. Every test is table-driven. SCOPED_TRACE prints the
 * escaped input, so a failing row can be found.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// The fields are string_view, so a row such as "\0x"sv keeps its NUL byte and is not cut at it.
// Rows marked valid expect lossy_utf8 to return the input unchanged.
struct Utf8Case {
  std::string_view bytes;
  bool valid;
  std::string_view lossy;  // lossy_utf8(bytes)
};

// "?" below stands for U+FFFD in the comments.
constexpr Utf8Case kUtf8Cases[] = {
    {"", true, ""},
    {"plain ascii\n", true, "plain ascii\n"},
    {"\0x"sv, true, "\0x"sv},
    {"\xC2\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80", true, "\xC2\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
    {"\xED\x9F\xBF", true, "\xED\x9F\xBF"},          // U+D7FF
    // Overlong forms: a lead byte that can never start a sequence.
    {"\xC0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xC1\xBF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    // Overlong and out-of-range second bytes end the subsequence at the lead.
    {"\xE0\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF0\x8F\xBF\xBF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
    {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xF5\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"\xFF", false, "\xEF\xBF\xBD"},
    // A lone continuation byte.
    {"a\x80z", false, "a\xEF\xBF\xBDz"},
    // A truncated sequence is one maximal subsequence: one U+FFFD.
    {"a\xE2\x82", false, "a\xEF\xBF\xBD"},
    {"\xF0\x9F\x98z", false, "\xEF\xBF\xBDz"},
    {"\xF0\x9F\x98", false, "\xEF\xBF\xBD"},
    {"\xE2\x82\xE2\x82\xAC", false, "\xEF\xBF\xBD\xE2\x82\xAC"},
};

TEST(TextTest, ValidAndLossyUtf8) {
  for (const Utf8Case& c : kUtf8Cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(base::valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(base::lossy_utf8(c.bytes), c.lossy);
    // Whatever the input, the repaired text must itself pass validation.
    EXPECT_TRUE(base::valid_utf8(base::lossy_utf8(c.bytes)));
  }
}

TEST(TextTest, Utf8StepGivesSequenceOrMaximalInvalidPrefix) {
  struct Case {
    std::string_view bytes;
    std::size_t length;
    bool valid;
  };
  constexpr Case kCases[] = {
      {"a", 1, true},           {"\xC3\xA9", 2, true},     {"\xE2\x82\xAC", 3, true},
      {"\xF0\x9F\x98\x80", 4, true}, {"\xC3", 1, false},   {"\xE2\x82x", 2, false},
      {"\xF0\x9F\x98", 3, false}, {"\xE0\x9F\x80", 1, false}, {"\x80", 1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    // The step is taken at offset 0. "\xE2\x82x" gives length 2, because the third byte breaks the
    // sequence. "\xE0\x9F\x80" gives length 1, because after E0 the second byte must be at least
    // A0.
    const base::Utf8Step step = base::utf8_step(c.bytes, 0);
    EXPECT_EQ(step.length, c.length);
    EXPECT_EQ(step.valid, c.valid);
  }
}

// The limit counts scalars, not bytes. With limit 2 the three-scalar input keeps 2+3 = 5 bytes.
// With limit 3 it keeps all 9 bytes.
TEST(TextTest, CutToScalars) {
  struct Case {
    std::string_view text;
    std::size_t limit;
    std::string_view cut;
  };
  constexpr Case kCases[] = {
      {"", 0, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 3, "abc"},
      {"abc", 10, "abc"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 2, "\xC3\xA9\xE2\x82\xAC"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " " + std::to_string(c.limit));
    EXPECT_EQ(base::cut_to_scalars(c.text, c.limit), c.cut);
  }
}

// The ASCII trim removes only the six ASCII space characters, so the Unicode spaces survive in the
// third column. The last row shows that both trims stop at an invalid byte and keep it.
TEST(TextTest, TrimWhiteSpace) {
  struct Case {
    std::string_view text;
    std::string_view unicode;
    std::string_view ascii;
  };
  constexpr Case kCases[] = {
      {"", "", ""},
      {" \t\r\n\v\f", "", ""},
      {"  enabled\n", "enabled", "enabled"},
      {"\xC2\xA0" "a b" "\xE3\x80\x80", "a b", "\xC2\xA0" "a b" "\xE3\x80\x80"},
      {"\xE2\x80\xA9\xC2\x85 x\xE2\x80\x8A", "x", "\xE2\x80\xA9\xC2\x85 x\xE2\x80\x8A"},
      // U+200B ZERO WIDTH SPACE is not white space.
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      // Trimming stops at invalid bytes.
      {" \x80 ", "\x80", "\x80"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(base::trim_unicode_white_space(c.text), c.unicode);
    EXPECT_EQ(base::trim_ascii_white_space(c.text), c.ascii);
  }
}

TEST(TextTest, HasControlCharacter) {
  struct Case {
    std::string_view text;
    bool control;
  };
  // A tab counts as a control. "\xC2\x80" and "\xC2\x9F" are C1 controls, while "\xC2\xA0" is not.
  // A lone lead byte "\xC2" is not reported as a control.
  constexpr Case kCases[] = {
      {"", false},           {"proxy-out", false},     {"a\tb", true},
      {"\0"sv, true},        {"\x1F", true},           {"\x7F", true},
      {"\xC2\x80", true},    {"\xC2\x9F", true},       {"\xC2\xA0", false},
      {"\xC3\x80", false},   {"\xC2", false},          {"\xE2\x82\xAC", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(base::has_control_character(c.text), c.control);
  }
}

TEST(TextTest, UnicodeWhiteSpaceSet) {
  // U+0085 is in the set but its neighbour U+0084 is not, and U+200B, U+180E and U+FEFF are all
  // outside it.
  for (char32_t c : {0x09, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029,
                     0x202F, 0x205F, 0x3000}) {
    // The code point is cast to unsigned so that a failure prints its number.
    EXPECT_TRUE(base::is_unicode_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x180E, 0x200B, 0x2027, 0xFEFF}) {
    EXPECT_FALSE(base::is_unicode_white_space(c)) << static_cast<unsigned>(c);
  }
}

}  // namespace
