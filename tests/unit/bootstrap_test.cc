// Bootstrap verification: the record's shape, every field rule, the grant
// against the node and the clock, the policy digest, and the grant claims.
#include "trust/bootstrap.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "support/signing_kit.h"

namespace {

using base::json::Object;
using base::json::Value;
using test::BootstrapRecipe;
using test::kTestNow;

// Parses JSON text for expected values. A parse failure is recorded as a non-fatal failure naming
// the text, and an empty Value is returned, so the test goes on and fails on its comparisons
// instead of stopping here.
Value parsed(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : Value();
}

// A grant whose text is exactly `length` bytes long.
std::string grant_of_length(std::size_t length) {
  // Each pass adds one more byte to an extra "pad" claim and signs a fresh grant. The loop stops
  // at the first grant that reaches `length`, so the overshoot is at most what one pad byte adds.
  // Cutting to length-1 and appending "s" then gives exactly `length` bytes, which lets the table
  // probe 16384 against 16385.
  for (std::size_t pad = 0;; ++pad) {
    test::GrantRecipe recipe;
    recipe.extra["pad"] = std::string(pad, 'x');
    std::string grant = test::make_grant(recipe);
    if (grant.size() >= length) {
      grant.resize(length - 1);  // trim the (uninterpreted) third part
      return grant + "s";
    }
  }
}

// Builds a recipe edit that sets one top-level member of the record object. The name and value are
// captured by copy, so the edit can outlive the arguments.
std::function<void(Object&)> set(std::string name, Value value) {
  return [name, value](Object& o) { o[name] = value; };
}
// Recipe edit that removes a top-level member; it is used to test the missing-field messages.
std::function<void(Object&)> erase(std::string name) {
  return [name](Object& o) { o.erase(name); };
}
// Recipe edit for a member inside "node". It calls as_object(), so it expects "node" still to be
// an object when the edit runs.
std::function<void(Object&)> set_in_node(std::string name, Value value) {
  return [name, value](Object& o) { o["node"].as_object()[name] = value; };
}

// kit_ is declared before verifier_, and members initialize in declaration order, so
// kit_.verifier() runs on a fully built kit.
class VerifyBootstrap : public ::testing::Test {
 protected:
  test::SigningKit kit_;
  trust::EnvelopeVerifier verifier_ = kit_.verifier();

  // The outcome of verify_with_expiry, which must be the same when the
  // envelope is verified first and the value checked afterwards.
  std::string error_of(const BootstrapRecipe& recipe, bool enforce = true,
                       std::uint64_t now = kTestNow) {
    // The envelope is built once, so both paths below verify the same signed bytes.
    const Value envelope = kit_.bootstrap_envelope(recipe);
    auto result = verifier_.verify_with_expiry(envelope, enforce, now);
    // "<ok>" stands for success, so one string can hold either outcome in the case tables.
    const std::string outcome = result.ok() ? "<ok>" : result.error().message();
    auto verified = verifier_.verify_bootstrap_value(envelope);
    // An error at the envelope step must read the same as the one-call outcome. Then the one-call
    // path reports envelope errors unchanged, with no wrapping.
    if (!verified.ok()) {
      EXPECT_EQ(verified.error().message(), outcome) << "the envelope step";
      return outcome;
    }
    // The value that passed envelope verification goes back into verify_with_expiry. Both routes
    // must therefore give the same grant, clock and digest checks.
    auto stepwise = verifier_.verify_with_expiry(std::move(*verified), enforce, now);
    EXPECT_EQ(stepwise.ok() ? "<ok>" : stepwise.error().message(), outcome) << "in two steps";
    // On success the two routes must agree on the policy text, the grant and the node id, not just
    // on the absence of an error.
    if (result.ok() && stepwise.ok()) {
      EXPECT_EQ(base::json::write(stepwise->policy), base::json::write(result->policy));
      EXPECT_EQ(stepwise->grant, result->grant);
      EXPECT_EQ(stepwise->node.id, result->node.id);
    }
    return outcome;
  }
};

// Only the reality object is supplied, so every other member checked below shows the recipe's
// default read back through verification.
TEST_F(VerifyBootstrap, DefaultBootstrapReadsBack) {
  auto bootstrap = verifier_.verify_with_expiry(
      kit_.bootstrap_envelope({.node = {.reality = parsed(R"({"publicKey":"k","shortId":"01"})")}}),
      true, kTestNow);
  ASSERT_TRUE(bootstrap.ok()) << bootstrap.error().message();
  const BootstrapRecipe defaults;
  EXPECT_EQ(bootstrap->schema_version, 2u);
  EXPECT_EQ(bootstrap->issued_at, defaults.issued_at);
  EXPECT_EQ(bootstrap->expires_at, defaults.expires_at);
  EXPECT_EQ(bootstrap->engine, "sing-box");
  EXPECT_EQ(bootstrap->managed_outbound_tag, "company-proxy");
  // The expected grant is made for node "hk-01", the default node id, because the grant's nid must
  // match the node it comes with.
  EXPECT_EQ(bootstrap->grant, test::make_grant({}, "hk-01"));
  ASSERT_TRUE(bootstrap->credential.has_value());
  // An absent uuid and username read back as empty strings; only password and expiresAt carry
  // values.
  EXPECT_EQ(bootstrap->credential->uuid, "");
  EXPECT_EQ(bootstrap->credential->username, "");
  EXPECT_EQ(bootstrap->credential->password, "credential-password");
  EXPECT_EQ(bootstrap->credential->expires_at, "2026-12-17T00:00:00Z");
  EXPECT_EQ(bootstrap->node.id, "hk-01");
  EXPECT_EQ(bootstrap->node.host, "proxy.example.net");
  EXPECT_EQ(bootstrap->node.port, 443);
  EXPECT_EQ(bootstrap->node.server_name, "proxy.example.net");
  EXPECT_EQ(bootstrap->node.region, "hk");
  EXPECT_TRUE(base::json::equal(bootstrap->node.reality,
                                parsed(R"({"publicKey":"k","shortId":"01"})")));
  EXPECT_EQ(bootstrap->policy_sha256, test::digest_of(test::default_policy()));
  EXPECT_TRUE(base::json::equal(bootstrap->policy, test::default_policy()));
}

// Leaving the credential out, setting the tag to "edge" and nulling node.reality are all accepted
// together. reality stays a JSON null rather than being dropped.
TEST_F(VerifyBootstrap, OptionalMembers) {
  auto bootstrap = verifier_.verify_with_expiry(
      kit_.bootstrap_envelope({.managed_outbound_tag = "edge",
                               .credential = std::nullopt,
                               .edit = set_in_node("reality", Value(nullptr))}),
      true, kTestNow);
  ASSERT_TRUE(bootstrap.ok()) << bootstrap.error().message();
  EXPECT_EQ(bootstrap->managed_outbound_tag, "edge");
  EXPECT_FALSE(bootstrap->credential.has_value());
  EXPECT_TRUE(bootstrap->node.reality.is_null());

  // An explicit JSON null credential ends up the same as an absent one: no credential value.
  auto null_credential = verifier_.verify_with_expiry(
      kit_.bootstrap_envelope({.edit = set("credential", Value(nullptr))}), true, kTestNow);
  ASSERT_TRUE(null_credential.ok()) << null_credential.error().message();
  EXPECT_FALSE(null_credential->credential.has_value());
}

// Each case changes one field of an otherwise valid default record. Rule violations share one
// message; the digest comparison has its own.
TEST_F(VerifyBootstrap, FieldRules) {
  const std::string invalid = "bootstrap fields are invalid";
  const std::string digest = test::digest_of(test::default_policy());
  std::string digest_upper = digest;
  // The uppercase copy shows two separate checks. Uppercase hex passes the field rule, but the
  // digest comparison is exact, so it fails with the mismatch message and not with `invalid`.
  for (char& c : digest_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    BootstrapRecipe recipe;
    std::string error;
  };
  // Boundaries traced by the table: schemaVersion 1 to 4; issuedAt and expiresAt at least 20
  // bytes; tag 1 to 128 bytes, counted in bytes, so 65 two-byte characters (130 bytes) fail.
  // Control characters fail in the tag, including U+0085, while U+00A0 passes. Host and serverName
  // are at most 253 bytes with no slash or backslash; region is 0 to 64 bytes; the grant is at
  // most 16384 bytes; the digest is 64 hex characters.
  const Case cases[] = {
      {"schema version 1", {.schema_version = 1}, "<ok>"},
      {"schema version 4", {.schema_version = 4}, "<ok>"},
      {"schema version 0", {.schema_version = 0}, invalid},
      {"schema version 5", {.schema_version = 5}, invalid},
      {"issuedAt of 20 bytes", {.issued_at = std::string(20, 'x')}, "<ok>"},
      {"issuedAt of 19 bytes", {.issued_at = std::string(19, 'x')}, invalid},
      {"expiresAt of 19 bytes", {.expires_at = std::string(19, 'x')}, invalid},
      {"engine in other case", {.engine = "Sing-box"}, invalid},
      {"empty tag", {.managed_outbound_tag = ""}, invalid},
      {"tag with a tab", {.managed_outbound_tag = "company\tproxy"}, invalid},
      {"tag with DEL", {.managed_outbound_tag = "proxy\x7f"}, invalid},
      {"tag with U+0085", {.managed_outbound_tag = "proxy\xC2\x85"}, invalid},
      {"tag with U+00A0", {.managed_outbound_tag = "proxy\xC2\xA0"}, "<ok>"},
      {"tag of 128 bytes", {.managed_outbound_tag = std::string(128, 't')}, "<ok>"},
      {"tag of 129 bytes", {.managed_outbound_tag = std::string(129, 't')}, invalid},
      {"tag of 65 two-byte characters", {.managed_outbound_tag = [] {
         std::string t;
         for (int i = 0; i < 65; ++i) t += "\xC3\xA9";
         return t;
       }()},
       invalid},
      {"node id with uppercase", {.node = {.id = "HK-01"}}, invalid},
      {"node id ending in hyphen", {.node = {.id = "hk-"}}, invalid},
      {"host of 253 bytes", {.node = {.host = std::string(253, 'h')}}, "<ok>"},
      {"host of 254 bytes", {.node = {.host = std::string(254, 'h')}}, invalid},
      {"empty host", {.node = {.host = ""}}, invalid},
      {"host with slash", {.node = {.host = "proxy/x"}}, invalid},
      {"host with backslash", {.node = {.host = "proxy\\x"}}, invalid},
      {"host ending in a space", {.node = {.host = "proxy "}}, invalid},
      {"host with a line feed", {.node = {.host = "pro\nxy"}}, invalid},
      {"host with a carriage return", {.node = {.host = "pro\rxy"}}, invalid},
      {"host with a tab", {.node = {.host = "pro\txy"}}, "<ok>"},
      {"serverName of 253 bytes", {.node = {.server_name = std::string(253, 's')}}, "<ok>"},
      {"empty serverName", {.node = {.server_name = ""}}, invalid},
      {"serverName with slash", {.node = {.server_name = "a/b"}}, invalid},
      {"empty region", {.node = {.region = ""}}, "<ok>"},
      {"region of 64 bytes", {.node = {.region = std::string(64, 'r')}}, "<ok>"},
      {"region of 65 bytes", {.node = {.region = std::string(65, 'r')}}, invalid},
      {"grant of 16384 bytes", {.grant_text = grant_of_length(16384)}, "<ok>"},
      {"grant of 16385 bytes", {.grant_text = grant_of_length(16385)}, invalid},
      {"digest of 63 characters", {.policy_sha256 = digest.substr(1)}, invalid},
      {"digest with a non-hex character", {.policy_sha256 = "g" + digest.substr(1)}, invalid},
      {"digest of another policy", {.policy_sha256 = test::digest_of(Value(1))},
       "signed proxy policy digest mismatch"},
      {"right digest in uppercase", {.policy_sha256 = digest_upper},
       "signed proxy policy digest mismatch"},
      // Field rules come before the grant is looked at.
      {"bad field and bad grant", {.engine = "x", .grant_text = "a.b"}, invalid},
  };
  // Every case runs with expiry enforced at kTestNow, through both the one-call and the two-step
  // route.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.recipe), c.error);
  }
}

// Shape errors come from reading the JSON into the record. Their messages name the field and the
// expected type, before any field rule runs.
TEST_F(VerifyBootstrap, RecordShape) {
  struct Case {
    const char* name;
    BootstrapRecipe recipe;
    std::string error;
  };
  // Schema version -1 and 2^32 are value errors, while 1.0 is a type error. A number written with
  // a fraction counts as a non-integer even when its value is whole.
  const Case cases[] = {
      {"schema version -1", {.schema_version = -1},
       "invalid value for field `schemaVersion`: -1, expected an unsigned 32-bit integer"},
      {"schema version 2^32", {.schema_version = 4294967296ull},
       "invalid value for field `schemaVersion`: 4294967296, expected an unsigned 32-bit integer"},
      {"schema version 1.0", {.schema_version = 1.0},
       "invalid type for field `schemaVersion`: a number, expected an unsigned 32-bit integer"},
      {"schema version as text", {.schema_version = "1"},
       "invalid type for field `schemaVersion`: a string, expected an unsigned 32-bit integer"},
      {"unknown member", {.edit = set("comment", Value("x"))},
       "unknown field `comment`, expected one of `schemaVersion`, `issuedAt`, `expiresAt`, "
       "`engine`, `managedOutboundTag`, `grant`, `credential`, `node`, `policySha256`, `policy`"},
      {"no policy", {.edit = erase("policy")}, "missing field `policy`"},
      {"no node", {.edit = erase("node")}, "missing field `node`"},
      {"no grant", {.edit = erase("grant")}, "missing field `grant`"},
      {"tag null", {.edit = set("managedOutboundTag", Value(nullptr))},
       "invalid type for field `managedOutboundTag`: null, expected a string"},
      {"node not an object", {.edit = set("node", Value("hk-01"))},
       "invalid type: a string, expected a bootstrap node"},
      {"unknown node member", {.edit = set_in_node("weight", Value(1))},
       "unknown field `weight`, expected one of `id`, `host`, `port`, `serverName`, `region`, "
       "`reality`"},
      {"node port 65536", {.edit = set_in_node("port", Value(65536))},
       "invalid value for field `port`: 65536, expected an unsigned 16-bit integer"},
      {"node without region", {.edit = [](Object& o) { o["node"].as_object().erase("region"); }},
       "missing field `region`"},
      {"credential without expiresAt", {.credential = test::CredentialRecipe{.expires_at = std::nullopt}},
       "missing field `expiresAt`"},
      {"credential password null", {.edit = [](Object& o) {
         o["credential"].as_object()["password"] = nullptr;
       }},
       "invalid type for field `password`: null, expected a string"},
      {"unknown credential member", {.edit = [](Object& o) {
         o["credential"].as_object()["token"] = "t";
       }},
       "unknown field `token`, expected one of `uuid`, `username`, `password`, `expiresAt`"},
      {"credential not an object", {.edit = set("credential", Value(base::json::Array()))},
       "invalid type: an array, expected a proxy credential"},
      // Policy null is carried (rendering refuses it); its digest still binds.
      {"policy null", {.policy = Value(nullptr)}, "<ok>"},
  };
  // Same harness as the field rules: expiry enforced, both routes compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.recipe), c.error);
  }
}

// Envelope problems are reported before the record is read. A bad signature over a record whose
// engine is also invalid still gives only the signature error.
TEST_F(VerifyBootstrap, EnvelopeErrorsComeFirst) {
  auto other_kind = verifier_.verify_with_expiry(
      kit_.bootstrap_envelope({}, {.kind = "proxy-client-deployment"}), true, kTestNow);
  ASSERT_FALSE(other_kind.ok());
  EXPECT_EQ(other_kind.error().message(), "signed envelope kind is invalid");

  // An envelope whose value is null passes the envelope checks and then fails when the value is
  // read as a bootstrap record.
  auto null_value = verifier_.verify_with_expiry(kit_.envelope({.value = Value(nullptr)}), true, kTestNow);
  ASSERT_FALSE(null_value.ok());
  EXPECT_EQ(null_value.error().message(), "invalid type: null, expected a bootstrap");

  auto bad_signature = verifier_.verify_with_expiry(
      kit_.bootstrap_envelope({.engine = "x"}, {.bad_signature = true}), true, kTestNow);
  ASSERT_FALSE(bad_signature.ok());
  EXPECT_EQ(bad_signature.error().message(), "bootstrap signature is invalid");
}

// The grant is split on dots, its second part is decoded and read as claims, and then it is
// compared with the node and the clock. Every disagreement shares one message.
TEST_F(VerifyBootstrap, GrantAgainstNodeAndClock) {
  const std::string mismatch = "proxy grant does not match bootstrap";
  struct Case {
    const char* name;
    BootstrapRecipe recipe;
    bool enforce;
    std::string error;
  };
  // Rules traced here: exactly three dot-separated parts. nid must equal node.id byte for byte, so
  // "HK-01" fails. did lengths 35 and 37 both fail. exp must be greater than now: exp == kTestNow
  // fails, kTestNow + 1 passes. Turning enforcement off drops only the clock check, so a wrong nid
  // still fails. Unknown claims such as iat and scope are ignored.
  const Case cases[] = {
      {"two parts", {.grant = {.parts = 2}}, true, "proxy grant is invalid"},
      {"four parts", {.grant = {.parts = 4}}, true, "proxy grant is invalid"},
      {"one part", {.grant = {.parts = 1}}, true, "proxy grant is invalid"},
      {"empty middle part", {.grant_text = "header..signature"}, true,
       "incomplete JSON at line 1 column 1"},
      {"middle part not base64url", {.grant = {.claims_part = "e30="}}, true,
       "Invalid symbol 61, offset 3."},
      {"claims not an object", {.grant = {.claims_text = "[]"}}, true,
       "invalid type: an array, expected grant claims"},
      {"claims without nid", {.grant = {.omit_nid = true}}, true, "missing field `nid`"},
      {"claims without did", {.grant = {.did = std::nullopt}}, true, "missing field `did`"},
      {"claims without exp", {.grant = {.exp = std::nullopt}}, true, "missing field `exp`"},
      {"exp negative", {.grant = {.exp = std::nullopt, .extra = {{"exp", -1}}}}, true,
       "invalid value for field `exp`: -1, expected an unsigned 64-bit integer"},
      {"up_mbps over 32 bits", {.grant = {.extra = {{"up_mbps", 4294967296ull}}}}, true,
       "invalid value for field `up_mbps`: 4294967296, expected an unsigned 32-bit integer"},
      {"extra claims", {.grant = {.extra = {{"iat", 1}, {"scope", "proxy"}}}}, true, "<ok>"},
      {"nid of another node", {.grant = {.nid = "hk-02"}}, true, mismatch},
      {"nid in other case", {.grant = {.nid = "HK-01"}}, true, mismatch},
      {"did of 35 bytes", {.grant = {.did = std::string(35, 'd')}}, true, mismatch},
      {"did of 37 bytes", {.grant = {.did = std::string(37, 'd')}}, true, mismatch},
      {"nid follows a changed node id", {.node = {.id = "tokyo-2"}}, true, "<ok>"},
      {"exp equal to now", {.grant = {.exp = kTestNow}}, true, mismatch},
      {"exp one second later", {.grant = {.exp = kTestNow + 1}}, true, "<ok>"},
      {"expired, not enforced", {.grant = {.exp = 1}}, false, "<ok>"},
      {"wrong nid, not enforced", {.grant = {.nid = "hk-02"}}, false, mismatch},
      // The grant is checked before the digest.
      {"expired and bad digest", {.grant = {.exp = kTestNow}, .policy_sha256 = std::string(64, '0')},
       true, mismatch},
  };
  // Unlike the field table, enforcement varies per case here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.recipe, c.enforce), c.error);
  }
}

// With no time given, exp 1 is refused. If the missing time were taken as 0, exp 1 would be later
// than it and pass, so the check must use the real clock.
TEST_F(VerifyBootstrap, WallClockWhenNoTimeIsGiven) {
  auto future = verifier_.verify_with_expiry(kit_.bootstrap_envelope({}), true);
  EXPECT_TRUE(future.ok()) << future.error().message();
  auto past = verifier_.verify_with_expiry(kit_.bootstrap_envelope({.grant = {.exp = 1}}), true);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message(), "proxy grant does not match bootstrap");
}

// The digest covers a canonical text: sorted keys and no whitespace. Reordering and spacing keep
// the digest, but 1.0 and 1 give different digests, so a number's written form is kept.
TEST_F(VerifyBootstrap, PolicyDigestFollowsTheCanonicalText) {
  const Value policy = parsed(R"({"route":{"final":"company-proxy","rules":[]},"n":1,"outbounds":[]})");
  const Value reordered = parsed(R"( { "outbounds" : [ ], "n":1, "route":{"rules":[],"final":"company-proxy"} } )");
  const Value as_double = parsed(R"({"route":{"final":"company-proxy","rules":[]},"n":1.0,"outbounds":[]})");
  EXPECT_EQ(error_of({.policy = policy, .policy_sha256 = test::digest_of(reordered)}), "<ok>");
  EXPECT_EQ(error_of({.policy = policy, .policy_sha256 = test::digest_of(as_double)}),
            "signed proxy policy digest mismatch");
  // The expected text shows the canonical form. Keys are sorted at every level ("n", "outbounds",
  // "route"; inside it "final", "rules") with no spaces.
  EXPECT_EQ(trust::policy_digest(policy),
            base::sha256_hex(R"({"n":1,"outbounds":[],"route":{"final":"company-proxy","rules":[]}})"));
}

// -------------------------------------------------------------- grant_claims

TEST(GrantClaims, ReadsTheSecondPart) {
  // Only the part between the first and second dots is read. The header may be empty and extra
  // parts may follow, and each variant in the loop must read identically. An unknown "iat" claim
  // is ignored, and a null pv reads as nullopt.
  const std::string claims = base::base64url_encode(
      R"({"did":"d","dv":7,"exp":9,"max_conn":3,"nid":"n","pv":null,"up_mbps":100,"down_mbps":200,"iat":1})");
  for (const std::string& grant : {"h." + claims, "h." + claims + ".s", "h." + claims + ".s.x", "." + claims}) {
    SCOPED_TRACE(grant);
    auto read = trust::grant_claims(grant);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->did, "d");
    EXPECT_EQ(read->dv, 7u);
    EXPECT_EQ(read->exp, 9u);
    EXPECT_EQ(read->max_conn, 3u);
    EXPECT_EQ(read->nid, "n");
    EXPECT_EQ(read->pv, std::nullopt);
    EXPECT_EQ(read->up_mbps, 100u);
    EXPECT_EQ(read->down_mbps, 200u);
  }
}

// A grant with no dot has no claims part. An empty part reaches the JSON parser as empty input.
// Base64url errors are passed through unchanged, and claims of the wrong type name the field.
TEST(GrantClaims, Errors) {
  struct Case {
    std::string grant;
    std::string error;
  };
  const Case cases[] = {
      {"no-dot-here", "proxy grant claims are missing"},
      {"", "proxy grant claims are missing"},
      {"h.", "incomplete JSON at line 1 column 1"},
      {"h.e30", "missing field `did`"},
      {"h.!", "Invalid symbol 33, offset 0."},
      {"h." + base::base64url_encode(R"({"did":"d","exp":1.5,"nid":"n"})"),
       "invalid type for field `exp`: a number, expected an unsigned 64-bit integer"},
      {"h." + base::base64url_encode(R"({"did":"d","exp":1,"nid":"n","max_conn":"3"})"),
       "invalid type for field `max_conn`: a string, expected an unsigned 32-bit integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grant);
    auto read = trust::grant_claims(c.grant);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), c.error);
  }
}

// ------------------------------------------------------------------ node ids

TEST(ValidNodeId, Table) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},           {"7", true},          {"hk-01", true},
      {"a-b-c-1", true},     {"a--b", true},       {std::string(64, 'a'), true},
      {"", false},           {"-a", false},        {"a-", false},
      {"-", false},          {"Hk-01", false},     {std::string(65, 'a'), false},
      {"hk_01", false},      {"hk.01", false},     {"h k", false},
      {"\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trust::valid_node_id(c.id), c.valid) << c.id;
  }
  // The default managed outbound tag is checked here too; it is the value the default bootstrap
  // reads back.
  EXPECT_EQ(trust::default_managed_outbound_tag(), "company-proxy");
}

}  // namespace
