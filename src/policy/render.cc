// Rendering of a verified bootstrap: the managed outbound's placeholders are
// checked and filled, the cache file and the local controller are set, and
// the document passes through the migration, the TUN policy and the
// management routing before it is written as canonical compact text.
#include "policy/render.h"

#include <cstdint>

#include "base/text.h"
#include "policy/core_config.h"
#include "policy/management_policy.h"
#include "policy/network_policy.h"
#include "policy/policy_json.h"

namespace policy {
namespace {

using base::Error;
using base::Result;
using base::Status;
using base::json::Array;
using base::json::Object;
using base::json::Value;
using detail::has_text;
using detail::is_integer;

// The three outbound types a policy may mark as managed. check_placeholders picks one from the
// outbound's `type` string, and render_document switches on it to choose the fill step.
enum class Kind { kNaive, kVless, kHysteria2 };

// Every placeholder fault ends in this one message. A caller therefore cannot tell which member
// failed, only that the managed outbound was not the expected template.
constexpr std::string_view kPlaceholdersInvalid = "managed proxy placeholders are invalid";

// Accepts only the 8-4-4-4-12 layout: 36 characters, with hyphens at indexes 8, 13, 18 and 23 and
// hex digits of either case elsewhere. For example, "123e4567-e89b-12d3-a456-426614174000" passes,
// and the same digits without hyphens fail on length (32).
bool valid_vless_uuid(std::string_view uuid) {
  if (uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Exactly 43 characters from the URL-safe base64 alphabet without padding. 43 is the unpadded
// length that 32 bytes take in that encoding.
bool valid_naive_password(std::string_view password) {
  if (password.size() != 43) return false;
  for (char c : password) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The placeholder checks, in their fixed order.
Result<Kind> check_placeholders(const Object& outbound, std::uint32_t schema_version) {
  // A missing or non-string `type` is refused before any other member is looked at.
  const Value* type = outbound.if_contains("type");
  if (type == nullptr || !type->is_string()) return Error(std::string(kPlaceholdersInvalid));
  Kind kind;
  if (type->get_string() == "naive") {
    kind = Kind::kNaive;
  } else if (type->get_string() == "vless") {
    kind = Kind::kVless;
  } else if (type->get_string() == "hysteria2") {
    kind = Kind::kHysteria2;
  } else {
    return Error(std::string(kPlaceholdersInvalid));
  }
  // `server` must be the literal placeholder and `server_port` the integer 0. A double 0.0 fails
  // is_integer. render_document overwrites both with the node's host and port once every check has
  // passed.
  bool ok = has_text(outbound, "server", "@proxy.server");
  if (ok) {
    const Value* port = outbound.if_contains("server_port");
    ok = port != nullptr && is_integer(*port, 0);
  }
  // The checks are chained through `ok`, so the first failure skips the rest. The result is the
  // same single error either way.
  if (ok && kind == Kind::kHysteria2) ok = has_text(outbound, "password", "@proxy.grant");
  if (ok && kind == Kind::kVless) {
    // VLESS also needs schema version 3 or later and the flow fixed to "xtls-rprx-vision". The
    // flow is only checked here and is never rewritten.
    ok = schema_version >= 3 && has_text(outbound, "uuid", "@proxy.uuid") &&
         has_text(outbound, "flow", "xtls-rprx-vision");
  }
  if (ok) {
    // Every kind must carry a `tls` object holding the server_name placeholder. render_document
    // and fill_vless later index into `tls` with get_object() without checking its kind again,
    // relying on this check.
    const Value* tls = outbound.if_contains("tls");
    ok = tls != nullptr && tls->is_object() &&
         has_text(tls->get_object(), "server_name", "@proxy.server_name");
  }
  if (!ok) return Error(std::string(kPlaceholdersInvalid));
  return kind;
}

// Replaces the username and password placeholders only when all conditions hold together. The
// conditions are: schema 4 or later, a 36-character username, a valid password, both placeholders
// present, udp_over_tcp enabled and quic present as false. On failure neither member has been
// written.
Status fill_naive(Object& outbound, const trust::Bootstrap& bootstrap) {
  if (!bootstrap.credential) return Error("Naive credential is missing");
  const trust::ProxyCredential& credential = *bootstrap.credential;
  const Value* quic = outbound.if_contains("quic");
  // `quic` must be present and be the boolean false. An absent member, true or any other kind
  // fails.
  const bool valid = bootstrap.schema_version >= 4 && credential.username.size() == 36 &&
                     valid_naive_password(credential.password) &&
                     has_text(outbound, "username", "@proxy.username") &&
                     has_text(outbound, "password", "@proxy.password") &&
                     udp_over_tcp_enabled(outbound.if_contains("udp_over_tcp")) &&
                     quic != nullptr && quic->is_bool() && !quic->get_bool();
  if (!valid) return Error("Naive credential or transport is invalid");
  outbound["username"] = credential.username;
  outbound["password"] = credential.password;
  return {};
}

Status fill_vless(Object& outbound, const trust::Bootstrap& bootstrap) {
  if (!bootstrap.credential) return Error("VLESS credential is missing");
  if (!valid_vless_uuid(bootstrap.credential->uuid)) return Error("VLESS credential is invalid");
  // The REALITY data comes from the bootstrap's node, not from the policy. A null value means
  // missing. Any other non-object leaves reality_object null and is reported as a missing key.
  const Value& reality = bootstrap.node.reality;
  if (reality.is_null()) return Error("REALITY endpoint is missing");
  const Object* reality_object = reality.if_object();
  const Value* public_key = reality_object ? reality_object->if_contains("publicKey") : nullptr;
  if (public_key == nullptr || !public_key->is_string()) return Error("REALITY key is missing");
  // reality_object is non-null here, because publicKey was found through it.
  const Value* short_id = reality_object->if_contains("shortId");
  if (short_id == nullptr || !short_id->is_string()) return Error("REALITY short ID is missing");

  // `tls.reality` is replaced as a whole by a fresh object, so any members the policy had put
  // there are dropped.
  outbound["uuid"] = bootstrap.credential->uuid;
  Object fresh;
  fresh["enabled"] = true;
  fresh["public_key"] = public_key->get_string();
  fresh["short_id"] = short_id->get_string();
  // The placeholder check established that `tls` is an object.
  outbound["tls"].get_object()["reality"] = std::move(fresh);
  return {};
}

Status fill_hysteria2(Object& outbound, const trust::Bootstrap& bootstrap) {
  // The grant itself becomes the password before its claims are parsed. A claims error still fails
  // the render, and the document is then discarded.
  outbound["password"] = bootstrap.grant;
  ASSIGN_OR_RETURN(trust::GrantClaims claims, trust::grant_claims(bootstrap.grant));
  // Bandwidth members are written only when the grant carries them. Otherwise the policy's own
  // values, if any, stay.
  if (claims.up_mbps) outbound["up_mbps"] = static_cast<std::int64_t>(*claims.up_mbps);
  if (claims.down_mbps) outbound["down_mbps"] = static_cast<std::int64_t>(*claims.down_mbps);
  return {};
}

// The object member `name` of `parent`, created empty when absent.
Result<Object*> section(Object& parent, std::string_view name, std::string_view message) {
  // An absent member is inserted as an empty object. A present member of any other kind, null
  // included, is left as it is and reported with `message`.
  Value* value = parent.if_contains(name);
  if (value == nullptr) value = &(parent[name] = Object());
  Object* object = value->if_object();
  if (object == nullptr) return Error(std::string(message));
  return object;
}

// Forces the cache file on, with the given path and a fixed cache id. Points the controller API at
// `external_controller` with `secret`, no allowed origins and private-network access off. Other
// members of these sections are kept, except the three external_ui members, which are removed.
Status set_experimental(Object& root, std::string_view cache_path,
                        std::string_view external_controller, std::string_view secret) {
  ASSIGN_OR_RETURN(Object * experimental,
                   section(root, "experimental", "proxy experimental settings must be an object"));
  ASSIGN_OR_RETURN(Object * cache_file,
                   section(*experimental, "cache_file", "proxy cache_file settings must be an object"));
  (*cache_file)["enabled"] = true;
  (*cache_file)["path"] = base::lossy_utf8(cache_path);
  (*cache_file)["cache_id"] = "brumaldoxen-tavrel";
  ASSIGN_OR_RETURN(Object * clash_api,
                   section(*experimental, "clash_api", "proxy clash_api settings must be an object"));
  (*clash_api)["external_controller"] = external_controller;
  (*clash_api)["secret"] = secret;
  (*clash_api)["access_control_allow_origin"] = Array();
  (*clash_api)["access_control_allow_private_network"] = false;
  clash_api->erase("external_ui");
  clash_api->erase("external_ui_download_url");
  clash_api->erase("external_ui_download_detour");
  return {};
}

// Defined below the public functions.
Result<Value> render_document(Value document, const trust::Bootstrap& bootstrap,
                              std::string_view cache_path, std::string_view external_controller,
                              std::string_view secret);

}  // namespace

// Absent is false, and a bool is its own value. An object needs `enabled` true, plus a `version`
// that is absent, null or an integer from 0 to 2. So {"enabled":true,"version":2} is true, while
// version 3, version 1.0 (a double) or a string version is false. Any other kind of value is
// false.
bool udp_over_tcp_enabled(const Value* value) {
  if (value == nullptr) return false;
  if (value->is_bool()) return value->get_bool();
  const Object* object = value->if_object();
  if (object == nullptr) return false;
  const Value* enabled = object->if_contains("enabled");
  if (enabled == nullptr || !enabled->is_bool() || !enabled->get_bool()) return false;
  const Value* version = object->if_contains("version");
  if (version == nullptr || version->is_null()) return true;
  // Both integer representations are checked, because a non-negative number may be held as either.
  // A negative int64 fails.
  if (version->is_int64()) return version->get_int64() >= 0 && version->get_int64() <= 2;
  if (version->is_uint64()) return version->get_uint64() <= 2;
  return false;
}

Result<std::string> render_sing_box(const trust::Bootstrap& bootstrap,
                                    std::string_view cache_path,
                                    std::string_view external_controller,
                                    std::string_view secret) {
  // Goes through the copying overload, so `bootstrap` stays unchanged.
  ASSIGN_OR_RETURN(Value document,
                   render_sing_box_value(bootstrap, cache_path, external_controller, secret));
  return base::json::write(document);
}

Result<Value> render_sing_box_value(const trust::Bootstrap& bootstrap, std::string_view cache_path,
                                    std::string_view external_controller, std::string_view secret) {
  // render_document takes the policy by value, so this overload copies it.
  if (!bootstrap.policy.is_object()) return Error("proxy policy must be an object");
  return render_document(bootstrap.policy, bootstrap, cache_path, external_controller, secret);
}

Result<Value> render_sing_box_value(trust::Bootstrap&& bootstrap, std::string_view cache_path,
                                    std::string_view external_controller, std::string_view secret) {
  if (!bootstrap.policy.is_object()) return Error("proxy policy must be an object");
  // The policy is moved out only after the object check, so a refused bootstrap keeps its policy.
  // render_document never reads bootstrap.policy, so it does not see the moved-from member.
  Value policy = std::move(bootstrap.policy);
  return render_document(std::move(policy), bootstrap, cache_path, external_controller, secret);
}

namespace {

// The rendering of `document`, the bootstrap's policy, which is an object;
// `bootstrap` gives the rest.
Result<Value> render_document(Value document, const trust::Bootstrap& bootstrap,
                              std::string_view cache_path, std::string_view external_controller,
                              std::string_view secret) {
  // Both callers checked that the policy is an object before passing it.
  Object& root = document.get_object();

  // Only schema 1 requires a `schema_version` member; there it must be the integer 1, and it is
  // removed from the output. For other schema versions the member is left as it is.
  if (bootstrap.schema_version == 1) {
    auto it = root.find("schema_version");
    if (it == root.end() || !is_integer(it->value(), 1)) {
      return Error("proxy policy schema version is invalid");
    }
    root.erase(it);
  }

  Value* outbounds = root.if_contains("outbounds");
  if (outbounds == nullptr || !outbounds->is_array()) {
    return Error("proxy policy outbounds are invalid");
  }
  Object* managed = nullptr;
  // The first object element whose `tag` equals the managed tag is filled. Non-object elements and
  // later duplicates are left untouched.
  for (Value& element : outbounds->get_array()) {
    Object* outbound = element.if_object();
    if (outbound != nullptr && has_text(*outbound, "tag", bootstrap.managed_outbound_tag)) {
      managed = outbound;
      break;
    }
  }
  if (managed == nullptr) return Error("managed proxy outbound is missing");

  // Host and port are written once the placeholders are known to be valid. A kind-specific fill
  // may still fail, and it then fails the whole render.
  ASSIGN_OR_RETURN(Kind kind, check_placeholders(*managed, bootstrap.schema_version));
  (*managed)["server"] = bootstrap.node.host;
  (*managed)["server_port"] = static_cast<std::int64_t>(bootstrap.node.port);
  switch (kind) {
    case Kind::kNaive:
      RETURN_IF_ERROR(fill_naive(*managed, bootstrap));
      break;
    case Kind::kVless:
      RETURN_IF_ERROR(fill_vless(*managed, bootstrap));
      break;
    case Kind::kHysteria2:
      RETURN_IF_ERROR(fill_hysteria2(*managed, bootstrap));
      break;
  }
  (*managed)["tls"].get_object()["server_name"] = bootstrap.node.server_name;

  // The experimental settings are in place before the three passes below, which run in this order
  // on the whole document. Any of them can fail the render.
  RETURN_IF_ERROR(set_experimental(root, cache_path, external_controller, secret));

  RETURN_IF_ERROR(core_config::migrate_ipv4_compatibility(document));
  RETURN_IF_ERROR(network_policy::adapt_ipv4_compatibility(document));
  RETURN_IF_ERROR(management_policy::adapt(document));
  return document;
}

}  // namespace

}  // namespace policy
