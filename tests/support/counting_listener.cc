// The loopback listener that counts the connections it is offered.
#include "support/counting_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test {

// The socket is non-blocking so that accepted() returns once nothing is waiting. Binding port 0
// lets the kernel choose the port. Each failure only adds a test failure, so construction
// continues and port_ may stay 0.
CountingListener::CountingListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(::listen(fd_.get(), 16), 0);
  EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  port_ = ntohs(address.sin_port);
}

std::string CountingListener::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

int CountingListener::accepted() {
  int count = 0;
  // Each pending connection is accepted and closed at once. accept4 returns -1 when the queue is
  // empty, which ends the loop; with a backlog of 16, the queue holds a bounded number of
  // connections.
  for (int fd; (fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count) ::close(fd);
  return count;
}

}  // namespace test
