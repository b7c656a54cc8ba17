/*
 * Forks a child that takes another user and group id, optionally with a larger open-file limit,
 * and runs a body that reports single bytes to the test through a pipe; the test reads them with a
 * timeout and the object kills and reaps the child when it goes away. Two such bodies keep many
 * connections to a Unix socket. One trickles a partial request a byte at a time, the other pushes
 * a large request as fast as the peer takes it. Each reconnects a connection the server closed and
 * reports 'E' for it.
 */
#include "support/local_attacker.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace test {

UserProcess::UserProcess(uid_t uid, gid_t gid, std::function<void(int report)> body, rlim_t files) {
  int pipe_ends[2];
  // Without a pipe no child is forked: pid_ stays -1, so wait() returns -1 and the destructor
  // kills nothing.
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(pipe_ends[0]);
    // A server that closes a connection must not end the attacker.
    signal(SIGPIPE, SIG_IGN);
    // The limit is set while still root, because an unprivileged process cannot raise its hard
    // limit; exit code 125 marks this failure in the wait status.
    if (files != 0) {
      const rlimit limit{files, files};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    }
    // The group calls need privilege, so they come before setuid; exit code 126 marks a failed
    // change of identity.
    if (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    (void)fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK);
    body(pipe_ends[1]);
    // _exit keeps the child from running the test program's exit handlers and static destructors.
    _exit(0);
  }
  close(pipe_ends[1]);
  report_.reset(pipe_ends[0]);
}

UserProcess::~UserProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    wait();
  }
}

std::optional<char> UserProcess::next(std::chrono::milliseconds limit) {
  pollfd ready{report_.get(), POLLIN, 0};
  // A timeout or a failed poll both give nullopt.
  if (!report_.valid() || poll(&ready, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  char byte = 0;
  // Once the child has ended and its end of the pipe is closed, read returns 0, which gives
  // nullopt.
  if (read(report_.get(), &byte, 1) != 1) return std::nullopt;
  return byte;
}

int UserProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  // Retries when a signal interrupts the wait; resetting pid_ keeps the destructor from killing or
  // waiting again.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

base::UniqueFd connect_unix(const std::string& path) {
  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A longer path is cut to fit; the zeroed address keeps it terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

void hold_connections(const std::string& path, std::size_t count, std::string_view partial,
                      std::chrono::milliseconds interval, int report) {
  struct Held {
    base::UniqueFd fd;
    std::size_t sent = 0;
  };
  // A connection that failed to connect holds an invalid descriptor, which the loop treats as
  // closed and retries without reporting 'E'.
  std::vector<Held> held(count);
  auto report_byte = [report](char byte) { (void)!write(report, &byte, 1); };
  for (Held& h : held) h.fd = connect_unix(path);
  // 'R' is sent even when some connections failed.
  report_byte('R');
  std::vector<pollfd> watched(count);
  for (;;) {
    for (std::size_t i = 0; i < count; ++i) {
      watched[i] = pollfd{held[i].fd.get(), POLLIN, 0};
    }
    (void)poll(watched.data(), watched.size(), static_cast<int>(interval.count()));
    for (std::size_t i = 0; i < count; ++i) {
      Held& h = held[i];
      // Nothing is ever read, so any answer from the server counts as a close, just like a hangup
      // or an error.
      bool closed = !h.fd.valid() || (watched[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      if (!closed && h.sent < partial.size()) {
        closed = send(h.fd.get(), partial.data() + h.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1;
        ++h.sent;
      }
      if (closed) {
        // 'E' is only for a connection that was open; a failed reconnect is retried on the next
        // round.
        if (h.fd.valid()) report_byte('E');
        h.fd = connect_unix(path);
        h.sent = 0;
      }
    }
  }
}

void fill_connections(const std::string& path, std::size_t count, std::size_t bytes, int report) {
  struct Filling {
    base::UniqueFd fd;
    std::size_t sent = 0;
  };
  // 64 << 10 gives chunks of 65536 bytes.
  const std::string chunk(64u << 10, ' ');
  std::vector<Filling> filling(count);
  auto report_byte = [report](char byte) { (void)!write(report, &byte, 1); };
  for (Filling& f : filling) f.fd = connect_unix(path);
  report_byte('R');
  std::vector<pollfd> watched(count);
  for (;;) {
    for (std::size_t i = 0; i < count; ++i) {
      // Once all `bytes` are sent, only POLLIN is watched, so the connection idles until the
      // server answers or closes.
      const short events = filling[i].sent < bytes ? POLLIN | POLLOUT : POLLIN;
      watched[i] = pollfd{filling[i].fd.get(), events, 0};
    }
    (void)poll(watched.data(), watched.size(), 100);
    for (std::size_t i = 0; i < count; ++i) {
      Filling& f = filling[i];
      bool closed = !f.fd.valid();
      if (!closed && (watched[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char answer[4096];
        ssize_t got;
        // Reads the answer until it would block; 0 means the server closed, and any error other
        // than would-block also counts as closed.
        while ((got = recv(f.fd.get(), answer, sizeof answer, MSG_DONTWAIT)) > 0) {
        }
        closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      }
      if (!closed && (watched[i].revents & POLLOUT) != 0) {
        // For example, with `bytes` 100000 the sends are 65536 and then 34464, less whenever the
        // server takes only part of a send.
        const std::size_t n = std::min(chunk.size(), bytes - f.sent);
        const ssize_t put = send(f.fd.get(), chunk.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put > 0) f.sent += static_cast<std::size_t>(put);
        // A would-block leaves the connection open; a partial send still counts toward `sent`.
        closed = put < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
      }
      if (closed) {
        if (f.fd.valid()) report_byte('E');
        f.fd = connect_unix(path);
        f.sent = 0;
      }
    }
  }
}

}  // namespace test
