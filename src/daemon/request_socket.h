// The request socket: its preparation at start-up, the one-request-per-
// connection protocol, the Request and Response records, the accept loop and
// the routing of each action to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "engine/engine.h"
#include "engine/metrics.h"
#include "host/config.h"
#include "host/event_log.h"

namespace helperd {

// The largest request accepted, in bytes; one more is read to detect excess.
inline constexpr std::size_t kMaxRequestBytes = 2097152;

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

// One answer. Written in the member order below; optional members are left
// out when empty, `runtimeUpdate` is null when empty.
struct Response {
  std::optional<base::json::Value> runtime_update;
  bool ok = false;
  bool active = false;
  bool recovering = false;
  std::optional<std::string> node_id;
  std::optional<std::uint64_t> grant_expires_at;
  std::optional<std::string> policy_sha256;
  std::uint64_t upload_bytes_per_second = 0;
  std::uint64_t download_bytes_per_second = 0;
  std::optional<std::uint64_t> sampled_at;
  std::optional<std::string> error;  // cut to 500 Unicode scalar values when written
};

// Compact JSON, no trailing newline.
std::string write_response(const Response& response);

// The first `limit` Unicode scalar values of UTF-8 `text` (all of it when
// shorter).
std::string cut_to_scalars(std::string_view text, std::size_t limit);

// Removes a stale socket at `socketPath` (anything else there, a symbolic
// link included, is refused with "refusing to replace a non-socket helper
// path"), binds and listens there, makes the socket non-blocking and applies
// set_socket_access and mode 0660. A failure after binding closes the
// socket and leaves the file for the next start to replace.
base::Result<base::UniqueFd> prepare_request_socket(const host::Config& config);

// Gives the socket file to `socketGroup` ("configured helper socket group
// does not exist" when unknown), owner unchanged, without following links.
base::Status set_socket_access(const host::Config& config);

// Accepts connections on the non-blocking `listener` until SHUTDOWN_REQUESTED
// is set, serving each on a detached connection thread. Waits for
// connections with poll(2) (at most 100 ms at a time), so a connection is
// accepted as soon as it arrives and a shutdown request is noticed within
// 100 ms. Accept errors are logged under "helper" and retried after 250 ms.
void run_accept_loop(int listener, const engine::SharedEngine& engine,
                     const engine::SharedLiveTraffic& traffic, const host::RotatingLogger& logger);

// Serves one connection: reads one request until the client half-closes
// (15 s time-outs, at most kMaxRequestBytes), runs it under the engine lock,
// writes one response and closes the connection.
void handle_connection(base::UniqueFd connection, const engine::SharedEngine& engine,
                       const engine::SharedLiveTraffic& traffic);

}  // namespace helperd
