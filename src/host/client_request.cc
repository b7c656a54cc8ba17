// The request record both sockets read, and the socket access rule.
#include "host/client_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "host/storage.h"

namespace host {
namespace {

constexpr std::size_t kMaxReasonLength = 64;

}  // namespace

base::Result<Request> parse_request(std::string_view text) {
  ASSIGN_OR_RETURN(base::json::Value value, base::json::parse(text));
  ASSIGN_OR_RETURN(base::json::Fields fields,
                   base::json::Fields::open(value, {"action", "bootstrap", "reason"},
                                            "a helper request"));
  Request request;
  ASSIGN_OR_RETURN(request.action, fields.string("action"));
  if (const base::json::Value* bootstrap =
          fields.optional_any("bootstrap", base::json::Null::kAbsent)) {
    request.bootstrap = *bootstrap;
  }
  ASSIGN_OR_RETURN(request.reason, fields.optional_string("reason", base::json::Null::kAbsent));
  return request;
}

std::string effective_reason(const std::optional<std::string>& reason) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_';
  };
  if (!reason || reason->empty() || reason->size() > kMaxReasonLength) return "unspecified";
  for (char c : *reason) {
    if (!allowed(c)) return "unspecified";
  }
  return *reason;
}

base::Status set_socket_access(const Config& config) {
  ASSIGN_OR_RETURN(gid_t group, group_id(config.socket_group));
  ASSIGN_OR_RETURN(struct stat info, base::lstat_path(config.socket_path));
  if (info.st_gid != group && lchown(config.socket_path.c_str(), static_cast<uid_t>(-1), group) < 0) {
    return base::last_system_error();
  }
  return {};
}

}  // namespace host
