// Reading the helper's answers in the control tool: the status answer of the
// request socket and the stop answer of the lifecycle socket.
#include "ctl/answer.h"

#include <gtest/gtest.h>

namespace ctl {
namespace {

// The helper writes members in its own order; runtime state and version come from runtimeUpdate,
// the deployment phase from its nested deployment object, and JSON null errors become empty
// optionals.
TEST(CtlAnswer, ReadsTheStatusAnswer) {
  base::Result<HelperAnswer> answer = parse_helper_answer(
      R"({"runtimeUpdate":{"deployment":{"coordinatorVersion":0,"error":null,"phase":"pending",)"
      R"("runtimeVersion":2026111601},"state":"current","version":2026111601},"ok":true,)"
      R"("active":true,"recovering":false,"nodeId":"hk-01","grantExpiresAt":4102444800,)"
      R"("policySha256":"ab","uploadBytesPerSecond":10,"downloadBytesPerSecond":20,)"
      R"("sampledAt":1797379200,"lookups":"held"})");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_TRUE(answer->ok);
  EXPECT_TRUE(answer->active);
  EXPECT_FALSE(answer->recovering);
  EXPECT_EQ(answer->node_id, "hk-01");
  EXPECT_EQ(answer->grant_expires_at, 4102444800u);
  EXPECT_EQ(answer->policy_sha256, "ab");
  EXPECT_EQ(answer->upload_bytes_per_second, 10u);
  EXPECT_EQ(answer->download_bytes_per_second, 20u);
  EXPECT_EQ(answer->sampled_at, 1797379200u);
  EXPECT_EQ(answer->error, std::nullopt);
  EXPECT_EQ(answer->lookups, "held");
  ASSERT_TRUE(answer->runtime.has_value());
  EXPECT_EQ(answer->runtime->state, "current");
  EXPECT_EQ(answer->runtime->version, 2026111601u);
  EXPECT_EQ(answer->runtime->error, std::nullopt);
  EXPECT_EQ(answer->runtime->deployment_phase, "pending");
  EXPECT_EQ(answer->runtime->deployment_error, std::nullopt);
}

// Each row changes only runtimeUpdate; the rest of the object, including the unknown futureMember,
// stays the same and must parse every time.
TEST(CtlAnswer, ErrorAnswersAndTheRuntimeMemberInAnyShape) {
  const struct {
    const char* runtime_update;
    bool has_runtime;
    const char* state;  // nullptr: none
    const char* phase;
    const char* deployment_error;
  } cases[] = {
      {"null", false, nullptr, nullptr, nullptr},
      {"[1,2]", true, nullptr, nullptr, nullptr},
      {R"({"state":7,"version":-1,"deployment":"x"})", true, nullptr, nullptr, nullptr},
      {R"({"state":"deferred","error":"disk full","deployment":{"phase":"deferred",)"
       R"("error":"insufficient-runtime-disk-space"}})",
       true, "deferred", "deferred", "insufficient-runtime-disk-space"},
  };
  // A null runtimeUpdate gives no runtime view, but an array or an object with wrongly typed
  // members still gives one with state, phase and deployment error empty, so runtimeUpdate is read
  // leniently.
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"runtimeUpdate":)") + c.runtime_update +
                             R"(,"ok":false,"active":false,"recovering":false,)"
                             R"("uploadBytesPerSecond":0,"downloadBytesPerSecond":0,)"
                             R"("error":"bootstrap is required","futureMember":[true]})";
    base::Result<HelperAnswer> answer = parse_helper_answer(text);
    ASSERT_TRUE(answer.ok()) << text << ": " << answer.error().message();
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->error, "bootstrap is required");
    ASSERT_EQ(answer->runtime.has_value(), c.has_runtime) << text;
    if (!c.has_runtime) continue;
    // Maps a row's nullptr to nullopt so absent expectations compare as empty optionals.
    auto optional_text = [](const char* s) {
      return s ? std::optional<std::string>(s) : std::nullopt;
    };
    EXPECT_EQ(answer->runtime->state, optional_text(c.state)) << text;
    EXPECT_EQ(answer->runtime->deployment_phase, optional_text(c.phase)) << text;
    EXPECT_EQ(answer->runtime->deployment_error, optional_text(c.deployment_error)) << text;
  }
}

// rest supplies the other members so each row breaks exactly one rule; rows with nullptr only
// require a failure because their message comes from the JSON reader.
TEST(CtlAnswer, RefusesMalformedStatusAnswers) {
  const std::string rest =
      R"("active":false,"recovering":false,"uploadBytesPerSecond":0,"downloadBytesPerSecond":0)";
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", nullptr},  // the JSON reader's own message
      {"[]", "invalid type: an array, expected a helper answer"},
      {R"({"ok":true,)" + rest + "}", "missing field `runtimeUpdate`"},
      {R"({"runtimeUpdate":null,)" + rest + "}", "missing field `ok`"},
      {R"({"runtimeUpdate":null,"ok":"yes",)" + rest + "}",
       "invalid type for field `ok`: a string, expected a boolean"},
      {R"({"runtimeUpdate":null,"ok":true,"nodeId":null,)" + rest + "}",
       "invalid type for field `nodeId`: null, expected a string"},
      {R"({"runtimeUpdate":null,"ok":true,"grantExpiresAt":-5,)" + rest + "}",
       "invalid value for field `grantExpiresAt`: -5, expected an unsigned 64-bit integer"},
      {R"({"runtimeUpdate":null,"ok":true,"ok":true,)" + rest + "}", "duplicate field `ok`"},
      {R"({"runtimeUpdate":null,"ok":true,)" + rest + "} trailing", nullptr},
  };
  // Unlike inside runtimeUpdate, a top-level null nodeId or a negative grantExpiresAt is refused,
  // a repeated key is an error rather than last-wins, and text after the closing brace fails the
  // whole answer.
  for (const auto& c : cases) {
    base::Result<HelperAnswer> answer = parse_helper_answer(c.text);
    ASSERT_FALSE(answer.ok()) << c.text;
    if (c.error != nullptr) {
      EXPECT_EQ(answer.error().message(), c.error) << c.text;
    }
  }
}

// Members other than ok and error, such as "later", are ignored; ok must be present and a boolean,
// and the text must be an object.
TEST(CtlAnswer, LifecycleAnswers) {
  const struct {
    const char* text;
    bool parses;
    bool ok;
    const char* error;  // the answer's error, or the parse error
  } cases[] = {
      {R"({"ok":true})", true, true, nullptr},
      {R"({"ok":false,"error":"unsupported lifecycle action"})", true, false,
       "unsupported lifecycle action"},
      {R"({"ok":false,"error":"stop queued; runtime shutdown is still pending","later":1})", true,
       false, "stop queued; runtime shutdown is still pending"},
      {R"({"error":"x"})", false, false, "missing field `ok`"},
      {R"({"ok":1})", false, false, "invalid type for field `ok`: an integer, expected a boolean"},
      {R"("ok")", false, false, "invalid type: a string, expected a lifecycle answer"},
  };
  for (const auto& c : cases) {
    base::Result<LifecycleAnswer> answer = parse_lifecycle_answer(c.text);
    ASSERT_EQ(answer.ok(), c.parses) << c.text;
    if (!c.parses) {
      EXPECT_EQ(answer.error().message(), c.error) << c.text;
      continue;
    }
    EXPECT_EQ(answer->ok, c.ok) << c.text;
    // A successful answer with no error member must give nullopt, not an empty string.
    EXPECT_EQ(answer->error, c.error ? std::optional<std::string>(c.error) : std::nullopt) << c.text;
  }
}

}  // namespace
}  // namespace ctl
