// System DNS capture through resolvectl, proven with ip and /sys/class/net.
#include "engine/linux_dns.h"

#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "policy/network_policy.h"

namespace engine::linux_dns {
namespace {

using namespace std::chrono_literals;

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// The program's path on the search path: the first regular, executable file
// of that name, as execvp would pick it. A name that is found nowhere is
// "No such file or directory"; it is never tried relative to the working
// directory, where any file of that name would run as root.
base::Result<std::string> find_program(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Empty and relative entries name the working directory of a root
    // process: never a place to take a program from.
    if (dir.starts_with('/')) {
      std::string candidate = base::join_path(dir, name);
      struct stat info;
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return base::system_error(ENOENT);
}

// Reads once from `fd` into `output` if it holds something now. False once
// the pipe reached end of file, failed, or holds nothing more right now.
bool read_ready(int fd, std::string& output) {
  pollfd ready{fd, POLLIN, 0};
  int polled = ::poll(&ready, 1, 0);
  if (polled < 0) return errno == EINTR;
  if (polled == 0) return false;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    output.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
}

// One started call of an outside program.
struct Call {
  std::string program;
  base::Child child;
  std::chrono::steady_clock::time_point deadline;
};

base::Result<Call> start_command(std::string_view program, const std::vector<std::string>& args) {
  base::SpawnOptions options;
  ASSIGN_OR_RETURN(options.program, find_program(program));
  options.args = args;
  options.out = base::Stdio::kPipe;
  options.env_set = {"LC_ALL=C"};
  ASSIGN_OR_RETURN(base::Child child, base::spawn(std::move(options)));
  return Call{std::string(program), std::move(child), std::chrono::steady_clock::now() + 2s};
}

base::Result<std::string> finish_command(Call& call) {
  // Output is read while waiting for the exit, so a chatty program cannot
  // block on a full pipe, and nothing here waits for the end of the pipe: a
  // descendant that keeps it open cannot stretch the 2 s.
  base::UniqueFd& out = call.child.stdout_pipe();
  std::string output;
  base::Result<std::optional<int>> exited = call.child.wait_until(call.deadline, &out, &output);
  if (!exited.ok()) {
    call.child.kill_and_reap();
    return std::move(exited).error();
  }
  if (!exited->has_value()) {
    call.child.kill_and_reap();
    return base::Error(call.program + " network settings check timed out");
  }
  // Everything the program wrote before it ended is in the pipe now.
  while (out.valid() && std::chrono::steady_clock::now() < call.deadline && read_ready(out.get(), output)) {
  }
  if (!base::exited_successfully(**exited)) {
    return base::Error(call.program + " could not configure/inspect the TUN network");
  }
  if (!base::valid_utf8(output)) return base::Error("stream did not contain valid UTF-8");
  return output;
}

struct Invocation {
  std::string_view program;
  std::vector<std::string> args;
};

// Runs calls that only read state at the same time, each within its own
// 2 s; the results come in the order of the calls.
std::vector<base::Result<std::string>> run_together(const std::vector<Invocation>& invocations) {
  std::vector<base::Result<Call>> calls;
  calls.reserve(invocations.size());
  for (const Invocation& invocation : invocations) {
    calls.push_back(start_command(invocation.program, invocation.args));
  }
  std::vector<base::Result<std::string>> results;
  results.reserve(calls.size());
  for (base::Result<Call>& call : calls) {
    if (call.ok()) {
      results.push_back(finish_command(*call));
    } else {
      results.push_back(std::move(call).error());
    }
  }
  return results;
}

std::vector<std::string> lookup_args(std::string_view destination) {
  return {"-j", "route", "get", std::string(destination)};
}

}  // namespace

base::Result<std::string> command(std::string_view program, const std::vector<std::string>& args) {
  ASSIGN_OR_RETURN(Call call, start_command(program, args));
  return finish_command(call);
}

base::Result<std::string> interface(std::string_view destination) {
  ASSIGN_OR_RETURN(std::string output, command("ip", lookup_args(destination)));
  return route_interface(output);
}

base::Result<std::string> route_interface(std::string_view ip_json) {
  ASSIGN_OR_RETURN(base::json::Value routes, base::json::parse(ip_json));
  const base::json::Array* list = routes.if_array();
  if (list != nullptr && !list->empty()) {
    if (const base::json::Object* first = (*list)[0].if_object()) {
      if (const base::json::Value* dev = first->if_contains("dev")) {
        if (const base::json::String* name = dev->if_string()) return std::string(*name);
      }
    }
  }
  return base::Error("network route has no interface");
}

base::Result<unsigned> index(const std::string& name) {
  unsigned idx = ::if_nametoindex(name.c_str());
  if (idx == 0) return base::Error("Tavrel TUN interface disappeared");
  return idx;
}

bool is_tun(const std::string& name, std::string_view sys_class_net) {
  return base::stat_path(base::join_path(base::join_path(sys_class_net, name), "tun_flags")).ok();
}

base::Status verify_routes(const std::string& dns, const base::json::Value& configuration,
                           std::string_view sys_class_net) {
  ASSIGN_OR_RETURN(bool ipv6, policy::network_policy::captures_ipv6(configuration));
  // The lookups only read the routing table, so they run at the same time;
  // their results are judged in the order below, which decides the error.
  std::vector<Invocation> lookups = {{"ip", lookup_args(dns)}, {"ip", lookup_args("1.1.1.1")}};
  if (ipv6) lookups.push_back({"ip", lookup_args("2606:4700:4700::1111")});
  std::vector<base::Result<std::string>> routes = run_together(lookups);
  auto device = [&routes](std::size_t i) -> base::Result<std::string> {
    ASSIGN_OR_RETURN(std::string output, std::move(routes[i]));
    return route_interface(output);
  };
  ASSIGN_OR_RETURN(std::string tun, device(0));
  const base::Error bypass("configured default traffic bypasses the Tavrel TUN");
  if (!is_tun(tun, sys_class_net)) return bypass;
  ASSIGN_OR_RETURN(std::string v4, device(1));
  if (v4 != tun) return bypass;
  if (ipv6) {
    ASSIGN_OR_RETURN(std::string v6, device(2));
    if (v6 != tun) return bypass;
  }
  return base::ok_status();
}

base::Result<DnsLease> DnsLease::install(const std::string& dns, std::string_view resolv_conf) {
  ASSIGN_OR_RETURN(std::string name, interface(dns));
  ASSIGN_OR_RETURN(unsigned idx, index(name));
  DnsLease lease(name, idx, dns);  // released on every failure below
  RETURN_IF_ERROR(lease.set_link());
  RETURN_IF_ERROR(lease.verify(resolv_conf));
  return lease;
}

base::Status DnsLease::set_link() const {
  RETURN_IF_ERROR(command("resolvectl", {"dns", interface_, dns_}));
  RETURN_IF_ERROR(command("resolvectl", {"domain", interface_, "~."}));
  RETURN_IF_ERROR(command("resolvectl", {"default-route", interface_, "yes"}));
  return base::ok_status();
}

base::Result<bool> DnsLease::write_over(const std::string& dns, std::string_view resolv_conf) {
  ASSIGN_OR_RETURN(std::string name, interface(dns));
  base::Result<unsigned> idx = index(name);
  if (name != interface_ || !idx.ok() || *idx != index_) return false;
  dns_ = dns;
  RETURN_IF_ERROR(set_link());
  RETURN_IF_ERROR(verify(resolv_conf));
  return true;
}

base::Status DnsLease::verify(std::string_view resolv_conf) const {
  auto current = index(interface_);
  if (!current.ok() || *current != index_) return base::Error("Tavrel DNS interface was replaced");
  // Two queries of resolved's link settings: they run at the same time.
  std::vector<base::Result<std::string>> answers =
      run_together({{"resolvectl", {"dns", interface_}}, {"resolvectl", {"domain", interface_}}});
  ASSIGN_OR_RETURN(std::string servers, std::move(answers[0]));
  ASSIGN_OR_RETURN(std::string domains, std::move(answers[1]));
  if (!lists_token(servers, dns_) || !lists_token(domains, "~.")) {
    return base::Error("Tavrel TUN is not the system DNS resolver");
  }
  ASSIGN_OR_RETURN(std::string text, base::read_file(std::string(resolv_conf)));
  std::vector<std::string> nameservers = resolv_conf_nameservers(text);
  bool ok = !nameservers.empty();
  for (const std::string& server : nameservers) {
    if (server != "127.0.0.53" && server != "127.0.0.54" && server != dns_) ok = false;
  }
  if (!ok) {
    return base::Error(
        "Ubuntu DNS must use systemd-resolved stub or the Tavrel gateway; resolv.conf bypasses "
        "captured DNS");
  }
  return base::ok_status();
}

bool lists_token(std::string_view text, std::string_view token) {
  for (std::string_view t : split_whitespace(text)) {
    if (t == token) return true;
  }
  return false;
}

std::vector<std::string> resolv_conf_nameservers(std::string_view text) {
  std::vector<std::string> servers;
  while (!text.empty()) {
    std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> tokens = split_whitespace(line);
    if (tokens.size() >= 2 && tokens[0] == "nameserver") servers.emplace_back(tokens[1]);
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return servers;
}

DnsLease::DnsLease(DnsLease&& other) noexcept
    : interface_(std::move(other.interface_)),
      index_(other.index_),
      dns_(std::move(other.dns_)),
      held_(std::exchange(other.held_, false)) {}

DnsLease& DnsLease::operator=(DnsLease&& other) noexcept {
  if (this != &other) {
    release();
    interface_ = std::move(other.interface_);
    index_ = other.index_;
    dns_ = std::move(other.dns_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

DnsLease::~DnsLease() { release(); }

void DnsLease::release() {
  if (!held_) return;
  held_ = false;
  auto current = index(interface_);
  if (!current.ok() || *current != index_) return;
  (void)command("resolvectl", {"revert", interface_});
}

}  // namespace engine::linux_dns

// The Engine's entry point into the capture: one rendered configuration in,
// the Engine's lease replaced. Kept beside the capture it drives.
#include "engine/dns_guard.h"
#include "engine/engine.h"
#include "policy/network_policy.h"

namespace engine {

base::Status Engine::install_network_settings(std::string_view configuration) {
  ASSIGN_OR_RETURN(base::json::Value document, base::json::parse(configuration));
  ASSIGN_OR_RETURN(std::string dns, policy::network_policy::dns_server(document));
  RETURN_IF_ERROR(linux_dns::verify_routes(dns, document));
  // The guard lets the resolver reach this gateway before the link points
  // there, so the capture never meets a refusal of its own making.
  if (base::Result<unsigned> prefix = dns_guard::tun_prefix(document); prefix.ok()) {
    allow_dns_gateway(dns, *prefix);
  }
  RETURN_IF_ERROR(capture_link(dns));
  logger_.event("network", "system DNS captured by temporary service address=" + dns +
                               "; configured TUN routes verified");
  return {};
}

base::Status Engine::capture_link(const std::string& dns) {
  // The same link keeps its capture and gets the new settings written over
  // it, so lookups never go back to the network in between; a lease on a
  // link that no longer routes the gateway is given back first.
  bool written = false;
  if (dns_lease_) {
    ASSIGN_OR_RETURN(written, dns_lease_->write_over(dns, resolv_conf_));
    if (!written) dns_lease_.reset();
  }
  if (!written) {
    ASSIGN_OR_RETURN(linux_dns::DnsLease lease, linux_dns::DnsLease::install(dns, resolv_conf_));
    dns_lease_.emplace(std::move(lease));
  }
  return {};
}

base::Status Engine::recapture_dns() {
  ASSIGN_OR_RETURN(EngineStatus current, status());
  if (dns_lease_ && dns_lease_->verify(resolv_conf_).ok()) return {};
  if (!current.active) {
    // Between two cores of a wanted proxy the link stays pointed at the
    // gateway, where lookups wait or fail: a device that came back under
    // its name is captured again at once, before its core answers. Only
    // ever a TUN device: the gateway routed anywhere else is no capture.
    if (!desired_enabled_ || !dns_lease_) return {};
    const std::string dns = dns_lease_->dns();
    ASSIGN_OR_RETURN(std::string name, linux_dns::interface(dns));
    if (!linux_dns::is_tun(name)) return base::Error("configured default traffic bypasses the Tavrel TUN");
    RETURN_IF_ERROR(capture_link(dns));
    logger_.event("network", "system DNS held for the TUN while its core is down address=" + dns);
    return {};
  }
  ASSIGN_OR_RETURN(std::string live, base::read_file(live_configuration_path()));
  return install_network_settings(live);
}

}  // namespace engine
