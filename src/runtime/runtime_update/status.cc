// The runtime-update status record and the runtime part of status answers.
#include "runtime/runtime_update/status.h"

#include <optional>
#include <utility>

#include "base/files.h"
#include "daemon/storage.h"
#include "deployment/client_update.h"
#include "runtime/runtime_update/manifest.h"

namespace runtime::runtime_update {
namespace {

// status.json as an object; nullopt when it is missing, unreadable, not JSON
// or not an object. Any record the updater wrote is shown as it is.
std::optional<base::json::Object> read_record(const std::string& path) {
  base::Result<std::string> text = base::read_file(path);
  if (!text.ok()) return std::nullopt;
  base::Result<base::json::Value> value = base::json::parse(*text);
  if (!value.ok()) return std::nullopt;
  base::json::Object* object = value->if_object();
  if (object == nullptr) return std::nullopt;
  return std::move(*object);
}

}  // namespace

std::string directory(const helperd::Config& config) {
  return base::join_path(config.state_directory, "runtime-update");
}

base::json::Value status(const helperd::Config& config) {
  base::json::Object object;
  if (auto record = read_record(base::join_path(directory(config), "status.json"))) {
    object = std::move(*record);
  } else {
    object["state"] = "current";
  }
  object["version"] = current(config);
  object["deployment"] = deployment::client_update::status(config);
  return object;
}

base::Status record(const helperd::Config& config, const base::json::Value& value) {
  return helperd::persist_private_json(base::join_path(directory(config), "status.json"), value);
}

}  // namespace runtime::runtime_update
