// Non-persistent TUN devices held by a descriptor.
#include "support/tun_device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

namespace test {

base::Result<TunDevice> TunDevice::create(const std::string& name) {
  // IFNAMSIZ includes the terminating NUL, so names can be at most IFNAMSIZ−1 characters long. The
  // memset below supplies that NUL.
  if (name.empty() || name.size() >= IFNAMSIZ) return base::Error("bad TUN device name: " + name);
  base::UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return base::last_system_error();
  struct ifreq request;
  std::memset(&request, 0, sizeof request);
  // IFF_TUN carries IP packets; IFF_NO_PI leaves out the packet-information header on each read
  // and write.
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(request.ifr_name, name.data(), name.size());
  // No persist flag is set, so the device lives only while this descriptor is open.
  if (::ioctl(fd.get(), TUNSETIFF, &request) != 0) return base::last_system_error();
  unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return base::last_system_error();
  return TunDevice(name, std::move(fd), index);
}

base::Status TunDevice::recreate() {
  // The old descriptor is closed first so that its device goes away and create can take the same
  // name again.
  fd_.reset();
  ASSIGN_OR_RETURN(TunDevice fresh, create(name_));
  *this = std::move(fresh);
  return base::ok_status();
}

bool can_create_tun() { return ::geteuid() == 0 && ::access("/dev/net/tun", R_OK | W_OK) == 0; }

std::string unique_tun_name(std::string_view prefix) {
  // Example: prefix "tun" in process 12345 gives "tun12345". Names differ between processes but
  // repeat within one process.
  return std::string(prefix) + std::to_string(::getpid());
}

}  // namespace test
