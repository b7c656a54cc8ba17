// The sparklines of the control tool's live view.
#include "ctl/watch.h"

#include <gtest/gtest.h>

namespace ctl {
namespace {

// Samples run oldest to newest. The line keeps only the newest `width` samples and pads spare room
// with spaces on the left. A missed answer is left blank. Each bar is scaled to the largest kept
// sample, so at width 2, {100,1,1} keeps 1,1 and draws both full.
TEST(CtlWatch, Sparklines) {
  using Samples = std::deque<std::optional<std::uint64_t>>;
  const struct {
    const char* label;
    Samples samples;
    std::size_t width;
    const char* line;
  } cases[] = {
      {"no samples yet", {}, 4, "    "},
      {"scaled to the largest", {0, 1, 4, 7}, 4, "\u2581\u2582\u2585\u2588"},
      {"all zero", {0, 0}, 3, " \u2581\u2581"},
      {"a missed answer", {7, std::nullopt, 7}, 3, "\u2588 \u2588"},
      {"only the newest that fit", {100, 1, 1}, 2, "\u2588\u2588"},
      {"the smallest non-zero still shows", {1, 1000000}, 2, "\u2582\u2588"},
      {"the largest counts", {UINT64_MAX, UINT64_MAX / 2}, 2, "\u2588\u2585"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sparkline(c.samples, c.width), c.line) << c.label;
  }
}

}  // namespace
}  // namespace ctl
