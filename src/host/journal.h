// Events for the system journal: when the service manager connected a
// process's output to the journal, every event is also written there, one
// line each with a syslog priority prefix that the journal turns into the
// entry's priority. The event log file is written as before; this is a
// second copy for administrators who look at the service's journal.
#pragma once

#include <string>
#include <string_view>

namespace host {

// Whether `journal_stream` (the value of $JOURNAL_STREAM, "{device}:{inode}"
// in decimal; nullptr when unset) names the open file `fd`: the service
// manager sets it to the stream it connected, and it stays in the
// environment of children whose output goes elsewhere, so only the match
// of device and inode tells.
bool names_journal_stream(const char* journal_stream, int fd);

// The descriptor that writes to the journal: standard error when
// $JOURNAL_STREAM names it, else standard output when it names that (the
// supervisor hands its journal stream to the helper daemon there, since the
// daemon's standard error is a pipe to the supervisor), else -1.
int journal_stream_fd();

// Syslog priorities of events: "<3>", "<4>" and "<6>" in front of a line.
enum class Priority { kError = 3, kWarning = 4, kInfo = 6 };

// The priority of an event: failures of the helper's own work are errors;
// failures a client caused, work put off for later and a lost resource that
// is retried are warnings; the rest (state changes, the core's own output)
// is information.
Priority event_priority(std::string_view component, std::string_view message);

// Writes `line` to the journal stream `fd` without waiting: a journal that
// falls behind loses lines (the event log file keeps them) rather than
// holding up the thread that logs, and a closed stream raises no SIGPIPE.
void send_to_journal(int fd, std::string_view line);

// "<{priority}>component={component} {message}\n", with `message` cleaned as
// the event log cleans it. The journal adds its own time.
std::string journal_line(std::string_view component, std::string_view message);
// The same from the event's `body` (event_body), already built for the file.
std::string journal_line(std::string_view component, std::string_view message,
                         std::string_view body);

}  // namespace host
