// Fuzzes envelope verification: arbitrary bytes are read as JSON and, when
// they parse, verified as an envelope under a fixed key; the same bytes are
// also fed to the base64url JSON decoder.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "trust/envelope.h"

namespace {

// The verifier of a fixed Ed25519 key (seed of 32 bytes 0x2a), so envelopes
// signed by that key in the seed corpus get past the signature check.
const trust::EnvelopeVerifier& fixed_verifier() {
  static const trust::EnvelopeVerifier verifier = [] {
    const std::string seed(32, '\x2a');
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
    unsigned char* der = nullptr;
    const int size = key ? i2d_PUBKEY(key, &der) : -1;
    if (size <= 0) std::abort();
    auto result = trust::EnvelopeVerifier::from_spki(
        std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size)));
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    if (!result.ok()) std::abort();
    return std::move(result).value();
  }();
  return verifier;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const trust::EnvelopeVerifier& verifier = fixed_verifier();

  auto decoded = trust::decode_url_json(bytes);
  if (decoded.ok()) (void)trust::canonical_json(*decoded);

  auto envelope = base::json::parse(bytes);
  if (!envelope.ok()) return 0;
  const base::json::Value before = *envelope;
  for (std::string_view kind : {"proxy-client-bootstrap", "proxy-client-deployment"}) {
    auto value = verifier.verify_value(*envelope, kind);
    if (value.ok()) (void)trust::canonical_json(*value);
  }
  // Verification never changes the envelope it was given.
  if (!base::json::equal(before, *envelope)) std::abort();
  return 0;
}
