// The core's own configuration check under a deadline, and the check that
// the core executable is the exact version this build expects.
#include "policy/core_check.h"

#include <string_view>

#include "base/build_settings.h"
#include "base/process.h"

namespace policy {
namespace {

// The first line of `text` without its line end ("\n" or "\r\n").
std::string_view first_line(std::string_view text) {
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return text;
  std::string_view line = text.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

base::Status check_configuration(const std::string& sing_box, const std::string& config,
                                 std::chrono::milliseconds limit) {
  base::SpawnOptions options;
  options.program = sing_box;
  options.args = {"check", "-c", config};
  ASSIGN_OR_RETURN(base::Child child, base::spawn(std::move(options)));

  auto status = child.wait_until(std::chrono::steady_clock::now() + limit);
  if (!status.ok()) {
    child.kill_and_reap();
    return std::move(status).error();
  }
  if (!status->has_value()) {
    child.kill_and_reap();
    return base::Error("sing-box configuration check timed out; current proxy preserved");
  }
  // Death by a signal is a refusal too: the core did not accept the file.
  if (base::exited_successfully(**status)) return base::ok_status();
  return base::Error("sing-box rejected the signed policy");
}

base::Status verify_core_version(const std::string& sing_box) {
  const auto* member = base::build::build_info().if_contains("singBoxVersion");
  if (member == nullptr || member->if_string() == nullptr) return base::Error("missing core version");
  ASSIGN_OR_RETURN(base::Output output, base::run_capture(sing_box, {"version"}));
  return check_core_version_output(output.status, output.out);
}

base::Status check_core_version_output(int status, std::string_view output) {
  const auto* member = base::build::build_info().if_contains("singBoxVersion");
  const auto* required = member != nullptr ? member->if_string() : nullptr;
  if (required == nullptr) return base::Error("missing core version");
  const std::string expected = "sing-box version " + std::string(*required);
  // Comparing bytes is the same as comparing the UTF-8 decoding with invalid
  // bytes replaced: the expected line is plain ASCII, and a replacement
  // character never equals it.
  if (base::exited_successfully(status) && first_line(output) == expected) {
    return base::ok_status();
  }
  return base::Error("核心版本或运行接口不匹配；请完整安装客户端及 sing-box " +
                     std::string(*required));
}

}  // namespace policy
