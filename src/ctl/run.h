// The control tool as a whole: the command line, the request sent to the
// helper's request socket or to its lifecycle socket, and what a person
// sees of the answer. Writes to standard output and standard error.
#pragma once

#include <string>
#include <vector>

#include "ctl/command.h"
#include "ctl/sockets.h"

namespace ctl {

// Runs the tool with the arguments after the program name; the exit status
// (kExitOk, kExitHelperError, kExitUsage, kExitUnreachable).
int run(const std::vector<std::string>& args);

// The document a person names for start, stage or stage-deployment: the
// file (standard input for "-"), at most 2 MiB, that holds one JSON value,
// returned without the white space around it. Errors are "{file}: {error}".
base::Result<std::string> read_document(const std::string& file);

// The request socket's text for `command` (not for stop-tree or help), with
// `document` (already checked to be one JSON value) as its `bootstrap`.
std::string request_text(const Command& command, std::string_view document);

}  // namespace ctl
