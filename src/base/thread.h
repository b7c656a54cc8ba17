// Detached helper threads: every background thread of the helper starts here,
// so a thread that cannot be started ends the process the same way everywhere
// (except where a caller can afford to lose one task: try_spawn_detached).
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace base {

// Runs `body` on a new detached std::thread. An exception escaping `body` is
// caught at the top of the thread (and reported on standard error with
// `name`), so one failed task never ends the process. If the thread cannot be
// created, prints "failed to spawn thread: {system error}\n" on standard
// error and ends the process with status 1.
void spawn_detached(std::string_view name, std::function<void()> body);

// As spawn_detached, but a thread that cannot be created is the system error
// ("Resource temporarily unavailable" at a task limit) and `body` is dropped
// without running.
Status try_spawn_detached(std::string_view name, std::function<void()> body);

}  // namespace base
