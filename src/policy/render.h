// Turns a verified bootstrap into the text of the core configuration.
// Folder policy/: may use base/, host/, trust/ and release/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "trust/bootstrap.h"

namespace policy {

// Fills the managed outbound, the cache file and the controller, then runs
// the legacy migration, the TUN policy and the management routing, and
// returns compact text with sorted members. Never touches the file system
// and never changes `bootstrap`. `cache_path` bytes that are not UTF-8 are
// replaced by U+FFFD.
base::Result<std::string> render_sing_box(const trust::Bootstrap& bootstrap,
                                          std::string_view cache_path,
                                          std::string_view external_controller,
                                          std::string_view secret);

// The same configuration as a JSON value (render_sing_box is its compact
// text), for a caller that goes on to change it.
base::Result<base::json::Value> render_sing_box_value(const trust::Bootstrap& bootstrap,
                                                      std::string_view cache_path,
                                                      std::string_view external_controller,
                                                      std::string_view secret);
// The same, taking the policy out of a bootstrap the caller no longer needs
// instead of copying it (the rest of `bootstrap` is left as it was).
base::Result<base::json::Value> render_sing_box_value(trust::Bootstrap&& bootstrap,
                                                      std::string_view cache_path,
                                                      std::string_view external_controller,
                                                      std::string_view secret);

// The rule for an outbound's `udp_over_tcp` member (nullptr when absent).
bool udp_over_tcp_enabled(const base::json::Value* value);

}  // namespace policy
