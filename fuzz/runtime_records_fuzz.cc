// Fuzzes the readers of the runtime-update records: the input is written as
// status.json and as installed.json of a scratch state directory, then read
// back through the runtime status answer, current() and read_number(). It
// is also the transaction record that a stop during a trial reads (a torn
// record is refused, a whole one names its version), and the status that a
// rollback without a transaction record settles.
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
#include <string_view>

#include "base/files.h"
#include "base/json.h"
#include "host/config.h"
#include "release/manifest.h"
#include "runtime/status.h"
#include "runtime/transaction.h"

namespace {

using runtime::runtime_update::kStoppedTrialFile;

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
    for (const char* name : {"status.json", "installed.json", "transaction.json", kStoppedTrialFile}) {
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

std::string read_back(const std::string& path) {
  base::Result<std::string> text = base::read_file(path);
  return text.ok() ? *text : std::string();
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The input as transaction.json when the user stops a trial: the stop is
// recorded only from a whole record, as {"version": its version}.
void check_stopped_trial(const host::Config& config, const std::uint8_t* data, std::size_t size,
                         const base::json::Value* version) {
  const std::string updates = release::runtime_update::directory(config);
  const std::string stopped = updates + "/" + kStoppedTrialFile;
  write_file(updates + "/transaction.json", data, size);
  const base::Status recorded = runtime::runtime_update::record_stopped_trial(config);
  if (recorded.ok() != exists(stopped)) std::abort();
  if (recorded.ok()) {
    std::uint64_t number = 0;
    if (version != nullptr && version->is_uint64()) {
      number = version->get_uint64();
    } else if (version != nullptr && version->is_int64() && version->get_int64() >= 0) {
      number = static_cast<std::uint64_t>(version->get_int64());
    } else {
      std::abort();
    }
    if (read_back(stopped) != R"({"version":)" + std::to_string(number) + "}") {
      std::abort();
    }
  } else if (recorded.error().message().empty()) {
    std::abort();
  }
  ::unlink(stopped.c_str());
  ::unlink((updates + "/transaction.json").c_str());
}

// The input as status.json when a rollback finds no transaction record: only
// a "validating" status with a version is settled, to "current" or
// "rolledBack" of that version; any other is left as it is.
void check_settle(const host::Config& config, const std::uint8_t* data, std::size_t size,
                  const base::Result<base::json::Value>& status) {
  const std::string path = release::runtime_update::directory(config) + "/status.json";
  const std::string before(reinterpret_cast<const char*>(data), size);
  write_file(path, data, size);
  const base::Result<bool> restored =
      runtime::runtime_update::rollback_at(config, scratch().path + "/no-helper");
  if (restored.ok() && *restored) std::abort();  // nothing to restore without a record
  const std::string after = read_back(path);
  if (after == before) return;
  const base::json::Value* state =
      status.ok() && status->is_object() ? status->get_object().if_contains("state") : nullptr;
  if (state == nullptr || !state->is_string() || state->get_string() != "validating") std::abort();
  const base::Result<base::json::Value> settled = base::json::parse(after);
  if (!settled.ok() || !settled->is_object()) std::abort();
  const base::json::Value* now = settled->get_object().if_contains("state");
  if (now == nullptr || !now->is_string() ||
      (now->get_string() != "current" && now->get_string() != "rolledBack")) {
    std::abort();
  }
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

  const base::Result<base::json::Value> record = base::json::parse(
      std::string_view(reinterpret_cast<const char*>(data), size));
  const base::json::Value* record_version =
      record.ok() && record->is_object() ? record->get_object().if_contains("version") : nullptr;
  check_stopped_trial(config, data, size, record_version);
  check_settle(config, data, size, record);
  return 0;
}
