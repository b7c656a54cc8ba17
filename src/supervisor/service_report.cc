// The supervisor's reports to the service manager and the status thread
// behind them.
#include "supervisor/service_report.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/thread.h"
#include "host/shutdown.h"
#include "host/status_line.h"
#include "supervisor/lifecycle.h"

namespace supervisor {

// What the status thread found, for the main loop to read.
struct ServiceReport::Shared {
  // Both the status thread and turn take this lock. The thread writes both fields while holding
  // it, and turn copies them out so that its notifier sends happen outside the lock.
  std::mutex mutex;
  // Once set, this flag is never cleared.
  bool answered = false;            // the helper answered at least once
  std::optional<std::string> line;  // the latest status line
};

namespace {

// The largest status answer read (it carries the runtime-update status).
constexpr std::size_t kMaxAnswerBytes = 1u << 20;

// One status request on the helper's request socket; the raw answer.
base::Result<std::string> ask_status(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::last_system_error();
  timeval limit{};
  // The same limit bounds each send and each receive, so a helper that accepts but never answers
  // stalls one round of the status thread rather than the thread for good.
  limit.tv_sec = ServiceReport::kStatusTimeout.count();
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, which the memcpy copies. A path exactly as long
  // as sun_path is therefore refused.
  if (path.size() >= sizeof address.sun_path) return base::Error("socket path too long");
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return base::last_system_error();
  }
  constexpr std::string_view kRequest = R"({"action":"status"})";
  if (::send(fd.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(kRequest.size())) {
    return base::last_system_error();
  }
  (void)::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::last_system_error();
    if (got == 0) return answer;
    answer.append(buffer, static_cast<std::size_t>(got));
    // The check runs after appending, so up to one buffer (16384 bytes) past kMaxAnswerBytes is
    // read before the answer is refused.
    if (answer.size() > kMaxAnswerBytes) return base::Error("status answer too large");
  }
}

void run_status_thread(const std::string& path, ServiceReport::Shared& shared) {
  const auto period = ServiceReport::kStatusPeriod;
  while (!host::SHUTDOWN_REQUESTED.load()) {
    const auto started = ServiceReport::Clock::now();
    base::Result<std::string> raw = ask_status(path);
    std::optional<std::string> line;
    // A failed request leaves the line unset. Before the first answer the shared line then stays
    // empty, and afterwards it becomes "helper not answering".
    bool answered = raw.ok();
    if (answered) {
      base::Result<host::StatusSummary> summary = host::summary_from_answer(*raw);
      // An answer of any kind proves that the accept loop runs.
      line = summary.ok() ? host::status_line(*summary) : "helper status unavailable";
    }
    {
      std::lock_guard<std::mutex> hold(shared.mutex);
      if (answered) shared.answered = true;
      if (line) {
        shared.line = std::move(line);
      } else if (shared.answered) {
        shared.line = "helper not answering";
      }
    }
    // The period is counted from the start of the request, so a slow request shortens the sleep.
    // The 100 ms steps let a shutdown end the thread within about that long.
    const auto next = started + period;
    while (!host::SHUTDOWN_REQUESTED.load() && ServiceReport::Clock::now() < next) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

}  // namespace

ServiceReport::ServiceReport(base::ServiceNotifier notifier, std::string request_socket)
    : notifier_(std::move(notifier)),
      request_socket_(std::move(request_socket)),
      shared_(std::make_shared<Shared>()) {}

void ServiceReport::start() {
  // Without a notifier no status thread runs, so turn never sees an answer.
  if (!notifier_.enabled()) return;
  base::spawn_detached("status", [path = request_socket_, shared = shared_]() {
    run_status_thread(path, *shared);
  });
}

void ServiceReport::turn(Clock::time_point now) {
  if (!notifier_.enabled()) return;
  const auto watchdog = notifier_.watchdog();
  // A keep-alive goes out at most every quarter of the watchdog interval, and only while the
  // lifecycle socket thread turned within half of it. For example, a 20 s watchdog gives a ping
  // every 5 s or more, as long as the socket thread turned within the last 10 s.
  if (watchdog.count() > 0 && now - last_keep_alive_ >= watchdog / 4 &&
      lifecycle::serving(now, watchdog / 2)) {
    last_keep_alive_ = now;
    (void)notifier_.send("WATCHDOG=1");
  }
  bool answered = false;
  std::optional<std::string> line;
  {
    std::lock_guard<std::mutex> hold(shared_->mutex);
    answered = shared_->answered;
    line = shared_->line;
  }
  // READY=1 is held back until the helper has answered once.
  if (!answered) return;
  if (!ready_sent_) {
    ready_sent_ = true;
    status_sent_ = line.value_or("");
    last_status_ = now;
    (void)notifier_.send("READY=1\nSTATUS=" + status_sent_);
    return;
  }
  // Status changes go out at most once per kStatusPeriod. Lines in between are skipped, and only
  // the latest line is sent once the period has passed.
  if (line && *line != status_sent_ && now - last_status_ >= kStatusPeriod) {
    status_sent_ = *line;
    last_status_ = now;
    (void)notifier_.send("STATUS=" + status_sent_);
  }
}

void ServiceReport::stopping() { (void)notifier_.send("STOPPING=1\nSTATUS=stopping"); }

}  // namespace supervisor
