// What the helper's two sockets share: the one JSON request record that
// clients send (to the request socket and to the lifecycle socket), and the
// access rule that gives a socket to the configured group.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "host/config.h"

namespace host {

// One client request. Exactly the keys `action` (required text), `bootstrap`
// (any JSON value; null counts as absent) and `reason` (text; null counts as
// absent); any other key or a repeated key is refused with the JSON reader's
// message.
struct Request {
  std::string action;
  std::optional<base::json::Value> bootstrap;
  std::optional<std::string> reason;
};

base::Result<Request> parse_request(std::string_view text);

// `reason` when it has 1 to 64 characters, each an ASCII letter, digit, "-"
// or "_"; otherwise "unspecified".
std::string effective_reason(const std::optional<std::string>& reason);

// Gives the socket file at `socketPath` to `socketGroup` ("configured helper
// socket group does not exist" when unknown), owner unchanged, without
// following links.
base::Status set_socket_access(const Config& config);

// A listening Unix stream socket bound at `path` (which must be free),
// non-blocking and close-on-exec, given to `socketGroup` by
// set_socket_access and mode 0660: how both sockets admit their clients. A
// failure after binding closes the socket and leaves the file for the next
// start to replace.
base::Result<base::UniqueFd> listen_for_clients(const Config& config, const std::string& path);

}  // namespace host
