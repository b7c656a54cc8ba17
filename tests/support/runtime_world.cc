// The activation tests' scratch installation.
#include "support/runtime_world.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <sstream>

#include "base/files.h"
#include "base/json.h"
#include "host/storage.h"
#include "release/manifest.h"
#include "support/signing_kit.h"
#include "support/temp_dir.h"

namespace test {
namespace {

// build() writes every state file here except activating-deployment.json, run_trial() writes all
// five, and installed() expects that one to be absent in the old set.
constexpr std::array<std::string_view, 5> kStateFiles = {
    "signed-bootstrap.json", "pending-bootstrap.json", "sing-box-cache.db",
    "applied-deployment.json", "activating-deployment.json"};

// The test release key: a deployment's release must verify with the
// build's own key too (test-channel builds carry this one).
const SigningKit& kit() {
  // The key is built from the fixed seed on first use, so every call and every test signs with the
  // same key pair.
  static const SigningKit fixed(kTestReleaseSeed);
  return fixed;
}

// Recognisable bytes of `size` for one generation ("old"/"new") of a file.
std::string content(std::string_view generation, std::string_view name, std::size_t size) {
  // The "generation:name:" prefix keeps old and new bytes of the same size apart, and a
  // position-based a–z filler follows it. For example, content("old", "x", 10) is "old:x:"
  // followed by "ghij".
  std::string text = std::string(generation) + ":" + std::string(name) + ":";
  text.reserve(size);
  while (text.size() < size) text += static_cast<char>('a' + text.size() % 26);
  // When the prefix alone is longer than `size`, the text stays whole and comes out longer than
  // asked.
  text.resize(std::max(size, text.size()));
  return text;
}

// With a total of 12000, the three names get 6000, 4000 and 2000 bytes, and the new generation
// gets 6601, 4401 and 2201. Any other name gets a sixth.
std::size_t share(std::string_view name, std::size_t total, bool newer) {
  // sing-box is most of a release, the helper and the library the rest; a
  // new release differs in size too.
  std::size_t part = name == "sing-box"       ? total / 2
                     : name == "libcronet.so" ? total / 3
                                              : total / 6;
  return newer ? part + part / 10 + 1 : part;
}

bool is_state_new(std::string_view name, const std::string& path) {
  // A state file counts as new only when it holds exactly the new bytes of its fixed size, which
  // is 100 plus the name's length (121 bytes for signed-bootstrap.json).
  return read_text(path) == content("new", name, 100 + name.size());
}

}  // namespace

// Only composes paths from the root. build() is what creates the directories.
RuntimeWorld::RuntimeWorld(std::string root) : root_(std::move(root)) {
  helper_ = root_ + "/bin/brumaldoxen-proxy-helper";
  config_.runtime_directory = root_ + "/run";
  config_.state_directory = root_ + "/state";
  config_.sing_box_path = root_ + "/core/sing-box";
  config_.log_file = root_ + "/helper.log";
  config_.socket_group = "root";
  config_.signing_public_key_file = root_ + "/signing.pem";
}

std::string RuntimeWorld::update_directory() const {
  return config_.state_directory + "/runtime-update";
}

std::uint64_t RuntimeWorld::version() const { return release::runtime_update::seed_version() + 1; }

// The raw Ed25519 public key is the last 32 bytes of its DER SubjectPublicKeyInfo, so copying that
// tail gives the 32-byte key.
base::Ed25519PublicKey RuntimeWorld::key() {
  base::Ed25519PublicKey key{};
  const std::string& spki = kit().spki();
  std::copy(spki.end() - 32, spki.end(), key.begin());
  return key;
}

// Each file in `directory` is described by its actual size and digest, in the order of names(), so
// the files must be written first. The manifest expires 86400 s from now, and the signature covers
// the exact JSON text that becomes the payload.
std::string RuntimeWorld::release_envelope(std::uint64_t version, const std::string& directory) {
  base::json::Array files;
  for (std::string_view name : release::runtime_update::names()) {
    const std::string path = directory + "/" + std::string(name);
    base::json::Object asset;
    asset["name"] = name;
    asset["size"] = static_cast<std::uint64_t>(read_text(path).size());
    asset["sha256"] = release::runtime_update::digest(path).value();
    files.push_back(std::move(asset));
  }
  base::json::Object manifest;
  manifest["version"] = version;
  manifest["platform"] = "linux-x86_64";
  manifest["interfaceVersion"] = 2;
  manifest["expiresAt"] = host::unix_time() + 86400;
  manifest["files"] = std::move(files);
  const std::string payload = base::json::write(manifest);
  base::json::Object envelope;
  envelope["payload"] = base::base64_encode(payload);
  envelope["signature"] = base::base64_encode(kit().sign(payload));
  return base::json::write(envelope);
}

void RuntimeWorld::build(std::size_t runtime_bytes) {
  runtime_bytes_ = runtime_bytes;
  // Clearing earlier builds lets the mkdir calls below succeed. Their success is asserted, and an
  // existing directory would fail with EEXIST.
  for (const char* sub : {"/bin", "/core", "/state", "/run"}) remove_tree(root_ + sub);
  for (const char* sub : {"/bin", "/core", "/run"})
    ASSERT_EQ(mkdir((root_ + sub).c_str(), 0755), 0);
  // ASSERT_* here only returns from build(), so callers must check HasFatalFailure before trusting
  // the world.
  ASSERT_TRUE(host::private_dir(config_.state_directory).ok());
  const std::string pending = update_directory() + "/pending";
  ASSERT_TRUE(host::private_dir(pending).ok());
  // Installed targets get old bytes with mode 0755. The pending copies get new, larger bytes with
  // mode 0700.
  for (std::string_view name : release::runtime_update::names()) {
    const std::string installed = release::runtime_update::target_at(config_, helper_, name).value();
    write_text(installed, content("old", name, share(name, runtime_bytes, false)), 0755);
    write_text(pending + "/" + std::string(name),
               content("new", name, share(name, runtime_bytes, true)), 0700);
  }
  for (std::string_view name : kStateFiles) {
    if (name == "activating-deployment.json") continue;
    write_text(config_.state_directory + "/" + std::string(name),
               content("old", name, 100 + name.size()));
  }
  // The envelope is written after the pending files so that its sizes and digests match them.
  write_text(pending + "/release.json", release_envelope(version(), pending));
  write_text(pending + "/policy.sha256",
             release::runtime_update::policy_digest(config_.state_directory).value());
  write_text(update_directory() + "/status.json",
             R"({"state":"ready","version":)" + std::to_string(version()) + "}");
}

// The test release key is published as the signing key, so the deployment made below by the same
// kit verifies against it.
void RuntimeWorld::carry_deployment(bool with_bootstrap) {
  kit().write_public_key_pem(config_.signing_public_key_file);
  const std::string pending = update_directory() + "/pending";
  DeploymentRecipe recipe;
  recipe.runtime_version = version();
  // The deployment carries release.json parsed back, the same signed envelope that describes the
  // pending files.
  recipe.runtime_manifest = base::json::parse(read_text(pending + "/release.json")).value();
  if (with_bootstrap) recipe.session = BootstrapRecipe{};
  const std::string document = kit().deployment_envelope_text(recipe);
  write_text(pending + "/deployment.json", document);
  write_text(update_directory() + "/deployment.json", document);
  // The hand-written status uses the test deployment id and revision, with expiresAt and updatedAt
  // fixed at 1.
  write_text(update_directory() + "/deployment-status.json",
             R"({"activation":"automatic","deploymentId":")" + std::string(kTestDeploymentId) +
                 R"(","error":null,"expiresAt":1,"phase":"prepared","revision":")" +
                 std::string(kTestRevision) + R"(","targetRuntimeVersion":)" +
                 std::to_string(version()) + R"(,"updatedAt":1})");
}

void RuntimeWorld::run_trial() const {
  for (std::string_view name : kStateFiles) {
    write_text(config_.state_directory + "/" + std::string(name),
               content("new", name, 100 + name.size()));
  }
}

RuntimeWorld::Bytes RuntimeWorld::installed() const {
  // Each file can only clear the flags. Old and new prefixes differ, so at most one flag survives,
  // and a mix of files yields kMixed.
  bool all_old = true, all_new = true;
  for (std::string_view name : release::runtime_update::names()) {
    const std::string bytes = read_text(release::runtime_update::target_at(config_, helper_, name).value());
    all_old = all_old && bytes == content("old", name, share(name, runtime_bytes_, false));
    all_new = all_new && bytes == content("new", name, share(name, runtime_bytes_, true));
  }
  for (std::string_view name : kStateFiles) {
    const std::string path = config_.state_directory + "/" + std::string(name);
    const bool present = base::lstat_path(path).ok();
    // The old set requires the activating record to be absent. The new set requires its new bytes,
    // like the other state files.
    if (name == "activating-deployment.json") {
      all_old = all_old && !present;
    } else {
      all_old = all_old && read_text(path) == content("old", name, 100 + name.size());
    }
    all_new = all_new && is_state_new(name, path);
  }
  if (all_old) return Bytes::kOld;
  return all_new ? Bytes::kNew : Bytes::kMixed;
}

std::string RuntimeWorld::describe() const {
  std::ostringstream out;
  auto judge = [&](std::string_view name, const std::string& path, std::size_t old_size,
                   std::size_t new_size) {
    const std::string bytes = read_text(path);
    // lstat is checked first, so a missing file is reported as "absent" whatever read_text
    // returned for it.
    const char* verdict = !base::lstat_path(path).ok()              ? "absent"
                          : bytes == content("old", name, old_size) ? "old"
                          : bytes == content("new", name, new_size) ? "new"
                                                                    : "other";
    out << name << ": " << verdict << "\n";
  };
  for (std::string_view name : release::runtime_update::names()) {
    judge(name, release::runtime_update::target_at(config_, helper_, name).value(),
          share(name, runtime_bytes_, false), share(name, runtime_bytes_, true));
  }
  for (std::string_view name : kStateFiles) {
    judge(name, config_.state_directory + "/" + std::string(name), 100 + name.size(),
          100 + name.size());
  }
  return out.str();
}

std::vector<std::string> RuntimeWorld::leftovers() const {
  std::vector<std::string> found;
  for (const char* name : {"/transaction.json", "/backup"}) {
    if (base::lstat_path(update_directory() + name).ok())
      found.push_back(update_directory() + name);
  }
  // The scan is not recursive, and a directory that cannot be opened is skipped silently.
  for (const std::string& directory : {root_ + "/bin", root_ + "/core", config_.state_directory}) {
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) continue;
    while (const dirent* entry = readdir(listing)) {
      if (std::string_view(entry->d_name).ends_with(".runtime-new")) {
        found.push_back(directory + "/" + entry->d_name);
      }
    }
    closedir(listing);
  }
  return found;
}

}  // namespace test
