// Signed envelope verification: the Ed25519 verifier loaded from a PEM key
// file, the envelope checks down to the carried value, the bounded base64url
// JSON decoder and the canonical JSON text.
#include "trust/envelope.h"

#include <cstring>
#include <utility>

#include "base/files.h"
#include "base/text.h"

namespace trust {
namespace {

constexpr std::string_view kFormat = "tq-signed-v1";
constexpr std::string_view kAlg = "EdDSA";
constexpr std::string_view kTyp = "TQ-SIGNED-V1";
constexpr std::size_t kMaxProtectedChars = 4096;
constexpr std::size_t kMaxPayloadChars = 2097152;
constexpr std::size_t kMaxSignatureChars = 256;

// DER prefix of an Ed25519 SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { OID
// 1.3.101.112 } BIT STRING (33 bytes, no unused bits) }.
constexpr unsigned char kSpkiPrefix[12] = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                           0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::size_t kSpkiSize = 44;

// True when `text` holds at most `limit` characters (Unicode scalar values
// of its UTF-8 text). Text no longer than `limit` bytes always passes, so
// only an oversized member is counted.
bool within_chars(std::string_view text, std::size_t limit) {
  return text.size() <= limit || base::cut_to_scalars(text, limit).size() == text.size();
}

// A view of one string member (the envelope outlives it), so the payload
// text is not copied; failures carry the record reader's messages.
base::Result<std::string_view> string_member(const base::json::Fields& fields,
                                             std::string_view name) {
  const base::json::Value* member = fields.object().if_contains(name);
  const base::json::String* text = member ? member->if_string() : nullptr;
  if (text == nullptr) {
    ASSIGN_OR_RETURN(std::string unexpected, fields.string(name));
    (void)unexpected;
    return base::Error("invalid type for field `" + std::string(name) + "`");
  }
  return std::string_view(*text);
}

struct SignedEnvelopeView {
  std::string_view format;
  std::string_view protected_header;
  std::string_view payload;
  std::string_view signature;
};

base::Result<SignedEnvelopeView> read_signed_envelope(const base::json::Value& envelope) {
  ASSIGN_OR_RETURN(auto fields,
                   base::json::Fields::open(envelope, {"format", "protected", "payload", "signature"},
                                            "a signed envelope", /*reject_unknown=*/false));
  SignedEnvelopeView view;
  ASSIGN_OR_RETURN(view.format, string_member(fields, "format"));
  ASSIGN_OR_RETURN(view.protected_header, string_member(fields, "protected"));
  ASSIGN_OR_RETURN(view.payload, string_member(fields, "payload"));
  ASSIGN_OR_RETURN(view.signature, string_member(fields, "signature"));
  return view;
}

}  // namespace

base::Result<EnvelopeVerifier> EnvelopeVerifier::from_pem(const std::string& path) {
  ASSIGN_OR_RETURN(std::string text, base::read_file(path));
  if (!base::valid_utf8(text)) return base::Error("public key file is not valid UTF-8");

  std::string body;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (line.size() >= 5 && line.substr(0, 5) == "-----") continue;
    // The text is valid UTF-8, and so is every line of it.
    body.append(base::trim_unicode_white_space(line));
  }

  ASSIGN_OR_RETURN(std::string der, base::base64_decode(body));
  return from_spki(der);
}

base::Result<EnvelopeVerifier> EnvelopeVerifier::from_spki(std::string_view der) {
  if (der.size() != kSpkiSize || std::memcmp(der.data(), kSpkiPrefix, sizeof kSpkiPrefix) != 0) {
    return base::Error("invalid Ed25519 signing public key");
  }
  auto key = std::make_shared<base::Ed25519PublicKey>();
  std::memcpy(key->data(), der.data() + sizeof kSpkiPrefix, key->size());
  const base::Sha256Digest digest = base::sha256(der);
  auto key_id = std::make_shared<const std::string>(
      base::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), 8)));
  return EnvelopeVerifier(std::move(key), std::move(key_id));
}

base::Result<base::json::Value> EnvelopeVerifier::verify_value(const base::json::Value& envelope,
                                                               std::string_view kind) const {
  ASSIGN_OR_RETURN(SignedEnvelopeView env, read_signed_envelope(envelope));

  // Length limits come first and are checked on the received text, so an
  // oversized envelope costs nothing more.
  if (env.format != kFormat || !within_chars(env.protected_header, kMaxProtectedChars) ||
      !within_chars(env.payload, kMaxPayloadChars) ||
      !within_chars(env.signature, kMaxSignatureChars)) {
    return base::Error("invalid signed bootstrap envelope");
  }

  ASSIGN_OR_RETURN(base::json::Value header_value, decode_url_json(env.protected_header));
  ASSIGN_OR_RETURN(auto header_fields,
                   base::json::Fields::open(header_value, {"alg", "kid", "typ"},
                                            "an envelope header", /*reject_unknown=*/false));
  EnvelopeHeader header;
  ASSIGN_OR_RETURN(header.alg, header_fields.string("alg"));
  ASSIGN_OR_RETURN(header.kid, header_fields.string("kid"));
  ASSIGN_OR_RETURN(header.typ, header_fields.string("typ"));
  if (header.alg != kAlg || header.typ != kTyp || header.kid != key_id()) {
    return base::Error("bootstrap signing key mismatch");
  }

  ASSIGN_OR_RETURN(std::string signature, base::base64url_decode(env.signature));
  // The signature covers the member texts exactly as received.
  std::string signing_input;
  signing_input.reserve(env.protected_header.size() + 1 + env.payload.size());
  signing_input.append(env.protected_header).append(1, '.').append(env.payload);
  if (!base::ed25519_verify(public_key(), signing_input, signature)) {
    return base::Error("bootstrap signature is invalid");
  }
  std::string().swap(signing_input);

  ASSIGN_OR_RETURN(base::json::Value payload, decode_url_json(env.payload));
  base::json::Object* object = payload.if_object();
  const base::json::Value* payload_kind = object ? object->if_contains("kind") : nullptr;
  const base::json::String* kind_text = payload_kind ? payload_kind->if_string() : nullptr;
  if (kind_text == nullptr || std::string_view(*kind_text) != kind) {
    return base::Error("signed envelope kind is invalid");
  }
  base::json::Value* value = object->if_contains("value");
  if (value == nullptr) return base::Error("signed envelope value is missing");
  // The payload is ours: hand its value out without a deep copy.
  return base::json::Value(std::move(*value));
}

base::Result<base::json::Value> decode_url_json(std::string_view text) {
  ASSIGN_OR_RETURN(std::string bytes, base::base64url_decode(text));
  if (bytes.size() > kMaxDecodedBytes) return base::Error("signed bootstrap is too large");
  return base::json::parse(bytes);
}

base::Result<base::json::Value> cacheable_envelope(const base::json::Value& envelope,
                                                   std::string_view too_large) {
  ASSIGN_OR_RETURN(SignedEnvelopeView view, read_signed_envelope(envelope));
  base::json::Object kept;
  kept["format"] = view.format;
  kept["payload"] = view.payload;
  kept["protected"] = view.protected_header;
  kept["signature"] = view.signature;
  base::json::Value value(std::move(kept));
  if (base::json::write(value).size() > kMaxCachedEnvelopeBytes) {
    return base::Error(std::string(too_large));
  }
  return value;
}

std::string canonical_json(const base::json::Value& value) { return base::json::write(value); }

}  // namespace trust
