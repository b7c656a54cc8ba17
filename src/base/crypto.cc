// SHA-256 and Ed25519 through OpenSSL, the strict base64 codec, hex and the
// operating system's random source.
#include "base/crypto.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>

namespace base {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xff;

struct DecodeTable {
  std::uint8_t value[256];
};

constexpr DecodeTable make_table(const char* alphabet) {
  DecodeTable table{};
  for (auto& v : table.value) v = kInvalid;
  for (int i = 0; i < 64; ++i) table.value[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr DecodeTable kStandardTable = make_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);

Error invalid_symbol(unsigned char byte, std::size_t offset) {
  return Error("Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".");
}

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  std::size_t rest = n - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes `text`, whose first `symbols` bytes are all in the alphabet of
// `table` (checked by the caller), and whose symbol count mod 4 is not 1.
// Fails only when the last symbol carries bits that no output byte holds.
Result<std::string> decode_symbols(std::string_view text, std::size_t symbols,
                                   const DecodeTable& table) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::uint8_t* v = table.value;
  const std::size_t full = symbols / 4;
  std::size_t rest = symbols % 4;
  std::string out;
  out.resize(full * 3 + (rest == 0 ? 0 : rest - 1));
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Sized once and written through a pointer: this runs over multi-megabyte
  // payloads on every verification.
  for (std::size_t q = 0; q < full; ++q, p += 4, o += 3) {
    std::uint32_t bits = (std::uint32_t{v[p[0]]} << 18) | (std::uint32_t{v[p[1]]} << 12) |
                         (std::uint32_t{v[p[2]]} << 6) | v[p[3]];
    o[0] = static_cast<unsigned char>(bits >> 16);
    o[1] = static_cast<unsigned char>(bits >> 8);
    o[2] = static_cast<unsigned char>(bits);
  }
  const std::size_t i = full * 4;
  if (rest == 2) {
    std::uint8_t last = v[p[1]];
    if ((last & 0x0f) != 0) {
      return Error("Invalid last symbol " + std::to_string(p[1]) + ", offset " +
                   std::to_string(i + 1) + ".");
    }
    o[0] = static_cast<unsigned char>((v[p[0]] << 2) | (last >> 4));
  } else if (rest == 3) {
    std::uint8_t last = v[p[2]];
    if ((last & 0x03) != 0) {
      return Error("Invalid last symbol " + std::to_string(p[2]) + ", offset " +
                   std::to_string(i + 2) + ".");
    }
    std::uint32_t bits = (std::uint32_t{v[p[0]]} << 18) | (std::uint32_t{v[p[1]]} << 12) |
                         (std::uint32_t{last} << 6);
    o[0] = static_cast<unsigned char>(bits >> 16);
    o[1] = static_cast<unsigned char>(bits >> 8);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
  Sha256Digest digest{};
  unsigned int size = 0;
  // EVP_Digest with SHA-256 cannot fail short of memory exhaustion; a failure
  // would leave an all-zero digest, which matches nothing that was signed.
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                    std::string_view signature) {
  if (signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0x0f];
  }
  return out;
}

Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return Error("invalid hexadecimal text");
  std::string out;
  out.resize(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error("invalid hexadecimal text");
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  return out;
}

// Standard variant, canonical padding. Checks, in this order:
//  1. Every byte before the first "=" must be in the alphabet, else
//     "Invalid symbol" at the first offending byte.
//  2. A "=" is misplaced (reported as "Invalid symbol 61" at the first "=")
//     when it follows 0 or 1 symbols of the last quad, when anything other
//     than "=" follows it, or when there is more of it than the quad needs.
//  3. With no "=" at all, a symbol count of 4n+1 is "Invalid input length"
//     (the count is the whole input length then).
//  4. Too few "=" for the last quad (none included: every input length that
//     is not a multiple of 4 ends here) is "Invalid padding".
//  5. Non-zero trailing bits in the last symbol: "Invalid last symbol".
// Empty input decodes to nothing.
Result<std::string> base64_decode(std::string_view text) {
  std::size_t symbols = 0;
  while (symbols < text.size() && text[symbols] != '=') {
    auto byte = static_cast<unsigned char>(text[symbols]);
    if (kStandardTable.value[byte] == kInvalid) return invalid_symbol(byte, symbols);
    ++symbols;
  }
  std::size_t in_quad = symbols % 4;
  if (symbols < text.size()) {
    // Padding starts at `symbols`.
    if (in_quad < 2) return invalid_symbol('=', symbols);
    for (std::size_t i = symbols; i < text.size(); ++i) {
      if (text[i] != '=') return invalid_symbol('=', symbols);
    }
    if (text.size() - symbols > 4 - in_quad) return invalid_symbol('=', symbols);
  }
  if (in_quad == 1) return Error("Invalid input length: " + std::to_string(text.size()));
  if (in_quad != 0 && text.size() - symbols != 4 - in_quad) return Error("Invalid padding");
  return decode_symbols(text, symbols, kStandardTable);
}

// URL-safe variant without padding: "=" is outside the alphabet like any
// other byte; a symbol count of 4n+1 is "Invalid input length"; then the
// trailing-bits check.
Result<std::string> base64url_decode(std::string_view text) {
  // Every invalid byte maps to 0xff, so OR-ing the table values finds one
  // without a branch per byte; only then is the first one looked for.
  std::uint8_t seen = 0;
  for (unsigned char byte : text) seen |= kUrlTable.value[byte];
  if (seen == kInvalid) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      auto byte = static_cast<unsigned char>(text[i]);
      if (kUrlTable.value[byte] == kInvalid) return invalid_symbol(byte, i);
    }
  }
  if (text.size() % 4 == 1) return Error("Invalid input length: " + std::to_string(text.size()));
  return decode_symbols(text, text.size(), kUrlTable);
}

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandardAlphabet, true); }

std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }

Result<std::string> random_bytes(std::size_t size) {
  std::string out(size, '\0');
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t n = getrandom(out.data() + filled, size - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("operating system random source is unavailable");
    }
    if (n == 0) return Error("operating system random source is unavailable");
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

Result<std::string> random_secret() {
  ASSIGN_OR_RETURN(std::string bytes, random_bytes(32));
  return hex_lower(bytes);
}

}  // namespace base
