// Runtime downloads through /usr/bin/curl, streamed from its standard output
// into a new private file with the signed size as a hard cap.
#include "release/download.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "base/files.h"

namespace release::runtime_update {
namespace {

constexpr std::size_t kCopyBuffer = 64 * 1024;

// Kills and reaps curl when fetch leaves, whatever the path; after a
// successful wait there is nothing left to do.
class CurlGuard {
 public:
  explicit CurlGuard(base::Child& child) : child_(child) {}
  ~CurlGuard() { child_.kill_and_reap(); }
  CurlGuard(const CurlGuard&) = delete;
  CurlGuard& operator=(const CurlGuard&) = delete;

 private:
  base::Child& child_;
};

// Copies from `from` to `to` until end of input or until `cap` bytes have
// been read; the number of bytes read.
base::Result<std::uint64_t> copy_capped(int from, int to, std::uint64_t cap) {
  char buffer[kCopyBuffer];
  std::uint64_t total = 0;
  while (total < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, cap - total));
    const ssize_t got = ::read(from, buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::last_system_error();
    }
    if (got == 0) break;
    RETURN_IF_ERROR(base::write_all(to, std::string_view(buffer, static_cast<std::size_t>(got))));
    total += static_cast<std::uint64_t>(got);
  }
  return total;
}

}  // namespace

base::SpawnOptions curl() {
  base::SpawnOptions options;
  options.program = "/usr/bin/curl";
  options.env_unset = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",      "http_proxy",    "https_proxy",
                       "all_proxy",  "CURL_HOME",   "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"};
  options.env_set = {"NO_PROXY=*", "no_proxy=*"};
  return options;
}

base::Status fetch(const std::string& url, const std::string& destination, std::uint64_t limit) {
  base::SpawnOptions options = curl();
  options.args = {"--disable",  "--fail", "--silent",          "--show-error",
                  "--proto",    "=https", "--connect-timeout", "10",
                  "--max-time", "300",    "--max-filesize",    std::to_string(limit),
                  url};
  options.in = base::Stdio::kNull;
  options.out = base::Stdio::kPipe;
  options.err = base::Stdio::kNull;
  // A downloader that outlives a killed caller would keep writing for up
  // to 300 s into a work directory that the next run removes.
  options.parent_death_signal = SIGKILL;
  options.parent_death_follows_caller = true;
  ASSIGN_OR_RETURN(base::Child child, base::spawn(std::move(options)));
  CurlGuard guard(child);

  if (!child.stdout_pipe().valid()) return base::Error("download stream missing");
  ASSIGN_OR_RETURN(int created, base::create_exclusive(destination, 0600));
  base::UniqueFd file(created);

  // One byte past the limit is enough to know the body is too long.
  const std::uint64_t cap = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  ASSIGN_OR_RETURN(std::uint64_t received, copy_capped(child.stdout_pipe().get(), file.get(), cap));
  if (received > limit) return base::Error("runtime download exceeds signed size limit");
  RETURN_IF_ERROR(base::fsync_fd(file.get()));

  ASSIGN_OR_RETURN(int status, child.wait());
  if (!base::exited_successfully(status)) return base::Error("runtime HTTPS download failed");
  return base::ok_status();
}

}  // namespace release::runtime_update
