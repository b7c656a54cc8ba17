// Fuzzes runtime release verification. The first input byte picks the mode:
// even, the rest is the envelope as received; odd, the rest is a manifest
// document that is signed here with a fixed key and wrapped in an envelope,
// so mutations of the manifest get past the signature to the record reader
// and the release checks. Whatever verifies must hold what was checked.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "release/manifest.h"

namespace {

using release::runtime_update::Manifest;

struct Signer {
  EVP_PKEY* key = nullptr;
  base::Ed25519PublicKey public_key{};

  Signer() {
    const std::string seed(32, '\x5c');
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
    std::size_t length = public_key.size();
    if (key == nullptr || EVP_PKEY_get_raw_public_key(key, public_key.data(), &length) != 1) std::abort();
  }

  std::string sign(std::string_view message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    if (context == nullptr || EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
      std::abort();
    }
    EVP_MD_CTX_free(context);
    return signature;
  }
};

const Signer& signer() {
  static const Signer instance;
  return instance;
}

// What verify promises about a manifest it returns.
void check(const Manifest& manifest, std::uint64_t current, std::uint64_t now) {
  if (manifest.platform != "linux-x86_64" || manifest.interface_version != 2 ||
      manifest.version <= current || manifest.expires_at <= now || manifest.files.size() != 3) {
    std::abort();
  }
  for (std::string_view name : release::runtime_update::names()) {
    int count = 0;
    for (const auto& asset : manifest.files) {
      if (asset.name != name) continue;
      ++count;
      if (asset.size < 1 || asset.size > 201326592 || asset.sha256.size() != 64) std::abort();
    }
    if (count != 1) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr std::uint64_t kNow = 1797379200;
  constexpr std::uint64_t kCurrent = 2026111601;
  std::string envelope;
  if (data[0] % 2 == 0) {
    envelope.assign(rest);
  } else {
    base::json::Object object{{"payload", base::base64_encode(rest)},
                              {"signature", base::base64_encode(signer().sign(rest))}};
    envelope = base::json::write(object);
  }
  auto manifest = release::runtime_update::verify(envelope, signer().public_key, kCurrent, kNow);
  if (manifest.ok()) check(*manifest, kCurrent, kNow);
  return 0;
}
