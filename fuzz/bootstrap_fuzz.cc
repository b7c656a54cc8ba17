// Fuzzes bootstrap verification past the signature: arbitrary bytes are the
// payload document of an envelope that a fixed in-process key signs on the
// fly, so the input reaches the bootstrap reader, the field rules, the grant
// and the policy digest. The grant claims reader also sees the raw bytes.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "trust/bootstrap.h"
#include "trust/envelope.h"

namespace {

// Unix seconds the grant expiry is compared with (2026-12-16T00:00:00Z).
constexpr std::uint64_t kNow = 1797379200;

struct Signer {
  EVP_PKEY* key = nullptr;
  std::string spki;
  std::string protected_header;  // base64url header naming the key id

  Signer() {
    const std::string seed(32, '\x2a');
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(seed.data()),
                                       seed.size());
    unsigned char* der = nullptr;
    const int size = key ? i2d_PUBKEY(key, &der) : -1;
    if (size <= 0) std::abort();
    spki.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    const std::string key_id = base::sha256_hex(spki).substr(0, 16);
    protected_header = base::base64url_encode(R"({"alg":"EdDSA","kid":")" + key_id +
                                              R"(","typ":"TQ-SIGNED-V1"})");
  }

  std::string sign(std::string_view message) const {
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      std::abort();
    }
    EVP_MD_CTX_free(ctx);
    return signature;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  static const trust::EnvelopeVerifier verifier = [] {
    auto result = trust::EnvelopeVerifier::from_spki(signer.spki);
    if (!result.ok()) std::abort();
    return std::move(result).value();
  }();

  const std::string_view document(reinterpret_cast<const char*>(data), size);
  (void)trust::grant_claims(document);

  base::json::Object envelope;
  envelope["format"] = "tq-signed-v1";
  envelope["protected"] = signer.protected_header;
  const std::string payload = base::base64url_encode(document);
  envelope["payload"] = payload;
  envelope["signature"] = base::base64url_encode(signer.sign(signer.protected_header + "." + payload));
  const base::json::Value value(std::move(envelope));

  auto enforced = verifier.verify_with_expiry(value, true, kNow);
  auto relaxed = verifier.verify_with_expiry(value, false, kNow);
  // Enforcing the expiry can only refuse more.
  if (enforced.ok() && !relaxed.ok()) std::abort();
  if (enforced.ok()) {
    // What passed holds to the rules the rest of the helper relies on.
    if (!trust::valid_node_id(enforced->node.id)) std::abort();
    if (trust::policy_digest(enforced->policy) != enforced->policy_sha256) std::abort();
    auto claims = trust::grant_claims(enforced->grant);
    if (!claims.ok() || claims->nid != enforced->node.id || claims->exp <= kNow) std::abort();
  }
  return 0;
}
