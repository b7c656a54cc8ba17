// The stand-in core's `run` verb: a loopback controller with bearer
// authentication that answers the requests the helper makes, steered by
// environment variables (fixed at start) and by an optional control file
// that is read again for every request, so a test can change the answers
// of a running core.
//
// Start-up knobs (environment):
//   STAND_IN_PID_FILE          append our pid and a newline to this file
//   STAND_IN_RUN_STDOUT        text written to stdout at start ("\n" separates lines)
//   STAND_IN_RUN_STDERR        text written to stderr at start
//   STAND_IN_RUN_INVALID_UTF8  when set, stdout gets bytes that are not UTF-8
//   STAND_IN_RUN_FLOOD_LINES   write this many lines to stdout at start
//   STAND_IN_RUN_UNENDED_MIB   write this many MiB to stdout without a line feed
//                              at start, then "\nafter the unended line\n"
//   STAND_IN_RUN_EXIT_AFTER_MS exit after this delay (0: at once, listening nowhere) ...
//   STAND_IN_RUN_EXIT_STATUS   ... with this status (default 1)
//   STAND_IN_RUN_NO_CONTROLLER never listen
//   STAND_IN_RUN_MUTE          listen and accept but never answer
//   STAND_IN_REQUEST_LOG       append "{method} {target}" per request
//   STAND_IN_CONTROL_FILE      JSON object with the per-request knobs below
//
// Start-up knobs also read from the control file when the core starts (they
// win over the environment), so a test can change the next core only:
//   "runExitAfterMs", "runExitStatus", "runNoController": true,
//   "runMute": true, "runStdout": text
//   "runKeepWhenUnbound": true     when the controller address is taken,
//                                  keep running without a controller
//                                  instead of exiting (a core whose proxy
//                                  works while its controller does not)
//   "runExitWhenConfigHas": text   the exit knobs above (exit after
//                                  runExitAfterMs, default 200) apply only
//                                  to a core whose configuration contains
//                                  this text; other cores ignore them. Such
//                                  a doomed core never serves its
//                                  controller, so it can never look ready.
//
// Per-request knobs (control file members, all optional):
//   "connectionsFile": path    body of GET /connections (default {"connections":[]})
//   "chunked": true            send bodies with chunked transfer encoding
//   "status": 401              answer every request with this status
//   "deleteStatus": 204        status of DELETE /connections
//   "dnsFail": ["host", ...]   DNS queries for these names get Status 2
//   "httpsFail": ["url", ...]  delay requests for these URLs get 504
//   "delay": 42                the delay reported for other URLs
//   "slowMs": 0                wait this long before answering
//   "trickleMs": 0             send the answer one byte every this many ms
//                              and never close
//   "oversize": false          answer with a 40 KiB JSON body
//   "neverClose": false        send the header, then keep the connection open
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "host/socket_address.h"

namespace stand_in {

inline const char* env_text(const char* name) { return std::getenv(name); }

inline long env_number(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atol(value) : fallback;
}

inline void append_line(const char* path, const std::string& line) {
  if (path == nullptr) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  (void)base::write_all(fd, text);
  ::close(fd);
}

inline base::json::Object control() {
  const char* path = env_text("STAND_IN_CONTROL_FILE");
  if (path == nullptr) return {};
  auto text = base::read_file(path);
  if (!text.ok()) return {};
  auto value = base::json::parse(*text);
  if (!value.ok() || !value->is_object()) return {};
  return std::move(value).value().as_object();
}

inline std::int64_t control_int(const base::json::Object& knobs, const char* name, std::int64_t fallback) {
  const base::json::Value* v = knobs.if_contains(name);
  if (v == nullptr) return fallback;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  return fallback;
}

inline bool control_flag(const base::json::Object& knobs, const char* name) {
  const base::json::Value* v = knobs.if_contains(name);
  return v != nullptr && v->is_bool() && v->get_bool();
}

inline bool control_lists(const base::json::Object& knobs, const char* name, std::string_view item) {
  const base::json::Value* v = knobs.if_contains(name);
  if (v == nullptr || !v->is_array()) return false;
  for (const auto& entry : v->get_array()) {
    if (entry.is_string() && entry.get_string() == item) return true;
  }
  return false;
}

// The value of query parameter `name`, percent-decoded.
inline std::string query_value(std::string_view target, std::string_view name) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      std::string out;
      std::string_view raw = pair.substr(name.size() + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
          out.push_back(static_cast<char>(std::strtol(std::string(raw.substr(i + 1, 2)).c_str(), nullptr, 16)));
          i += 2;
        } else {
          out.push_back(raw[i]);
        }
      }
      return out;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

inline void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline void answer(int fd, const base::json::Object& knobs, int status, const std::string& body) {
  const char* reason = status == 200 ? "OK" : status == 204 ? "No Content" : status == 401 ? "Unauthorized" : "Error";
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\n";
  if (long trickle = control_int(knobs, "trickleMs", 0); trickle > 0) {
    // One byte at a time, then never close: each read of the client gets
    // something, so only a limit on the whole exchange ends it.
    const std::string whole = head + "Content-Length: 100000\r\n\r\n" + body;
    for (char c : whole) {
      if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(trickle));
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  if (control_flag(knobs, "neverClose")) {
    send_all(fd, head + "\r\n");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  if (status == 204) {
    send_all(fd, head + "\r\n");
    return;
  }
  if (control_flag(knobs, "chunked")) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    send_all(fd, head + size + body + "\r\n0\r\n\r\n");
  } else {
    send_all(fd, head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }
}

inline void serve(int fd, std::string secret) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  std::string_view line(request);
  line = line.substr(0, line.find("\r\n"));
  std::string_view method = line.substr(0, line.find(' '));
  std::string_view target = line.substr(method.size() + (method.size() < line.size() ? 1 : 0));
  target = target.substr(0, target.find(' '));
  append_line(env_text("STAND_IN_REQUEST_LOG"), std::string(method) + " " + std::string(target));

  base::json::Object knobs = control();
  if (long slow = control_int(knobs, "slowMs", 0); slow > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(slow));
  }
  if (request.find("\r\nAuthorization: Bearer " + secret + "\r\n") == std::string::npos) {
    answer(fd, knobs, 401, R"({"message":"Unauthorized"})");
    return;
  }
  if (std::int64_t forced = control_int(knobs, "status", 0); forced != 0) {
    answer(fd, knobs, static_cast<int>(forced), R"({"message":"forced"})");
    return;
  }
  if (control_flag(knobs, "oversize")) {
    answer(fd, knobs, 200, R"({"padding":")" + std::string(40960, 'x') + "\"}");
    return;
  }
  if (method == "GET" && target == "/connections") {
    std::string body = R"({"connections":[],"downloadTotal":0,"uploadTotal":0})";
    if (const base::json::Value* file = knobs.if_contains("connectionsFile"); file != nullptr && file->is_string()) {
      if (auto text = base::read_file(std::string(file->get_string())); text.ok()) body = *text;
    }
    answer(fd, knobs, 200, body);
  } else if (method == "DELETE" && target == "/connections") {
    answer(fd, knobs, static_cast<int>(control_int(knobs, "deleteStatus", 204)), "");
  } else if (method == "GET" && target.starts_with("/dns/query?")) {
    std::string name = query_value(target, "name");
    if (control_lists(knobs, "dnsFail", name)) {
      answer(fd, knobs, 200, R"({"Status":2,"Answer":[]})");
    } else {
      answer(fd, knobs, 200, R"({"Status":0,"Answer":[{"name":")" + name + R"(.","type":1,"TTL":60,"data":"192.0.2.1"}]})");
    }
  } else if (method == "GET" && target.starts_with("/proxies/") && target.find("/delay?") != std::string_view::npos) {
    std::string url = query_value(target, "url");
    if (control_lists(knobs, "httpsFail", url)) {
      answer(fd, knobs, 504, R"({"message":"timeout"})");
    } else {
      answer(fd, knobs, 200, R"({"delay":)" + std::to_string(control_int(knobs, "delay", 42)) + "}");
    }
  } else {
    answer(fd, knobs, 404, R"({"message":"not found"})");
  }
}

// `on_config` (optional) is handed the parsed configuration before the
// controller starts: the mixed inbound hooks in there.
inline int run(const std::string& config_path,
               void (*on_config)(const base::json::Value&) = nullptr) {
  append_line(env_text("STAND_IN_PID_FILE"), std::to_string(::getpid()));
  ::signal(SIGPIPE, SIG_IGN);
  const base::json::Object start_knobs = control();
  if (const char* text = env_text("STAND_IN_RUN_STDOUT")) std::cout << text << std::endl;
  if (const auto* text = start_knobs.if_contains("runStdout"); text && text->is_string()) {
    std::cout << std::string(text->get_string()) << std::endl;
  }
  if (const char* text = env_text("STAND_IN_RUN_STDERR")) std::cerr << text << std::endl;
  if (env_text("STAND_IN_RUN_INVALID_UTF8") != nullptr) std::cout << "bad \xff\xfe bytes" << std::endl;
  for (long i = 0, n = env_number("STAND_IN_RUN_FLOOD_LINES", 0); i < n; ++i) {
    std::cout << "flood line " << i << " " << std::string(200, 'f') << '\n';
  }
  if (const long mib = env_number("STAND_IN_RUN_UNENDED_MIB", 0); mib > 0) {
    const std::string block(1 << 20, 'u');
    for (long i = 0; i < mib; ++i) std::cout << block;
    std::cout << "\nafter the unended line\n";
  }
  std::cout.flush();

  auto config_text = base::read_file(config_path);
  long exit_after = control_int(start_knobs, "runExitAfterMs", env_number("STAND_IN_RUN_EXIT_AFTER_MS", -1));
  bool doomed = false;
  if (const auto* when = start_knobs.if_contains("runExitWhenConfigHas"); when && when->is_string()) {
    doomed =
        config_text.ok() && config_text->find(std::string(when->get_string())) != std::string::npos;
    exit_after = doomed ? control_int(start_knobs, "runExitAfterMs", 200) : -1;
  }
  if (long after = exit_after; after >= 0) {
    int status = static_cast<int>(
        control_int(start_knobs, "runExitStatus", env_number("STAND_IN_RUN_EXIT_STATUS", 1)));
    // No delay: end before listening anywhere, as a core that cannot
    // start does.
    if (after == 0) std::_Exit(status);
    std::thread([after, status] {
      std::this_thread::sleep_for(std::chrono::milliseconds(after));
      std::_Exit(status);
    }).detach();
  }

  auto text = base::read_file(config_path);
  if (!text.ok()) { std::cerr << "cannot read configuration" << std::endl; return 1; }
  auto config = base::json::parse(*text);
  if (!config.ok()) { std::cerr << "configuration is not JSON" << std::endl; return 1; }
  if (on_config != nullptr) on_config(*config);
  const base::json::Object* api = nullptr;
  if (auto* root = config->if_object()) {
    if (auto* experimental = root->if_contains("experimental"); experimental && experimental->is_object()) {
      if (auto* clash = experimental->get_object().if_contains("clash_api"); clash && clash->is_object()) {
        api = &clash->get_object();
      }
    }
  }
  if (api == nullptr || env_text("STAND_IN_RUN_NO_CONTROLLER") != nullptr ||
      control_flag(start_knobs, "runNoController") || doomed) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
  }
  std::string controller, secret;
  if (auto* v = api->if_contains("external_controller"); v && v->is_string()) controller = v->get_string();
  if (auto* v = api->if_contains("secret"); v && v->is_string()) secret = v->get_string();
  auto address = host::SocketAddress::parse(controller);
  if (!address.ok()) { std::cerr << "bad controller address" << std::endl; return 1; }
  int listener = ::socket(address->ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener, address->sockaddr_ptr(), address->length) != 0 || ::listen(listener, 64) != 0) {
    std::cerr << "controller cannot listen: " << std::strerror(errno) << std::endl;
    if (control_flag(start_knobs, "runKeepWhenUnbound")) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
    }
    return 1;
  }
  const bool mute = env_text("STAND_IN_RUN_MUTE") != nullptr || control_flag(start_knobs, "runMute");
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd, secret, mute] {
      if (mute) {
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
      }
      serve(fd, secret);
      ::close(fd);
    }).detach();
  }
}

}  // namespace stand_in
