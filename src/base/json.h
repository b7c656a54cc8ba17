// JSON as the helper reads and writes it: a strict reader (the only way JSON
// enters the program), one compact writer with sorted keys and the canonical
// float form, JSON equality, and small readers for records with a fixed
// member list.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace base::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;
using String = boost::json::string;
using Kind = boost::json::kind;

// Nesting deeper than this is refused by the reader, so recursive walks of a
// parsed value stay within a small, fixed stack.
inline constexpr std::size_t kMaxDepth = 128;

// Parses exactly one JSON document. Refuses: syntax errors, invalid UTF-8, a
// key given twice in one object ("duplicate field `{key}`"), trailing
// non-whitespace, nesting deeper than kMaxDepth. Numbers: integers that fit
// int64 become int64, larger non-negative integers up to 2^64-1 become
// uint64, everything else (fraction, exponent, out of integer range) a
// double; a number that overflows a double is refused.
Result<Value> parse(std::string_view text);

// The file at `path` parsed as a JSON object; nullopt when it is missing,
// unreadable, not JSON or not an object (null included). For records that
// are shown as they are when present and count as absent otherwise.
std::optional<Object> read_object_file(const std::string& path);

// Compact text: no whitespace outside strings, object members in ascending
// byte order of their keys at every level, strings escaped canonically
// (\" \\ \b \t \n \f \r, other bytes below 0x20 as \u00xx lowercase, all else
// raw UTF-8), integers in decimal, doubles in canonical_double form. This is
// the canonical text over which digests are computed.
std::string write(const Value& value);
// Appends write(value) to `out`.
void write_to(std::string& out, const Value& value);
// Appends `text` as a canonically escaped JSON string (with the quotes).
void write_string(std::string& out, std::string_view text);

// The canonical text of a double: the shortest digits that read back to the
// same value; decimal notation with ".0" on whole values when the decimal
// exponent k (value = 0.d1..dn x 10^k) satisfies -5 < k <= 16, otherwise
// d.ddd "e" exponent without "+" (1e16, 1.5e-7). -0.0 is "-0.0". Non-finite
// values (never produced by the reader) are written as "null".
std::string canonical_double(double value);

// JSON equality: same kind and value; an integer never equals a double
// (1 != 1.0) but int64 and uint64 of the same value are equal; objects
// member by member regardless of order; arrays element by element.
bool equal(const Value& a, const Value& b);

// Name of a value's kind for messages: "null", "a boolean", "an integer",
// "a number", "a string", "an array", "an object".
std::string_view kind_name(const Value& value);

// How an optional member given as JSON null is treated.
enum class Null {
  kRefuse,   // null is a type error, as for a member with a value type
  kAbsent,   // null counts as the member being absent
};

// Reads a record with a fixed member list from a JSON value. Messages:
//   not an object:    "invalid type: {kind}, expected {what}"
//   unknown member:   "unknown field `{name}`, expected one of `a`, `b`, ..."
//   missing member:   "missing field `{name}`"
//   wrong kind:       "invalid type for field `{name}`: {kind}, expected {expected}"
//   integer range:    "invalid value for field `{name}`: {value}, expected {expected}"
// where {expected} is "a string", "a boolean", "an unsigned 8-bit integer"
// (16/32/64 likewise), "any JSON value".
class Fields {
 public:
  // REQUIRES: `known` lists every member name the record accepts, in the
  // record's order; it must outlive the Fields. `reject_unknown` false
  // ignores other members (envelopes, grant claims).
  static Result<Fields> open(const Value& value, std::initializer_list<std::string_view> known,
                             std::string_view what, bool reject_unknown = true);

  Result<std::string> string(std::string_view name) const;
  Result<std::optional<std::string>> optional_string(std::string_view name,
                                                     Null null = Null::kRefuse) const;
  Result<bool> boolean(std::string_view name) const;
  Result<std::optional<bool>> optional_boolean(std::string_view name,
                                               Null null = Null::kRefuse) const;
  // Unsigned integers up to `max` (255, 65535, 4294967295 or UINT64_MAX
  // select the 8/16/32/64-bit wording); doubles, negatives and larger values
  // are refused.
  Result<std::uint64_t> unsigned_integer(std::string_view name, std::uint64_t max) const;
  Result<std::optional<std::uint64_t>> optional_unsigned_integer(std::string_view name,
                                                                 std::uint64_t max,
                                                                 Null null = Null::kRefuse) const;
  // Any value, null included.
  Result<const Value*> any(std::string_view name) const;
  // nullptr when absent; with Null::kAbsent also when null.
  const Value* optional_any(std::string_view name, Null null = Null::kRefuse) const;

  const Object& object() const { return *object_; }

 private:
  Fields(const Object* object) : object_(object) {}  // NOLINT
  const Object* object_;
};

}  // namespace base::json
