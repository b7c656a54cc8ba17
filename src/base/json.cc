// The strict JSON reader, the canonical writer, JSON equality and the record
// reader. Everything the helper reads as JSON comes through parse(), and
// every text that is hashed or compared comes out of write().
#include "base/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value_stack.hpp>

#include "base/files.h"

namespace base::json {
namespace {

namespace bj = boost::json;

bj::parse_options reader_options() {
  bj::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  return options;
}

// "{what} at line {L} column {C}", both counted from 1, the column in bytes.
Error positioned(std::string_view what, std::string_view text, std::size_t offset) {
  // Clamping keeps an offset past the end pointing at the end of the text, so the line and column
  // are still computed from real bytes.
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string message(what);
  message += " at line ";
  message += std::to_string(line);
  message += " column ";
  message += std::to_string(offset - line_start + 1);
  return Error(std::move(message));
}

// Reads the number text again with a correctly rounded conversion: the
// parser's own conversion can be one unit in the last place off, which
// would change canonical text and digests. Returns false on overflow.
bool exact_double(std::string_view text, double approximate, double& out) {
  const char* first = text.data();
  const char* last = first + text.size();
  double value = 0;
  // The text is the exact number token the parser accepted, so from_chars sees the same digits,
  // sign and exponent and rounds them correctly.
  auto [ptr, ec] = std::from_chars(first, last, value);
  // The whole token must be consumed; a result that parses fully but is not finite counts as
  // overflow.
  if (ec == std::errc() && ptr == last) {
    out = value;
    return std::isfinite(value);
  }
  // For "1e400" the approximate value is at least 1 in magnitude, so it is refused as overflow;
  // for "-1e-400" it is near zero, so the result is -0.0.
  if (ec == std::errc::result_out_of_range) {
    // Out of range is either overflow or underflow; the approximate value
    // tells them apart. Underflow reads as a zero of the number's sign.
    if (std::fabs(approximate) >= 1.0) return false;
    out = (!text.empty() && text[0] == '-') ? -0.0 : 0.0;
    return true;
  }
  // Not expected for text the parser accepted as a number; keep its value.
  out = approximate;
  return std::isfinite(approximate);
}

// Builds the value on Boost.JSON's value stack. Each closed object's member
// count is added to `members`; an object built from a key given twice holds
// fewer members, which the walk after the parse detects.
class Builder {
 public:
  // basic_parser requires these static limits on its handler; here they are set to the largest
  // sizes the Boost.JSON containers can hold.
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // Storage for the value stack starts in the caller's temporary buffer and uses the default
  // memory resource beyond it.
  Builder(unsigned char* temp, std::size_t temp_size) : stack(bj::storage_ptr(), temp, temp_size) {}

  bj::value_stack stack;
  // The running total of members as written, counted before push_object merges repeated keys;
  // parse_unguarded compares it with count_members of the finished value.
  std::size_t members = 0;
  // Set when a number overflows a double: where its text starts.
  const char* overflow_at = nullptr;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  // `n` is the number of key/value pairs the parser saw, so {"a":1,"a":2} adds 2 even though the
  // built object holds one member.
  bool on_object_end(std::size_t n, bj::error_code&) {
    members += n;
    stack.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    stack.push_array(n);
    return true;
  }
  // A key split into parts is collected with push_chars, and push_key then completes it with the
  // final part.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    stack.push_string(s);
    return true;
  }
  // Number fragments are not kept; on_double reads its number from the text it receives with the
  // final callback.
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    stack.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    stack.push_uint64(u);
    return true;
  }
  // On overflow the handler records where the number starts and returns false with an error set,
  // which stops the parse; parse_unguarded then reports "number out of range" at that position
  // instead of at the parser's stop offset.
  bool on_double(double d, bj::string_view s, bj::error_code& ec) {
    double exact = 0;
    if (!exact_double(std::string_view(s.data(), s.size()), d, exact)) {
      overflow_at = s.data();
      ec = bj::error::exponent_overflow;
      return false;
    }
    stack.push_double(exact);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    stack.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    stack.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Sum of the member counts of every object in `value`.
std::size_t count_members(const Value& value) {
  // An object counts its own size, which reflects keys after merging, plus the members of nested
  // values; scalars count 0. Recursion depth is bounded by kMaxDepth through the reader options.
  if (const Object* object = value.if_object()) {
    std::size_t total = object->size();
    for (const auto& member : *object) {
      const Value& v = member.value();
      // Only arrays and objects can contain objects, so scalars are skipped without a call.
      if (v.is_structured()) total += count_members(v);
    }
    return total;
  }
  if (const Array* array = value.if_array()) {
    std::size_t total = 0;
    for (const Value& v : *array) {
      if (v.is_structured()) total += count_members(v);
    }
    return total;
  }
  return 0;
}

// The slow second pass, run only once a duplicate is known to exist: tracks
// the keys of every open object and stops at the first key seen twice.
class DuplicateFinder {
 public:
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  // One key set per object that is still open, innermost last; arrays add no level because only
  // objects own keys.
  std::vector<std::unordered_set<std::string>> open;
  // Collects the parts of a split key until on_key supplies the rest.
  std::string key;
  std::optional<std::string> duplicate;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    open.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    open.pop_back();
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t, bj::error_code&) { return true; }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    key.append(s.data(), s.size());
    // A failed insert means the key is already in the innermost open object. The test_failure code
    // only serves to stop the parser at that point.
    if (!open.back().insert(key).second) {
      // The key can be moved out because parsing stops here and `key` is not used again.
      duplicate = std::move(key);
      ec = bj::error::test_failure;
      return false;
    }
    key.clear();
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_uint64(std::uint64_t, bj::string_view, bj::error_code&) { return true; }
  bool on_double(double, bj::string_view, bj::error_code&) { return true; }
  bool on_bool(bool, bj::error_code&) { return true; }
  bool on_null(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Re-parses the same text with the same options. The first pass already accepted the syntax, so
// this pass stops at the first repeated key; if none is recorded, the message names an empty key.
Error duplicate_error(std::string_view text) {
  bj::basic_parser<DuplicateFinder> finder(reader_options());
  bj::error_code ec;
  finder.write_some(false, text.data(), text.size(), ec);
  const std::optional<std::string>& key = finder.handler().duplicate;
  return Error("duplicate field `" + key.value_or(std::string()) + "`");
}

Result<Value> parse_unguarded(std::string_view text) {
  // A fixed buffer on the call stack, sized by Boost's own macro, lets small documents build
  // without heap allocation in the value stack.
  unsigned char temp[BOOST_JSON_STACK_BUFFER_SIZE];
  bj::basic_parser<Builder> parser(reader_options(), temp, sizeof temp);
  Builder& builder = parser.handler();
  // value_stack must be reset before a value is built on it; the default storage pointer selects
  // the default memory resource.
  builder.stack.reset(bj::storage_ptr());
  bj::error_code ec;
  // With `more` false the whole text counts as the complete input. `used` is the number of bytes
  // consumed, which is the error offset or the end of the document.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    // The overflow position is checked first because otherwise the error would be placed at
    // `used`, not at the number.
    if (builder.overflow_at != nullptr) {
      return positioned("number out of range", text,
                        static_cast<std::size_t>(builder.overflow_at - text.data()));
    }
    return positioned(ec.message(), text, used);
  }
  // Bytes left after one complete document are refused as extra data at the first unconsumed
  // offset.
  if (used < text.size()) {
    return positioned(bj::error_code(bj::error::extra_data).message(), text, used);
  }
  Value value = builder.stack.release();
  // Matching totals mean no key was merged away, so the slower duplicate pass runs only when
  // needed.
  if (count_members(value) != builder.members) return duplicate_error(text);
  return value;
}

// --- writer -----------------------------------------------------------------

// 0: copied as is; otherwise the character after the backslash ('u' for the
// \u00xx form).
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

// Whether any of the eight bytes in `word` is below 0x20, a quote or a
// backslash (exact: the borrow tricks below report no false positives for
// "some byte matches").
constexpr bool needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  // Subtracting 0x20 from each byte sets the high bit for bytes below 0x20, and the mask with
  // ~word drops bytes that already had the high bit set, so UTF-8 bytes never count. A borrow can
  // mark only bytes above one that already matched, so the overall yes or no stays exact.
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
  // XOR turns bytes equal to the quote into zero, and the zero-byte test on the next lines then
  // finds them; the backslash is handled the same way.
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t has_quote = (quote - kOnes) & ~quote & kHigh;
  const std::uint64_t has_backslash = (backslash - kOnes) & ~backslash & kHigh;
  return (below_space | has_quote | has_backslash) != 0;
}

// Byte order of keys, as unsigned bytes; keys mostly differ early, so an
// inline loop beats a call to memcmp.
inline bool key_less(bj::string_view a, bj::string_view b) {
  // A shared prefix sorts the shorter key first ("a" before "ab"). Unsigned bytes put UTF-8 lead
  // bytes after ASCII, which matches the order of code points.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Appends to a string through a cursor: the string is grown ahead (doubling)
// and cut back to the written length when the sink goes away, so a token
// costs one bounds check and a copy rather than calls into std::string.
class Sink {
 public:
  // Bytes past `length_` in `out_` are scratch until the destructor trims them, so the string
  // should not be read while the Sink is alive.
  explicit Sink(std::string& out) : out_(out), length_(out.size()) {}
  ~Sink() { out_.resize(length_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for `n` more bytes: where they go. Finish with commit().
  char* reserve(std::size_t n) {
    // Growth example: empty string, n 24, resized to max(0, 88) = 88, then doubling. Resizing may
    // move the data, so a pointer from an earlier reserve is invalid after the next one.
    if (out_.size() - length_ < n) out_.resize(std::max(out_.size() * 2, length_ + n + 64));
    return out_.data() + length_;
  }
  // `end` must point into the area returned by the latest reserve.
  void commit(const char* end) { length_ = static_cast<std::size_t>(end - out_.data()); }
  void put(char c) {
    *reserve(1) = c;
    ++length_;
  }
  void put(const char* text, std::size_t n) {
    std::memcpy(reserve(n), text, n);
    length_ += n;
  }

 private:
  std::string& out_;
  std::size_t length_;
};

template <typename Int>
void append_integer(std::string& out, Int value) {
  // 24 bytes hold any int64 or uint64 in decimal, at most 20 digits plus a sign.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

template <typename Int>
void put_integer(Sink& sink, Int value) {
  char* p = sink.reserve(24);
  sink.commit(std::to_chars(p, p + 24, value).ptr);
}

// Longest canonical double: "-" and 17 digits, a point, and "e-324".
constexpr std::size_t kDoubleMax = 32;

// Writes the canonical text of `value` at `out`; returns its end.
char* format_double(char* out, double value) {
  // Non-finite values become "null"; this is reachable only through canonical_double or values
  // built outside the reader.
  if (!std::isfinite(value)) {
    std::memcpy(out, "null", 4);
    return out + 4;
  }
  // signbit also catches -0.0, so "-0.0" keeps its sign. The value is then made positive so the
  // scientific text carries no sign.
  if (std::signbit(value)) {
    *out++ = '-';
    value = -value;
  }
  // Shortest round-trip digits in the form d[.ddd]e[+-]XX.
  char buffer[40];
  // std::to_chars with a format and no precision gives the shortest digits that round-trip; for
  // example 1234.5 gives "1.2345e+03".
  const char* end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const char* e = std::find(static_cast<const char*>(buffer), end, 'e');
  char digits[20];
  std::size_t n = 0;
  // Dropping the point leaves the significant digits, "12345" with n 5; there are at most 17, so
  // `digits` has room.
  for (const char* p = buffer; p != e; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  int exponent = 0;
  const char* p = e + 1;
  const bool negative = (*p == '-');
  if (*p == '-' || *p == '+') ++p;
  // Reads the exponent after 'e', "+03" giving 3, with its sign applied next.
  for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative) exponent = -exponent;

  // value = 0.d1...dn x 10^k
  const int k = exponent + 1;
  if (k > -5 && k <= 16) {
    // Example 0.00012: "1.2e-04" gives k -3, written as "0." then three zeros then "12".
    if (k <= 0) {
      *out++ = '0';
      *out++ = '.';
      out = std::fill_n(out, -k, '0');
      return std::copy_n(digits, n, out);
    }
    const auto whole = static_cast<std::size_t>(k);
    // Example 1500: digits "15", k 4, written as "15" plus "00" plus ".0", so whole values always
    // end in ".0".
    if (n <= whole) {
      out = std::copy_n(digits, n, out);
      out = std::fill_n(out, whole - n, '0');
      *out++ = '.';
      *out++ = '0';
      return out;
    }
    // Example 1234.5: the first k = 4 digits, then the point, then "5".
    out = std::copy_n(digits, whole, out);
    *out++ = '.';
    return std::copy_n(digits + whole, n - whole, out);
  }
  *out++ = digits[0];
  if (n > 1) {
    *out++ = '.';
    out = std::copy_n(digits + 1, n - 1, out);
  }
  *out++ = 'e';
  return std::to_chars(out, out + 8, exponent).ptr;
}

void put_string(Sink& sink, std::string_view text) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  char* out = sink.reserve(size * 6 + 2);
  *out++ = '"';
  std::size_t i = 0;
  while (i < size) {
    // Copy eight bytes at a time while none of them needs escaping.
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      if (needs_escape(word)) break;
      std::memcpy(out, &word, 8);
      out += 8;
      i += 8;
    }
    // After a word that needs escaping, or when fewer than eight bytes are left, up to eight bytes
    // go one at a time before the word loop is tried again.
    const std::size_t stop = std::min(size, i + 8);
    for (; i < stop; ++i) {
      const char c = data[i];
      const char escape = kEscape[static_cast<unsigned char>(c)];
      if (escape == 0) {
        *out++ = c;
      } else if (escape == 'u') {
        static constexpr char kHex[] = "0123456789abcdef";
        const auto byte = static_cast<unsigned char>(c);
        const char sequence[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xf]};
        out = std::copy_n(sequence, 6, out);
      } else {
        *out++ = '\\';
        *out++ = escape;
      }
    }
  }
  *out++ = '"';
  sink.commit(out);
}

class Writer {
 public:
  explicit Writer(Sink& sink) : sink_(sink) {}

  void value(const Value& v) {
    switch (v.kind()) {
      case Kind::null:
        sink_.put("null", 4);
        return;
      case Kind::bool_:
        if (v.get_bool()) {
          sink_.put("true", 4);
        } else {
          sink_.put("false", 5);
        }
        return;
      case Kind::int64:
        put_integer(sink_, v.get_int64());
        return;
      case Kind::uint64:
        put_integer(sink_, v.get_uint64());
        return;
      case Kind::double_:
        sink_.commit(format_double(sink_.reserve(kDoubleMax), v.get_double()));
        return;
      case Kind::string: {
        const String& s = v.get_string();
        put_string(sink_, std::string_view(s.data(), s.size()));
        return;
      }
      case Kind::array:
        array(v.get_array());
        return;
      case Kind::object:
        object(v.get_object());
        return;
    }
  }

 private:
  // Elements keep their order. Recursion depth follows the value's nesting, which the reader
  // limits to kMaxDepth.
  void array(const Array& a) {
    sink_.put('[');
    bool first = true;
    for (const Value& element : a) {
      if (!first) sink_.put(',');
      first = false;
      value(element);
    }
    sink_.put(']');
  }

  // Members are sorted through pointers kept on one scratch vector shared by
  // every level: each object uses the range above its parent's.
  void object(const Object& o) {
    // Nested objects push their pointers above `base` and cut back before they return, so this
    // level's range is intact when the loop resumes. It is read by index because push_back may
    // reallocate and invalidate iterators.
    const std::size_t base = scratch_.size();
    for (const auto& member : o) scratch_.push_back(&member);
    const auto by_key = [](const bj::key_value_pair* a, const bj::key_value_pair* b) {
      return key_less(a->key(), b->key());
    };
    auto first = scratch_.begin() + static_cast<std::ptrdiff_t>(base);
    // Already ordered members, such as those from a value that was written canonically before,
    // skip the sort.
    if (!std::is_sorted(first, scratch_.end(), by_key)) std::sort(first, scratch_.end(), by_key);
    sink_.put('{');
    for (std::size_t i = base; i < scratch_.size(); ++i) {
      if (i != base) sink_.put(',');
      const bj::key_value_pair* member = scratch_[i];
      const bj::string_view key = member->key();
      put_string(sink_, std::string_view(key.data(), key.size()));
      sink_.put(':');
      value(member->value());
    }
    sink_.put('}');
    // Drops this object's pointers so the parent's range is once again the top of the vector.
    scratch_.resize(base);
  }

  Sink& sink_;
  std::vector<const bj::key_value_pair*> scratch_;
};

// Used only in messages; any value that is not int64 is read as uint64, which holds for
// read_unsigned's callers.
std::string integer_text(const Value& v) {
  std::string text;
  if (v.is_int64()) {
    append_integer(text, v.get_int64());
  } else {
    append_integer(text, v.get_uint64());
  }
  return text;
}

// Exactly these four maxima get the bit-width wording; any other gives the bound, for example 100
// becomes "an unsigned integer at most 100".
std::string unsigned_expected(std::uint64_t max) {
  switch (max) {
    case 0xff:
      return "an unsigned 8-bit integer";
    case 0xffff:
      return "an unsigned 16-bit integer";
    case 0xffffffff:
      return "an unsigned 32-bit integer";
    case UINT64_MAX:
      return "an unsigned 64-bit integer";
    default:
      return "an unsigned integer at most " + std::to_string(max);
  }
}

Error missing(std::string_view name) { return Error("missing field `" + std::string(name) + "`"); }

Error wrong_type(std::string_view name, const Value& value, std::string_view expected) {
  std::string message = "invalid type for field `";
  message += name;
  message += "`: ";
  message += kind_name(value);
  message += ", expected ";
  message += expected;
  return Error(std::move(message));
}

}  // namespace

// Building on the value stack can throw on allocation failure or size limits; the exception text
// becomes the error.
Result<Value> parse(std::string_view text) {
  try {
    return parse_unguarded(text);
  } catch (const std::exception& e) {
    // Allocation failure or a size limit inside the value builder.
    return Error(e.what());
  }
}

std::string write(const Value& value) {
  std::string out;
  write_to(out, value);
  return out;
}

// The Sink starts at the current size of `out`, so existing content is kept and the result is
// appended.
void write_to(std::string& out, const Value& value) {
  Sink sink(out);
  Writer(sink).value(value);
}

void write_string(std::string& out, std::string_view text) {
  Sink sink(out);
  put_string(sink, text);
}

// kDoubleMax covers the longest canonical form, so the buffer cannot overflow.
std::string canonical_double(double value) {
  char buffer[kDoubleMax];
  return std::string(buffer, format_double(buffer, value));
}

bool equal(const Value& a, const Value& b) {
  switch (a.kind()) {
    case Kind::null:
      return b.is_null();
    case Kind::bool_:
      return b.is_bool() && a.get_bool() == b.get_bool();
    case Kind::int64:
      // An int64 and a uint64 are compared only when the int64 is non-negative: int64 5 equals
      // uint64 5, and int64 -1 never equals UINT64_MAX.
      if (b.is_int64()) return a.get_int64() == b.get_int64();
      return b.is_uint64() && a.get_int64() >= 0 &&
             static_cast<std::uint64_t>(a.get_int64()) == b.get_uint64();
    case Kind::uint64:
      if (b.is_uint64()) return a.get_uint64() == b.get_uint64();
      return b.is_int64() && b.get_int64() >= 0 &&
             static_cast<std::uint64_t>(b.get_int64()) == a.get_uint64();
    case Kind::double_: {
      // Same value and same sign: 0.0 and -0.0 have different canonical
      // texts, so they are different values here.
      if (!b.is_double()) return false;
      const double x = a.get_double();
      const double y = b.get_double();
      // NaN is never equal to itself here, but the reader never produces one.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Kind::string:
      return b.is_string() && a.get_string() == b.get_string();
    case Kind::array: {
      const Array* other = b.if_array();
      if (other == nullptr) return false;
      const Array& mine = a.get_array();
      if (mine.size() != other->size()) return false;
      for (std::size_t i = 0; i < mine.size(); ++i) {
        if (!equal(mine[i], (*other)[i])) return false;
      }
      return true;
    }
    case Kind::object: {
      const Object* other = b.if_object();
      if (other == nullptr) return false;
      const Object& mine = a.get_object();
      // Equal sizes plus every member of `a` found equal in `b` also covers all of `b`, since an
      // Object holds each key once.
      if (mine.size() != other->size()) return false;
      for (const auto& member : mine) {
        const Value* counterpart = other->if_contains(member.key());
        if (counterpart == nullptr || !equal(member.value(), *counterpart)) return false;
      }
      return true;
    }
  }
  // Reached only for a kind outside the switch.
  return false;
}

std::string_view kind_name(const Value& value) {
  switch (value.kind()) {
    case Kind::null:
      return "null";
    case Kind::bool_:
      return "a boolean";
    case Kind::int64:
    case Kind::uint64:
      return "an integer";
    case Kind::double_:
      return "a number";
    case Kind::string:
      return "a string";
    case Kind::array:
      return "an array";
    case Kind::object:
      return "an object";
  }
  return "null";
}

// --- Fields -------------------------------------------------------------------

Result<Fields> Fields::open(const Value& value, std::initializer_list<std::string_view> known,
                            std::string_view what, bool reject_unknown) {
  const Object* object = value.if_object();
  if (object == nullptr) {
    std::string message = "invalid type: ";
    message += kind_name(value);
    message += ", expected ";
    message += what;
    return Error(std::move(message));
  }
  // Only the first unknown member in the object's iteration order is reported; the message lists
  // the known names in the order given.
  if (reject_unknown) {
    for (const auto& member : *object) {
      const std::string_view key(member.key().data(), member.key().size());
      if (std::find(known.begin(), known.end(), key) != known.end()) continue;
      std::string message = "unknown field `";
      message += key;
      message += "`, expected one of ";
      bool first = true;
      for (std::string_view name : known) {
        if (!first) message += ", ";
        first = false;
        message += '`';
        message += name;
        message += '`';
      }
      return Error(std::move(message));
    }
  }
  // Fields keeps only a pointer, so `value` must outlive the returned Fields.
  return Fields(object);
}

Result<std::string> Fields::string(std::string_view name) const {
  // A null member is a type error here, reported as "invalid type for field `x`: null, expected a
  // string".
  const Value* v = object_->if_contains(name);
  if (v == nullptr) return missing(name);
  const String* s = v->if_string();
  if (s == nullptr) return wrong_type(name, *v, "a string");
  return std::string(s->data(), s->size());
}

Result<std::optional<std::string>> Fields::optional_string(std::string_view name,
                                                           Null null) const {
  // With Null::kRefuse a null member is returned and then fails the string check; with
  // Null::kAbsent it reads as absent.
  const Value* v = optional_any(name, null);
  if (v == nullptr) return std::optional<std::string>();
  const String* s = v->if_string();
  if (s == nullptr) return wrong_type(name, *v, "a string");
  return std::optional<std::string>(std::string(s->data(), s->size()));
}

Result<bool> Fields::boolean(std::string_view name) const {
  const Value* v = object_->if_contains(name);
  if (v == nullptr) return missing(name);
  const bool* b = v->if_bool();
  if (b == nullptr) return wrong_type(name, *v, "a boolean");
  return *b;
}

Result<std::optional<bool>> Fields::optional_boolean(std::string_view name, Null null) const {
  const Value* v = optional_any(name, null);
  if (v == nullptr) return std::optional<bool>();
  const bool* b = v->if_bool();
  if (b == nullptr) return wrong_type(name, *v, "a boolean");
  return std::optional<bool>(*b);
}

namespace {

// Negative int64 values and values above `max` give the "invalid value" message with the number.
// Any double, including 1.0, gives the type message; for example max 255 and 300 gives "invalid
// value for field `n`: 300, expected an unsigned 8-bit integer".
Result<std::uint64_t> read_unsigned(std::string_view name, const Value& v, std::uint64_t max) {
  std::uint64_t number = 0;
  if (const std::int64_t* i = v.if_int64()) {
    if (*i < 0) {
      return Error("invalid value for field `" + std::string(name) + "`: " + integer_text(v) +
                   ", expected " + unsigned_expected(max));
    }
    number = static_cast<std::uint64_t>(*i);
  } else if (const std::uint64_t* u = v.if_uint64()) {
    number = *u;
  } else {
    return wrong_type(name, v, unsigned_expected(max));
  }
  if (number > max) {
    return Error("invalid value for field `" + std::string(name) + "`: " + integer_text(v) +
                 ", expected " + unsigned_expected(max));
  }
  return number;
}

}  // namespace

Result<std::uint64_t> Fields::unsigned_integer(std::string_view name, std::uint64_t max) const {
  const Value* v = object_->if_contains(name);
  if (v == nullptr) return missing(name);
  return read_unsigned(name, *v, max);
}

Result<std::optional<std::uint64_t>> Fields::optional_unsigned_integer(std::string_view name,
                                                                       std::uint64_t max,
                                                                       Null null) const {
  const Value* v = optional_any(name, null);
  if (v == nullptr) return std::optional<std::uint64_t>();
  ASSIGN_OR_RETURN(std::uint64_t number, read_unsigned(name, *v, max));
  return std::optional<std::uint64_t>(number);
}

Result<const Value*> Fields::any(std::string_view name) const {
  const Value* v = object_->if_contains(name);
  if (v == nullptr) return missing(name);
  return v;
}

const Value* Fields::optional_any(std::string_view name, Null null) const {
  const Value* v = object_->if_contains(name);
  // Only Null::kAbsent maps null to nullptr; otherwise a null member is returned for the caller to
  // check.
  if (v != nullptr && null == Null::kAbsent && v->is_null()) return nullptr;
  return v;
}

// Every failure collapses to nullopt and the error text is dropped, so a broken file and a missing
// one look the same to callers.
std::optional<Object> read_object_file(const std::string& path) {
  Result<std::string> text = read_file(path);
  if (!text.ok()) return std::nullopt;
  Result<Value> value = parse(*text);
  if (!value.ok()) return std::nullopt;
  Object* object = value->if_object();
  if (object == nullptr) return std::nullopt;
  // The object is moved out of the parsed value, which is discarded.
  return std::move(*object);
}

}  // namespace base::json
