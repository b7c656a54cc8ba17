// Pending runtime work at request time. Until staged runtimes exist there is
// nothing to activate and nobody waits for readiness.
#include "runtime/activation.h"

namespace runtime::runtime_update {

base::Status before_start(engine::Engine&, const base::json::Value*) { return base::ok_status(); }

void ready(engine::Engine&) {}

}  // namespace runtime::runtime_update
