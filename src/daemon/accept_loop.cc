// The accept loop of the request socket. One thread (the daemon's main
// thread) accepts connections and reads every pending request with epoll,
// so a client that connects and sends nothing, or trickles its request,
// holds a descriptor and a few bytes but no thread. A complete request goes
// to a small set of connection threads that run it and answer; a thread
// waits a little for the next request before it ends. A status request
// while the Engine is free is the exception: the loop answers it itself.
//
// Two bounds keep a flood from costing other users their requests: every
// request byte held (being read, queued or being served) counts against one
// budget, and when the open connections reach their limit the oldest
// incomplete connection of the user who holds the most goes first. Over the
// budget, likewise, the user who holds the most bytes loses a request, and
// a short request of a user who holds next to nothing always fits.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "daemon/request_socket.h"

namespace helperd {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(250);
// After the answer to an over-long request the rest is read away for at most
// this long and this many bytes before the connection is closed.
constexpr auto kDrainTime = std::chrono::seconds(15);
constexpr std::size_t kDrainBudget = 64u << 20;
constexpr std::size_t kReadLimit = kMaxRequestBytes + 1;
// A user holding at most this many request bytes (a status or a stop is
// under 100) may use the budget's reserve.
constexpr std::size_t kShortRequestBytes = 4096;
// Bytes read from one connection per wake-up, so one fast client cannot
// starve the others.
constexpr std::size_t kReadPerTurn = 256u << 10;
constexpr std::size_t kAcceptsPerTurn = 64;
constexpr std::size_t kReservedDescriptors = 64;
constexpr int kMaxEvents = 256;
// A connection thread with nothing to do waits this long for the next
// request before it ends: a thread woken from its wait runs at once, while
// a new thread on a busy machine may wait a whole scheduler slice.
constexpr auto kThreadLinger = std::chrono::seconds(2);

// A complete request waiting for a connection thread, and what its bytes
// cost the budget (its buffer's capacity) and whom.
struct Job {
  base::UniqueFd connection;
  std::string request;
  uid_t uid = 0;
  std::size_t charged = 0;
};

// What the loop shares with the connection threads: the requests waiting
// for one, how many run, and the connections handed back to be read away.
// `wake` tells the loop that a thread finished a connection.
struct Dispatch {
  std::mutex mutex;
  std::condition_variable queued;        // a job was queued
  std::deque<Job> queue;                 // guarded by mutex
  std::size_t threads = 0;               // guarded by mutex
  std::size_t idle = 0;                  // threads waiting for a job; guarded
  std::size_t held = 0;                  // queued, being served or handed back; guarded
  // Request bytes of the jobs queued or being served.
  std::atomic<std::size_t> held_bytes{0};
  std::vector<base::UniqueFd> returned;  // guarded by mutex
  // Bytes of served jobs freed since the loop last looked, by user.
  std::vector<std::pair<uid_t, std::size_t>> freed;  // guarded by mutex
  base::UniqueFd wake;  // set before the first thread starts
  // The loop stopped accepting because the connections reached their
  // limit: every finished connection wakes it. Otherwise only a handed-back
  // connection does (a wake-up per request costs the loop a turn for
  // nothing; it looks at the limit on its own every poll interval anyway).
  std::atomic<bool> listener_paused{false};

  void signal() const {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }
};

// Sends the short error response without waiting (the answer is small and
// nothing else was written on the connection) and closes it.
void answer_and_close(base::UniqueFd connection, const base::Error& error) {
  const std::string text = short_error_response(error);
  (void)!::send(connection.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The body of a connection thread: serves queued requests until none has
// come for kThreadLinger.
void serve_queue(const std::shared_ptr<Dispatch>& dispatch, const engine::SharedEngine& engine,
                 const engine::SharedLiveTraffic& traffic,
                 const std::shared_ptr<host::FailureRateLimit>& failures) {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(dispatch->mutex);
      ++dispatch->idle;
      dispatch->queued.wait_for(lock, kThreadLinger, [&]() { return !dispatch->queue.empty(); });
      --dispatch->idle;
      if (dispatch->queue.empty()) {
        --dispatch->threads;
        return;
      }
      job = std::move(dispatch->queue.front());
      dispatch->queue.pop_front();
    }
    base::UniqueFd rest;
    try {
      rest = handle_connection(std::move(job.connection), job.request, engine, traffic, *failures);
    } catch (...) {
      // One failed request must not cost the others their thread.
    }
    // The bytes leave the budget only once they are freed.
    std::string().swap(job.request);
    dispatch->held_bytes.fetch_sub(job.charged);
    const bool handed_back = rest.valid();
    {
      std::lock_guard<std::mutex> hold(dispatch->mutex);
      dispatch->freed.emplace_back(job.uid, job.charged);
      if (handed_back) {
        dispatch->returned.push_back(std::move(rest));
      } else {
        --dispatch->held;
      }
    }
    if (handed_back || dispatch->listener_paused.load()) dispatch->signal();
  }
}

std::size_t descriptor_room() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return limit.rlim_cur > kReservedDescriptors + 1 ? limit.rlim_cur - kReservedDescriptors : 1;
}

class AcceptLoop {
 public:
  AcceptLoop(int listener, const engine::SharedEngine& engine,
             const engine::SharedLiveTraffic& traffic, const host::RotatingLogger& logger,
             const ConnectionLimits& limits)
      : listener_(listener),
        engine_(engine),
        traffic_(traffic),
        logger_(logger),
        limits_(limits),
        max_open_(std::max<std::size_t>(1, std::min(limits.max_open, descriptor_room()))),
        failures_(std::make_shared<host::FailureRateLimit>(logger)),
        dispatch_(std::make_shared<Dispatch>()) {}

  void run(const std::atomic<bool>& stop);

 private:
  // A connection the loop reads: its request, or the rest of an over-long
  // one after the answer (`draining`).
  struct Open {
    base::UniqueFd fd;
    std::string bytes;
    Clock::time_point deadline;
    bool draining = false;
    std::size_t budget = 0;  // bytes still read away while draining
    uid_t uid = 0;           // the peer's user, while reading
    std::size_t charged = 0;  // bytes.capacity() as counted in the budget
  };
  using List = std::list<Open>;
  // What one peer user holds.
  struct Holding {
    std::size_t incomplete = 0;     // connections still being read
    std::size_t reading_bytes = 0;  // charged to those
    std::size_t bytes = 0;          // those and the user's queued or served requests
  };

  base::Status set_up();
  void report(int errnum) const;
  std::size_t open_count();
  Clock::time_point next_deadline() const;
  void watch(List& list, Open open);
  void close(List::iterator it, const base::Error* answer);
  void read(int fd);
  void dispatch(List::iterator it);
  void collect_freed();
  void collect_returned();
  void expire(Clock::time_point now);
  bool evict_oldest(const char* why);
  List::iterator oldest_of_largest_holder();
  bool take(List::iterator it, const char* data, std::size_t n);
  bool make_room(List::iterator it, std::size_t growth);
  List::iterator newest_of_largest_byte_holder(List::iterator it);
  void release(uid_t uid, std::size_t bytes);
  void forget_reading(const Open& open);
  void accept_some();
  void arm_listener(bool on);

  const int listener_;
  const engine::SharedEngine engine_;
  const engine::SharedLiveTraffic traffic_;
  const host::RotatingLogger logger_;
  const ConnectionLimits limits_;
  const std::size_t max_open_;
  const std::shared_ptr<host::FailureRateLimit> failures_;
  const std::shared_ptr<Dispatch> dispatch_;
  // The short error of a request refused for the byte budget.
  const base::Error over_budget_ = base::system_error(ENOBUFS);

  base::UniqueFd epoll_;
  bool listening_ = false;
  List reading_;   // oldest first, so deadlines ascend
  List draining_;  // likewise
  std::unordered_map<int, List::iterator> by_fd_;
  std::size_t buffered_ = 0;  // bytes charged to incomplete requests
  std::unordered_map<uid_t, Holding> holdings_;
};

// The user at the other end of a connection; a descriptor that cannot tell
// counts as root's, the one user who could not be refused anyway.
uid_t peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return 0;
  return credentials.uid;
}

void AcceptLoop::report(int errnum) const {
  logger_.event("helper", "proxy helper socket error: " + base::system_error(errnum).message());
  std::this_thread::sleep_for(kAcceptErrorPause);
}

base::Status AcceptLoop::set_up() {
  if (!dispatch_->wake.valid()) {
    dispatch_->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!dispatch_->wake.valid()) return base::last_system_error();
  }
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.valid()) return base::last_system_error();
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = dispatch_->wake.get();
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, event.data.fd, &event) != 0) {
    return base::last_system_error();
  }
  event.data.fd = listener_;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_, &event) != 0) {
    return base::last_system_error();
  }
  listening_ = true;
  return {};
}

std::size_t AcceptLoop::open_count() {
  std::lock_guard<std::mutex> hold(dispatch_->mutex);
  return reading_.size() + draining_.size() + dispatch_->held;
}

Clock::time_point AcceptLoop::next_deadline() const {
  Clock::time_point next = Clock::time_point::max();
  if (!reading_.empty()) next = reading_.front().deadline;
  if (!draining_.empty()) next = std::min(next, draining_.front().deadline);
  return next;
}

void AcceptLoop::arm_listener(bool on) {
  if (on == listening_) return;
  epoll_event event{};
  event.events = on ? static_cast<std::uint32_t>(EPOLLIN) : 0u;
  event.data.fd = listener_;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_, &event) == 0) {
    listening_ = on;
    dispatch_->listener_paused.store(!on);
  }
}

void AcceptLoop::watch(List& list, Open open) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = open.fd.get();
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, event.data.fd, &event) != 0) {
    base::Error error = base::last_system_error();
    if (!open.draining) answer_and_close(std::move(open.fd), error);
    return;
  }
  const int fd = open.fd.get();
  if (!open.draining) ++holdings_[open.uid].incomplete;
  list.push_back(std::move(open));
  by_fd_[fd] = std::prev(list.end());
}

// Bytes of `uid` that left the budget.
void AcceptLoop::release(uid_t uid, std::size_t bytes) {
  auto found = holdings_.find(uid);
  if (found == holdings_.end()) return;
  Holding& holding = found->second;
  holding.bytes -= std::min(holding.bytes, bytes);
  if (holding.incomplete == 0 && holding.bytes == 0) holdings_.erase(found);
}

// An incomplete request leaves the reading list; its bytes stay charged to
// its user until release.
void AcceptLoop::forget_reading(const Open& open) {
  buffered_ -= open.charged;
  Holding& holding = holdings_[open.uid];
  --holding.incomplete;
  holding.reading_bytes -= open.charged;
}

// Stops watching a connection and closes it, with the short error response
// when `answer` is given. Every close goes through here: the descriptor
// leaves the epoll set first, since a child being started may briefly hold
// a copy of it.
void AcceptLoop::close(List::iterator it, const base::Error* answer) {
  const int fd = it->fd.get();
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  by_fd_.erase(fd);
  if (it->draining) {
    draining_.erase(it);
    return;
  }
  forget_reading(*it);
  release(it->uid, it->charged);
  if (answer != nullptr) answer_and_close(std::move(it->fd), *answer);
  reading_.erase(it);
}

// Hands a complete request to a connection thread, starting one when fewer
// than the limit run.
void AcceptLoop::dispatch(List::iterator it) {
  forget_reading(*it);
  Job job{std::move(it->fd), std::move(it->bytes), it->uid, it->charged};
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, job.connection.get(), nullptr);
  by_fd_.erase(job.connection.get());
  reading_.erase(it);
  // A status while the Engine is free is answered here: it takes tens of
  // microseconds and never waits. The answer (a few KiB at most) goes into
  // the empty send buffer of a fresh connection whole, so the send cannot
  // block; should it ever come short, the connection closes.
  if (std::optional<std::string> answer = answer_status_at_once(job.request, engine_, traffic_, *failures_)) {
    (void)!::send(job.connection.get(), answer->data(), answer->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    release(job.uid, job.charged);
    return;
  }
  dispatch_->held_bytes.fetch_add(job.charged);

  bool start = false;
  {
    std::lock_guard<std::mutex> hold(dispatch_->mutex);
    dispatch_->queue.push_back(std::move(job));
    ++dispatch_->held;
    if (dispatch_->queue.size() > dispatch_->idle && dispatch_->threads < limits_.max_threads) {
      ++dispatch_->threads;
      start = true;
    }
  }
  dispatch_->queued.notify_one();
  if (!start) return;
  base::Status started = base::try_spawn_detached(
      "connection", [dispatch = dispatch_, engine = engine_, traffic = traffic_,
                     failures = failures_]() { serve_queue(dispatch, engine, traffic, failures); });
  if (started.ok()) return;
  failures_->event("helper", "failed to spawn thread: " + started.error().message());
  // A running thread takes the request in time; with none left, every
  // queued request is answered with the error.
  std::deque<Job> orphans;
  {
    std::lock_guard<std::mutex> hold(dispatch_->mutex);
    --dispatch_->threads;
    if (dispatch_->threads == 0) {
      orphans.swap(dispatch_->queue);
      dispatch_->held -= orphans.size();
    }
  }
  for (Job& orphan : orphans) {
    answer_and_close(std::move(orphan.connection), started.error());
    dispatch_->held_bytes.fetch_sub(orphan.charged);
    release(orphan.uid, orphan.charged);
  }
}

void AcceptLoop::read(int fd) {
  auto found = by_fd_.find(fd);
  if (found == by_fd_.end()) return;
  List::iterator it = found->second;
  Open& open = *it;
  char buffer[65536];
  for (std::size_t turn = 0; turn < kReadPerTurn;) {
    std::size_t want = sizeof buffer;
    if (!open.draining) want = std::min(want, kReadLimit - open.bytes.size());
    ssize_t got = ::recv(fd, buffer, want, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      base::Error error = base::last_system_error();
      return close(it, &error);
    }
    if (got == 0) return open.draining ? close(it, nullptr) : dispatch(it);
    const auto n = static_cast<std::size_t>(got);
    turn += n;
    if (open.draining) {
      open.budget -= std::min(open.budget, n);
      if (open.budget == 0) return close(it, nullptr);
      continue;
    }
    if (!take(it, buffer, n)) return;
    if (open.bytes.size() >= kReadLimit) return dispatch(it);
  }
}

// Appends `n` bytes to the request of `it`, first growing its buffer within
// the budget (the budget counts a buffer's capacity, which is what the
// daemon holds). False when the request was refused to keep the budget.
bool AcceptLoop::take(List::iterator it, const char* data, std::size_t n) {
  Open& open = *it;
  const std::size_t size = open.bytes.size();
  if (size + n > open.bytes.capacity()) {
    const std::size_t want = std::min(kReadLimit, std::max(size + n, 2 * open.bytes.capacity()));
    // The old buffer is held until its bytes are copied: room for both. A
    // fresh buffer gets exactly the capacity asked for (growing one in
    // place may double it past the room just made).
    if (!make_room(it, want)) return false;
    std::string grown;
    grown.reserve(want);
    grown.append(open.bytes);
    open.bytes.swap(grown);
    const std::size_t growth = open.bytes.capacity() - open.charged;
    open.charged += growth;
    buffered_ += growth;
    Holding& holding = holdings_[open.uid];
    holding.reading_bytes += growth;
    holding.bytes += growth;
  }
  open.bytes.append(data, n);
  return true;
}

// Makes room for `growth` more bytes of the request of `it`. A user who
// holds next to nothing may use the whole budget; the others leave
// `reserved_bytes` of it free, so a short request of a new user always fits
// while another user fills the budget. Until the bytes fit, the newest
// incomplete request of the user holding the most bytes is refused, with the
// short error and an event; whatever is queued stays. False when that was
// the request of `it` itself.
bool AcceptLoop::make_room(List::iterator it, std::size_t growth) {
  const std::size_t reserve = std::min(limits_.reserved_bytes, limits_.max_buffered_bytes);
  for (;;) {
    const bool short_request = holdings_[it->uid].bytes + growth <= kShortRequestBytes;
    const std::size_t limit = limits_.max_buffered_bytes - (short_request ? 0 : reserve);
    if (buffered_ + dispatch_->held_bytes.load() + growth <= limit) return true;
    List::iterator refused = newest_of_largest_byte_holder(it);
    failures_->event("helper", "connection closed before its request was complete: "
                               "too many buffered request bytes");
    close(refused, &over_budget_);
    if (refused == it) return false;
  }
}

// Of the users with an incomplete request holding bytes, and the user of
// `it`, the one who holds the most bytes (being read and queued together):
// its newest incomplete request holding bytes, or `it` when none of that
// user's is newer.
AcceptLoop::List::iterator AcceptLoop::newest_of_largest_byte_holder(List::iterator it) {
  uid_t largest = it->uid;
  std::size_t most = holdings_[it->uid].bytes;
  for (const auto& [uid, holding] : holdings_) {
    if (holding.reading_bytes > 0 && holding.bytes > most) {
      largest = uid;
      most = holding.bytes;
    }
  }
  for (auto newest = reading_.end(); newest != reading_.begin();) {
    --newest;
    if (newest == it && largest == it->uid) return it;
    if (newest->uid == largest && newest->charged > 0) return newest;
  }
  return it;
}

// The bytes of served requests that left the budget, by user. A finished
// request does not wake the loop, so the loop takes them on every turn,
// before it reads anything that the per-user budget decides on.
void AcceptLoop::collect_freed() {
  std::vector<std::pair<uid_t, std::size_t>> freed;
  {
    std::lock_guard<std::mutex> hold(dispatch_->mutex);
    freed.swap(dispatch_->freed);
  }
  for (const auto& [uid, bytes] : freed) release(uid, bytes);
}

// Connections that a connection thread answered and handed back, to read
// away the rest of an over-long request.
void AcceptLoop::collect_returned() {
  std::uint64_t count;
  (void)!::read(dispatch_->wake.get(), &count, sizeof count);
  std::vector<base::UniqueFd> returned;
  {
    std::lock_guard<std::mutex> hold(dispatch_->mutex);
    returned.swap(dispatch_->returned);
    dispatch_->held -= returned.size();
  }
  for (base::UniqueFd& fd : returned) {
    watch(draining_, Open{std::move(fd), {}, Clock::now() + kDrainTime, true, kDrainBudget});
  }
}

void AcceptLoop::expire(Clock::time_point now) {
  const base::Error timed_out = base::system_error(EAGAIN);
  while (!reading_.empty() && reading_.front().deadline <= now) close(reading_.begin(), &timed_out);
  while (!draining_.empty() && draining_.front().deadline <= now) close(draining_.begin(), nullptr);
}

// The oldest incomplete connection of the user holding the most of them
// (reading_ is not empty).
AcceptLoop::List::iterator AcceptLoop::oldest_of_largest_holder() {
  auto largest = std::max_element(
      holdings_.begin(), holdings_.end(),
      [](const auto& a, const auto& b) { return a.second.incomplete < b.second.incomplete; });
  const uid_t uid = largest->first;
  return std::find_if(reading_.begin(), reading_.end(),
                      [uid](const Open& open) { return open.uid == uid; });
}

// Closes the oldest incomplete connection of the user who holds the most
// (so one user's flood never closes another user's request), or, with none
// incomplete, the oldest being read away; false when there is none.
bool AcceptLoop::evict_oldest(const char* why) {
  if (reading_.empty()) {
    if (draining_.empty()) return false;
    close(draining_.begin(), nullptr);
    return true;
  }
  failures_->event("helper",
                   std::string("connection closed before its request was complete: ") + why);
  close(oldest_of_largest_holder(), nullptr);
  return true;
}

void AcceptLoop::accept_some() {
  for (std::size_t i = 0; i < kAcceptsPerTurn; ++i) {
    const bool full = open_count() >= max_open_;
    if (full && reading_.empty() && draining_.empty()) return arm_listener(false);
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors below the bound (other files of the process):
      // make room the same way, rather than leaving everyone in the backlog.
      if ((errno == EMFILE || errno == ENFILE) && !reading_.empty()) {
        evict_oldest("too many open connections");
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) report(errno);
      return;
    }
    Open open{base::UniqueFd(fd), {}, Clock::now() + limits_.request_deadline};
    open.uid = peer_uid(fd);
    watch(reading_, std::move(open));
    // The new connection counts for its user before the choice.
    if (full) {
      evict_oldest("too many open connections");
    } else {
      // A client usually sends its whole request right after connecting:
      // read it now rather than after another turn of the loop.
      read(fd);
    }
  }
}

void AcceptLoop::run(const std::atomic<bool>& stop) {
  while (!stop.load()) {
    if (base::Status ready = set_up(); !ready.ok()) {
      logger_.event("helper", "proxy helper socket error: " + ready.error().message());
      std::this_thread::sleep_for(kAcceptErrorPause);
      continue;
    }
    break;
  }
  epoll_event events[kMaxEvents];
  while (!stop.load()) {
    auto wait = kPollInterval;
    if (Clock::time_point next = next_deadline(); next != Clock::time_point::max()) {
      auto until = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
      wait = std::clamp(until, std::chrono::milliseconds(0), kPollInterval);
    }
    int ready = epoll_wait(epoll_.get(), events, kMaxEvents, static_cast<int>(wait.count()));
    if (ready < 0) {
      if (errno != EINTR) report(errno);
      continue;
    }
    collect_freed();
    bool incoming = false;
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener_) {
        incoming = true;
      } else if (fd == dispatch_->wake.get()) {
        collect_returned();
      } else {
        read(fd);
      }
    }
    const Clock::time_point now = Clock::now();
    expire(now);
    failures_->flush(now);
    if (incoming) accept_some();
    if (!listening_ && open_count() < max_open_) arm_listener(true);
  }
}

}  // namespace

base::Result<std::uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return base::last_system_error();
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, kOpenFileTarget);
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return limit.rlim_cur;
  limit.rlim_cur = wanted;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return base::last_system_error();
  return limit.rlim_cur;
}

void run_accept_loop(int listener, const engine::SharedEngine& engine,
                     const engine::SharedLiveTraffic& traffic, const host::RotatingLogger& logger,
                     const std::atomic<bool>& stop, const ConnectionLimits& limits) {
  AcceptLoop(listener, engine, traffic, logger, limits).run(stop);
}

}  // namespace helperd
