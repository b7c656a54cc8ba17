// Detached threads with a fatal start failure and a catch-all at their top.
#include "base/thread.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace base {

void spawn_detached(std::string_view name, std::function<void()> body) {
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
    std::fprintf(stderr, "failed to spawn thread: %s\n",
                 system_error(e.code().value()).message().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
}

}  // namespace base
