// Arbitrary bytes as the control tool's answers: the helper's status answer
// and the lifecycle answer. Every status answer that parses is drawn as the
// status block, which must fit 80 columns and carry no control character
// but the line ends (and, with colour, the tool's own escape sequences).
// Its one-line summary (the service manager's status line and the live
// view's) must stay one line of text: no control character at all, since a
// line end there would start another field of the service manager's
// message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ctl/answer.h"
#include "ctl/format.h"
#include "host/status_line.h"

namespace {

void check_block(const std::string& block) {
  std::size_t start = 0;
  while (start < block.size()) {
    const std::size_t end = block.find('\n', start);
    if (end == std::string::npos) std::abort();  // every line ends
    const std::string_view line(block.data() + start, end - start);
    if (ctl::display_width(line) > ctl::kScreenColumns) std::abort();
    for (unsigned char byte : line) {
      if (byte < 0x20 || byte == 0x7f) std::abort();
    }
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (base::Result<ctl::HelperAnswer> answer = ctl::parse_helper_answer(text); answer.ok()) {
    check_block(ctl::render_status(*answer, 1797379200, false));
    (void)ctl::render_status(*answer, 1797379200, true);
    if (answer->error) {
      const std::string safe = ctl::terminal_safe(*answer->error);
      for (unsigned char byte : safe) {
        if (byte < 0x20 || byte == 0x7f) std::abort();
      }
    }
  }
  if (base::Result<host::StatusSummary> summary = host::summary_from_answer(text); summary.ok()) {
    const std::string line = host::status_line(*summary);
    for (std::size_t i = 0; i < line.size(); ++i) {
      const auto byte = static_cast<unsigned char>(line[i]);
      if (byte < 0x20 || byte == 0x7f) std::abort();
      // C1 controls: U+0080-U+009F.
      if (byte == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9f) {
        std::abort();
      }
    }
  }
  (void)ctl::parse_lifecycle_answer(text);
  return 0;
}
