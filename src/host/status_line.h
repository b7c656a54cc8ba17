// The one-line summary of the helper's state that people see outside the
// control tool's status block: the service manager's status line of the
// service and each line of `brumaldoxen-proxy-ctl watch`. Both read it from
// the helper's status answer on its request socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace host {

struct StatusSummary {
  bool active = false;
  bool recovering = false;
  std::optional<std::string> node_id;
  std::optional<std::uint64_t> runtime_version;
  std::uint64_t upload_bytes_per_second = 0;
  std::uint64_t download_bytes_per_second = 0;
};

// The summary in the helper's answer `text` to a status request. The answer
// is another process's output: read as strict JSON, members the summary does
// not use are ignored, and members of the wrong kind are left out. An answer
// with `ok` false fails with its `error` ("the helper refused the status
// request" without one); text that is not a JSON object fails with the JSON
// reader's message.
base::Result<StatusSummary> summary_from_answer(std::string_view text);

// "proxy off", or "proxy on, node {node}, runtime {version}, up {rate},
// down {rate}" ("proxy on (recovering), ..." while the helper recovers the
// network; node and runtime only when known). The node, which comes from the
// signed bootstrap, is cut to 64 characters and every control character in
// it becomes "?", so the line stays one line of plain text.
std::string status_line(const StatusSummary& summary);

// Lenient readers of a member of another process's answer: its value when
// the member is there with the expected kind (a non-negative signed integer
// counts as unsigned), nothing otherwise.
std::optional<std::string> text_member(const base::json::Object& object, std::string_view key);
std::optional<std::uint64_t> unsigned_member(const base::json::Object& object,
                                             std::string_view key);

// "0 B/s" .. "1023 B/s", then one decimal in binary units: "1.0 KiB/s",
// "12.3 MiB/s", up to EiB/s.
std::string format_rate(std::uint64_t bytes_per_second);

}  // namespace host
