// The control tool's side of the helper's two Unix sockets: one request
// written, the sending side closed, one answer read until the helper closes.
// Failures to reach the helper come back as texts that tell a person what
// to do about them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ctl {

// Which of the helper's sockets is spoken to; only the wording of the
// messages depends on it.
enum class Peer {
  kHelper,      // the request socket
  kSupervisor,  // the lifecycle socket "runtime-control.sock"
};

// The largest answer read; a longer one is refused.
inline constexpr std::size_t kMaxAnswerBytes = 4u << 20;

// Connects to `socket_path`, writes `request`, half-closes and reads the
// whole answer, waiting at most `limit` for each read or write. Errors:
//   nothing listening (missing socket, refused connection):
//     "no helper running: is the service started? (nothing answers at {path})"
//     ("no helper supervisor running: ..." for kSupervisor)
//   access refused:
//     "permission denied: the socket {path} belongs to group {group}; add
//     your user to it (usermod -aG {group} {user}) and log in again"
//   other connection failures: "cannot reach the helper at {path}: {system error}"
//   no answer in time: "the helper at {path} did not answer within {n} s"
//   a failed exchange: "the helper at {path} did not answer: {system error}"
//   an empty answer: "the helper at {path} closed the connection without an answer"
//   an answer over kMaxAnswerBytes: "the answer of the helper at {path} is too large"
// ("helper supervisor" in place of "helper" for kSupervisor).
base::Result<std::string> exchange(const std::string& socket_path, std::string_view request,
                                   Peer peer, std::chrono::seconds limit);

// The message for a connect(2) failure `errnum` on `socket_path` (see above).
std::string explain_connect_error(const std::string& socket_path, int errnum, Peer peer);

}  // namespace ctl
