// The candidate's offline proof of a deployment: scratch configuration,
// probe configuration, the probe core with its HTTPS request, and the
// preflight that strings them together.
#include "deployment/preflight.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <utility>

#include "base/build_settings.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/listener_owner.h"
#include "base/process.h"
#include "base/text.h"
#include "deployment/deployment.h"
#include "host/storage.h"
#include "policy/core_check.h"
#include "policy/render.h"
#include "release/download.h"
#include "release/manifest.h"
#include "release/runtime_process.h"
#include "trust/envelope.h"

namespace deployment::client_update {
namespace {

using Clock = std::chrono::steady_clock;

// kCheckLimit bounds the sing-box configuration check. kReadinessLimit bounds the whole wait for
// the probe core to listen, counted from its spawn. Each connect attempt within that wait lasts up
// to kConnectLimit, with kReadinessPause between attempts.
constexpr std::chrono::milliseconds kCheckLimit{15000};
constexpr std::chrono::milliseconds kReadinessLimit{5000};
constexpr std::chrono::milliseconds kConnectLimit{100};
constexpr std::chrono::milliseconds kReadinessPause{50};
// Caps the curl error text carried into a probe failure message, counted in scalars by
// cut_to_scalars.
constexpr std::size_t kMaxCurlErrorCharacters = 1024;

// Adds the time since `start` to `slot` when timings are wanted, and
// restarts the clock.
void lap(PreflightTimings* timings, std::chrono::nanoseconds PreflightTimings::*slot,
         Clock::time_point& start) {
  const Clock::time_point now = Clock::now();
  // `slot` points at one duration member, so a phase lapped more than once accumulates:
  // verification and scratch are each lapped twice on the bootstrap path. The clock restarts even
  // without timings, so the next lap measures only its own phase.
  if (timings != nullptr) timings->*slot += now - start;
  start = now;
}

std::string temp_directory() {
  // An unset or empty TMPDIR falls back to /tmp.
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

bool is_ip_address(std::string_view text) {
  // inet_pton needs a NUL-terminated string, hence the copy. The buffer is sized for IPv6, so it
  // also holds an IPv4 result. Only literal IPv4 or IPv6 addresses return true; host names return
  // false.
  const std::string copy(text);
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, copy.c_str(), buffer) == 1 ||
         ::inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

// A new file with mode 0600 holding `text`; a partly written file is
// removed again.
base::Status write_new_private_file(const std::string& path, std::string_view text) {
  ASSIGN_OR_RETURN(int raw_fd, base::create_exclusive(path, 0600));
  base::UniqueFd fd(raw_fd);
  base::Status written = ::fchmod(fd.get(), 0600) == 0 ? base::ok_status()
                                                       : base::Status(base::last_system_error());
  if (written.ok()) written = base::write_all(fd.get(), text);
  // close is checked on its own because a write error can surface only there. release() hands the
  // descriptor over first, so the UniqueFd does not close it a second time.
  if (written.ok() && ::close(fd.release()) != 0) written = base::last_system_error();
  if (!written.ok()) {
    // On failure the descriptor is closed before the partly written file is unlinked.
    fd.reset();
    ::unlink(path.c_str());
  }
  return written;
}

// Binds 127.0.0.1:0 and gives back the port the system chose; the socket is
// closed again, so the core can take the port.
base::Result<std::uint16_t> free_loopback_port() {
  // Binding port 0 lets the kernel pick, getsockname reads the choice back, and the socket closes
  // when `fd` leaves scope. The port is known free only at that instant, which listener_is
  // accounts for later.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return base::last_system_error();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return base::last_system_error();
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return base::last_system_error();
  }
  return ntohs(address.sin_port);
}

// One TCP connection attempt to 127.0.0.1:`port`, given up after `limit`.
bool loopback_accepts(std::uint16_t port, std::chrono::milliseconds limit) {
  // The socket is non-blocking, so connect returns EINPROGRESS instead of waiting, and poll then
  // bounds the wait by `limit`.
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd waiting{fd.get(), POLLOUT, 0};
  int ready;
  do {
    // After EINTR, poll restarts with the full limit, so an interrupted attempt can take longer
    // than `limit` in total.
    ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  // Zero means a timeout and a negative value a poll error; both count as not accepting.
  if (ready <= 0) return false;
  int error = 0;
  socklen_t size = sizeof error;
  // A writable socket alone does not prove a connection. SO_ERROR holds the connect result, for
  // example ECONNREFUSED when nothing listens.
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

// Whether the listener on 127.0.0.1:`port` is a descriptor of `core` (not
// reaped yet, so its pid is still its own). The port was free when chosen,
// but anyone may have bound it since; curl must not go through them.
bool listener_is(const base::Child& core, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  base::Result<base::ListenerProof> proof =
      base::prove_listener(reinterpret_cast<const sockaddr*>(&address), core.pid());
  // A failure of prove_listener itself, or any outcome other than kOwned, counts as not the core's
  // listener.
  return proof.ok() && proof->outcome == base::ListenerProof::Outcome::kOwned;
}

// Waits until the probe core accepts connections on `port`. A listener that
// is not the probe core is no readiness.
base::Status wait_until_ready(base::Child& core, std::uint16_t port, Clock::time_point started) {
  const Clock::time_point deadline = started + kReadinessLimit;
  for (;;) {
    // Checking for exit first ends the wait as soon as the core dies, instead of polling on until
    // the deadline. An error from try_wait is treated the same as an exit.
    auto ended = core.try_wait();
    if (!ended.ok() || ended->has_value()) return base::Error("candidate probe core exited");
    // A connection accepted by another process does not end the wait. The loop goes on until the
    // core itself owns the port or the deadline passes.
    if (loopback_accepts(port, kConnectLimit) && listener_is(core, port)) return base::ok_status();
    if (Clock::now() >= deadline) return base::Error("candidate probe core readiness timed out");
    std::this_thread::sleep_for(kReadinessPause);
  }
}

// One HEAD request for `probe_url` through the probe core's inbound.
base::Status probe_through(std::uint16_t port, const std::string& probe_url) {
  base::SpawnOptions command = release::runtime_update::curl();
  // With an empty --noproxy list and a socks5h proxy, curl leaves name resolution and the
  // connection to the probe core. --disable skips any curlrc file. The body goes to /dev/null, and
  // --write-out leaves only the status code on stdout for curl_probe_outcome.
  command.args = {"--disable",
                  "--silent",
                  "--show-error",
                  "--head",
                  "--noproxy",
                  "",
                  "--proxy",
                  "socks5h://127.0.0.1:" + std::to_string(port),
                  "--connect-timeout",
                  "5",
                  "--max-time",
                  "15",
                  "--max-filesize",
                  "65536",
                  "--output",
                  "/dev/null",
                  "--write-out",
                  "%{http_code}",
                  probe_url};
  ASSIGN_OR_RETURN(base::Output output, base::run_capture(std::move(command)));
  return curl_probe_outcome(output.status, output.out, output.err);
}

// probe_candidate from its second step on, with the rendered
// configuration as a value and the free port already found; `clock` runs
// since the probe began.
base::Status probe_on_port(const std::string& sing_box, base::json::Value rendered,
                           std::uint16_t port, std::string_view managed_outbound_tag,
                           const std::string& probe_url, const std::string& scratch,
                           PreflightTimings* timings, Clock::time_point& clock) {
  // The core runs probe.json, derived from the rendered configuration, not candidate.json.
  ASSIGN_OR_RETURN(base::json::Value probe,
                   probe_configuration(std::move(rendered), port, managed_outbound_tag));
  const std::string probe_path = base::join_path(scratch, "probe.json");
  RETURN_IF_ERROR(write_new_private_file(probe_path, base::json::write(probe)));

  lap(timings, &PreflightTimings::probe_setup, clock);

  base::SpawnOptions run;
  run.program = sing_box;
  run.args = {"run", "-c", probe_path};
  // The candidate itself dies with the supervisor that checks it; its probe
  // core, which nothing else would end, dies with it.
  run.parent_death_signal = SIGKILL;
  run.parent_death_follows_caller = true;
  ASSIGN_OR_RETURN(base::Child core, base::spawn(std::move(run)));
  // `started` is taken after spawn returns, so the readiness deadline excludes spawn time.
  const Clock::time_point started = Clock::now();
  lap(timings, &PreflightTimings::core_start, clock);

  base::Status result = wait_until_ready(core, port, started);
  lap(timings, &PreflightTimings::core_readiness, clock);
  // curl runs only once the core is proven ready. After a readiness failure, that error is
  // returned and no curl lap is added.
  if (result.ok()) {
    result = probe_through(port, probe_url);
    lap(timings, &PreflightTimings::curl, clock);
  }
  // Once spawned, the core is stopped on every path before the result is returned, whether
  // readiness or the probe failed.
  release::runtime_process::stop(core);
  lap(timings, &PreflightTimings::core_stop, clock);
  return result;
}

// `verified_bootstrap` is the deployment's bootstrap as its verification
// with the same signing key already checked it: only the record's own rules
// and the grant's expiry remain.
base::Status prove_session(const ConfigForVerification& scratch, const std::string& sing_box,
                           const Deployment& deployment,
                           trust::VerifiedBootstrapValue verified_bootstrap,
                           PreflightTimings* timings, Clock::time_point& clock) {
  // The verifier reads the scratch configuration's key file, which create set to the same signing
  // key file the deployment was verified with.
  ASSIGN_OR_RETURN(trust::EnvelopeVerifier verifier,
                   trust::EnvelopeVerifier::from_pem(scratch.config().signing_public_key_file));
  // With enforce_expiry set, a bootstrap whose grant has expired fails here even though its
  // signature was already checked.
  ASSIGN_OR_RETURN(trust::Bootstrap bootstrap,
                   verifier.verify_with_expiry(std::move(verified_bootstrap),
                                               /*enforce_expiry=*/true));
  lap(timings, &PreflightTimings::verification, clock);

  const std::string& w = scratch.directory();
  // The rendering takes only the policy out of `bootstrap`; its value goes
  // on to the probe, which would otherwise parse the text written here back
  // into the same value.
  ASSIGN_OR_RETURN(base::json::Value rendered,
                   policy::render_sing_box_value(std::move(bootstrap), base::join_path(w, "cache.db"),
                                                 base::build::kCheckController,
                                                 base::build::kPreflightSecret));
  // candidate.json exists because check_configuration works on a file path; the probe itself uses
  // the in-memory value.
  const std::string candidate = base::join_path(w, "candidate.json");
  RETURN_IF_ERROR(write_new_private_file(candidate, base::json::write(rendered)));
  lap(timings, &PreflightTimings::rendering, clock);

  // The sing-box check runs on the full rendered configuration, before any rewriting for the
  // probe.
  RETURN_IF_ERROR(policy::check_configuration(sing_box, candidate, kCheckLimit));
  lap(timings, &PreflightTimings::configuration_check, clock);

  ASSIGN_OR_RETURN(std::uint16_t port, free_loopback_port());
  base::Status probed = probe_on_port(sing_box, std::move(rendered), port,
                                      bootstrap.managed_outbound_tag, deployment.probe_url, w,
                                      timings, clock);
  // Resetting the clock covers the paths on which probe_on_port returned early without a final
  // lap, so the caller's next lap excludes probe time.
  clock = Clock::now();
  return probed;
}

}  // namespace

base::Result<ConfigForVerification> ConfigForVerification::create(
    const std::string& signing_key_file, const std::string& sing_box) {
  // The random secret makes the directory name unpredictable. mkdir fails with EEXIST rather than
  // reuse a directory that already exists.
  ASSIGN_OR_RETURN(std::string secret, host::random_secret());
  const std::string w = base::join_path(temp_directory(), "tavrel-deployment-" + secret);
  if (::mkdir(w.c_str(), 0700) != 0) return base::last_system_error();
  host::Config config;
  config.socket_path = base::join_path(w, "helper.sock");
  config.socket_group = "sudo";
  config.sing_box_path = sing_box;
  config.signing_public_key_file = signing_key_file;
  config.runtime_directory = w;
  // The runtime and state directories both point at the scratch directory, so remove(), which
  // deletes state_directory, takes everything this configuration writes.
  config.state_directory = w;
  config.metrics_listen_address = std::string(base::build::kCheckController);
  config.log_file = base::join_path(w, "checker.log");
  config.max_log_bytes = 10485760;
  config.max_log_files = 3;
  config.block_other_vpns = false;
  ConfigForVerification scratch(std::move(config));
  // From here on the scratch object removes W on every path.
  RETURN_IF_ERROR(host::private_dir(w));
  return scratch;
}

ConfigForVerification::ConfigForVerification(ConfigForVerification&& other) noexcept
    : config_(other.config_), owned_(std::exchange(other.owned_, false)) {}

void ConfigForVerification::remove() {
  // owned_ is cleared before removal, so a second call does nothing. Errors from remove_all are
  // ignored.
  if (!owned_) return;
  owned_ = false;
  std::error_code ignored;
  std::filesystem::remove_all(config_.state_directory, ignored);
}

base::Status curl_probe_outcome(int wait_status, std::string_view http_code,
                                std::string_view curl_errors) {
  // Success needs a zero exit and a status code starting with 2 or 3, such as "204" or "301". A
  // "000" from a failed connection, or a "404", fails.
  if (base::exited_successfully(wait_status) && !http_code.empty() &&
      (http_code.front() == '2' || http_code.front() == '3')) {
    return base::ok_status();
  }
  return probe_failure(wait_status, curl_errors);
}

base::Error probe_failure(int wait_status, std::string_view curl_errors) {
  // Curl's stderr may hold any bytes. It is made valid UTF-8, cut to kMaxCurlErrorCharacters
  // scalars, trimmed, and appended after the described wait status.
  const std::string errors = base::lossy_utf8(curl_errors);
  return base::Error("candidate managed-node handshake or HTTPS probe failed: " +
                     base::describe_wait_status(wait_status) + "; " +
                     std::string(base::trim_unicode_white_space(
                         base::cut_to_scalars(errors, kMaxCurlErrorCharacters))));
}

base::Result<base::json::Value> probe_configuration(base::json::Value rendered, std::uint16_t port,
                                                    std::string_view managed_outbound_tag) {
  base::json::Object* root = rendered.if_object();
  // A rendered configuration that is not an object is rejected rather than rewritten.
  if (root == nullptr) return base::Error("probe configuration is not a JSON object");

  base::json::Object inbound;
  inbound["listen"] = "127.0.0.1";
  inbound["listen_port"] = port;
  inbound["tag"] = kProbeInboundTag;
  inbound["type"] = "mixed";
  (*root)["inbounds"] = base::json::Array{std::move(inbound)};

  base::json::Value& route = (*root)["route"];
  if (!route.is_object()) route = base::json::Object{};
  base::json::Object& route_object = route.as_object();
  // Emptying the route rules, dropping rule_set and setting final sends every connection to the
  // managed outbound, so the probe goes through that node and no other route.
  route_object["rules"] = base::json::Array{};
  route_object["final"] = managed_outbound_tag;
  route_object.erase("rule_set");

  // The DNS section is optional. When it is present, its rules are emptied so queries fall to
  // dns.final.
  if (base::json::Object* dns = root->contains("dns") ? (*root)["dns"].if_object() : nullptr) {
    (*dns)["rules"] = base::json::Array{};
    const base::json::Value* servers = dns->if_contains("servers");
    if (servers != nullptr && servers->is_array()) {
      // The loop skips servers that are not objects, fakeip servers, servers with a detour, and
      // servers whose address is missing or is a host name.
      for (const base::json::Value& entry : servers->get_array()) {
        const base::json::Object* server = entry.if_object();
        if (server == nullptr) continue;
        const base::json::Value* type = server->if_contains("type");
        if (type != nullptr && type->is_string() && type->get_string() == "fakeip") continue;
        if (server->contains("detour")) continue;
        const base::json::Value* address = server->if_contains("server");
        if (address == nullptr || !address->is_string() ||
            !is_ip_address(std::string_view(address->get_string()))) {
          continue;
        }
        // The first direct server reachable by address decides, with or
        // without a usable tag.
        const base::json::Value* tag = server->if_contains("tag");
        if (tag != nullptr && tag->is_string()) {
          base::json::Value final_tag = *tag;
          (*dns)["final"] = std::move(final_tag);
        }
        break;
      }
    }
  }

  // Dropping cache_file and clash_api keeps the probe core from opening a cache file or serving a
  // controller API.
  if (root->contains("experimental")) {
    if (base::json::Object* experimental = (*root)["experimental"].if_object()) {
      experimental->erase("cache_file");
      experimental->erase("clash_api");
    }
  }
  return rendered;
}

base::Status probe_candidate(const std::string& sing_box, std::string_view rendered,
                             std::string_view managed_outbound_tag, const std::string& probe_url,
                             const std::string& scratch, PreflightTimings* timings) {
  Clock::time_point clock = Clock::now();
  // `clock` starts before the port search and the parse, so both count toward probe_on_port's
  // first lap, probe_setup.
  ASSIGN_OR_RETURN(std::uint16_t port, free_loopback_port());
  ASSIGN_OR_RETURN(base::json::Value parsed, base::json::parse(rendered));
  return probe_on_port(sing_box, std::move(parsed), port, managed_outbound_tag, probe_url, scratch,
                       timings, clock);
}

base::Status preflight(const std::string& signing_key_file, const std::string& sing_box,
                       const std::string& deployment_file, const std::string& state_directory,
                       PreflightTimings* timings) {
  Clock::time_point clock = Clock::now();
  // The core version is checked before any scratch directory exists, so a failing check leaves
  // nothing on disk.
  RETURN_IF_ERROR(policy::verify_core_version(sing_box));
  lap(timings, &PreflightTimings::version_check, clock);

  ASSIGN_OR_RETURN(ConfigForVerification scratch,
                   ConfigForVerification::create(signing_key_file, sing_box));
  lap(timings, &PreflightTimings::scratch, clock);
  ASSIGN_OR_RETURN(std::string text, base::read_file(deployment_file));
  ASSIGN_OR_RETURN(base::json::Value document, base::json::parse(text));
  std::optional<trust::VerifiedBootstrapValue> verified_bootstrap;
  // verify fills verified_bootstrap, so prove_session does not check its signature again. The
  // deployment is checked against scratch.config(), whose key file is signing_key_file.
  ASSIGN_OR_RETURN(Deployment deployment, verify(scratch.config(), document, verified_bootstrap));
  lap(timings, &PreflightTimings::verification, clock);

  // A seed version below the deployment's runtime_version fails: seed 7 against runtimeVersion 8
  // is refused, while 8 against 8 passes.
  if (release::runtime_update::seed_version() < deployment.runtime_version) {
    return base::Error("candidate runtime below required floor");
  }
  if (!deployment.bootstrap) {
    // Without a bootstrap there is no session to prove, so the policy upgrade check runs against
    // the given state directory instead.
    return policy::check_upgrade(signing_key_file, sing_box, state_directory);
  }
  // A deployment verified with a bootstrap always hands over its value.
  base::Status proved =
      prove_session(scratch, sing_box, deployment, std::move(verified_bootstrap.value()), timings, clock);
  // The scratch directory is removed whether or not the proof succeeded, and the time this takes
  // is added to the scratch lap.
  scratch.remove();
  lap(timings, &PreflightTimings::scratch, clock);
  return proved;
}

}  // namespace deployment::client_update
