// The loopback HTTPS test server: one acceptor thread, one thread per
// connection, one answer per connection.
#include "support/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace test {
namespace {

// Upper bound on the bytes read for a request head; reading stops there even without a blank line.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
// Files are copied in chunks of this size through one heap buffer per request.
constexpr std::size_t kFileChunk = 256 * 1024;

// Codes not listed get the generic phrase "Status".
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// A peer that vanished makes a write fail with EPIPE instead of raising
// SIGPIPE; the signal stays blocked and pending on this thread only.
void block_sigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Writes at most 1 MiB per call so the size fits SSL_write's int. Any result of zero or less
// returns false with the rest unsent.
bool ssl_write_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
    const int written = SSL_write(ssl, data.data(), chunk);
    if (written <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Status 404, length 10 and no headers give "HTTP/1.1 404 Not Found\r\nContent-Length:
// 10\r\nConnection: close\r\n\r\n". With no length, the Content-Length line is left out.
std::string response_head(int status, std::optional<std::uint64_t> length,
                          const std::vector<std::string>& headers) {
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
  head += "Connection: close\r\n";
  for (const std::string& header : headers) head += header + "\r\n";
  return head + "\r\n";
}

}  // namespace

HttpsAnswer HttpsAnswer::with_body(std::string body, int status) {
  HttpsAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

HttpsAnswer HttpsAnswer::redirect(int status, std::string location, std::string body) {
  HttpsAnswer answer;
  answer.status = status;
  answer.headers = {"Location: " + location};
  answer.body = std::move(body);
  return answer;
}

// Each setup step reports its own failure and returns, leaving started_ false; only a fully set-up
// server starts the acceptor thread.
HttpsServer::HttpsServer(std::uint16_t port) {
  store_ = dir_.file("certificates");
  // The certificate store lives inside the server's own temporary directory.
  if (::mkdir(store_.c_str(), 0755) != 0) {
    ADD_FAILURE() << "certificate store: " << base::last_system_error().message();
    return;
  }
  base::Result<TestAuthority> authority = TestAuthority::create(store_);
  if (!authority.ok()) {
    ADD_FAILURE() << "test authority: " << authority.error().message();
    return;
  }
  authority_.emplace(std::move(authority).value());

  ctx_ = SSL_CTX_new(TLS_server_method());
  if (ctx_ == nullptr || SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx_, authority_->server_certificate()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, authority_->server_key()) != 1) {
    ADD_FAILURE() << "TLS context could not be set up";
    return;
  }

  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (!listener_.valid() ||
      ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 64) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "loopback HTTPS listener: " << base::last_system_error().message();
    return;
  }
  port_ = ntohs(address.sin_port);

  // The acceptor polls the read end; resetting the write end in the destructor gives it end of
  // file.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "wake pipe: " << base::last_system_error().message();
    return;
  }
  wake_read_.reset(wake[0]);
  wake_write_.reset(wake[1]);
  acceptor_ = std::thread([this]() { accept_loop(); });
  started_ = true;
}

HttpsServer::~HttpsServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so the acceptor cannot register a connection after this sweep has run.
    stopping_ = true;
    // Unblocks connection threads waiting in a TLS read or write.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Wakes connection threads holding back the rest of a body in send_answer.
  stopped_.notify_all();
  wake_write_.reset();  // end of file: the acceptor returns
  if (acceptor_.joinable()) acceptor_.join();
  // No new connection thread can appear now.
  for (std::thread& thread : connections_) thread.join();
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

std::string HttpsServer::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::string HttpsServer::ca_bundle() const {
  return authority_ ? authority_->bundle_file() : std::string();
}

// A later answer for the same path replaces the earlier one. Fixed answers win over served
// directories.
void HttpsServer::answer(const std::string& path, HttpsAnswer answer) {
  std::lock_guard lock(mutex_);
  answers_[path] = std::move(answer);
}

void HttpsServer::serve_directory(const std::string& prefix, const std::string& directory) {
  std::lock_guard lock(mutex_);
  directories_.emplace_back(prefix, directory);
}

// Counts every request with a complete head and a target, whether it was answered, served from a
// file or given 404.
std::uint64_t HttpsServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = counts_.find(path);
  return found == counts_.end() ? 0 : found->second;
}

void HttpsServer::accept_loop() {
  block_sigpipe();
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before accepting, so a stop wins over a pending connection.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The lock covers both the stopping_ check and the thread start, pairing with the destructor's
    // sweep of open_.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_.insert(fd);
    connections_.emplace_back([this, fd]() { serve(fd); });
  }
}

// Erasing from open_ and closing under the same lock keeps the destructor from shutting down a
// descriptor number already reused elsewhere.
void HttpsServer::forget(int fd) {
  std::lock_guard lock(mutex_);
  open_.erase(fd);
  ::close(fd);
}

// Serves exactly one request per connection: handshake, head, answer, close. A failed handshake
// just closes and counts nothing.
void HttpsServer::serve(int fd) {
  block_sigpipe();
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
    if (ssl != nullptr) SSL_free(ssl);
    forget(fd);
    return;
  }
  std::string head;
  char buffer[4096];
  // Stops at the blank line, at 64 KiB, or when the client closes or a read fails.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  // "GET /path HTTP/1.1"
  const std::size_t method_end = head.find(' ');
  // "GET /a/b HTTP/1.1" gives method "GET" and path "/a/b". A head lacking two spaces or the blank
  // line is neither counted nor answered.
  const std::size_t target_end =
      method_end == std::string::npos ? method_end : head.find(' ', method_end + 1);
  if (head.find("\r\n\r\n") != std::string::npos && target_end != std::string::npos) {
    const std::string method = head.substr(0, method_end);
    const std::string path = head.substr(method_end + 1, target_end - method_end - 1);
    const bool head_only = method == "HEAD";
    std::optional<HttpsAnswer> given;
    std::optional<std::string> file;
    {
      std::lock_guard lock(mutex_);
      // Counted before the lookup, so unknown paths count too.
      ++counts_[path];
      if (auto found = answers_.find(path); found != answers_.end()) {
        // The answer is copied under the lock, so it can be sent after the lock is released.
        given = found->second;
      } else {
        for (const auto& [prefix, directory] : directories_) {
          if (path.rfind(prefix, 0) != 0) continue;
          const std::string name = path.substr(prefix.size());
          // Only one plain file name right under the prefix is served, never ".", ".." or a
          // subpath. With prefix "/files/", "/files/a.bin" maps to directory + "/a.bin", while
          // "/files/x/y" is skipped.
          if (name.empty() || name == "." || name == ".." ||
              name.find('/') != std::string::npos) {
            continue;
          }
          file = directory + "/" + name;
          break;
        }
      }
    }
    bool served = false;
    if (given) {
      send_answer(ssl, head_only, *given);
      served = true;
    } else if (file) {
      // A mapped name that is not an openable regular file falls through to the 404 answer.
      served = send_file(ssl, head_only, *file);
    }
    if (!served) {
      HttpsAnswer missing;
      missing.status = 404;
      missing.body = "not found\n";
      send_answer(ssl, head_only, missing);
    }
    // close_notify is sent only after an answer; a malformed head goes straight to freeing.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  forget(fd);
}

void HttpsServer::send_answer(SSL* ssl, bool head_only, const HttpsAnswer& answer) {
  std::optional<std::uint64_t> length;
  // no_length leaves out Content-Length; content_length can announce a size different from the
  // real body.
  if (!answer.no_length) length = answer.content_length.value_or(answer.body.size());
  if (!ssl_write_all(ssl, response_head(answer.status, length, answer.headers))) return;
  if (head_only) return;
  std::string_view body = answer.body;
  // Sends only the first stall_after bytes, then waits up to stall_for or until the server stops,
  // and returns without the rest.
  if (answer.stall_after) {
    const std::size_t first = std::min(*answer.stall_after, body.size());
    if (!ssl_write_all(ssl, body.substr(0, first))) return;
    std::unique_lock lock(mutex_);
    stopped_.wait_for(lock, answer.stall_for, [this] { return stopping_; });
    return;  // the rest is never sent
  }
  ssl_write_all(ssl, body);
}

bool HttpsServer::send_file(SSL* ssl, bool head_only, const std::string& path) {
  base::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info{};
  // A missing or non-regular file returns false, so the caller answers 404.
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (!ssl_write_all(ssl, response_head(200, static_cast<std::uint64_t>(info.st_size), {}))) {
    // Once the head was attempted, true is returned even when writing failed, so no 404 follows
    // it.
    return true;
  }
  if (head_only) return true;
  std::unique_ptr<char[]> buffer(new char[kFileChunk]);
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.get(), kFileChunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (!ssl_write_all(ssl, std::string_view(buffer.get(), static_cast<std::size_t>(got)))) break;
  }
  return true;
}

void ProbeServerTest::SetUp() {
  // Skipped unless running as root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  ASSERT_TRUE(server_.started());
  server_.answer("/204", HttpsAnswer::with_body("", 204));
  // Redirect targets point at port 1 on loopback.
  server_.answer("/301", HttpsAnswer::redirect(301, "https://127.0.0.1:1/elsewhere", "moved\n"));
  server_.answer("/302", HttpsAnswer::redirect(302, "https://127.0.0.1:1/elsewhere", "found\n"));
  server_.answer("/403", HttpsAnswer::with_body("forbidden\n", 403));
}

namespace {

// A new network namespace starts with its loopback device down.
void loopback_up() {
  // Brings up "lo" by reading its flags and setting IFF_UP and IFF_RUNNING.
  const base::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(fd.get(), 0) << std::strerror(errno);
  struct ifreq request {};
  std::strcpy(request.ifr_name, "lo");
  ASSERT_EQ(::ioctl(fd.get(), SIOCGIFFLAGS, &request), 0) << std::strerror(errno);
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  ASSERT_EQ(::ioctl(fd.get(), SIOCSIFFLAGS, &request), 0) << std::strerror(errno);
}

}  // namespace

// Runs `body` on a new thread whose own network namespace is unshared. The server can then bind
// port 443 on that namespace's loopback, apart from the network of the test process's other
// threads. The server is destroyed when the thread's function returns, before join.
void in_test_network(const std::function<void(HttpsServer&)>& body) {
  std::thread thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    loopback_up();
    // A fatal assertion inside loopback_up only returns from that function, so it is checked here.
    if (::testing::Test::HasFatalFailure()) return;
    HttpsServer server(443);
    ASSERT_TRUE(server.started());
    // The server's certificate store is trusted before `body` runs.
    base::Status trusted = trust_only(server.certificate_store());
    ASSERT_TRUE(trusted.ok()) << trusted.error().message();
    body(server);
  });
  thread.join();
}

}  // namespace test
