// The lifecycle control socket: its set-up, the socket thread, the stop
// journal and the acknowledgement.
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
#include <list>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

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
std::atomic<std::chrono::steady_clock::rep> LAST_TURN{0};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTooLarge = "lifecycle request too large";
constexpr int kAcceptsPerTurn = 16;

std::string update_directory(const std::string& state_directory) {
  return base::join_path(state_directory, "runtime-update");
}

// Reads until the peer half-closes, never more than one byte past the cap
// (the blocking form, for handle).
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

// Checks a complete request and, for a stop, journals it durably and counts
// it: the REQUESTED value to wait for.
base::Result<std::uint64_t> record_stop(std::string_view bytes, const host::Config& config) {
  if (bytes.size() > kMaxLifecycleRequestBytes) return base::Error(std::string(kTooLarge));
  ASSIGN_OR_RETURN(const host::Request request, host::parse_request(bytes));
  if (request.action != "stop" || request.bootstrap) {
    return base::Error("unsupported lifecycle action");
  }
  auto held = INTENT_LOCK.lock();
  if (held.poisoned()) return base::Error("lifecycle lock poisoned");
  base::json::Object record;
  record["requestedAt"] = host::unix_time();
  RETURN_IF_ERROR(host::persist_private_json(journal(config.state_directory),
                                             base::json::Value(std::move(record))));
  RETURN_IF_ERROR(base::fsync_directory(update_directory(config.state_directory)));
  return REQUESTED.fetch_add(1) + 1;
}

base::Error queued_error() { return base::Error("stop queued; runtime shutdown is still pending"); }

// The socket thread's connections, read without blocking so that a stop that
// arrives complete is served while other clients trickle. Each connection is
// in one of three states: reading its request (it must be complete within
// the I/O time-out of its accept), waiting for the acknowledgement of its
// stop, or, after the answer to an over-long request, having the rest read
// away (so closing does not reset the answer before the client reads it).
class SocketThread {
 public:
  SocketThread(const host::Config& config, const host::RotatingLogger& logger,
               const Options& options)
      : config_(config), logger_(logger), options_(options) {}

  void run(int listener);

 private:
  enum class State { kReading, kWaiting, kDraining };
  struct Connection {
    base::UniqueFd fd;
    State state = State::kReading;
    Clock::time_point deadline;
    std::string bytes;
    std::uint64_t ticket = 0;    // while waiting
    std::size_t drain_left = 0;  // while draining
  };
  using List = std::list<Connection>;

  bool accept_one(int listener);
  void read(List::iterator it);
  void finish(List::iterator it, const base::Status& result);
  void tick(Clock::time_point now);
  int wait_ms(Clock::time_point now) const;

  const host::Config& config_;
  const host::RotatingLogger& logger_;
  const Options& options_;
  List open_;  // in accept order
  std::optional<base::Error> failed_;  // a poll or accept error ends the thread
};

// Accepts one connection; false when none is waiting or accepting failed
// for good (logged; the thread then ends).
bool SocketThread::accept_one(int listener) {
  // At the bound, room for a newcomer is made by closing the oldest
  // connection still sending its request (or being read away); a stop being
  // acknowledged is never closed.
  auto oldest = open_.end();
  if (open_.size() >= options_.max_open) {
    oldest = std::find_if(open_.begin(), open_.end(), [](const Connection& c) {
      return c.state != State::kWaiting;
    });
    if (oldest == open_.end()) return false;
  }
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      failed_ = base::last_system_error();
    }
    return false;
  }
  if (oldest != open_.end()) open_.erase(oldest);
  Connection connection;
  connection.fd.reset(fd);
  connection.deadline = Clock::now() + options_.timing.io_timeout;
  open_.push_back(std::move(connection));
  // Most clients have sent their whole request by now.
  read(std::prev(open_.end()));
  return true;
}

void SocketThread::read(List::iterator it) {
  Connection& c = *it;
  char buffer[kMaxLifecycleRequestBytes + 1];
  for (;;) {
    std::size_t want = sizeof buffer;
    if (c.state == State::kReading) want -= c.bytes.size();
    const ssize_t got = recv(c.fd.get(), buffer, want, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (c.state == State::kDraining) return (void)open_.erase(it);
      return finish(it, base::last_system_error());
    }
    const auto n = static_cast<std::size_t>(got);
    if (c.state == State::kDraining) {
      if (n == 0 || n >= c.drain_left) return (void)open_.erase(it);
      c.drain_left -= n;
      continue;
    }
    c.bytes.append(buffer, n);
    if (n > 0 && c.bytes.size() <= kMaxLifecycleRequestBytes) continue;
    // Complete: the peer half-closed, or one byte past the cap arrived.
    base::Result<std::uint64_t> ticket = record_stop(c.bytes, config_);
    std::string().swap(c.bytes);
    if (!ticket.ok()) return finish(it, std::move(ticket).error());
    c.state = State::kWaiting;
    c.ticket = *ticket;
    c.deadline = Clock::now() + options_.timing.acknowledge_wait;
    return;  // answered by the next tick
  }
}

// Writes the answer and closes, or, after an over-long request, reads the
// rest away first.
void SocketThread::finish(List::iterator it, const base::Status& result) {
  const std::string text = answer(result);
  (void)!send(it->fd.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (!result.ok() && result.error().message() == kTooLarge) {
    shutdown(it->fd.get(), SHUT_WR);
    it->state = State::kDraining;
    it->deadline = Clock::now() + options_.timing.io_timeout;
    it->drain_left = 1u << 20;
    return;
  }
  open_.erase(it);
}

// Answers the acknowledged stops and ends what ran out of time.
void SocketThread::tick(Clock::time_point now) {
  const std::uint64_t acknowledged = ACKNOWLEDGED.load();
  for (auto it = open_.begin(); it != open_.end();) {
    auto current = it++;
    switch (current->state) {
      case State::kWaiting:
        if (acknowledged >= current->ticket) {
          finish(current, {});
        } else if (now >= current->deadline) {
          finish(current, queued_error());
        }
        break;
      case State::kReading:
        // The time-out's own text, as a blocking read would have reported.
        if (now >= current->deadline) finish(current, base::system_error(EAGAIN));
        break;
      case State::kDraining:
        if (now >= current->deadline) open_.erase(current);
        break;
    }
  }
}

int SocketThread::wait_ms(Clock::time_point now) const {
  auto wait = options_.timing.accept_poll;
  for (const Connection& c : open_) {
    if (c.state == State::kWaiting) wait = std::min(wait, options_.timing.acknowledge_poll);
    auto until = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now);
    wait = std::min(wait, std::max(until, std::chrono::milliseconds(0)));
  }
  return static_cast<int>(wait.count());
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

void SocketThread::run(int listener) {
  const std::atomic<bool>& stop = options_.stop ? *options_.stop : host::SHUTDOWN_REQUESTED;
  std::vector<pollfd> waiting;
  std::vector<List::iterator> polled;
  while (!stop.load() && !failed_) {
    LAST_TURN.store(Clock::now().time_since_epoch().count());
    // With every place taken by a stop being acknowledged, newcomers wait
    // in the backlog.
    const bool room = open_.size() < options_.max_open ||
                      std::any_of(open_.begin(), open_.end(), [](const Connection& c) {
                        return c.state != State::kWaiting;
                      });
    waiting.assign(1, pollfd{listener, static_cast<short>(room ? POLLIN : 0), 0});
    polled.clear();
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->state == State::kWaiting) continue;
      waiting.push_back(pollfd{it->fd.get(), POLLIN, 0});
      polled.push_back(it);
    }
    const int ready = poll(waiting.data(), waiting.size(), wait_ms(Clock::now()));
    if (ready < 0 && errno != EINTR) {
      failed_ = base::last_system_error();
      break;
    }
    if (ready > 0) {
      // Reading may close a connection; each iterator is used once, before
      // anything later in the list is closed.
      for (std::size_t i = 1; i < waiting.size(); ++i) {
        if (waiting[i].revents != 0) read(polled[i - 1]);
      }
      if (waiting[0].revents != 0) {
        for (int i = 0; i < kAcceptsPerTurn && accept_one(listener); ++i) {
        }
      }
    }
    tick(Clock::now());
  }
  if (failed_) logger_.event("lifecycle", failed_->message());
}

void run_socket_thread(const host::Config& config, const host::RotatingLogger& logger,
                       const Options& options, base::UniqueFd listener, const std::string& path) {
  SocketThread(config, logger, options).run(listener.get());
  unlink(path.c_str());
}

}  // namespace

bool serving(Clock::time_point now, Clock::duration max_age) {
  const Clock::rep last = LAST_TURN.load();
  return last != 0 && now - Clock::time_point(Clock::duration(last)) <= max_age;
}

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
  ASSIGN_OR_RETURN(const std::uint64_t ticket, record_stop(bytes, config));
  const Clock::time_point deadline = Clock::now() + timing.acknowledge_wait;
  while (ACKNOWLEDGED.load() < ticket) {
    if (Clock::now() >= deadline) return queued_error();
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
