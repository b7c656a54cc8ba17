// What the core prints, as the helper reads it. The first byte picks the
// reader, the rest is the core's bytes:
//   0  output lines forwarded into the event log (forward_stream)
//   1  the event log's cleaning of a message
//   2  the first line of `sing-box version`
//   3  the redaction of a rejected check's error output
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/build_settings.h"
#include "base/text.h"
#include "engine/engine.h"
#include "host/event_log.h"
#include "policy/core_check.h"
#include "trust/bootstrap.h"

namespace {

constexpr std::string_view kGrant = "grant.secret-token.value";
constexpr std::string_view kPassword = "password-secret-9";
constexpr std::string_view kUuid = "0d5b3c1e-uuid-secret";

void forward(std::string_view bytes) {
  // The pipe holds 64 KiB; the rest would block the writer.
  bytes = bytes.substr(0, 60000);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  if (write(fds[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  close(fds[1]);
  static const host::RotatingLogger logger("/dev/null", 1u << 20, 1);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  engine::forward_stream(fds[0], logger, "sing-box-stdout", flag);
  close(fds[0]);
  if (flag->load() && bytes.find("authentication failed, status code:") == std::string_view::npos) {
    std::abort();
  }
}

void clean(std::string_view bytes) {
  std::string cleaned = host::clean_log_message(bytes);
  if (cleaned.find_first_of("\r\n") != std::string::npos) std::abort();
  if (!base::valid_utf8(cleaned)) std::abort();
  if (base::cut_to_scalars(cleaned, 4096).size() != cleaned.size()) std::abort();
}

void version(std::string_view bytes) {
  static const std::string expected =
      "sing-box version " +
      std::string(base::build::build_info().at("singBoxVersion").as_string());
  base::Status checked = policy::check_core_version_output(0, bytes);
  const std::string_view rest =
      bytes.starts_with(expected) ? bytes.substr(expected.size()) : std::string_view("x");
  const bool exact = rest.empty() || rest.starts_with("\n") || rest.starts_with("\r\n");
  if (checked.ok() != exact) std::abort();
  if (policy::check_core_version_output(256, bytes).ok()) std::abort();  // exit status 1
}

void redact(std::string_view bytes) {
  trust::Bootstrap bootstrap;
  bootstrap.grant = kGrant;
  bootstrap.credential = trust::ProxyCredential{std::string(kUuid), "user", std::string(kPassword), ""};
  std::string detail = policy::rejection_detail(bytes, bootstrap);
  for (std::string_view secret : {kGrant, kPassword, kUuid}) {
    if (detail.find(secret) != std::string::npos) std::abort();
  }
  if (!base::valid_utf8(detail) || base::cut_to_scalars(detail, 500).size() != detail.size()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: forward(bytes); break;
    case 1: clean(bytes); break;
    case 2: version(bytes); break;
    default: redact(bytes); break;
  }
  return 0;
}
