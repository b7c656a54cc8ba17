// Parsing of the control tool's command line.
#include "ctl/command.h"

#include <array>
#include <cstdint>

namespace ctl {

// Printed for --help; the exit statuses listed here are the kExit constants of the header.
const std::string_view kUsage =
    "usage: brumaldoxen-proxy-ctl [--config PATH | --socket PATH] [--json] COMMAND\n"
    "commands:\n"
    "  status                    whether the proxy runs: node, grant, traffic, updates\n"
    "  start FILE [--reason R]   verify the signed bootstrap in FILE and start it\n"
    "  stage FILE                keep the signed bootstrap in FILE for the next start\n"
    "  start-cached [--reason R] start again from the last verified bootstrap\n"
    "  stop                      stop the proxy; it stays off after restarts\n"
    "  stage-deployment FILE     hand the signed deployment in FILE to the helper\n"
    "  stop-tree                 stop the helper and its core through the supervisor\n"
    "  watch [--count N]         the status line and the traffic of the last minute,\n"
    "                            refreshed every second (N times, or until Ctrl-C)\n"
    "options:\n"
    "  --config PATH  helper configuration (/etc/brumaldoxen-proxy-helper/config.json)\n"
    "  --socket PATH  the helper's request socket, instead of the configuration's\n"
    "  --json         print the helper's answer as it came\n"
    "  --help         this text\n"
    "FILE - reads standard input. Exit status: 0 done, 1 the helper refused,\n"
    "2 usage, 3 the helper cannot be reached.\n";

namespace {

// This matches the "1 to 64" in parse_command's error text; change both together.
constexpr std::size_t kMaxReasonLength = 64;
// This is the upper bound for --count. It also keeps the digit loop from overflowing, since value
// stays at most 1000000000 before each multiplication by 10.
constexpr std::uint64_t kMaxCount = 1000000000;

struct VerbName {
  std::string_view name;
  Verb verb;
  bool takes_file;
  bool takes_reason;
};

// takes_file sets how many positional words a verb needs (two with the file, one without);
// takes_reason allows --reason.
constexpr std::array<VerbName, 8> kVerbs = {{
    {"status", Verb::kStatus, false, false},
    {"start", Verb::kStart, true, true},
    {"stage", Verb::kStage, true, false},
    {"start-cached", Verb::kStartCached, false, true},
    {"stop", Verb::kStop, false, false},
    {"stage-deployment", Verb::kStageDeployment, true, false},
    {"stop-tree", Verb::kStopTree, false, false},
    {"watch", Verb::kWatch, false, false},
}};

bool valid_reason(std::string_view reason) {
  // Only ASCII letters, digits, "-" and "_" are allowed, 1 to 64 of them: "boot-2" passes, and "my
  // reason" fails on the space.
  if (reason.empty() || reason.size() > kMaxReasonLength) return false;
  for (char c : reason) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

base::Result<Command> parse_command(const std::vector<std::string>& args) {
  Command command;
  std::optional<std::string> reason;
  std::optional<std::string> count;
  std::vector<std::string> positional;
  bool options_done = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is a file name (standard input). Any word not starting with "-" is positional, as
    // is everything after "--".
    if (options_done || arg == "-" || arg.rfind("-", 0) != 0) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
      continue;
    }
    // Help wins at once: the default Command (Verb::kHelp) is returned and the remaining arguments
    // are not checked.
    if (arg == "--help" || arg == "-h") return Command{};
    if (arg == "--json") {
      command.json = true;
      continue;
    }
    // An option without "=" takes the next argument whatever it looks like, so "--socket --json"
    // sets the socket to "--json".
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    std::optional<std::string>* target = name == "--socket"   ? &command.socket
                                         : name == "--config" ? &command.config
                                         : name == "--reason" ? &reason
                                         : name == "--count"  ? &count
                                                              : nullptr;
    if (target == nullptr) return base::Error("unknown option `" + name + "`");
    // A repeated option is refused rather than letting the last one win.
    if (target->has_value()) return base::Error("option `" + name + "` given twice");
    if (equals != std::string::npos) {
      *target = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      *target = args[++i];
    } else {
      return base::Error("option `" + name + "` needs a value");
    }
    // An empty value, as in "--reason=", is refused the same as a missing one.
    if ((*target)->empty()) return base::Error("option `" + name + "` needs a value");
  }

  if (command.socket && command.config) {
    return base::Error("give either --config or --socket, not both");
  }
  if (positional.empty()) return base::Error("no command given");
  const VerbName* verb = nullptr;
  for (const VerbName& candidate : kVerbs) {
    // Verb names are matched whole, so a prefix such as "stat" is unknown.
    if (candidate.name == positional[0]) verb = &candidate;
  }
  if (verb == nullptr) return base::Error("unknown command `" + positional[0] + "`");
  command.verb = verb->verb;
  const std::size_t wanted = verb->takes_file ? 2 : 1;
  // Extra words are refused: "status now" fails with "`status` takes no arguments".
  if (positional.size() != wanted) {
    return base::Error("`" + std::string(verb->name) + "` takes " +
                       (verb->takes_file ? "one file" : "no arguments"));
  }
  if (verb->takes_file) command.file = positional[1];
  if (reason) {
    if (!verb->takes_reason) return base::Error("--reason goes with start and start-cached only");
    if (!valid_reason(*reason)) {
      return base::Error("a reason has 1 to 64 letters, digits, \"-\" or \"_\"");
    }
    command.reason = *reason;
  }
  if (count) {
    if (command.verb != Verb::kWatch) return base::Error("--count goes with watch only");
    std::uint64_t value = 0;
    for (char c : *count) {
      // A non-digit, or a value already past the limit, zeroes the value: "12x" gives 0, and
      // "1000000001" ends above the limit, so both fail the check below, as does "0".
      if (c < '0' || c > '9' || value > kMaxCount) {
        value = 0;
        break;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value == 0 || value > kMaxCount) {
      return base::Error("--count takes a number of refreshes from 1 to 1000000000");
    }
    command.count = value;
  }
  return command;
}

}  // namespace ctl
