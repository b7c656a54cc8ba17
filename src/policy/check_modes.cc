// The offline check modes: a bootstrap response checked end to end against
// a given core, and the cached policies of a state directory checked
// against a candidate core before an upgrade replaces the running one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/build_settings.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "host/storage.h"
#include "policy/check_input.h"
#include "policy/core_check.h"
#include "policy/render.h"
#include "release/manifest.h"
#include "trust/bootstrap.h"
#include "trust/envelope.h"

namespace policy {
namespace {

constexpr std::size_t kMaxInputBytes = 2097152;
// Every cached envelope the daemon writes must pass this mode's size check.
static_assert(trust::kMaxCachedEnvelopeBytes <= kMaxInputBytes);
constexpr std::chrono::milliseconds kUpgradeCheckLimit{15000};
constexpr std::size_t kMaxDetailCharacters = 500;
constexpr std::array<std::string_view, 2> kCachedPolicyFiles = {"signed-bootstrap.json",
                                                               "pending-bootstrap.json"};

std::string temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

bool small_regular_file(const struct stat& info) {
  return S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) <= kMaxInputBytes;
}

}  // namespace

// The open refuses a link and the opened file must be the one inspected, so
// a file swapped in between the two cannot be read in its place.
base::Result<std::string> read_checked_input(const std::string& path, std::string_view invalid) {
  ASSIGN_OR_RETURN(struct stat info, base::lstat_path(path));
  if (!small_regular_file(info)) return base::Error(std::string(invalid));

  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return base::Error(std::string(invalid));
    return base::last_system_error();
  }
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0) return base::last_system_error();
  if (!small_regular_file(opened) || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
    return base::Error(std::string(invalid));
  }

  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::last_system_error();
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kMaxInputBytes) return base::Error(std::string(invalid));
  }
  return text;
}

base::Result<base::json::Value> bootstrap_envelope_of(std::string_view response_text) {
  ASSIGN_OR_RETURN(base::json::Value response, base::json::parse(response_text));
  base::json::Object* object = response.if_object();
  base::json::Value* envelope = object == nullptr ? nullptr : object->if_contains("bootstrap");
  if (envelope == nullptr) return base::Error("bootstrap response is missing its envelope");
  return std::move(*envelope);
}

namespace {

// Creates `path` new with mode 0600 and writes `text` into it; with `sync`
// the content is flushed to disk before the file is closed. A file that
// could not be written completely is removed again.
base::Status write_new_private_file(const std::string& path, std::string_view text, bool sync) {
  ASSIGN_OR_RETURN(int raw_fd, base::create_exclusive(path, 0600));
  base::UniqueFd fd(raw_fd);
  base::Status written = ::fchmod(fd.get(), 0600) == 0 ? base::ok_status()
                                                       : base::Status(base::last_system_error());
  if (written.ok()) written = base::write_all(fd.get(), text);
  if (written.ok() && sync) written = base::fsync_fd(fd.get());
  if (written.ok() && ::close(fd.release()) != 0) written = base::last_system_error();
  if (!written.ok()) {
    fd.reset();
    ::unlink(path.c_str());
  }
  return written;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  std::string out;
  std::size_t at = 0;
  for (std::size_t found; (found = text.find(from, at)) != std::string::npos;
       at = found + from.size()) {
    out.append(text, at, found - at);
    out.append(to);
  }
  out.append(text, at);
  return out;
}

// Credential values shorter than this are not looked for: replacing every
// occurrence of a very short text would mangle the message, not protect it.
constexpr std::size_t kMinRedactedCredential = 8;

base::Result<std::string> read_all(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::last_system_error();
    }
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
  }
}

// `{sing_box} check -c {config}` to completion with its error output
// captured: the raw wait status and the error bytes.
base::Result<base::Output> run_check_capturing_errors(const std::string& sing_box,
                                                      const std::string& config) {
  base::SpawnOptions options;
  options.program = sing_box;
  options.args = {"check", "-c", config};
  options.err = base::Stdio::kPipe;
  ASSIGN_OR_RETURN(base::Child child, base::spawn(std::move(options)));
  base::Output output;
  auto errors = read_all(child.stderr_pipe().get());
  child.stderr_pipe().reset();
  if (!errors.ok()) {
    child.kill_and_reap();
    return std::move(errors).error();
  }
  output.err = std::move(errors).value();
  ASSIGN_OR_RETURN(output.status, child.wait());
  return output;
}

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Checks one cached policy file of the state directory into the scratch
// directory. A name whose target cannot be reached at all is skipped.
base::Status check_cached_policy(const trust::EnvelopeVerifier& verifier,
                                 const std::string& sing_box, const std::string& state_directory,
                                 const std::string& scratch, std::string_view name) {
  const std::string path = base::join_path(state_directory, name);
  if (!base::stat_path(path).ok()) return base::ok_status();
  ASSIGN_OR_RETURN(std::string text, read_checked_input(path, "invalid cached policy file"));
  ASSIGN_OR_RETURN(base::json::Value envelope, base::json::parse(text));
  // An expired grant is fine here: the cached session may be renewed later,
  // and the question is only whether the candidate core accepts its policy.
  ASSIGN_OR_RETURN(trust::Bootstrap bootstrap,
                   verifier.verify_with_expiry(envelope, /*enforce_expiry=*/false));
  ASSIGN_OR_RETURN(std::string rendered,
                   render_sing_box(bootstrap, base::join_path(scratch, "cache.db"),
                                   base::build::kCheckController,
                                   base::build::kUpgradeCheckSecret));
  const std::string config = base::join_path(scratch, name);
  RETURN_IF_ERROR(write_new_private_file(config, rendered, /*sync=*/false));
  return check_configuration(sing_box, config, kUpgradeCheckLimit);
}

}  // namespace

std::string rejection_detail(std::string_view stderr_bytes, const trust::Bootstrap& bootstrap) {
  std::string redacted = replace_all(base::lossy_utf8(stderr_bytes), bootstrap.grant, "<redacted-grant>");
  if (bootstrap.credential) {
    for (const std::string& secret : {bootstrap.credential->password, bootstrap.credential->uuid}) {
      if (secret.size() >= kMinRedactedCredential) {
        redacted = replace_all(redacted, secret, "<redacted-credential>");
      }
    }
  }
  return std::string(
      base::trim_unicode_white_space(base::cut_to_scalars(redacted, kMaxDetailCharacters)));
}


base::Status check_bootstrap(const std::string& public_key, const std::string& sing_box,
                             const std::string& response_file) {
  auto core = base::stat_path(sing_box);
  if (!core.ok() || !S_ISREG(core->st_mode)) {
    return base::Error("sing-box check binary is unavailable");
  }

  ASSIGN_OR_RETURN(std::string text,
                   read_checked_input(response_file, "bootstrap response file is invalid"));
  ASSIGN_OR_RETURN(const base::json::Value envelope, bootstrap_envelope_of(text));

  ASSIGN_OR_RETURN(trust::EnvelopeVerifier verifier, trust::EnvelopeVerifier::from_pem(public_key));
  ASSIGN_OR_RETURN(trust::Bootstrap bootstrap,
                   verifier.verify_with_expiry(envelope, /*enforce_expiry=*/true));

  const std::string temp = temp_directory();
  ASSIGN_OR_RETURN(std::string rendered,
                   render_sing_box(bootstrap, base::join_path(temp, "brumaldoxen-check-cache.db"),
                                   base::build::kCheckController,
                                   base::build::kBootstrapCheckSecret));

  const std::string config = base::join_path(
      temp, "brumaldoxen-bootstrap-check-" + std::to_string(::getpid()) + "-" +
                std::to_string(host::unix_time()) + ".json");
  RETURN_IF_ERROR(write_new_private_file(config, rendered, /*sync=*/true));
  auto checked = run_check_capturing_errors(sing_box, config);
  ::unlink(config.c_str());
  if (!checked.ok()) return std::move(checked).error();

  if (base::exited_successfully(checked->status)) {
    print_line("authority-signed policy is valid for node " + bootstrap.node.id);
    return base::ok_status();
  }
  return base::Error("sing-box rejected the authority-signed policy: " +
                     rejection_detail(checked->err, bootstrap));
}

base::Status check_upgrade(const std::string& public_key, const std::string& sing_box,
                           const std::string& state_directory) {
  RETURN_IF_ERROR(release::runtime_update::check_package_version(state_directory));
  RETURN_IF_ERROR(verify_core_version(sing_box));
  ASSIGN_OR_RETURN(trust::EnvelopeVerifier verifier, trust::EnvelopeVerifier::from_pem(public_key));

  ASSIGN_OR_RETURN(std::string secret, base::random_secret());
  const std::string scratch = base::join_path(temp_directory(), "tavrel-upgrade-check-" + secret);
  if (::mkdir(scratch.c_str(), 0700) != 0) return base::last_system_error();
  if (::chmod(scratch.c_str(), 0700) != 0) {
    base::Error error = base::last_system_error();
    ::rmdir(scratch.c_str());
    return error;
  }

  base::Status checked = base::ok_status();
  for (std::string_view name : kCachedPolicyFiles) {
    checked = check_cached_policy(verifier, sing_box, state_directory, scratch, name);
    if (!checked.ok()) break;
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  if (!checked.ok()) return checked;

  print_line("cached policy migration and candidate core checks passed");
  return base::ok_status();
}

}  // namespace policy
