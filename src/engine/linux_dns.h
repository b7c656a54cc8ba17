// The system DNS capture: systemd-resolved pointed at the TUN's DNS gateway
// through `resolvectl`, proven with `ip` routes and the kernel's interface
// table, and reverted when the capture is given up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace engine::linux_dns {

inline constexpr std::string_view kResolvConf = "/etc/resolv.conf";
inline constexpr std::string_view kSysClassNet = "/sys/class/net";

// Runs `program` (found on the search path, never in the working directory:
// "No such file or directory" when absent) with LC_ALL=C, stdin and stderr
// null, and returns its standard output, which must be UTF-8. Waits for its
// exit for up to 2 s; then the child is killed and reaped: "{program} network
// settings check timed out". A descendant that keeps the output open does
// not extend the wait. A non-zero exit: "{program} could not
// configure/inspect the TUN network".
base::Result<std::string> command(std::string_view program, const std::vector<std::string>& args);

// The interface the kernel routes `destination` through (`ip -j route get`).
base::Result<std::string> interface(std::string_view destination);

// The kernel index of an interface name; 0 is "Tavrel TUN interface disappeared".
base::Result<unsigned> index(const std::string& name);

// Whether `name` is a TUN device (it has /sys/class/net/{name}/tun_flags).
bool is_tun(const std::string& name, std::string_view sys_class_net = kSysClassNet);

// Proves that the DNS gateway and the default routes (IPv6 too when the
// configuration captures it) lead into one TUN device.
base::Status verify_routes(const std::string& dns, const base::json::Value& configuration,
                           std::string_view sys_class_net = kSysClassNet);

// One capture. Move-only; destroying a lease releases it: `resolvectl
// revert` on its interface, unless the interface is gone or was replaced
// (its settings went with it). Errors of the release are ignored.
class DnsLease {
 public:
  // Captures system DNS for `dns` (dotted IPv4) on the interface that routes
  // it, then verifies the capture. A failure releases what was set.
  static base::Result<DnsLease> install(const std::string& dns,
                                        std::string_view resolv_conf = kResolvConf);

  // Proves the capture still stands: same interface index, resolved's link
  // settings, and an /etc/resolv.conf that cannot bypass it.
  base::Status verify(std::string_view resolv_conf = kResolvConf) const;

  // Captures `dns` again on this lease's link, writing the settings over the
  // old ones with no revert in between, then verifies. False, with nothing
  // written, when `dns` is now routed through another link or the link was
  // recreated (the caller releases this lease and installs a new one). A
  // failure keeps the lease held: the link still points at the gateway.
  base::Result<bool> write_over(const std::string& dns, std::string_view resolv_conf = kResolvConf);

  DnsLease(DnsLease&& other) noexcept;
  DnsLease& operator=(DnsLease&& other) noexcept;
  DnsLease(const DnsLease&) = delete;
  DnsLease& operator=(const DnsLease&) = delete;
  ~DnsLease();

  const std::string& interface_name() const { return interface_; }
  unsigned interface_index() const { return index_; }
  const std::string& dns() const { return dns_; }

 private:
  DnsLease(std::string interface, unsigned index, std::string dns)
      : interface_(std::move(interface)), index_(index), dns_(std::move(dns)) {}
  void release();
  // The three resolver settings that make the link take every lookup.
  base::Status set_link() const;

  std::string interface_;
  unsigned index_ = 0;
  std::string dns_;
  bool held_ = true;
};

// The interface of the first route in `ip -j route get` output: "network
// route has no interface" when it names none, else the JSON reader's error.
base::Result<std::string> route_interface(std::string_view ip_json);

// True when `token` is one of the whitespace-separated words of `text`
// (how the capture reads resolvectl's listings).
bool lists_token(std::string_view text, std::string_view token);

// The nameserver list of a resolv.conf text: the second token of every line
// whose first token is "nameserver".
std::vector<std::string> resolv_conf_nameservers(std::string_view text);

}  // namespace engine::linux_dns
