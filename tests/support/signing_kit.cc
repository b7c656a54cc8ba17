// The test signing kit: keys, key files, envelopes, grants and bootstraps.
// Signing and base64 encoding are done here with OpenSSL and a codec of the
// kit's own, so the code under test never checks its own output.
#include "support/signing_kit.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "release/manifest.h"
#include "support/temp_dir.h"

namespace test {
namespace {

// Aborts instead of returning, so no kit function ever hands back a half-made key, digest or
// signature.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "signing kit: %s failed\n", what);
  std::abort();
}

// Encodes 3-byte groups as 4 characters each. A trailing single byte gives 2 characters and two
// bytes give 3, plus "==" or "=" when `pad` is set, so 5 bytes give 7 characters, or 8 padded.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                            (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

// Standard alphabet with padding, used for key bodies and release envelopes.
std::string b64(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

// URL-safe alphabet without padding, used for envelope parts and grant parts.
std::string b64url(std::string_view bytes) {
  return encode(bytes, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false);
}

// "=" padding up to a multiple of 4 characters, and at least one "=".
std::string padded(std::string text) {
  // Text that is already a multiple of 4 still gains "====": 8 characters become 12, and 6 become
  // 8.
  do text += '='; while (text.size() % 4 != 0);
  return text;
}

// Bytes whose unpadded base64url text is `chars` long (rounded down to the
// nearest length base64url can produce).
std::size_t bytes_for_chars(std::size_t chars) {
  // Example: 10 characters give 6 bytes from two full groups plus 1 for remainder 2, so 7 bytes.
  // Remainder 1 is never produced, so 9 characters also give 6 bytes, which encode to only 8.
  const std::size_t full = chars / 4 * 3;
  switch (chars % 4) {
    case 2: return full + 1;
    case 3: return full + 2;
    default: return full;
  }
}

// Encodes `object` with a "pad" member sized so the base64url text is
// `chars` long (one "A" appended when that length cannot be produced).
std::string encode_to_length(base::json::Object object, std::size_t chars) {
  // base is the object's JSON size without the pad, and overhead adds the separator, name and
  // quotes of the pad member. With chars 80, want is 60 bytes, and a 25-byte object gives overhead
  // 34, so 26 "x" characters make 60 bytes and 80 characters. When want is no larger than
  // overhead, the pad stays empty and the text comes out longer than asked.
  const std::size_t base = base::json::write(base::json::Value(object)).size();
  const std::size_t want = bytes_for_chars(chars);
  const std::size_t overhead = base + std::string_view(",\"pad\":\"\"").size();
  object["pad"] = std::string(want > overhead ? want - overhead : 0, 'x');
  std::string text = b64url(base::json::write(base::json::Value(std::move(object))));
  // For remainder 1 the text stops one short (8 characters for 9), and one "A" makes the length
  // exact, a length base64url never produces.
  if (chars % 4 == 1 && text.size() + 1 == chars) text += 'A';
  return text;
}

// Lowercase hex of SHA-256, 64 characters. Key ids and policy digests come from it.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    die("SHA-256");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// DER SubjectPublicKeyInfo of the key. The buffer OpenSSL allocated is freed once copied.
std::string spki_of(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key, &der);
  if (size <= 0) die("i2d_PUBKEY");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
  OPENSSL_free(der);
  return out;
}

// A fresh random key of `type`. The caller owns and must free it.
EVP_PKEY* generate(int type) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(type, nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
    die("EVP_PKEY_keygen");
  }
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// The body is split into 64-character lines, each followed by `eol`, and the footer also ends with
// `eol`.
std::string pem(std::string_view label, std::string_view body, std::string_view eol) {
  std::string out = "-----BEGIN " + std::string(label) + "-----" + std::string(eol);
  for (std::size_t i = 0; i < body.size(); i += 64) {
    out += std::string(body.substr(i, 64)) + std::string(eol);
  }
  return out + "-----END " + std::string(label) + "-----" + std::string(eol);
}

}  // namespace

// Owns the OpenSSL key and frees it with the kit. It is held through a unique pointer, so the
// defaulted moves pass ownership along.
struct SigningKit::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

base::json::Value EnvelopeParts::value() const {
  base::json::Object object;
  object["format"] = format;
  object["protected"] = protected_header;
  object["payload"] = payload;
  object["signature"] = signature;
  return object;
}

// bootstrap_value hashes this value with digest_of when no policySha256 is given.
base::json::Value default_policy() {
  base::json::Object tls;
  tls["enabled"] = true;
  tls["server_name"] = "@proxy.server_name";
  base::json::Object managed;
  managed["type"] = "hysteria2";
  managed["tag"] = "company-proxy";
  managed["server"] = "@proxy.server";
  managed["server_port"] = 0;
  managed["password"] = "@proxy.grant";
  managed["tls"] = std::move(tls);
  base::json::Object direct;
  direct["type"] = "direct";
  direct["tag"] = "direct";

  base::json::Object remote_dns;
  remote_dns["type"] = "https";
  remote_dns["tag"] = "remote";
  remote_dns["server"] = "1.1.1.1";
  remote_dns["detour"] = "company-proxy";
  base::json::Object local_dns;
  local_dns["type"] = "local";
  local_dns["tag"] = "local";
  base::json::Object direct_dns;  // IP-addressed, no detour: the management resolver
  direct_dns["type"] = "udp";
  direct_dns["tag"] = "direct-dns";
  direct_dns["server"] = "9.9.9.9";
  base::json::Object dns;
  // The order of the servers array is part of the value and so of its digest: remote, direct-dns,
  // local.
  dns["servers"] =
      base::json::Array{std::move(remote_dns), std::move(direct_dns), std::move(local_dns)};
  dns["final"] = "remote";

  base::json::Object route;
  route["rules"] = base::json::Array();
  route["final"] = "company-proxy";

  base::json::Object tun;
  tun["type"] = "tun";
  tun["tag"] = "tun-in";
  tun["address"] = base::json::Array{"172.19.0.1/30"};
  tun["auto_route"] = true;
  tun["strict_route"] = true;
  tun["stack"] = "system";

  base::json::Object log;
  log["level"] = "info";

  base::json::Object policy;
  policy["log"] = std::move(log);
  policy["dns"] = std::move(dns);
  policy["inbounds"] = base::json::Array{std::move(tun)};
  policy["outbounds"] = base::json::Array{std::move(managed), std::move(direct)};
  policy["route"] = std::move(route);
  return policy;
}

// The digest is over the exact text base::json::write produces, so any change in member order or
// spacing changes it.
std::string digest_of(const base::json::Value& policy) {
  return sha256_hex(base::json::write(policy));
}

// Adds a space after each ':' and ',' outside strings, tracking escapes so that \" does not end a
// string. For example, {"a":"x,y","b":1} becomes {"a": "x,y", "b": 1}: the same JSON in different
// bytes.
std::string respace(std::string_view text) {
  std::string out;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    out += c;
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ':' || c == ',') {
      out += ' ';
    }
  }
  return out;
}

// Precedence: a given claims_part is used as is; otherwise claims_text is encoded; otherwise
// claims are built from extra plus did, exp and nid. nid falls back to node_id unless omit_nid is
// set.
std::string make_grant(const GrantRecipe& recipe, std::string_view node_id) {
  std::string claims_part;
  if (recipe.claims_part) {
    claims_part = *recipe.claims_part;
  } else {
    std::string claims_text;
    if (recipe.claims_text) {
      claims_text = *recipe.claims_text;
    } else {
      base::json::Object claims = recipe.extra;
      if (recipe.did) claims["did"] = *recipe.did;
      if (recipe.exp) claims["exp"] = *recipe.exp;
      if (!recipe.omit_nid) claims["nid"] = recipe.nid ? *recipe.nid : std::string(node_id);
      claims_text = base::json::write(base::json::Value(std::move(claims)));
    }
    claims_part = b64url(claims_text);
  }
  // Part counts of 1 or less give the claims alone, 2 gives header.claims, and 3 adds the
  // signature part. Each further part adds ".x", so 5 gives header.claims.signature.x.x.
  if (recipe.parts <= 1) return claims_part;
  std::string grant = recipe.header_part + "." + claims_part;
  if (recipe.parts >= 3) grant += "." + recipe.signature_part;
  for (int i = 3; i < recipe.parts; ++i) grant += ".x";
  return grant;
}

// Optional members appear only when set. grant_text replaces the made grant, and policySha256
// defaults to the digest of the policy.
base::json::Value bootstrap_value(const BootstrapRecipe& recipe) {
  base::json::Object node;
  node["id"] = recipe.node.id;
  node["host"] = recipe.node.host;
  node["port"] = recipe.node.port;
  node["serverName"] = recipe.node.server_name;
  node["region"] = recipe.node.region;
  if (recipe.node.reality) node["reality"] = *recipe.node.reality;

  base::json::Object bootstrap;
  bootstrap["schemaVersion"] = recipe.schema_version;
  bootstrap["issuedAt"] = recipe.issued_at;
  bootstrap["expiresAt"] = recipe.expires_at;
  bootstrap["engine"] = recipe.engine;
  if (recipe.managed_outbound_tag) bootstrap["managedOutboundTag"] = *recipe.managed_outbound_tag;
  bootstrap["grant"] = recipe.grant_text ? *recipe.grant_text : make_grant(recipe.grant, recipe.node.id);
  if (recipe.credential) {
    base::json::Object credential;
    if (recipe.credential->uuid) credential["uuid"] = *recipe.credential->uuid;
    if (recipe.credential->username) credential["username"] = *recipe.credential->username;
    if (recipe.credential->password) credential["password"] = *recipe.credential->password;
    if (recipe.credential->expires_at) credential["expiresAt"] = *recipe.credential->expires_at;
    bootstrap["credential"] = std::move(credential);
  }
  bootstrap["node"] = std::move(node);
  bootstrap["policySha256"] = recipe.policy_sha256 ? *recipe.policy_sha256 : digest_of(recipe.policy);
  bootstrap["policy"] = recipe.policy;
  // edit runs last, so it can change or remove anything set above.
  if (recipe.edit) recipe.edit(bootstrap);
  return bootstrap;
}

// Each kit gets a random key. key_id_ is the first 16 hex characters of the SPKI's SHA-256.
SigningKit::SigningKit() : key_(std::make_unique<Key>()) {
  key_->pkey = generate(EVP_PKEY_ED25519);
  spki_ = spki_of(key_->pkey);
  key_id_ = sha256_hex(spki_).substr(0, 16);
}

// Requires exactly 32 seed bytes, and the same seed always gives the same key pair and key id.
SigningKit::SigningKit(std::string_view seed) : key_(std::make_unique<Key>()) {
  if (seed.size() != 32) die("seed of 32 bytes");
  key_->pkey = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (key_->pkey == nullptr) die("EVP_PKEY_new_raw_private_key");
  spki_ = spki_of(key_->pkey);
  key_id_ = sha256_hex(spki_).substr(0, 16);
}

SigningKit::~SigningKit() = default;
SigningKit::SigningKit(SigningKit&&) noexcept = default;
SigningKit& SigningKit::operator=(SigningKit&&) noexcept = default;

std::string SigningKit::public_key_pem(PemForm form) const {
  const std::string body = b64(spki_);
  // kCrlf changes the line ends, kOtherLabel the label, and kBare drops the armour. kIndented
  // scatters spaces, tabs and a blank line through the body.
  switch (form) {
    case PemForm::kPlain:
      return pem("PUBLIC KEY", body, "\n");
    case PemForm::kCrlf:
      return pem("PUBLIC KEY", body, "\r\n");
    case PemForm::kIndented:
      // Splits the body at 20 and 40 characters. A 44-byte Ed25519 SPKI encodes to 60.
      return "-----BEGIN PUBLIC KEY-----\n  " + body.substr(0, 20) + " \t\n\t" + body.substr(20, 20) +
             "\n    " + body.substr(40) + "  \n\n-----END PUBLIC KEY-----\n";
    case PemForm::kOtherLabel:
      return pem("SIGNING KEY", body, "\n");
    case PemForm::kBare:
      return body;
    case PemForm::kRawKey: {
      // The raw 32-byte key, not an SPKI, under the usual label.
      std::string raw(32, '\0');
      std::size_t size = raw.size();
      if (EVP_PKEY_get_raw_public_key(key_->pkey, reinterpret_cast<unsigned char*>(raw.data()),
                                      &size) != 1) {
        die("EVP_PKEY_get_raw_public_key");
      }
      return pem("PUBLIC KEY", b64(raw), "\n");
    }
    case PemForm::kX25519: {
      // A fresh X25519 key in a well-formed SPKI, unrelated to this kit's signing key.
      EVP_PKEY* other = generate(EVP_PKEY_X25519);
      std::string der = spki_of(other);
      EVP_PKEY_free(other);
      return pem("PUBLIC KEY", b64(der), "\n");
    }
  }
  // Reached only for a value outside the enumerators.
  return {};
}

void SigningKit::write_public_key_pem(const std::string& path, PemForm form) const {
  write_text(path, public_key_pem(form), 0644);
}

trust::EnvelopeVerifier SigningKit::verifier() const {
  // Built from the same SPKI, so it accepts this kit's signatures.
  auto verifier = trust::EnvelopeVerifier::from_spki(spki_);
  if (!verifier.ok()) die("EnvelopeVerifier::from_spki");
  return std::move(verifier).value();
}

// Ed25519 signs the whole message in one pass, which is why no digest is passed to DigestSignInit.
// The signature is 64 bytes.
std::string SigningKit::sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  if (ctx == nullptr || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    die("EVP_DigestSign");
  }
  EVP_MD_CTX_free(ctx);
  return signature;
}

// Header and payload are built from the recipe unless header_text or payload_text replace them.
// kid defaults to this kit's key id.
EnvelopeParts SigningKit::envelope_parts(const EnvelopeRecipe& recipe) const {
  base::json::Object header;
  header["alg"] = recipe.alg;
  header["kid"] = recipe.kid ? *recipe.kid : key_id_;
  header["typ"] = recipe.typ;
  base::json::Object payload;
  payload["kind"] = recipe.kind;
  if (recipe.value) payload["value"] = *recipe.value;

  std::string header_text =
      recipe.header_text ? *recipe.header_text : base::json::write(base::json::Value(header));
  std::string payload_text =
      recipe.payload_text ? *recipe.payload_text : base::json::write(base::json::Value(payload));

  EnvelopeParts parts;
  parts.format = recipe.format;
  // Length shaping applies only to built objects. Given text is encoded as it stands.
  parts.protected_header = recipe.protected_chars > 0 && !recipe.header_text
                               ? encode_to_length(header, recipe.protected_chars)
                               : b64url(header_text);
  parts.payload = recipe.payload_chars > 0 && !recipe.payload_text
                      ? encode_to_length(std::move(payload), recipe.payload_chars)
                      : b64url(payload_text);
  // Padding is added before signing, so the signature covers the padded parts.
  if (recipe.pad_protected) parts.protected_header = padded(parts.protected_header);
  if (recipe.pad_payload) parts.payload = padded(parts.payload);

  // The signing input is the encoded protected header, ".", and the encoded payload.
  std::string signature = recipe.signature_bytes
                              ? *recipe.signature_bytes
                              : sign(parts.protected_header + "." + parts.payload);
  // Flipping the lowest bit of the first byte after signing keeps a 64-byte signature that no
  // longer matches.
  if (recipe.bad_signature) signature[0] = static_cast<char>(signature[0] ^ 1);
  parts.signature = b64url(signature);
  if (recipe.pad_signature) parts.signature = padded(parts.signature);

  // Respacing replaces a part after signing, so the signature covers the compact text while the
  // envelope carries the spaced one. It also discards any shaping or padding of that part.
  if (recipe.respace_header) parts.protected_header = b64url(respace(header_text));
  if (recipe.respace_payload) parts.payload = b64url(respace(payload_text));
  return parts;
}

base::json::Value SigningKit::envelope(const EnvelopeRecipe& recipe) const {
  return envelope_parts(recipe).value();
}

base::json::Value SigningKit::bootstrap_envelope(const BootstrapRecipe& recipe,
                                                 EnvelopeRecipe envelope) const {
  envelope.value = bootstrap_value(recipe);
  return envelope_parts(envelope).value();
}

std::string SigningKit::bootstrap_envelope_text(const BootstrapRecipe& recipe,
                                                EnvelopeRecipe envelope) const {
  return base::json::write(bootstrap_envelope(recipe, std::move(envelope)));
}

AssetRecipe asset_of(std::string_view name, std::string_view content) {
  // Size and digest describe `content` exactly.
  return AssetRecipe{.name = base::json::String(name),
                     .size = static_cast<std::uint64_t>(content.size()),
                     .sha256 = base::json::String(sha256_hex(content))};
}

// Assets follow the order of names(). A name missing from `release` makes at() throw
// std::out_of_range.
std::vector<AssetRecipe> release_assets(const std::map<std::string, std::string>& release) {
  std::vector<AssetRecipe> assets;
  for (std::string_view name : release::runtime_update::names()) {
    assets.push_back(asset_of(name, release.at(std::string(name))));
  }
  return assets;
}

std::string sha256_text(std::string_view data) { return sha256_hex(data); }

std::string release_content(std::string_view name) {
  return "stand-in content of " + std::string(name) + "\n";
}

// manifest_text bypasses everything else. Without files, the three default names get
// release_content bytes.
std::string SigningKit::release_manifest_text(const ReleaseRecipe& recipe) {
  if (recipe.manifest_text) return *recipe.manifest_text;
  std::vector<AssetRecipe> files;
  if (recipe.files) {
    files = *recipe.files;
  } else {
    for (std::string_view name : {"brumaldoxen-proxy-helper", "sing-box", "libcronet.so"}) {
      files.push_back(asset_of(name, release_content(name)));
    }
  }
  base::json::Array entries;
  for (const AssetRecipe& file : files) {
    entries.push_back(base::json::Object{{"name", file.name}, {"size", file.size}, {"sha256", file.sha256}});
  }
  base::json::Object manifest{{"version", recipe.version},
                              {"platform", recipe.platform},
                              {"interfaceVersion", recipe.interface_version},
                              {"expiresAt", recipe.expires_at},
                              {"files", std::move(entries)}};
  // edit runs on the finished object, before it is written.
  if (recipe.edit) recipe.edit(manifest);
  return base::json::write(manifest);
}

std::string SigningKit::release_envelope_text(const ReleaseRecipe& recipe) const {
  const std::string manifest = release_manifest_text(recipe);
  // The signature covers the compact manifest, so respace_manifest leaves it over different bytes
  // than the payload carries. bad_signature flips one bit of byte 7.
  std::string signature = recipe.signature_bytes ? *recipe.signature_bytes : sign(manifest);
  if (recipe.bad_signature) signature[7] = static_cast<char>(signature[7] ^ 0x10);
  std::string payload = b64(recipe.respace_manifest ? respace(manifest) : manifest);
  if (recipe.unpadded_payload) {
    // Requires at least one '=' to strip, then strips every trailing '='.
    if (payload.back() != '=') die("a payload length that needs padding");
    while (payload.back() == '=') payload.pop_back();
  }
  base::json::Object envelope{{"payload", payload}, {"signature", b64(signature)}};
  if (recipe.edit_envelope) recipe.edit_envelope(envelope);
  return base::json::write(envelope);
}

base::json::Value SigningKit::deployment_value(const DeploymentRecipe& recipe) const {
  // A given payload is returned whole, skipping every default below.
  if (recipe.payload) return *recipe.payload;
  // Release manifests are signed with the fixed test release key, whatever key this kit holds.
  static const SigningKit release_kit(kTestReleaseSeed);
  const std::uint64_t now =
      recipe.now ? *recipe.now : static_cast<std::uint64_t>(std::time(nullptr));
  auto pick = [](const std::optional<base::json::Value>& given, base::json::Value fallback) {
    return given ? *given : std::move(fallback);
  };

  base::json::Object payload;
  payload["schemaVersion"] = pick(recipe.schema_version, 1);
  payload["deploymentId"] = pick(recipe.deployment_id, base::json::String(kTestDeploymentId));
  payload["revision"] = pick(recipe.revision, base::json::String(kTestRevision));
  payload["deviceId"] = pick(recipe.device_id, base::json::String(kTestDeviceId));
  payload["platform"] = pick(recipe.platform, "linux-x86_64");
  payload["issuedAt"] = pick(recipe.issued_at, now);
  const base::json::Value& issued = payload["issuedAt"];
  // When issuedAt was given as a non-integer, expiresAt falls back to now plus 3600.
  const std::uint64_t issued_at = issued.is_uint64()  ? issued.get_uint64()
                                  : issued.is_int64() ? static_cast<std::uint64_t>(issued.get_int64())
                                                      : now;
  payload["expiresAt"] = pick(recipe.expires_at, issued_at + 3600);
  payload["runtimeVersion"] = pick(recipe.runtime_version, recipe.release.version);
  // Defaults to the runtimeVersion value set just above.
  payload["minimumRuntimeVersion"] =
      pick(recipe.minimum_runtime_version, payload["runtimeVersion"]);
  if (recipe.runtime_manifest) {
    payload["runtimeManifest"] = *recipe.runtime_manifest;
  } else {
    auto release = base::json::parse(release_kit.release_envelope_text(recipe.release));
    if (!release.ok()) die("parsing the release envelope");
    payload["runtimeManifest"] = std::move(release).value();
  }
  payload["activation"] = pick(recipe.activation, "automatic");
  if (recipe.required_after) payload["requiredAfter"] = *recipe.required_after;
  payload["canProxy"] = pick(recipe.can_proxy, true);
  // The session bootstrap is enveloped with this kit's key and session_envelope. policySha256 is
  // copied from it (null when absent), and nodeId from its node's id.
  if (recipe.session) {
    const base::json::Value session = bootstrap_value(*recipe.session);
    EnvelopeRecipe envelope = recipe.session_envelope;
    envelope.value = session;
    payload["bootstrap"] = envelope_parts(envelope).value();
    const base::json::Object& object = session.as_object();
    const base::json::Value* policy_sha256 = object.if_contains("policySha256");
    payload["policySha256"] = policy_sha256 ? *policy_sha256 : base::json::Value(nullptr);
    payload["configurationSha256"] = base::json::String(kTestConfigurationSha256);
    const base::json::Value* node = object.if_contains("node");
    const base::json::Value* id =
        node && node->is_object() ? node->as_object().if_contains("id") : nullptr;
    if (id) payload["nodeId"] = *id;
  }
  // These explicit values are set after the session, so they override what it derived.
  if (recipe.bootstrap) payload["bootstrap"] = *recipe.bootstrap;
  if (recipe.configuration_sha256) payload["configurationSha256"] = *recipe.configuration_sha256;
  if (recipe.policy_sha256) payload["policySha256"] = *recipe.policy_sha256;
  if (recipe.node_id) payload["nodeId"] = *recipe.node_id;
  payload["probeUrl"] = pick(recipe.probe_url, "https://probe.example.net/generate_204");
  // omit runs before extra and edit, so a member named in both ends up present.
  for (const std::string& name : recipe.omit) payload.erase(name);
  for (const auto& member : recipe.extra) payload[member.key()] = member.value();
  if (recipe.edit) recipe.edit(payload);
  return payload;
}

base::json::Value SigningKit::deployment_envelope(const DeploymentRecipe& recipe) const {
  EnvelopeRecipe envelope = recipe.envelope;
  envelope.value = deployment_value(recipe);
  return envelope_parts(envelope).value();
}

std::string SigningKit::deployment_envelope_text(const DeploymentRecipe& recipe) const {
  return base::json::write(deployment_envelope(recipe));
}

// As in key(), the last 32 bytes of the SPKI are the raw key.
std::string SigningKit::raw_public_key() const { return spki_.substr(spki_.size() - 32); }

// Gives 64 lowercase hex characters.
std::string SigningKit::public_key_hex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw_public_key()) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace test
