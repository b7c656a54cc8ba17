// Readers of the helper's answers.
#include "ctl/answer.h"

#include <cstdint>

#include "base/json.h"
#include "host/status_line.h"

namespace ctl {
namespace {

using base::json::Fields;
using base::json::Object;
using base::json::Value;
using host::text_member;
using host::unsigned_member;

// The largest uint64_t, passed as the limit of each unsigned reader below, so these members get no
// bound narrower than the 64-bit type itself.
constexpr std::uint64_t kAnyUnsigned = UINT64_MAX;

// `runtimeUpdate` may carry any JSON value: read what has the expected kind
// and leave the rest out.
std::optional<RuntimeView> runtime_view(const Value& value) {
  // A null member gives nullopt, which the status shows as "not reported"; any other non-object,
  // such as a number or a string, still gives an empty view, shown with the state "unknown".
  if (value.is_null()) return std::nullopt;
  RuntimeView view;
  if (!value.is_object()) return view;
  const Object& object = value.get_object();
  view.state = text_member(object, "state");
  view.version = unsigned_member(object, "version");
  view.error = text_member(object, "error");
  // Only an object `deployment` is read; otherwise both deployment parts stay empty and the
  // Deployment line reads "not reported".
  if (const Value* deployment = object.if_contains("deployment");
      deployment != nullptr && deployment->is_object()) {
    view.deployment_phase = text_member(deployment->get_object(), "phase");
    view.deployment_error = text_member(deployment->get_object(), "error");
  }
  return view;
}

}  // namespace

base::Result<HelperAnswer> parse_helper_answer(std::string_view text) {
  ASSIGN_OR_RETURN(Value value, base::json::parse(text));
  // The list names every member read below, `lookups` included; a member the tool reads must be
  // added here too.
  ASSIGN_OR_RETURN(Fields fields,
                   Fields::open(value,
                                {"runtimeUpdate", "ok", "active", "recovering", "nodeId",
                                 "grantExpiresAt", "policySha256", "uploadBytesPerSecond",
                                 "downloadBytesPerSecond", "sampledAt", "error", "lookups"},
                                "a helper answer", false));
  HelperAnswer answer;
  // `runtimeUpdate` is taken as any value, null included, and judged by runtime_view rather than
  // by the reader's kind checks.
  ASSIGN_OR_RETURN(const Value* runtime, fields.any("runtimeUpdate"));
  answer.runtime = runtime_view(*runtime);
  ASSIGN_OR_RETURN(answer.ok, fields.boolean("ok"));
  ASSIGN_OR_RETURN(answer.active, fields.boolean("active"));
  ASSIGN_OR_RETURN(answer.recovering, fields.boolean("recovering"));
  ASSIGN_OR_RETURN(answer.node_id, fields.optional_string("nodeId"));
  ASSIGN_OR_RETURN(answer.grant_expires_at,
                   fields.optional_unsigned_integer("grantExpiresAt", kAnyUnsigned));
  ASSIGN_OR_RETURN(answer.policy_sha256, fields.optional_string("policySha256"));
  // The two rates use unsigned_integer, not the optional form, so an answer lacking either one is
  // refused as a whole.
  ASSIGN_OR_RETURN(answer.upload_bytes_per_second,
                   fields.unsigned_integer("uploadBytesPerSecond", kAnyUnsigned));
  ASSIGN_OR_RETURN(answer.download_bytes_per_second,
                   fields.unsigned_integer("downloadBytesPerSecond", kAnyUnsigned));
  ASSIGN_OR_RETURN(answer.sampled_at, fields.optional_unsigned_integer("sampledAt", kAnyUnsigned));
  ASSIGN_OR_RETURN(answer.error, fields.optional_string("error"));
  ASSIGN_OR_RETURN(answer.lookups, fields.optional_string("lookups"));
  return answer;
}

// The stop answer from the lifecycle socket gets the same strict parse, with only `ok` and `error`
// known.
base::Result<LifecycleAnswer> parse_lifecycle_answer(std::string_view text) {
  ASSIGN_OR_RETURN(Value value, base::json::parse(text));
  ASSIGN_OR_RETURN(Fields fields, Fields::open(value, {"ok", "error"}, "a lifecycle answer", false));
  LifecycleAnswer answer;
  ASSIGN_OR_RETURN(answer.ok, fields.boolean("ok"));
  ASSIGN_OR_RETURN(answer.error, fields.optional_string("error"));
  return answer;
}

}  // namespace ctl
