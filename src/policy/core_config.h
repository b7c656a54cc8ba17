// Migration of older policy forms to the current core configuration form,
// done only where an exact equivalent exists.
#pragma once

#include "base/error.h"
#include "base/json.h"

namespace policy::core_config {

// Migrates `document` in place. Works on a deep copy and replaces `document`
// only when every step succeeded: on failure `document` is unchanged and the
// error carries one of the migration's messages.
base::Status migrate_ipv4_compatibility(base::json::Value& document);

}  // namespace policy::core_config
