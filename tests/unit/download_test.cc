// Tests of runtime downloads: the real /usr/bin/curl against the loopback
// HTTPS test server, trusted only inside a private mount namespace. After
// every download no child process of the test may remain: fetch kills and
// reaps curl on every path.
#include "release/download.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/files.h"
#include "support/helper_process.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_authority.h"

namespace {

namespace update = release::runtime_update;

// Bytes that are not all alike, so a shifted or cut copy shows.
std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 251) % 256);
  return text;
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    ASSERT_TRUE(server_.started());
  }

  // fetch on a thread that trusts the test authority; no curl may remain.
  base::Status fetch(const std::string& url, const std::string& destination,
                     std::uint64_t limit) {
    base::Status result = base::Error("fetch did not run");
    test::run_trusting(server_.certificate_store(),
                       [&] { result = update::fetch(url, destination, limit); });
    EXPECT_EQ(test::child_processes(), std::vector<pid_t>{}) << url;
    return result;
  }

  test::HttpsServer server_;
  test::TempDir dir_;
};

TEST(Curl, RunsTheSystemCurlWithoutProxyOrUserSettings) {
  base::SpawnOptions options = update::curl();
  EXPECT_EQ(options.program, "/usr/bin/curl");
  EXPECT_TRUE(options.args.empty());
  EXPECT_EQ(options.env_unset,
            (std::vector<std::string>{"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy",
                                      "https_proxy", "all_proxy", "CURL_HOME", "CURL_CA_BUNDLE",
                                      "SSL_CERT_FILE", "SSL_CERT_DIR"}));
  EXPECT_EQ(options.env_set, (std::vector<std::string>{"NO_PROXY=*", "no_proxy=*"}));
}

TEST_F(Download, AnswersAndTheirOutcome) {
  constexpr std::uint64_t kLimit = 100000;
  const std::string exact = pattern(kLimit);
  const std::string one_more = pattern(kLimit + 1);
  const std::string endless = pattern(8 << 20);  // curl is still sending when fetch gives up

  auto plain = [](std::string body) { return test::HttpsAnswer::with_body(std::move(body)); };
  auto unannounced = [&](std::string body) {
    test::HttpsAnswer answer = plain(std::move(body));
    answer.no_length = true;
    return answer;
  };
  test::HttpsAnswer stall = plain(exact);
  stall.stall_after = kLimit / 2;
  stall.stall_for = std::chrono::seconds(1);
  const test::HttpsAnswer forbidden = test::HttpsAnswer::with_body("no\n", 403);

  struct Case {
    const char* path;
    test::HttpsAnswer answer;
    std::string error;   // empty: success
    std::string stored;  // the destination's content after success
  };
  const Case cases[] = {
      {"/exact", plain(exact), "", exact},
      {"/exact-unannounced", unannounced(exact), "", exact},
      {"/one-more-unannounced", unannounced(one_more),
       "runtime download exceeds signed size limit", ""},
      {"/far-more-unannounced", unannounced(endless),
       "runtime download exceeds signed size limit", ""},
      // curl refuses an announced size over --max-filesize.
      {"/one-more-announced", plain(one_more), "runtime HTTPS download failed", ""},
      {"/forbidden", forbidden, "runtime HTTPS download failed", ""},
      {"/stall", stall, "runtime HTTPS download failed", ""},
      // A redirect is not followed: its own body is the download.
      {"/moved", test::HttpsAnswer::redirect(302, "/exact", "moved\n"), "", "moved\n"},
      {"/gone", test::HttpsAnswer::redirect(301, "/exact", "gone\n"), "", "gone\n"},
  };
  for (const Case& c : cases) server_.answer(c.path, c.answer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string destination = dir_.file(std::string(c.path).substr(1));
    base::Status result = fetch(server_.url(c.path), destination, kLimit);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error().message();
      EXPECT_EQ(test::read_text(destination), c.stored);
      struct stat info{};
      ASSERT_EQ(::lstat(destination.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0600u);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().message(), c.error);
    }
    EXPECT_EQ(server_.requests(c.path), 1u);
  }
  EXPECT_EQ(server_.requests("/exact"), 1u);  // no redirect was followed

  // Missing paths answer 404; a plain HTTP address is refused by curl.
  EXPECT_EQ(fetch(server_.url("/missing"), dir_.file("missing"), kLimit).error().message(),
            "runtime HTTPS download failed");
  EXPECT_EQ(server_.requests("/missing"), 1u);
  std::string http = server_.url("/exact");
  http.replace(0, 5, "http");
  EXPECT_EQ(fetch(http, dir_.file("http"), kLimit).error().message(),
            "runtime HTTPS download failed");
  EXPECT_EQ(server_.requests("/exact"), 1u);
}

TEST_F(Download, BodyLongerThanAnnouncedNeverExceedsTheLimit) {
  test::HttpsAnswer answer;
  answer.body = pattern(5000);
  answer.content_length = 1000;
  server_.answer("/longer", answer);
  const std::string destination = dir_.file("longer");
  base::Status result = fetch(server_.url("/longer"), destination, 1000);
  // Whatever curl makes of the excess, no more than the limit is stored.
  const std::string stored = test::read_text(destination);
  EXPECT_LE(stored.size(), 1000u);
  if (result.ok()) {
    EXPECT_EQ(stored, answer.body.substr(0, 1000));
  }
}

TEST_F(Download, LargeFileStreamsIntact) {
  test::TempDir served;
  const std::string body = pattern(3 << 20);
  test::write_text(served.file("sing-box"), body, 0644);
  server_.serve_directory("/files/", served.path());
  const std::string destination = dir_.file("sing-box");
  base::Status result = fetch(server_.url("/files/sing-box"), destination, body.size());
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(base::sha256_hex(base::read_file(destination).value()), base::sha256_hex(body));
}

TEST_F(Download, ExistingDestinationIsLeftUnchanged) {
  server_.answer("/file", test::HttpsAnswer::with_body("new"));
  const std::string destination = dir_.file("file");
  test::write_text(destination, "old", 0644);
  base::Status result = fetch(server_.url("/file"), destination, 100);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "File exists");
  EXPECT_EQ(test::read_text(destination), "old");
  struct stat info{};
  ASSERT_EQ(::lstat(destination.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // A symbolic link is not followed either.
  const std::string link = dir_.file("link");
  ASSERT_EQ(::symlink(dir_.file("target").c_str(), link.c_str()), 0);
  EXPECT_EQ(fetch(server_.url("/file"), link, 100).error().message(), "File exists");
  EXPECT_FALSE(base::lstat_path(dir_.file("target")).ok());
}

// The host's certificate store does not know the test authority: outside
// the private namespace the certificate is refused.
TEST_F(Download, UntrustedCertificateFails) {
  server_.answer("/file", test::HttpsAnswer::with_body("x"));
  base::Status result = update::fetch(server_.url("/file"), dir_.file("file"), 100);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "runtime HTTPS download failed");
  EXPECT_EQ(test::child_processes(), std::vector<pid_t>{});
}

TEST_F(Download, MissingCurlIsTheStartError) {
  base::Status result = base::ok_status();
  test::run_trusting(server_.certificate_store(), [&] {
    // An empty /usr/bin in this thread's private namespace.
    ASSERT_EQ(::mount("tmpfs", "/usr/bin", "tmpfs", 0, "size=64k"), 0);
    result = update::fetch(server_.url("/file"), dir_.file("file"), 100);
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "No such file or directory");
  EXPECT_FALSE(base::lstat_path(dir_.file("file")).ok());
}

// End-to-end tests run whole programs trusting the server through the
// in_private_mounts stand-in; the host's own store stays as it was.
TEST_F(Download, PrivateMountsWrapperTrustsTheServerOnlyInside) {
  server_.answer("/file", test::HttpsAnswer::with_body("inside"));
  test::write_text(dir_.file("resolv.conf"), "nameserver 127.0.0.53\n");
  auto store_mounts = [] {
    std::string mounts;
    const std::string text = test::read_text("/proc/self/mountinfo");
    for (std::string_view info = text; !info.empty();) {
      const std::string_view line = info.substr(0, info.find('\n'));
      if (line.find(" /etc/ssl/certs ") != std::string_view::npos) mounts += line;
      info.remove_prefix(std::min(info.size(), line.size() + 1));
    }
    return mounts;
  };
  const std::string before = store_mounts();
  base::Result<base::Output> run = base::run_capture(
      test::built_program("in_private_mounts"),
      {"--certificates", server_.certificate_store(), dir_.file("resolv.conf"), "/usr/bin/curl",
       "--silent", "--fail", server_.url("/file")});
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_TRUE(base::exited_successfully(run->status)) << run->err;
  EXPECT_EQ(run->out, "inside");
  EXPECT_EQ(store_mounts(), before);
}

// Sets environment variables for one test and restores them.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::pair<std::string, std::string>> values) {
    for (auto& [name, value] : values) {
      const char* old = ::getenv(name.c_str());
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Proxies, a curl configuration and other certificate stores in the
// helper's environment change nothing: the download goes direct and is
// checked against the system store.
TEST(DownloadEnvironment, ProxyAndCurlSettingsAreIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  // A listener that would see any connection made to the "proxy".
  base::UniqueFd proxy(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(proxy.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(proxy.get(), 8), 0);
  ASSERT_EQ(::getsockname(proxy.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  test::TempDir home;
  test::write_text(home.file(".curlrc"), "proxy = \"" + proxy_url + "\"\ninsecure\n");
  // Set before the server's threads start.
  ScopedEnvironment environment({{"HTTPS_PROXY", proxy_url},
                                 {"https_proxy", proxy_url},
                                 {"ALL_PROXY", proxy_url},
                                 {"all_proxy", proxy_url},
                                 {"NO_PROXY", ""},
                                 {"no_proxy", ""},
                                 {"HOME", home.path()},
                                 {"CURL_HOME", home.path()},
                                 {"XDG_CONFIG_HOME", home.path()},
                                 {"CURL_CA_BUNDLE", "/nonexistent/bundle.pem"},
                                 {"SSL_CERT_FILE", "/nonexistent/bundle.pem"},
                                 {"SSL_CERT_DIR", "/nonexistent"}});
  test::HttpsServer server;
  ASSERT_TRUE(server.started());
  server.answer("/file", test::HttpsAnswer::with_body("direct"));
  test::TempDir dir;
  base::Status result = base::Error("fetch did not run");
  test::run_trusting(server.certificate_store(),
                     [&] { result = update::fetch(server.url("/file"), dir.file("file"), 100); });
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(test::read_text(dir.file("file")), "direct");
  EXPECT_EQ(server.requests("/file"), 1u);
  pollfd pending{proxy.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a connection reached the proxy";

  // Control: the same curl with the helper's environment left in place goes
  // to the proxy.
  base::Result<base::Output> diverted = base::run_capture(
      "/usr/bin/curl", {"--silent", "--fail", "--max-time", "2", "--output", "/dev/null",
                        server.url("/file")});
  ASSERT_TRUE(diverted.ok());
  EXPECT_FALSE(base::exited_successfully(diverted->status));
  EXPECT_EQ(::poll(&pending, 1, 0), 1);
  EXPECT_EQ(server.requests("/file"), 1u);
}

}  // namespace
