// The answers the control tool receives: the helper's status answer on the
// request socket and the lifecycle socket's stop answer. Both come from
// another process and are read as outside input: strictly as JSON, with the
// kinds of the members checked. Members the tool does not know are ignored,
// so a newer helper installed by a runtime update stays readable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ctl {

// What the tool shows of `runtimeUpdate`. That member may hold any JSON
// value, so each part is read only when it has the expected kind.
struct RuntimeView {
  std::optional<std::string> state;    // `state`
  std::optional<std::uint64_t> version;  // `version`
  std::optional<std::string> error;    // `error`
  std::optional<std::string> deployment_phase;  // `deployment`.`phase`
  std::optional<std::string> deployment_error;  // `deployment`.`error` (null: none)
};

struct HelperAnswer {
  bool ok = false;
  bool active = false;
  bool recovering = false;
  // "captured" or "held" while the proxy is wanted; absent when lookups are
  // released to the network.
  std::optional<std::string> lookups;
  std::optional<std::string> node_id;
  std::optional<std::uint64_t> grant_expires_at;
  std::optional<std::string> policy_sha256;
  std::uint64_t upload_bytes_per_second = 0;
  std::uint64_t download_bytes_per_second = 0;
  std::optional<std::uint64_t> sampled_at;
  std::optional<std::string> error;
  std::optional<RuntimeView> runtime;  // nullopt when `runtimeUpdate` is null
};

// One JSON object with `runtimeUpdate`, `ok`, `active`, `recovering`,
// `uploadBytesPerSecond` and `downloadBytesPerSecond` present and
// `nodeId`, `grantExpiresAt`, `policySha256`, `sampledAt`, `error` optional,
// each of its kind (null refused). Errors are the JSON reader's messages.
base::Result<HelperAnswer> parse_helper_answer(std::string_view text);

struct LifecycleAnswer {
  bool ok = false;
  std::optional<std::string> error;
};

// One JSON object with a boolean `ok` and an optional text `error`.
base::Result<LifecycleAnswer> parse_lifecycle_answer(std::string_view text);

}  // namespace ctl
