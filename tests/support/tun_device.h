// Real TUN devices for root tests: created through /dev/net/tun without
// persistence, so the kernel removes the device when its descriptor closes,
// also when a test fails or the test process dies.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace test {

class TunDevice {
 public:
  // Creates a TUN device (IFF_TUN | IFF_NO_PI) named `name` (at most 15
  // bytes). Needs root and /dev/net/tun.
  static base::Result<TunDevice> create(const std::string& name);

  TunDevice(TunDevice&&) = default;
  TunDevice& operator=(TunDevice&&) = default;
  // Closing the descriptor removes the device.
  ~TunDevice() = default;

  const std::string& name() const { return name_; }
  // The kernel index the device had when it was (re)created.
  unsigned index() const { return index_; }
  // The device's descriptor: packets the kernel routes into the device are
  // read from it, and packets written to it arrive as received by it.
  int fd() const { return fd_.get(); }

  // Removes the device and creates it again under the same name; the
  // kernel gives it a new index.
  base::Status recreate();
  // Removes the device now.
  void remove() { fd_.reset(); }

 private:
  TunDevice(std::string name, base::UniqueFd fd, unsigned index)
      : name_(std::move(name)), fd_(std::move(fd)), index_(index) {}

  std::string name_;
  base::UniqueFd fd_;
  unsigned index_ = 0;
};

// Whether this process can create TUN devices: root and /dev/net/tun.
bool can_create_tun();

// A device name unique to this process: `prefix` followed by the pid.
std::string unique_tun_name(std::string_view prefix);

}  // namespace test
