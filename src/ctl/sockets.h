// Where the control tool finds the helper: the request socket, named on the
// command line or by the helper configuration's `socketPath`, and the
// supervisor's lifecycle socket beside it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ctl {

// The lifecycle socket's file name, beside the request socket.
inline constexpr std::string_view kLifecycleSocketName = "runtime-control.sock";

struct Sockets {
  std::string request;
  std::string lifecycle;
};

// The sockets around the request socket at `request`.
Sockets sockets_at(std::string request);

// The sockets named by the helper configuration at `path`. Only its
// `socketPath` is read: the tool needs nothing else, and the rest (the
// signing key above all) may not be in place yet on a fresh install. The
// messages say what stopped the tool and what a person can do about it.
base::Result<Sockets> sockets_from_config(const std::string& path);

}  // namespace ctl
