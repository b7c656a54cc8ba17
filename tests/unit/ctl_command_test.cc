// The control tool's command line and the request it sends for each command.
#include "ctl/command.h"

#include <gtest/gtest.h>

#include "ctl/run.h"

namespace ctl {
namespace {

using Args = std::vector<std::string>;

// Options may stand before or after the verb, as "--name value" or "--name=value"; an absent
// reason defaults to "ctl" and an absent file to "", while socket and config stay unset.
TEST(CtlCommand, AcceptedCommandLines) {
  const struct {
    Args args;
    Verb verb;
    const char* file;
    const char* reason;
    const char* socket;  // nullptr: none
    const char* config;
    bool json;
  } cases[] = {
      {{"status"}, Verb::kStatus, "", "ctl", nullptr, nullptr, false},
      {{"--json", "status"}, Verb::kStatus, "", "ctl", nullptr, nullptr, true},
      {{"status", "--socket", "/run/h/helper.sock"}, Verb::kStatus, "", "ctl",
       "/run/h/helper.sock", nullptr, false},
      {{"--config=/etc/h.json", "stop"}, Verb::kStop, "", "ctl", nullptr, "/etc/h.json", false},
      {{"start", "env.json", "--reason", "tray_click-2"}, Verb::kStart, "env.json",
       "tray_click-2", nullptr, nullptr, false},
      {{"--reason=boot", "start-cached"}, Verb::kStartCached, "", "boot", nullptr, nullptr, false},
      {{"stage", "-"}, Verb::kStage, "-", "ctl", nullptr, nullptr, false},
      {{"stage-deployment", "--", "--odd-name"}, Verb::kStageDeployment, "--odd-name", "ctl",
       nullptr, nullptr, false},
      {{"stop-tree", "--json"}, Verb::kStopTree, "", "ctl", nullptr, nullptr, true},
      {{"watch"}, Verb::kWatch, "", "ctl", nullptr, nullptr, false},
      {{"status", "--help"}, Verb::kHelp, "", "ctl", nullptr, nullptr, false},
      {{"-h"}, Verb::kHelp, "", "ctl", nullptr, nullptr, false},
  };
  // The "--" row shows that what follows is a file even if it starts with dashes, and the help
  // rows show "--help" turning any verb into kHelp.
  for (const auto& c : cases) {
    base::Result<Command> command = parse_command(c.args);
    ASSERT_TRUE(command.ok()) << c.args[0] << ": " << command.error().message();
    EXPECT_EQ(command->verb, c.verb) << c.args[0];
    EXPECT_EQ(command->file, c.file) << c.args[0];
    EXPECT_EQ(command->reason, c.reason) << c.args[0];
    EXPECT_EQ(command->socket, c.socket ? std::optional<std::string>(c.socket) : std::nullopt);
    EXPECT_EQ(command->config, c.config ? std::optional<std::string>(c.config) : std::nullopt);
    EXPECT_EQ(command->json, c.json) << c.args[0];
  }
}

// An empty "--socket=" counts as missing, config and socket exclude each other, and a count too
// large to parse gets the same range message as 0 or -1 rather than wrapping.
TEST(CtlCommand, RefusedCommandLines) {
  const struct {
    Args args;
    const char* error;
  } cases[] = {
      {{}, "no command given"},
      {{"--json"}, "no command given"},
      {{"restart"}, "unknown command `restart`"},
      {{"status", "--verbose"}, "unknown option `--verbose`"},
      {{"status", "--socket"}, "option `--socket` needs a value"},
      {{"status", "--socket="}, "option `--socket` needs a value"},
      {{"status", "--config", "a", "--config", "b"}, "option `--config` given twice"},
      {{"status", "--config", "a", "--socket", "b"}, "give either --config or --socket, not both"},
      {{"status", "extra"}, "`status` takes no arguments"},
      {{"start"}, "`start` takes one file"},
      {{"stage", "a.json", "b.json"}, "`stage` takes one file"},
      {{"stop", "--reason", "x"}, "--reason goes with start and start-cached only"},
      {{"start", "f", "--reason", "with space"}, "a reason has 1 to 64 letters, digits, \"-\" or \"_\""},
      {{"start", "f", "--reason", std::string(65, 'r')},
       "a reason has 1 to 64 letters, digits, \"-\" or \"_\""},
      {{"status", "--count", "3"}, "--count goes with watch only"},
      {{"watch", "--count", "0"}, "--count takes a number of refreshes from 1 to 1000000000"},
      {{"watch", "--count=-1"}, "--count takes a number of refreshes from 1 to 1000000000"},
      {{"watch", "--count", "1000000001"},
       "--count takes a number of refreshes from 1 to 1000000000"},
      {{"watch", "--count", "99999999999999999999999"},
       "--count takes a number of refreshes from 1 to 1000000000"},
      {{"watch", "2"}, "`watch` takes no arguments"},
  };
  for (const auto& c : cases) {
    base::Result<Command> command = parse_command(c.args);
    // The empty argument list needs its own label because c.args[0] would be out of range.
    ASSERT_FALSE(command.ok()) << (c.args.empty() ? "<none>" : c.args[0]);
    EXPECT_EQ(command.error().message(), c.error);
  }
}

// Without --count the field is 0, a value the option itself can never give because 0 is refused.
TEST(CtlCommand, WatchCountsRefreshes) {
  for (const auto& [args, count] : std::vector<std::pair<Args, std::uint64_t>>{
           {{"watch"}, 0}, {{"watch", "--count", "5"}, 5}, {{"--count=1000000000", "watch"}, 1000000000}}) {
    base::Result<Command> command = parse_command(args);
    ASSERT_TRUE(command.ok()) << command.error().message();
    EXPECT_EQ(command->count, count);
  }
}

// The file's document goes into bootstrap byte for byte, as the kept space in {"value": "x"}
// shows; a reason appears only for start and start-cached, with start-cached taking the default
// "ctl".
TEST(CtlCommand, RequestTexts) {
  const struct {
    Args args;
    const char* document;
    const char* request;
  } cases[] = {
      {{"status"}, "", R"({"action":"status"})"},
      {{"stop"}, "", R"({"action":"stop"})"},
      {{"start-cached"}, "", R"({"action":"startCached","reason":"ctl"})"},
      {{"start", "f", "--reason", "tray"}, R"({"value": "x"})",
       R"({"action":"start","bootstrap":{"value": "x"},"reason":"tray"})"},
      {{"stage", "f"}, R"({"a":1})", R"({"action":"stage","bootstrap":{"a":1}})"},
      {{"stage-deployment", "f"}, "[1]", R"({"action":"stageDeployment","bootstrap":[1]})"},
  };
  for (const auto& c : cases) {
    base::Result<Command> command = parse_command(c.args);
    ASSERT_TRUE(command.ok());
    // request_text takes the document text as an argument, so these cases need no file on disk.
    EXPECT_EQ(request_text(*command, c.document), c.request);
  }
}

}  // namespace
}  // namespace ctl
