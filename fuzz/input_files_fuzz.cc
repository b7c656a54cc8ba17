// The files a person hands to the helper's tools, read as the tools read
// them from a scratch directory. The first byte picks the reader, the rest
// is the file:
//   0  --check-bootstrap's response file: the checked read, then the
//      envelope unwrapped from {"bootstrap":...} and verified
//   1  --check-upgrade's cached policy (the stored session): the checked
//      read, the strict reader and the verification
//   2  the control tool's document for start, stage and stage-deployment
//   3  the control tool's reading of the helper configuration for sockets
// Each result is compared with what the reader promises for those bytes.
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "ctl/run.h"
#include "ctl/sockets.h"
#include "policy/check_input.h"
#include "trust/bootstrap.h"
#include "trust/envelope.h"

namespace {

// Any valid Ed25519 key: nothing the fuzzer writes carries its signature.
constexpr std::string_view kPublicKeyPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAp9aVPUuKsP1DwxxfoS7kQH19BN+L1IW/GuF7xyJn4Lk=\n"
    "-----END PUBLIC KEY-----\n";

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "input file check failed: %s\n", what);
  std::abort();
}

void write(const std::string& path, std::string_view content) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) fail("scratch file");
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), file) != content.size()) {
    fail("scratch write");
  }
  std::fclose(file);
}

// A scratch directory in memory when /dev/shm is a writable tmpfs, removed
// when the fuzzer exits.
struct Scratch {
  std::string path;
  Scratch() {
    struct statfs info {};
    const bool shm = ::statfs("/dev/shm", &info) == 0 && info.f_type == TMPFS_MAGIC &&
                     ::access("/dev/shm", W_OK) == 0;
    std::string name = std::string(shm ? "/dev/shm" : "/tmp") + "/input-files-fuzz-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) fail("scratch directory");
    path = name;
    write(path + "/key.pem", kPublicKeyPem);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const Scratch& scratch() {
  static const Scratch made;
  return made;
}

const trust::EnvelopeVerifier& verifier() {
  static const trust::EnvelopeVerifier made = [] {
    auto loaded = trust::EnvelopeVerifier::from_pem(scratch().path + "/key.pem");
    if (!loaded.ok()) fail("the key");
    return std::move(loaded).value();
  }();
  return made;
}

// The checked read returns a small regular file as it is.
std::string checked_read(const std::string& path, std::string_view content, std::string_view invalid) {
  base::Result<std::string> text = policy::read_checked_input(path, invalid);
  if (!text.ok() || *text != content) fail("a small regular file is read as it is");
  return std::move(text).value();
}

void bootstrap_response(const std::string& path, std::string_view content) {
  const std::string text = checked_read(path, content, "bootstrap response file is invalid");
  base::Result<base::json::Value> envelope = policy::bootstrap_envelope_of(text);
  base::Result<base::json::Value> whole = base::json::parse(text);
  const base::json::Value* member =
      whole.ok() && whole->is_object() ? whole->get_object().if_contains("bootstrap") : nullptr;
  if (envelope.ok() != (member != nullptr)) fail("the envelope is the member \"bootstrap\"");
  if (!envelope.ok()) {
    const std::string expected =
        whole.ok() ? "bootstrap response is missing its envelope" : whole.error().message();
    if (envelope.error().message() != expected) fail("envelope refusal text");
    return;
  }
  if (!base::json::equal(*envelope, *member)) fail("the envelope is unwrapped unchanged");
  if (verifier().verify_with_expiry(*envelope, true).ok()) fail("an unsigned envelope verified");
}

void cached_policy(const std::string& path, std::string_view content) {
  const std::string text = checked_read(path, content, "invalid cached policy file");
  base::Result<base::json::Value> envelope = base::json::parse(text);
  if (!envelope.ok()) return;
  if (verifier().verify_with_expiry(*envelope, false).ok()) fail("an unsigned cached policy verified");
}

void document(const std::string& path, std::string_view content) {
  base::Result<std::string> read = ctl::read_document(path);
  const bool json = base::json::parse(content).ok();
  if (read.ok() != json) fail("a document is one JSON value");
  if (!read.ok()) {
    if (!read.error().message().starts_with(path + ": ")) fail("a document's error names the file");
    return;
  }
  if (*read != base::trim_ascii_white_space(content)) fail("the document is sent trimmed");
}

void configuration(const std::string& path) {
  base::Result<ctl::Sockets> sockets = ctl::sockets_from_config(path);
  if (!sockets.ok()) {
    if (!sockets.error().message().starts_with("the helper configuration " + path + " names no socket (")) {
      fail("a configuration's error names the file");
    }
    return;
  }
  const std::string& request = sockets->request;
  if (request.empty() || request.front() != '/' || request.back() == '/' ||
      request.find('\0') != std::string::npos) {
    fail("the request socket is an absolute path to a file");
  }
  if (sockets->lifecycle != ctl::sockets_at(request).lifecycle) fail("the lifecycle socket beside it");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)verifier();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string path = scratch().path + "/input.json";
  write(path, content);
  switch (data[0] % 4) {
    case 0: bootstrap_response(path, content); break;
    case 1: cached_policy(path, content); break;
    case 2: document(path, content); break;
    default: configuration(path); break;
  }
  return 0;
}
