// Small readers of policy JSON shared by the policy modules: exact-value
// tests of members and the decimal integer parser with the integer parser's
// messages.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace policy::detail {

// `value` is present and is the string `text`.
bool is_text(const base::json::Value* value, std::string_view text);

// `object` has the member `member` and it is the string `wanted`.
bool has_text(const base::json::Object& object, std::string_view member, std::string_view wanted);

// `value` is an integer (signed or unsigned) equal to `wanted`; a double never is.
bool is_integer(const base::json::Value& value, std::int64_t wanted);

// Decimal digits with an optional leading "+" into an unsigned number of at
// most `max`, with the integer parser's messages ("cannot parse integer from
// empty string", "invalid digit found in string", "number too large to fit in
// target type"). Digits are read left to right and the first fault found
// is the one reported.
base::Result<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace policy::detail
