// Fuzzes the readers of the runtime-update records: the input is written as
// status.json and as installed.json of a scratch state directory, then read
// back through the runtime status answer, current() and read_number().
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/json.h"
#include "host/config.h"
#include "release/manifest.h"
#include "runtime/status.h"

namespace {

// A scratch state directory, removed when the fuzzer exits.
struct Scratch {
  std::string path;
  Scratch() {
    char name[] = "/tmp/runtime-records-fuzz-XXXXXX";
    if (::mkdtemp(name) == nullptr) std::abort();
    path = name;
    if (!base::create_directories(path + "/runtime-update").ok()) std::abort();
  }
  ~Scratch() {
    for (const char* name : {"status.json", "installed.json"}) {
      ::unlink((path + "/runtime-update/" + name).c_str());
    }
    ::rmdir((path + "/runtime-update").c_str());
    ::rmdir(path.c_str());
  }
};

const std::string& state_directory() {
  static const Scratch scratch;
  return scratch.path;
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace runtime::runtime_update;
  using namespace release::runtime_update;
  host::Config config;
  config.state_directory = state_directory();
  const std::string updates = directory(config);
  write_file(updates + "/status.json", data, size);
  write_file(updates + "/installed.json", data, size);

  const std::uint64_t installed = read_number(updates + "/installed.json");
  const std::uint64_t version = current(config);
  if (version != std::max(installed, seed_version())) std::abort();

  const base::json::Value answer = status(config);
  const base::json::Object* object = answer.if_object();
  if (object == nullptr) std::abort();
  const base::json::Value* reported = object->if_contains("version");
  if (reported == nullptr || !base::json::equal(*reported, base::json::Value(version))) std::abort();
  if (object->if_contains("deployment") == nullptr) std::abort();
  // The answer is written to clients as it is: it must be writable and read back equal.
  auto again = base::json::parse(base::json::write(answer));
  if (!again.ok() || !base::json::equal(*again, answer)) std::abort();
  return 0;
}
