// A test tool, not a product feature: a loopback HTTPS/1.1 server with a
// certificate from a throw-away authority (support/test_authority.h), so
// that the real /usr/bin/curl downloads over real TLS from tests that run
// inside a private mount namespace trusting that authority (run_trusting).
// It answers given paths as told (status, headers, body, a wrong or missing
// length, a stall), serves files from directories, answers 404 otherwise,
// and counts requests per path. Every connection is answered on its own
// thread and closed after one answer; the server's threads all end in its
// destructor, so nothing outlives it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/files.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace test {

// How the server answers one path.
struct HttpsAnswer {
  int status = 200;
  std::string body;
  // Further header lines, "Name: value".
  std::vector<std::string> headers;
  // The Content-Length sent; the body's size when unset. With `no_length`
  // none is sent and the body ends when the connection closes.
  std::optional<std::uint64_t> content_length;
  bool no_length = false;
  // A stall: after the headers and the first `stall_after` bytes of the
  // body, nothing more is sent for `stall_for` (or until the server stops);
  // then the connection is closed without the rest.
  std::optional<std::size_t> stall_after;
  std::chrono::milliseconds stall_for{0};

  // `status` with `body` and nothing else special.
  static HttpsAnswer with_body(std::string body, int status = 200);
  // A redirect (301, 302...) to `location` with a small body of its own.
  static HttpsAnswer redirect(int status, std::string location, std::string body);
};

class HttpsServer {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port). A failure to start
  // fails the test; started() is false then.
  explicit HttpsServer(std::uint16_t port = 0);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  bool started() const { return started_; }
  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}" followed by `path` (which starts with "/").
  std::string url(std::string_view path) const;
  // The certificate store that trusts only this server's authority, for
  // trust_only and run_trusting (and the in_private_mounts stand-in).
  const std::string& certificate_store() const { return store_; }
  // The authority's certificate (PEM).
  std::string ca_bundle() const;

  // Answers requests for exactly `path` (query included) with `answer`.
  void answer(const std::string& path, HttpsAnswer answer);
  // Serves `directory`/{name} for requests for `prefix`{name} ("/" and ".."
  // never match a name): 200 with the file's length and content.
  void serve_directory(const std::string& prefix, const std::string& directory);
  // Requests received for exactly `path`, whatever the answer.
  std::uint64_t requests(const std::string& path) const;

 private:
  void accept_loop();
  void serve(int fd);
  void send_answer(SSL* ssl, bool head_only, const HttpsAnswer& answer);
  bool send_file(SSL* ssl, bool head_only, const std::string& path);
  void forget(int fd);

  TempDir dir_;
  std::string store_;
  std::optional<TestAuthority> authority_;
  SSL_CTX* ctx_ = nullptr;
  base::UniqueFd listener_;
  base::UniqueFd wake_read_, wake_write_;
  std::uint16_t port_ = 0;
  bool started_ = false;
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::condition_variable stopped_;  // wakes stalled answers at shutdown
  bool stopping_ = false;
  std::map<std::string, HttpsAnswer> answers_;
  std::vector<std::pair<std::string, std::string>> directories_;
  std::map<std::string, std::uint64_t> counts_;
  std::set<int> open_;  // connection sockets still being served
  std::vector<std::thread> connections_;
};

// A fixture for tests of a connectivity probe through the real curl, which
// runs in a private mount namespace trusting only the server's authority
// (run_trusting), so it is skipped without root. The server answers "/204"
// (empty 204), "/301" and "/302" (redirects to an unreachable place, which a
// probe must not follow) and "/403" (forbidden, with a body).
class ProbeServerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  HttpsServer server_;
};

// Runs `body` on a new thread, waiting for it, in a world of its own: a
// network namespace (loopback up) where a test server owns 127.0.0.1:443,
// so that HTTPS addresses without a port reach it, and a private mount
// namespace trusting only that server's authority. Needs root; a failure
// to set the world up fails the test and `body` does not run.
void in_test_network(const std::function<void(HttpsServer&)>& body);

}  // namespace test
