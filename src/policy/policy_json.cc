/*
 * Small readers for policy JSON: exact text and integer matches that treat a missing or
 * wrong-typed value as no match, and a bounded decimal parser.
 */
#include "policy/policy_json.h"

namespace policy::detail {

bool is_text(const base::json::Value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_string() == text;
}

bool has_text(const base::json::Object& object, std::string_view member, std::string_view wanted) {
  return is_text(object.if_contains(member), wanted);
}

// An integer may be stored signed or unsigned; a negative wanted value never matches an unsigned
// one.
bool is_integer(const base::json::Value& value, std::int64_t wanted) {
  if (value.is_int64()) return value.get_int64() == wanted;
  if (value.is_uint64()) {
    return wanted >= 0 && value.get_uint64() == static_cast<std::uint64_t>(wanted);
  }
  return false;
}

base::Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return base::Error("cannot parse integer from empty string");
  if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
  std::uint64_t result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return base::Error("invalid digit found in string");
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Overflow test before multiplying: with max 255, "256" stops at result 25 and digit 6, since
    // 25 > (255 - 6) / 10 = 24.
    if (result > (max - digit) / 10) return base::Error("number too large to fit in target type");
    result = result * 10 + digit;
  }
  return result;
}

}  // namespace policy::detail
