// Signed deployments: reading the record, verifying it down to its release
// and bootstrap, the wanted deployment, its progress record and completion.
#include "deployment/deployment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "deployment/desired.h"
#include "host/storage.h"
#include "release/manifest.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"
#include "trust/envelope.h"

namespace deployment::client_update {
namespace {

using test::kTestNow;

// This is one hour after issue. The field rules below allow at most 3600 s between issuedAt and
// expiresAt, so the default deployment has the longest lifetime that is accepted.
constexpr std::uint64_t kExpires = kTestNow + 3600;  // the default deployment's expiry

// The decoder's unknown-field error lists every accepted member in this order. Adding a member to
// the record changes this expected text.
const char* const kAcceptedKeys =
    "`schemaVersion`, `deploymentId`, `revision`, `deviceId`, `platform`, `issuedAt`, `expiresAt`, "
    "`runtimeVersion`, `minimumRuntimeVersion`, `runtimeManifest`, `activation`, `requiredAfter`, "
    "`canProxy`, `bootstrap`, `configurationSha256`, `policySha256`, `nodeId`, `probeUrl`";

// The signing kit's release key: unit tests run with the configured
// built-in key, which has no private half here.
base::Ed25519PublicKey release_key() {
  // The kit is built from the same seed every time, so this key matches the release that kit_
  // embeds in its deployments, as VerifiedRecordCarriesEveryMember checks.
  const std::string raw = test::SigningKit(test::kTestReleaseSeed).raw_public_key();
  base::Ed25519PublicKey key{};
  // The raw public key fills the fixed-size key array byte for byte.
  std::copy(raw.begin(), raw.end(), key.begin());
  return key;
}

// One verification case: `change` edits the default recipe (null leaves the defaults as they are),
// and `expected` is the exact message the verifier must return.
struct Case {
  const char* name;
  std::function<void(test::DeploymentRecipe&)> change;
  std::string expected;  // error text, or "ok"
};

class SignedDeployment : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.state_directory = dir_.path();
    // Verification reads the bootstrap signing key from this PEM file, so each test starts with
    // kit_'s key in place. MissingSigningKeyFileIsReturned removes it to see the read error.
    config_.signing_public_key_file = dir_.file("signing.pem");
    kit_.write_public_key_pem(config_.signing_public_key_file);
  }

  // The verification outcome: the error text, or "ok".
  std::string outcome(const base::json::Value& envelope, std::uint64_t now = kTestNow) {
    // The release key is passed in instead of the built-in one, so releases signed with the test
    // release seed verify here.
    base::Result<Deployment> result = verify_with_release_key(config_, envelope, release_key(), now);
    return result.ok() ? "ok" : result.error().message();
  }

  // Each case starts from a valid deployment issued at kTestNow, with the
  // default bootstrap when `session`.
  void expect_outcomes(const std::vector<Case>& cases, bool session) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A fresh recipe for each case keeps one case's change from carrying into the next.
      test::DeploymentRecipe recipe{.now = kTestNow};
      // With `session`, every case starts with the default bootstrap, so the identity checks have
      // a grant and node to compare against.
      if (session) recipe.session = test::BootstrapRecipe{};
      if (c.change) c.change(recipe);
      EXPECT_EQ(outcome(kit_.deployment_envelope(recipe)), c.expected);
    }
  }

  test::TempDir dir_;
  host::Config config_;
  test::SigningKit kit_;
};

// Returns n copies of one digit, for ids and digests of a chosen length. Sixty-four digits is the
// accepted length, so 63 and 65 probe both sides of it.
std::string hex(std::size_t n, char digit = 'a') { return std::string(n, digit); }

TEST_F(SignedDeployment, FieldRulesAtTheirBoundaries) {
  const std::string bad = "invalid signed deployment";
  // Builds a change that sets one recipe member through a pointer to member. The value is turned
  // into JSON once, here, and the lambda captures a copy, so every case owns its value.
  auto set = [](std::optional<base::json::Value> test::DeploymentRecipe::*member, const auto& given) {
    const base::json::Value value(given);
    return [member, value](test::DeploymentRecipe& r) { r.*member = value; };
  };
  using R = test::DeploymentRecipe;
  // The scheme is eight bytes, so url_head plus 2040 bytes is exactly 2048, the longest probeUrl
  // accepted below.
  const std::string url_head = "https://";
  // Most cases come in pairs across a boundary: the last accepted value and the first refused one.
  // Every field-rule failure reports the same general message.
  const std::vector<Case> cases = {
      {"defaults", nullptr, "ok"},
      {"schemaVersion 2", set(&R::schema_version, 2), bad},
      {"schemaVersion 0", set(&R::schema_version, 0), bad},
      {"deploymentId uppercase", set(&R::deployment_id, hex(64, 'F')), "ok"},
      {"deploymentId 63 digits", set(&R::deployment_id, hex(63)), bad},
      {"deploymentId 65 digits", set(&R::deployment_id, hex(65)), bad},
      {"deploymentId not hex", set(&R::deployment_id, hex(63) + "g"), bad},
      {"revision 63 digits", set(&R::revision, hex(63)), bad},
      {"revision not hex", set(&R::revision, hex(63) + "-"), bad},
      {"deviceId uppercase", set(&R::device_id, "6F1C2A9E-7B5D-4E8F-9A0B-1C2D3E4F5A6B"), "ok"},
      {"deviceId without dashes", set(&R::device_id, hex(36)), bad},
      {"platform", set(&R::platform, "linux-aarch64"), bad},
      {"issued 60 s ahead", set(&R::issued_at, kTestNow + 60), "ok"},
      {"issued 61 s ahead", set(&R::issued_at, kTestNow + 61), bad},
      {"expires issuedAt + 3600", set(&R::expires_at, kTestNow + 3600), "ok"},
      {"expires issuedAt + 3601", set(&R::expires_at, kTestNow + 3601), bad},
      {"expires now + 1",
       [](R& r) {
         // Issuing 3599 s ago keeps the lifetime at 3600 s while expiry lands one second after
         // now, which is still accepted.
         r.issued_at = kTestNow - 3599;
         r.expires_at = kTestNow + 1;
       },
       "ok"},
      {"expires now",
       [](R& r) {
         // The lifetime is still 3600 s, but expiry equal to now is refused, so a deployment must
         // expire strictly after the verification time.
         r.issued_at = kTestNow - 3600;
         r.expires_at = kTestNow;
       },
       bad},
      {"expiry near the top of the range", set(&R::issued_at, UINT64_MAX), bad},
      {"minimum equals runtime", set(&R::minimum_runtime_version, test::kCandidateRuntimeVersion), "ok"},
      {"minimum above runtime", set(&R::minimum_runtime_version, test::kCandidateRuntimeVersion + 1), bad},
      {"next-start", set(&R::activation, "next-start"), "ok"},
      {"required with requiredAfter",
       [](R& r) {
         // The required activation is accepted only together with a requiredAfter time.
         r.activation = "required";
         r.required_after = kTestNow;
       },
       "ok"},
      {"required without requiredAfter", set(&R::activation, "required"), bad},
      {"required with requiredAfter null",
       [](R& r) {
         // A JSON null requiredAfter counts as absent, so the required activation is refused.
         r.activation = "required";
         r.required_after = nullptr;
       },
       bad},
      {"activation of another case", set(&R::activation, "Automatic"), bad},
      {"probeUrl of 2048 bytes", set(&R::probe_url, url_head + std::string(2040, 'p')), "ok"},
      {"probeUrl of 2049 bytes", set(&R::probe_url, url_head + std::string(2041, 'p')), bad},
      {"probeUrl just the scheme", set(&R::probe_url, url_head), "ok"},
      {"probeUrl over http", set(&R::probe_url, "http://probe.example.net/"), bad},
      {"probeUrl scheme in capitals", set(&R::probe_url, "HTTPS://probe.example.net/"), bad},
      {"probeUrl with @", set(&R::probe_url, "https://user@probe.example.net/"), bad},
      {"probeUrl with #", set(&R::probe_url, "https://probe.example.net/#x"), bad},
      {"probeUrl with CR", set(&R::probe_url, "https://probe.example.net/\r"), bad},
      {"probeUrl with LF", set(&R::probe_url, "https://probe.example.net/\nx"), bad},
      // The field rules come before the release is looked at.
      {"rule broken and release mismatched",
       [](R& r) {
         // Breaking the runtime version alone gives the release-mismatch message, as
         // EmbeddedRelease shows. Getting the general message here proves which check ran first.
         r.schema_version = 2;
         r.runtime_version = test::kCandidateRuntimeVersion + 1;
       },
       bad},
  };
  // No bootstrap is added, so these cases exercise the record alone.
  expect_outcomes(cases, false);
}

TEST_F(SignedDeployment, EmbeddedRelease) {
  using R = test::DeploymentRecipe;
  const std::vector<Case> cases = {
      {"runtime version above the release's",
       [](R& r) { r.runtime_version = test::kCandidateRuntimeVersion + 1; },
       "deployment runtime does not match release manifest"},
      {"runtime version below the release's",
       [](R& r) {
         // Lowering the runtime version alone would also put it below minimumRuntimeVersion, which
         // is a field rule. Zeroing the minimum makes the release comparison the check that fails.
         r.runtime_version = test::kCandidateRuntimeVersion - 1;
         r.minimum_runtime_version = 0;
       },
       "deployment runtime does not match release manifest"},
      {"release signature broken", [](R& r) { r.release.bad_signature = true; },
       "invalid runtime release signature"},
      {"release expired",
       [](R& r) { r.release.expires_at = kTestNow; },
       "runtime release is expired, incompatible or not newer"},
      {"release of version 0 (nothing is older)",
       [](R& r) {
         // The deployment and the release agree on version 0, so the mismatch check passes and the
         // release check refuses it as not newer.
         r.release.version = 0;
         r.runtime_version = 0;
       },
       "runtime release is expired, incompatible or not newer"},
      {"release not an object", [](R& r) { r.runtime_manifest = "text"; },
       "invalid type: a string, expected struct Envelope"},
  };
  expect_outcomes(cases, false);
}

TEST_F(SignedDeployment, ReleaseSignedByAnotherKeyIsRefused) {
  test::SigningKit stranger;
  // stranger has keys of its own, so its release fails against release_key() even though the
  // deployment wrapped around it is signed by kit_.
  base::json::Value release = base::json::parse(stranger.release_envelope_text()).value();
  EXPECT_EQ(outcome(kit_.deployment_envelope({.now = kTestNow, .runtime_manifest = release})),
            "invalid runtime release signature");
}

TEST_F(SignedDeployment, SessionMetadataWithoutBootstrap) {
  using R = test::DeploymentRecipe;
  const std::string incomplete = "deployment session metadata is incomplete";
  // Without a bootstrap, any non-null nodeId, policySha256 or configurationSha256 is refused. A
  // JSON null counts the same as absent, both for the bootstrap and for these three members.
  const std::vector<Case> cases = {
      {"nodeId alone", [](R& r) { r.node_id = "hk-01"; }, incomplete},
      {"policySha256 alone", [](R& r) { r.policy_sha256 = hex(64); }, incomplete},
      {"configurationSha256 alone", [](R& r) { r.configuration_sha256 = hex(64); }, incomplete},
      {"bootstrap null counts as absent", [](R& r) { r.bootstrap = nullptr; }, "ok"},
      {"bootstrap null with nodeId",
       [](R& r) {
         // A null bootstrap is treated as absent, so a nodeId alongside it is still refused.
         r.bootstrap = nullptr;
         r.node_id = "hk-01";
       },
       incomplete},
      {"all three null", [](R& r) { r.node_id = r.policy_sha256 = r.configuration_sha256 = nullptr; }, "ok"},
      {"a disabled deployment without a session", [](R& r) { r.can_proxy = false; }, "ok"},
  };
  expect_outcomes(cases, false);
}

TEST_F(SignedDeployment, BootstrapAndIdentity) {
  using R = test::DeploymentRecipe;
  // Every identity check (grant claims, node id, digests) reports this one message, so the cases
  // below differ only in what they change.
  const std::string mismatch = "deployment configuration identity mismatch";
  const std::string grant_missing = "deployment grant missing";
  // A second kit whose key differs from the signing key configured in SetUp.
  test::SigningKit stranger;
  // The grant is text split at dots: two or four parts are accepted, but text with no dot, a
  // non-text value or an absent grant counts as missing. Its claims must parse as JSON and carry
  // did, nid and a numeric exp no earlier than expiresAt.
  const std::vector<Case> cases = {
      {"default session", nullptr, "ok"},
      {"disabled deployment with a session", [](R& r) { r.can_proxy = false; },
       "disabled deployment contains a proxy session"},
      {"bootstrap signed by another key",
       [&stranger](R& r) { r.bootstrap = stranger.bootstrap_envelope(); }, "bootstrap signing key mismatch"},
      {"bootstrap of another kind",
       [](R& r) { r.session_envelope.kind = "proxy-client-deployment"; }, "signed envelope kind is invalid"},
      {"grant without a dot", [](R& r) { r.session->grant_text = "grant"; }, grant_missing},
      {"grant not text",
       [](R& r) { r.session->edit = [](base::json::Object& b) { b["grant"] = 5; }; }, grant_missing},
      {"grant absent",
       [](R& r) { r.session->edit = [](base::json::Object& b) { b.erase("grant"); }; }, grant_missing},
      {"grant of two parts", [](R& r) { r.session->grant.parts = 2; }, "ok"},
      {"grant of four parts", [](R& r) { r.session->grant.parts = 4; }, "ok"},
      {"grant claims not JSON", [](R& r) { r.session->grant.claims_text = "{"; },
       "incomplete JSON at line 1 column 2"},
      {"did of another device",
       [](R& r) { r.session->grant.did = "00000000-0000-0000-0000-000000000000"; }, mismatch},
      {"did missing", [](R& r) { r.session->grant.did.reset(); }, mismatch},
      {"nid of another node", [](R& r) { r.session->grant.nid = "hk-02"; }, mismatch},
      {"grant exp one second before expiresAt", [](R& r) { r.session->grant.exp = kExpires - 1; },
       mismatch},
      {"grant exp at expiresAt", [](R& r) { r.session->grant.exp = kExpires; }, "ok"},
      {"grant exp missing", [](R& r) { r.session->grant.exp.reset(); }, mismatch},
      {"grant exp as text",
       [](R& r) {
         // An exp written as a string is refused even though it names a far-future time: only a
         // JSON number counts.
         r.session->grant.exp.reset();
         r.session->grant.extra["exp"] = std::to_string(test::kFarFuture);
       },
       mismatch},
      {"policySha256 missing", [](R& r) { r.omit = {"policySha256"}; }, mismatch},
      {"configurationSha256 missing", [](R& r) { r.configuration_sha256 = nullptr; }, mismatch},
      {"configurationSha256 of 63 digits", [](R& r) { r.configuration_sha256 = hex(63); }, mismatch},
      {"policySha256 other than the bootstrap's", [](R& r) { r.policy_sha256 = hex(64); }, mismatch},
      {"policySha256 in capitals",
       [](R& r) {
         // Digests compare as exact text. The right digest in capitals is a mismatch, unlike
         // deploymentId and deviceId, which accept capitals.
         std::string upper = test::digest_of(test::default_policy());
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         r.policy_sha256 = upper;
       },
       mismatch},
      {"nodeId other than the node's",
       [](R& r) {
         // Changing nid along with nodeId keeps the grant and the record agreeing, so the mismatch
         // comes from the bootstrap's own node id.
         r.node_id = "hk-02";
         r.session->grant.nid = "hk-02";
       },
       mismatch},
      {"nodeId absent, node id text", [](R& r) { r.omit = {"nodeId"}; }, mismatch},
      {"nodeId absent, node id not text, nid empty",
       [](R& r) {
         // Omitting nodeId is refused while the bootstrap names its node as text. It passes here
         // only once the node id is not text and the grant's nid is empty.
         r.omit = {"nodeId"};
         r.session->grant.nid = "";
         r.session->edit = [](base::json::Object& b) { b["node"].as_object()["id"] = 7; };
       },
       "ok"},
      {"nodeId present, node id not text",
       [](R& r) {
         // A present nodeId needs a text node id in the bootstrap to match against; a null one is
         // refused.
         r.node_id = "hk-01";
         r.session->edit = [](base::json::Object& b) { b["node"].as_object()["id"] = nullptr; };
       },
       mismatch},
  };
  // Every case here starts with the default bootstrap.
  expect_outcomes(cases, true);
}

TEST_F(SignedDeployment, HandsOverTheBootstrapValueOnlyWhenEverythingPassed) {
  const trust::EnvelopeVerifier verifier = kit_.verifier();
  // An out-parameter: each verify_with_release_key call that receives it either fills it or leaves
  // it empty.
  std::optional<trust::VerifiedBootstrapValue> verified;
  const base::json::Value with_session = kit_.deployment_envelope(
      {.now = kTestNow, .session = test::BootstrapRecipe{}});
  base::Result<Deployment> d =
      verify_with_release_key(config_, with_session, release_key(), kTestNow, verified);
  ASSERT_TRUE(d.ok()) << d.error().message();
  ASSERT_TRUE(verified.has_value());
  // Verifying the record's bootstrap directly must give the same value that was handed over.
  // Comparing the written JSON text checks that they are equal.
  auto direct = verifier.verify_value(*d->bootstrap, "proxy-client-bootstrap");
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(base::json::write(verified->value()), base::json::write(*direct));

  // Each later outcome replaces the value handed over before.
  struct HandOver {
    const char* name;
    test::DeploymentRecipe recipe;
    std::string expected;
  };
  const HandOver cases[] = {
      {"no session", {.now = kTestNow}, "ok"},
      {"identity mismatch after the bootstrap verified",
       {.now = kTestNow, .session = test::BootstrapRecipe{.grant = {.nid = "hk-02"}}},
       "deployment configuration identity mismatch"},
      {"refused before the bootstrap is read",
       {.now = kTestNow, .can_proxy = false, .session = test::BootstrapRecipe{}},
       "disabled deployment contains a proxy session"},
  };
  for (const HandOver& c : cases) {
    SCOPED_TRACE(c.name);
    // `verified` is filled by a good outcome first, so the check after the next call shows that it
    // was cleared, not merely never set.
    ASSERT_TRUE(verify_with_release_key(config_, with_session, release_key(), kTestNow, verified).ok());
    ASSERT_TRUE(verified.has_value());
    base::Result<Deployment> outcome = verify_with_release_key(
        config_, kit_.deployment_envelope(c.recipe), release_key(), kTestNow, verified);
    EXPECT_EQ(outcome.ok() ? "ok" : outcome.error().message(), c.expected);
    // Whether accepted without a session or refused at any stage, every case leaves the value
    // empty.
    EXPECT_FALSE(verified.has_value());
  }
}

TEST_F(SignedDeployment, EnvelopeAndRecordShape) {
  using R = test::DeploymentRecipe;
  test::SigningKit stranger;
  // Shape errors are the decoder's exact messages, including the full accepted-key list for an
  // unknown member. Here probeUrl and runtimeManifest are required, while requiredAfter may be
  // left out.
  const std::vector<Case> cases = {
      {"extra key", [](R& r) { r.extra["note"] = 1; },
       std::string("unknown field `note`, expected one of ") + kAcceptedKeys},
      {"missing probeUrl", [](R& r) { r.omit = {"probeUrl"}; }, "missing field `probeUrl`"},
      {"missing runtimeManifest", [](R& r) { r.omit = {"runtimeManifest"}; },
       "missing field `runtimeManifest`"},
      {"requiredAfter may be missing", [](R& r) { r.omit = {"requiredAfter"}; }, "ok"},
      {"canProxy as text", [](R& r) { r.can_proxy = "yes"; },
       "invalid type for field `canProxy`: a string, expected a boolean"},
      {"schemaVersion above 32 bits", [](R& r) { r.schema_version = std::uint64_t{4294967296}; },
       "invalid value for field `schemaVersion`: 4294967296, expected an unsigned 32-bit integer"},
      {"issuedAt negative", [](R& r) { r.issued_at = -1; },
       "invalid value for field `issuedAt`: -1, expected an unsigned 64-bit integer"},
      {"payload not an object", [](R& r) { r.payload = base::json::Array{}; },
       "invalid type: an array, expected struct Deployment"},
      {"envelope of a bootstrap", [](R& r) { r.envelope.kind = "proxy-client-bootstrap"; },
       "signed envelope kind is invalid"},
      {"envelope signature broken", [](R& r) { r.envelope.bad_signature = true; },
       "bootstrap signature is invalid"},
  };
  expect_outcomes(cases, false);
  // A deployment signed by a key other than the configured one is refused with the key-mismatch
  // message.
  EXPECT_EQ(outcome(stranger.deployment_envelope({.now = kTestNow})), "bootstrap signing key mismatch");
}

TEST_F(SignedDeployment, RepeatedKeyIsRefused) {
  std::string value = base::json::write(kit_.deployment_value({.now = kTestNow}));
  // Splices a second activation in right after the opening brace. The written payload has further
  // members, so the trailing comma keeps the JSON well formed.
  value.insert(1, R"("activation":"automatic",)");
  const base::json::Value envelope =
      kit_.envelope({.payload_text = R"({"kind":"proxy-client-deployment","value":)" + value + "}"});
  EXPECT_EQ(outcome(envelope), "duplicate field `activation`");
}

TEST_F(SignedDeployment, MissingSigningKeyFileIsReturned) {
  unlink(config_.signing_public_key_file.c_str());
  // When the signing key file is missing, the system error text is returned unchanged.
  EXPECT_EQ(outcome(kit_.deployment_envelope({.now = kTestNow})), "No such file or directory");
}

TEST_F(SignedDeployment, VerifiedRecordCarriesEveryMember) {
  // Required activation with requiredAfter five seconds ahead, plus a session, shows that those
  // members are carried through rather than defaulted.
  test::DeploymentRecipe recipe{.now = kTestNow, .activation = "required", .required_after = kTestNow + 5,
                                .session = test::BootstrapRecipe{}};
  base::Result<Deployment> d =
      verify_with_release_key(config_, kit_.deployment_envelope(recipe), release_key(), kTestNow);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->schema_version, 1u);
  EXPECT_EQ(d->deployment_id, test::kTestDeploymentId);
  EXPECT_EQ(d->revision, test::kTestRevision);
  EXPECT_EQ(d->device_id, test::kTestDeviceId);
  EXPECT_EQ(d->platform, "linux-x86_64");
  EXPECT_EQ(d->issued_at, kTestNow);
  EXPECT_EQ(d->expires_at, kExpires);
  EXPECT_EQ(d->runtime_version, test::kCandidateRuntimeVersion);
  EXPECT_EQ(d->minimum_runtime_version, test::kCandidateRuntimeVersion);
  // The embedded release is kept exactly as the envelope signed with the release seed, compared as
  // written text.
  EXPECT_EQ(base::json::write(d->runtime_manifest), test::SigningKit(test::kTestReleaseSeed).release_envelope_text());
  EXPECT_EQ(d->activation, "required");
  EXPECT_EQ(d->required_after, kTestNow + 5);
  EXPECT_TRUE(d->can_proxy);
  ASSERT_TRUE(d->bootstrap.has_value());
  EXPECT_EQ(d->configuration_sha256, test::kTestConfigurationSha256);
  EXPECT_EQ(d->policy_sha256, test::digest_of(test::default_policy()));
  EXPECT_EQ(d->node_id, "hk-01");
  EXPECT_EQ(d->probe_url, "https://probe.example.net/generate_204");
}

TEST(Decode, CopyingAndMovingReadTheSameRecord) {
  test::SigningKit kit;
  const base::json::Value payload =
      kit.deployment_value({.now = kTestNow, .session = test::BootstrapRecipe{}});
  const std::string text = base::json::write(payload);
  base::Result<Deployment> copied = decode(payload);
  ASSERT_TRUE(copied.ok()) << copied.error().message();
  EXPECT_EQ(base::json::write(payload), text) << "the copying reader leaves its input alone";
  // The copy is what gets moved into decode, so payload stays intact for the comparisons below.
  base::json::Value owned = payload;
  base::Result<Deployment> moved = decode(std::move(owned));
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  // Both readers must produce the same nested release and bootstrap values.
  for (const Deployment* d : {&*copied, &*moved}) {
    EXPECT_EQ(base::json::write(d->runtime_manifest), base::json::write(payload.at("runtimeManifest")));
    ASSERT_TRUE(d->bootstrap.has_value());
    EXPECT_EQ(base::json::write(*d->bootstrap), base::json::write(payload.at("bootstrap")));
  }
}

TEST(DeviceId, Shapes) {
  struct Shape {
    const char* text;
    bool valid;
  };
  // A device id is five dash-separated groups of 8, 4, 4, 4 and 12 hex digits, 36 characters in
  // all, in either case. A moved or extra dash, a non-hex character, braces, underscores or an
  // empty string are refused.
  const Shape shapes[] = {
      {"6f1c2a9e-7b5d-4e8f-9a0b-1c2d3e4f5a6b", true},
      {"6F1C2A9E-7B5D-4E8F-9A0B-1C2D3E4F5A6B", true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"6f1c2a9e-7b5d-4e8f-9a0b-1c2d3e4f5a6", false},    // 35
      {"6f1c2a9e-7b5d-4e8f-9a0b-1c2d3e4f5a6b0", false},  // 37
      {"6f1c2a9e7-b5d-4e8f-9a0b-1c2d3e4f5a6b", false},   // dash moved
      {"6f1c2a9e-7b5d-4e8f-9a0b-1c2d3e4f5a-b", false},   // extra dash
      {"6f1c2a9e-7b5d-4e8f-9a0b-1c2d3e4f5a6g", false},
      {"{f1c2a9e-7b5d-4e8f-9a0b-1c2d3e4f5a6}", false},
      {"6f1c2a9e_7b5d_4e8f_9a0b_1c2d3e4f5a6b", false},
      {"", false},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.text);
    EXPECT_EQ(valid_device_id(s.text), s.valid);
  }
}

class WantedDeploymentFiles : public SignedDeployment {
 protected:
  // Paths inside the runtime-update subdirectory of the state directory, where the wanted
  // deployment and its status file live.
  std::string runtime_update(const char* name) { return dir_.file(std::string("runtime-update/") + name); }
  // The directory is made only when a test asks for it, so other tests can see what happens when
  // it is absent or is a plain file.
  void make_runtime_update() { ASSERT_EQ(base::create_directories(dir_.file("runtime-update")).ok(), true); }
};

// A wanted deployment is verified with the built-in release key, which in
// unit tests is not the kit's: a release signed by the kit is refused there.
TEST_F(WantedDeploymentFiles, DesiredReadsAndVerifiesTheWantedDeployment) {
  // These cases rely on the kit's release being refused by the built-in key. A build whose
  // built-in key is the test key would accept it, so the test is skipped there.
  if (release::runtime_update::public_key().value() == release_key()) {
    GTEST_SKIP() << "built with the test release key";
  }
  // With no runtime-update directory, desired returns an empty result, not an error.
  auto none = desired(config_);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  make_runtime_update();
  struct Bad {
    const char* name;
    std::string content;
    std::string error;
  };
  // desired checks against the real clock. A recipe dated kTestNow is expired by then and fails
  // the field rules before the release is looked at. A current recipe reaches the release and
  // fails on the built-in key.
  const Bad bad[] = {
      {"not JSON", "{", "incomplete JSON at line 1 column 2"},
      {"release signed by another key", kit_.deployment_envelope_text(), "invalid runtime release signature"},
      {"expired", kit_.deployment_envelope_text({.now = kTestNow}), "invalid signed deployment"},
      {"extra key", kit_.deployment_envelope_text({.extra = {{"x", 1}}}),
       std::string("unknown field `x`, expected one of ") + kAcceptedKeys},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    test::write_text(runtime_update("deployment.json"), b.content);
    auto result = desired(config_);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), b.error);
  }
  ASSERT_EQ(unlink(runtime_update("deployment.json").c_str()), 0);
  // With a directory in place of the file, reading fails, and desired returns the system error
  // text as it is.
  ASSERT_EQ(mkdir(runtime_update("deployment.json").c_str(), 0700), 0);
  auto unreadable = desired(config_);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message(), "Is a directory");
}

TEST_F(WantedDeploymentFiles, RecordWritesTheSortedStatusPrivately) {
  make_runtime_update();
  const Deployment d =
      verify_with_release_key(config_, kit_.deployment_envelope({.now = kTestNow}), release_key(), kTestNow)
          .value();
  struct Recorded {
    const char* phase;
    std::optional<std::string_view> reason;
    const char* error_json;
  };
  // prepared carries no reason, which is written as a JSON null error; deferred writes its reason
  // as the error string.
  const Recorded cases[] = {{"prepared", std::nullopt, "null"},
                            {"deferred", "candidate-download-or-preflight-failed",
                             R"("candidate-download-or-preflight-failed")"}};
  for (const Recorded& c : cases) {
    SCOPED_TRACE(c.phase);
    // updatedAt is the wall clock at the time of writing, so it is bracketed by readings taken
    // before and after the call.
    const std::uint64_t before = host::unix_time();
    ASSERT_TRUE(record(config_, d, c.phase, c.reason).ok());
    const std::uint64_t after = host::unix_time();
    const std::string text = base::read_file(runtime_update("deployment-status.json")).value();
    const base::json::Value value = base::json::parse(text).value();
    const std::uint64_t updated = value.as_object().at("updatedAt").to_number<std::uint64_t>();
    EXPECT_GE(updated, before);
    EXPECT_LE(updated, after);
    // Keys are written in sorted order with no spaces. The status names the deployment, revision,
    // activation, expiry and target runtime version, along with the phase and error.
    EXPECT_EQ(text, std::string(R"({"activation":"automatic","deploymentId":")") +
                        std::string(test::kTestDeploymentId) + R"(","error":)" + c.error_json +
                        R"(,"expiresAt":)" + std::to_string(kExpires) + R"(,"phase":")" + c.phase +
                        R"(","revision":")" + std::string(test::kTestRevision) +
                        R"(","targetRuntimeVersion":)" + std::to_string(test::kCandidateRuntimeVersion) +
                        R"(,"updatedAt":)" + std::to_string(updated) + "}");
    struct stat metadata;
    ASSERT_EQ(stat(runtime_update("deployment-status.json").c_str(), &metadata), 0);
    // Only the owner may read or write the status file.
    EXPECT_EQ(metadata.st_mode & 07777, 0600u);
  }
}

TEST_F(WantedDeploymentFiles, RecordReturnsTheWriteError) {
  // runtime-update is a file: the directory cannot be made.
  test::write_text(dir_.file("runtime-update"), "");
  const Deployment d =
      verify_with_release_key(config_, kit_.deployment_envelope({.now = kTestNow}), release_key(), kTestNow)
          .value();
  // Called without a reason. Making runtime-update over the existing file fails, and the system
  // error text is returned.
  base::Status status = record(config_, d, "pending");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "File exists");
}

TEST_F(WantedDeploymentFiles, CompletedNeedsTheAppliedDeploymentSettledAndNotAboutToExpire) {
  make_runtime_update();
  const base::json::Value document = kit_.deployment_envelope({.now = kTestNow});
  const Deployment d = verify_with_release_key(config_, document, release_key(), kTestNow).value();
  // The applied-deployment file holds the exact verified envelope. completed is true only when the
  // given deployment matches it.
  test::write_text(dir_.file("applied-deployment.json"), base::json::write(document));
  Deployment other = d;
  // Differs from d only in deploymentId, which is enough to fail the match with the applied
  // deployment.
  other.deployment_id = std::string(64, 'b');

  struct Completion {
    const char* name;
    const Deployment* deployment;
    std::string status;  // deployment-status.json
    std::uint64_t now;
    bool expected;
  };
  // Builds a minimal status file. `expires` is spliced in raw, so callers can pass a quoted or
  // negative value.
  auto status_of = [](const char* phase, std::string expires) {
    return std::string(R"({"phase":")") + phase + R"(","expiresAt":)" + expires + "}";
  };
  const std::string exp = std::to_string(kExpires);
  // Completion needs phase current or ready, a numeric, non-negative expiresAt, and expiry more
  // than 300 s after now. At kExpires - 301 the expiry is 301 s ahead and passes; at kExpires -
  // 300 it fails.
  const Completion cases[] = {
      {"current", &d, status_of("current", exp), kTestNow, true},
      {"ready", &d, status_of("ready", exp), kTestNow, true},
      {"prepared", &d, status_of("prepared", exp), kTestNow, false},
      {"another deployment applied", &other, status_of("current", exp), kTestNow, false},
      {"expiry 301 s ahead", &d, status_of("current", exp), kExpires - 301, true},
      {"expiry 300 s ahead", &d, status_of("current", exp), kExpires - 300, false},
      {"expiry as text", &d, status_of("current", "\"" + exp + "\""), kTestNow, false},
      {"expiry negative", &d, status_of("current", "-1"), 0, false},
      {"expiry missing", &d, R"({"phase":"current"})", kTestNow, false},
      {"no status file", &d, "", kTestNow, false},
  };
  for (const Completion& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's status. An empty status string means the file stays absent.
    unlink(runtime_update("deployment-status.json").c_str());
    if (!c.status.empty()) test::write_text(runtime_update("deployment-status.json"), c.status);
    EXPECT_EQ(completed(config_, *c.deployment, c.now), c.expected);
  }
  unlink(dir_.file("applied-deployment.json").c_str());
  test::write_text(runtime_update("deployment-status.json"), status_of("current", exp));
  // With the status settled but the applied-deployment file gone, completed must be false.
  EXPECT_FALSE(completed(config_, d, kTestNow)) << "nothing applied";
}

}  // namespace
}  // namespace deployment::client_update
