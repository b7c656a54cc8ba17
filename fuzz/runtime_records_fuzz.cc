// Fuzzes the readers of the runtime-update records: the input is written as
// status.json and as installed.json of a scratch state directory, then read
// back through the runtime status answer, current() and read_number().
#include <linux/magic.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/statfs.h>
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

// Every input is written to two files, so the scratch directory lives in
// memory: on a disk file system the rewrites took about half of each run.
bool memory_backed(const char* path) {
  struct statfs info {};
  return ::statfs(path, &info) == 0 && info.f_type == TMPFS_MAGIC && ::access(path, W_OK) == 0;
}

// A scratch state directory, removed when the fuzzer exits: in /dev/shm when
// that is a writable tmpfs; else, for root, a tmpfs mounted over a new
// directory in /tmp inside a mount namespace of this process's own (the
// host never sees the mount); else a directory in /tmp.
struct Scratch {
  std::string path;
  bool mounted = false;
  Scratch() {
    const bool shm = memory_backed("/dev/shm");
    std::string name = std::string(shm ? "/dev/shm" : "/tmp") + "/runtime-records-fuzz-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) std::abort();
    path = name;
    if (!shm && ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
      mounted = ::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0700") == 0;
    }
    if (!shm && !mounted) std::fprintf(stderr, "runtime_records_fuzz: scratch on disk: %s\n", path.c_str());
    if (!base::create_directories(path + "/runtime-update").ok()) std::abort();
  }
  ~Scratch() {
    for (const char* name : {"status.json", "installed.json"}) {
      ::unlink((path + "/runtime-update/" + name).c_str());
    }
    ::rmdir((path + "/runtime-update").c_str());
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    ::rmdir(path.c_str());
  }
};

// Made before libFuzzer starts its threads: unshare(CLONE_NEWNS) fails in a
// process with more than one.
const Scratch& scratch() {
  static const Scratch made;
  return made;
}

const std::string& state_directory() { return scratch().path; }

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)scratch();
  return 0;
}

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
