// Signed envelopes: the verifier built from the service's Ed25519 public key,
// envelope verification down to the carried value, the bounded base64url
// JSON decoder and the canonical JSON text.
// Folder trust/: may use base/ and host/.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"

namespace trust {

struct Bootstrap;
class EnvelopeVerifier;

// The value of a "proxy-client-bootstrap" envelope whose signature, kind and
// value member an EnvelopeVerifier has checked; only a verifier makes one,
// and it stays as trusted as the key of the verifier that made it.
// It lets a caller that needs the raw value first (to compare it with a
// deployment) finish the bootstrap's own checks without verifying the
// envelope a second time.
class VerifiedBootstrapValue {
 public:
  const base::json::Value& value() const { return value_; }

 private:
  friend class EnvelopeVerifier;
  explicit VerifiedBootstrapValue(base::json::Value value) : value_(std::move(value)) {}
  base::json::Value value_;
};

inline constexpr std::size_t kMaxDecodedBytes = 2097152;
// The largest cached envelope file ("signed-bootstrap.json",
// "pending-bootstrap.json") that the upgrade check reads.
inline constexpr std::size_t kMaxCachedEnvelopeBytes = 2097152;

// The four members of an envelope; members with other names are ignored.
struct SignedEnvelope {
  std::string format;
  std::string protected_header;  // `protected`
  std::string payload;
  std::string signature;
};

// The header inside `protected`; members with other names are ignored.
struct EnvelopeHeader {
  std::string alg;
  std::string kid;
  std::string typ;
};

// Immutable after construction; safe to share between threads.
class EnvelopeVerifier {
 public:
  // Reads a PEM (or bare base64) SubjectPublicKeyInfo of an Ed25519 key.
  static base::Result<EnvelopeVerifier> from_pem(const std::string& path);
  // From the 44-byte SubjectPublicKeyInfo (used by from_pem and tests).
  static base::Result<EnvelopeVerifier> from_spki(std::string_view der);

  // Verifies `envelope` and returns a copy of its payload's `value`, which
  // must carry `kind`. The envelope is not changed.
  base::Result<base::json::Value> verify_value(const base::json::Value& envelope,
                                               std::string_view kind) const;

  // Verifies a "proxy-client-bootstrap" envelope into a checked Bootstrap:
  // the record's shape, every field rule, the grant against the node and,
  // when `enforce_expiry`, against the clock (`now` in Unix seconds; nullopt
  // reads the wall clock), and the policy digest. Defined in bootstrap.cc.
  base::Result<Bootstrap> verify_with_expiry(const base::json::Value& envelope,
                                             bool enforce_expiry,
                                             std::optional<std::uint64_t> now = std::nullopt) const;
  // The envelope step of verify_with_expiry alone: verify_value for a
  // "proxy-client-bootstrap" envelope.
  base::Result<VerifiedBootstrapValue> verify_bootstrap_value(
      const base::json::Value& envelope) const;
  // The rest of verify_with_expiry, in its order and with its messages, on a
  // value already verified. Defined in bootstrap.cc.
  base::Result<Bootstrap> verify_with_expiry(VerifiedBootstrapValue verified, bool enforce_expiry,
                                             std::optional<std::uint64_t> now = std::nullopt) const;

  const std::string& key_id() const { return *key_id_; }
  const base::Ed25519PublicKey& public_key() const { return *public_key_; }

 private:
  EnvelopeVerifier(std::shared_ptr<const base::Ed25519PublicKey> key,
                   std::shared_ptr<const std::string> key_id)
      : public_key_(std::move(key)), key_id_(std::move(key_id)) {}
  std::shared_ptr<const base::Ed25519PublicKey> public_key_;
  std::shared_ptr<const std::string> key_id_;
};

// base64url (no padding) text -> bytes -> one JSON document. Decoded bytes
// over 2097152 fail with "signed bootstrap is too large".
base::Result<base::json::Value> decode_url_json(std::string_view text);

// What the helper stores of an envelope it accepted: an object with only the
// four members the signature and the verifier look at (other members are
// never verified, so they are never kept). Fails with "signed bootstrap is
// too large to cache" when its compact text would be longer than
// kMaxCachedEnvelopeBytes (the upgrade check would refuse the file), and
// with the JSON reader's message when a member is missing or not a string.
// `too_large` replaces the first message for envelopes that are not
// bootstraps.
base::Result<base::json::Value> cacheable_envelope(
    const base::json::Value& envelope,
    std::string_view too_large = "signed bootstrap is too large to cache");

// The canonical text of a JSON value (the compact sorted writer).
std::string canonical_json(const base::json::Value& value);

}  // namespace trust
