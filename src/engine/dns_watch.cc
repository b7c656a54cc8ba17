// The watch thread of the DNS capture: netlink notifications and inotify on
// the resolver's per-link state, coalesced, each burst one re-capture.
#include "engine/dns_watch.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

#include "base/files.h"
#include "base/thread.h"

namespace engine {
namespace {

// Changes arriving this close together are one burst: a recreated device
// brings its link, address and route notifications within milliseconds.
constexpr int kSettleMs = 15;
// How often a missing state directory is looked for again.
constexpr int kRetryMs = 1000;

// Reads and discards whatever `fd` holds now. False once it failed for good.
bool drain(int fd) {
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // ENOBUFS: notifications were lost, which only means something changed.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS);
  }
}

base::UniqueFd open_netlink() {
  base::UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!fd.valid()) return fd;
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.reset();
  return fd;
}

// The inotify watch of the state directory, or of its parent until the
// directory exists (the resolver creates it with the first link settings).
class StateWatch {
 public:
  explicit StateWatch(std::string directory)
      : directory_(std::move(directory)), fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    arm();
  }
  int fd() const { return fd_.get(); }
  bool armed() const { return on_directory_; }
  // Adds the directory's watch if it is not there yet.
  void arm() {
    if (!fd_.valid() || on_directory_) return;
    constexpr std::uint32_t kChanges =
        IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE_SELF;
    if (::inotify_add_watch(fd_.get(), directory_.c_str(), kChanges) >= 0) {
      on_directory_ = true;
      return;
    }
    std::string parent = directory_.substr(0, directory_.rfind('/'));
    if (!parent.empty()) (void)::inotify_add_watch(fd_.get(), parent.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  // After a burst: a removed directory is watched again when it returns.
  void rearm_if_gone() {
    if (on_directory_ && !base::stat_path(directory_).ok()) on_directory_ = false;
    arm();
  }

 private:
  std::string directory_;
  base::UniqueFd fd_;
  bool on_directory_ = false;
};

}  // namespace

void start_dns_watch(SharedEngine engine, const std::atomic<bool>* stop, std::string link_state) {
  base::spawn_detached("dns watch", [engine = std::move(engine), stop,
                                     link_state = std::move(link_state)]() {
    base::UniqueFd netlink = open_netlink();
    if (!netlink.valid()) return;
    StateWatch state(link_state);
    for (;;) {
      pollfd fds[2] = {{netlink.get(), POLLIN, 0}, {state.fd(), POLLIN, 0}};
      const int ready = ::poll(fds, state.fd() >= 0 ? 2 : 1, state.armed() ? -1 : kRetryMs);
      if (ready < 0 && errno != EINTR) return;
      if (ready <= 0) {
        state.arm();
        continue;
      }
      // Let the burst finish, then act once on all of it.
      do {
        if (!drain(netlink.get())) return;
        if (state.fd() >= 0) (void)drain(state.fd());
      } while (::poll(fds, state.fd() >= 0 ? 2 : 1, kSettleMs) > 0);
      state.rearm_if_gone();

      auto locked = engine->lock();
      if (locked.poisoned()) return;
      if (stop != nullptr && stop->load()) return;
      // A failure is left to the next change or to the monitor's tick,
      // which reports it.
      (void)locked->recapture_dns();
    }
  });
}

}  // namespace engine
