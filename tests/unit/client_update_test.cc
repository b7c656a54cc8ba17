// The deployment status object of status answers and its projection onto
// the live connection state.
#include "deployment/client_update.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"

namespace deployment::client_update {
namespace {

// The environment variable that status() reads to set coordinatorVersion in each answer, so every
// test that compares answers pins it first, mostly to unset, which gives 0.
constexpr const char* kCoordinator = "TAVREL_UPDATE_COORDINATOR_VERSION";

// Sets or unsets the coordinator variable for one scope, restoring it after.
class ScopedCoordinator {
 public:
  // Saves any current value before changing it so the destructor can put it back; a null value
  // unsets the variable instead of setting it to an empty string, and the two give the same 0 in
  // the cases below.
  explicit ScopedCoordinator(const char* value) {
    if (const char* old = getenv(kCoordinator)) saved_ = old;
    if (value) {
      setenv(kCoordinator, value, 1);
    } else {
      unsetenv(kCoordinator);
    }
  }
  // Restores the saved value, or unsets the variable when none was saved, so one test's choice
  // does not leak into later tests or later loop iterations.
  ~ScopedCoordinator() {
    if (saved_) {
      setenv(kCoordinator, saved_->c_str(), 1);
    } else {
      unsetenv(kCoordinator);
    }
  }

 private:
  // Empty when the variable was unset at construction; this lets the destructor tell an unset
  // variable from one set to an empty string.
  std::optional<std::string> saved_;
};

class DeploymentStatus : public ::testing::Test {
 protected:
  // Points the state directory at a fresh temporary directory, so status() sees only the files
  // each test writes there.
  void SetUp() override { config_.state_directory = dir_.path(); }
  // Creates the runtime-update subdirectory first and ignores mkdir failing when it already
  // exists; the content is written verbatim, so malformed or empty JSON can be stored.
  void write_status_file(std::string_view content) {
    mkdir(dir_.file("runtime-update").c_str(), 0700);
    test::write_text(dir_.file("runtime-update/deployment-status.json"), content);
  }
  // Compares whole answers as text, so the expected strings depend on the member order
  // base::json::write produces, which they follow.
  std::string answer() { return base::json::write(status(config_)); }

  test::TempDir dir_;
  host::Config config_;
};

// The answer is the file's object with coordinatorVersion and runtimeVersion set over it,
// replacing any recorded ones; anything that is not one parsed object (no file, null, an array, a
// number, broken or empty text, a repeated key) gives the default pending answer instead. An
// object without a phase, such as {"deploymentId":"0a"}, gains only the two versions.
TEST_F(DeploymentStatus, FileContentWithCoordinatorAndRuntimeVersionLaidOver) {
  ScopedCoordinator unset(nullptr);
  // The default answer: phase pending, coordinatorVersion 0 because the variable is unset, and
  // runtimeVersion 2026111601 as in every answer here.
  const std::string pending = R"({"coordinatorVersion":0,"phase":"pending","runtimeVersion":2026111601})";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::string expected;
  };
  const Case cases[] = {
      {"no file", std::nullopt, pending},
      {"a recorded status",
       R"({"activation":"automatic","deploymentId":"0a","error":null,"expiresAt":1800000000,)"
       R"("phase":"deferred","revision":"1b","targetRuntimeVersion":2026111700,"updatedAt":5})",
       R"({"activation":"automatic","coordinatorVersion":0,"deploymentId":"0a","error":null,)"
       R"("expiresAt":1800000000,"phase":"deferred","revision":"1b","runtimeVersion":2026111601,)"
       R"("targetRuntimeVersion":2026111700,"updatedAt":5})"},
      {"no phase is not made up", R"({"deploymentId":"0a"})",
       R"({"coordinatorVersion":0,"deploymentId":"0a","runtimeVersion":2026111601})"},
      {"recorded versions are replaced", R"({"phase":"current","coordinatorVersion":1,"runtimeVersion":3})",
       R"({"coordinatorVersion":0,"phase":"current","runtimeVersion":2026111601})"},
      {"empty object", "{}", R"({"coordinatorVersion":0,"runtimeVersion":2026111601})"},
      {"null", "null", pending},
      {"array", R"([{"phase":"current"}])", pending},
      {"number", "7", pending},
      {"not JSON", R"({"phase":)", pending},
      {"empty file", "", pending},
      {"repeated key", R"({"phase":"current","phase":"ready"})", pending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file before each case, so a case with no content sees no file rather than the
    // previous case's file; unlink failing on an absent file does no harm here.
    unlink(dir_.file("runtime-update/deployment-status.json").c_str());
    if (c.content) write_status_file(*c.content);
    EXPECT_EQ(answer(), c.expected);
  }
}

// A directory sits at the status file's path, so the path exists but cannot be read as a file; the
// answer is the same default as for a missing file.
TEST_F(DeploymentStatus, UnreadableFileCountsAsMissing) {
  ScopedCoordinator unset(nullptr);
  ASSERT_EQ(mkdir(dir_.file("runtime-update").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir_.file("runtime-update/deployment-status.json").c_str(), 0700), 0);
  EXPECT_EQ(answer(), R"({"coordinatorVersion":0,"phase":"pending","runtimeVersion":2026111601})");
}

// Only the exact text "1" gives coordinatorVersion 1; leading zeros, surrounding spaces, a
// trailing newline, an empty value, other digits or words, and an unset variable all give 0.
TEST_F(DeploymentStatus, CoordinatorVersionIsOneOnlyForExactlyOne) {
  struct Case {
    const char* value;  // nullptr: unset
    int expected;
  };
  const Case cases[] = {{nullptr, 0}, {"1", 1},   {"", 0},  {"0", 0},  {"2", 0},
                        {"01", 0},    {"1 ", 0},  {" 1", 0}, {"true", 0}, {"1\n", 0}};
  // The file is written once and only the variable changes; each iteration's ScopedCoordinator
  // restores the earlier value when the iteration ends.
  write_status_file(R"({"phase":"prepared"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : "unset");
    ScopedCoordinator coordinator(c.value);
    EXPECT_EQ(answer(), R"({"coordinatorVersion":)" + std::to_string(c.expected) +
                            R"(,"phase":"prepared","runtimeVersion":2026111601})");
  }
}

// A 64-character id used as both deploymentId and revision of the applied record and expected back
// as appliedDeploymentId.
constexpr const char* kId = "7f3a9c0e5b2d41868a1e0f4c6d2b9e7a3c5f1d8b0a6e4c2f9d7b5a3e1c0f8d6b";

// A deployment record with every member of the right kind; `changes` are
// laid over it (a null JSON value in `drop` removes the member).
base::json::Value deployment_payload(const std::string& changes = "{}",
                                     std::initializer_list<const char*> drop = {}) {
  // Builds a complete record, then sets each member of changes over it (replacing or adding) and
  // erases each name in drop afterwards, so a name in both ends up removed; {"extra":1} for
  // example adds an unknown member.
  base::json::Value payload = base::json::parse(
      std::string(R"({"schemaVersion":1,"deploymentId":")") + kId + R"(","revision":")" + kId +
      R"(","deviceId":"0a1b2c3d-0000-4000-8000-00000000abcd","platform":"linux-x86_64",)"
      R"("issuedAt":1800000000,"expiresAt":1800000600,"runtimeVersion":2026111601,)"
      R"("minimumRuntimeVersion":2026111601,"runtimeManifest":{},"activation":"automatic",)"
      R"("requiredAfter":null,"canProxy":true,"bootstrap":{},"configurationSha256":"cc",)"
      R"("policySha256":"pp","nodeId":"node-1","probeUrl":"https://probe.test/generate_204"})").value();
  // changes must parse to a JSON object, since its members are iterated through if_object().
  const base::json::Value overlay = base::json::parse(changes).value();
  for (const auto& member : *overlay.if_object()) payload.as_object()[member.key()] = member.value();
  for (const char* key : drop) payload.as_object().erase(key);
  return payload;
}

// A signed applied-deployment.json adds appliedDeploymentId and the three session members only
// when its key matches the configured public key, its kind is proxy-client-deployment, and the
// payload has exactly the expected members with the expected kinds. Session members left out of
// the payload appear as null; any rejected file adds nothing.
TEST_F(DeploymentStatus, AppliedDeploymentAddsItsSession) {
  ScopedCoordinator unset(nullptr);
  // kit's public key is the configured one; stranger signs with another key to show that such
  // envelopes are rejected.
  test::SigningKit kit, stranger;
  config_.signing_public_key_file = dir_.file("signing.pem");
  kit.write_public_key_pem(config_.signing_public_key_file);
  const std::string base = R"({"coordinatorVersion":0,"phase":"current","runtimeVersion":2026111601)";
  const std::string session = std::string(R"(,"appliedDeploymentId":")") + kId + R"(")";
  struct Case {
    const char* name;
    std::optional<base::json::Value> envelope;  // nullopt: no file
    std::string added;                          // members added to the status object
  };
  auto signed_by = [](const test::SigningKit& signer, base::json::Value payload,
                      const char* kind = "proxy-client-deployment") {
    return signer.envelope({.kind = kind, .value = std::move(payload)});
  };
  const Case cases[] = {
      {"no applied deployment", std::nullopt, ""},
      {"with a session", signed_by(kit, deployment_payload()),
       session + R"(,"configurationSha256":"cc","nodeId":"node-1","policySha256":"pp")"},
      {"without a session", signed_by(kit, deployment_payload("{}", {"configurationSha256", "nodeId", "policySha256"})),
       session + R"(,"configurationSha256":null,"nodeId":null,"policySha256":null)"},
      {"session members null",
       signed_by(kit, deployment_payload(R"({"nodeId":null,"policySha256":null,"configurationSha256":null})")),
       session + R"(,"configurationSha256":null,"nodeId":null,"policySha256":null)"},
      {"signed by another key", signed_by(stranger, deployment_payload()), ""},
      {"another kind", signed_by(kit, deployment_payload(), "proxy-client-bootstrap"), ""},
      {"unknown member", signed_by(kit, deployment_payload(R"({"extra":1})")), ""},
      {"missing member", signed_by(kit, deployment_payload("{}", {"probeUrl"})), ""},
      {"member of the wrong kind", signed_by(kit, deployment_payload(R"({"canProxy":"yes"})")), ""},
  };
  // The status file is fixed at phase current, so cases differ only in the applied file.
  write_status_file(R"({"phase":"current"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(dir_.file("applied-deployment.json").c_str());
    if (c.envelope) test::write_text(dir_.file("applied-deployment.json"), base::json::write(*c.envelope));
    // The expected text is parsed and written again so its member order matches the answer's
    // whatever order base and added are concatenated in.
    base::json::Value expected = base::json::parse(base + c.added + "}").value();
    EXPECT_EQ(answer(), base::json::write(expected));
  }
}

// Answers are kept between calls for unchanged files only: a document or a
// key file replaced after an answer was given changes the next answer.
TEST_F(DeploymentStatus, AppliedDeploymentFollowsReplacedFiles) {
  ScopedCoordinator unset(nullptr);
  test::SigningKit kit, stranger;
  config_.signing_public_key_file = dir_.file("signing.pem");
  kit.write_public_key_pem(config_.signing_public_key_file);
  write_status_file(R"({"phase":"current"})");
  const std::string applied = dir_.file("applied-deployment.json");
  auto signed_by = [](const test::SigningKit& signer, base::json::Value payload) {
    return base::json::write(
        signer.envelope({.kind = "proxy-client-deployment", .value = std::move(payload)}));
  };
  // Takes appliedDeploymentId from a fresh status() call and maps a missing or non-string member
  // to "<absent>", so rejection and absence read the same.
  auto applied_id = [&]() {
    base::json::Value object = status(config_);
    const base::json::Value* id = object.as_object().if_contains("appliedDeploymentId");
    return id != nullptr && id->is_string() ? std::string(id->as_string()) : "<absent>";
  };
  const std::string other(64, 'e');

  test::write_text(applied, signed_by(kit, deployment_payload()));
  ASSERT_EQ(applied_id(), kId);
  // Asking again with nothing changed must give the same id, whether or not the second answer is
  // kept from the first.
  EXPECT_EQ(applied_id(), kId);
  // Same signer, new deploymentId: the next answer must show the new id, not a kept one.
  test::write_text(applied, signed_by(kit, deployment_payload(R"({"deploymentId":")" + other + R"("})")));
  EXPECT_EQ(applied_id(), other);
  // Only the key file changes; the unchanged envelope now fails verification and the id
  // disappears, then returns once kit's key is written back.
  stranger.write_public_key_pem(config_.signing_public_key_file);
  EXPECT_EQ(applied_id(), "<absent>");
  kit.write_public_key_pem(config_.signing_public_key_file);
  EXPECT_EQ(applied_id(), other);
  // Removing the document removes the id from the next answer.
  ASSERT_EQ(unlink(applied.c_str()), 0);
  EXPECT_EQ(applied_id(), "<absent>");
}

// Every answer shows the files as they are now, also when an answer built
// from them was given just before: whether the files had settled for a
// while (the answer is kept) or were written a moment earlier, and whether
// the change keeps the file's size or replaces it.
TEST_F(DeploymentStatus, ChangedFilesShowAtOnce) {
  ScopedCoordinator unset(nullptr);
  test::SigningKit kit, stranger;
  config_.signing_public_key_file = dir_.file("signing.pem");
  const std::string applied = dir_.file("applied-deployment.json");
  const std::string status_file = dir_.file("runtime-update/deployment-status.json");
  // Gives "phase id" from one status() call, with "<absent>" for a missing or non-string member.
  auto phase_and_id = [&]() {
    base::json::Value object = status(config_);
    auto text = [&](const char* key) {
      const base::json::Value* v = object.as_object().if_contains(key);
      return v != nullptr && v->is_string() ? std::string(v->as_string()) : "<absent>";
    };
    return text("phase") + " " + text("appliedDeploymentId");
  };
  const std::string id(kId);
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string expected;
  };
  // {"phase":"pending"} has the same length as {"phase":"current"}, so the first case changes
  // content while keeping the file size; rolledBack changes the size. Removing the status file
  // falls back to pending but keeps the applied id, and either key or document changes drop only
  // the id.
  const Case cases[] = {
      {"phase rewritten in place, same size", [&] { test::write_text(status_file, R"({"phase":"pending"})"); },
       "pending " + id},
      {"phase replaced", [&] { write_status_file(R"({"phase":"rolledBack"})"); }, "rolledBack " + id},
      {"status file removed", [&] { unlink(status_file.c_str()); }, "pending " + id},
      {"applied deployment removed", [&] { unlink(applied.c_str()); }, "current <absent>"},
      {"key of another signer", [&] { stranger.write_public_key_pem(config_.signing_public_key_file); },
       "current <absent>"},
  };
  // Each case runs twice: with a 150 ms pause so the files are older when first read, and straight
  // after writing. Key, status and applied files are rewritten at the start of every iteration, so
  // each case starts from "current" plus kId whatever the previous case changed.
  for (bool settle : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (settle ? ", files settled" : ", files just written"));
      kit.write_public_key_pem(config_.signing_public_key_file);
      write_status_file(R"({"phase":"current"})");
      test::write_text(applied, base::json::write(kit.envelope(
                                    {.kind = "proxy-client-deployment", .value = deployment_payload()})));
      if (settle) std::this_thread::sleep_for(std::chrono::milliseconds(150));
      // Two identical answers before the change, so the second may come from a kept answer; the
      // answer after the change must still show it.
      ASSERT_EQ(phase_and_id(), "current " + id);
      ASSERT_EQ(phase_and_id(), "current " + id);
      c.change();
      EXPECT_EQ(phase_and_id(), c.expected);
    }
  }
}

// One case for project_connection_state: the deployment member text, the active, recovering, node
// and policy arguments, and the expected phase.
struct Projection {
  const char* name;
  std::string deployment;  // the `deployment` member, as JSON text
  bool active;
  bool recovering;
  std::optional<std::string> node;
  std::optional<std::string> policy;
  const char* phase;  // the phase afterwards; nullptr: the object is unchanged
};

// A deployment member whose applied id matches, with `rest` added.
std::string applied(const char* phase, const std::string& rest = "") {
  // Both ids are kId, so they match, and the phase is always a string.
  return std::string(R"({"appliedDeploymentId":")") + kId + R"(","deploymentId":")" + kId +
         R"(","phase":")" + phase + "\"" + rest + "}";
}

// Ids must both be strings and match exactly, case included. Then current becomes ready when not
// active, whether or not recovering. Ready becomes current only when active, not recovering, and
// the recorded nodeId and policySha256 equal the live node and policy; null or absent on both
// sides counts as equal. Everything else is left unchanged: a recorded number 1 against the live
// "1" stays ready.
TEST(ProjectConnectionState, FollowsTheLiveCore) {
  const std::string session = R"(,"nodeId":"node-1","policySha256":"pp")";
  // none stands for no live node or policy.
  const std::optional<std::string> node = "node-1", policy = "pp", none;
  const Projection cases[] = {
      {"current, stopped -> ready", applied("current", session), false, false, none, none, "ready"},
      {"current, stopped, recovering -> ready", applied("current"), false, true, none, none, "ready"},
      {"current, running stays", applied("current", session), true, true, node, policy, nullptr},
      {"current, running, other node stays", applied("current", session), true, false, none, none,
       nullptr},
      {"ready, running, same session -> current", applied("ready", session), true, false, node,
       policy, "current"},
      {"ready, running, no session on either side -> current", applied("ready"), true, false, none,
       none, "current"},
      {"ready, null members count as absent", applied("ready", R"(,"nodeId":null,"policySha256":null)"),
       true, false, none, none, "current"},
      {"ready, null node against a live node stays",
       applied("ready", R"(,"nodeId":null,"policySha256":"pp")"), true, false, node, policy, nullptr},
      {"ready, stopped stays", applied("ready", session), false, false, node, policy, nullptr},
      {"ready, recovering stays", applied("ready", session), true, true, node, policy, nullptr},
      {"ready, other node stays", applied("ready", session), true, false, "node-2", policy, nullptr},
      {"ready, other policy stays", applied("ready", session), true, false, node, "qq", nullptr},
      {"ready, live node but none recorded stays", applied("ready", R"(,"policySha256":"pp")"), true,
       false, node, policy, nullptr},
      {"ready, recorded node but none live stays", applied("ready", session), true, false, none,
       policy, nullptr},
      {"ready, live policy but none recorded stays", applied("ready", R"(,"nodeId":"node-1")"), true,
       false, node, policy, nullptr},
      {"ready, node recorded as a number stays", applied("ready", R"(,"nodeId":1,"policySha256":"pp")"),
       true, false, "1", policy, nullptr},
      {"other phases stay", applied("prepared"), false, false, none, none, nullptr},
      {"phase not text stays", std::string(R"({"appliedDeploymentId":"a","deploymentId":"a","phase":1})"),
       false, false, none, none, nullptr},
      {"another deployment applied",
       std::string(R"({"appliedDeploymentId":"b","deploymentId":"a","phase":"current"})"), false,
       false, none, none, nullptr},
      {"ids differ in case",
       std::string(R"({"appliedDeploymentId":"AB","deploymentId":"ab","phase":"current"})"), false,
       false, none, none, nullptr},
      {"nothing applied", std::string(R"({"deploymentId":"a","phase":"current"})"), false, false, none,
       none, nullptr},
      {"no deployment id", std::string(R"({"appliedDeploymentId":"a","phase":"current"})"), false,
       false, none, none, nullptr},
      {"both ids missing", std::string(R"({"phase":"current"})"), false, false, none, none, nullptr},
      {"both ids null",
       std::string(R"({"appliedDeploymentId":null,"deploymentId":null,"phase":"current"})"), false,
       false, none, none, nullptr},
      {"not an object", "[1]", false, false, none, none, nullptr},
  };
  for (const Projection& c : cases) {
    SCOPED_TRACE(c.name);
    // The deployment is wrapped in an outer status; expected is a second parse of the same text
    // with only the phase replaced, so any other change fails the comparison.
    const std::string outer = R"({"state":"current","version":2026111601,"deployment":)" + c.deployment + "}";
    base::json::Value runtime_status = base::json::parse(outer).value();
    project_connection_state(runtime_status, c.active, c.recovering, c.node, c.policy);
    base::json::Value expected = base::json::parse(outer).value();
    if (c.phase) expected.as_object()["deployment"].as_object()["phase"] = c.phase;
    EXPECT_EQ(base::json::write(runtime_status), base::json::write(expected));
  }
}

TEST(ProjectConnectionState, LeavesAStatusWithoutADeploymentAlone) {
  // An object without a deployment member, a null, and an array containing a deployment all come
  // back written exactly as the input text.
  for (const char* text : {R"({"state":"current"})", "null", R"([{"deployment":{}}])"}) {
    SCOPED_TRACE(text);
    base::json::Value value = base::json::parse(text).value();
    project_connection_state(value, false, false, std::nullopt, std::nullopt);
    EXPECT_EQ(base::json::write(value), text);
  }
}

}  // namespace
}  // namespace deployment::client_update
