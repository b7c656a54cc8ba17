// The request socket: its preparation at start-up, the one-request-per-
// connection protocol, the Request and Response records, the accept loop and
// the routing of each action to the engine.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "host/shutdown.h"
#include "engine/engine.h"
#include "engine/metrics.h"
#include "host/client_request.h"
#include "host/config.h"
#include "host/event_log.h"

namespace helperd {

// The largest request accepted, in bytes; one more is read to detect excess.
inline constexpr std::size_t kMaxRequestBytes = 2097152;

// The request record and its reader live with the host's shared services
// (the lifecycle socket reads the same record).
using host::effective_reason;
using host::parse_request;
using host::Request;
using host::set_socket_access;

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
  // Where the machine's lookups go while the proxy is wanted: "captured"
  // or "held" (Engine::lookups_state); left out when they are released to
  // the network, or when the Engine could not be asked.
  std::optional<std::string> lookups;
};

// Compact JSON, no trailing newline.
std::string write_response(const Response& response);

// The answer to a connection that failed before its request was read whole
// (a time-out, a read error, no connection thread): `runtimeUpdate` null,
// `ok`, `active` and `recovering` false, both rates 0, `error` the text.
std::string short_error_response(const base::Error& error);

// The first `limit` Unicode scalar values of UTF-8 `text` (all of it when
// shorter).
std::string cut_to_scalars(std::string_view text, std::size_t limit);

// Removes a stale socket at `socketPath` (anything else there, a symbolic
// link included, is refused with "refusing to replace a non-socket helper
// path"), binds and listens there, makes the socket non-blocking and applies
// set_socket_access and mode 0660. A failure after binding closes the
// socket and leaves the file for the next start to replace.
base::Result<base::UniqueFd> prepare_request_socket(const host::Config& config);

// How much the accept loop holds at once; the defaults are the daemon's.
struct ConnectionLimits {
  // Open connections: reading their request, waiting for or being served by
  // a connection thread, or read away after an answer to an over-long
  // request. Idle connections cost a descriptor and a few bytes each, so
  // the bound is high enough that a user holding thousands of them crowds
  // out nobody. Also kept 64 below the process's soft RLIMIT_NOFILE. When it is
  // reached, the oldest incomplete connection of the peer user (SO_PEERCRED)
  // who holds the most incomplete connections is closed to make room, so one
  // user's flood never closes another user's request (with nothing
  // incomplete, the oldest being read away; with nothing to close, no
  // connection is accepted until one ends).
  std::size_t max_open = 8192;
  // Connection threads at once. Every action runs under the Engine lock, so
  // requests are executed one at a time whatever this is; the threads only
  // add reading the request text, the answer and the short lock turns, so a
  // few keep a slow action from delaying the parse of the next request.
  std::size_t max_threads = 4;
  // A request must be complete (the client half-closed, or more than
  // kMaxRequestBytes arrived) this long after its connection was accepted;
  // otherwise the client gets the short error response with the time-out's
  // system error text. The same 15 s bound each read.
  std::chrono::milliseconds request_deadline = std::chrono::seconds(15);
  // Request bytes held at once (the capacity of their buffers): of requests
  // being read, and of complete requests queued for or being served by a
  // connection thread (until the thread has freed them). A read that would
  // pass it refuses incomplete requests until the bytes fit: each time the
  // newest one holding bytes of the peer user who holds the most bytes
  // (being read and queued together), and the one being read rather than
  // an older one of its own user. Each client refused gets the short error
  // response with the system error text of ENOBUFS ("No buffer space
  // available") and an event is written under "helper"; complete requests
  // already held stay.
  std::size_t max_buffered_bytes = 64u << 20;
  // Of that budget, what only a user holding at most 4 KiB may use: a short
  // request (a status or stop) of a user who holds next to nothing is read
  // and served even while another user keeps the rest full.
  std::size_t reserved_bytes = 256u << 10;
};

// The soft open-file limit the daemon raises itself to at start-up (or the
// hard limit when that is lower): room for the connection bound above and
// the daemon's own files, where the service manager's default soft limit
// of 1,024 would leave the bound at 960.
inline constexpr std::uint64_t kOpenFileTarget = 65536;

// Raises the soft RLIMIT_NOFILE to kOpenFileTarget or the hard limit,
// whichever is lower; never lowers it. The limit now in force.
base::Result<std::uint64_t> raise_open_file_limit();

// Accepts connections on the non-blocking `listener` until `stop` is set.
// The loop itself reads the requests of all open connections (epoll,
// non-blocking, never blocking on a client), so an idle or slow client costs
// a descriptor and no thread; a complete request goes to a connection
// thread (at most `limits.max_threads` at once, started as needed, each
// ending after 2 s without a request), except a status request while the
// Engine is free, which the loop answers itself (answer_status_at_once). A
// connection thread that cannot be started costs only that request: it gets
// the short error response with the system error, one event is written
// under "helper", and the loop goes on.
// Waits at most 100 ms at a time, so a stop request is noticed within
// 100 ms. Accept errors are logged under "helper" and retried after 250 ms.
// Events that clients cause at will (failed requests, what a request's
// operation writes before it replaces a core, connections closed
// unfinished, a connection thread that could not start) pass one rate limit
// (host::FailureRateLimit); every other event is written at once.
void run_accept_loop(int listener, const engine::SharedEngine& engine,
                     const engine::SharedLiveTraffic& traffic, const host::RotatingLogger& logger,
                     const std::atomic<bool>& stop = host::SHUTDOWN_REQUESTED,
                     const ConnectionLimits& limits = {});

// A status request is at most this long (with a reason of the longest
// kind it stays under 200 bytes).
inline constexpr std::size_t kShortStatusBytes = 4096;

// The answer to a request read whole when it is a status request (at most
// kShortStatusBytes, action "status", no bootstrap) and the Engine is free
// now; nullopt otherwise, and then nothing was done. What a connection
// thread would answer, built on the caller's thread without waiting for
// any lock but the traffic sample's: the accept loop answers status this
// way, sparing the hand-off to a thread that may have to be woken on
// another processor.
std::optional<std::string> answer_status_at_once(std::string_view request, const engine::SharedEngine& engine,
                                                 const engine::SharedLiveTraffic& traffic,
                                                 host::FailureRateLimit& failures);

// Serves one connection whose request has been read whole (`request` holds
// at most kMaxRequestBytes + 1 bytes): runs it under the engine lock, writes
// one response (blocking, 15 s send time-out) and closes the connection.
// Failures are logged under "request" through `failures`. After an
// over-long request the client may still be sending: then the connection is
// returned, its sending side shut, for the caller to read away the rest
// before closing (closing over unread data would reset the connection and
// could destroy the answer).
[[nodiscard]] base::UniqueFd handle_connection(base::UniqueFd connection, std::string_view request,
                                               const engine::SharedEngine& engine,
                                               const engine::SharedLiveTraffic& traffic,
                                               host::FailureRateLimit& failures);

}  // namespace helperd
