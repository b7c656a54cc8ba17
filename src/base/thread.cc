// Detached threads with a catch-all at their top; a start failure is fatal or
// returned, as the caller chooses.
#include "base/thread.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace base {

Status try_spawn_detached(std::string_view name, std::function<void()> body) {
  try {
    std::thread thread([name = std::string(name), body = std::move(body)]() {
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s thread failed: %s\n", name.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "%s thread failed\n", name.c_str());
      }
    });
    thread.detach();
  } catch (const std::system_error& e) {
    return system_error(e.code().value());
  }
  return {};
}

void spawn_detached(std::string_view name, std::function<void()> body) {
  Status started = try_spawn_detached(name, std::move(body));
  if (!started.ok()) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", started.error().message().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
}

}  // namespace base
