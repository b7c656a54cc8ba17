// Fuzzes signed deployment reading and verification past the signatures.
// The input is the deployment record (the envelope's `value`). It is decoded
// as it is, then signed here with a fixed signing key and verified in full
// against a fixed release key. So that mutations reach the release and
// bootstrap checks, a `runtimeManifest` given as text is taken as a
// manifest document and signed with the release key, and a `bootstrap`
// given as text is taken as a bootstrap payload document
// ({"kind":..,"value":..}) and signed with the signing key.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "deployment/deployment.h"
#include "host/config.h"

namespace {

// Unix seconds the deployment is checked against (2026-12-16T00:00:00Z).
constexpr std::uint64_t kNow = 1797379200;

struct Key {
  EVP_PKEY* key = nullptr;

  explicit Key(char fill) {
    const std::string seed(32, fill);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
    if (key == nullptr) std::abort();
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

  std::string spki() const {
    unsigned char* der = nullptr;
    const int size = i2d_PUBKEY(key, &der);
    if (size <= 0) std::abort();
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    return out;
  }

  base::Ed25519PublicKey raw() const {
    base::Ed25519PublicKey out{};
    std::size_t size = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &size) != 1) std::abort();
    return out;
  }
};

std::string key_file_path;
void remove_key_file() { ::unlink(key_file_path.c_str()); }

// The signing key's public half in a temporary PEM file, removed at exit.
host::Config make_config(const Key& signing) {
  char path[] = "/tmp/deployment_fuzz_key_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) std::abort();
  const std::string pem = "-----BEGIN PUBLIC KEY-----\n" + base::base64_encode(signing.spki()) +
                          "\n-----END PUBLIC KEY-----\n";
  if (::write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size())) std::abort();
  ::close(fd);
  key_file_path = path;
  std::atexit(remove_key_file);
  host::Config config;
  config.signing_public_key_file = key_file_path;
  return config;
}

base::json::Value envelope(const Key& signing, std::string_view payload_document) {
  const std::string protected_header =
      base::base64url_encode(R"({"alg":"EdDSA","kid":")" + base::sha256_hex(signing.spki()).substr(0, 16) +
                             R"(","typ":"TQ-SIGNED-V1"})");
  const std::string payload = base::base64url_encode(payload_document);
  base::json::Object out;
  out["format"] = "tq-signed-v1";
  out["protected"] = protected_header;
  out["payload"] = payload;
  out["signature"] = base::base64url_encode(signing.sign(protected_header + "." + payload));
  return out;
}

bool hex64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Key signing('\x2a');
  static const Key release('\x5c');
  static const host::Config config = make_config(signing);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = base::json::parse(text);
  if (!parsed.ok()) return 0;
  base::json::Value record = std::move(parsed).value();
  (void)deployment::client_update::decode(record);

  if (base::json::Object* object = record.if_object()) {
    if (base::json::Value* manifest = object->if_contains("runtimeManifest"); manifest && manifest->is_string()) {
      const std::string document(manifest->get_string());
      *manifest = base::json::Object{{"payload", base::base64_encode(document)},
                                     {"signature", base::base64_encode(release.sign(document))}};
    }
    if (base::json::Value* bootstrap = object->if_contains("bootstrap"); bootstrap && bootstrap->is_string()) {
      *bootstrap = envelope(signing, std::string_view(bootstrap->get_string()));
    }
  }
  base::json::Object payload{{"kind", "proxy-client-deployment"}, {"value", record}};
  const auto verified = deployment::client_update::verify_with_release_key(
      config, envelope(signing, base::json::write(payload)), release.raw(), kNow);
  if (verified.ok()) {
    // What passed holds to the rules the rest of the helper relies on.
    const auto& d = *verified;
    if (d.schema_version != 1 || !hex64(d.deployment_id) || !hex64(d.revision) ||
        !deployment::client_update::valid_device_id(d.device_id) || d.expires_at <= kNow ||
        d.issued_at > kNow + 60 || d.runtime_version < d.minimum_runtime_version ||
        !d.probe_url.starts_with("https://") || d.probe_url.size() > 2048) {
      std::abort();
    }
    if (d.bootstrap && (!d.can_proxy || !d.policy_sha256 || !d.configuration_sha256)) std::abort();
    if (!d.bootstrap && (d.policy_sha256 || d.configuration_sha256 || d.node_id)) std::abort();
  }
  return 0;
}
