// The unprivileged port squatter of tests. The child runs only system calls
// between fork and its end (the test program has threads).
#include "support/port_squatter.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr int kMaxClients = 16;
// The declared length is far larger than the 60 bytes ever sent, so a client that reads to the
// declared length never finishes.
constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n{\"connections\":[";

// Writes everything, retrying after interruptions and short writes; any other failure ends the
// child with exit code 3.
void put(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ::_exit(3);
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// The child is killed when the test process dies; groups, then group ids, then user ids are
// dropped in that order, because nothing can be changed after setresuid. Exit codes 1 and 2 mark
// failed identity and socket setup.
[[noreturn]] void squat(const host::SocketAddress& address, int trickle_ms, int ready, int report) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0) {
    ::_exit(1);
  }
  int listener = ::socket(address.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (listener < 0 || ::bind(listener, address.sockaddr_ptr(), address.length) != 0 ||
      ::listen(listener, 16) != 0) {
    ::_exit(2);
  }
  // 'L' is written only after listen succeeded; closing the end lets the parent see end of file if
  // nothing else comes.
  put(ready, "L", 1);
  ::close(ready);
  pollfd fds[1 + kMaxClients];
  std::size_t sent[1 + kMaxClients] = {};
  int clients = 0;
  fds[0] = {listener, POLLIN, 0};
  for (;;) {
    // Bytes are trickled only when poll times out, so client traffic delays them; at 500 ms each
    // client gets all 60 answer bytes after about 30 s of quiet.
    int n = ::poll(fds, static_cast<nfds_t>(1 + clients), trickle_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      // One more byte of the answer to every client.
      for (int i = 1; i <= clients; ++i) {
        // sizeof - 1 leaves out the string's terminator; closed slots are skipped.
        if (fds[i].fd < 0 || sent[i] >= sizeof kAnswer - 1) continue;
        if (::send(fds[i].fd, kAnswer + sent[i], 1, MSG_NOSIGNAL) == 1) ++sent[i];
      }
      continue;
    }
    // Slots are never reused, so after 16 accepted connections further clients stay in the backlog
    // unaccepted.
    if ((fds[0].revents & POLLIN) != 0 && clients < kMaxClients) {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd >= 0) {
        ++clients;
        fds[clients] = {fd, POLLIN, 0};
        sent[clients] = 0;
        put(report, "A", 1);
      }
    }
    for (int i = 1; i <= clients; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[512];
      ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll ignores it from now on
        continue;
      }
      // Each byte is prefixed with 'D', so received 'A' and 'D' bytes cannot be mistaken for
      // records.
      for (ssize_t b = 0; b < got; ++b) {
        char record[2] = {'D', buffer[b]};
        put(report, record, 2);
      }
    }
  }
}

}  // namespace

PortSquatter::PortSquatter(const host::SocketAddress& address, std::chrono::milliseconds trickle) {
  int ready[2];
  int report[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  // A failed fork leaves pid_ -1; the parent closes ready[1], so the read below sees end of file
  // and listening_ becomes false.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(report[0]);
    squat(address, static_cast<int>(trickle.count()), ready[1], report[1]);
  }
  ::close(ready[1]);
  ::close(report[1]);
  report_fd_ = report[0];
  ::fcntl(report_fd_, F_SETFL, O_NONBLOCK);
  char byte = 0;
  ssize_t n;
  do {
    // Blocks until the child writes 'L' or ends; end of file gives 0.
    n = ::read(ready[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  listening_ = pid_ > 0 && n == 1 && byte == 'L';
  if (!listening_) ADD_FAILURE() << "the squatter could not listen at " << address.to_string();
}

PortSquatter::~PortSquatter() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (report_fd_ >= 0) ::close(report_fd_);
}

void PortSquatter::drain() {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(report_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Stops at end of file or when nothing more is waiting.
    if (n <= 0) break;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  std::size_t i = 0;
  // For example, pending "AD" counts one connection and keeps "D" until its byte arrives.
  while (i < pending_.size()) {
    if (pending_[i] == 'A') {
      ++accepted_;
      ++i;
    } else if (pending_[i] == 'D' && i + 1 < pending_.size()) {
      received_.push_back(pending_[i + 1]);
      i += 2;
    } else {
      break;  // half a record: the rest comes with the next read
    }
  }
  pending_.erase(0, i);
}

std::size_t PortSquatter::accepted() {
  drain();
  return accepted_;
}

std::string PortSquatter::received() {
  drain();
  return received_;
}

}  // namespace test
