// An attacker for tests: an unprivileged process (uid and gid 65534,
// "nobody") that binds a loopback TCP port first and listens there,
// records every byte any client sends it, and answers each connection with
// one byte of an HTTP answer every `trickle` (never closing), so a client
// without a deadline for the whole exchange would wait for hours.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "host/socket_address.h"

namespace test {

class PortSquatter {
 public:
  // Forks the squatter and waits until it listens at `address`; `listening()`
  // is false (and a test failure recorded) when it could not.
  explicit PortSquatter(const host::SocketAddress& address,
                        std::chrono::milliseconds trickle = std::chrono::milliseconds(500));
  // Kills and reaps it.
  ~PortSquatter();
  PortSquatter(const PortSquatter&) = delete;
  PortSquatter& operator=(const PortSquatter&) = delete;

  bool listening() const { return listening_; }
  pid_t pid() const { return pid_; }
  // How many connections it accepted, and everything it received, so far.
  std::size_t accepted();
  std::string received();

 private:
  void drain();

  pid_t pid_ = -1;
  int report_fd_ = -1;  // the squatter writes 'A' per accepted connection, then "D<byte>" per byte
  bool listening_ = false;
  std::size_t accepted_ = 0;
  std::string received_;
  std::string pending_;  // report bytes not yet a whole record
};

}  // namespace test
