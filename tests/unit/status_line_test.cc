// The one-line summary of the helper's status answer.
#include "host/status_line.h"

#include <gtest/gtest.h>

namespace host {
namespace {

// Rates of 1024 or more are shown in KiB/s or MiB/s with one decimal: 2048 → 2.0 KiB/s and 1258291
// / 1048576 → 1.2 MiB/s. Smaller rates are shown in B/s. Members of unknown or wrong kinds are
// ignored.
TEST(StatusLine, FromTheStatusAnswer) {
  const struct {
    const char* answer;
    const char* line;
  } cases[] = {
      {R"({"ok":true,"active":false,"recovering":false,"uploadBytesPerSecond":0,)"
       R"("downloadBytesPerSecond":0,"runtimeUpdate":null})",
       "proxy off"},
      {R"({"ok":true,"active":true,"recovering":false,"nodeId":"hk-01","uploadBytesPerSecond":2048,)"
       R"("downloadBytesPerSecond":1258291,"runtimeUpdate":{"state":"idle","version":2026111601}})",
       "proxy on, node hk-01, runtime 2026111601, up 2.0 KiB/s, down 1.2 MiB/s"},
      {R"({"ok":true,"active":true,"recovering":true,"uploadBytesPerSecond":5,)"
       R"("downloadBytesPerSecond":7,"runtimeUpdate":"odd","futureMember":[1]})",
       "proxy on (recovering), up 5 B/s, down 7 B/s"},
      // Members of the wrong kind are left out; a node cannot break the line.
      {R"({"ok":true,"active":true,"nodeId":"a\nREADY=1\u0085\u001b[31m","uploadBytesPerSecond":-1,)"
       R"("downloadBytesPerSecond":"9","runtimeUpdate":{"version":"2026"}})",
       "proxy on, node a?READY=1??[31m, up 0 B/s, down 0 B/s"},
  };
  for (const auto& c : cases) {
    base::Result<StatusSummary> summary = summary_from_answer(c.answer);
    ASSERT_TRUE(summary.ok()) << c.answer << ": " << summary.error().message();
    // Parsing and formatting are checked together: the answer is parsed first, and status_line
    // works only on the parsed summary.
    EXPECT_EQ(status_line(*summary), c.line);
  }
}

// Node ids longer than 64 characters are cut to their first 64: here 70 'n's become 64.
TEST(StatusLine, LongNodesAreCut) {
  StatusSummary summary;
  summary.active = true;
  summary.node_id = std::string(70, 'n');
  EXPECT_EQ(status_line(summary), "proxy on, node " + std::string(64, 'n') + ", up 0 B/s, down 0 B/s");
}

// An "error" member from a refusing helper is passed through. Without one, a generic refusal is
// given, and a non-object answer gets its own message.
TEST(StatusLine, RefusedAnswers) {
  const struct {
    const char* answer;
    const char* error;
  } cases[] = {
      {R"({"ok":false,"error":"helper state lock is poisoned"})", "helper state lock is poisoned"},
      {R"({"ok":false})", "the helper refused the status request"},
      {R"([1])", "the helper's answer is not a JSON object"},
  };
  for (const auto& c : cases) {
    base::Result<StatusSummary> summary = summary_from_answer(c.answer);
    ASSERT_FALSE(summary.ok()) << c.answer;
    EXPECT_EQ(summary.error().message(), c.error);
  }
  // Truncated JSON is also refused; its exact message is not fixed here.
  EXPECT_FALSE(summary_from_answer("{\"ok\":tr").ok());
}

}  // namespace
}  // namespace host
