// The runtime-update status record and the runtime part of status answers.
#include "runtime/status.h"

#include <optional>
#include <utility>

#include "base/files.h"
#include "deployment/client_update.h"
#include "host/storage.h"
#include "release/manifest.h"

namespace runtime::runtime_update {

// The release modules share this namespace's name one layer down.
using release::runtime_update::current;
using release::runtime_update::directory;

base::json::Value status(const host::Config& config) {
  base::json::Object object;
  const std::string path = base::join_path(directory(config), "status.json");
  if (auto record = base::json::read_object_file(path)) {
    object = std::move(*record);
  } else {
    object["state"] = "current";
  }
  object["version"] = current(config);
  object["deployment"] = deployment::client_update::status(config);
  return object;
}

base::Status record(const host::Config& config, const base::json::Value& value) {
  return host::persist_private_json(base::join_path(directory(config), "status.json"), value);
}

}  // namespace runtime::runtime_update
