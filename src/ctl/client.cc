// One exchange on a helper socket, and what a failed one means for a person.
#include "ctl/client.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include "base/files.h"

namespace ctl {
namespace {

// "helper" names the request socket's peer and "helper supervisor" the lifecycle socket's; nothing
// else depends on the peer.
std::string peer_name(Peer peer) {
  return peer == Peer::kHelper ? "helper" : "helper supervisor";
}

// Name of a group or a user from the system's databases, the number when it
// has none.
std::string group_name(gid_t gid) {
  // getgrgid_r writes the entry's strings into this buffer; if the call fails or finds no entry,
  // the numeric id is shown instead.
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::to_string(gid);
}

std::string user_name(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

// The group that guards the socket: the socket file's own, or that of its
// directory when the directory already keeps this user out (the runtime
// directory belongs to the same group).
std::optional<gid_t> guarding_group(const std::string& socket_path) {
  // The socket file's group is used when it can be stat'ed; when it cannot (it is absent, or the
  // directory blocks the lookup), the parent directory's group is used.
  if (auto info = base::stat_path(socket_path); info.ok()) return info->st_gid;
  if (auto info = base::stat_path(base::parent_path(socket_path)); info.ok()) return info->st_gid;
  return std::nullopt;
}

base::Status send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a helper that has already closed fail with EPIPE instead of
    // raising SIGPIPE and ending the tool.
    const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return base::last_system_error();
    }
    // send may write only part of the data; the rest goes out on the next pass.
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

struct ReadFailure {
  int errnum = 0;
  bool too_large = false;
};

// Everything until the peer closes, or the failure.
std::variant<std::string, ReadFailure> read_answer(int fd) {
  std::string answer;
  char buffer[65536];
  for (;;) {
    // Each recv waits at most the SO_RCVTIMEO set in exchange; a timeout comes back as EAGAIN or
    // EWOULDBLOCK, which exchange reports as no answer in time.
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ReadFailure{errno};
    }
    if (got == 0) return answer;
    // The size is checked before appending, so the text held never exceeds kMaxAnswerBytes (4
    // MiB); one byte more ends the read with too_large.
    if (answer.size() + static_cast<std::size_t>(got) > kMaxAnswerBytes) {
      return ReadFailure{0, true};
    }
    answer.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::string explain_connect_error(const std::string& socket_path, int errnum, Peer peer) {
  // ENOENT (no socket file) and ECONNREFUSED (a file with no listener) both mean nothing is
  // serving.
  if (errnum == ENOENT || errnum == ECONNREFUSED) {
    return "no " + peer_name(peer) + " running: is the service started? (nothing answers at " +
           socket_path + ")";
  }
  if (errnum == EACCES || errnum == EPERM) {
    // The group is looked up only to name it in the usermod hint; without it the message falls
    // back to a general one.
    const std::optional<gid_t> gid = guarding_group(socket_path);
    if (!gid) {
      return "permission denied: this user may not open " + socket_path +
             "; it is kept for the helper's socket group";
    }
    const std::string group = group_name(*gid);
    return "permission denied: the socket " + socket_path + " belongs to group " + group +
           "; add your user to it (usermod -aG " + group + " " + user_name(geteuid()) +
           ") and log in again";
  }
  return "cannot reach the " + peer_name(peer) + " at " + socket_path + ": " +
         base::system_error(errnum).message();
}

base::Result<std::string> exchange(const std::string& socket_path, std::string_view request,
                                   Peer peer, std::chrono::seconds limit) {
  const std::string who = "the " + peer_name(peer) + " at " + socket_path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must keep a terminating zero, so a path of sizeof sun_path bytes or more is refused
  // with ENAMETOOLONG, worded like any other connection failure.
  if (socket_path.size() >= sizeof address.sun_path) {
    return base::Error(explain_connect_error(socket_path, ENAMETOOLONG, peer));
  }
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());

  base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::Error(explain_connect_error(socket_path, errno, peer));
  timeval timeout{};
  // The limit applies to each send and each recv separately, not to the whole exchange, so a
  // helper sending slowly can take longer in total.
  timeout.tv_sec = static_cast<time_t>(limit.count());
  if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) < 0 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) < 0) {
    return base::Error(explain_connect_error(socket_path, errno, peer));
  }
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    return base::Error(explain_connect_error(socket_path, errno, peer));
  }

  // A helper that refuses the request early (too large, say) answers and
  // closes while we still write: its answer counts more than our failure.
  base::Status sent = send_all(fd.get(), request);
  // Half-closing tells the helper that the request is complete; it is done only after the whole
  // request went out.
  if (sent.ok()) shutdown(fd.get(), SHUT_WR);

  auto read = read_answer(fd.get());
  if (auto* failure = std::get_if<ReadFailure>(&read)) {
    // The checks run in this order: an oversized answer first, then a send failure (which a later
    // read error follows from), then a timeout, then any other read error.
    if (failure->too_large) return base::Error("the answer of " + who + " is too large");
    if (!sent.ok()) return base::Error(who + " did not answer: " + sent.error().message());
    if (failure->errnum == EAGAIN || failure->errnum == EWOULDBLOCK) {
      return base::Error(who + " did not answer within " + std::to_string(limit.count()) + " s");
    }
    return base::Error(who + " did not answer: " + base::system_error(failure->errnum).message());
  }
  std::string& answer = std::get<std::string>(read);
  if (answer.empty()) {
    // Nothing was received to outweigh the send failure, so the send error is reported rather than
    // the bare close.
    if (!sent.ok()) return base::Error(who + " did not answer: " + sent.error().message());
    return base::Error(who + " closed the connection without an answer");
  }
  return std::move(answer);
}

}  // namespace ctl
