// The lifecycle control socket: its set-up, the one-connection-at-a-time
// socket thread, the stop journal and the acknowledgement.
#include "supervisor/lifecycle.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/json.h"
#include "base/thread.h"
#include "host/client_request.h"
#include "host/shutdown.h"
#include "host/storage.h"

namespace supervisor::lifecycle {

base::PlainMutex INTENT_LOCK;
std::atomic<std::uint64_t> REQUESTED{0};
std::atomic<std::uint64_t> ACKNOWLEDGED{0};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTooLarge = "lifecycle request too large";

std::string update_directory(const std::string& state_directory) {
  return base::join_path(state_directory, "runtime-update");
}

timeval to_timeval(std::chrono::milliseconds duration) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(duration.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return value;
}

// Blocking, with read and write time-outs; failures of these settings are
// ignored (the connection is then served as it is).
void prepare_connection(int fd, std::chrono::milliseconds timeout) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const timeval value = to_timeval(timeout);
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

// Reads until the peer half-closes, never more than one byte past the cap.
base::Result<std::string> read_request(int fd) {
  constexpr std::size_t kReadLimit = kMaxLifecycleRequestBytes + 1;
  std::string data;
  char buffer[kReadLimit];
  while (data.size() < kReadLimit) {
    const ssize_t got = recv(fd, buffer, kReadLimit - data.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::last_system_error();
    }
    if (got == 0) break;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return data;
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// A client whose request was cut off may still be sending; closing with
// unread data would reset the connection and could destroy the answer
// before the client reads it. Reads the rest away, bounded in bytes and by
// one time-out.
void discard_unread(int fd, std::chrono::milliseconds timeout) {
  shutdown(fd, SHUT_WR);
  const Clock::time_point deadline = Clock::now() + timeout;
  char sink[16384];
  for (std::size_t budget = 1u << 20; budget > 0 && Clock::now() < deadline;) {
    const ssize_t n = recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    budget -= std::min(budget, static_cast<std::size_t>(n));
  }
}

// Removes an existing entry only when it is a socket (a leftover of an
// earlier supervisor); anything else, a symbolic link included, is refused.
base::Status clear_socket_path(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return base::last_system_error();
  }
  if (!S_ISSOCK(info.st_mode)) return base::Error("unsafe lifecycle socket path");
  if (unlink(path.c_str()) != 0) return base::last_system_error();
  return {};
}

void serve(int fd, const host::Config& config, const Timing& timing) {
  prepare_connection(fd, timing.io_timeout);
  const base::Status result = handle(fd, config, timing);
  send_all(fd, answer(result));
  if (!result.ok() && result.error().message() == kTooLarge) discard_unread(fd, timing.io_timeout);
}

void run_socket_thread(const host::Config& config, const host::RotatingLogger& logger,
                       const Options& options, base::UniqueFd listener, const std::string& path) {
  const std::atomic<bool>& stop = options.stop ? *options.stop : host::SHUTDOWN_REQUESTED;
  const int poll_ms = static_cast<int>(options.timing.accept_poll.count());
  while (!stop.load()) {
    pollfd waiting{listener.get(), POLLIN, 0};
    const int ready = poll(&waiting, 1, poll_ms);
    if (ready < 0 && errno != EINTR) {
      logger.event("lifecycle", base::last_system_error().message());
      break;
    }
    if (ready <= 0) continue;
    const int connection = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      logger.event("lifecycle", base::last_system_error().message());
      break;
    }
    base::UniqueFd owned(connection);
    serve(owned.get(), config, options.timing);
  }
  unlink(path.c_str());
}

}  // namespace

std::string socket_path(const host::Config& config) {
  return base::join_path(config.runtime_directory, "runtime-control.sock");
}

std::string journal(const std::string& state_directory) {
  return base::join_path(update_directory(state_directory), "user-stop.json");
}

base::Status start(const host::Config& config, const host::RotatingLogger& logger,
                   Options options) {
  const std::string path = socket_path(config);
  RETURN_IF_ERROR(clear_socket_path(path));
  ASSIGN_OR_RETURN(base::UniqueFd listener, host::listen_for_clients(config, path));
  auto shared_listener = std::make_shared<base::UniqueFd>(std::move(listener));
  base::spawn_detached(
      "lifecycle", [config, logger, options = std::move(options), shared_listener, path]() {
        run_socket_thread(config, logger, options, std::move(*shared_listener), path);
      });
  return {};
}

base::Status handle(int fd, const host::Config& config, const Timing& timing) {
  ASSIGN_OR_RETURN(const std::string bytes, read_request(fd));
  if (bytes.size() > kMaxLifecycleRequestBytes) return base::Error(std::string(kTooLarge));
  ASSIGN_OR_RETURN(const host::Request request, host::parse_request(bytes));
  if (request.action != "stop" || request.bootstrap) {
    return base::Error("unsupported lifecycle action");
  }

  std::uint64_t ticket = 0;
  {
    auto held = INTENT_LOCK.lock();
    if (held.poisoned()) return base::Error("lifecycle lock poisoned");
    base::json::Object record;
    record["requestedAt"] = host::unix_time();
    RETURN_IF_ERROR(host::persist_private_json(journal(config.state_directory),
                                               base::json::Value(std::move(record))));
    RETURN_IF_ERROR(base::fsync_directory(update_directory(config.state_directory)));
    ticket = REQUESTED.fetch_add(1) + 1;
  }

  const Clock::time_point deadline = Clock::now() + timing.acknowledge_wait;
  while (ACKNOWLEDGED.load() < ticket) {
    if (Clock::now() >= deadline) {
      return base::Error("stop queued; runtime shutdown is still pending");
    }
    std::this_thread::sleep_for(timing.acknowledge_poll);
  }
  return {};
}

std::string answer(const base::Status& result) {
  if (result.ok()) return R"({"ok":true})";
  std::string out = R"({"ok":false,"error":)";
  base::json::write_string(out, result.error().message());
  out += '}';
  return out;
}

Pending pending(const host::Config& config) {
  auto held = INTENT_LOCK.lock();
  const std::uint64_t requested = REQUESTED.load();
  if (held.poisoned()) return {false, requested};
  const bool counted = ACKNOWLEDGED.load() < requested;
  return {counted || base::lstat_path(journal(config.state_directory)).ok(), requested};
}

base::Status acknowledge(const host::Config& config, std::uint64_t requested) {
  auto held = INTENT_LOCK.lock();
  if (held.poisoned()) return base::Error("lifecycle lock poisoned");
  const std::string marker = base::join_path(config.state_directory, "proxy-enabled");
  if (unlink(marker.c_str()) != 0 && errno != ENOENT) return base::last_system_error();
  RETURN_IF_ERROR(base::fsync_directory(config.state_directory));
  const std::string stop_journal = journal(config.state_directory);
  if (unlink(stop_journal.c_str()) != 0 && errno != ENOENT) return base::last_system_error();
  RETURN_IF_ERROR(base::fsync_directory(update_directory(config.state_directory)));
  ACKNOWLEDGED.store(requested);
  return {};
}

}  // namespace supervisor::lifecycle
