// An unprivileged local user, for tests that attack the helper's sockets the
// way such a user could: a child process of the test that drops to another
// user id (the tests run as root) and holds or trickles many connections.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"

namespace test {

// A forked child that raises its open-file limit to `files` (when not 0),
// takes `gid` as its only group and primary group, becomes `uid` and runs
// `body` with the writing end of a pipe to the test; it never returns into
// the test. The child is killed and reaped when the object goes away.
class UserProcess {
 public:
  UserProcess(uid_t uid, gid_t gid, std::function<void(int report)> body, rlim_t files = 0);
  ~UserProcess();
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;

  // The next byte the child reported; nullopt when it ended or nothing came
  // within `limit` (a guard against a hang, not a measurement).
  std::optional<char> next(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Waits until the child ends: its raw wait status (-1 when it was not started).
  int wait();

 private:
  pid_t pid_ = -1;
  base::UniqueFd report_;
};

// A blocking connection to the Unix socket at `path`; invalid when
// connecting failed.
base::UniqueFd connect_unix(const std::string& path);

// Runs in a UserProcess, until killed: keeps `count` connections to `path`
// open, sending on each the next byte of `partial` every `interval` (an
// empty `partial` sends nothing), and reconnects each one the server closes.
// Reports 'R' once all are connected the first time, then 'E' for each
// connection the server closed (dropped when the test does not read them).
[[noreturn]] void hold_connections(const std::string& path, std::size_t count,
                                   std::string_view partial, std::chrono::milliseconds interval,
                                   int report);

// Runs in a UserProcess, until killed: keeps `count` connections to `path`
// open, sending on each `bytes` bytes of a request as fast as the server
// takes them and never ending it, and reconnects each one the server closes
// (after reading its answer). Reports 'R' once all are connected the first
// time, then 'E' for each connection the server closed.
[[noreturn]] void fill_connections(const std::string& path, std::size_t count, std::size_t bytes,
                                   int report);

}  // namespace test
