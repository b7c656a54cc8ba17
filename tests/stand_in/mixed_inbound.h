// The stand-in core's `mixed` inbound: SOCKS5 (no authentication; IPv4,
// IPv6 and domain-name addresses, the last being what curl's socks5h
// sends) and HTTP CONNECT on one listener, each connection relayed straight
// to its destination as if the managed node carried it.
//
// Knobs (environment, fixed at start):
//   STAND_IN_MIXED_NO_LISTEN  never listen (the inbound never gets ready)
//   STAND_IN_MIXED_REFUSE     accept, then refuse every handshake
//   STAND_IN_MIXED_LOG        append "{host}:{port}" per relayed connection
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "base/json.h"
#include "run_verb.h"

namespace stand_in {

inline bool read_exact(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, bytes, size, 0);
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

inline int connect_to(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

// Copies both ways until either side closes.
inline void relay(int a, int b) {
  char buffer[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      send_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
  }
}

// The destination of a SOCKS5 request, after the greeting; empty host on a
// bad request.
inline std::pair<std::string, std::uint16_t> socks5_destination(int fd) {
  unsigned char count = 0;
  unsigned char methods[255];
  if (!read_exact(fd, &count, 1) || !read_exact(fd, methods, count)) return {};
  if (env_text("STAND_IN_MIXED_REFUSE") != nullptr) {
    send_all(fd, std::string("\x05\xff", 2));  // no acceptable method
    return {};
  }
  send_all(fd, std::string("\x05\x00", 2));
  unsigned char head[4];
  if (!read_exact(fd, head, 4) || head[0] != 5 || head[1] != 1) return {};
  std::string host;
  if (head[3] == 1 || head[3] == 4) {
    unsigned char raw[16];
    const int family = head[3] == 1 ? AF_INET : AF_INET6;
    if (!read_exact(fd, raw, family == AF_INET ? 4 : 16)) return {};
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(family, raw, text, sizeof text) == nullptr) return {};
    host = text;
  } else if (head[3] == 3) {
    unsigned char length = 0;
    if (!read_exact(fd, &length, 1)) return {};
    host.resize(length);
    if (!read_exact(fd, host.data(), length)) return {};
  } else {
    return {};
  }
  unsigned char port[2];
  if (!read_exact(fd, port, 2)) return {};
  return {host, static_cast<std::uint16_t>(port[0] << 8 | port[1])};
}

// The destination of an HTTP CONNECT request whose first byte is `first`.
inline std::pair<std::string, std::uint16_t> connect_destination(int fd, char first) {
  std::string request(1, first);
  char c;
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
    if (!read_exact(fd, &c, 1)) return {};
    request.push_back(c);
  }
  if (env_text("STAND_IN_MIXED_REFUSE") != nullptr || !request.starts_with("CONNECT ")) {
    send_all(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    return {};
  }
  std::string target = request.substr(8, request.find(' ', 8) - 8);
  const std::size_t colon = target.rfind(':');
  if (colon == std::string::npos) return {};
  std::string host = target.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, static_cast<std::uint16_t>(std::atoi(target.c_str() + colon + 1))};
}

inline void serve_mixed(int fd) {
  char first = 0;
  if (!read_exact(fd, &first, 1)) return;
  const bool socks = first == 5;
  auto [host, port] = socks ? socks5_destination(fd) : connect_destination(fd, first);
  if (host.empty()) return;
  append_line(env_text("STAND_IN_MIXED_LOG"), host + ":" + std::to_string(port));
  const int upstream = connect_to(host, port);
  if (socks) {
    const char reply[] = {5, static_cast<char>(upstream >= 0 ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
    send_all(fd, std::string_view(reply, sizeof reply));
  } else {
    send_all(fd, upstream >= 0 ? "HTTP/1.1 200 Connection established\r\n\r\n"
                               : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  }
  if (upstream < 0) return;
  relay(fd, upstream);
  ::close(upstream);
}

// Starts the listener of the configuration's first `mixed` inbound, if it
// has one, on a detached thread. A listener that cannot be set up ends the
// core with status 1, as a port clash ends the real one.
inline void start_mixed_inbound(const base::json::Value& config) {
  const base::json::Object* inbound = nullptr;
  if (const auto* root = config.if_object()) {
    if (const auto* list = root->if_contains("inbounds"); list && list->is_array()) {
      for (const auto& entry : list->get_array()) {
        const auto* object = entry.if_object();
        const auto* type = object ? object->if_contains("type") : nullptr;
        if (type && type->is_string() && type->get_string() == "mixed") {
          inbound = object;
          break;
        }
      }
    }
  }
  if (inbound == nullptr || env_text("STAND_IN_MIXED_NO_LISTEN") != nullptr) return;
  std::string listen = "127.0.0.1";
  if (const auto* v = inbound->if_contains("listen"); v && v->is_string()) listen = v->get_string();
  std::int64_t port = control_int(*inbound, "listen_port", 0);
  auto address = host::SocketAddress::parse(
      (listen.find(':') != std::string::npos ? "[" + listen + "]" : listen) + ":" + std::to_string(port));
  if (!address.ok()) {
    std::cerr << "bad mixed inbound address" << std::endl;
    std::_Exit(1);
  }
  const int listener = ::socket(address->ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listener, address->sockaddr_ptr(), address->length) != 0 || ::listen(listener, 64) != 0) {
    std::cerr << "mixed inbound cannot listen: " << std::strerror(errno) << std::endl;
    std::_Exit(1);
  }
  std::thread([listener] {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::thread([fd] {
        serve_mixed(fd);
        ::close(fd);
      }).detach();
    }
  }).detach();
}

}  // namespace stand_in
