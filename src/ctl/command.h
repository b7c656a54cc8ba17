// The control tool's command line: one command with its arguments, where the
// helper is found, and how the answer is shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ctl {

// Exit statuses of the tool.
inline constexpr int kExitOk = 0;
inline constexpr int kExitHelperError = 1;  // the helper answered with an error
inline constexpr int kExitUsage = 2;        // bad command line or input file
inline constexpr int kExitUnreachable = 3;  // no usable answer from the helper

// The configuration file of the packaged service.
inline constexpr std::string_view kDefaultConfigPath = "/etc/brumaldoxen-proxy-helper/config.json";

// The reason sent with start and start-cached when none is given.
inline constexpr std::string_view kDefaultReason = "ctl";

extern const std::string_view kUsage;

enum class Verb {
  kHelp, kStatus, kStart, kStage, kStartCached, kStop, kStageDeployment, kStopTree, kWatch
};

struct Command {
  Verb verb = Verb::kHelp;
  std::string file;                   // start, stage, stage-deployment; "-" is standard input
  std::string reason{kDefaultReason};  // start, start-cached
  std::optional<std::string> socket;  // --socket
  std::optional<std::string> config;  // --config
  bool json = false;                  // --json
  std::uint64_t count = 0;            // watch --count: refreshes, 0 until interrupted
};

// Parses the arguments after the program name. Options may come before or
// after the command, as "--socket PATH" or "--socket=PATH"; "--" ends the
// options. The error is a one-line description of the mistake.
base::Result<Command> parse_command(const std::vector<std::string>& args);

}  // namespace ctl
