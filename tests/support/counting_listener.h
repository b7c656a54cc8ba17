// A loopback TCP listener that only counts the connections it is offered,
// standing for a proxy in the environment that a test expects to stay
// unused (set its url() in http_proxy, https_proxy, ALL_PROXY...).
#pragma once

#include <cstdint>
#include <string>

#include "base/files.h"

namespace test {

class CountingListener {
 public:
  // Listens on 127.0.0.1 at a free port; a failure fails the test.
  CountingListener();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}"
  std::string url() const;
  // Accepts and closes every connection waiting now: how many there were.
  int accepted();

 private:
  base::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

}  // namespace test
