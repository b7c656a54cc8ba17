// What the supervisor tells the service manager that started it: that the
// helper is ready (its request socket answers), that the supervisor's main
// loop still turns (watchdog keep-alives), and a one-line status of the
// proxy. Nothing here ever waits on the helper: a status thread asks the
// helper, and the main loop only reads what it found.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/service_notify.h"

namespace supervisor {

class ServiceReport {
 public:
  using Clock = std::chrono::steady_clock;
  // The status thread asks this often; the status line changes at most
  // this often.
  static constexpr std::chrono::seconds kStatusPeriod{1};
  // An unanswered status request is given up after this.
  static constexpr std::chrono::seconds kStatusTimeout{5};

  // Reports through `notifier` about the helper whose request socket is
  // `request_socket`.
  ServiceReport(base::ServiceNotifier notifier, std::string request_socket);

  // Starts the detached status thread, when there is a service manager to
  // tell: until SHUTDOWN_REQUESTED it sends a status request to the helper
  // every kStatusPeriod and keeps the status line of the latest answer
  // ("helper not answering" when the helper cannot be reached after it
  // answered once).
  void start();

  // One turn of the supervisor's main loop, called whenever the loop goes
  // round (at least every poll interval while it waits). Sends, without
  // blocking:
  //  - "READY=1" with the status line once the helper has first answered: its
  //    accept loop runs, after any cached start at launch;
  //  - "WATCHDOG=1" every quarter of the watchdog period, but only while the
  //    lifecycle socket thread also turns (it went round within half the
  //    period), so a supervisor that can no longer stop the tree is restarted;
  //  - "STATUS=..." when the status line changed, at most every kStatusPeriod.
  void turn(Clock::time_point now);
  void turn() { turn(Clock::now()); }

  // "STOPPING=1": the supervisor has begun its orderly shutdown.
  void stopping();

  struct Shared;

 private:
  base::ServiceNotifier notifier_;
  std::string request_socket_;
  std::shared_ptr<Shared> shared_;
  bool ready_sent_ = false;
  std::string status_sent_;
  Clock::time_point last_status_{};
  Clock::time_point last_keep_alive_{};
};

}  // namespace supervisor
