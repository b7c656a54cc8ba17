// The control tool: from the command line to the helper and back.
#include "ctl/run.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "ctl/answer.h"
#include "ctl/client.h"
#include "ctl/format.h"
#include "ctl/sockets.h"
#include "ctl/watch.h"
#include "host/storage.h"

namespace ctl {
namespace {

// A start may wait for the core's check, its readiness, the DNS capture and
// a rollback, behind another client's request: the helper's own bounds add
// up to well under this.
constexpr std::chrono::seconds kRequestLimit{180};
// The supervisor answers a stop within 15 s of accepting it.
constexpr std::chrono::seconds kLifecycleLimit{30};
// A document larger than a whole request can never be accepted.
constexpr std::size_t kMaxDocumentBytes = 2097152;

void print(FILE* stream, std::string_view text) { std::fwrite(text.data(), 1, text.size(), stream); }

// Messages carry text from the helper and from the command line: neither
// may drive the terminal.
int fail(int status, std::string_view message) {
  const std::string safe = terminal_safe(message);
  std::fprintf(stderr, "brumaldoxen-proxy-ctl: %s\n", safe.c_str());
  return status;
}

base::Result<Sockets> locate(const Command& command) {
  if (command.socket) return sockets_at(*command.socket);
  return sockets_from_config(command.config.value_or(std::string(kDefaultConfigPath)));
}

}  // namespace

base::Result<std::string> read_document(const std::string& file) {
  const std::string_view too_large = "the file is larger than a helper request may be (2 MiB)";
  base::Result<std::string> text =
      file == "-" ? base::read_file("/dev/stdin", kMaxDocumentBytes, too_large)
                  : base::read_file(file, kMaxDocumentBytes, too_large);
  if (!text.ok()) return base::Error(file + ": " + text.error().message());
  if (auto parsed = base::json::parse(*text); !parsed.ok()) {
    return base::Error(file + ": " + parsed.error().message());
  }
  return std::string(base::trim_ascii_white_space(*text));
}

namespace {

std::string_view headline(Verb verb) {
  switch (verb) {
    case Verb::kStart:
      return "proxy started\n";
    case Verb::kStage:
      return "bootstrap staged for the next start\n";
    case Verb::kStartCached:
      return "proxy started from the cached configuration\n";
    case Verb::kStop:
      return "proxy stopped\n";
    case Verb::kStageDeployment:
      return "deployment staged\n";
    default:
      return "";
  }
}

bool colour_wanted() {
  return use_colour(isatty(STDOUT_FILENO) == 1, std::getenv("NO_COLOR"), std::getenv("TERM"));
}

int run_stop_tree(const Command& command, const Sockets& sockets) {
  base::Result<std::string> raw = exchange(sockets.lifecycle, R"({"action":"stop"})",
                                           Peer::kSupervisor, kLifecycleLimit);
  if (!raw.ok()) return fail(kExitUnreachable, raw.error().message());
  base::Result<LifecycleAnswer> answer = parse_lifecycle_answer(*raw);
  if (!answer.ok()) {
    return fail(kExitUnreachable, "unreadable answer from the helper supervisor: " +
                                      answer.error().message());
  }
  if (command.json) print(stdout, *raw + "\n");
  if (!answer->ok) return fail(kExitHelperError, answer->error.value_or("the stop was refused"));
  if (!command.json) print(stdout, "helper tree stopped; the proxy stays off until it is started again\n");
  return kExitOk;
}

int run_request(const Command& command, const Sockets& sockets, std::string_view document) {
  base::Result<std::string> raw =
      exchange(sockets.request, request_text(command, document), Peer::kHelper, kRequestLimit);
  if (!raw.ok()) return fail(kExitUnreachable, raw.error().message());
  base::Result<HelperAnswer> answer = parse_helper_answer(*raw);
  if (!answer.ok()) {
    return fail(kExitUnreachable, "unreadable answer from the helper: " + answer.error().message());
  }
  // Only an answer that reads as JSON is passed on: JSON keeps control
  // characters escaped, so it cannot drive the terminal either.
  if (command.json) print(stdout, *raw + "\n");
  if (!answer->ok) {
    return fail(kExitHelperError, answer->error.value_or("the request failed"));
  }
  if (!command.json) {
    print(stdout, headline(command.verb));
    print(stdout, render_status(*answer, host::unix_time(), colour_wanted()));
  }
  return kExitOk;
}

}  // namespace

std::string request_text(const Command& command, std::string_view document) {
  std::string_view action;
  switch (command.verb) {
    case Verb::kStatus: action = "status"; break;
    case Verb::kStart: action = "start"; break;
    case Verb::kStage: action = "stage"; break;
    case Verb::kStartCached: action = "startCached"; break;
    case Verb::kStop: action = "stop"; break;
    case Verb::kStageDeployment: action = "stageDeployment"; break;
    default: break;
  }
  std::string text = "{\"action\":";
  base::json::write_string(text, action);
  if (!document.empty()) {
    text += ",\"bootstrap\":";
    text += document;
  }
  if (command.verb == Verb::kStart || command.verb == Verb::kStartCached) {
    text += ",\"reason\":";
    base::json::write_string(text, command.reason);
  }
  text += '}';
  return text;
}

int run(const std::vector<std::string>& args) {
  tzset();  // the grant's expiry is shown in the zone of TZ
  base::Result<Command> parsed = parse_command(args);
  if (!parsed.ok()) {
    fail(kExitUsage, parsed.error().message());
    print(stderr, kUsage);
    return kExitUsage;
  }
  const Command& command = *parsed;
  if (command.verb == Verb::kHelp) {
    print(stdout, kUsage);
    return kExitOk;
  }
  std::string document;
  if (!command.file.empty()) {
    base::Result<std::string> read = read_document(command.file);
    if (!read.ok()) return fail(kExitUsage, read.error().message());
    document = std::move(read).value();
  }
  base::Result<Sockets> sockets = locate(command);
  if (!sockets.ok()) return fail(kExitUnreachable, sockets.error().message());
  if (command.verb == Verb::kStopTree) return run_stop_tree(command, *sockets);
  if (command.verb == Verb::kWatch) return run_watch(command, *sockets);
  return run_request(command, *sockets, document);
}

}  // namespace ctl
