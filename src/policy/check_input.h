// The readers of the files a person hands to the check modes: the input file
// itself and the bootstrap response around the envelope. Used by the check
// modes; exposed so that they can be fuzzed on their own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace policy {

// Reads a file that must itself be a regular file (not a symbolic link) of
// at most 2 MiB; anything else, also a file swapped in between inspection
// and open, fails with `invalid`. Other errors are the system's.
base::Result<std::string> read_checked_input(const std::string& path, std::string_view invalid);

// The envelope of a bootstrap response: the member "bootstrap" of the JSON
// object `response_text` ("bootstrap response is missing its envelope";
// JSON errors as they are).
base::Result<base::json::Value> bootstrap_envelope_of(std::string_view response_text);

}  // namespace policy
