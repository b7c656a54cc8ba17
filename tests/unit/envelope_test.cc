// Envelope verification: key files, every envelope rule in its order, the
// bounded base64url JSON decoder and the canonical JSON text.
#include "trust/envelope.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"

namespace {

using base::json::Value;

// Concatenates piece the given number of times, so a test can set the character count and byte
// count apart: "\xC3\xA9" repeated 4096 times gives 4096 characters in 8192 bytes.
std::string utf8_repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// On a parse failure this records a non-fatal failure that names the text, then returns a default
// Value, so the case table is still built and the other cases still run.
Value parsed(std::string_view text) {
  auto value = base::json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : Value();
}

// ---------------------------------------------------------------- key files

TEST(EnvelopeVerifierFromPem, AcceptedFormsAllGiveTheSameKey) {
  // These are the forms the reader accepts. Each one is written in turn to the same path,
  // overwriting the one before.
  const test::PemForm forms[] = {test::PemForm::kPlain, test::PemForm::kCrlf,
                                 test::PemForm::kIndented, test::PemForm::kOtherLabel,
                                 test::PemForm::kBare};
  test::SigningKit kit;
  test::TempDir dir;
  for (test::PemForm form : forms) {
    // The trace shows the exact PEM text of the form that failed.
    SCOPED_TRACE(kit.public_key_pem(form));
    const std::string path = dir.file("key.pem");
    kit.write_public_key_pem(path, form);
    auto verifier = trust::EnvelopeVerifier::from_pem(path);
    ASSERT_TRUE(verifier.ok()) << verifier.error().message();
    EXPECT_EQ(verifier->key_id(), kit.key_id());
    // The 44-byte Ed25519 structure is a 12-byte algorithm header followed by the 32 raw key
    // bytes, so dropping 12 bytes leaves the key the verifier must hold.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(verifier->public_key().data()), 32),
              kit.spki().substr(12));
    // The key must also check the kit's default envelope, not just load.
    auto value = verifier->verify_value(kit.envelope(), "proxy-client-bootstrap");
    EXPECT_TRUE(value.ok()) << value.error().message();
  }
}

TEST(EnvelopeVerifierFromPem, KeyIdIsSixteenLowercaseHexDigitsOfTheSpkiDigest) {
  // A fixed key, so the id is a known constant: the first 8 bytes of the
  // SHA-256 of the 44-byte structure.
  test::SigningKit kit(std::string(32, '\x07'));
  // from_spki takes the 44-byte structure directly, with no file or PEM step.
  auto verifier = trust::EnvelopeVerifier::from_spki(kit.spki());
  ASSERT_TRUE(verifier.ok());
  // sha256_hex gives two hex digits per byte, so 16 digits are the first 8 digest bytes.
  EXPECT_EQ(verifier->key_id(), base::sha256_hex(kit.spki()).substr(0, 16));
  EXPECT_EQ(verifier->key_id(), kit.key_id());
  // The id is lowercase only, which is why the uppercase kid case below is refused.
  EXPECT_EQ(verifier->key_id().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(EnvelopeVerifierFromPem, RefusedFiles) {
  test::SigningKit kit;
  // Standard base64 of the structure, spliced into several malformed files below.
  const std::string key_body = base::base64_encode(kit.spki());
  struct Case {
    const char* name;
    std::string content;
    std::string error;
  };
  // Every shape failure gives the same message. Codec failures name the byte value and its offset:
  // '!' is byte 33 and replaces the character at offset 10, and in "MCow_Q" the '_' is byte 95 at
  // offset 4. The 44 bytes encode to 60 characters ending in one '='. Dropping that character,
  // with no markers at all, gives the padding error.
  const Case cases[] = {
      {"raw 32-byte key", kit.public_key_pem(test::PemForm::kRawKey),
       "invalid Ed25519 signing public key"},
      {"X25519 key", kit.public_key_pem(test::PemForm::kX25519),
       "invalid Ed25519 signing public key"},
      {"SPKI with one byte more",
       "-----BEGIN PUBLIC KEY-----\n" + base::base64_encode(kit.spki() + "x") + "\n-----END PUBLIC KEY-----\n",
       "invalid Ed25519 signing public key"},
      {"empty file", "", "invalid Ed25519 signing public key"},
      {"markers only", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n",
       "invalid Ed25519 signing public key"},
      {"not base64", "-----BEGIN PUBLIC KEY-----\n" + key_body.substr(0, 10) + "!" +
                         key_body.substr(11) + "\n-----END PUBLIC KEY-----\n",
       "Invalid symbol 33, offset 10."},
      {"unpadded body", key_body.substr(0, key_body.size() - 1), "Invalid padding"},
      // An indented marker line is not skipped: its dashes reach the codec.
      {"indented marker", " -----BEGIN PUBLIC KEY-----\n" + key_body + "\n",
       "Invalid symbol 45, offset 0."},
      // The SPKI body uses the standard alphabet, not the URL-safe one.
      {"URL-safe alphabet", "-----BEGIN PUBLIC KEY-----\nMCow_Q\n-----END PUBLIC KEY-----\n",
       "Invalid symbol 95, offset 4."},
      {"invalid UTF-8", std::string("\xff\xfe") + key_body, "public key file is not valid UTF-8"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("key.pem");
    // Every case rewrites the same path, so a case never sees the previous file.
    test::write_text(path, c.content);
    auto verifier = trust::EnvelopeVerifier::from_pem(path);
    ASSERT_FALSE(verifier.ok());
    EXPECT_EQ(verifier.error().message(), c.error);
  }
}

TEST(EnvelopeVerifierFromPem, MissingFileGivesTheSystemError) {
  test::TempDir dir;
  auto verifier = trust::EnvelopeVerifier::from_pem(dir.file("absent.pem"));
  ASSERT_FALSE(verifier.ok());
  // A missing file gives the operating system's error text, not a key-format message.
  EXPECT_EQ(verifier.error().message(), "No such file or directory");
}

TEST(EnvelopeVerifierFromPem, UnicodeWhitespaceAroundLinesIsTrimmed) {
  test::SigningKit kit;
  test::TempDir dir;
  // The body is split after 30 characters. A no-break space comes before the first part, and an
  // ideographic space plus CRLF comes after it. The end marker has no final newline.
  const std::string body = base::base64_encode(kit.spki());
  // No-break space and ideographic space around body lines.
  test::write_text(dir.file("key.pem"), "-----BEGIN PUBLIC KEY-----\n\xC2\xA0" + body.substr(0, 30) +
                                            "\xE3\x80\x80\r\n" + body.substr(30) +
                                            "\n-----END PUBLIC KEY-----");
  auto verifier = trust::EnvelopeVerifier::from_pem(dir.file("key.pem"));
  ASSERT_TRUE(verifier.ok()) << verifier.error().message();
  EXPECT_EQ(verifier->key_id(), kit.key_id());
}

// ---------------------------------------------------------------- envelopes

class VerifyValue : public ::testing::Test {
 protected:
  test::SigningKit kit_;
  // kit_ is declared first, so it is built before this initializer reads it.
  trust::EnvelopeVerifier verifier_ = kit_.verifier();

  // Turns a result into "<ok>" or its error text, so each table row compares one string.
  std::string verify_error(const Value& envelope, std::string_view kind = "proxy-client-bootstrap") {
    auto result = verifier_.verify_value(envelope, kind);
    return result.ok() ? "<ok>" : result.error().message();
  }
};

TEST_F(VerifyValue, ReturnsTheCarriedValueAndLeavesTheEnvelopeAlone) {
  const Value carried = parsed(R"({"b":[1,2.5,"x"],"a":{"n":null}})");
  const Value envelope = kit_.envelope({.value = carried});
  // The copy lets the test show that verify_value leaves its argument unchanged.
  const Value before = envelope;
  auto value = verifier_.verify_value(envelope, "proxy-client-bootstrap");
  ASSERT_TRUE(value.ok()) << value.error().message();
  EXPECT_TRUE(base::json::equal(*value, carried));
  EXPECT_TRUE(base::json::equal(envelope, before));
}

// The kind argument must equal the payload's kind. Both a number and a JSON null are returned as
// the carried value.
TEST_F(VerifyValue, OtherKindsAndNullValues) {
  auto deployment = verifier_.verify_value(
      kit_.envelope({.kind = "proxy-client-deployment", .value = Value(7)}), "proxy-client-deployment");
  ASSERT_TRUE(deployment.ok());
  EXPECT_TRUE(base::json::equal(*deployment, Value(7)));

  // An explicit null counts as present. Compare the "no value" case below, where the member is
  // absent and the value is reported missing.
  auto null_value = verifier_.verify_value(kit_.envelope({.value = Value(nullptr)}),
                                           "proxy-client-bootstrap");
  ASSERT_TRUE(null_value.ok());
  EXPECT_TRUE(null_value->is_null());
}

TEST_F(VerifyValue, EnvelopeRulesInOrder) {
  // Same id in uppercase, to show that the kid comparison is exact.
  const std::string kid_upper = [&] {
    std::string id = kit_.key_id();
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
  }();
  // Texts the codec sees, to name offsets.
  const test::EnvelopeParts plain = kit_.envelope_parts();
  struct Case {
    const char* name;
    test::EnvelopeRecipe recipe;
    std::string error;
  };
  // Rows run in the order the checks fail: shape and limits, then the header fields, then the
  // signature, then the payload. A 64-byte signature encodes to 86 characters (21 groups of 4,
  // plus 2), so its padding starts at offset 86. 193 bytes need 258 characters, one group more
  // than the 256 that 192 bytes use. "tq-signed-v1" and "TQ-SIGNED-V1" differ only in case, and
  // the format and typ fields each accept only their own spelling. A 63-byte or empty signature
  // reaches the signature check instead of a length error.
  const Case cases[] = {
      {"valid", {}, "<ok>"},
      {"format is the header typ", {.format = "TQ-SIGNED-V1"}, "invalid signed bootstrap envelope"},
      {"empty format", {.format = ""}, "invalid signed bootstrap envelope"},
      {"protected of 4096 characters", {.protected_chars = 4096}, "<ok>"},
      {"protected of 4097 characters", {.protected_chars = 4097}, "invalid signed bootstrap envelope"},
      {"payload of 2097152 characters", {.payload_chars = 2097152}, "<ok>"},
      {"payload of 2097153 characters", {.payload_chars = 2097153}, "invalid signed bootstrap envelope"},
      // 192 bytes encode to 256 characters: within the limit, not a signature.
      {"signature of 256 characters", {.signature_bytes = std::string(192, 's')},
       "bootstrap signature is invalid"},
      {"signature of 258 characters", {.signature_bytes = std::string(193, 's')},
       "invalid signed bootstrap envelope"},
      {"alg in other case", {.alg = "EDDSA"}, "bootstrap signing key mismatch"},
      {"typ is the envelope format", {.typ = "tq-signed-v1"}, "bootstrap signing key mismatch"},
      {"kid in uppercase", {.kid = kid_upper}, "bootstrap signing key mismatch"},
      {"kid of another key", {.kid = test::SigningKit().key_id()}, "bootstrap signing key mismatch"},
      {"header without kid", {.header_text = R"({"alg":"EdDSA","typ":"TQ-SIGNED-V1"})"},
       "missing field `kid`"},
      {"header kid not a string",
       {.header_text = R"({"alg":"EdDSA","kid":1,"typ":"TQ-SIGNED-V1"})"},
       "invalid type for field `kid`: an integer, expected a string"},
      {"header with extra members",
       {.header_text = R"({"alg":"EdDSA","crit":[],"kid":")" + kit_.key_id() +
                       R"(","typ":"TQ-SIGNED-V1","x":null})"},
       "<ok>"},
      {"header not an object", {.header_text = "[]"},
       "invalid type: an array, expected an envelope header"},
      {"padded protected", {.pad_protected = true},
       "Invalid symbol 61, offset " + std::to_string(plain.protected_header.size()) + "."},
      {"padded signature", {.pad_signature = true}, "Invalid symbol 61, offset 86."},
      // The signature covers the padded payload text, so the codec refuses
      // the payload only after the signature check.
      {"padded payload", {.pad_payload = true},
       "Invalid symbol 61, offset " + std::to_string(plain.payload.size()) + "."},
      {"one bit of the signature flipped", {.bad_signature = true}, "bootstrap signature is invalid"},
      {"signature of 63 bytes", {.signature_bytes = std::string(63, 's')},
       "bootstrap signature is invalid"},
      {"empty signature", {.signature_bytes = std::string()}, "bootstrap signature is invalid"},
      {"header re-encoded with blanks", {.respace_header = true}, "bootstrap signature is invalid"},
      {"payload re-encoded with blanks", {.respace_payload = true}, "bootstrap signature is invalid"},
      {"other kind", {.kind = "proxy-client-deployment"}, "signed envelope kind is invalid"},
      {"kind in other case", {.kind = "Proxy-Client-Bootstrap"}, "signed envelope kind is invalid"},
      {"payload not an object", {.payload_text = R"(["proxy-client-bootstrap"])"},
       "signed envelope kind is invalid"},
      {"payload without kind", {.payload_text = R"({"value":{}})"}, "signed envelope kind is invalid"},
      {"kind not a string", {.payload_text = R"({"kind":1,"value":{}})"},
       "signed envelope kind is invalid"},
      {"no value", {.value = std::nullopt}, "signed envelope value is missing"},
      {"payload with extra members",
       {.payload_text = R"({"issuedAt":1,"kind":"proxy-client-bootstrap","value":{}})"}, "<ok>"},
      {"payload with a repeated member",
       {.payload_text = R"({"kind":"proxy-client-bootstrap","value":1,"value":2})"},
       "duplicate field `value`"},
  };
  // An empty recipe gives a verifying envelope, so each row changes only the fields it names.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind argument is the bootstrap default for all rows.
    EXPECT_EQ(verify_error(kit_.envelope(c.recipe)), c.error);
  }
}

TEST_F(VerifyValue, MembersOfTheEnvelopeObject) {
  const test::EnvelopeParts parts = kit_.envelope_parts();
  // Copies the valid envelope and applies one edit to its object, so each row differs from a
  // verifying envelope in a single member.
  auto with = [&](auto edit) {
    Value envelope = parts.value();
    edit(envelope.as_object());
    return envelope;
  };
  struct Case {
    const char* name;
    Value envelope;
    std::string error;
  };
  // Limits count characters: 4096 é characters are 8192 bytes, yet they pass the limit and fail at
  // the codec on byte 195 (0xC3). 256 euro signs are 768 bytes and still pass the signature limit.
  const Case cases[] = {
      {"not an object", Value(base::json::Array{1}), "invalid type: an array, expected a signed envelope"},
      {"null", Value(nullptr), "invalid type: null, expected a signed envelope"},
      {"no format", with([](base::json::Object& o) { o.erase("format"); }), "missing field `format`"},
      {"no signature", with([](base::json::Object& o) { o.erase("signature"); }),
       "missing field `signature`"},
      {"payload not a string", with([](base::json::Object& o) { o["payload"] = 1; }),
       "invalid type for field `payload`: an integer, expected a string"},
      {"protected null", with([](base::json::Object& o) { o["protected"] = nullptr; }),
       "invalid type for field `protected`: null, expected a string"},
      {"unknown members ignored", with([](base::json::Object& o) { o["comment"] = "x"; }), "<ok>"},
      // Limits count characters, not bytes: 4096 two-byte characters pass
      // the shape check and reach the codec, 4097 do not.
      {"4096 two-byte characters",
       with([](base::json::Object& o) { o["protected"] = utf8_repeat("\xC3\xA9", 4096); }),
       "Invalid symbol 195, offset 0."},
      {"4097 two-byte characters",
       with([](base::json::Object& o) { o["protected"] = utf8_repeat("\xC3\xA9", 4097); }),
       "invalid signed bootstrap envelope"},
      {"256 three-byte characters in the signature",
       with([](base::json::Object& o) { o["signature"] = utf8_repeat("\xE2\x82\xAC", 256); }),
       "Invalid symbol 226, offset 0."},
      {"257 characters in the signature",
       with([](base::json::Object& o) { o["signature"] = std::string(257, 'A'); }),
       "invalid signed bootstrap envelope"},
      {"plus in the signature",
       with([](base::json::Object& o) {
         std::string s = std::string(o["signature"].as_string());
         // The URL-safe codec refuses '+' in the signature, so the signature is decoded before it
         // is checked.
         s[3] = '+';
         o["signature"] = s;
       }),
       "Invalid symbol 43, offset 3."},
      {"slash in the payload",
       with([](base::json::Object& o) {
         std::string s = std::string(o["payload"].as_string());
         // A '/' in the payload is refused only as a bad signature: the signature covers the
         // payload text as sent, so the changed text stops matching before any decoding.
         s[5] = '/';
         o["payload"] = s;
       }),
       "bootstrap signature is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verify_error(c.envelope), c.error);
  }
}

// ---------------------------------------------------------- decode_url_json

TEST(DecodeUrlJson, CodecSizeAndReaderErrors) {
  // The two quotes plus kMaxDecodedBytes - 2 letters make exactly kMaxDecodedBytes decoded bytes.
  // Adding one space gives one byte more.
  const std::string at_limit = "\"" + std::string(trust::kMaxDecodedBytes - 2, 'a') + "\"";
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // "e30" decodes to "{}". Three characters carry 18 bits for 2 bytes, so the last 2 bits must be
  // zero. '1' differs from '0' in its lowest bit, so "e31" is refused at offset 2. Five characters
  // can never form whole bytes. Empty text decodes to nothing, which the JSON reader calls
  // incomplete. In "{} {}" the second value starts at column 4.
  const Case cases[] = {
      {"valid", base::base64url_encode(R"({"a":1})"), "<ok>"},
      {"2097152 bytes", base::base64url_encode(at_limit), "<ok>"},
      {"2097153 bytes", base::base64url_encode(at_limit + " "), "signed bootstrap is too large"},
      {"padding", base::base64url_encode("{}") + "=", "Invalid symbol 61, offset 3."},
      {"plus", "e+", "Invalid symbol 43, offset 1."},
      {"slash", "e/", "Invalid symbol 47, offset 1."},
      {"length 4n+1", "e30xx", "Invalid input length: 5"},
      {"trailing bits", "e31", "Invalid last symbol 49, offset 2."},
      {"empty text", "", "incomplete JSON at line 1 column 1"},
      {"trailing data", base::base64url_encode("{} {}"), "extra data at line 1 column 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = trust::decode_url_json(c.text);
    EXPECT_EQ(value.ok() ? "<ok>" : value.error().message(), c.error);
  }
}

// ------------------------------------------------------- cacheable_envelope

TEST(CacheableEnvelope, KeepsTheSignedMembersWithinTheCachedFileLimit) {
  // {"format":"tq-signed-v1","payload":"…","protected":"p","signature":"s"}
  const std::size_t frame = base::json::write(parsed(
      R"({"format":"tq-signed-v1","payload":"","protected":"p","signature":"s"})")).size();
  // The four signed members come in sorted order, and extra unsigned members are appended after
  // them.
  const auto envelope = [](std::string payload, std::string extra) {
    return parsed(R"({"format":"tq-signed-v1","payload":")" + payload +
                  R"(","protected":"p","signature":"s")" + extra + "}");
  };
  // frame is the written size with an empty payload. A payload of the remaining length makes the
  // cached text exactly kMaxCachedEnvelopeBytes.
  const std::string at_limit(trust::kMaxCachedEnvelopeBytes - frame, 'A');
  struct Case {
    const char* name;
    Value input;
    std::string result;  // the cached text, or the error
  };
  // Unsigned members are dropped before the size is counted. That is why a junk member as long as
  // the payload does not push the at-limit row over.
  const Case cases[] = {
      {"unsigned members dropped", envelope("e30", R"(,"junk":[1e15,{"a":1}],"zz":null)"),
       R"({"format":"tq-signed-v1","payload":"e30","protected":"p","signature":"s"})"},
      {"at the limit", envelope(at_limit, R"(,"junk":")" + at_limit + "\""),
       base::json::write(envelope(at_limit, ""))},
      {"one byte over", envelope(at_limit + "A", ""), "signed bootstrap is too large to cache"},
      {"member not a string", parsed(R"({"format":1,"payload":"","protected":"","signature":""})"),
       "invalid type for field `format`: an integer, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cached = trust::cacheable_envelope(c.input);
    // Success compares the written JSON text, so both the member order and the dropped members are
    // checked.
    EXPECT_EQ(cached.ok() ? base::json::write(*cached) : cached.error().message(), c.result);
  }
}

// ------------------------------------------------------------ canonical_json

TEST(CanonicalJson, Texts) {
  struct Case {
    std::string input;
    std::string canonical;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[true,null,"x\u0001/"]})", R"({"a":[true,null,"x\u0001/"],"b":1})"},
      {"1.50", "1.5"},
      {"10", "10"},
      {"10.0", "10.0"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"({"ab":1,"a":2,"b":{"z":[],"Z":{}}})", R"({"a":2,"ab":1,"b":{"Z":{},"z":[]}})"},
      {R"("\b\t\n\f\r\u001f\u007f\"\\é")", "\"\\b\\t\\n\\f\\r\\u001f\x7f\\\"\\\\\xC3\xA9\""},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"1e16", "1e16"},
      {"1.5e-7", "1.5e-7"},
      {" [ 1 , 2 ] ", "[1,2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The input is parsed first, so the canonical text depends only on the value, not on the
    // input's spacing or member order.
    EXPECT_EQ(trust::canonical_json(parsed(c.input)), c.canonical);
  }
}

}  // namespace
