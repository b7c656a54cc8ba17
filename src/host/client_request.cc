// The request record both sockets read, and the socket access rule.
#include "host/client_request.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "host/storage.h"

namespace host {
namespace {

// Longest reason kept in bytes; a 65-byte reason becomes "unspecified".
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
  // size() counts bytes, so the limit is 64 bytes, not characters. For example, "user-stop" is
  // kept, while "user stop" (space) or an absent reason gives "unspecified".
  if (!reason || reason->empty() || reason->size() > kMaxReasonLength) return "unspecified";
  for (char c : *reason) {
    if (!allowed(c)) return "unspecified";
  }
  return *reason;
}

base::Status set_socket_access(const Config& config) {
  ASSIGN_OR_RETURN(gid_t group, group_id(config.socket_group));
  ASSIGN_OR_RETURN(struct stat info, base::lstat_path(config.socket_path));
  // When the file already has the group, lchown is skipped. Passing uid -1 leaves the owner as it
  // is.
  if (info.st_gid != group && lchown(config.socket_path.c_str(), static_cast<uid_t>(-1), group) < 0) {
    return base::last_system_error();
  }
  return {};
}

base::Result<base::UniqueFd> listen_for_clients(const Config& config, const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must keep one byte for the terminating NUL, which the zeroed address supplies. A path
  // that fills sun_path exactly is refused.
  if (path.size() >= sizeof address.sun_path) return base::system_error(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.data(), path.size());
  base::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return base::last_system_error();
  if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
      listen(listener.get(), SOMAXCONN) < 0) {
    return base::last_system_error();
  }
  // O_NONBLOCK is added after bind and listen, keeping the flags the socket already has, such as
  // close-on-exec.
  const int flags = fcntl(listener.get(), F_GETFL);
  if (flags < 0 || fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::last_system_error();
  }
  // A copy with socket_path replaced lets set_socket_access act on this path rather than the
  // configured one, so both sockets can share it.
  Config access = config;
  access.socket_path = path;
  RETURN_IF_ERROR(set_socket_access(access));
  // Owner and group get read and write. Others get nothing.
  if (chmod(path.c_str(), 0660) < 0) return base::last_system_error();
  return listener;
}

}  // namespace host
