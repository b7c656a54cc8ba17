// The scripted controller: one serving thread, one connection at a time.
#include "support/fake_controller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace test {
namespace {

// Setup failures abort the whole test program with the errno text, since the constructor has no
// way to report them.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fake controller: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

}  // namespace

// For example, http_answer("404 Not Found", "x") gives "HTTP/1.1 404 Not Found\r\n\r\nx". No
// Content-Length is added unless the caller's headers carry one.
std::string http_answer(std::string_view status, std::string_view body,
                        std::string_view headers) {
  std::string text = "HTTP/1.1 ";
  text.append(status).append("\r\n").append(headers).append("\r\n").append(body);
  return text;
}

FakeController::FakeController() {
  // The default is set before the thread starts, so a connection with nothing queued always gets a
  // complete answer.
  default_.bytes = http_answer("200 OK", "{\"connections\":[]}");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then reads back the port actually
  // bound.
  in.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) fail("bind");
  if (::listen(listen_fd_, 16) != 0) fail("listen");
  socklen_t length = sizeof in;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&in), &length) != 0) {
    fail("getsockname");
  }
  auto parsed = host::SocketAddress::parse("127.0.0.1:" + std::to_string(ntohs(in.sin_port)));
  if (!parsed.ok()) fail("address");
  address_ = *parsed;
  // The stop pipe wakes the serving thread out of any of its polls; the destructor writes one byte
  // into it.
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) fail("pipe");
  // The thread is started last, once every descriptor it polls exists.
  thread_ = std::thread([this] { serve(); });
}

FakeController::~FakeController() {
  char byte = 1;
  // The byte is never read, so the pipe stays readable and every later poll in serve() and pause()
  // still sees the stop.
  while (::write(stop_pipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  // Joined before closing, because the serving thread polls the pipe and listener until it returns
  // and closes its held connections itself.
  thread_.join();
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  ::close(listen_fd_);
}

void FakeController::push(FakeAnswer answer) {
  std::lock_guard<std::mutex> hold(mutex_);
  queue_.push_back(std::move(answer));
}

void FakeController::set_default(FakeAnswer answer) {
  std::lock_guard<std::mutex> hold(mutex_);
  default_ = std::move(answer);
}

std::vector<std::string> FakeController::requests() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_;
}

std::size_t FakeController::request_count() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return requests_.size();
}

// Checks the count every 5 ms. A count already reached returns true at once, even with a zero
// timeout.
bool FakeController::wait_for_requests(std::size_t count,
                                       std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (request_count() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Queued answers are used once each; the default is copied, so it serves any number of
// connections.
FakeAnswer FakeController::next_answer() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (queue_.empty()) return default_;
  FakeAnswer answer = std::move(queue_.front());
  queue_.pop_front();
  return answer;
}

// True once the whole duration has passed, false as soon as the stop pipe is readable. A zero
// duration returns true without polling, and a poll that times out or is interrupted just
// recomputes the time left.
bool FakeController::pause(std::chrono::milliseconds duration) {
  pollfd stop{stop_pipe_[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    int ready = ::poll(&stop, 1, static_cast<int>(left.count()));
    if (ready > 0) return false;
  }
}

void FakeController::serve() {
  for (;;) {
    pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event on the stop pipe ends serving, even with connections still waiting to be accepted.
    if (fds[0].revents != 0) break;
    if ((fds[1].revents & POLLIN) == 0) continue;
    // Accepted sockets are nonblocking, so recv and send return EAGAIN instead of blocking, and
    // the loops below can keep watching the stop pipe.
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;

    // The request: up to the first empty line, or whatever came before the
    // client went quiet for a while or closed.
    std::string request;
    bool stopping = false;
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd wait[2] = {{stop_pipe_[0], POLLIN, 0}, {fd, POLLIN, 0}};
      // A client silent for 2 s ends the read; whatever arrived is still recorded as the request.
      int ready = ::poll(wait, 2, 2000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      if (wait[0].revents != 0) {
        stopping = true;
        break;
      }
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    {
      // Recorded before an answer is chosen, so wait_for_requests sees a connection even when its
      // answer is withheld or delayed.
      std::lock_guard<std::mutex> hold(mutex_);
      requests_.push_back(request);
    }
    if (stopping) {
      ::close(fd);
      break;
    }

    FakeAnswer answer = next_answer();
    // A withheld answer parks the open socket in held_ without writing; it is closed only when
    // serving ends.
    if (!answer.answer) {
      held_.push_back(fd);
      continue;
    }
    // The delay ends early on stop, and the connection is then closed unanswered.
    if (!pause(answer.delay)) {
      ::close(fd);
      break;
    }
    std::string_view left = answer.bytes;
    while (!left.empty() && !stopping) {
      // With trickle set, each send carries one byte followed by a pause: 10 bytes with a 50 ms
      // trickle take about 500 ms.
      const std::size_t piece = answer.trickle.count() > 0 ? 1 : left.size();
      ssize_t n = ::send(fd, left.data(), piece, MSG_NOSIGNAL);
      if (n > 0) {
        left.remove_prefix(static_cast<std::size_t>(n));
        if (answer.trickle.count() > 0 && !pause(answer.trickle)) stopping = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // After any other send error the rest is skipped, and the connection is closed or held just
      // as a finished one would be.
      if (n < 0 && errno != EAGAIN) break;  // the client went away
      pollfd wait[2] = {{stop_pipe_[0], POLLIN, 0}, {fd, POLLOUT, 0}};
      // On EAGAIN, waits without a timeout until the socket is writable again or stop is
      // requested.
      if (::poll(wait, 2, -1) > 0 && wait[0].revents != 0) stopping = true;
    }
    if (stopping) {
      ::close(fd);
      break;
    }
    if (answer.close) {
      ::close(fd);
    } else {
      held_.push_back(fd);
    }
  }
  // Connections kept open, for withheld answers or close == false, are closed only here.
  for (int fd : held_) ::close(fd);
  held_.clear();
}

}  // namespace test
