// The daemon's side of a runtime activation: pending runtime work before a
// start, and the readiness marker the supervisor waits for.
#pragma once

#include "base/error.h"
#include "base/json.h"
#include "engine/engine.h"

namespace runtime::runtime_update {

// Before a "start" or "startCached" request runs (Engine lock held). May
// answer "runtime-update-activating" to let the supervisor install a staged
// runtime first. `bootstrap` is the request's bootstrap, nullptr if none.
base::Status before_start(engine::Engine& engine, const base::json::Value* bootstrap);

// After the daemon's start-up cached start: writes the readiness marker when
// the supervisor waits for one.
void ready(engine::Engine& engine);

}  // namespace runtime::runtime_update
