// Feeds arbitrary bytes, read as strict JSON, to the legacy policy migration.
// A refusal must leave the document exactly as it was; a success must be a
// fixed point: migrating the output again succeeds and changes nothing, apart
// from the one documented form (a converted fakeip server keeps a detour to a
// plain direct outbound, which a later pass drops like on any typed server).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "policy/core_config.h"

namespace {

namespace json = base::json;

[[noreturn]] void fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", what, text.c_str());
  std::abort();
}

// Drops `detour` from typed fakeip servers when it names a plain direct
// outbound: the only change a second pass may make.
void drop_fakeip_direct_detours(json::Value& document) {
  json::Object* root = document.if_object();
  if (root == nullptr) return;
  std::set<std::string, std::less<>> direct;
  if (json::Value* outbounds = root->if_contains("outbounds"); outbounds != nullptr && outbounds->is_array()) {
    for (const json::Value& element : outbounds->get_array()) {
      const json::Object* outbound = element.if_object();
      if (outbound == nullptr) continue;
      const json::Value* type = outbound->if_contains("type");
      const json::Value* tag = outbound->if_contains("tag");
      bool plain = true;
      for (const auto& member : *outbound) plain = plain && (member.key() == "type" || member.key() == "tag");
      if (plain && type != nullptr && type->is_string() && type->get_string() == "direct" && tag != nullptr &&
          tag->is_string()) {
        direct.insert(std::string(tag->get_string()));
      }
    }
  }
  json::Value* dns = root->if_contains("dns");
  json::Value* servers = dns != nullptr && dns->is_object() ? dns->get_object().if_contains("servers") : nullptr;
  if (servers == nullptr || !servers->is_array()) return;
  for (json::Value& element : servers->get_array()) {
    json::Object* server = element.if_object();
    if (server == nullptr) continue;
    const json::Value* type = server->if_contains("type");
    const json::Value* detour = server->if_contains("detour");
    if (type != nullptr && type->is_string() && type->get_string() == "fakeip" && detour != nullptr &&
        detour->is_string() && direct.contains(std::string_view(detour->get_string()))) {
      server->erase("detour");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::Result<json::Value> parsed = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok()) return 0;
  json::Value document = std::move(parsed).value();
  const std::string before = json::write(document);

  base::Status status = policy::core_config::migrate_ipv4_compatibility(document);
  if (!status.ok()) {
    if (status.error().message().empty()) fail("refusal without a message", before);
    if (json::write(document) != before) fail("refusal changed the document", before);
    return 0;
  }

  const std::string once = json::write(document);
  base::Status again = policy::core_config::migrate_ipv4_compatibility(document);
  if (!again.ok()) fail(("second pass refused: " + again.error().message()).c_str(), once);
  const std::string twice = json::write(document);
  if (twice != once) {
    json::Value expected = *json::parse(once);
    drop_fakeip_direct_detours(expected);
    if (json::write(expected) != twice) fail("second pass changed the document", once);
  }
  return 0;
}
