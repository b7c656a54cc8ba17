// The DNS capture's watch: a background thread that notices at once when the
// TUN link or the resolver's settings for it change (a device recreated
// under its name, settings reverted by another program, routes that came
// back) and captures again, instead of waiting for the monitor's next tick.
#pragma once

#include <atomic>
#include <string>

#include "engine/engine.h"

namespace engine {

// Where systemd-resolved keeps one state file per link with settings.
inline constexpr std::string_view kResolverLinkState = "/run/systemd/resolve/netif";

// Starts the detached watch thread. It listens to the kernel's link,
// IPv4 address and IPv4 route notifications and to changes of the files
// in `link_state` (the directory may appear later); after each burst of
// changes it locks the Engine (taking no other lock) and calls
// Engine::recapture_dns. It ends when the Engine lock is poisoned or `stop`
// becomes true. Failure to open the netlink socket ends only the watch;
// the monitor's tick still repairs.
void start_dns_watch(SharedEngine engine, const std::atomic<bool>* stop = nullptr,
                     std::string link_state = std::string(kResolverLinkState));

}  // namespace engine
