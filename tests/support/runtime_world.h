// A runtime installation in a scratch directory for activation tests: an
// installed helper, sing-box and libcronet.so ("old" bytes), four of the
// five state files, and a newer release ("new" bytes) staged in
// runtime-update/pending, signed with the test release key, with status "ready".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "host/config.h"

namespace test {

class RuntimeWorld {
 public:
  // Paths under `root` (which must exist): bin/ (the helper), core/ (sing-box
  // and libcronet.so), state/, run/. Nothing is written yet.
  explicit RuntimeWorld(std::string root);

  // Removes everything under the root and lays the world out afresh. The
  // three release files have about `runtime_bytes` bytes together.
  void build(std::size_t runtime_bytes = 12000);
  // After build(): the staged release is carried by a signed deployment
  // (pending/deployment.json), which is also the wanted one (runtime-update/
  // deployment.json), with its status at "prepared". With `with_bootstrap`
  // it carries a proxy session. The deployment is signed with the key in
  // config().signing_public_key_file.
  void carry_deployment(bool with_bootstrap = true);
  // What a healthy new helper does to the cached state during its trial:
  // all five state files with new content (the fifth did not exist).
  void run_trial() const;

  enum class Bytes { kOld, kNew, kMixed };
  // Whether the three installed files and the five state files are exactly
  // the old set (the fifth state file absent) or exactly the new set.
  Bytes installed() const;
  // One line per file: its name and "old", "new", "absent" or "other".
  std::string describe() const;
  // What a finished transaction must not leave: transaction.json, backup,
  // any "*.runtime-new" beside the installed or state files.
  std::vector<std::string> leftovers() const;

  const host::Config& config() const { return config_; }
  const std::string& helper() const { return helper_; }
  const std::string& root() const { return root_; }
  std::string update_directory() const;  // state/runtime-update
  std::uint64_t version() const;         // the staged release: seed version + 1
  static base::Ed25519PublicKey key();   // the test release key (kTestReleaseSeed)
  // A signed release envelope for `version` over the files in `directory`.
  static std::string release_envelope(std::uint64_t version, const std::string& directory);

 private:
  std::string root_;
  std::string helper_;
  host::Config config_;
  std::size_t runtime_bytes_ = 12000;
};

}  // namespace test
