// The helper's state in one line.
#include "host/status_line.h"

#include <array>

#include "base/json.h"
#include "base/text.h"

namespace host {
namespace {

using base::json::Object;
using base::json::Value;

// The limit counts Unicode scalars, not bytes.
constexpr std::size_t kMaxNodeChars = 64;

// A member that is missing, or holds anything but a JSON boolean (such as "true" or 1), counts as
// false.
bool bool_member(const Object& object, std::string_view key) {
  const Value* value = object.if_contains(key);
  return value != nullptr && value->is_bool() && value->get_bool();
}

// The text is made valid UTF-8 and cut to 64 scalars before any replacement. Each C0 control byte
// and DEL then becomes one "?", so a tab or newline cannot break the line.
std::string plain(std::string_view text) {
  std::string out(base::cut_to_scalars(base::lossy_utf8(text), kMaxNodeChars));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') c = '?';
  }
  // C1 controls (U+0080-U+009F) are two bytes in UTF-8: 0xC2 then 0x80-0x9F.
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    // In UTF-8, 0xC2 can only be followed by a continuation byte 0x80..0xBF, so "<= 0x9f" selects
    // exactly U+0080..U+009F. The two bytes shrink to one "?", and the scan goes on from the next
    // character.
    if (out[i] == '\xc2' && static_cast<unsigned char>(out[i + 1]) <= 0x9f) {
      out.replace(i, 2, "?");
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> text_member(const Object& object, std::string_view key) {
  const Value* value = object.if_contains(key);
  // An empty string is still returned as a value. Only a missing or non-string member gives
  // nothing.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// A JSON 5 read as signed gives 5, while -1, a fraction, a string or a boolean give nothing.
std::optional<std::uint64_t> unsigned_member(const Object& object, std::string_view key) {
  const Value* value = object.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) {
    return static_cast<std::uint64_t>(value->get_int64());
  }
  return std::nullopt;
}

// A JSON syntax error is returned as is. A missing or non-boolean `ok` is treated as a refusal,
// and a non-string `error` falls back to the fixed message.
base::Result<StatusSummary> summary_from_answer(std::string_view text) {
  ASSIGN_OR_RETURN(Value value, base::json::parse(text));
  if (!value.is_object()) return base::Error("the helper's answer is not a JSON object");
  const Object& object = value.get_object();
  if (!bool_member(object, "ok")) {
    return base::Error(text_member(object, "error").value_or("the helper refused the status request"));
  }
  StatusSummary summary;
  summary.active = bool_member(object, "active");
  summary.recovering = bool_member(object, "recovering");
  summary.node_id = text_member(object, "nodeId");
  // Unreadable rates become 0 so the line always shows them. Node and runtime stay optional so
  // status_line can leave them out.
  summary.upload_bytes_per_second = unsigned_member(object, "uploadBytesPerSecond").value_or(0);
  summary.download_bytes_per_second = unsigned_member(object, "downloadBytesPerSecond").value_or(0);
  // The runtime version is read only from the nested "runtimeUpdate" object's "version". Anything
  // else leaves it unknown.
  if (const Value* runtime = object.if_contains("runtimeUpdate");
      runtime != nullptr && runtime->is_object()) {
    summary.runtime_version = unsigned_member(runtime->get_object(), "version");
  }
  return summary;
}

std::string status_line(const StatusSummary& summary) {
  // When the helper is inactive, every other field is ignored. An active, recovering helper on
  // node "n1" with runtime 7, up 0 and down 1536 gives "proxy on (recovering), node n1, runtime 7,
  // up 0 B/s, down 1.5 KiB/s".
  if (!summary.active) return "proxy off";
  std::string line = summary.recovering ? "proxy on (recovering)" : "proxy on";
  if (summary.node_id) line += ", node " + plain(*summary.node_id);
  if (summary.runtime_version) line += ", runtime " + std::to_string(*summary.runtime_version);
  line += ", up " + format_rate(summary.upload_bytes_per_second);
  line += ", down " + format_rate(summary.download_bytes_per_second);
  return line;
}

std::string format_rate(std::uint64_t bytes_per_second) {
  if (bytes_per_second < 1024) return std::to_string(bytes_per_second) + " B/s";
  static constexpr std::array<std::string_view, 6> kUnits = {"KiB", "MiB", "GiB",
                                                             "TiB", "PiB", "EiB"};
  // The arithmetic is 128-bit because the rate times 10 can exceed 64 bits. The divisor reaches at
  // most 1024^6 = 2^60.
  unsigned __int128 divisor = 1024;
  std::size_t unit = 0;
  for (;;) {
    // Tenths of the unit, rounded half up; move to the next unit when the
    // rounding reaches 1024.0.
    const unsigned __int128 tenths = (bytes_per_second * static_cast<unsigned __int128>(10) +
                                      divisor / 2) / divisor;
    // For 1048575 B/s, the KiB tenths are (10485750+512)/1024 = 10240, which is too big, so the
    // loop moves on. The MiB tenths are (10485750+524288)/1048576 = 10, giving "1.0 MiB/s". EiB is
    // the last unit and always ends the loop.
    if (tenths < 10240 || unit + 1 == kUnits.size()) {
      const auto whole = static_cast<std::uint64_t>(tenths / 10);
      const auto fraction = static_cast<unsigned>(tenths % 10);
      return std::to_string(whole) + "." + std::to_string(fraction) + " " +
             std::string(kUnits[unit]) + "/s";
    }
    divisor *= 1024;
    ++unit;
  }
}

}  // namespace host
