// Signed runtime releases: every check of the verification in its order,
// the file set and its installed locations, file and policy fingerprints,
// the file check, and the runtime version numbers.
#include "release/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "base/build_settings.h"
#include "base/crypto.h"
#include "base/json.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"

namespace release::runtime_update {
namespace {

// The exact text check_package_version must return when the installed runtime is newer; it is
// compared byte for byte.
constexpr const char* kNewerPackageMessage =
    "已安装的运行组件比此安装包更新，请使用最新完整安装包";
// One shared message for a wrong platform, wrong interface version, a version not above current,
// expiry and a wrong entry count, so those cases are told apart only by which input was changed.
constexpr const char* kNotNewer = "runtime release is expired, incompatible or not newer";
constexpr const char* kSetMismatch = "runtime release file set mismatch";
constexpr const char* kBounds = "invalid runtime asset bounds";
constexpr const char* kBadSignature = "invalid runtime release signature";
constexpr std::uint64_t kNow = test::kTestNow;
constexpr std::uint64_t kVersion = test::kCandidateRuntimeVersion;

// Copies the kit's raw public key bytes into a fixed-size key. The raw key must not be longer than
// the key array, since std::copy does no bounds check.
base::Ed25519PublicKey key_of(const test::SigningKit& kit) {
  base::Ed25519PublicKey key{};
  const std::string raw = kit.raw_public_key();
  std::copy(raw.begin(), raw.end(), key.begin());
  return key;
}

// Built once from the fixed seed, so every test signs with the same key.
// PublicKey.TheTestReleaseKeyIsTheSigningKitsKey ties this key to kTestReleasePublicKey.
const test::SigningKit& release_kit() {
  static const test::SigningKit kit(test::kTestReleaseSeed);
  return kit;
}

// The three default entries with one of them changed.
std::vector<test::AssetRecipe> files_with(std::size_t index,
                                          std::function<void(test::AssetRecipe&)> change) {
  // Builds the default entries from names() in order and hands one to `change`. `index` must be
  // below the entry count, because files[index] is not bounds-checked.
  std::vector<test::AssetRecipe> files;
  for (std::string_view name : names()) files.push_back(test::asset_of(name, test::release_content(name)));
  change(files[index]);
  return files;
}

// Expected messages are taken from the same JSON and base64 readers rather than written out. Each
// text must actually fail, or error() is called on a success.
std::string json_error(std::string_view text) { return base::json::parse(text).error().message(); }
std::string base64_error(std::string_view text) { return base::base64_decode(text).error().message(); }

TEST(Verify, AcceptsASignedReleaseAndReturnsItsManifest) {
  const std::string envelope = release_kit().release_envelope_text();
  // current is kVersion - 1, so the signed release is exactly one version newer and passes the
  // version check.
  base::Result<Manifest> manifest = verify(envelope, key_of(release_kit()), kVersion - 1, kNow);
  ASSERT_TRUE(manifest.ok()) << manifest.error().message();
  EXPECT_EQ(manifest->version, kVersion);
  EXPECT_EQ(manifest->platform, "linux-x86_64");
  EXPECT_EQ(manifest->interface_version, 2u);
  EXPECT_EQ(manifest->expires_at, test::kFarFuture);
  ASSERT_EQ(manifest->files.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const test::AssetRecipe expected = test::asset_of(names()[i], test::release_content(names()[i]));
    EXPECT_EQ(manifest->files[i].name, names()[i]);
    EXPECT_EQ(manifest->files[i].size, expected.size.as_uint64());
    EXPECT_EQ(manifest->files[i].sha256, expected.sha256.as_string());
  }
}

// Many cases carry two faults at once; the message that wins shows which check runs first. The
// order shown is: the size limit, envelope shape, payload base64, signature base64, the signature,
// the manifest schema, then platform, interface, version, expiry and entry count, then each
// entry's name and its bounds.
TEST(Verify, EachCheckInItsOrder) {
  struct Case {
    const char* name;
    std::function<std::string()> envelope;
    std::string expected;  // "" for success
    // Zero accepts any release version above zero; the version cases override this default.
    std::uint64_t current = 0;
    std::uint64_t now = kNow;
  };
  const test::SigningKit& kit = release_kit();
  const test::SigningKit other;
  // Envelopes are built lazily when a case runs. The closures capture kit by reference, which
  // stays valid because kit outlives the case array.
  auto with = [&kit](test::ReleaseRecipe recipe) {
    return [&kit, recipe] { return kit.release_envelope_text(recipe); };
  };
  auto fixed = [](std::string text) { return [text] { return text; }; };
  // A valid envelope padded with blanks to `size` bytes.
  auto padded_to = [&kit](std::size_t size) {
    // `size` must not be below the envelope's own length. Otherwise size - text.size() wraps
    // around and the string constructor throws.
    return [&kit, size] {
      std::string text = kit.release_envelope_text();
      return text + std::string(size - text.size(), ' ');
    };
  };
  // One byte over the 16384 limit and not valid JSON. "too large" rather than a JSON error shows
  // the size is checked before any parsing.
  const std::string huge_garbage(16385, '{');
  const Case cases[] = {
      {"valid", with({}), ""},
      {"16384 bytes exactly are parsed", padded_to(16384), ""},
      {"16385 bytes are refused", padded_to(16385), "runtime manifest too large"},
      {"16385 bytes are refused unparsed", fixed(huge_garbage), "runtime manifest too large"},
      {"not JSON", fixed("{\"payload\":"), json_error("{\"payload\":")},
      {"trailing text", fixed("{} x"), json_error("{} x")},
      {"not an object", fixed("[]"), "invalid type: an array, expected struct Envelope"},
      {"unknown envelope member",
       with({.edit_envelope = [](base::json::Object& e) { e["kid"] = "x"; }}),
       "unknown field `kid`, expected one of `payload`, `signature`"},
      {"no signature", with({.edit_envelope = [](base::json::Object& e) { e.erase("signature"); }}),
       "missing field `signature`"},
      {"payload not a string",
       with({.edit_envelope = [](base::json::Object& e) { e["payload"] = 5; }}),
       "invalid type for field `payload`: an integer, expected a string"},
      {"payload not base64",
       with({.edit_envelope = [](base::json::Object& e) { e["payload"] = "ab!d"; }}),
       base64_error("ab!d")},
      {"payload decoded before signature",
       with({.edit_envelope =
                 [](base::json::Object& e) {
                   // Both members are bad. The payload's base64 error is expected, so the payload
                   // is decoded before the signature.
                   e["payload"] = "ab!d";
                   e["signature"] = "%%%%";
                 }}),
       base64_error("ab!d")},
      {"signature not base64",
       with({.edit_envelope = [](base::json::Object& e) { e["signature"] = "%%%%"; }}),
       base64_error("%%%%")},
      {"payload without its padding", with({.unpadded_payload = true}), ""},  // replaced below
      {"signature flipped", with({.bad_signature = true}), kBadSignature},
      {"signature too short", with({.signature_bytes = std::string(63, 'x')}), kBadSignature},
      {"signed by another key", [&other] { return other.release_envelope_text(); }, kBadSignature},
      {"manifest respaced after signing", with({.respace_manifest = true}), kBadSignature},
      {"signature before the manifest is read",
       with({.manifest_text = std::string("not json"), .bad_signature = true}), kBadSignature},
      {"signed manifest not JSON", with({.manifest_text = std::string("not json")}),
       json_error("not json")},
      {"manifest extra member",
       with({.edit = [](base::json::Object& m) { m["channel"] = "beta"; }}),
       "unknown field `channel`, expected one of `version`, `platform`, `interfaceVersion`, "
       "`expiresAt`, `files`"},
      {"manifest without expiresAt",
       with({.edit = [](base::json::Object& m) { m.erase("expiresAt"); }}),
       "missing field `expiresAt`"},
      {"negative version", with({.version = -1}),
       "invalid value for field `version`: -1, expected an unsigned 64-bit integer"},
      {"version as text", with({.version = "2026121701"}),
       "invalid type for field `version`: a string, expected an unsigned 64-bit integer"},
      {"files not an array",
       with({.edit = [](base::json::Object& m) { m["files"] = base::json::Object(); }}),
       "invalid type for field `files`: an object, expected a sequence"},
      {"asset not an object",
       with({.edit = [](base::json::Object& m) { m["files"].as_array().push_back(7); }}),
       "invalid type: an integer, expected struct Asset"},
      {"asset without sha256",
       with({.edit = [](base::json::Object& m) { m["files"].as_array()[1].as_object().erase("sha256"); }}),
       "missing field `sha256`"},
      {"asset extra member",
       with({.edit = [](base::json::Object& m) { m["files"].as_array()[0].as_object()["mode"] = 493; }}),
       "unknown field `mode`, expected one of `name`, `size`, `sha256`"},
      {"other platform", with({.platform = "linux-aarch64"}), kNotNewer},
      {"other interface version", with({.interface_version = 3}), kNotNewer},
      {"version equal to current", with({}), kNotNewer, kVersion},
      {"version below current", with({}), kNotNewer, kVersion + 1},
      {"version just above current", with({}), "", kVersion - 1},
      {"expires now", with({}), kNotNewer, 0, test::kFarFuture},
      {"expires one second later", with({}), "", 0, test::kFarFuture - 1},
      {"a fourth entry, however valid", with({.edit =
                                                  [](base::json::Object& m) {
                                                    // Duplicating the first entry makes four valid
                                                    // entries. The result is kNotNewer rather than a set
                                                    // mismatch, so the entry count is checked before the
                                                    // names.
                                                    auto& files = m["files"].as_array();
                                                    files.push_back(files[0]);
                                                  }}),
       kNotNewer},
      {"two entries", with({.edit = [](base::json::Object& m) { m["files"].as_array().pop_back(); }}),
       kNotNewer},
      {"expiry before bounds", with({.expires_at = kNow, .files = files_with(0, [](auto& f) { f.size = 0; })}),
       kNotNewer},
      {"two sing-box, no libcronet.so",
       with({.files = files_with(2, [](auto& f) { f.name = "sing-box"; })}), kSetMismatch},
      {"an unknown name", with({.files = files_with(0, [](auto& f) { f.name = "helper"; })}),
       kSetMismatch},
      {"bounds of an earlier name first",
       with({.files = files_with(2, [](auto& f) { f.name = "sing-box"; f.size = 0; })}),
       kSetMismatch},
      {"helper bounds before the sing-box set",
       with({.edit =
                 [](base::json::Object& m) {
                   // Entry 0 has a bad size and entry 2 a duplicate name. kBounds wins here, while
                   // "bounds of an earlier name first" gives kSetMismatch when both faults sit on
                   // one entry. So entries are checked in order, each name before its bounds.
                   auto& files = m["files"].as_array();
                   files[0].as_object()["size"] = 0;
                   files[2].as_object()["name"] = "sing-box";
                 }}),
       kBounds},
      {"size 0", with({.files = files_with(1, [](auto& f) { f.size = 0; })}), kBounds},
      {"size 201326593", with({.files = files_with(2, [](auto& f) { f.size = 201326593; })}), kBounds},
      {"size 201326592", with({.files = files_with(2, [](auto& f) { f.size = 201326592; })}), ""},
      {"sha256 of 63 digits",
       with({.files = files_with(0, [](auto& f) { f.sha256 = std::string(63, 'a'); })}), kBounds},
      {"sha256 of 65 digits",
       with({.files = files_with(0, [](auto& f) { f.sha256 = std::string(65, 'a'); })}), kBounds},
      {"sha256 not hex",
       with({.files = files_with(1, [](auto& f) { f.sha256 = std::string(63, 'a') + "g"; })}),
       kBounds},
      {"sha256 in upper case", with({.files = files_with(1, [](auto& f) {
                                       // Upper-case hex passes verify, although CheckedFiles below
                                       // treats an upper-case signed digest as a mismatch.
                                       f.sha256 = std::string(32, 'A') + std::string(32, 'F');
                                     })}),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string envelope = c.envelope();
    std::string expected = c.expected;
    // The unpadded payload's expected error is whatever the base64 decoder says about that exact
    // payload. The assertion confirms the decoder really rejects it, so the case cannot pass
    // vacuously.
    if (std::string_view(c.name) == "payload without its padding") {
      const std::string payload =
          base::json::parse(envelope).value().as_object().at("payload").as_string().c_str();
      expected = base64_error(payload);
      ASSERT_FALSE(expected.empty());
    }
    // Each case supplies its own current version and clock. "expires now" refuses when expiresAt
    // equals now, and one second before expiry is accepted.
    base::Result<Manifest> result = verify(envelope, key_of(kit), c.current, c.now);
    if (expected.empty()) {
      EXPECT_TRUE(result.ok()) << result.error().message();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), expected);
    }
  }
}

TEST(PublicKey, IsTheConfiguredBuildSetting) {
  base::Result<base::Ed25519PublicKey> key = public_key();
  ASSERT_TRUE(key.ok()) << key.error().message();
  // The build setting holds the lower-case hex key followed by a newline.
  EXPECT_EQ(base::hex_lower(*key) + "\n", base::build::release_public_key());
}

TEST(PublicKey, TheTestReleaseKeyIsTheSigningKitsKey) {
  EXPECT_EQ(release_kit().public_key_hex(), test::kTestReleasePublicKey);
}

// The same envelope is refused under the built-in key and accepted under the test key, so the
// refusal comes only from the key, not from the envelope.
TEST(PublicKey, ADefaultBuildRefusesAReleaseSignedWithTheTestKey) {
  ASSERT_NE(base::build::release_public_key(), std::string(test::kTestReleasePublicKey) + "\n");
  const std::string envelope = release_kit().release_envelope_text();
  base::Result<Manifest> refused = verify(envelope, public_key().value(), 0, kNow);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kBadSignature);
  EXPECT_TRUE(verify(envelope, key_of(release_kit()), 0, kNow).ok());
}

// files_with indexes, target_at and the set checks all rely on this order: the helper at 0,
// sing-box at 1, libcronet.so at 2.
TEST(Names, AreTheThreeRuntimeFilesInOrder) {
  ASSERT_EQ(names().size(), 3u);
  EXPECT_EQ(names()[0], "brumaldoxen-proxy-helper");
  EXPECT_EQ(names()[1], "sing-box");
  EXPECT_EQ(names()[2], "libcronet.so");
}

// The helper always goes to the helper path passed in, even when sing_box_path has no parent. The
// other two files replace the last component of sing_box_path, so "/opt/b/bin/core" gives
// "/opt/b/bin/sing-box", and "/sing-box" gives "/libcronet.so". Any other name, including
// "../sing-box" and the empty name, is refused.
TEST(TargetAt, PlacesEachFile) {
  struct Case {
    std::string sing_box_path;
    std::string name;
    std::string expected;  // the path, or the error
    bool ok;
  };
  const Case cases[] = {
      {"/opt/b/bin/core", "brumaldoxen-proxy-helper", "/usr/lib/b/brumaldoxen-proxy-helper", true},
      {"/opt/b/bin/core", "sing-box", "/opt/b/bin/sing-box", true},
      {"/opt/b/bin/core", "libcronet.so", "/opt/b/bin/libcronet.so", true},
      {"/sing-box", "libcronet.so", "/libcronet.so", true},
      {"sing-box", "sing-box", "core parent missing", false},
      {"sing-box", "brumaldoxen-proxy-helper", "/usr/lib/b/brumaldoxen-proxy-helper", true},
      {"/opt/b/bin/core", "core", "unrecognized runtime asset", false},
      {"/opt/b/bin/core", "../sing-box", "unrecognized runtime asset", false},
      {"/opt/b/bin/core", "", "unrecognized runtime asset", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sing_box_path + " " + c.name);
    host::Config config;
    config.sing_box_path = c.sing_box_path;
    base::Result<std::string> placed =
        target_at(config, "/usr/lib/b/brumaldoxen-proxy-helper", c.name);
    ASSERT_EQ(placed.ok(), c.ok);
    // On success the path is compared; on failure, the error message.
    EXPECT_EQ(c.ok ? *placed : placed.error().message(), c.expected);
  }
}

TEST(Worker, IsTheHelperBesideTheRunningProgram) {
  char self[4096];
  // readlink does not add a terminating null, so the returned length bounds the string built
  // below.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(length, 0);
  const std::string program(self, static_cast<std::size_t>(length));
  // Drops the program's own file name, keeping its directory with no trailing slash.
  const std::string expected = program.substr(0, program.rfind('/')) + "/brumaldoxen-proxy-helper";
  EXPECT_EQ(worker().value(), expected);
  host::Config config;
  config.sing_box_path = "/opt/core/sing-box";
  // Without an explicit helper path, target places the helper at worker(), not beside sing-box.
  EXPECT_EQ(target(config, "brumaldoxen-proxy-helper").value(), expected);
  EXPECT_EQ(target(config, "libcronet.so").value(), "/opt/core/libcronet.so");
}

// The sizes cover an empty file, a short one, exactly 65536 bytes, and more than three times that
// plus 17, so reads that end mid-buffer are hashed too.
TEST(Digest, StreamsTheWholeFile) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
  };
  std::string large;
  // Appends decimal multiples of 7919 until the text passes 3 * 65536 + 17 bytes, so the content
  // does not repeat in blocks.
  for (std::size_t i = 0; large.size() < 3 * 65536 + 17; ++i) large += std::to_string(i * 7919);
  const Case cases[] = {
      {"empty", ""}, {"short", "abc"}, {"one buffer", std::string(65536, 'x')}, {"several buffers", large}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_text(dir.file(c.name), c.content);
    EXPECT_EQ(digest(dir.file(c.name)).value(), test::sha256_text(c.content));
  }
  ASSERT_EQ(::symlink(dir.file("short").c_str(), dir.file("link").c_str()), 0);
  // digest follows a symbolic link and hashes its target.
  EXPECT_EQ(digest(dir.file("link")).value(), test::sha256_text("abc"));
  EXPECT_EQ(digest(dir.file("missing")).error().message(), "No such file or directory");
  // Errors carry the system error text, so a directory fails only when read, not when opened.
  EXPECT_EQ(digest(dir.path()).error().message(), "Is a directory");
}

TEST(PolicyDigest, NamesAndDigestsOfBothCachedPolicies) {
  test::TempDir state;
  const std::string signed_name = "signed-bootstrap.json";
  const std::string pending_name = "pending-bootstrap.json";
  auto sha = [](std::string_view text) { return test::sha256_text(text); };
  // With neither file present, the digest covers only the two names, signed first. Each file that
  // exists adds the SHA-256 of its content right after its name.
  EXPECT_EQ(policy_digest(state.path()).value(), sha("signed-bootstrap.jsonpending-bootstrap.json"));

  test::write_text(state.file(pending_name), "pending");
  EXPECT_EQ(policy_digest(state.path()).value(), sha(signed_name + pending_name + sha("pending")));
  test::write_text(state.file(signed_name), "signed");
  EXPECT_EQ(policy_digest(state.path()).value(),
            sha(signed_name + sha("signed") + pending_name + sha("pending")));

  // A dangling link has no metadata to read: only its name counts.
  ASSERT_EQ(::unlink(state.file(pending_name).c_str()), 0);
  // A dangling link contributes its name but no content hash.
  ASSERT_EQ(::symlink("/nonexistent/target", state.file(pending_name).c_str()), 0);
  EXPECT_EQ(policy_digest(state.path()).value(), sha(signed_name + sha("signed") + pending_name));

  // A file that cannot be hashed is an error.
  ASSERT_EQ(::unlink(state.file(signed_name).c_str()), 0);
  ASSERT_EQ(::mkdir(state.file(signed_name).c_str(), 0700), 0);
  // A directory in place of a policy file makes the whole digest fail instead of being skipped.
  EXPECT_EQ(policy_digest(state.path()).error().message(), "Is a directory");
}

class CheckedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string_view name : names()) {
      // Writes the three runtime files with mode 0700 and records each one's size and lower-case
      // digest as the signed assets.
      test::write_text(dir_.file(name), test::release_content(name), 0700);
      const test::AssetRecipe recipe = test::asset_of(name, test::release_content(name));
      assets_.push_back(Asset{std::string(name), recipe.size.as_uint64(), recipe.sha256.as_string().c_str()});
    }
  }
  std::string check() {
    base::Status status = checked_files(dir_.path(), assets_);
    // An empty string stands for success, so the tests can compare one string.
    return status.ok() ? "" : status.error().message();
  }
  test::TempDir dir_;
  std::vector<Asset> assets_;
};

TEST_F(CheckedFiles, IntactFilesPass) { EXPECT_EQ(check(), ""); }

// Only a missing file gives the system error text. A link to an intact copy, a directory or an
// upper-case signed digest are all plain mismatches, unlike digest, which follows links and
// reports directories as errors.
TEST_F(CheckedFiles, AnythingElseIsAMismatch) {
  const std::string mismatch = "runtime asset checksum mismatch";
  struct Case {
    const char* name;
    std::function<void(test::TempDir&, std::vector<Asset>&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"missing file", [](test::TempDir& d, auto&) { ::unlink(d.file("sing-box").c_str()); },
       "No such file or directory"},
      {"one byte more",
       [](test::TempDir& d, auto&) {
         test::write_text(d.file("libcronet.so"), test::release_content("libcronet.so") + "x");
       },
       mismatch},
      {"same size, other bytes",
       [](test::TempDir& d, auto&) {
         std::string content = test::release_content("sing-box");
         content[0] ^= 1;
         test::write_text(d.file("sing-box"), content);
       },
       mismatch},
      {"a symbolic link to an intact copy",
       [](test::TempDir& d, auto&) {
         ::rename(d.file("sing-box").c_str(), d.file("copy").c_str());
         ASSERT_EQ(::symlink(d.file("copy").c_str(), d.file("sing-box").c_str()), 0);
       },
       mismatch},
      {"a directory", [](test::TempDir& d, auto&) {
         ::unlink(d.file("libcronet.so").c_str());
         ASSERT_EQ(::mkdir(d.file("libcronet.so").c_str(), 0700), 0);
       },
       mismatch},
      {"signed digest in upper case",
       [](test::TempDir&, std::vector<Asset>& assets) {
         // Only the signed digest is upper-cased. Refusing it shows the comparison is exact, not
         // case-insensitive.
         for (char& c : assets[1].sha256) c = static_cast<char>(std::toupper(c));
       },
       mismatch},
      {"first failing asset decides",
       [](test::TempDir& d, std::vector<Asset>& assets) {
         // Asset 0's size is now wrong and libcronet.so is missing. A mismatch rather than "No
         // such file or directory" shows the assets are checked in order and the first failure is
         // reported.
         assets[0].size += 1;
         ::unlink(d.file("libcronet.so").c_str());
       },
       mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh directory and its own copy of assets_, so one case's changes never
    // reach the next.
    test::TempDir dir;
    std::vector<Asset> assets = assets_;
    for (std::string_view name : names()) {
      test::write_text(dir.file(name), test::release_content(name), 0700);
    }
    c.change(dir, assets);
    base::Status status = checked_files(dir.path(), assets);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().message(), c.expected);
  }
}

TEST(SeedVersion, IsTheBuildRecordsRuntimeVersion) {
  // The build's runtimeVersion record must agree with seed_version, which check_package_version
  // compares against.
  EXPECT_EQ(seed_version(), 2026111601u);
  const auto* recorded = base::build::build_info().if_contains("runtimeVersion");
  ASSERT_NE(recorded, nullptr);
  EXPECT_EQ(recorded->to_number<std::uint64_t>(), seed_version());
}

// Any failure reads as 0, as do a negative, a string, a fractional or exponent form, an overflow,
// a non-object top level and a duplicate key. A real version of 0 therefore cannot be told apart
// from a failure. Surrounding whitespace is accepted.
TEST(ReadNumber, TakesOnlyANonNegativeIntegerVersion) {
  struct Case {
    const char* content;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {R"({"version":2026111605})", 2026111605u},
      {R"({"version":0})", 0},
      {R"({"version":18446744073709551615})", UINT64_MAX},
      {R"({"stagedAt":1,"version":7})", 7},  // other members do not matter
      {" {\"version\":9}\n", 9},
      {R"({"version":-1})", 0},
      {R"({"version":"2026111605"})", 0},
      {R"({"version":2026111605.0})", 0},
      {R"({"version":1e3})", 0},
      {R"({"version":18446744073709551616})", 0},
      {R"({"version":null})", 0},
      {R"({"version":[1]})", 0},
      {R"({"versions":5})", 0},
      {R"([{"version":5}])", 0},
      {R"(5)", 0},
      {R"({"version":5)", 0},
      {R"({"version":5,"version":6})", 0},  // the strict reader refuses duplicates
      {"", 0},
  };
  test::TempDir dir;
  const std::string path = dir.file("installed.json");
  for (const Case& c : cases) {
    test::write_text(path, c.content);
    EXPECT_EQ(read_number(path), c.expected) << c.content;
  }
}

TEST(ReadNumber, UnreadableFilesGiveZero) {
  test::TempDir dir;
  EXPECT_EQ(read_number(dir.file("missing.json")), 0u);
  // A missing file and a directory both read as 0 rather than as errors.
  EXPECT_EQ(read_number(dir.path()), 0u);  // a directory
}

// Only a readable version strictly above seed_version is refused: 2026111602 fails, while
// 2026111601 passes. A missing, non-JSON or string version reads as 0 and passes.
TEST(CheckPackageVersion, RefusesOnlyAnInstalledRuntimeNewerThanThisPackage) {
  struct Case {
    std::optional<std::string> installed;  // nullopt: no record at all
    bool passes;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {R"({"version":2026111600})", true},
      {R"({"version":2026111601})", true},
      {R"({"version":2026111602})", false},
      {R"({"version":18446744073709551615})", false},
      {R"({"version":"2026111699"})", true},
      {"not json", true},
  };
  for (const Case& c : cases) {
    test::TempDir state;
    if (c.installed) {
      // The record lives at runtime-update/installed.json under the state directory, so the
      // subdirectory must exist before writing.
      ASSERT_EQ(::mkdir(state.file("runtime-update").c_str(), 0700), 0);
      test::write_text(state.file("runtime-update/installed.json"), *c.installed);
    }
    const base::Status status = check_package_version(state.path());
    if (c.passes) {
      EXPECT_TRUE(status.ok()) << c.installed.value_or("(none)") << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status.ok()) << c.installed.value_or("(none)");
      EXPECT_EQ(status.error().message(), kNewerPackageMessage);
    }
  }
}

TEST(CheckPackageVersion, ReadsTheRecordBesideTheGivenStateDirectoryOnly) {
  test::TempDir state;
  // A record at the top of the state directory is not the installed record.
  test::write_text(state.file("installed.json"), R"({"version":2026111699})");
  // A higher version at the top of the state directory is ignored, so check_package_version reads
  // only the record under runtime-update.
  EXPECT_TRUE(check_package_version(state.path()).ok());
}

}  // namespace
}  // namespace release::runtime_update
