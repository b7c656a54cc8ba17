// The request socket: preparation, the per-connection protocol and routing
// (the accept loop is in accept_loop.cc).
#include "daemon/request_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/text.h"
#include "base/thread.h"
#include "deployment/client_update.h"
#include "host/shutdown.h"
#include "host/storage.h"
#include "runtime/activation.h"
#include "runtime/status.h"

namespace helperd {
namespace {

// Error messages in a response are cut to this many scalars by write_response, so a long core or
// deployment error cannot make an answer grow without bound.
constexpr std::size_t kMaxErrorScalars = 500;
// Applied to both receive and send in set_blocking_with_timeouts, so a client that stops reading
// or writing holds a connection thread for at most about 15 seconds per blocked call.
constexpr time_t kConnectionTimeoutSeconds = 15;

// The largest std::uint64_t has 20 decimal digits, so 24 chars always hold the result; for example
// 1500 is appended as the four characters 1500, with no locale and no padding.
void append_uint(std::string& out, std::uint64_t value) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// The key is written unescaped behind a leading comma, so it must be a literal and a member must
// already precede it; for example "ok" appends ,"ok": to the text.
void append_key(std::string& out, std::string_view key) {
  out += ',';
  out += '"';
  out += key;
  out += "\":";
}

// Clears O_NONBLOCK so that send and receive block, then bounds each blocking call with the
// timeouts; the first failing system call's errno becomes the error.
base::Status set_blocking_with_timeouts(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return base::last_system_error();
  timeval timeout{};
  timeout.tv_sec = kConnectionTimeoutSeconds;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0 ||
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) < 0) {
    return base::last_system_error();
  }
  return {};
}

// Writes everything it can; a closed or stalled client is not an error of
// the helper's (MSG_NOSIGNAL: a vanished client never raises SIGPIPE).
void send_all(int fd, std::string_view data) {
  // A partial send advances the view and loops; EINTR retries; any other failure, including a send
  // timeout, silently drops whatever is left.
  while (!data.empty()) {
    ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Work that runs before "start" and "startCached" whatever they carry: a
// prepared client deployment, then a prepared runtime update. Only an
// activation in progress stops the action; other failures are logged and
// the request goes on.
base::Status run_start_presteps(engine::Engine& engine, const Request& request) {
  // The deployment step runs with true here, while the engine monitor's hook in daemon.cc passes
  // false; either way its failure only logs and the start goes on with the verified cache.
  if (base::Status applied = deployment::client_update::apply_ready(engine, true); !applied.ok()) {
    engine.event("client-update", "prepared configuration deferred; using verified cache: " +
                                      applied.error().message());
  }
  // startCached carries no bootstrap, so before_start then receives nullptr.
  const base::json::Value* bootstrap = request.bootstrap ? &*request.bootstrap : nullptr;
  if (base::Status prepared = runtime::runtime_update::before_start(engine, bootstrap);
      !prepared.ok()) {
    // The error's message text is compared exactly; any other failure is logged and the start
    // proceeds.
    if (prepared.error().message() == "runtime-update-activating") return std::move(prepared).error();
    engine.event("runtime-update", "prepared update deferred: " + prepared.error().message());
  }
  return {};
}

// A bootstrap is refused on status, stop and startCached, and required on start and stage; for
// example a stop that carries a bootstrap gets the same "unsupported helper request" as an unknown
// action.
base::Result<engine::EngineStatus> route(engine::Engine& engine, const Request& request,
                                         const std::string& reason) {
  const std::string& action = request.action;
  const bool has_bootstrap = request.bootstrap.has_value();
  if (action == "status" || action == "stop" || action == "startCached") {
    if (has_bootstrap) return base::Error("unsupported helper request");
    if (action == "status") return engine.status();
    if (action == "stop") return engine.stop();
    return engine.start_cached(reason);
  }
  if (action == "start" || action == "stage") {
    if (!has_bootstrap) return base::Error("bootstrap is required");
    if (action == "start") return engine.start_with_validation(*request.bootstrap, reason, true);
    return engine.stage(*request.bootstrap);
  }
  if (action == "stageDeployment") {
    if (!has_bootstrap) return base::Error("deployment is required");
    return deployment::client_update::stage(engine, *request.bootstrap);
  }
  return base::Error("unsupported helper request");
}

// While a request holds the Engine, the events its operation writes pass
// the request failures' rate limit, up to a core replacement (see
// Engine::set_request_events).
class RequestEvents {
 public:
  // Registers the rate limit for as long as this object lives and clears it on destruction, so an
  // early return through RETURN_IF_ERROR in run_locked still unregisters it; copying is deleted so
  // that the clear happens only once.
  RequestEvents(engine::Engine& engine, host::FailureRateLimit& failures) : engine_(engine) {
    engine_.set_request_events(&failures);
  }
  ~RequestEvents() { engine_.set_request_events(nullptr); }
  RequestEvents(const RequestEvents&) = delete;
  RequestEvents& operator=(const RequestEvents&) = delete;

 private:
  engine::Engine& engine_;
};

// The caller must already hold the Engine's lock. The start presteps run only for start and
// startCached, and before routing, so a refused activation returns without touching the core.
base::Result<engine::EngineStatus> run_locked(engine::Engine& engine, const Request& request,
                                              host::FailureRateLimit& failures) {
  RequestEvents events(engine, failures);
  std::string reason = effective_reason(request.reason);
  if (request.action == "start" || request.action == "startCached") {
    RETURN_IF_ERROR(run_start_presteps(engine, request));
  }
  return route(engine, request, reason);
}

// The size check and the parse come before the lock, so an oversized or malformed request never
// waits for the Engine.
base::Result<engine::EngineStatus> run_request(std::string_view bytes,
                                               const engine::SharedEngine& shared,
                                               host::FailureRateLimit& failures) {
  if (bytes.size() > kMaxRequestBytes) return base::Error("helper request is too large");
  ASSIGN_OR_RETURN(Request request, parse_request(bytes));
  auto engine = shared->lock();
  if (engine.poisoned()) return base::Error("helper state lock is poisoned");
  return run_locked(*engine, request, failures);
}

// The latest traffic sample.
void add_sample(Response& response, const engine::SharedLiveTraffic& traffic) {
  // A poisoned traffic lock leaves the response's sample fields as they were, and the answer still
  // goes out.
  auto sample = traffic->lock();
  if (sample.poisoned()) return;
  response.sampled_at = sample->sampled_at;
  response.upload_bytes_per_second = sample->upload_bytes_per_second;
  response.download_bytes_per_second = sample->download_bytes_per_second;
}

// The answer to `result`, completed from the Engine (nullptr: its lock is
// poisoned) under its lock. `response` holds the traffic sample, which is
// read before the Engine is locked.
std::string answer_text(Response response, const base::Result<engine::EngineStatus>& result,
                        engine::Engine* engine, host::FailureRateLimit& failures) {
  // With engine null the answer carries no policy digest, lookups or runtime update, reports
  // recovering as false, and its failure is not logged.
  bool recovering = false;
  if (engine != nullptr) {
    response.policy_sha256 = engine->policy_digest();
    recovering = engine->recovering();
    // Only a wanted proxy says where lookups go; every other answer stays
    // as it was ("released" is what a missing member means).
    if (engine->lookups_state() != "released") response.lookups = std::string(engine->lookups_state());
    response.runtime_update = runtime::runtime_update::status(engine->config());
  }
  if (!result.ok()) {
    const std::string& message = result.error().message();
    if (engine != nullptr) failures.event("request", "helper request failed: " + message);
    response.error = message;
  } else {
    // Only a successful result projects the connection state into the runtime update; a failed one
    // leaves that update as status() returned it.
    if (response.runtime_update) {
      deployment::client_update::project_connection_state(*response.runtime_update, result->active,
                                                          recovering, result->node_id,
                                                          response.policy_sha256);
    }
    response.ok = true;
    response.active = result->active;
    response.recovering = recovering;
    response.node_id = result->node_id;
    response.grant_expires_at = result->grant_expires_at;
  }
  return write_response(response);
}

}  // namespace

// Only the error member is set, so the answer reports ok as false alongside it.
std::string short_error_response(const base::Error& error) {
  Response response;
  response.error = error.message();
  return write_response(response);
}

std::string cut_to_scalars(std::string_view text, std::size_t limit) {
  return std::string(base::cut_to_scalars(text, limit));
}

// Members come in a fixed order. runtimeUpdate is always written first, as null when absent, so
// every append_key has a member before it; ok, active, recovering and both rates are always
// present, and the other members are omitted when unset.
std::string write_response(const Response& response) {
  std::string out = "{\"runtimeUpdate\":";
  if (response.runtime_update) {
    base::json::write_to(out, *response.runtime_update);
  } else {
    out += "null";
  }
  append_key(out, "ok");
  out += response.ok ? "true" : "false";
  append_key(out, "active");
  out += response.active ? "true" : "false";
  append_key(out, "recovering");
  out += response.recovering ? "true" : "false";
  if (response.node_id) {
    append_key(out, "nodeId");
    base::json::write_string(out, *response.node_id);
  }
  if (response.grant_expires_at) {
    append_key(out, "grantExpiresAt");
    append_uint(out, *response.grant_expires_at);
  }
  if (response.policy_sha256) {
    append_key(out, "policySha256");
    base::json::write_string(out, *response.policy_sha256);
  }
  append_key(out, "uploadBytesPerSecond");
  append_uint(out, response.upload_bytes_per_second);
  append_key(out, "downloadBytesPerSecond");
  append_uint(out, response.download_bytes_per_second);
  if (response.sampled_at) {
    append_key(out, "sampledAt");
    append_uint(out, *response.sampled_at);
  }
  if (response.error) {
    append_key(out, "error");
    base::json::write_string(out, cut_to_scalars(*response.error, kMaxErrorScalars));
  }
  if (response.lookups) {
    append_key(out, "lookups");
    base::json::write_string(out, *response.lookups);
  }
  out += '}';
  return out;
}

// stat follows a symlink but lstat does not, so only a path that is itself a socket is unlinked; a
// symlink or a regular file at the path is refused. When stat fails, as when nothing is there,
// listening begins at once.
base::Result<base::UniqueFd> prepare_request_socket(const host::Config& config) {
  const std::string& path = config.socket_path;
  if (base::stat_path(path).ok()) {
    ASSIGN_OR_RETURN(struct stat info, base::lstat_path(path));
    if (!S_ISSOCK(info.st_mode)) return base::Error("refusing to replace a non-socket helper path");
    if (unlink(path.c_str()) < 0) return base::last_system_error();
  }

  return host::listen_for_clients(config, path);
}

// A fast path for small status requests: nullopt means the caller must handle the request the
// ordinary way, which happens for anything larger than kShortStatusBytes, any other action, a
// bootstrap, or a parse failure.
std::optional<std::string> answer_status_at_once(std::string_view request, const engine::SharedEngine& engine,
                                                 const engine::SharedLiveTraffic& traffic,
                                                 host::FailureRateLimit& failures) {
  if (request.size() > kShortStatusBytes) return std::nullopt;
  base::Result<Request> parsed = parse_request(request);
  if (!parsed.ok() || parsed->action != "status" || parsed->bootstrap) return std::nullopt;
  // The sample first, as a connection thread reads it: the sampler never
  // waits for the Engine, and nothing here waits for the sampler's lock
  // while holding the Engine's.
  Response response;
  add_sample(response, traffic);
  auto locked = engine->try_lock();
  // try_lock gives up rather than waiting when another request holds the Engine, so a status
  // request never queues behind a slow start here.
  if (!locked || locked->poisoned()) return std::nullopt;
  base::Result<engine::EngineStatus> result = run_locked(**locked, *parsed, failures);
  return answer_text(std::move(response), result, &**locked, failures);
}

// Normally returns an empty descriptor, so the connection closes when this function's parameter is
// destroyed. For an oversized request, run_request answers with "too large", and the connection is
// handed back to the caller with only its write side shut.
base::UniqueFd handle_connection(base::UniqueFd connection, std::string_view request,
                                 const engine::SharedEngine& engine,
                                 const engine::SharedLiveTraffic& traffic,
                                 host::FailureRateLimit& failures) {
  const int fd = connection.get();
  base::Status prepared = set_blocking_with_timeouts(fd);
  if (!prepared.ok()) {
    send_all(fd, short_error_response(prepared.error()));
    return {};
  }

  // The Engine is locked twice, once for the operation and again for the answer, with the sample
  // read between them and never under the Engine's lock, so the answer's Engine details can be
  // newer than the result.
  base::Result<engine::EngineStatus> result = run_request(request, engine, failures);
  Response response;
  add_sample(response, traffic);
  {
    auto locked = engine->lock();
    // A poisoned Engine lock yields an answer that has no Engine details.
    send_all(fd, answer_text(std::move(response), result, locked.poisoned() ? nullptr : &*locked, failures));
  }
  if (request.size() <= kMaxRequestBytes) return {};
  shutdown(fd, SHUT_WR);
  return connection;
}

}  // namespace helperd
