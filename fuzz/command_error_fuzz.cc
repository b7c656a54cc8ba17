// Feeds arbitrary bytes, as a check's error output, through a pipe to the
// reader of the bounded command runner. The text it returns must be what
// the cleaning gives for the same bytes: valid UTF-8 without line breaks or
// white space at either end, made from the first 4096 bytes only.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/text.h"
#include "release/runtime_process.h"

namespace {

void require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "command error check failed: %s\n", what);
    std::abort();
  }
}

// Unicode white space at the start or the end of valid UTF-8 text.
bool padded(std::string_view text) {
  return base::trim_unicode_white_space(text).size() != text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = release::runtime_process::clean_command_error(bytes);
  require(base::valid_utf8(cleaned), "valid UTF-8");
  require(cleaned.find_first_of("\r\n") == std::string::npos, "no line breaks");
  require(!padded(cleaned), "trimmed");
  require(cleaned == release::runtime_process::clean_command_error(bytes.substr(0, 4096)),
          "only the first 4096 bytes count");
  std::string plain(bytes.substr(0, 4096));
  for (char& c : plain) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (base::valid_utf8(plain)) {
    require(cleaned == base::trim_unicode_white_space(plain), "valid text kept as it is");
  }

  // The same bytes through a pipe (which holds 64 KiB without a reader).
  if (size <= 65536) {
    int fds[2];
    require(::pipe(fds) == 0, "pipe");
    base::UniqueFd read_end(fds[0]);
    {
      base::UniqueFd write_end(fds[1]);
      require(base::write_all(write_end.get(), bytes).ok(), "write to the pipe");
    }
    require(release::runtime_process::read_command_error(std::move(read_end)) == cleaned,
            "the reader cleans what it read");
  }
  return 0;
}
