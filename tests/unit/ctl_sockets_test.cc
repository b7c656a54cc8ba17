// Where the control tool finds the helper's sockets: only the
// configuration's `socketPath` counts, and each failure says what to do.
#include "ctl/sockets.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace ctl {
namespace {

// The packaged configuration as installed, before the client installer has
// put the signing key in place.
constexpr const char* kPackaged = R"({
  "socketPath": "/run/brumaldoxen-proxy-helper/helper.sock",
  "socketGroup": "brumaldoxen-proxy",
  "singBoxPath": "/opt/brumaldoxen-proxy-helper/sing-box",
  "signingPublicKeyFile": "/nonexistent/signing-public-key.pem",
  "runtimeDirectory": "/run/brumaldoxen-proxy-helper",
  "stateDirectory": "/var/lib/brumaldoxen-proxy-helper",
  "metricsListenAddress": "127.0.0.1:19476",
  "logFile": "/var/log/brumaldoxen-proxy-helper/helper.log"
})";

TEST(CtlSockets, OnlyTheSocketPathIsRead) {
  test::TempDir dir;
  const struct {
    std::string text;
    std::string request;
    std::string lifecycle;
  } cases[] = {
      {kPackaged, "/run/brumaldoxen-proxy-helper/helper.sock",
       "/run/brumaldoxen-proxy-helper/runtime-control.sock"},
      // Members the tool does not know, or values the helper would refuse,
      // do not stop it from reaching a running helper.
      {R"({"socketPath":"/run/h/helper.sock","future":[1,2],"metricsListenAddress":"10.0.0.1:1"})",
       "/run/h/helper.sock", "/run/h/runtime-control.sock"},
      {R"({"socketPath":"/helper.sock"})", "/helper.sock", "/runtime-control.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::write_text(dir.file("config.json"), c.text, 0644);
    base::Result<Sockets> sockets = sockets_from_config(dir.file("config.json"));
    ASSERT_TRUE(sockets.ok()) << sockets.error().message();
    EXPECT_EQ(sockets->request, c.request);
    EXPECT_EQ(sockets->lifecycle, c.lifecycle);
  }
}

TEST(CtlSockets, FailuresSayWhatToDo) {
  test::TempDir dir;
  const std::string file = dir.file("config.json");
  const std::string hint = "or name the helper's socket with --socket PATH";
  const std::string no_socket = "the helper configuration " + file + " names no socket (";
  const std::string fix = "); correct its \"socketPath\" " + hint;
  const struct {
    const char* text;  // nullptr: no file at all
    std::string error;
  } cases[] = {
      {nullptr, "cannot read the helper configuration " + file +
                    ": No such file or directory; is the helper installed? Install its package, " +
                    hint},
      {"{\"socketPath\":", no_socket + "incomplete JSON at line 1 column 15" + fix},
      {"[]", no_socket + "invalid type: an array, expected a helper configuration object" + fix},
      {"{}", no_socket + "missing field `socketPath`" + fix},
      {R"({"socketPath":7})",
       no_socket + "invalid type for field `socketPath`: an integer, expected a string" + fix},
      {R"({"socketPath":"helper.sock"})", no_socket + "not an absolute path to a socket file" + fix},
      {R"({"socketPath":""})", no_socket + "not an absolute path to a socket file" + fix},
      {R"({"socketPath":"/run/h/"})", no_socket + "not an absolute path to a socket file" + fix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    test::remove_tree(file);
    if (c.text != nullptr) test::write_text(file, c.text, 0644);
    base::Result<Sockets> sockets = sockets_from_config(file);
    ASSERT_FALSE(sockets.ok());
    EXPECT_EQ(sockets.error().message(), c.error);
  }
  // A directory in the configuration's place.
  base::Result<Sockets> directory = sockets_from_config(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(),
            "cannot read the helper configuration " + dir.path() +
                ": Is a directory; name the right file with --config PATH, " + hint);
}

}  // namespace
}  // namespace ctl
