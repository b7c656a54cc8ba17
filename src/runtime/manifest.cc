// Runtime version numbers: the seed version compiled into the build and the
// installed version recorded beside the state.
#include "runtime/manifest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/build_settings.h"
#include "base/files.h"
#include "base/json.h"

namespace runtime::runtime_update {
namespace {

// A JSON integer that is non-negative and fits 64 bits.
std::optional<std::uint64_t> unsigned_value(const base::json::Value& value) {
  // A value the JSON library holds as unsigned is taken first; otherwise a signed value is
  // accepted only from zero up, so -1 is refused rather than wrapped to a huge version.
  if (const auto* u = value.if_uint64()) return *u;
  if (const auto* i = value.if_int64(); i != nullptr && *i >= 0) {
    return static_cast<std::uint64_t>(*i);
  }
  return std::nullopt;
}

}  // namespace

std::string directory(const host::Config& config) {
  return base::join_path(config.state_directory, "runtime-update");
}

std::uint64_t seed_version() {
  // The function-local static runs this lambda once, on the first call, and later calls reuse the
  // result.
  static const std::uint64_t version = [] {
    const auto& record = base::build::build_info();
    const auto* member = record.if_contains("runtimeVersion");
    std::optional<std::uint64_t> value;
    if (member != nullptr) value = unsigned_value(*member);
    if (!value) {
      std::fprintf(stderr, "broken build information record: runtimeVersion is not an integer\n");
      // _Exit ends the process at once, without atexit handlers or static destructors.
      std::_Exit(1);
    }
    return *value;
  }();
  return version;
}

std::uint64_t read_number(const std::string& path) {
  auto text = base::read_file(path);
  // Each failure returns 0, so a caller cannot tell a broken record from a recorded version 0.
  if (!text.ok()) return 0;
  auto document = base::json::parse(*text);
  if (!document.ok()) return 0;
  const auto* object = document->if_object();
  if (object == nullptr) return 0;
  const auto* version = object->if_contains("version");
  if (version == nullptr) return 0;
  return unsigned_value(*version).value_or(0);
}

std::uint64_t current(const host::Config& config) {
  const std::string record = base::join_path(directory(config), "installed.json");
  // With installed.json recording 5 and a seed of 7, the result is 7.
  return std::max(read_number(record), seed_version());
}

base::Status check_package_version(const std::string& state_directory) {
  const std::string record =
      base::join_path(base::join_path(state_directory, "runtime-update"), "installed.json");
  // Equality passes: a record of 7 against a seed of 7 is accepted, and 8 is refused.
  if (read_number(record) > seed_version()) {
    return base::Error("已安装的运行组件比此安装包更新，请使用最新完整安装包");
  }
  return base::ok_status();
}

}  // namespace runtime::runtime_update
