// The runtime-update status: none until runtime updates keep state.
#include "runtime/runtime_update/status.h"

namespace runtime::runtime_update {

std::optional<base::json::Value> status(const helperd::Config&) { return std::nullopt; }

}  // namespace runtime::runtime_update
