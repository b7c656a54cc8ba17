// The journal copy of events: where it goes and at which priority.
#include "host/journal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "host/event_log.h"

namespace host {
namespace {

// One row of the priority table. An empty component matches every component. An empty `contains`
// matches every message, because `find("")` returns 0; so `{"request", "", kWarning}` makes every
// event of the request component a warning.
struct Rule {
  std::string_view component;  // empty: any
  std::string_view contains;   // empty: anything
  Priority priority;
};

// First match wins. The core's own lines keep the core's wording and are
// information whatever they say; the rest is judged by its words.
constexpr std::array kRules = {
    Rule{"sing-box-stdout", "", Priority::kInfo},
    Rule{"sing-box-stderr", "", Priority::kInfo},
    Rule{"request", "", Priority::kWarning},
    Rule{"helper", "connection closed before", Priority::kWarning},
    Rule{"runtime-helper", "helper exited: exit status: 0", Priority::kInfo},
    Rule{"runtime-helper", "helper exited: ", Priority::kWarning},
    // Work put off and lost resources that are retried, whatever the reason
    // they quote says.
    Rule{"", "deferred", Priority::kWarning},
    Rule{"", "unavailable", Priority::kWarning},
    Rule{"", "waiting", Priority::kWarning},
    Rule{"", "poisoned", Priority::kError},
    Rule{"", "failed", Priority::kError},
    Rule{"", "refused", Priority::kError},
    Rule{"", "could not", Priority::kWarning},
    Rule{"", "error", Priority::kWarning},
    Rule{"", "not written", Priority::kWarning},
    Rule{"", "is not the core", Priority::kWarning},
};

// True only when all of `text` is decimal digits whose value fits in unsigned long long. An empty
// text, a sign, a space, trailing characters or an out-of-range value give false.
bool read_number(std::string_view text, unsigned long long& value) {
  const auto [at, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && at == text.data() + text.size() && !text.empty();
}

}  // namespace

// Splits at the first colon, so "8:1234" is compared as device 8, inode 1234 against fstat of
// `fd`. A second colon leaves non-digits in the inode part and fails. A failing fstat, such as on
// a closed descriptor, also gives false.
bool names_journal_stream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  const std::string_view value(journal_stream);
  const std::size_t colon = value.find(':');
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (colon == std::string_view::npos || !read_number(value.substr(0, colon), device) ||
      !read_number(value.substr(colon + 1), inode)) {
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  return static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

// Standard error is tried before standard output, so when both match, standard error is used.
int journal_stream_fd() {
  const char* value = std::getenv("JOURNAL_STREAM");
  for (const int fd : {STDERR_FILENO, STDOUT_FILENO}) {
    if (names_journal_stream(value, fd)) return fd;
  }
  return -1;
}

// Rules are tried in table order and the first match decides. For example, "helper exited: exit
// status: 0" from runtime-helper hits the info rule before the general "helper exited: " one.
// "retry deferred after failed read" is a warning, because "deferred" precedes "failed". Matching
// is case-sensitive, and an event no rule matches is information.
Priority event_priority(std::string_view component, std::string_view message) {
  for (const Rule& rule : kRules) {
    if (!rule.component.empty() && rule.component != component) continue;
    if (message.find(rule.contains) != std::string_view::npos) return rule.priority;
  }
  return Priority::kInfo;
}

// Loops because a send may take only part of the line. It retries only on EINTR. Any other
// failure, including a full socket buffer under MSG_DONTWAIT, or a send of zero bytes drops
// whatever is left of the line.
void send_to_journal(int fd, std::string_view line) {
  while (!line.empty()) {
    const ssize_t sent = ::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string journal_line(std::string_view component, std::string_view message) {
  return journal_line(component, message, event_body(component, message));
}

// The priority is judged from the raw `message`, not from the cleaned `body`. The line is only the
// prefix, such as "<4>" for a warning, followed by `body` unchanged.
std::string journal_line(std::string_view component, std::string_view message,
                         std::string_view body) {
  std::string line = "<";
  line += std::to_string(static_cast<int>(event_priority(component, message)));
  line += '>';
  line += body;
  return line;
}

}  // namespace host
