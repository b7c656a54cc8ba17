// Hashing, signature verification, strict base64, hex and the operating
// system's random source.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view data);
// Lowercase hexadecimal SHA-256 of `data` (64 characters).
std::string sha256_hex(std::string_view data);

// True when `signature` (raw bytes) is a valid Ed25519 signature of `message`
// under `key`. A signature that is not 64 bytes long is simply invalid.
bool ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                    std::string_view signature);

// Lowercase hexadecimal, two digits per byte.
std::string hex_lower(std::string_view bytes);
template <std::size_t N>
std::string hex_lower(const std::array<std::uint8_t, N>& bytes) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}
// Decodes hexadecimal text (either case, even length); nullopt-like error
// "invalid hexadecimal text" otherwise.
Result<std::string> hex_decode(std::string_view text);

// Strict base64. Standard alphabet with canonical "=" padding required; the
// URL-safe alphabet without padding ("=" is an invalid symbol). Both refuse
// non-zero trailing bits in the last symbol. Messages (byte as a decimal
// number, offsets counted from 0 in the input):
//   "Invalid symbol {byte}, offset {offset}."
//   "Invalid input length: {length}"
//   "Invalid last symbol {byte}, offset {offset}."
//   "Invalid padding"
Result<std::string> base64_decode(std::string_view text);
Result<std::string> base64url_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes);

// Fills `size` bytes from getrandom(2). Failure: "operating system random
// source is unavailable".
Result<std::string> random_bytes(std::size_t size);
// 32 random bytes as 64 lowercase hexadecimal characters.
Result<std::string> random_secret();

}  // namespace base
