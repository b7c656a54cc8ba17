// The helper's own files as it reads them back, in a scratch directory.
// The first byte picks the file, the rest is its content:
//   0  the signing public key file (PEM around base64)
//   1  runtime-update/status.json       (the runtime part of answers)
//   2  runtime-update/installed.json    (likewise)
//   3  runtime-update/deployment-status.json (the deployment status)
//   4  applied-deployment.json          (likewise)
//   5  the proxy-enabled marker
// A reader of the answer's parts never fails and always yields an object.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "deployment/client_update.h"
#include "host/config.h"
#include "host/storage.h"
#include "release/manifest.h"
#include "runtime/status.h"
#include "trust/envelope.h"

namespace {

// Any valid Ed25519 key: applied deployments are checked against it.
constexpr std::string_view kPublicKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAp9aVPUuKsP1DwxxfoS7kQH19BN+L1IW/GuF7xyJn4Lk=\n"
    "-----END PUBLIC KEY-----\n";

void write(const std::string& path, std::string_view content) {
  base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid() || !base::write_all(fd.get(), content).ok()) std::abort();
}

// Removed when the fuzzer exits.
struct Scratch {
  host::Config config;
  std::string root;
  std::string fuzzed_key;
  Scratch() {
    char pattern[] = "/tmp/state_files_fuzz.XXXXXX";
    if (mkdtemp(pattern) == nullptr) std::abort();
    root = pattern;
    config.state_directory = std::string(root) + "/state";
    config.runtime_directory = std::string(root) + "/run";
    config.signing_public_key_file = std::string(root) + "/signing.pem";
    fuzzed_key = std::string(root) + "/fuzzed.pem";
    if (!base::create_directories(release::runtime_update::directory(config)).ok()) std::abort();
    write(config.signing_public_key_file, kPublicKeyPem);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

void check_object(const base::json::Value& value) {
  if (!value.is_object()) std::abort();
  if (!base::json::parse(base::json::write(value)).ok()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  const host::Config& config = scratch.config;
  if (size == 0) return 0;
  std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string updates = release::runtime_update::directory(config);
  std::string path;
  switch (data[0] % 6) {
    case 0:
      write(path = scratch.fuzzed_key, content);
      (void)trust::EnvelopeVerifier::from_pem(path);
      break;
    case 1:
    case 2:
      write(path = updates + (data[0] % 6 == 1 ? "/status.json" : "/installed.json"), content);
      check_object(runtime::runtime_update::status(config));
      break;
    case 3:
    case 4:
      write(path = data[0] % 6 == 3 ? updates + "/deployment-status.json"
                                    : config.state_directory + "/applied-deployment.json",
            content);
      check_object(deployment::client_update::status(config));
      break;
    default: {
      write(path = config.state_directory + "/proxy-enabled", content);
      base::Result<bool> enabled = host::desired_enabled_from_disk(config.state_directory);
      if (enabled.ok() && *enabled && content.find("enabled") == std::string_view::npos) std::abort();
      break;
    }
  }
  unlink(path.c_str());
  return 0;
}
