// Tests of hashing, Ed25519 verification, the strict base64 codec, hex and
// the random source.
#include "base/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <set>
#include <string>

namespace {

// Decodes hex written in the test; bad text is recorded as a non-fatal failure and gives an empty
// string, so the calling test goes on and fails on its own checks instead of stopping here.
std::string bytes_of_hex(std::string_view hex) {
  auto bytes = base::hex_decode(hex);
  EXPECT_TRUE(bytes.ok()) << hex;
  return bytes.ok() ? *bytes : std::string();
}

// Builds a fixed-size public key from hex; a wrong length is reported, and copying at most
// key.size() bytes keeps a long input from overrunning the array while a short one leaves the rest
// zero.
base::Ed25519PublicKey key_of_hex(std::string_view hex) {
  std::string bytes = bytes_of_hex(hex);
  base::Ed25519PublicKey key{};
  EXPECT_EQ(bytes.size(), key.size());
  std::copy_n(bytes.begin(), std::min(bytes.size(), key.size()), key.begin());
  return key;
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Each digest is checked both through sha256_hex and through hex_lower over the raw digest, so
  // the two paths must agree; the million-byte case runs the hash across many blocks.
  for (const auto& c : cases) {
    EXPECT_EQ(base::sha256_hex(c.input), c.hex);
    EXPECT_EQ(base::hex_lower(base::sha256(c.input)), c.hex);
  }
}

// Test vectors 1 and 2 of the Ed25519 definition (RFC 8032, section 7.1).
TEST(Ed25519, PublishedVectors) {
  auto key1 = key_of_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::string sig1 = bytes_of_hex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  auto key2 = key_of_hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  std::string sig2 = bytes_of_hex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  // Each negative case changes exactly one of key, message or signature from a passing pair, so a
  // failure points at the one input that verify ignored.
  EXPECT_TRUE(base::ed25519_verify(key1, "", sig1));
  EXPECT_TRUE(base::ed25519_verify(key2, "\x72", sig2));
  EXPECT_FALSE(base::ed25519_verify(key1, "\x72", sig1));  // other message
  EXPECT_FALSE(base::ed25519_verify(key2, "\x72", sig1));  // other signature
  EXPECT_FALSE(base::ed25519_verify(key1, "", sig2));      // other key
}

// Signs with a fresh OpenSSL key, then breaks each part in turn.
TEST(Ed25519, RejectsEveryAlteration) {
  // A fresh key is generated on each run, so this test does not rest on fixed vectors; the deleter
  // frees it on every early ASSERT return.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                           EVP_PKEY_free);
  ASSERT_NE(pkey, nullptr);
  base::Ed25519PublicKey key{};
  // key_size goes in as the buffer capacity and comes back as the number of bytes written.
  std::size_t key_size = key.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey.get(), key.data(), &key_size), 1);
  const std::string message = "{\"kind\":\"proxy-client-bootstrap\",\"value\":{}}";
  std::string signature(64, '\0');
  std::size_t signature_size = signature.size();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // OpenSSL signs Ed25519 in one shot with a null digest, which is why DigestSignInit gets no
  // message digest and EVP_DigestSign is used instead of update calls.
  ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()), 1);
  ASSERT_EQ(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()),
                           &signature_size, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size()),
            1);
  // The byte positions tampered below are only meaningful if the signature is exactly 64 bytes.
  ASSERT_EQ(signature_size, 64u);

  EXPECT_TRUE(base::ed25519_verify(key, message, signature));
  std::string flipped_message = message;
  // Flipping the low bit of one character changes the message by a single bit.
  flipped_message[5] ^= 1;
  EXPECT_FALSE(base::ed25519_verify(key, flipped_message, signature));
  // Bytes 0 and 31 are the ends of the first 32-byte half of the signature and 32 and 63 the ends
  // of the second, so both halves are altered at each end; XOR with 0x40 changes one bit.
  for (std::size_t i : {0, 31, 32, 63}) {
    std::string flipped = signature;
    flipped[i] ^= 0x40;
    EXPECT_FALSE(base::ed25519_verify(key, message, flipped)) << "byte " << i;
  }
  base::Ed25519PublicKey other_key = key;
  // A one-bit change to the key must fail too, whatever the altered bytes decode to.
  other_key[0] ^= 1;
  EXPECT_FALSE(base::ed25519_verify(other_key, message, signature));
  // Wrong lengths are invalid, never a crash.
  for (std::string bad : {std::string(), signature.substr(0, 63), signature + "x",
                          std::string(4096, 'x')}) {
    EXPECT_FALSE(base::ed25519_verify(key, message, bad)) << bad.size();
  }
  // A key that is not a curve point.
  base::Ed25519PublicKey junk_key;
  junk_key.fill(0xff);
  EXPECT_FALSE(base::ed25519_verify(junk_key, message, signature));
}

// When error is empty the row is a success case and bytes must match; otherwise only the exact
// message is compared and bytes is unused.
struct DecodeCase {
  std::string input;
  std::string bytes;  // expected output when `error` is empty
  std::string error;
};

TEST(Base64, StandardDecodeTable) {
  // The number in a symbol message is the byte value of the rejected character and the offset is
  // where decoding stopped; for "Zg==\n" the report is the "=" at offset 2, not the newline, so
  // padding with anything after it is what gets flagged.
  const DecodeCase cases[] = {
      {"", "", ""},
      {"Zg==", "f", ""},
      {"Zm8=", "fo", ""},
      {"Zm9v", "foo", ""},
      {"Zm9vYg==", "foob", ""},
      {"Zm9vYmE=", "fooba", ""},
      {"Zm9vYmFy", "foobar", ""},
      {"+/+/", "\xfb\xff\xbf", ""},
      {"AAAA", std::string(3, '\0'), ""},
      // Bytes outside the alphabet, including the URL-safe symbols.
      {"Zm9v!", "", "Invalid symbol 33, offset 4."},
      {"Zm-v", "", "Invalid symbol 45, offset 2."},
      {"Zm_v", "", "Invalid symbol 95, offset 2."},
      {" Zg==", "", "Invalid symbol 32, offset 0."},
      {"Zg==\n", "", "Invalid symbol 61, offset 2."},
      {"Zm9v\n", "", "Invalid symbol 10, offset 4."},
      {"Zm\xff" "v", "", "Invalid symbol 255, offset 2."},
      // Misplaced padding.
      {"=", "", "Invalid symbol 61, offset 0."},
      {"====", "", "Invalid symbol 61, offset 0."},
      {"Z===", "", "Invalid symbol 61, offset 1."},
      {"Zm9v=", "", "Invalid symbol 61, offset 4."},
      {"Zm9v====", "", "Invalid symbol 61, offset 4."},
      {"Zg===", "", "Invalid symbol 61, offset 2."},
      {"Zm8==", "", "Invalid symbol 61, offset 3."},
      {"Zg==Zg==", "", "Invalid symbol 61, offset 2."},
      {"Zg=a", "", "Invalid symbol 61, offset 2."},
      // Length.
      {"Z", "", "Invalid input length: 1"},
      {"Zm9vY", "", "Invalid input length: 5"},
      // Missing or short padding.
      {"Zg", "", "Invalid padding"},
      {"Zg=", "", "Invalid padding"},
      {"Zm8", "", "Invalid padding"},
      {"Zm9vYg", "", "Invalid padding"},
      // Non-zero trailing bits.
      {"Zh==", "", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "", "Invalid last symbol 57, offset 2."},
      {"Zm9vZm9vYf==", "", "Invalid last symbol 102, offset 9."},
  };
  // Trailing bits: with one output byte only the top two bits of the second symbol are used; "g"
  // has alphabet index 32 (100000) so the rest is zero, while "h" is 33 (100001) and leaves a set
  // bit, hence "Invalid last symbol 104, offset 1."
  for (const auto& c : cases) {
    auto decoded = base::base64_decode(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded.ok()) << c.input << ": " << decoded.error().message();
      EXPECT_EQ(*decoded, c.bytes) << c.input;
      // Each success row must also encode back to the exact input, so the decoder accepts only the
      // canonical padded form the encoder writes.
      EXPECT_EQ(base::base64_encode(c.bytes), c.input);
    } else {
      ASSERT_FALSE(decoded.ok()) << c.input;
      EXPECT_EQ(decoded.error().message(), c.error) << c.input;
    }
  }
}

// The URL table uses "-" and "_" in place of "+" and "/" and has no padding, so any "=" is an
// ordinary symbol error.
TEST(Base64, UrlDecodeTable) {
  const DecodeCase cases[] = {
      {"", "", ""},
      {"Zg", "f", ""},
      {"Zm8", "fo", ""},
      {"Zm9v", "foo", ""},
      {"Zm9vYg", "foob", ""},
      {"-_-_", "\xfb\xff\xbf", ""},
      // "=" is never accepted, and the standard-only symbols neither.
      {"Zg==", "", "Invalid symbol 61, offset 2."},
      {"Zm8=", "", "Invalid symbol 61, offset 3."},
      {"=", "", "Invalid symbol 61, offset 0."},
      {"Zm+v", "", "Invalid symbol 43, offset 2."},
      {"Zm/v", "", "Invalid symbol 47, offset 2."},
      {"Zm9v.", "", "Invalid symbol 46, offset 4."},
      {"Z", "", "Invalid input length: 1"},
      {"Zm9vY", "", "Invalid input length: 5"},
      {"Zh", "", "Invalid last symbol 104, offset 1."},
      {"Zm9", "", "Invalid last symbol 57, offset 2."},
      {"Zm9vZm9vY_", "", "Invalid last symbol 95, offset 9."},
  };
  for (const auto& c : cases) {
    auto decoded = base::base64url_decode(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(decoded.ok()) << c.input << ": " << decoded.error().message();
      EXPECT_EQ(*decoded, c.bytes) << c.input;
      // The round trip requires the encoder to write the unpadded form.
      EXPECT_EQ(base::base64url_encode(c.bytes), c.input);
    } else {
      ASSERT_FALSE(decoded.ok()) << c.input;
      EXPECT_EQ(decoded.error().message(), c.error) << c.input;
    }
  }
}

// Every length of every remainder, with all byte values present.
TEST(Base64, RoundTripsAllLengths) {
  std::string data;
  // 167 is odd, so i*167 mod 256 runs through every byte value once in the first 256 steps; 512
  // bytes give every length 0..512 and each remainder mod 3 many times.
  for (int i = 0; i < 512; ++i) data.push_back(static_cast<char>((i * 167 + 13) & 0xff));
  for (std::size_t n = 0; n <= data.size(); ++n) {
    std::string bytes = data.substr(0, n);
    std::string standard = base::base64_encode(bytes);
    std::string url = base::base64url_encode(bytes);
    // Standard output fills whole 4-symbol groups: n=4 gives (4+2)/3*4 = 8, as in "Zm9vYg==". URL
    // output drops padding: n=4 gives (16+2)/3 = 6, as in "Zm9vYg".
    EXPECT_EQ(standard.size(), (n + 2) / 3 * 4);
    EXPECT_EQ(url.size(), (n * 4 + 2) / 3);
    // URL output must hold neither standard-only symbol nor padding.
    EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
    auto back = base::base64_decode(standard);
    ASSERT_TRUE(back.ok()) << n << ": " << back.error().message();
    EXPECT_EQ(*back, bytes);
    auto url_back = base::base64url_decode(url);
    ASSERT_TRUE(url_back.ok()) << n << ": " << url_back.error().message();
    EXPECT_EQ(*url_back, bytes);
  }
}

TEST(Hex, EncodesAndDecodes) {
  // Encoding is lower case and writes a zero byte as "00"; the explicit length 4 keeps the leading
  // NUL in the view.
  EXPECT_EQ(base::hex_lower(std::string_view("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(base::hex_lower(""), "");
  std::array<std::uint8_t, 2> arr{0x0f, 0xf0};
  EXPECT_EQ(base::hex_lower(arr), "0ff0");
  // Decoding accepts upper, lower and mixed case.
  auto decoded = base::hex_decode("0001ABff");
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, std::string("\x00\x01\xab\xff", 4));
  ASSERT_TRUE(base::hex_decode("").ok());
  // Odd length, a non-hex character in either position, a leading space and a "0x" prefix all give
  // the same message.
  for (const char* bad : {"0", "abc", "zz", "0g", "g0", " 0", "0x00"}) {
    auto r = base::hex_decode(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "invalid hexadecimal text") << bad;
  }
}

TEST(Random, BytesAndSecrets) {
  auto empty = base::random_bytes(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  // Larger than one getrandom call returns for the urandom pool (32 MiB).
  auto big = base::random_bytes((32u << 20) + 7);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->size(), (32u << 20) + 7);
  std::set<std::string> seen;
  // Each of eight secrets must be 64 lowercase hex characters; the set collapses repeats, so a
  // size below 8 means two secrets were equal.
  for (int i = 0; i < 8; ++i) {
    auto secret = base::random_secret();
    ASSERT_TRUE(secret.ok());
    ASSERT_EQ(secret->size(), 64u);
    EXPECT_EQ(secret->find_first_not_of("0123456789abcdef"), std::string::npos) << *secret;
    seen.insert(*secret);
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
