// The request socket: the Request reader, the effective reason, the Response
// writer, socket preparation, and one connection served in-process.
#include "daemon/request_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/json.h"
#include "host/storage.h"
#include "support/core_env.h"
#include "support/helper_process.h"
#include "support/temp_dir.h"

namespace helperd {
namespace {

// Shared tail of the unknown-field messages. It lists the accepted keys in this order.
constexpr const char* kExpectedKeys = "expected one of `action`, `bootstrap`, `reason`";

// The reader takes a required action plus an optional bootstrap and reason. JSON null for
// bootstrap or reason reads as absent. Any other bootstrap value is kept, even false, and an empty
// reason is kept. Key order and surrounding whitespace do not matter, and action is not
// case-folded, so "Status" comes back as given.
TEST(ParseRequest, AcceptsTheThreeKeys) {
  struct Case {
    const char* text;
    const char* action;
    const char* bootstrap;  // compact text, nullptr when absent
    const char* reason;     // nullptr when absent
  };
  const Case cases[] = {
      {R"({"action":"status"})", "status", nullptr, nullptr},
      {R"({"action":"status","bootstrap":null})", "status", nullptr, nullptr},
      {R"({"reason":null,"action":"stop"})", "stop", nullptr, nullptr},
      {R"({"action":"start","bootstrap":{"b":[1,2]},"reason":"tray-click"})", "start",
       R"({"b":[1,2]})", "tray-click"},
      {R"({"action":"stage","bootstrap":false,"reason":""})", "stage", "false", ""},
      {R"( {"action":"Status"} )", "Status", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Request> request = parse_request(c.text);
    ASSERT_TRUE(request.ok()) << request.error().message();
    EXPECT_EQ(request->action, c.action);
    if (c.bootstrap == nullptr) {
      EXPECT_FALSE(request->bootstrap.has_value());
    } else {
      ASSERT_TRUE(request->bootstrap.has_value());
      // The kept bootstrap is compared in compact written form, so nested arrays and objects must
      // survive intact.
      EXPECT_EQ(base::json::write(*request->bootstrap), c.bootstrap);
    }
    if (c.reason == nullptr) {
      EXPECT_FALSE(request->reason.has_value());
    } else {
      EXPECT_EQ(request->reason, c.reason);
    }
  }
}

// Field names are case-sensitive, so "Action" is unknown. A repeated key is refused even when the
// first value was valid. A wrong type is named by the JSON kind found, null included. A non-object
// top level is refused as a whole, before any field is examined.
TEST(ParseRequest, RefusesWithTheReadersMessage) {
  struct Case {
    const char* text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"action":"status","extra":1})", std::string("unknown field `extra`, ") + kExpectedKeys},
      {R"({"action":"status","Action":"status"})",
       std::string("unknown field `Action`, ") + kExpectedKeys},
      {R"({"action":"status","action":"stop"})", "duplicate field `action`"},
      {R"({"reason":"x"})", "missing field `action`"},
      {R"({"action":5})", "invalid type for field `action`: an integer, expected a string"},
      {R"({"action":null})", "invalid type for field `action`: null, expected a string"},
      {R"({"action":"start","reason":7})",
       "invalid type for field `reason`: an integer, expected a string"},
      {R"(["status"])", "invalid type: an array, expected a helper request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Request> request = parse_request(c.text);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error().message(), c.error);
  }
}

// For malformed JSON, whether empty, unclosed, followed by trailing text, or an invalid byte, the
// reader's message is exactly what base::json::parse reports for the same text.
TEST(ParseRequest, RefusesMalformedJson) {
  for (const char* text : {"", "{", R"({"action":"status"} x)", "\xff"}) {
    SCOPED_TRACE(text);
    base::Result<Request> request = parse_request(text);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error().message(), base::json::parse(text).error().message());
  }
}

// The cases show what survives. A reason of up to 64 bytes made of letters, digits, '-' and '_' is
// kept. Anything absent, empty, 65 bytes long, or containing a space, a dot, a non-ASCII byte or a
// NUL becomes "unspecified".
TEST(EffectiveReason, KeepsOnlyShortPlainLabels) {
  struct Case {
    std::optional<std::string> reason;
    std::string expected;
  };
  const Case cases[] = {
      {std::nullopt, "unspecified"},
      {"", "unspecified"},
      {"tray-click_2", "tray-click_2"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), "unspecified"},
      {"two words", "unspecified"},
      {"dot.ted", "unspecified"},
      {"caf\xc3\xa9", "unspecified"},
      {std::string("nul\0", 4), "unspecified"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effective_reason(c.reason), c.expected) << c.reason.value_or("<absent>");
  }
}

// write_response uses a fixed key order, not a sorted one: runtimeUpdate, ok, active and
// recovering, then nodeId, grantExpiresAt and policySha256 when set, the two rates always, then
// sampledAt, error and lookups when set. The nested runtimeUpdate object, by contrast, comes out
// sorted as a, b, state.
TEST(WriteResponse, FixedOrderAndOmissions) {
  struct Case {
    const char* name;
    Response response;
    std::string expected;
  };
  Response full;
  full.runtime_update = base::json::parse(R"({"state":"idle","b":1,"a":2})").value();
  full.ok = true;
  full.active = true;
  full.recovering = true;
  full.node_id = "tokyo-2";
  // The largest unsigned 64-bit value must be written as the exact integer 18446744073709551615,
  // not as a rounded floating-point number.
  full.grant_expires_at = 18446744073709551615u;
  full.policy_sha256 = "ab";
  full.upload_bytes_per_second = 10;
  full.download_bytes_per_second = 20;
  full.sampled_at = 1797379200;
  // The quote and the newline check that error text is JSON-escaped.
  full.error = "a \"quoted\"\n text";
  full.lookups = "held";
  const Case cases[] = {
      {"empty", Response{},
       R"({"runtimeUpdate":null,"ok":false,"active":false,"recovering":false,)"
       R"("uploadBytesPerSecond":0,"downloadBytesPerSecond":0})"},
      {"full", full,
       R"({"runtimeUpdate":{"a":2,"b":1,"state":"idle"},"ok":true,"active":true,)"
       R"("recovering":true,"nodeId":"tokyo-2","grantExpiresAt":18446744073709551615,)"
       R"("policySha256":"ab","uploadBytesPerSecond":10,"downloadBytesPerSecond":20,)"
       R"("sampledAt":1797379200,"error":"a \"quoted\"\n text","lookups":"held"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_response(c.response), c.expected) << c.name;
  }
}

// The cut counts Unicode scalars, not bytes. Six hundred two-byte characters are cut to 500
// characters, which is 1000 bytes. A four-byte character that is scalar 500 is kept whole, and
// only what follows it is dropped. Each result must still parse.
TEST(WriteResponse, CutsTheErrorTo500Scalars) {
  struct Case {
    std::string error;
    std::string written;
  };
  const std::string e_acute = "\xc3\xa9";
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += e_acute;
  const Case cases[] = {
      {std::string(500, 'x'), std::string(500, 'x')},
      {std::string(600, 'x'), std::string(500, 'x')},
      {accents, accents.substr(0, 1000)},
      {std::string(499, 'x') + "\xf0\x9f\x98\x80" + "tail", std::string(499, 'x') + "\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    Response response;
    response.error = c.error;
    std::string text = write_response(response);
    base::Result<base::json::Value> parsed = base::json::parse(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(std::string(parsed->as_object().at("error").as_string()), c.written);
  }
}

// Each test gets a private directory for the socket, with group root. Tests that need another
// group or path change config_ before preparing.
class SocketPreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.socket_path = dir_.file("helper.sock");
    config_.socket_group = "root";
    config_.runtime_directory = dir_.path();
  }

  // Binds a socket at `path` and closes it, leaving a stale socket file.
  static void make_stale_socket(const std::string& path) {
    base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }

  test::TempDir dir_;
  host::Config config_;
};

// For both a missing path and a stale socket, the result must be a non-blocking, close-on-exec
// listener whose file is a socket with mode 0660 and group 0. The unlink also clears the previous
// iteration's socket.
TEST_F(SocketPreparation, CreatesOrReplacesASocket) {
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale socket" : "nothing there");
    unlink(config_.socket_path.c_str());
    if (stale) make_stale_socket(config_.socket_path);
    base::Result<base::UniqueFd> listener = prepare_request_socket(config_);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    EXPECT_NE(fcntl(listener->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(listener->get(), F_GETFD) & FD_CLOEXEC, 0);
    struct stat info {};
    ASSERT_EQ(lstat(config_.socket_path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    EXPECT_EQ(info.st_gid, 0u);
  }
}

// Changing a file's group needs root, so this test skips otherwise. The socket must belong to the
// daemon group and the effective user, still with mode 0660.
TEST_F(SocketPreparation, GivesTheSocketToTheGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "changing a file's group needs root";
  config_.socket_group = "daemon";
  base::Result<gid_t> daemon_group = host::group_id("daemon");
  ASSERT_TRUE(daemon_group.ok());
  base::Result<base::UniqueFd> listener = prepare_request_socket(config_);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  struct stat info {};
  ASSERT_EQ(lstat(config_.socket_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_gid, *daemon_group);
  EXPECT_EQ(info.st_uid, geteuid());
  EXPECT_EQ(info.st_mode & 07777, 0660u);
}

// Every refusal must leave the existing path in place, confirmed by an unchanged inode through
// lstat, which examines the link itself. A link, even one pointing at a socket, is refused as
// non-socket. A dangling link is not reported that way: the bind fails on the existing name, and
// the system error text comes back instead.
TEST_F(SocketPreparation, RefusesWhatIsNotASocket) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path, const std::string& dir);
    std::string error;
  };
  const Case cases[] = {
      {"regular file", [](const std::string& p, const std::string&) { test::write_text(p, "x"); },
       "refusing to replace a non-socket helper path"},
      {"directory", [](const std::string& p, const std::string&) { mkdir(p.c_str(), 0700); },
       "refusing to replace a non-socket helper path"},
      {"symbolic link to a socket",
       [](const std::string& p, const std::string& d) {
         make_stale_socket(d + "/real.sock");
         ASSERT_EQ(symlink((d + "/real.sock").c_str(), p.c_str()), 0);
       },
       "refusing to replace a non-socket helper path"},
      {"symbolic link to a file",
       [](const std::string& p, const std::string& d) {
         test::write_text(d + "/target", "x");
         ASSERT_EQ(symlink((d + "/target").c_str(), p.c_str()), 0);
       },
       "refusing to replace a non-socket helper path"},
      {"dangling symbolic link",
       [](const std::string& p, const std::string& d) {
         ASSERT_EQ(symlink((d + "/nowhere").c_str(), p.c_str()), 0);
       },
       "Address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps each case's leftovers from affecting the next.
    test::TempDir dir;
    host::Config config = config_;
    config.socket_path = dir.file("helper.sock");
    c.make(config.socket_path, dir.path());
    struct stat before {};
    ASSERT_EQ(lstat(config.socket_path.c_str(), &before), 0);
    base::Result<base::UniqueFd> listener = prepare_request_socket(config);
    ASSERT_FALSE(listener.ok());
    EXPECT_EQ(listener.error().message(), c.error);
    struct stat after {};
    ASSERT_EQ(lstat(config.socket_path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

// An unknown group is detected after the socket file exists. The file stays, but the listener is
// closed, so a client's connect is refused. A later prepare with a valid group treats the leftover
// as a stale socket and replaces it.
TEST_F(SocketPreparation, UnknownGroupClosesTheSocketAndLeavesTheFile) {
  config_.socket_group = "no-such-group-4711";
  base::Result<base::UniqueFd> listener = prepare_request_socket(config_);
  ASSERT_FALSE(listener.ok());
  EXPECT_EQ(listener.error().message(), "configured helper socket group does not exist");
  struct stat info {};
  ASSERT_EQ(lstat(config_.socket_path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Nobody listens any more: a client is refused.
  EXPECT_EQ(test::send_request(config_.socket_path, "{}"), "<error: connect: Connection refused>");
  // The next start replaces the leftover file.
  config_.socket_group = "root";
  EXPECT_TRUE(prepare_request_socket(config_).ok());
}

// One connection served in-process on a socket pair.
class ServeConnection : public ::testing::Test {
 protected:
  // Builds an in-process engine over the temporary directory, with a verifier read from the fixed
  // public key. The engine and the failure limiter both log to config_.log_file, which later tests
  // read.
  void SetUp() override {
    test::write_text(dir_.file("key.pem"), test::kFixedPublicKeyPem);
    config_.runtime_directory = dir_.path();
    config_.state_directory = dir_.path();
    config_.log_file = dir_.file("helper.log");
    base::Result<trust::EnvelopeVerifier> verifier =
        trust::EnvelopeVerifier::from_pem(dir_.file("key.pem"));
    ASSERT_TRUE(verifier.ok()) << verifier.error().message();
    engine_ = std::make_shared<base::Mutex<engine::Engine>>(
        std::in_place, config_, *verifier, host::RotatingLogger::from_config(config_),
        std::string(64, 'a'), std::make_shared<base::Mutex<std::optional<std::string>>>(), false);
    failures_ = std::make_unique<host::FailureRateLimit>(host::RotatingLogger::from_config(config_));
  }

  // The server end of the socket pair and the already-read request text go to handle_connection.
  // It must give back an empty handle, meaning it has finished with and closed the connection, so
  // read_all on the client end reaches end of file instead of blocking.
  std::string serve(std::string_view request) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    base::UniqueFd client(pair[0]);
    base::UniqueFd rest =
        handle_connection(base::UniqueFd(pair[1]), request, engine_, traffic_, *failures_);
    EXPECT_FALSE(rest.valid());
    return read_all(client.get());
  }

  // Collects everything until end of file or a read error.
  static std::string read_all(int fd) {
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, got);
    return answer;
  }

  test::TempDir dir_;
  host::Config config_;
  engine::SharedEngine engine_;
  engine::SharedLiveTraffic traffic_ = std::make_shared<base::Mutex<engine::LiveTraffic>>();
  std::unique_ptr<host::FailureRateLimit> failures_;
};

// The runtime part of every answer of a state directory without updates: the
// build's own runtime version and a deployment that is still pending.
std::string idle_runtime_update() {
  // The expected runtime part depends on the environment: coordinatorVersion is 1 only when
  // TAVREL_UPDATE_COORDINATOR_VERSION is exactly "1", and 0 otherwise, including when it is unset.
  const char* coordinator = std::getenv("TAVREL_UPDATE_COORDINATOR_VERSION");
  const bool supervised = coordinator != nullptr && std::string_view(coordinator) == "1";
  return std::string(R"("runtimeUpdate":{"deployment":{"coordinatorVersion":)") +
         (supervised ? "1" : "0") +
         R"(,"phase":"pending","runtimeVersion":2026111601},"state":"current","version":2026111601})";
}

TEST_F(ServeConnection, RoutesEachAction) {
  *traffic_->lock() = engine::LiveTraffic{1797379200, 300, 4000};
  const std::string rates =
      R"("uploadBytesPerSecond":300,"downloadBytesPerSecond":4000,"sampledAt":1797379200)";
  const std::string runtime = "{" + idle_runtime_update();
  const std::string failed = runtime + R"(,"ok":false,"active":false,"recovering":false,)";
  struct Case {
    const char* request;
    std::string answer;
  };
  // Status accepts a null bootstrap but refuses any other bootstrap value. Action matching is
  // case-sensitive. Start and stage need a bootstrap, stageDeployment needs a deployment, and
  // startCached refuses a bootstrap. Every answer, failures included, carries the runtime part,
  // the rates and sampledAt.
  const Case cases[] = {
      {R"({"action":"status"})",
       runtime + R"(,"ok":true,"active":false,"recovering":false,)" + rates + "}"},
      {R"({"action":"status","bootstrap":null})",
       runtime + R"(,"ok":true,"active":false,"recovering":false,)" + rates + "}"},
      {R"({"action":"status","bootstrap":{}})",
       failed + rates + R"(,"error":"unsupported helper request"})"},
      {R"({"action":"Status"})", failed + rates + R"(,"error":"unsupported helper request"})"},
      {R"({"action":"start"})", failed + rates + R"(,"error":"bootstrap is required"})"},
      {R"({"action":"stage","bootstrap":null})",
       failed + rates + R"(,"error":"bootstrap is required"})"},
      {R"({"action":"stageDeployment"})", failed + rates + R"(,"error":"deployment is required"})"},
      {R"({"action":"startCached","bootstrap":1})",
       failed + rates + R"(,"error":"unsupported helper request"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(serve(c.request), c.answer) << c.request;
  // Failed requests are also logged under the request component, with the same error text the
  // client receives.
  EXPECT_NE(test::read_text(config_.log_file)
                .find(" component=request helper request failed: unsupported helper request\n"),
            std::string::npos);
}

TEST_F(ServeConnection, PoisonedEngineAnswersWithoutTouchingIt) {
  // Once the engine lock is poisoned, the answer has a null runtimeUpdate, zero rates and no
  // sampledAt. Nothing is written to the log.
  engine_->poison();
  EXPECT_EQ(serve(R"({"action":"status"})"),
            R"({"runtimeUpdate":null,"ok":false,"active":false,"recovering":false,)"
            R"("uploadBytesPerSecond":0,"downloadBytesPerSecond":0,)"
            R"("error":"helper state lock is poisoned"})");
  EXPECT_EQ(test::read_text(config_.log_file), "");
}

TEST_F(ServeConnection, PoisonedTrafficReportsNoSample) {
  *traffic_->lock() = engine::LiveTraffic{1797379200, 300, 4000};
  // A poisoned traffic sample does not fail the status. The rates fall back to zero and sampledAt
  // is omitted.
  traffic_->poison();
  EXPECT_EQ(serve(R"({"action":"status"})"),
            "{" + idle_runtime_update() + R"(,"ok":true,"active":false,"recovering":false,)"
            R"("uploadBytesPerSecond":0,"downloadBytesPerSecond":0})");
}

// The accept loop answers a status itself while the Engine is free, with
// exactly what a connection thread answers; every other request, and any
// request while the Engine is busy or poisoned, is left to a thread, since
// the loop must never wait.
TEST_F(ServeConnection, StatusIsAnsweredAtOnceOnlyWhileTheEngineIsFree) {
  *traffic_->lock() = engine::LiveTraffic{1797379200, 300, 4000};
  // Each of these status forms, including one with a reason and one with a null bootstrap, must
  // get an immediate answer identical to the one a connection thread gives.
  for (const char* request : {R"({"action":"status"})", R"({"action":"status","reason":"tray"})",
                              R"({"action":"status","bootstrap":null})"}) {
    std::optional<std::string> answer = answer_status_at_once(request, engine_, traffic_, *failures_);
    ASSERT_TRUE(answer.has_value()) << request;
    EXPECT_EQ(*answer, serve(request)) << request;
  }
  // Padding past kShortStatusBytes makes the request too long for the immediate path even though
  // it parses as a status. An unterminated status is also left to a thread.
  const std::string padded = R"({"action":"status"})" + std::string(kShortStatusBytes, ' ');
  for (const std::string& request :
       {std::string(R"({"action":"stop"})"), std::string(R"({"action":"startCached"})"),
        std::string(R"({"action":"start","bootstrap":{}})"), std::string(R"({"action":"status","bootstrap":{}})"),
        std::string(R"({"action":"status")"), padded}) {
    EXPECT_FALSE(answer_status_at_once(request, engine_, traffic_, *failures_).has_value()) << request;
  }
  {
    // While this scope holds the engine lock, the immediate path must decline rather than wait.
    auto held = engine_->lock();
    EXPECT_FALSE(answer_status_at_once(R"({"action":"status"})", engine_, traffic_, *failures_).has_value());
  }
  // The poison lasts for the rest of the test. The immediate path declines on it, and a thread
  // then produces the poisoned answer.
  engine_->poison();
  EXPECT_FALSE(answer_status_at_once(R"({"action":"status"})", engine_, traffic_, *failures_).has_value());
}

// The accept loop on a real socket, with small limits: at most three open
// connections, one connection thread, half a second to send a request.
class AcceptLoopTest : public ServeConnection {
 protected:
  // Prepares the real socket, then runs the accept loop on its own thread with the small limits.
  // TearDown only sets stop_ and joins, so the loop must notice stop_ by itself and return.
  void SetUp() override {
    ServeConnection::SetUp();
    config_.socket_path = dir_.file("helper.sock");
    config_.socket_group = "root";
    base::Result<base::UniqueFd> listener = prepare_request_socket(config_);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    listener_ = std::move(listener).value();
    ConnectionLimits limits;
    limits.max_open = 3;
    limits.max_threads = 1;
    limits.request_deadline = std::chrono::milliseconds(500);
    loop_ = std::thread([this, limits]() {
      run_accept_loop(listener_.get(), engine_, traffic_,
                      host::RotatingLogger::from_config(config_), stop_, limits);
    });
  }
  void TearDown() override {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
  }

  // A client that has sent `text` and keeps its side open.
  base::UniqueFd open_client(std::string_view text) {
    base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, config_.socket_path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
    return fd;
  }

  // This answer is what a client gets when its request deadline passes. It carries no runtime part
  // and uses the system error text for a would-block read.
  const std::string timed_out_ = R"({"runtimeUpdate":null,"ok":false,"active":false,)"
                                 R"("recovering":false,"uploadBytesPerSecond":0,)"
                                 R"("downloadBytesPerSecond":0,"error":"Resource temporarily unavailable"})";
  base::UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

// Idle clients hold no thread and cannot keep a request waiting: when the
// connections are at their limit, the oldest incomplete ones are closed
// (one event, then a count), and a client that never completes its request
// gets the time-out answer at the deadline.
TEST_F(AcceptLoopTest, IdleClientsMakeRoomAndTimeOut) {
  // With at most 3 open connections, the sequence runs as follows. Idle clients 1 to 3 fill the
  // limit. Client 4 evicts 1, client 5 evicts 2, and the status client evicts 3, making 3
  // evictions. The status is answered, and clients 4 and 5 wait out the 500 ms deadline. That
  // gives answers of three empties followed by two time-outs.
  std::vector<base::UniqueFd> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(open_client("{"));
    // Accepted one by one, so "oldest" is well defined.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(test::send_request(config_.socket_path, R"({"action":"status"})"),
            "{" + idle_runtime_update() + R"(,"ok":true,"active":false,"recovering":false,)"
            R"("uploadBytesPerSecond":0,"downloadBytesPerSecond":0})");
  std::vector<std::string> answers;
  for (base::UniqueFd& fd : idle) answers.push_back(read_all(fd.get()));
  EXPECT_EQ(answers, (std::vector<std::string>{"", "", "", timed_out_, timed_out_}));
  const std::string evicted =
      "component=helper connection closed before its request was complete: "
      "too many open connections";
  // Three evictions, well within the burst: each written whole.
  EXPECT_TRUE(test::wait_for_event(config_.log_file, evicted));
  EXPECT_EQ(test::count_events(config_.log_file, evicted), 3u);
}

// The deadline counts from the accept: a byte now and then does not
// extend it.
TEST_F(AcceptLoopTest, TricklingClientGetsTheTimeOutAnswer) {
  // Each time poll waits 50 ms without an answer, one more space is sent, for at most five
  // seconds. The answer must still be the time-out, and the log must stay empty, so time-outs are
  // not logged.
  base::UniqueFd client = open_client("{");
  const auto start = std::chrono::steady_clock::now();
  pollfd ready{client.get(), POLLIN, 0};
  while (poll(&ready, 1, 50) == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    ASSERT_EQ(send(client.get(), " ", 1, MSG_NOSIGNAL), 1);
  }
  EXPECT_EQ(read_all(client.get()), timed_out_);
  EXPECT_EQ(test::read_text(config_.log_file), "");
}

}  // namespace
}  // namespace helperd
