// Finding the helper's sockets from its configuration.
#include "ctl/sockets.h"

#include <cerrno>

#include "base/files.h"
#include "base/json.h"

namespace ctl {
namespace {

// Far above any configuration the helper accepts; a larger file is not one.
constexpr std::size_t kMaxConfigBytes = 1048576;

std::string socket_option_hint() { return "or name the helper's socket with --socket PATH"; }

}  // namespace

Sockets sockets_at(std::string request) {
  // The configuration keeps the request socket directly in the runtime
  // directory, where the supervisor puts its lifecycle socket.
  // join_path keeps the name alone when the directory is empty.
  std::string lifecycle = base::join_path(base::parent_path(request), kLifecycleSocketName);
  return Sockets{std::move(request), std::move(lifecycle)};
}

base::Result<Sockets> sockets_from_config(const std::string& path) {
  base::Result<std::string> text =
      base::read_file(path, kMaxConfigBytes, "the file is larger than a helper configuration may be");
  if (!text.ok()) {
    const std::string reason = text.error().message();
    std::string advice;
    if (reason == base::system_error(ENOENT).message()) {
      advice = "is the helper installed? Install its package, " + socket_option_hint();
    } else if (reason == base::system_error(EACCES).message()) {
      advice = "run the tool as a user who may read it, " + socket_option_hint();
    } else {
      advice = "name the right file with --config PATH, " + socket_option_hint();
    }
    return base::Error("cannot read the helper configuration " + path + ": " + reason + "; " +
                       advice);
  }
  const auto fails = [&path](const std::string& reason) {
    return base::Error("the helper configuration " + path + " names no socket (" + reason +
                       "); correct its \"socketPath\" " + socket_option_hint());
  };
  base::Result<base::json::Value> document = base::json::parse(*text);
  if (!document.ok()) return fails(document.error().message());
  base::Result<base::json::Fields> fields = base::json::Fields::open(
      *document, {"socketPath"}, "a helper configuration object", /*reject_unknown=*/false);
  if (!fields.ok()) return fails(fields.error().message());
  base::Result<std::string> socket = fields->string("socketPath");
  if (!socket.ok()) return fails(socket.error().message());
  if (socket->empty() || socket->front() != '/' || socket->back() == '/' ||
      socket->find('\0') != std::string::npos) {
    return fails("not an absolute path to a socket file");
  }
  return sockets_at(std::move(socket).value());
}

}  // namespace ctl
